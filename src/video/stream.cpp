// Rate control and pacing.
#include "video/stream.h"

#include <algorithm>

#include "core/payload_kinds.h"

namespace qd::video {

// Fills in unset stream settings, steers bitrate, quality and scale, and spaces payloads out in
// time. Loss and delay reports move the bitrate; afterFrame turns it into a byte budget per frame
// and moves quality, then scale, to meet it. The controller's state sits behind one mutex. The
// pacer is separate: it takes the rate as an argument and keeps a byte credit between calls.
void StreamConfig::defaults() {
  if (FPS < 1) FPS = 25;
  // Beyond it the tick would round to nothing and 2·FPS would overflow.
  if (FPS > kMaxFPS) FPS = kMaxFPS;
  if (StartBitrate <= 0) StartBitrate = 4'000'000;
  if (MinBitrate <= 0) MinBitrate = 300'000;
  if (MaxBitrate <= 0) MaxBitrate = 8'000'000;
  if (InitialQuality < 1) InitialQuality = 70;
  if (MinQuality < 1) MinQuality = 25;
  if (MaxQuality < 1) MaxQuality = 85;
  if (MaxPayload < 1) MaxPayload = static_cast<int>(core::kMaxPayload);
  Encoder.defaults();
  if (!Logf) Logf = core::NopLogger();
}

// Bounds FPS again, so a config that skipped defaults() cannot make afterFrame divide by zero.
rateController::rateController(const StreamConfig& cfg)
    : bps(cfg.StartBitrate),
      minB(cfg.MinBitrate),
      maxB(cfg.MaxBitrate),
      q(cfg.InitialQuality),
      minQ(cfg.MinQuality),
      maxQ(cfg.MaxQuality),
      fps(cfg.FPS < 1 ? 25 : std::min(cfg.FPS, kMaxFPS)) {}

int rateController::quality() {
  std::lock_guard lock(mu);
  return q;
}

int rateController::currentScale() {
  std::lock_guard lock(mu);
  return scale;
}

double rateController::bitrate() {
  std::lock_guard lock(mu);
  return bps;
}

bool rateController::atRest() {
  std::lock_guard lock(mu);
  return scale == 1 && q >= maxQ;
}

bool rateController::afterFrame(int64_t b) {
  std::lock_guard lock(mu);
  // 4,000,000 bit/s at 25 frames a second gives 20,000 bytes a frame.
  const double budget = bps / 8 / fps;
  const double bytes = static_cast<double>(b);
  if (scale == 0) scale = 1;
  if (q <= minQ && bytes > budget) {
    ++over;
  } else {
    over = 0;
  }
  // Takes five frames in a row over budget at the lowest quality; one that fits restarts the
  // count.
  if (scale == 1 && over >= 5) {
    scale = 2;
    q = 50;
    over = 0;
    easy = 0;
    return false;
  }
  if (scale == 2) {
    // Under a fifth of the budget at a decent quality: full resolution would fit.
    if (0.8 * budget > 4 * bytes && q >= 50) {
      ++easy;
    } else {
      easy = 0;
    }
    // With a 20,000-byte budget at 25 fps, this takes 50 frames in a row under 4,000 bytes.
    if (easy >= 2 * fps) {
      scale = 1;
      q = 40;
      easy = 0;
      return true;
    }
  }
  // For a 20,000-byte budget: above 40,000 costs 10, above 20,000 costs 3, below 12,000 earns 2;
  // in between, quality holds.
  if (bytes > 2 * budget) {
    q -= 10;
  } else if (bytes > budget) {
    q -= 3;
  } else if (bytes < 0.6 * budget) {
    q += 2;
  }
  q = clamp(q, minQ, maxQ);
  return false;
}

void rateController::onFeedback(const Feedback& r) {
  std::lock_guard lock(mu);
  const double loss = r.LossRate();
  // Loss from 0.5% to 2% leaves the rate unchanged.
  if (loss > 0.10) {
    bps *= 0.70;
  } else if (loss > 0.02) {
    bps *= 0.85;
  } else if (loss < 0.005 && !delayed) {
    bps *= 1.08;
  }
  bps = clamp(bps, minB, maxB);
}

void rateController::onDelay(core::Duration queued) {
  std::lock_guard lock(mu);
  delayed = queued > kDelayHold;
  if (queued > kDelaySevere) {
    bps *= 0.70;
  } else if (queued > kDelayCut) {
    bps *= 0.85;
  }
  bps = clamp(bps, minB, maxB);
}

core::Duration pacer::reserve(core::TimePoint now, size_t n, double rate) {
  const double R = rate / 8;
  if (!(R > 0)) return core::Duration::zero();  // no rate: nothing to pace against
  if (last_) credit_ += R * std::chrono::duration<double>(now - *last_).count();
  last_ = now;
  credit_ = std::min(credit_, std::max(0.02 * R, 16384.0));
  // Charged even when a wait follows, so the caller must not reserve again after it. A first call
  // for 1,200 bytes at 4,000,000 bit/s leaves -1,200, past the 1,000 bytes of slack, and waits 2.4
  // ms.
  credit_ -= static_cast<double>(n);
  if (credit_ >= -0.002 * R) return core::Duration::zero();
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(-credit_ / R));
}

core::Status pacer::wait(const core::Context& ctx, size_t n, double rate) {
  const core::TimePoint now = clock_.Now();
  const core::Duration d = reserve(now, n, rate);
  if (d <= core::Duration::zero()) return {};
  DeadlineCase until(clock_, now + d);
  core::EventCase done(ctx.Done());
  if (core::Select({&done, &until}) == 0) return core::Fail(ctx.Err());
  return {};
}

}  // namespace qd::video
