// The video sender: tick and wake-up timing, the unavailable screen, complete frames, control
// payloads, statistics and the end of the loop. Timing runs on a virtual clock, so every case is
// exact and repeatable; one case runs on the real clock with other tasks calling in.
#include "video/sender.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <thread>

#include "capture/synthetic.h"
#include "video/receiver.h"
#include "video_test_util.h"

namespace qd::video {
namespace {

using capture::RGBA;
using namespace std::chrono_literals;
using vtest::RecordingConn;
using vtest::VirtualClock;
using Ms = std::chrono::milliseconds;

const core::Error ErrTestCapture("capture: prueba");

// A capturer whose every call runs a script step first (which may fail the call, change the
// picture, talk to the sender or end the run). It records the virtual time of each attempt and
// says what the script tells it to about changes since the last picture; with announces set it
// also stands for a capturer that announces changes (the script sends them on changes).
class ScriptedCapturer final : public capture::Capturer,
                               public capture::ChangeHint,
                               public capture::ChangeEvents {
 public:
  ScriptedCapturer(VirtualClock& clock, int w, int h) : clock_(clock), still_(w, h) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = still_.At(x, y);
        p[0] = static_cast<uint8_t>(x / 5);
        p[1] = static_cast<uint8_t>(y / 3);
        p[2] = 128;
        p[3] = 255;
      }
    }
  }
  core::Result<const RGBA*> Capture() override {
    times.push_back(std::chrono::duration_cast<Ms>(clock_.Now() - clock_.Start()));
    fail = false;
    if (step) step(static_cast<int>(times.size()));
    if (fail) return core::Fail(ErrTestCapture);
    if (source) return source->Capture();
    return &still_;
  }
  core::Status Close() override { return {}; }
  std::string Name() const override { return "prueba"; }
  bool UnchangedSinceLast() override { return claimUnchanged; }
  bool Announces() override { return announces; }
  core::Chan<bool>& Changes() override { return changes; }
  // Draws one pixel of the still picture.
  void Paint(int x, int y, uint8_t v) { still_.At(x, y)[0] = v; }

  std::function<void(int attempt)> step;
  bool claimUnchanged = false;
  bool announces = false;
  core::Chan<bool> changes{1};
  bool fail = false;
  capture::Synthetic* source = nullptr;
  std::vector<Ms> times;

 private:
  VirtualClock& clock_;
  RGBA still_;
};

struct Rig {
  VirtualClock clock;
  ScriptedCapturer cap{clock, 256, 256};  // 4 tiles
  RecordingConn conn;
  core::Context ctx = core::Context::Background().WithCancel();
  std::unique_ptr<Sender> sender;

  explicit Rig(StreamConfig cfg = fast(), bool announces = false) {
    cap.announces = announces;
    sender = NewSender(cap, conn, cfg, clock);
  }
  // No pacing waits: virtual time moves only with ticks and wake-ups. The first picture goes at
  // the still-screen quality, so that no refinement follows it.
  static StreamConfig fast() {
    return {.StartBitrate = 1e9, .MaxBitrate = 1e9, .InitialQuality = 85};
  }
  core::Status run() { return sender->Run(ctx); }
  void at(Ms offset, std::function<void()> fn) {
    clock.Schedule(clock.Start() + offset, std::move(fn));
  }
  // Tile lists of the frame ends, in order.
  std::vector<std::vector<uint16_t>> frames() {
    std::vector<std::vector<uint16_t>> out;
    for (auto& e : conn.Reassemble().ends) out.push_back(e.tiles);
    return out;
  }
};

const std::vector<uint16_t> kAll = {0, 1, 2, 3};
const std::vector<uint16_t> kNone = {};

TEST(Sender, TicksAndWakeUps) {
  Rig r;
  r.cap.step = [&](int n) {
    const Ms now = r.cap.times.back();
    switch (n) {
      case 2:  // 10 ms after a capture: too early, ignored
        r.at(now + 10ms, [&] { r.sender->Wake(); });
        break;
      case 3:  // 35 ms after: captures at once and restarts the ticks from there
        r.at(now + 35ms, [&] { r.sender->Wake(); });
        break;
      case 5:  // a burst of wake-ups: one early capture at most
        for (int i = 0; i < 5; ++i) r.at(now + 31ms, [&] { r.sender->Wake(); });
        break;
      case 7:
        r.ctx.Cancel();
        break;
    }
  };
  auto res = r.run();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), core::ErrCanceled);
  EXPECT_EQ(r.cap.times, (std::vector<Ms>{40ms, 80ms, 120ms, 155ms, 195ms, 226ms, 266ms}));
}

// A capturer that announces changes lets a settled loop sleep: over a still screen it captures
// only once per LookEvery; a change, a tile request, injected input and a reported loss each
// bring the frames back, no sooner than a period after the last capture, and the loop sleeps
// again once nothing is owed.
TEST(Sender, StillScreenSleepsUntilSomethingIsOwed) {
  StreamConfig cfg = Rig::fast();
  cfg.Encoder.RefreshPerFrame = 1;
  Rig r(cfg, true);
  using B = std::vector<uint8_t>;
  r.cap.step = [&](int n) {
    r.cap.claimUnchanged = n > 1;
    if (n == 3) {
      r.at(2500ms, [&] {
        r.cap.Paint(200, 10, 7);  // in tile 1
        r.cap.claimUnchanged = false;
        (void)r.cap.changes.TrySend(true);
      });
      r.at(3600ms, [&] { r.sender->HandleControl(B{0x22, 0, 1, 0, 2}); });
      r.at(3610ms, [&] { r.sender->Wake(); });
      // 999 received, 1 lost: the refresh passes over every tile, one a frame.
      r.at(5000ms, [&] {
        r.sender->HandleControl(B{0x20, 0, 0, 0, 0, 0, 0, 3, 0xE7, 0, 0, 0, 1, 0, 0, 0, 0});
      });
    }
    if (n == 4) r.cap.claimUnchanged = false;
    if (n == 13) r.ctx.Cancel();
  };
  r.run();
  EXPECT_EQ(r.cap.times, (std::vector<Ms>{40ms, 1040ms, 2040ms, 2500ms, 3500ms, 3600ms, 3640ms,
                                          4640ms, 5000ms, 5040ms, 5080ms, 5120ms, 6120ms}));
  const auto f = r.frames();
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[0], kAll);
  EXPECT_EQ(f[3], (std::vector<uint16_t>{1}));
  EXPECT_EQ(f[5], (std::vector<uint16_t>{2}));
  std::set<uint16_t> refreshed;
  for (size_t i = 8; i < 12; ++i) {
    ASSERT_EQ(f[i].size(), 1u) << i;
    refreshed.insert(f[i][0]);
  }
  EXPECT_EQ(refreshed, (std::set<uint16_t>{0, 1, 2, 3})) << "every tile once after the loss";
  for (size_t i : {1, 2, 4, 6, 7, 12}) EXPECT_EQ(f[i], kNone) << i;
}

// A frame rate far beyond what a tick can resolve runs at the bounded rate (1 ms ticks) instead
// of dividing by a zero interval.
TEST(Sender, HugeFrameRateRunsAtTheBound) {
  Rig r({.FPS = INT_MAX, .StartBitrate = 1e9, .MaxBitrate = 1e9});
  r.cap.step = [&](int n) {
    if (n == 5) r.ctx.Cancel();
  };
  EXPECT_EQ(r.run().error(), core::ErrCanceled);
  EXPECT_EQ(r.cap.times, (std::vector<Ms>{1ms, 2ms, 3ms, 4ms, 5ms}));
}

TEST(Sender, UnavailableScreenIsThrottledAndRecoversWithCompleteFrame) {
  Rig r;
  std::vector<bool> unavailable;  // as seen before each attempt
  r.cap.step = [&](int n) {
    unavailable.push_back(r.sender->Stats().ScreenUnavailable);
    r.cap.fail = n >= 2 && n <= 60;  // 59 failures
    if (n == 63) r.ctx.Cancel();
  };
  EXPECT_EQ(r.run().error(), core::ErrCanceled);
  ASSERT_EQ(r.cap.times.size(), 63u);
  // Attempts follow the ticks up to the 51st failure (attempt 52) …
  for (size_t i = 0; i < 52; ++i) EXPECT_EQ(r.cap.times[i], Ms(40 * (i + 1))) << i;
  // … then come no closer than 500 ms (the next tick after that), until a success.
  for (size_t i = 52; i < 61; ++i) {
    EXPECT_EQ(r.cap.times[i] - r.cap.times[i - 1], 520ms) << i;
  }
  EXPECT_EQ(r.cap.times[61] - r.cap.times[60], 40ms) << "streaming again at the frame rate";
  EXPECT_FALSE(unavailable[51]) << "50 failures are not yet an unavailable screen";
  EXPECT_TRUE(unavailable[52]) << "the 51st failure sets it";
  EXPECT_TRUE(unavailable[60]);
  EXPECT_FALSE(unavailable[61]) << "the first success clears it";
  SenderStats s = r.sender->Stats();
  EXPECT_EQ(s.CaptureErrs, 59u);
  EXPECT_EQ(s.LastCaptureErr, "capture: prueba");
  EXPECT_FALSE(s.ScreenUnavailable);
  EXPECT_EQ(r.frames(), (std::vector<std::vector<uint16_t>>{kAll, kAll, kNone, kNone}))
      << "the frame after the gap is complete";
}

TEST(Sender, ControlPayloads) {
  Rig r;
  double kbpsBefore = 0, kbpsAfter = 0;
  r.cap.step = [&](int n) {
    using B = std::vector<uint8_t>;
    auto control = [&](B p) { r.sender->HandleControl(p); };
    switch (n) {
      case 3:
        control({0x21});  // key-frame request
        break;
      case 4:
        control({0x22, 0, 1, 0, 2});  // tile 2 again
        break;
      case 5:
        kbpsBefore = r.sender->Stats().TargetKbps;
        for (const B& bad : {B{}, B{0x20, 0, 0, 0, 0, 0, 0, 3, 0x84, 0, 0, 0, 100, 0, 0, 0},
                             B{0x22, 0, 3, 0, 1, 0, 2}, B{0x22, 0xFF, 0xFF}, B{0x22, 0},
                             B{0x22, 0, 2, 0, 4, 0xFF, 0xFF}, B{0x12, 1, 2}, B{0x30, 0x21}}) {
          control(bad);
        }
        kbpsAfter = r.sender->Stats().TargetKbps;
        break;
      case 6:  // 900 received, 100 lost: 10 % loss lowers the target by 15 %
        control({0x20, 0, 0, 0, 0, 0, 0, 3, 0x84, 0, 0, 0, 100, 0, 0, 0, 0});
        break;
      case 7:
        kbpsAfter = r.sender->Stats().TargetKbps;
        r.ctx.Cancel();
        break;
    }
  };
  r.run();
  EXPECT_EQ(kbpsBefore, 1e6);
  EXPECT_EQ(r.frames(),
            (std::vector<std::vector<uint16_t>>{kAll, kNone, kAll, {2}, kNone, kNone, kNone}))
      << "first frame complete; key-frame request; tile request; malformed payloads change "
         "nothing";
  EXPECT_DOUBLE_EQ(kbpsAfter, 850'000);
}

// On a still screen sent at the still quality the refresh sends nothing, until the console's
// feedback reports a loss: then it passes over every tile once.
TEST(Sender, RefreshResendsStillTilesOnlyAfterALoss) {
  StreamConfig cfg = Rig::fast();
  cfg.Encoder.RefreshPerFrame = 1;
  Rig r(cfg);
  r.cap.step = [&](int n) {
    using B = std::vector<uint8_t>;
    if (n == 3) {  // 1000 received, 0 lost: nothing changes
      r.sender->HandleControl(B{0x20, 0, 0, 0, 0, 0, 0, 3, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    if (n == 5) {  // 999 received, 1 lost
      r.sender->HandleControl(B{0x20, 0, 0, 0, 0, 0, 0, 3, 0xE7, 0, 0, 0, 1, 0, 0, 0, 0});
    }
    if (n == 10) r.ctx.Cancel();
  };
  r.run();
  EXPECT_EQ(r.frames(), (std::vector<std::vector<uint16_t>>{
                            kAll, kNone, kNone, kNone, {0}, {1}, {2}, {3}, kNone, kNone}));
}

// The capturer's word that nothing was drawn spares the comparison: a change it does not report
// is not looked for, which shows that the word was taken. Requests and forced frames still go.
TEST(Sender, UnchangedHintSkipsTheComparisonOnly) {
  Rig r;
  r.cap.step = [&](int n) {
    r.cap.claimUnchanged = n >= 3;
    if (n >= 2 && n <= 4) r.cap.Paint(200, 10, static_cast<uint8_t>(n));  // in tile 1
    if (n == 4) r.sender->HandleControl(std::vector<uint8_t>{0x21});      // key-frame request
    if (n == 5) r.sender->HandleControl(std::vector<uint8_t>{0x22, 0, 1, 0, 2});  // tile 2
    if (n == 7) r.ctx.Cancel();
  };
  r.run();
  EXPECT_EQ(r.frames(),
            (std::vector<std::vector<uint16_t>>{kAll, {1}, kNone, kAll, {2}, kNone, kNone}));
}

TEST(Sender, StatsAndMeasuringWindow) {
  Rig r({.StartBitrate = 1e9, .MaxBitrate = 1e9, .InitialQuality = 60});
  SenderStats before = r.sender->Stats();
  EXPECT_EQ(before.Backend, "prueba");
  EXPECT_EQ(before.Frames, 0u);
  EXPECT_EQ(before.Bytes, 0u);
  EXPECT_EQ(before.Quality, 60);
  EXPECT_EQ(before.Scale, 1);
  EXPECT_EQ(before.TargetKbps, 1e6);
  EXPECT_EQ(before.FPS, 0);
  SenderStats at25, at26;
  r.cap.step = [&](int n) {
    if (n == 2) {
      SenderStats s = r.sender->Stats();
      EXPECT_EQ(s.Frames, 1u);
      EXPECT_EQ(s.ChangedPct, 100);
      EXPECT_EQ(s.Width, 256);
      EXPECT_EQ(s.Height, 256);
    }
    if (n == 25) at25 = r.sender->Stats();  // 24 frames recorded, the last at 960 ms
    if (n == 26) {
      at26 = r.sender->Stats();  // the 25th frame, at 1 000 ms, closed the first window
      r.ctx.Cancel();
    }
  };
  r.run();
  EXPECT_EQ(at25.FPS, 0);
  EXPECT_EQ(at25.Kbps, 0);
  EXPECT_EQ(at26.Frames, 25u);
  EXPECT_DOUBLE_EQ(at26.FPS, 25);
  EXPECT_GT(at26.Bytes, 0u);
  EXPECT_DOUBLE_EQ(at26.Kbps, 8.0 * at26.Bytes / 1000);
  EXPECT_EQ(at26.ChangedPct, 0) << "nothing changed in the last frame";
  EXPECT_GT(at26.Quality, 60) << "small frames raised the quality";
}

TEST(Sender, ScaleBackToFullResolutionWithoutCompleteFrame) {
  VirtualClock clock;
  capture::Synthetic syn(1280, 720);  // 60 tiles
  syn.SetFullMotion(true);
  syn.SetMotion(0);
  ScriptedCapturer cap(clock, 1280, 720);
  cap.source = &syn;
  RecordingConn conn;
  core::Context ctx = core::Context::Background().WithCancel();
  // Default rates (4 Mbit/s, paced); no refresh tiles, so a calm screen sends nothing.
  auto sender = NewSender(cap, conn, {.Encoder = {.RefreshPeriod = 10000s}}, clock);
  std::vector<int> scales;
  cap.step = [&](int n) {
    scales.push_back(sender->Stats().Scale);
    if (n == 40) cap.source = nullptr;  // the screen calms down: a still picture
    if (n == 200) ctx.Cancel();
  };
  sender->Run(ctx);
  // Full motion forced half resolution; a calm screen brought full resolution back.
  auto down = std::find(scales.begin(), scales.end(), 2);
  ASSERT_NE(down, scales.end());
  ASSERT_LT(down - scales.begin(), 40);
  auto up = std::find(down, scales.end(), 1);
  ASSERT_NE(up, scales.end());
  vtest::Reassembler re = conn.Reassemble();
  // The switch back sends no complete frame: the halved tiles were refined at full resolution
  // once the screen stood still, so the console's picture is all at full resolution.
  const size_t frame = static_cast<size_t>(up - scales.begin());
  ASSERT_LT(frame, re.ends.size());
  EXPECT_LT(re.ends[frame].tiles.size(), 60u);
  std::map<uint16_t, int> latest;  // tile → scale of the version the console shows
  for (const auto& e : re.ends) {
    for (uint16_t t : e.tiles) latest[t] = re.tiles.at({e.seq, t}).h.Scale;
  }
  EXPECT_EQ(latest.size(), 60u);
  for (auto [t, scale] : latest) EXPECT_EQ(scale, 1) << "tile " << t;
}

// After full motion at half resolution the screen stops: within a second, while the rate
// controller still holds half resolution, the tiles that were sent halved and at a low quality
// arrive again at full resolution and the still quality, in frames that a console of today
// decodes tile by tile from each fragment's own header.
TEST(Sender, StillScreenIsRefinedWithinASecond) {
  VirtualClock clock;
  capture::Synthetic syn(1280, 720);  // 60 tiles
  syn.SetFullMotion(true);
  ScriptedCapturer cap(clock, 1280, 720);
  cap.source = &syn;
  RecordingConn conn;
  core::Context ctx = core::Context::Background().WithCancel();
  auto sender = NewSender(cap, conn, {.Encoder = {.RefreshPeriod = 10000s}}, clock);
  const RGBA* still = nullptr;
  int stopped = 0;  // the first attempt that captured the still picture
  std::vector<int> scales;
  cap.step = [&](int n) {
    scales.push_back(sender->Stats().Scale);
    if (stopped == 0 && n >= 40 && sender->Stats().Scale == 2) {
      cap.source = nullptr;
      stopped = n;
    }
    if (n == 300) ctx.Cancel();
  };
  sender->Run(ctx);
  ASSERT_GT(stopped, 0) << "full motion went to half resolution";
  still = *cap.Capture();

  vtest::Reassembler re = conn.Reassemble();
  RGBA canvas(1280, 720);
  std::set<int> sentScales;
  double settled = 0;
  for (size_t i = 0; i < re.ends.size(); ++i) {
    for (uint16_t t : re.ends[i].tiles) {
      const vtest::Reassembler::Tile& tile = re.tiles.at({re.ends[i].seq, t});
      ASSERT_TRUE(tile.complete());
      auto d = vtest::decodeJPEG(tile.bytes());
      ASSERT_TRUE(d) << "frame " << i << " tile " << t;
      const int x0 = t % 10 * 128, y0 = t / 10 * 128, s = tile.h.Scale;
      const int w = std::min(128, 1280 - x0), h = std::min(128, 720 - y0);
      ASSERT_EQ(d->w, (w + s - 1) / s);
      ASSERT_EQ(d->h, (h + s - 1) / s);
      sentScales.insert(s);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          std::memcpy(canvas.At(x0 + x, y0 + y), &d->rgba[(size_t(y / s) * d->w + x / s) * 4], 4);
        }
      }
    }
    // The frame encoded 25 attempts (1 s) after the stop.
    if (static_cast<int>(i) + 1 == stopped + 25) {
      vtest::Decoded shown{1280, 720, {}};
      for (int y = 0; y < 720; ++y) {
        shown.rgba.insert(shown.rgba.end(), canvas.At(0, y), canvas.At(0, y) + 4 * 1280);
      }
      settled = vtest::ErrorSum().add(shown, still->View());
    }
  }
  EXPECT_EQ(sentScales, (std::set<int>{1, 2}));
  ASSERT_GT(scales.size(), static_cast<size_t>(stopped + 25));
  EXPECT_EQ(scales[stopped + 25], 2) << "refined while the controller holds half resolution";
  // Refined, this picture shows about 45 dB; left halved at a low quality, under 40.
  EXPECT_GT(settled, 43) << "1 s after the stop";

  // The console's own receiver takes every frame (tiles at the motion quality, halved, refined,
  // mixed in one frame) without a refusal or a request, and ends on the still picture.
  VideoReceiver rx;
  for (const auto& p : conn.payloads) rx.Handle(p);
  const VideoStats st = rx.Stats();
  EXPECT_EQ(st.BadTiles, 0u);
  EXPECT_EQ(st.Lost, 0u);
  EXPECT_EQ(st.Frames, re.ends.size());
  for (const auto& out : rx.Poll()) EXPECT_EQ(out[0], KindFeedback) << "no tile or frame asked for";
  RGBA shown;
  ASSERT_TRUE(rx.Snapshot(shown));
  vtest::Decoded d{1280, 720, {}};
  for (int y = 0; y < 720; ++y)
    d.rgba.insert(d.rgba.end(), shown.At(0, y), shown.At(0, y) + 4 * 1280);
  EXPECT_GT(vtest::ErrorSum().add(d, still->View()), 43);
}

TEST(Sender, SendFailureEndsRun) {
  Rig r;
  r.conn.failFrom = 0;
  auto res = r.run();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), RecordingConn::ErrLinkDown);
  EXPECT_EQ(r.conn.refused, 1) << "nothing more is sent after the failed fragment";
  EXPECT_EQ(r.cap.times.size(), 1u);
  EXPECT_EQ(r.sender->Stats().Frames, 0u);

  Rig later;
  later.conn.failFrom = 3;  // the first frame is 4 fragments and a frame end
  EXPECT_EQ(later.run().error(), RecordingConn::ErrLinkDown);
  EXPECT_EQ(later.conn.payloads.size(), 3u);
  EXPECT_EQ(later.conn.refused, 1);
}

TEST(Sender, RealClockWithConcurrentCallers) {
  capture::Synthetic syn(320, 240);
  RecordingConn conn;
  auto sender = NewSender(syn, conn, {.FPS = 50});
  core::Context ctx = core::Context::Background().WithCancel();
  core::Status result;
  std::jthread loop([&] { result = sender->Run(ctx); });
  std::jthread poker([&](std::stop_token st) {
    const std::vector<uint8_t> req = {0x22, 0, 2, 0, 1, 0, 3}, key = {0x21};
    const std::vector<uint8_t> fb = {0x20, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0};
    while (!st.stop_requested()) {
      sender->Wake();
      sender->HandleControl(req);
      sender->HandleControl(fb);
      sender->HandleControl(key);
      (void)sender->Stats();
      std::this_thread::sleep_for(3ms);
    }
  });
  const auto deadline = core::SteadyClock::now() + 20s;
  while (sender->Stats().Frames < 10 && core::SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  poker.request_stop();
  poker.join();
  ctx.Cancel();
  loop.join();
  EXPECT_GE(sender->Stats().Frames, 10u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::ErrCanceled);
  vtest::Reassembler re = conn.Reassemble();
  ASSERT_GE(re.ends.size(), 10u);
  // Only the frame the cancel cut short, after the last frame end, may lack fragments.
  for (auto& [key, tile] : re.tiles) {
    if (key.first <= re.ends.back().seq) {
      EXPECT_TRUE(tile.complete()) << key.first;
    }
  }
}

// Monitor switches from another task while the real source streams: the picture being encoded
// stays valid, and the frames follow the selections.
TEST(Sender, MonitorSwitchesWhileStreaming) {
  // A small picture: under ThreadSanitizer on a loaded machine a frame of 640×480 takes a
  // second, and the test needs many frames across several selections.
  capture::Synthetic syn(160, 120);
  syn.SetFullMotion(true);
  RecordingConn conn;
  auto sender = NewSender(syn, conn, {.FPS = 50, .StartBitrate = 1e9, .MaxBitrate = 1e9});
  core::Context ctx = core::Context::Background().WithCancel();
  core::Status result;
  std::jthread loop([&] { result = sender->Run(ctx); });
  std::jthread switcher([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      ASSERT_TRUE(syn.SelectMonitor(i % 3 - 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto deadline = core::SteadyClock::now() + 120s;
  while (sender->Stats().Frames < 30 && core::SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  switcher.request_stop();
  switcher.join();
  ctx.Cancel();
  loop.join();
  EXPECT_GE(sender->Stats().Frames, 30u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::ErrCanceled);
  std::set<int> widths;
  vtest::Reassembler re = conn.Reassemble();
  for (const auto& end : re.ends) {  // a frame cut short by the cancel has no end
    for (uint16_t t : end.tiles) {
      const auto& tile = re.tiles.at({end.seq, t});
      EXPECT_TRUE(tile.complete());
      widths.insert(tile.h.W);
    }
  }
  EXPECT_GE(widths.size(), 2u) << "frames of more than one selection";
  for (int w : widths) EXPECT_TRUE(w == 160 || w == 128 || w == 288) << w;
}

}  // namespace
}  // namespace qd::video
