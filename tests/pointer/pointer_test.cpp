// The pointer shape channel: hostile messages change nothing on the console, a shape crosses a
// lossy link whole and is sent once per session (then referred to), nothing goes to a console
// that does not speak the channel, the cache stays bounded, and drawing blends at the hotspot.
#include "capture/pointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/chan.h"
#include "core/payload_kinds.h"
#include "pointer/draw.h"
#include "pointer/proto.h"
#include "pointer/receiver.h"
#include "pointer/sender.h"
#include "support/lossy_link.h"

namespace qd::pointer {
namespace {

using Bytes = std::vector<uint8_t>;
using qd::testing::LossyLink;

capture::PointerShape shape(int w, int h, int hx, int hy, uint8_t seed) {
  std::vector<uint8_t> pix(4 * static_cast<size_t>(w) * h);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i * 7 + seed);
  return capture::FinishPointer(w, h, hx, hy, std::move(pix));
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// A shape message with the fields as given, pixels of the length given.
Bytes rawShape(uint64_t id, int w, int h, int hx, int hy, size_t pixBytes) {
  Bytes out;
  core::ByteWriter(out)
      .U8(kTypeShape)
      .U64(id)
      .U16(static_cast<uint16_t>(w))
      .U16(static_cast<uint16_t>(h))
      .U16(static_cast<uint16_t>(hx))
      .U16(static_cast<uint16_t>(hy));
  out.resize(out.size() + pixBytes, 0x7f);
  return out;
}

struct NullConn final : core::PayloadConn {
  std::vector<Bytes> sent;
  core::Status Send(std::span<const uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
};

TEST(PointerMessages, HostileMessagesChangeNothing) {
  NullConn conn;
  int shown = 0;
  Receiver r(conn, [&](ShapePtr) { ++shown; });
  const auto good = shape(8, 8, 2, 3, 1);
  r.HandleMessage(bytes(MarshalShape(good)));
  ASSERT_EQ(shown, 1);
  const uint64_t unknown = good.ID + 1;
  struct Case {
    const char* name;
    Bytes msg;
  };
  const Case cases[] = {
      {"empty", {}},
      {"unknown type",
       [] {
         Bytes b(9, 0);
         b[0] = 3;
         return b;
       }()},
      {"reference cut short", cut(bytes(MarshalRef(good.ID)), 1)},
      {"reference with extra bytes",
       [&] {
         Bytes b = bytes(MarshalRef(good.ID));
         b.push_back(0);
         return b;
       }()},
      {"reference to an unknown shape", bytes(MarshalRef(unknown))},
      {"header cut short", cut(rawShape(unknown, 2, 2, 0, 0, 0), 1)},
      {"pixels short", rawShape(unknown, 4, 4, 0, 0, 63)},
      {"pixels over", rawShape(unknown, 4, 4, 0, 0, 65)},
      {"zero width", rawShape(unknown, 0, 4, 0, 0, 0)},
      {"zero height", rawShape(unknown, 4, 0, 0, 0, 0)},
      {"too wide", rawShape(unknown, 257, 1, 0, 0, 4 * 257)},
      {"too tall", rawShape(unknown, 1, 257, 0, 0, 4 * 257)},
      {"sides whose product wraps", rawShape(unknown, 65535, 65535, 0, 0, 4)},
      {"hotspot right of the image", rawShape(unknown, 4, 4, 4, 0, 64)},
      {"hotspot below the image", rawShape(unknown, 4, 4, 0, 4, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.HandleMessage(c.msg);
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(r.Current());
    EXPECT_EQ(r.Current()->ID, good.ID);
    EXPECT_EQ(r.Cached(), 1u);
  }
  // The largest shape is accepted.
  r.HandleMessage(rawShape(unknown, 256, 256, 255, 255, 4 * 256 * 256));
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(r.Current()->W, 256);
}

TEST(PointerMessages, ChunksThatAreNotAPointerMessageAreIgnored) {
  // A whole chunk that carries a message of the wrong form is acknowledged but shows nothing.
  NullConn conn;
  Receiver r(conn, nullptr);
  Bytes chunk;
  core::ByteWriter(chunk).U8(core::kinds::PointerChunk).U32(1).U16(0).U16(1).U8(kTypeShape).U32(5);
  r.Handle(chunk);
  EXPECT_FALSE(r.Current());
  EXPECT_EQ(conn.sent.size(), 1u) << "the chunk is acknowledged";
  r.Handle(Bytes{core::kinds::PointerChunk, 0, 0});  // too short even for a chunk
  EXPECT_EQ(conn.sent.size(), 1u);
}

TEST(PointerMessages, TheCacheKeepsTheMostRecentlyShownShapes) {
  NullConn conn;
  Receiver r(conn, nullptr);
  const auto first = shape(2, 2, 0, 0, 0);
  r.HandleMessage(bytes(MarshalShape(first)));
  for (int i = 1; i <= static_cast<int>(kCachedShapes); ++i) {
    r.HandleMessage(bytes(MarshalShape(shape(2, 2, 0, 0, static_cast<uint8_t>(i)))));
    if (i == static_cast<int>(kCachedShapes) / 2) {
      r.HandleMessage(bytes(MarshalRef(first.ID)));  // shown again: kept
      EXPECT_EQ(r.Current()->ID, first.ID);
    }
  }
  EXPECT_EQ(r.Cached(), kCachedShapes);
  r.HandleMessage(bytes(MarshalRef(first.ID)));
  EXPECT_EQ(r.Current()->ID, first.ID);
  const auto second = shape(2, 2, 0, 0, 1);  // the oldest: evicted
  r.HandleMessage(bytes(MarshalRef(second.ID)));
  EXPECT_EQ(r.Current()->ID, first.ID);

  // Large shapes: the pixels' bound evicts before the count does.
  const size_t fit = kCachedBytes / (4 * 256 * 256);
  for (size_t i = 0; i <= fit; ++i) {
    r.HandleMessage(bytes(MarshalShape(shape(256, 256, 0, 0, static_cast<uint8_t>(100 + i)))));
  }
  EXPECT_EQ(r.Cached(), fit);
  EXPECT_EQ(r.Current()->W, 256);
}

// The agent's sender and the console's receiver over a link that loses and repeats payloads.
struct Ends {
  LossyLink link;
  LossyLink::End toAgent, toConsole;
  bool speaks = true;
  std::vector<uint64_t> shown;
  Sender sender;
  Receiver receiver;
  size_t chunks = 0, chunkBytes = 0;

  core::FakeClock clock;

  Ends(uint32_t seed, double drop, double dup)
      : link(seed, drop, dup),
        sender(
            toConsole, [this] { return speaks; }, clock),
        receiver(toAgent, [this](ShapePtr s) { shown.push_back(s->ID); }) {
    toAgent.link = toConsole.link = &link;
    toAgent.to = 0;
    toConsole.to = 1;
  }
  // Sends, resends and delivers until every message was acknowledged (within the give-up time).
  void settle() {
    for (int i = 0; i < 2000 && (i == 0 || sender.Sending()); ++i) {
      sender.Resend();
      link.deliver([&](int to, const Bytes& p) {
        if (to == 0) {
          sender.Handle(p);
        } else {
          if (!p.empty() && p[0] == core::kinds::PointerChunk) {
            ++chunks;
            chunkBytes += p.size();
          }
          receiver.Handle(p);
        }
      });
      clock.Advance(std::chrono::milliseconds(10));
    }
  }
};

TEST(PointerChannel, AShapeCrossesWholeOnceAndIsReferredToAfterwards) {
  Ends e(7, 0.2, 0.1);
  const auto arrow = shape(32, 32, 1, 1, 1), beam = shape(64, 64, 31, 31, 2);
  e.sender.Offer(arrow);
  e.sender.Pump();
  e.settle();
  ASSERT_EQ(e.shown, std::vector<uint64_t>{arrow.ID});
  ASSERT_TRUE(e.receiver.Current());
  EXPECT_EQ(e.receiver.Current()->Pix, arrow.Pix);
  EXPECT_EQ(e.receiver.Current()->HotX, 1);

  e.sender.Offer(beam);
  e.sender.Pump();
  e.settle();
  EXPECT_EQ(e.receiver.Current()->Pix, beam.Pix);

  // The arrow again: a reference, one short chunk (repeats of it aside).
  e.chunks = e.chunkBytes = 0;
  e.sender.Offer(arrow);
  e.sender.Pump();
  e.settle();
  EXPECT_EQ(e.shown, (std::vector<uint64_t>{arrow.ID, beam.ID, arrow.ID}));
  EXPECT_GE(e.chunks, 1u);
  EXPECT_LT(e.chunkBytes, 1000u) << "the arrow's pixels (4 KiB) were sent again";
}

TEST(PointerChannel, NothingGoesToAConsoleThatDoesNotSpeakTheChannel) {
  Ends e(3, 0, 0);
  e.speaks = false;
  e.sender.Offer(shape(4, 4, 0, 0, 1));
  e.sender.Pump();
  e.settle();
  EXPECT_EQ(e.chunks, 0u);
  // Once it has announced the channel, the latest shape goes.
  const auto later = shape(4, 4, 0, 0, 2);
  e.sender.Offer(later);
  e.speaks = true;
  e.sender.Pump();
  e.settle();
  EXPECT_EQ(e.shown, std::vector<uint64_t>{later.ID});
}

// The agent's tasks as the session runs them (the watcher, the channel's loop, acknowledgements
// arriving on another task) against a console reading the shape meanwhile; run under
// ThreadSanitizer too.
TEST(PointerChannel, TheSessionsTasksShareTheSenderSafely) {
  // Hands each payload to the other end on a task of its own, as the link's receivers do.
  struct Wire final : core::PayloadConn {
    core::Chan<Bytes> q{256};
    core::Status Send(std::span<const uint8_t> p) override {
      (void)q.TrySend(Bytes(p.begin(), p.end()));
      return {};
    }
  };
  // Shows the three shapes in turn, a new one at each ask.
  struct Cycling final : capture::PointerSource {
    std::vector<capture::PointerShape> shapes;
    std::atomic<size_t> next{0};
    core::Result<std::optional<capture::PointerShape>> Changed() override {
      return std::optional<capture::PointerShape>(shapes[next++ % shapes.size()]);
    }
  };
  Wire toConsole, toAgent;
  Sender sender(toConsole, [] { return true; });
  std::mutex mu;
  std::set<uint64_t> seen;
  Receiver receiver(toAgent, [&](ShapePtr s) {
    std::lock_guard lock(mu);
    seen.insert(s->ID);
  });
  Cycling src;
  for (uint8_t i = 1; i <= 3; ++i) src.shapes.push_back(shape(40, 40, 1, 1, i));
  auto ctx = core::Context::Background().WithCancel();
  std::jthread watch([&] { (void)sender.Watch(ctx, src); });
  std::jthread run([&] { sender.Run(ctx); });
  std::jthread console([&] {
    while (auto p = toConsole.q.Recv(ctx)) receiver.Handle(*p);
  });
  std::jthread agent([&] {
    while (auto p = toAgent.q.Recv(ctx)) sender.Handle(*p);
  });
  // Every shape shown, and the first ones again (by reference) after that.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (auto cur = receiver.Current()) n += cur->W == 40;
    {
      std::lock_guard lock(mu);
      if (seen.size() == 3 && src.next > 12) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx.Cancel();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_GT(n, 0u);
}

TEST(PointerDraw, BlendsAtTheHotspotAndClipsAtTheEdges) {
  capture::RGBA pic(8, 8);
  pic.Fill(0, 0, 8, 8, 0, 0, 200);
  capture::PointerShape s;
  s.W = s.H = 3;
  s.HotX = s.HotY = 1;
  s.Pix.assign(36, 0);
  for (int i = 0; i < 9; ++i) {
    s.Pix[4 * i] = 255;                                    // red
    s.Pix[4 * i + 3] = i == 4 ? 255 : (i == 0 ? 128 : 0);  // centre opaque, corner half
  }
  pointer::DrawPointer(pic, s, 4, 4);
  EXPECT_EQ(pic.At(4, 4)[0], 255);
  EXPECT_EQ(pic.At(4, 4)[2], 0);
  EXPECT_EQ(pic.At(3, 3)[0], 128);
  EXPECT_EQ(pic.At(3, 3)[2], 100);
  EXPECT_EQ(pic.At(5, 5)[2], 200) << "a transparent pixel leaves the picture";
  // Over the corner: only the part inside is drawn.
  pointer::DrawPointer(pic, s, 0, 0);
  EXPECT_EQ(pic.At(0, 0)[0], 255);
  pointer::DrawPointer(pic, s, 100, -100);  // wholly outside: nothing, no fault
}

}  // namespace
}  // namespace qd::pointer
