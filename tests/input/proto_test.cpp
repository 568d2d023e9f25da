// Input payload formats: the batch parser's decoding and rejections, and the exact bytes of the
// agent's reports.
#include "input/proto.h"

#include <gtest/gtest.h>

#include <random>

#include "fakes.h"

namespace qd::input {
namespace {

using testing::B;
using testing::Batch;
using testing::Bytes;

// Drops the batch header and hands the parser the rest, with the event count from byte 5. The
// subspan needs at least kBatchHeader bytes, so a shorter buffer must not be passed here.
core::Result<std::vector<Event>> parseBatch(const Bytes& b) {
  return parseEvents(std::span(b).subspan(kBatchHeader), b[5]);
}

TEST(ParseEvents, DecodesEveryTypeFillingOnlyItsFields) {
  // Move and Scroll are both given 0xFFFF, but the expected values differ: a move coordinate is
  // read as unsigned (65535), a scroll delta as signed 16 bits (-1).
  Bytes b = Batch(1)
                .Move(0xFFFF, 7)
                .Button(3, 4, ButtonForward, true)
                .Scroll(-120, 0xFFFF)
                .Key(0x04, false)
                .Text("añ€😀")
                .ReleaseAll()
                .Build();
  auto ev = parseBatch(b);
  ASSERT_TRUE(ev) << ev.error().Message();
  // Fields left out of an initializer keep their defaults, so the comparison also fails if the
  // decoder leaves a stray value in a field that the event type does not use.
  std::vector<Event> want = {
      {.Type = EventMove, .X = 65535, .Y = 7},
      {.Type = EventButton, .X = 3, .Y = 4, .Button = ButtonForward, .Down = true},
      {.Type = EventScroll, .DX = -120, .DY = -1},
      {.Type = EventKey, .Down = false, .HID = 4},
      {.Type = EventText, .Text = "añ€😀"},
      {.Type = EventReleaseAll},
  };
  EXPECT_EQ(*ev, want);
}

TEST(ParseEvents, AcceptsLimitsAndIgnoresTrailingBytes) {
  // 200 bytes is the longest accepted text; the rejection table below has the 201 case. Raw
  // appends bytes without raising the count, so the three 0xEE bytes lie past the two counted
  // events and are ignored.
  std::string t200(200, 'x');
  auto ev = parseBatch(Batch(1).Text(t200).Text("").Raw({0xEE, 0xEE, 0xEE}).Build());
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 2u);
  EXPECT_EQ((*ev)[0].Text, t200);
  EXPECT_EQ((*ev)[1].Text, "");
  auto none = parseBatch(Batch(1).Build());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each case is a batch whose last event is bad after good ones: the whole batch must go.
TEST(ParseEvents, RejectsTheWholeBatch) {
  struct Case {
    const char* name;
    Bytes batch;
  };
  // Cases built with Raw need Count(2), because otherwise the parser would stop after the good
  // move and not reach the bad bytes. In "text cut short" the length byte promises 5 bytes and 2
  // follow; in "move cut short" only 3 of the 4 coordinate bytes are there.
  std::vector<Case> cases = {
      {"button 0", Batch(1).Move(1, 1).Button(1, 1, 0, true).Build()},
      {"button 6", Batch(1).Move(1, 1).Button(1, 1, 6, true).Build()},
      {"type 0", Batch(1).Move(1, 1).Raw({0}).Count(2).Build()},
      {"type 7", Batch(1).Move(1, 1).Raw({7, 0, 0, 0, 0}).Count(2).Build()},
      {"text 201", Batch(1).Move(1, 1).Text(std::string(201, 'x')).Build()},
      {"text not UTF-8", Batch(1).Move(1, 1).Text("a\xC3").Build()},
      {"text cut short", Batch(1).Move(1, 1).Raw({EventText, 5, 'a', 'b'}).Count(2).Build()},
      {"move cut short", Batch(1).Move(1, 1).Raw({EventMove, 0, 1, 0}).Count(2).Build()},
      {"fewer events than counted", Batch(1).Move(1, 1).Key(4, true).Count(3).Build()},
      {"count without events", Batch(1).Count(1).Build()},
  };
  for (const auto& c : cases) {
    auto ev = parseBatch(c.batch);
    ASSERT_FALSE(ev) << c.name;
    EXPECT_EQ(ev.error(), ErrBadPacket) << c.name;
  }
  EXPECT_EQ(ErrBadPacket.Message(), "input: paquete inválido");
}

// Random mutations of a valid batch: the parser either returns exactly n events or fails, and
// never reads out of bounds (the sanitizer builds check the latter).
TEST(ParseEvents, SurvivesMutatedInput) {
  Bytes good = Batch(1)
                   .Move(1, 2)
                   .Button(3, 4, 1, true)
                   .Text("hola")
                   .Scroll(1, -1)
                   .Key(0xE1, true)
                   .ReleaseAll()
                   .Build();
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Picks an index from the count byte (kBatchHeader - 1) to the last byte, so the count is
      // mutated as well as the events, while the kind and sequence number, which parseBatch does
      // not look at, stay as they are.
      size_t at = kBatchHeader - 1 + rng() % (b.size() - kBatchHeader + 1);
      b[at] = static_cast<uint8_t>(rng());
    }
    // The new length runs from the bare header to the full batch. Going below kBatchHeader would
    // break parseBatch's subspan before the parser was even called.
    b.resize(kBatchHeader + rng() % (b.size() - kBatchHeader + 1));
    auto ev = parseBatch(b);
    if (ev) {
      // Compares with the count after mutation, not with the original six events.
      ASSERT_EQ(ev->size(), b[5]);
    } else {
      ASSERT_EQ(ev.error(), ErrBadPacket);
    }
  }
}

TEST(Marshal, ReportsHaveTheirExactBytes) {
  // Coordinates go out high byte first: 0x1234 becomes 0x12, 0x34. The closing 1 is the flag that
  // ParseCursor reads back as the third Cursor field.
  EXPECT_EQ(MarshalCursor(0x1234, 7), B({'2', 0x12, 0x34, 0, 7, 1}));
  // Out-of-range coordinates saturate instead of wrapping: -5 becomes 0 and 70000 becomes 65535.
  EXPECT_EQ(MarshalCursor(-5, 70000), B({'2', 0, 0, 0xFF, 0xFF, 1}));
  EXPECT_EQ(MarshalState(true, false, true), B({'3', 1, 0, 1, 0}));
  EXPECT_EQ(MarshalState(false, true, false), B({'3', 0, 1, 0, 0}));
  // The fourth argument defaults to false and fills the last byte, which the two calls above leave
  // at 0.
  EXPECT_EQ(MarshalState(true, false, false, true), B({'3', 1, 0, 0, 1}));
  Bytes secret(16);
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes grant = MarshalGrant(secret, true);
  // One kind byte, 16 secret bytes and one control flag make 18.
  ASSERT_EQ(grant.size(), 18u);
  EXPECT_EQ(grant.front(), '6');
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), grant.begin() + 1));
  EXPECT_EQ(grant.back(), 1);
  EXPECT_EQ(MarshalGrant(secret, false).back(), 0);
  EXPECT_EQ(MarshalRevoke(), B({'7'}));
}

TEST(Marshal, ClampU16Saturates) {
  // The values next to the limits tell saturation from a plain cast, which would turn -1 into
  // 65535 and 65536 into 0.
  struct {
    int64_t in;
    uint16_t out;
  } cases[] = {{-1, 0}, {INT64_MIN, 0}, {0, 0}, {65535, 65535}, {65536, 65535}, {1234, 1234}};
  for (auto c : cases) EXPECT_EQ(clampU16(c.in), c.out) << c.in;
}

TEST(Marshal, MonitorListSaturatesAndCutsNames) {
  std::string longName(300, 'm');
  // Marks the last byte that survives the cut to 255, so a cut one byte too early would lose the
  // 'z' and show up in the comparison.
  longName[254] = 'z';
  std::vector<Monitor> mons = {
      {.Index = 0, .Name = "DISPLAY1", .X = -1920, .Y = 0, .W = 70000, .H = 1080, .Primary = true},
      {.Index = 1, .Name = longName, .X = 1920, .Y = 16, .W = 1280, .H = 1024},
  };
  Bytes got = MarshalMonitors(mons, -1);
  // After the kind, the selected index (-1 as 0xFF) and the count, an entry holds index, primary
  // flag, X, Y, W, H and name length. X -1920 saturates to 0, W 70000 to 0xFFFF, and 1080 is
  // 0x0438.
  Bytes want = B({'8', 0xFF, 2, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0x04, 0x38, 8});
  want.insert(want.end(), mons[0].Name.begin(), mons[0].Name.end());
  Bytes second = B({1, 0, 0x07, 0x80, 0, 16, 0x05, 0x00, 0x04, 0x00, 255});
  want.insert(want.end(), second.begin(), second.end());
  want.insert(want.end(), longName.begin(), longName.begin() + 255);
  EXPECT_EQ(got, want);
  EXPECT_EQ(MarshalMonitors({}, 2), B({'8', 2, 0}));
}

TEST(Marshal, MonitorCountByteMatchesTheEntries) {
  std::vector<Monitor> many(256, Monitor{.Name = "m"});
  Bytes got = MarshalMonitors(many, 0);
  // 256 monitors do not fit the count byte: a wrapped count would read 0, so the list stops at 255
  // entries.
  EXPECT_EQ(got[2], 255);
  // Three header bytes, then 11 fixed bytes and a one-letter name per entry.
  EXPECT_EQ(got.size(), 3u + 255u * 12u);
}

TEST(SelectMonitor, ParsesTwoBytesOnly) {
  // The second byte is a signed index, so 0xFF is -1 and 0x80 is -128. Only the length is checked:
  // the 'X' case passes, and telling the kind is left to IsSelectMonitor.
  struct {
    Bytes in;
    bool ok;
    int index;
  } cases[] = {
      {B({'9', 0xFF}), true, -1}, {B({'9', 2}), true, 2}, {B({'X', 0x80}), true, -128},
      {B({'9', 1, 0}), false, 0}, {B({'9'}), false, 0},   {B({}), false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseSelectMonitor(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.index);
    } else {
      EXPECT_EQ(r.error(), ErrBadMonitorPacket);
    }
  }
  EXPECT_EQ(ErrBadMonitorPacket.Message(), "input: paquete de monitores inválido");
}

TEST(TechnicianSide, BatchesRoundTripThroughTheParser) {
  std::vector<Event> events(6);
  events[0] = {.Type = EventMove, .X = 70000, .Y = -5, .Text = {}};  // saturated into 16 bits
  events[1] = {
      .Type = EventButton, .X = 3, .Y = 4, .Button = ButtonRight, .Down = true, .Text = {}};
  events[2] = {.Type = EventScroll, .DX = -40000, .DY = 120, .Text = {}};  // DX saturated
  events[3] = {.Type = EventKey, .Down = true, .HID = 0xE1, .Text = {}};
  events[4] = {.Type = EventText, .Text = "añ€😀"};
  events[5] = {.Type = EventReleaseAll, .Text = {}};
  Bytes b = MarshalBatch(0x01020304, events);
  // EventSize has to agree with what MarshalBatch writes for each event, so the sizes are summed
  // and compared with the real length.
  ASSERT_EQ(
      b.size(), kBatchHeader + [&] {
        size_t n = 0;
        for (const auto& e : events) n += EventSize(e);
        return n;
      }());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), B({'0', 1, 2, 3, 4, 6}));
  auto got = parseBatch(b);
  ASSERT_TRUE(got);
  // The expected events take the saturated values only now, after marshalling. X and Y are clamped
  // to the unsigned 16-bit range, DX to the signed one, whose minimum is -32768.
  events[0].X = 65535;
  events[0].Y = 0;
  events[2].DX = -32768;
  EXPECT_EQ(*got, events);
}

TEST(AgentSide, LinkProofsHaveTheLengthOfTheirMethod) {
  auto sig = ParseLinkProof(MarshalLinkProof(ProofSignature, Bytes(64, 7)));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Method, ProofSignature);
  EXPECT_EQ(sig->Proof, Bytes(64, 7));
  auto grant = ParseLinkProof(MarshalLinkProof(ProofGrant, Bytes(32, 9)));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->Proof, Bytes(32, 9));
  // The 32-byte signature and the 64-byte grant show that the length is checked against the
  // method, not just against the two known lengths. Method 3 is refused although its 32 bytes
  // would suit a grant.
  const Bytes refused[] = {
      MarshalLinkProof(ProofSignature, Bytes(63, 7)),
      MarshalLinkProof(ProofSignature, Bytes(32, 7)),
      MarshalLinkProof(ProofGrant, Bytes(64, 7)),
      MarshalLinkProof(3, Bytes(32, 7)),
      B({'A'}),
      B({'6', ProofGrant}),
  };
  for (const auto& p : refused) EXPECT_FALSE(ParseLinkProof(p)) << p.size();
}

TEST(TechnicianSide, ReportsParseBackAndShortOnesAreRefused) {
  // The number is read high byte first: 1 * 256 + 2 = 258.
  EXPECT_EQ(ParseAck(B({'1', 0, 0, 1, 2})).value(), 258u);
  EXPECT_EQ(ParseCursor(MarshalCursor(70000, 12)).value(), (Cursor{65535, 12, true}));
  EXPECT_EQ(ParseState(MarshalState(true, false, true)).value(), (StateReport{true, false, true}));
  EXPECT_EQ(ParseState(MarshalState(true, false, false, true)).value(),
            (StateReport{true, false, false, true}));
  // An older agent's report has no elevated byte; later bytes are for newer agents.
  EXPECT_EQ(ParseState(B({'3', 1, 1, 0})).value(), (StateReport{true, true, false, false}));
  // Any nonzero byte counts as true, so 7 sets the elevated flag, and the 9 after it is ignored.
  EXPECT_EQ(ParseState(B({'3', 1, 0, 0, 7, 9})).value(), (StateReport{true, false, false, true}));
  Bytes secret(16, 0x5a);
  auto g = ParseGrant(MarshalGrant(secret, true));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Secret, secret);
  EXPECT_TRUE(g->Control);
  // Too short, or of another kind.
  EXPECT_FALSE(ParseAck(B({'1', 0, 0, 1})));
  // The length is right here, so only the kind byte can cause the refusal.
  EXPECT_FALSE(ParseAck(B({'2', 0, 0, 0, 1})));
  EXPECT_FALSE(ParseCursor(B({'2', 0, 1, 0, 1})));
  EXPECT_FALSE(ParseCursor(B({'3', 0, 0, 0, 0, 1})));
  EXPECT_FALSE(ParseState(B({'3', 1, 1})));
  EXPECT_FALSE(ParseState(B({'2', 1, 1, 1})));
  Bytes grant = MarshalGrant(secret, true);
  grant.push_back(0);
  EXPECT_FALSE(ParseGrant(grant));  // a grant is exactly 18 bytes
  grant.resize(17);
  EXPECT_FALSE(ParseGrant(grant));

  std::vector<Monitor> mons = {{0, "Pantalla «1»", 0, 0, 1920, 1080, true},
                               {1, std::string(300, 'x'), 1920, 0, 1280, 1024, false}};
  Bytes list = MarshalMonitors(mons, -1);
  auto parsed = ParseMonitors(list);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Selected, -1);
  ASSERT_EQ(parsed->Monitors.size(), 2u);
  EXPECT_EQ(parsed->Monitors[0].Name, "Pantalla «1»");
  EXPECT_TRUE(parsed->Monitors[0].Primary);
  EXPECT_EQ(parsed->Monitors[1].Name, std::string(255, 'x'));
  EXPECT_EQ(parsed->Monitors[1].X, 1920);
  EXPECT_EQ(parsed->Monitors[1].H, 1024);
  // Every cut of the list is refused whole: a count promising more than follows is a lie.
  for (size_t n = 0; n < list.size(); ++n) {
    EXPECT_FALSE(ParseMonitors(std::span(list).first(n))) << n;
  }
  // A name cut inside a character keeps its valid part.
  Bytes cut =
      MarshalMonitors(std::vector<Monitor>{{0, std::string(254, 'a') + "€", 0, 0, 1, 1, true}}, 0);
  // The name is 254 + 3 = 257 bytes. Cutting at 255 leaves the first byte of the euro sign, which
  // the parser drops.
  EXPECT_EQ(ParseMonitors(cut)->Monitors[0].Name, std::string(254, 'a'));
  EXPECT_EQ(MarshalSelectMonitor(-1), B({'9', 0xFF}));
  EXPECT_EQ(ParseSelectMonitor(MarshalSelectMonitor(3)).value(), 3);
}

TEST(Predicates, ClassifyByFirstByte) {
  for (int c = 0; c < 256; ++c) {
    Bytes p = {static_cast<uint8_t>(c), 0};
    EXPECT_EQ(IsInput(p), c >= '0' && c <= '3') << c;
    EXPECT_EQ(IsClip(p), c == '4' || c == '5') << c;
    EXPECT_EQ(IsSelectMonitor(p), c == '9') << c;
  }
  // An empty payload has no first byte, so the predicates must check for that before reading it.
  EXPECT_FALSE(IsInput({}));
  EXPECT_FALSE(IsClip({}));
  EXPECT_FALSE(IsSelectMonitor({}));
}

}  // namespace
}  // namespace qd::input
