// The ordered receiver: in-order application, a store window ahead, cumulative acknowledgements.
#include "input/receiver.h"

#include <utility>

#include "core/bytes.h"

namespace qd::input {

// Takes numbered batches that may come early, late or twice and passes their events to apply_ in
// sequence order. Handle parses before touching expected_ or buf_, which mu_ guards, so a bad
// batch leaves both unchanged. The acknowledgement is built under the lock and sent after its
// release.
Receiver::Receiver(Conn& conn, ApplyFn apply) : conn_(conn), apply_(std::move(apply)) {}

std::unique_ptr<Receiver> NewReceiver(Conn& conn, Receiver::ApplyFn apply) {
  return std::make_unique<Receiver>(conn, std::move(apply));
}

core::Status Receiver::Handle(std::span<const uint8_t> payload) {
  if (payload.size() < kBatchHeader || payload[0] != KindInput) return core::Fail(ErrBadPacket);
  const uint32_t seq = core::GetU32(payload.data() + 1);
  const int n = payload[5];
  auto parsed = parseEvents(payload.subspan(kBatchHeader), n);
  if (!parsed) return core::Fail(parsed.error());

  std::vector<uint8_t> ack;
  {
    std::lock_guard lock(mu_);
    std::vector<std::vector<Event>> ready;
    if (seq == expected_) {
      ready.push_back(std::move(*parsed));
      ++expected_;
      // Drains stored batches that now follow on: with 2 and 3 stored, the arrival of 1 releases
      // all three and leaves expected_ at 4.
      for (auto it = buf_.find(expected_); it != buf_.end(); it = buf_.find(expected_)) {
        ready.push_back(std::move(it->second));
        buf_.erase(it);
        ++expected_;
      }
    } else if (seq > expected_ && seq - expected_ <= kReceiveWindow) {
      buf_[seq] = std::move(*parsed);
    }
    // Anything else is old, a repeat or too far ahead: dropped, still acknowledged.
    ack.reserve(5);
    // Before batch 1 has arrived this acknowledges 0.
    core::ByteWriter(ack).U8(KindAck).U32(expected_ - 1);
    // Applying under the lock keeps concurrent Handle calls from interleaving their batches.
    for (const auto& batch : ready) {
      for (const Event& e : batch) apply_(e);
    }
  }
  return conn_.Send(ack);
}

uint32_t Receiver::Expected() const {
  std::lock_guard lock(mu_);
  return expected_;
}

size_t Receiver::Stored() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

}  // namespace qd::input
