// Clipboard synchronisation: chunking, acknowledgements and ids at one end, the send window and
// timers with a fake clock, and two ends joined by a lossy in-memory link.
#include "input/clipsync.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <thread>

#include "core/event.h"
#include "fakes.h"
#include "support/lossy_link.h"

namespace qd::input {
namespace {

using testing::B;
using testing::Bytes;
using testing::RecordingConn;

Bytes chunk(uint32_t id, int index, int count, std::string_view data) {
  Bytes b;
  core::ByteWriter(b)
      .U8('4')
      .U32(id)
      .U16(static_cast<uint16_t>(index))
      .U16(static_cast<uint16_t>(count))
      .Text(data);
  return b;
}
Bytes ack(uint32_t id, int index) {
  Bytes b;
  core::ByteWriter(b).U8('5').U32(id).U16(static_cast<uint16_t>(index));
  return b;
}
struct Chunk {
  uint32_t id;
  int index, count;
  std::string data;
};
Chunk parse(const Bytes& p) {
  EXPECT_GE(p.size(), 9u);
  EXPECT_EQ(p[0], '4');
  return {core::GetU32(&p[1]), core::GetU16(&p[5]), core::GetU16(&p[7]),
          std::string(p.begin() + 9, p.end())};
}

// A text of n bytes that is valid UTF-8 and differs from position to position.
std::string text(size_t n, char salt = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + i % 23);
  return s;
}

// One end receiving; the test plays the other end by hand.
struct ReceiveTest : ::testing::Test {
  RecordingConn conn;
  std::vector<std::string> got;
  ClipSync cs{conn, 1200, [this](std::string t) { got.push_back(std::move(t)); }};
};

TEST_F(ReceiveTest, ReassemblesAndAcknowledgesEveryChunk) {
  cs.Handle(chunk(1, 2, 3, "c"));
  cs.Handle(chunk(1, 0, 3, "añ"));
  cs.Handle(chunk(1, 0, 3, "XX"));  // a repeat: acknowledged again, not stored again
  EXPECT_TRUE(got.empty());
  cs.Handle(chunk(1, 1, 3, ""));  // an empty chunk counts as arrived
  EXPECT_EQ(got, (std::vector<std::string>{"añc"}));
  cs.Handle(chunk(1, 1, 3, "late"));  // of a delivered transfer: acknowledged, ignored
  cs.Handle(chunk(2, 0, 1, ""));      // the empty text
  EXPECT_EQ(got, (std::vector<std::string>{"añc", ""}));
  EXPECT_EQ(conn.Take(),
            (std::vector<Bytes>{ack(1, 2), ack(1, 0), ack(1, 0), ack(1, 1), ack(1, 1), ack(2, 0)}));
}

TEST_F(ReceiveTest, MalformedChunksAreNeitherStoredNorAcknowledged) {
  std::vector<Bytes> bad = {
      chunk(1, 0, 0, "x"),
      chunk(1, 0, 1025, "x"),
      chunk(1, 3, 3, "x"),
      chunk(1, 0xFFFF, 1, "x"),
      Bytes{'4', 0, 0, 0, 1, 0, 0, 0},  // header cut short
      B({'4', 0, 0}),
      B({}),
      B({'6', 0, 0, 0, 1, 0, 0, 0, 1, 'x'}),
  };
  for (const auto& b : bad) cs.Handle(b);
  EXPECT_TRUE(conn.Take().empty());
  EXPECT_EQ(cs.incomingBytes(), 0u);
  cs.Handle(chunk(1, 0, 1, "ok"));
  EXPECT_EQ(got, (std::vector<std::string>{"ok"}));
}

TEST_F(ReceiveTest, NewerTransferDiscardsAPartialOlderOne) {
  cs.Handle(chunk(4, 0, 2, "old"));
  cs.Handle(chunk(5, 0, 2, "new"));
  cs.Handle(chunk(4, 1, 2, "er"));  // acknowledged, ignored
  cs.Handle(chunk(5, 1, 3, "zz"));  // other count under the same id: acknowledged, ignored
  EXPECT_TRUE(got.empty());
  cs.Handle(chunk(5, 1, 2, "er"));
  cs.Handle(chunk(4, 1, 2, "er"));
  cs.Handle(chunk(3, 0, 1, "x"));  // older than what was delivered
  EXPECT_EQ(got, (std::vector<std::string>{"newer"}));
  EXPECT_EQ(conn.Take().size(), 7u);
}

TEST_F(ReceiveTest, InvalidTextIsDroppedButCountsAsDelivered) {
  cs.Handle(chunk(1, 0, 2, "ab\xE2\x82"));
  cs.Handle(chunk(1, 1, 2, ""));  // ends inside a character
  cs.Handle(chunk(1, 0, 2, "ab"));
  EXPECT_TRUE(got.empty());
  cs.Handle(chunk(2, 0, 2, "ab\xE2\x82"));
  cs.Handle(chunk(2, 1, 2, "\xAC"));  // the same bytes completed: "ab€"
  EXPECT_EQ(got, (std::vector<std::string>{"ab€"}));
}

// A hostile sender announcing 1024 full chunks: what is held stays within the largest text, and
// the over-long transfer is never delivered.
TEST_F(ReceiveTest, OversizedTransferIsBoundedAndDropped) {
  const std::string data(1191, 'x');
  size_t most = 0;
  for (int i = 0; i < 1024; ++i) {
    cs.Handle(chunk(1, i, 1024, data));
    most = std::max(most, cs.incomingBytes());
  }
  EXPECT_LE(most, kClipMaxText);
  EXPECT_TRUE(got.empty());
  cs.Handle(chunk(1, 0, 1, "again"));  // id 1 is done with
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(cs.incomingBytes(), 0u);
  // One huge payload is refused just as well.
  cs.Handle(chunk(2, 0, 1, std::string(kClipMaxText + 1, 'y')));
  EXPECT_TRUE(got.empty());
  cs.Handle(chunk(3, 0, 1, std::string(kClipMaxText, 'y')));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kClipMaxText);
}

TEST(ClipSyncHostile, RandomPayloadsNeverCrashOrGrow) {
  RecordingConn conn;
  int delivered = 0;
  ClipSync cs(conn, 0, [&](std::string) { ++delivered; });
  cs.Send("mine");
  std::mt19937 rng(2024);
  for (int i = 0; i < 50000; ++i) {
    Bytes b(rng() % 24);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (!b.empty()) b[0] = static_cast<uint8_t>('4' + rng() % 2);
    if (b.size() >= 9 && i % 2) {
      core::PutU32(&b[1], static_cast<uint32_t>(1 + i / 16));
      b[7] = 0;
      b[8] = static_cast<uint8_t>(1 + rng() % 3);  // small counts so that some complete
      b[5] = 0;
      b[6] = static_cast<uint8_t>(rng() % 3);
    }
    cs.Handle(b);
    ASSERT_LE(cs.incomingBytes(), kClipMaxText);
    if (i % 1000 == 0) conn.Take();
  }
  EXPECT_GT(delivered, 0);
}

// The sending end alone, with a fake clock; the test acknowledges by hand.
struct SendTest : ::testing::Test {
  core::FakeClock clock;
  RecordingConn conn;
  ClipSync cs{conn, 0, nullptr, clock};

  std::vector<Chunk> pump() {
    EXPECT_TRUE(cs.pump());
    std::vector<Chunk> r;
    for (const auto& p : conn.Take()) r.push_back(parse(p));
    return r;
  }
  static std::vector<int> indexes(const std::vector<Chunk>& cs) {
    std::vector<int> r;
    for (const auto& c : cs) r.push_back(c.index);
    return r;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i < to; ++i) r.push_back(i);
  return r;
}

TEST_F(SendTest, CutsTextsIntoChunks) {
  struct {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {{0, {0}}, {1191, {1191}}, {1192, {1191, 1}}, {2382, {1191, 1191}}};
  for (const auto& t : cases) {
    std::string s = text(t.size);
    cs.Send(s);
    auto got = pump();
    ASSERT_EQ(got.size(), t.chunks.size()) << t.size;
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, static_cast<int>(i));
      EXPECT_EQ(got[i].count, static_cast<int>(t.chunks.size()));
      EXPECT_EQ(got[i].data.size(), t.chunks[i]);
      joined += got[i].data;
    }
    EXPECT_EQ(joined, s);
  }
}

TEST_F(SendTest, WindowOf32AndResendAfter250ms) {
  cs.Send(text(100 * 1191));
  auto first = pump();
  EXPECT_EQ(indexes(first), range(0, 32));
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[0].count, 100);
  clock.Advance(std::chrono::milliseconds(249));
  EXPECT_TRUE(pump().empty());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(indexes(pump()), range(0, 32));  // the same 32 again, 32 and on still wait
  // Acknowledgements free places at once; bad ones change nothing.
  for (const auto& b : {ack(2, 5), ack(1, 100), ack(1, 0xFFFF), B({'5', 0, 0, 0, 1, 0})}) {
    cs.Handle(b);
  }
  EXPECT_TRUE(pump().empty());
  cs.Handle(ack(1, 5));
  cs.Handle(ack(1, 5));  // a repeat frees nothing more
  cs.Handle(ack(1, 31));
  EXPECT_EQ(indexes(pump()), (std::vector<int>{32, 33}));
}

TEST_F(SendTest, CompletesOnTheLastAcknowledgement) {
  std::vector<bool> results;
  cs.Send(text(1192), [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(pump().size(), 2u);
  cs.Handle(ack(1, 1));
  EXPECT_TRUE(results.empty());
  cs.Handle(ack(1, 1));
  cs.Handle(ack(1, 0));
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_FALSE(cs.sending());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(pump().empty());
}

TEST_F(SendTest, AbandonsAfterTwentySeconds) {
  std::vector<bool> results;
  cs.Send("x", [&](bool ok) { results.push_back(ok); });
  for (int i = 0; i < 80; ++i) {  // 20 s in 250 ms steps: resent every time
    EXPECT_EQ(pump().size(), 1u);
    clock.Advance(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(pump().size(), 1u);  // exactly 20 s: still going
  EXPECT_TRUE(results.empty());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_FALSE(cs.sending());
}

TEST_F(SendTest, NewerSendSupersedesAtOnce) {
  core::Event told;
  std::thread::id teller;
  cs.Send(text(5000), [&](bool ok) {
    EXPECT_FALSE(ok);
    teller = std::this_thread::get_id();
    told.Fire();
  });
  EXPECT_EQ(pump().size(), 5u);
  cs.Send("nuevo");
  ASSERT_TRUE(told.WaitFor(std::chrono::seconds(10)));
  EXPECT_NE(teller, std::this_thread::get_id());
  auto got = pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2u);
  EXPECT_EQ(got[0].data, "nuevo");
  cs.Handle(ack(1, 0));  // of the old transfer: no effect
  clock.Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(indexes(pump()), (std::vector<int>{0}));
}

TEST_F(SendTest, LongTextIsCutAtACharacterBoundary) {
  std::string s = text(262143) + "é";  // 262145 bytes: the 2-byte character starts at 262143
  ASSERT_EQ(s.size(), 262145u);
  cs.Send(s);
  // Acknowledge everything as it comes and collect it.
  std::map<int, std::string> parts;
  int count = 0;
  for (int round = 0; round < 20 && cs.sending(); ++round) {
    for (const auto& c : pump()) {
      parts[c.index] = c.data;
      count = c.count;
      cs.Handle(ack(c.id, c.index));
    }
  }
  EXPECT_EQ(count, 221);
  std::string joined;
  for (const auto& [i, d] : parts) joined += d;
  EXPECT_EQ(joined, s.substr(0, 262143));
  EXPECT_EQ(ValidPrefix("ab\xC3", 10), "ab");
  EXPECT_EQ(ValidPrefix("a\xFF"
                        "bcd",
                        10),
            "a");
  EXPECT_EQ(ValidPrefix("aé", 2), "a");
  EXPECT_EQ(ValidPrefix("aé", 3), "aé");
}

// A link whose payload limit is below the usual one: no chunk is ever larger than the limit, a
// text that would need more than kClipMaxChunks chunks is cut at a character boundary to what
// they carry, and a limit with no room for data after the header sends nothing and says so.
TEST(ClipSyncLimit, ChunksNeverExceedTheCallersLimit) {
  core::FakeClock clock;
  RecordingConn conn;
  ClipSync cs{conn, 100, nullptr, clock};           // 91 data bytes a chunk
  const std::string s = text(91 * 1024 - 1) + "é";  // the character straddles the last byte
  cs.Send(s);
  std::map<int, std::string> parts;
  int count = 0;
  for (int round = 0; round < 100 && cs.sending(); ++round) {
    ASSERT_TRUE(cs.pump());
    for (const auto& p : conn.Take()) {
      ASSERT_LE(p.size(), 100u);
      Chunk c = parse(p);
      parts[c.index] = c.data;
      count = c.count;
      cs.Handle(ack(c.id, c.index));
    }
  }
  EXPECT_FALSE(cs.sending());
  EXPECT_EQ(count, 1024);
  std::string joined;
  for (const auto& [i, d] : parts) joined += d;
  EXPECT_EQ(joined, s.substr(0, 91 * 1024 - 1));

  ClipSync least{conn, 10, nullptr, clock};  // one data byte a chunk
  least.Send("ab");
  ASSERT_TRUE(least.pump());
  auto sent = conn.Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) EXPECT_EQ(p.size(), 10u);

  for (int limit : {1, 9}) {
    SCOPED_TRACE(limit);
    ClipSync none{conn, limit, nullptr, clock};
    core::Event told;
    std::atomic<bool> ok{true};
    none.Send("x", [&](bool r) {
      ok = r;
      told.Fire();
    });
    ASSERT_TRUE(told.WaitFor(std::chrono::seconds(10)));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(none.sending());
    ASSERT_TRUE(none.pump());
    EXPECT_TRUE(conn.Take().empty());
  }
}

TEST_F(SendTest, SendErrorEndsRunAndKeepsTheTransfer) {
  core::Error down("transport: enlace cerrado");
  conn.fail = down;
  cs.Send("x");
  auto st = cs.pump();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), down);
  EXPECT_TRUE(cs.sending());
  clock.Advance(kClipResend);  // due again: the loop's first pass fails the same way
  core::Context ctx = core::Context::Background().WithCancel();
  EXPECT_EQ(cs.Run(ctx), down);
}

// Two ends over a link that drops, duplicates and reorders payloads, both driven by one fake
// clock in 10 ms steps. Each text must arrive whole and exactly once.
using qd::testing::LossyLink;

struct Pair {
  core::FakeClock clock;
  LossyLink link;
  LossyLink::End toA, toB;
  std::vector<std::string> atA, atB;
  ClipSync a, b;

  Pair(uint32_t seed, double drop, double dup)
      : link(seed, drop, dup),
        a(
            toB, 1200, [this](std::string t) { atA.push_back(std::move(t)); }, clock),
        b(
            toA, 1200, [this](std::string t) { atB.push_back(std::move(t)); }, clock) {
    toA.link = toB.link = &link;
    toA.to = 0;
    toB.to = 1;
  }
  // Runs until neither end is sending, or the time runs out.
  void run(core::Duration limit) {
    for (core::Duration t{}; t < limit && (a.sending() || b.sending());
         t += std::chrono::milliseconds(10)) {
      ASSERT_TRUE(a.pump());
      ASSERT_TRUE(b.pump());
      link.deliver([&](int to, const Bytes& p) { (to == 0 ? a : b).Handle(p); });
      clock.Advance(std::chrono::milliseconds(10));
    }
  }
};

TEST(ClipSyncLossy, TextsArriveWholeAndOnce) {
  std::string cutChar = text(262143) + "€";  // 262146 bytes, the limit falls inside "€"
  std::vector<std::string> texts = {"", text(1191), text(1192), text(262144, 'A'), cutChar};
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (const auto& t : texts) {
      Pair p(seed, 0.2, 0.1);
      std::vector<bool> doneA;
      p.a.Send(t, [&](bool ok) { doneA.push_back(ok); });
      p.b.Send("vuelta " + std::to_string(t.size()));
      p.run(std::chrono::seconds(19));
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " size " << t.size());
      ASSERT_EQ(p.atB.size(), 1u);
      EXPECT_EQ(p.atB[0], t.size() > kClipMaxText ? t.substr(0, 262143) : t);
      EXPECT_EQ(p.atA, (std::vector<std::string>{"vuelta " + std::to_string(t.size())}));
      EXPECT_EQ(doneA, (std::vector<bool>{true}));
    }
  }
}

TEST(ClipSyncLossy, TextEndingInsideACharacterIsDropped) {
  Pair p(9, 0.2, 0.1);
  std::vector<bool> doneA;
  p.a.Send("abc\xE2\x82", [&](bool ok) { doneA.push_back(ok); });
  p.run(std::chrono::seconds(19));
  EXPECT_TRUE(p.atB.empty());
  EXPECT_EQ(doneA, (std::vector<bool>{true}));  // every chunk arrived; the text is not usable
  p.a.Send("después");
  p.run(std::chrono::seconds(19));
  EXPECT_EQ(p.atB, (std::vector<std::string>{"después"}));
}

TEST(ClipSyncLossy, NewerSendSupersedesAPartialOne) {
  for (uint32_t seed : {4u, 5u}) {
    Pair p(seed, 0.2, 0.1);
    p.a.Send(text(262144));
    for (int i = 0; i < 3; ++i) {  // part of the long text gets through
      ASSERT_TRUE(p.a.pump());
      p.link.deliver([&](int to, const Bytes& b) { (to == 0 ? p.a : p.b).Handle(b); });
      p.clock.Advance(std::chrono::milliseconds(300));
    }
    p.a.Send("corto");
    p.run(std::chrono::seconds(19));
    EXPECT_EQ(p.atB, (std::vector<std::string>{"corto"})) << seed;
  }
}

// Everything lost: the sender gives up after 20 s and reports the failure.
TEST(ClipSyncLossy, DeadLinkAbandonsTheTransfer) {
  Pair p(6, 1.0, 0);
  std::vector<bool> doneA;
  p.a.Send("perdido", [&](bool ok) { doneA.push_back(ok); });
  p.run(std::chrono::seconds(25));
  EXPECT_FALSE(p.a.sending());
  EXPECT_EQ(doneA, (std::vector<bool>{false}));
  EXPECT_TRUE(p.atB.empty());
}

// The real loops: two ends on their own tasks with the system clock, joined without loss.
TEST(ClipSyncRun, LoopsCarryATextAndStopOnCancel) {
  struct Direct final : Conn {
    ClipSync* peer = nullptr;
    core::Status Send(std::span<const uint8_t> p) override {
      peer->Handle(p);
      return {};
    }
  } toA, toB;
  core::Event arrived;
  std::string got;
  ClipSync a(toB, 1200, nullptr);
  ClipSync b(toA, 1200, [&](std::string t) {
    got = std::move(t);
    arrived.Fire();
  });
  toA.peer = &a;
  toB.peer = &b;
  core::Context ctx = core::Context::Background().WithCancel();
  core::Error ra, rb;
  {
    std::jthread ta([&] { ra = a.Run(ctx); });
    std::jthread tb([&] { rb = b.Run(ctx); });
    std::string t = text(100000);
    a.Send(t);
    EXPECT_TRUE(arrived.WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(got, t);
    ctx.Cancel();
  }
  EXPECT_EQ(ra, core::ErrCanceled);
  EXPECT_EQ(rb, core::ErrCanceled);
}

}  // namespace
}  // namespace qd::input
