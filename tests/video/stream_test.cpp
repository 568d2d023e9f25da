// Settings defaults, the rate controller's quality, scale and bitrate steps, and the pacer.
#include "video/stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace qd::video {
namespace {

using namespace std::chrono_literals;

StreamConfig defaulted(StreamConfig c = {}) {
  c.defaults();
  return c;
}

TEST(StreamConfig, DefaultsReplaceOutOfRangeValues) {
  StreamConfig c = defaulted({.FPS = -3, .StartBitrate = -1, .MinQuality = 0, .MaxPayload = 0});
  EXPECT_EQ(c.FPS, 25);
  EXPECT_EQ(c.StartBitrate, 4'000'000);
  EXPECT_EQ(c.MinBitrate, 300'000);
  EXPECT_EQ(c.MaxBitrate, 8'000'000);
  EXPECT_EQ(c.InitialQuality, 70);
  EXPECT_EQ(c.MinQuality, 25);
  EXPECT_EQ(c.MaxQuality, 85);
  EXPECT_EQ(c.MaxPayload, 1200);
  EXPECT_EQ(c.Encoder.TileSize, 128);
  EXPECT_GE(c.Encoder.Workers, 1);
  EXPECT_LE(c.Encoder.Workers, 8);
  EXPECT_EQ(c.Encoder.RefreshPeriod, 10s);
  ASSERT_TRUE(c.Logf);
  c.Logf("nothing happens");
  StreamConfig kept = defaulted({.FPS = 10, .StartBitrate = 1e6, .InitialQuality = 90});
  EXPECT_EQ(kept.FPS, 10);
  EXPECT_EQ(kept.StartBitrate, 1e6);
  EXPECT_EQ(kept.InitialQuality, 90) << "start values are not compared with the limits";
}

// A frame rate from the command line is bounded: beyond 1000 the tick would round to zero and
// 2·FPS overflow.
TEST(StreamConfig, FrameRateIsBounded) {
  struct {
    int in, want;
  } cases[] = {{1000, 1000}, {1001, 1000}, {1'000'000'001, 1000}, {INT_MAX, 1000}, {999, 999}};
  for (const auto& c : cases) EXPECT_EQ(defaulted({.FPS = c.in}).FPS, c.want) << c.in;
}

TEST(RateController, QualityStepsAgainstBudget) {
  // Budget at the defaults: 4 000 000 / 8 / 25 = 20 000 bytes.
  struct Case {
    int start;
    int64_t bytes;
    int want;
  };
  for (const Case& c : {Case{70, 45'000, 60}, Case{70, 25'000, 67}, Case{70, 10'000, 72},
                        Case{70, 15'000, 70}, Case{70, 20'000, 70}, Case{70, 40'000, 67},
                        Case{70, 12'000, 70}, Case{70, 11'999, 72}, Case{85, 0, 85},
                        Case{25, 100'000, 25}, Case{30, 100'000, 25}, Case{84, 0, 85}}) {
    SCOPED_TRACE(::testing::Message() << c.start << " after " << c.bytes);
    rateController rc(defaulted({.InitialQuality = c.start}));
    EXPECT_FALSE(rc.afterFrame(c.bytes));
    EXPECT_EQ(rc.quality(), c.want);
    EXPECT_EQ(rc.currentScale(), 1);
  }
}

TEST(RateController, ScaleDownAfterFiveOversizedFramesAtMinimum) {
  rateController rc(defaulted({.InitialQuality = 25}));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(rc.afterFrame(30'000));
  EXPECT_EQ(rc.currentScale(), 1);
  EXPECT_FALSE(rc.afterFrame(30'000)) << "the switch down needs no complete frame";
  EXPECT_EQ(rc.currentScale(), 2);
  EXPECT_EQ(rc.quality(), 50);

  // A frame within budget in between restarts the count.
  rateController again(defaulted({.InitialQuality = 25}));
  for (int i = 0; i < 4; ++i) again.afterFrame(30'000);
  again.afterFrame(15'000);  // q stays 25, over = 0
  for (int i = 0; i < 4; ++i) again.afterFrame(30'000);
  EXPECT_EQ(again.currentScale(), 1);
  again.afterFrame(30'000);
  EXPECT_EQ(again.currentScale(), 2);
}

TEST(RateController, ScaleBackAfterTwoSecondsOfSmallFrames) {
  rateController rc(defaulted({.InitialQuality = 25}));
  for (int i = 0; i < 5; ++i) rc.afterFrame(30'000);
  ASSERT_EQ(rc.currentScale(), 2);
  // 49 frames under a fifth of the budget (4 000 bytes), then one of exactly 4 000 restarts.
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(rc.afterFrame(3'999));
  EXPECT_FALSE(rc.afterFrame(4'000));
  EXPECT_EQ(rc.currentScale(), 2);
  for (int i = 1; i < 50; ++i) ASSERT_FALSE(rc.afterFrame(1'000)) << i;
  EXPECT_TRUE(rc.afterFrame(1'000)) << "the fiftieth asks for a complete frame";
  EXPECT_EQ(rc.currentScale(), 1);
  EXPECT_EQ(rc.quality(), 40);
}

TEST(RateController, SmallFramesBelowQuality50DoNotCountAtHalfScale) {
  rateController rc(defaulted({.InitialQuality = 25}));
  for (int i = 0; i < 5; ++i) rc.afterFrame(30'000);
  rc.afterFrame(45'000);  // at scale 2: q 50 → 40
  ASSERT_EQ(rc.quality(), 40);
  // Empty frames raise q by 2; counting starts once q is 50 again (after 5 frames).
  int frames = 0;
  while (!rc.afterFrame(0)) ASSERT_LT(++frames, 200);
  EXPECT_EQ(frames + 1, 5 + 50);
}

TEST(RateController, BitrateFollowsLoss) {
  struct Case {
    uint32_t received, lost;
    double want;
  };
  for (const Case& c : {Case{900, 100, 3'400'000}, Case{899, 101, 2'800'000},
                        Case{1000, 3, 4'320'000}, Case{990, 10, 4'000'000},
                        Case{995, 5, 4'000'000}, Case{0, 0, 4'320'000}, Case{980, 20, 4'000'000},
                        Case{979, 21, 3'400'000}}) {
    SCOPED_TRACE(::testing::Message() << c.received << "/" << c.lost);
    rateController rc(defaulted());
    rc.onFeedback({0, c.received, c.lost, 0});
    EXPECT_NEAR(rc.bitrate(), c.want, 1e-6);
  }
  rateController up(defaulted());
  for (int i = 0; i < 100; ++i) up.onFeedback({0, 1000, 0, 0});
  EXPECT_EQ(up.bitrate(), 8'000'000);
  rateController down(defaulted());
  for (int i = 0; i < 100; ++i) down.onFeedback({0, 1, 1, 0});
  EXPECT_EQ(down.bitrate(), 300'000);
}

TEST(RateController, QueueingDelayCutsTheBitrateAndHoldsItsRise) {
  struct Case {
    core::Duration delay;
    double afterDelay;     // bitrate after onDelay
    double afterFeedback;  // then a loss-free report
  };
  for (const Case& c : {Case{0ms, 4'000'000, 4'320'000}, Case{25ms, 4'000'000, 4'320'000},
                        Case{40ms, 4'000'000, 4'000'000}, Case{100ms, 3'400'000, 3'400'000},
                        Case{300ms, 2'800'000, 2'800'000}}) {
    SCOPED_TRACE(::testing::Message() << c.delay.count());
    rateController rc(defaulted());
    rc.onDelay(c.delay);
    EXPECT_NEAR(rc.bitrate(), c.afterDelay, 1e-6);
    rc.onFeedback({0, 1000, 0, 0});
    EXPECT_NEAR(rc.bitrate(), c.afterFeedback, 1e-6);
  }
  // A queue that stays full takes the bitrate to its floor; once it drains the rise resumes.
  rateController rc(defaulted());
  for (int i = 0; i < 100; ++i) rc.onDelay(500ms);
  EXPECT_EQ(rc.bitrate(), 300'000);
  rc.onDelay(5ms);
  rc.onFeedback({0, 1000, 0, 0});
  EXPECT_NEAR(rc.bitrate(), 324'000, 1e-6);
}

TEST(Pacer, CreditBurstAndDebt) {
  const double rate = 1.2 * 4'000'000;  // 600 000 bytes per second
  const core::TimePoint t0 = core::TimePoint{} + 1h;
  pacer p;
  EXPECT_EQ(p.reserve(t0, 1200, rate), 0ns) << "the first payload passes";
  // Credit -2 400: the debt beyond 2 ms (1 200 bytes) is paid by waiting 4 ms.
  EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(p.reserve(t0, 1200, rate)), 4000us);

  // After a pause the credit is capped at 16 384 bytes (20 ms would be only 12 000).
  const core::TimePoint t1 = t0 + 1s;
  size_t sent = 0;
  int passed = 0;
  while (p.reserve(t1, 1200, rate) == 0ns) {
    sent += 1200;
    ++passed;
  }
  EXPECT_EQ(passed, 14) << "16 384 + 1 200 bytes pass: 14 payloads of 1 200";
  EXPECT_LE(sent, 16384u + 1200u);

  // A high rate allows a burst of 20 ms.
  pacer fast;
  const double R = 100e6 / 8;
  fast.reserve(t0, 0, 100e6);
  size_t burst = 0;
  while (fast.reserve(t0 + 1s, 1000, 100e6) == 0ns) burst += 1000;
  EXPECT_NEAR(static_cast<double>(burst), 0.022 * R, 1000);
}

TEST(Pacer, WaitEndsWithTheContext) {
  pacer p;
  core::Context ctx = core::Context::Background().WithCancel();
  std::jthread cancel([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto start = core::SteadyClock::now();
  auto r = p.wait(ctx, 10'000, 8000);  // 1 000 bytes per second: about 10 s
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrCanceled);
  EXPECT_LT(core::SteadyClock::now() - start, 5s);
  // A short debt is waited out on the real clock.
  pacer q;
  core::Context live = core::Context::Background();
  ASSERT_TRUE(q.wait(live, 1200, 4.8e6));
  const auto before = core::SteadyClock::now();
  ASSERT_TRUE(q.wait(live, 1200, 4.8e6));
  EXPECT_GE(core::SteadyClock::now() - before, 3ms);
}

}  // namespace
}  // namespace qd::video
