// Clipboard text between the two ends of the peer link, carried by the reliable channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "channel/reliable.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/payload_kinds.h"
#include "input/conn.h"

namespace qd::input {

// The clipboard sync is the reliable channel with its default limits and timings.
inline constexpr size_t kClipMaxText = channel::kDefaultMaxMessage;     // largest text, in bytes
inline constexpr uint16_t kClipMaxChunks = channel::kDefaultMaxChunks;  // chunk count accepted
inline constexpr size_t kClipHeader = channel::kChunkHeader;
inline constexpr int kClipDefaultPayload =
    static_cast<int>(core::kMaxPayload);  // payload size when none is given
inline constexpr size_t kClipAckSize = channel::kAckSize;
inline constexpr core::Duration kClipResend = channel::kDefaultResend;
inline constexpr int kClipWindow = channel::kDefaultWindow;  // chunks in flight within kClipResend
inline constexpr core::Duration kClipGiveUp = channel::kDefaultGiveUp;
inline constexpr core::Duration kClipTick = channel::kDefaultTick;

// The longest prefix of s, at most limit bytes, that is valid UTF-8.
std::string_view ValidPrefix(std::string_view s, size_t limit);

// The clipboard over the reliable channel with kinds '4' (chunk) and '5' (acknowledgement): one
// text at a time each way, a newer one superseding an unfinished one, cut at a character
// boundary when too long, and delivered only when it is valid UTF-8.
//
// Thread-safe. Send is called by the clipboard bridge, Handle by the payload dispatcher and Run
// on its own task. No payload is sent and no callback runs with the lock held. deliver runs on
// the task calling Handle; done(true) too; done(false) runs on the Run task after a timeout and
// on a task of its own after a replacement or a refusal (the destructor waits for those tasks).
class ClipSync {
 public:
  using DeliverFn = std::function<void(std::string)>;
  using DoneFn = std::function<void(bool)>;

  // maxPayload 0 or less means kClipDefaultPayload; each chunk carries maxPayload − 9 bytes, so
  // no payload exceeds the limit. A text longer than kClipMaxChunks chunks carry is cut (at a
  // character boundary); a limit of 9 or less carries nothing, and Send refuses every text.
  // conn must outlive the object; deliver may be absent.
  ClipSync(Conn& conn, int maxPayload, DeliverFn deliver, core::Clock& clock = core::SystemClock());

  // Starts sending text (cut to kClipMaxText at a character boundary), abandoning any unfinished
  // transfer. done, when given, is called once: true when every chunk was acknowledged, false
  // when the transfer was superseded, timed out or refused (then on a task of its own).
  void Send(std::string text, DoneFn done = nullptr);

  // The sender loop: a pass every kClipTick and on every wake-up, until the context ends (its
  // reason is returned) or a send fails (that error is returned).
  core::Error Run(const core::Context& ctx) { return rel_.Run(ctx); }

  // Takes one received payload of kind '4' or '5'; anything else or malformed is ignored.
  void Handle(std::span<const uint8_t> payload) { rel_.Handle(payload); }

  // One sending pass at the clock's current time; Run calls it. Returns the first send error.
  core::Status pump() { return rel_.pump(); }

  // Bytes of chunk data held for the incoming transfer being assembled.
  size_t incomingBytes() const { return rel_.incomingBytes(); }
  // Whether a transfer is being sent.
  bool sending() const { return rel_.sending(); }

 private:
  channel::Reliable rel_;
};

std::unique_ptr<ClipSync> NewClipSync(Conn& conn, int maxPayload, ClipSync::DeliverFn deliver,
                                      core::Clock& clock = core::SystemClock());

}  // namespace qd::input
