// The agent's side of the pointer shape channel: follows the pointer source, and sends a shape the
// first time it is shown in the session and a reference to it afterwards, only to a console that
// speaks the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>

#include "capture/pointer.h"
#include "channel/reliable.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/payload_conn.h"

namespace qd::pointer {

// Shapes the sender refers to instead of sending again: the last this many acknowledged, with at
// most this many bytes of pixels among them (half of what the console keeps of each).
inline constexpr size_t kKnownShapes = 32;
inline constexpr size_t kKnownBytes = 8 * 4 * 256 * 256;
// How often Watch asks the source.
inline constexpr core::Duration kWatchEvery = std::chrono::milliseconds(50);

// Thread-safe: one mutex guards the shapes; sends and the channel's callbacks run outside it.
// Offer and Pump are called by the watching task, Handle by the payload dispatcher, Run on a task
// of its own.
class Sender {
 public:
  // conn must outlive the object. speaks tells whether the console announced the channel; until
  // it does, nothing is sent (the latest shape waits).
  Sender(core::PayloadConn& conn, std::function<bool()> speaks,
         core::Clock& clock = core::SystemClock());

  // The shape shown now.
  void Offer(capture::PointerShape s);
  // Sends the latest shape when it is not the last one sent and the console speaks the channel.
  void Pump();
  // Takes one 'Q' acknowledgement.
  void Handle(std::span<const uint8_t> payload);
  // The channel's resends, until the context ends.
  void Run(const core::Context& ctx);
  // One pass of the channel's resends at the clock's time (Run makes one every tick).
  void Resend();
  // Whether a message waits for its acknowledgement.
  bool Sending() const { return rel_.sending(); }
  // Offer and Pump every kWatchEvery with what the source reports, or only when it announces a
  // change (a source with PointerEvents, once the latest shape went out), until the context ends
  // or the source fails (its error is returned).
  core::Status Watch(const core::Context& ctx, capture::PointerSource& src);

 private:
  void acknowledged(uint64_t id, size_t bytes);
  bool waiting();  // the latest shape has not been handed to the channel

  std::function<bool()> speaks_;
  std::mutex mu_;
  std::optional<capture::PointerShape> latest_;
  std::optional<uint64_t> sent_;  // the last shape handed to the channel
  struct known {
    uint64_t id;
    size_t bytes;
  };
  std::list<known> known_;  // acknowledged by the console, most recent first
  size_t knownBytes_ = 0;
  channel::Reliable rel_;  // last: destroyed first, while the rest still lives
};

}  // namespace qd::pointer
