// Clipboard text between the two ends of the peer link: one text at a time each way, cut into
// numbered chunks that are resent until acknowledged, reassembled whole on the other side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/payload_kinds.h"
#include "input/conn.h"

namespace qd::input {

inline constexpr size_t kClipMaxText = 262144;    // largest text sent or delivered, in bytes
inline constexpr uint16_t kClipMaxChunks = 1024;  // largest chunk count accepted
inline constexpr size_t kClipHeader = 9;          // chunk header
inline constexpr int kClipDefaultPayload =
    static_cast<int>(core::kMaxPayload);  // payload size when none is given
inline constexpr size_t kClipAckSize = 7;
inline constexpr core::Duration kClipResend = std::chrono::milliseconds(250);
inline constexpr int kClipWindow = 32;  // chunks in flight within kClipResend
inline constexpr core::Duration kClipGiveUp = std::chrono::seconds(20);
inline constexpr core::Duration kClipTick = std::chrono::milliseconds(50);

// The longest prefix of s, at most limit bytes, that is valid UTF-8.
std::string_view ValidPrefix(std::string_view s, size_t limit);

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
  ~ClipSync();
  ClipSync(const ClipSync&) = delete;
  ClipSync& operator=(const ClipSync&) = delete;

  // Starts sending text (cut to kClipMaxText at a character boundary), abandoning any unfinished
  // transfer. done, when given, is called once: true when every chunk was acknowledged, false
  // when the transfer was superseded, timed out or refused (then on a task of its own).
  void Send(std::string text, DoneFn done = nullptr);

  // The sender loop: a pass every kClipTick and on every wake-up, until the context ends (its
  // reason is returned) or a send fails (that error is returned).
  core::Error Run(const core::Context& ctx);

  // Takes one received payload of kind '4' or '5'; anything else or malformed is ignored.
  void Handle(std::span<const uint8_t> payload);

  // One sending pass at the clock's current time; Run calls it. Returns the first send error.
  core::Status pump();

  // Bytes of chunk data held for the incoming transfer being assembled.
  size_t incomingBytes() const;
  // Whether a transfer is being sent.
  bool sending() const;

 private:
  struct clipOut {
    uint32_t id = 0;
    std::shared_ptr<const std::string> text;  // the one copy; chunks are ranges of it
    std::vector<std::string_view> parts;
    std::vector<bool> acked;
    std::vector<std::optional<core::TimePoint>> sent;
    size_t remaining = 0;
    core::TimePoint started;
    DoneFn done;
  };
  struct clipIn {
    uint32_t id = 0;
    std::vector<std::string> parts;
    std::vector<bool> filled;
    size_t have = 0;
    size_t bytes = 0;      // data held in parts
    bool tooLong = false;  // more than kClipMaxText arrived: data discarded, slots still counted
  };

  std::vector<uint8_t> packet(const clipOut& o, size_t j) const;
  void wake();
  void notifyLater(DoneFn done);

  Conn& conn_;
  const size_t chunk_;
  DeliverFn deliver_;
  core::Clock& clock_;
  core::Chan<int> wake_{1};

  mutable std::mutex mu_;
  uint32_t nextID_ = 1;
  std::optional<clipOut> out_;
  std::optional<clipIn> in_;
  uint32_t delivered_ = 0;

  // Tasks that tell a superseded transfer's owner; joined when they finish or at destruction.
  struct notifier {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex notifyMu_;
  std::list<notifier> notifiers_;
};

std::unique_ptr<ClipSync> NewClipSync(Conn& conn, int maxPayload, ClipSync::DeliverFn deliver,
                                      core::Clock& clock = core::SystemClock());

}  // namespace qd::input
