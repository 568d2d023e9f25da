// The ordered receiver of input batches: applies batches strictly in sequence order, keeps
// early ones within a window, and acknowledges every well-formed batch cumulatively.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "input/conn.h"
#include "input/proto.h"

namespace qd::input {

// Batches further ahead of the next expected one than this are dropped.
inline constexpr uint32_t kReceiveWindow = 511;

// Lock order: the receiver's lock is held while apply runs, so apply may take its own lock
// (the controller's) but must never call back into the receiver.
class Receiver {
 public:
  using ApplyFn = std::function<void(const Event&)>;

  // conn must outlive the receiver.
  Receiver(Conn& conn, ApplyFn apply);

  // Takes one whole kind '0' payload: applies what can be applied in order, stores an early
  // batch, drops an old or too distant one, then sends the acknowledgement (the highest sequence
  // number applied in order) and returns the result of that send. A malformed batch returns
  // ErrBadPacket and changes nothing: nothing applied, stored or acknowledged.
  core::Status Handle(std::span<const uint8_t> payload);

  // The sequence number of the next batch to apply.
  uint32_t Expected() const;
  // How many early batches are stored.
  size_t Stored() const;

 private:
  Conn& conn_;
  ApplyFn apply_;
  mutable std::mutex mu_;
  uint32_t expected_ = 1;
  std::map<uint32_t, std::vector<Event>> buf_;
};

std::unique_ptr<Receiver> NewReceiver(Conn& conn, Receiver::ApplyFn apply);

}  // namespace qd::input
