// A reliable channel over the link: messages cut into numbered chunks that are resent until
// acknowledged, with a window of chunks in flight, and reassembled whole on the other side.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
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
#include "core/payload_conn.h"

namespace qd::channel {

// Chunk: kind, message id (4), chunk index (2), chunk count (2), data. Acknowledgement: kind,
// message id (4), chunk index (2), and from a receiver that assembles several messages at once
// their number (1).
inline constexpr size_t kChunkHeader = 9;
inline constexpr size_t kAckSize = 7;

// What ReliableOptions gets for a field left at zero.
inline constexpr size_t kDefaultMaxMessage = 262144;  // bytes
inline constexpr int kDefaultMaxChunks = 1024;
inline constexpr int kDefaultMaxQueued = 64;
inline constexpr int kDefaultWindow = 32;
inline constexpr core::Duration kDefaultResend = std::chrono::milliseconds(250);
inline constexpr core::Duration kDefaultGiveUp = std::chrono::seconds(20);
inline constexpr core::Duration kDefaultTick = std::chrono::milliseconds(50);

struct ReliableOptions {
  uint8_t ChunkKind = 0;  // kind bytes of the two payloads; required
  uint8_t AckKind = 0;
  int MaxPayload = 0;     // ≤ 0: core::kMaxPayload; each chunk carries MaxPayload − 9 bytes
  size_t MaxMessage = 0;  // ≤ 0: 256 KiB; largest message sent or delivered
  int MaxChunks = 0;      // ≤ 0: 1024; largest chunk count accepted (at most 65535)
  bool Ordered = false;   // false: a new message supersedes an unfinished one
  int MaxQueued = 0;      // ≤ 0: 64; messages waiting behind the one being sent (Ordered)
  int Window = 0;         // ≤ 0: 32 chunks in flight within Resend
  // Ordered: messages this end's receiver assembles at once, and sends at once once the peer's
  // acknowledgements say it assembles as many (so the link does not idle for a round trip
  // between two messages); ≤ 0: 1. With more than one, a message the sender gave up holds the
  // next ones back until a chunk of a message that many ahead arrives.
  int Ahead = 0;
  core::Duration Resend{};  // ≤ 0: 250 ms
  core::Duration GiveUp{};  // ≤ 0: 20 s for one message
  core::Duration Tick{};    // ≤ 0: 50 ms between sending passes

  void defaults();
};

// Thread-safe. Send is called by the owner, Handle by the payload dispatcher and Run on its own
// task. No payload is sent and no callback runs with the lock held. deliver runs on the task
// calling Handle; done(true) too; done(false) runs on the Run task after a timeout and on a task
// of its own after a replacement or a refusal (the destructor waits for those tasks).
//
// Each side delivers a message id once, in increasing order: a chunk of a message already
// delivered or passed over is acknowledged and dropped; one of a message more than Ahead past the
// last delivered passes over the unfinished ones before it.
class Reliable {
 public:
  using DeliverFn = std::function<void(std::string)>;
  using DoneFn = std::function<void(bool)>;

  // conn must outlive the object; deliver may be absent.
  Reliable(core::PayloadConn& conn, ReliableOptions opt, DeliverFn deliver,
           core::Clock& clock = core::SystemClock());
  ~Reliable();
  Reliable(const Reliable&) = delete;
  Reliable& operator=(const Reliable&) = delete;

  // Largest message Send carries whole: MaxMessage, or less when the chunks cannot number it.
  size_t MaxMessage() const { return most_; }

  // Starts sending msg, or queues it behind the unfinished ones when Ordered; without Ordered an
  // unfinished message is abandoned. A message longer than MaxMessage(), a full queue or a
  // payload limit with no room for data refuse it (false). done, when given, is called once:
  // true when every chunk was acknowledged, false when superseded, timed out or refused.
  bool Send(std::string msg, DoneFn done = nullptr);

  // The sender loop: a pass on every wake-up and, while a message is being sent, every Tick,
  // until the context ends (its reason is returned) or a send fails (that error is returned).
  core::Error Run(const core::Context& ctx);

  // Takes one received payload of the two kinds; anything else or malformed is ignored.
  void Handle(std::span<const uint8_t> payload);

  // One sending pass at the clock's current time; Run calls it. Returns the first send error.
  core::Status pump();

  // Bytes of chunk data held for the incoming messages being assembled or waiting for an earlier
  // one.
  size_t incomingBytes() const;
  // Whether a message is being sent or waits to be.
  bool sending() const;

 private:
  struct outMsg {
    uint32_t id = 0;
    std::shared_ptr<const std::string> data;  // the one copy; chunks are ranges of it
    std::vector<std::string_view> parts;
    std::vector<bool> acked;
    std::vector<std::optional<core::TimePoint>> sent;
    size_t remaining = 0;
    core::TimePoint started;
    DoneFn done;
  };
  struct inMsg {
    uint32_t id = 0;
    std::vector<std::string> parts;
    std::vector<bool> filled;
    size_t have = 0;
    size_t bytes = 0;      // data held in parts
    bool tooLong = false;  // more than MaxMessage arrived: data discarded, slots still counted
    std::optional<std::string> whole;  // complete, waiting for an earlier message
  };

  outMsg cut(std::string msg, DoneFn done) const;
  std::vector<uint8_t> packet(const outMsg& o, size_t j) const;
  void handleAck(std::span<const uint8_t> payload);
  void handleChunk(std::span<const uint8_t> payload);
  // Takes a chunk of message id into its slot; the messages now deliverable, in order. mu_ held.
  std::vector<std::string> assemble(uint32_t id, uint16_t index, uint16_t count,
                                    std::span<const uint8_t> data);
  void startNext(core::TimePoint now);  // the next queued message joins out_; mu_ held
  // Messages sent at once: Ahead when the peer assembles as many, else 1. mu_ held.
  size_t ahead() const;
  // Gives up the messages older than GiveUp; their done functions. mu_ held.
  std::vector<DoneFn> expire(core::TimePoint now);
  void wake();
  void notifyLater(DoneFn done);

  core::PayloadConn& conn_;
  const ReliableOptions opt_;
  const size_t chunk_;
  const size_t most_;
  DeliverFn deliver_;
  core::Clock& clock_;
  core::Chan<int> wake_{1};

  mutable std::mutex mu_;
  uint32_t nextID_ = 1;
  std::deque<outMsg> out_;  // being sent, oldest first
  std::deque<outMsg> queued_;
  int peerAhead_ = 1;  // messages the peer's receiver assembles at once, from its acknowledgements
  std::map<uint32_t, inMsg> in_;
  uint32_t delivered_ = 0;  // the last message delivered or passed over

  // Tasks that tell a superseded message's owner; joined when they finish or at destruction.
  struct notifier {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex notifyMu_;
  std::list<notifier> notifiers_;
};

}  // namespace qd::channel
