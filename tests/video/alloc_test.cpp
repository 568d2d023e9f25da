// Steady-state streaming makes no C++ heap allocation per frame: every operator new in this test
// program is counted, and a run of frames after warm-up must leave the count unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "capture/synthetic.h"
#include "video/encoder.h"
#include "video/sender.h"
#include "video_test_util.h"

// GCC 12 takes the malloc/free pair of a replaced global operator new for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> gAllocs{0};
}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// Pictures are allocated with an alignment: counted as well (the array forms call these).
// Windows' C library has no aligned_alloc; its aligned blocks are freed with _aligned_free.
namespace {
void* alignedAlloc(size_t align, size_t n) {
#ifdef _WIN32
  return _aligned_malloc(n, align);
#else
  return std::aligned_alloc(align, n);
#endif
}
void alignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}
}  // namespace
void* operator new(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(a);
  if (void* p = alignedAlloc(align, (std::max<size_t>(n, 1) + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { alignedFree(p); }

namespace qd::video {
namespace {

// A link that only counts, so that it allocates nothing itself.
class CountingConn final : public Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {};
  }
  size_t bytes = 0;
};

TEST(SteadyState, EncoderAndPacketizeAllocateNothingPerFrame) {
  capture::Synthetic syn(1000, 700);  // edge tiles in both directions
  syn.SetFullMotion(true);
  Encoder e({.Workers = 2, .RefreshPerFrame = 3});
  std::vector<uint8_t> buf;
  size_t sent = 0;
  auto frame = [&](int scale) {
    const capture::RGBA& pic = **syn.Capture();
    auto f = e.EncodeScaled(pic.View(), false, 60, scale);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Tiles.empty());
    ASSERT_TRUE(f->Packetize(
        1200,
        [&](std::span<const uint8_t> p) {
          sent += p.size();
          return core::Status{};
        },
        buf));
  };
  for (int i = 0; i < 4; ++i) frame(1 + i % 2);  // warm-up: grid, buffers, scratch pictures
  const uint16_t req[] = {1, 2, 3};
  const long before = gAllocs.load();
  for (int i = 0; i < 20; ++i) {
    e.RequestTiles(req);
    frame(1 + i % 2);
  }
  EXPECT_EQ(gAllocs.load() - before, 0) << "allocations in 20 frames";
  EXPECT_GT(sent, 0u);
}

// Counts allocations between two capture attempts of the loop, from inside the loop's own task.
class CountingCapturer final : public capture::Capturer {
 public:
  CountingCapturer(capture::Capturer& inner, core::Context ctx) : inner_(inner), ctx_(ctx) {}
  core::Result<const capture::RGBA*> Capture() override {
    ++attempts;
    if (attempts == 10) at10 = gAllocs.load();
    if (attempts == 40) {
      at40 = gAllocs.load();
      ctx_.Cancel();
    }
    return inner_.Capture();
  }
  core::Status Close() override { return {}; }
  std::string Name() const override { return "contador"; }
  int attempts = 0;
  long at10 = 0, at40 = 0;

 private:
  capture::Capturer& inner_;
  core::Context ctx_;
};

TEST(SteadyState, SenderLoopAllocatesNothingPerFrame) {
  vtest::VirtualClock clock;
  capture::Synthetic syn(640, 480);
  syn.SetFullMotion(true);
  core::Context ctx = core::Context::Background().WithCancel();
  CountingCapturer cap(syn, ctx);
  CountingConn conn;
  // Full motion overruns 2 Mbit/s even at the motion quality, so the loop also waits in the
  // pacer and the rate controller moves quality and scale (all in virtual time).
  auto sender = NewSender(cap, conn, {.StartBitrate = 2'000'000}, clock);
  (void)sender->Run(ctx);
  EXPECT_EQ(sender->Stats().Frames, 39u);
  EXPECT_GT(conn.bytes, 0u);
  EXPECT_EQ(cap.at40 - cap.at10, 0) << "allocations in 30 frames";
  EXPECT_EQ(sender->Stats().Scale, 2) << "the run went through the half-resolution path";
  // Ticks alone would reach the 40th attempt at 1.6 s.
  EXPECT_GT(clock.Now() - clock.Start(), 40 * std::chrono::milliseconds(40)) << "pacing waited";
}

}  // namespace
}  // namespace qd::video
