// The console's input side: events gathered into numbered batches (from 1, no gaps), each batch
// resent until the agent's cumulative acknowledgement covers it, so that the agent's ordered
// receiver applies every batch exactly once and in order.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/event.h"
#include "core/payload_kinds.h"
#include "input/conn.h"
#include "input/proto.h"

namespace qd::input {

// A batch not acknowledged after this is sent again.
inline constexpr core::Duration kInputResend = std::chrono::milliseconds(100);
// Batches in flight at most: well inside the agent's store window of 511.
inline constexpr size_t kInputWindow = 256;
// Largest batch payload: the link's payload limit.
inline constexpr size_t kInputMaxPayload = core::kMaxPayload;

// Thread-safe: one mutex guards the state; payloads are sent outside it (so two tasks may send
// batches in either order, which the agent's receiver sorts out).
class InputSender {
 public:
  explicit InputSender(input::Conn& conn, const core::Clock& clock = core::SystemClock());

  // Queues events and sends them in as few batches as fit. Texts longer than one text event
  // are cut at character boundaries into several events. Returns the first send error (the
  // batches stay queued and are resent).
  core::Status Send(std::span<const input::Event> events);
  // Takes an acknowledgement '1'; malformed or out-of-range values are ignored.
  void HandleAck(std::span<const uint8_t> payload);
  // Resends what is due and sends batches waiting for room in the window.
  core::Status Pump();
  // True when every batch sent so far has been acknowledged.
  bool Idle() const;
  uint32_t Acked() const;
  uint32_t Sent() const;
  uint64_t Resent() const;

 private:
  struct batch {
    uint32_t seq;
    std::vector<uint8_t> payload;
    core::TimePoint sent{};
    bool everSent = false;
  };
  core::Status sendDue(bool onlyNew);

  input::Conn& conn_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  uint32_t acked_ = 0;
  uint64_t resent_ = 0;
  std::deque<batch> queue_;  // unacknowledged batches in order
};

// The events of a text, cut into text events of at most the event limit at character bounds.
std::vector<input::Event> TextEvents(std::string_view text);

}  // namespace qd::input
