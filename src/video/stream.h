// Streaming settings, the rate controller (target bitrate, JPEG quality and scale for the next
// frame) and the pacer that spreads a frame's payloads over time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/log.h"
#include "video/encoder.h"
#include "video/loop_clock.h"
#include "video/proto.h"

namespace qd::video {

// The highest frame rate the settings keep (a tick of 1 ms); higher asks are lowered to it.
inline constexpr int kMaxFPS = 1000;

struct StreamConfig {
  int FPS = 0;              // default 25 (below 1); at most kMaxFPS
  double StartBitrate = 0;  // bit/s; default 4 000 000 (0 or less)
  double MinBitrate = 0;    // default 300 000
  double MaxBitrate = 0;    // default 8 000 000
  int InitialQuality = 0;   // default 70 (below 1)
  int MinQuality = 0;       // default 25
  int MaxQuality = 0;       // default 85
  int MaxPayload = 0;       // bytes; default 1200
  EncoderConfig Encoder{};  // defaults per field
  core::LogFn Logf{};       // accepted for the caller; the streaming code writes nothing

  void defaults();
};

// The value raised to low if below it, else lowered to high if above it.
template <class T>
T clamp(T v, T lo, T hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Queueing delay on a path that queues instead of losing (a stream): above kDelayHold the bitrate
// stops rising, above kDelayCut it falls, above kDelaySevere it falls harder.
inline constexpr core::Duration kDelayHold = std::chrono::milliseconds(25);
inline constexpr core::Duration kDelayCut = std::chrono::milliseconds(60);
inline constexpr core::Duration kDelaySevere = std::chrono::milliseconds(200);

// Thread-safe: afterFrame and the readers run on the sender's task, onFeedback and onDelay on
// other tasks. Every operation holds mu for its whole run and takes no other lock, so callers may
// hold their own lock around it (the sender's statistics mutex, then this one).
class rateController {
 public:
  explicit rateController(const StreamConfig& cfg);

  int quality();
  int currentScale();
  double bitrate();
  // True at full resolution and the highest quality, where frames of a still screen leave it:
  // more of them would change nothing.
  bool atRest();
  // Adjusts after a frame of b bytes; true when the next frame must be complete (back to scale 1).
  bool afterFrame(int64_t b);
  void onFeedback(const Feedback& r);
  // The latest queueing delay measured on the path; a loss-free report raises the bitrate only
  // while it stays under kDelayHold.
  void onDelay(core::Duration queued);

 private:
  std::mutex mu;
  double bps;
  double minB, maxB;
  int q;
  int minQ, maxQ;
  int fps;
  int scale = 1;
  int over = 0;
  int easy = 0;
  bool delayed = false;
};

// Paces one streaming loop's payloads at a rate with a bounded burst. Used by one task only.
class pacer {
 public:
  explicit pacer(LoopClock& clock = SystemLoopClock()) : clock_(clock) {}

  // Accounts n bytes sent at now at rate bits/s and returns how long to wait before sending them
  // (zero when the credit covers them).
  core::Duration reserve(core::TimePoint now, size_t n, double rate);
  // Blocks until n bytes may be sent at rate bits/s, or the context ends (then its error).
  core::Status wait(const core::Context& ctx, size_t n, double rate);

 private:
  LoopClock& clock_;
  double credit_ = 0;
  std::optional<core::TimePoint> last_;
};

}  // namespace qd::video
