// The video sender: the streaming loop of a session. At the frame rate, or early when the input
// side reports injected input, it captures, encodes the changed tiles, sends the frame's payloads
// with pacing and lets the rate controller adjust; it applies the technician's control payloads
// and keeps statistics for the status line. A capturer that says nothing was drawn since its last
// picture spares the encoder's comparison; one that announces changes lets the loop sleep while
// the screen stands still and nothing else is owed (no request, refresh, refinement or rate
// adjustment left).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/payload_conn.h"
#include "video/encoder.h"
#include "video/loop_clock.h"
#include "video/stream.h"

namespace qd::video {

// What the sender needs of the peer link: one payload per call.
using Conn = core::PayloadConn;

struct SenderStats {
  std::string Backend;
  uint64_t Frames = 0;
  uint64_t Bytes = 0;  // JPEG bytes, without payload headers
  double FPS = 0;      // over the last measuring window
  double Kbps = 0;
  int Quality = 0;
  int Scale = 1;
  double TargetKbps = 0;
  int Width = 0;
  int Height = 0;
  double EncodeMs = 0;    // smoothed capture-to-encoded time
  double ChangedPct = 0;  // share of the grid that changed in the last frame
  uint64_t CaptureErrs = 0;
  bool ScreenUnavailable = false;  // more than 2·FPS failures in a row, none since
  std::string LastCaptureErr;      // kept after later successes
};

// Run runs once, on a task of its own, and alone uses the capturer, the encoder's EncodeScaled,
// the pacer and Send for video. HandleControl, HandleDelay, Stats and Wake may be called from any
// task. Lock order: mu, then the rate controller's lock; Run holds neither while it captures,
// encodes or sends. The capturer and the link must outlive the sender; the sender does not close
// them.
class Sender {
 public:
  Sender(capture::Capturer& cap, Conn& conn, StreamConfig cfg,
         LoopClock& clock = SystemLoopClock());

  // The streaming loop; returns the context's error when it ends, or the first failure to send
  // or to encode.
  core::Status Run(const core::Context& ctx);
  // Applies one control payload (feedback, key-frame request, tile request); malformed or other
  // payloads are dropped. Takes effect with the next frame and never brings it forward (a loop
  // asleep over a still screen resumes its frame rate).
  void HandleControl(std::span<const uint8_t> payload);
  // Hands the rate controller the queueing delay measured on a path that queues (a stream).
  void HandleDelay(core::Duration queued) { rc_.onDelay(queued); }
  SenderStats Stats();
  // Asks for an early capture; never blocks, and wake-ups between two captures merge into one.
  void Wake();
  // Counts n bytes that another channel sent over the link: the rate controller takes them as
  // part of the next frame, so the picture's share shrinks while a file goes. Any task.
  void Spent(size_t n);

 private:
  struct loopState;
  // Waits for the time of the next capture; false when the context ended.
  bool waitTurn(const core::Context& ctx, loopState& l);
  // True when the loop may sleep until a change: the capturer announces changes, the last
  // capture succeeded and nothing else is owed.
  bool still(const loopState& l);
  // Encodes and sends one captured picture.
  core::Status sendFrame(const core::Context& ctx, loopState& l, const capture::RGBA& pic,
                         core::TimePoint at);
  void resume() { (void)poke_.TrySend(true); }
  void record(const Frame& f, double ms);

  StreamConfig cfg_;
  capture::Capturer& cap_;
  capture::ChangeHint* hint_;      // cap_'s, when it knows that nothing was drawn
  capture::ChangeEvents* events_;  // cap_'s, when it announces changes
  Conn& conn_;
  LoopClock& clock_;
  std::unique_ptr<Encoder> enc_;
  rateController rc_;
  std::atomic<bool> keyReq_{true};
  std::atomic<int64_t> shared_{0};  // bytes of other channels since the last frame
  core::Chan<bool> wake_{1};
  core::Chan<bool> poke_{1};      // something is owed again: a loop asleep resumes its frame rate
  std::vector<uint8_t> payload_;  // reused by Packetize for every frame

  std::mutex mu_;  // guards stats_ and the measuring window
  SenderStats stats_;
  core::TimePoint winStart_{};
  int64_t winFrames_ = 0;
  int64_t winBytes_ = 0;
};

std::unique_ptr<Sender> NewSender(capture::Capturer& cap, Conn& conn, StreamConfig cfg,
                                  LoopClock& clock = SystemLoopClock());

}  // namespace qd::video
