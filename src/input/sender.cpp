// Batching, numbering and resending of the technician's input events.
#include "input/sender.h"

#include "input/clipsync.h"

namespace qd::input {

// Packs events into numbered payloads and keeps each one queued until it is acknowledged. Send
// queues new batches and transmits them at once, Pump must be called repeatedly to resend late
// ones, and both go through sendDue. HandleAck removes acknowledged batches from the front of
// queue_, which makes room in the window.
InputSender::InputSender(input::Conn& conn, const core::Clock& clock)
    : conn_(conn), clock_(clock) {}

std::vector<input::Event> TextEvents(std::string_view text) {
  std::vector<input::Event> out;
  while (!text.empty()) {
    std::string_view part = input::ValidPrefix(text, input::kMaxEventText);
    if (part.empty()) break;  // not UTF-8 from here on: the rest is not sent
    input::Event e;
    e.Type = input::EventText;
    e.Text = part;
    out.push_back(std::move(e));
    text.remove_prefix(part.size());
  }
  return out;
}

core::Status InputSender::Send(std::span<const input::Event> events) {
  {
    std::lock_guard lock(mu_);
    size_t i = 0;
    while (i < events.size()) {
      std::vector<input::Event> group;
      size_t size = input::kBatchHeader;
      // A group closes at 255 events, the most its count byte can state, or when the next event
      // would exceed the payload limit.
      while (i < events.size() && group.size() < 255 &&
             size + input::EventSize(events[i]) <= kInputMaxPayload) {
        size += input::EventSize(events[i]);
        group.push_back(events[i++]);
      }
      // The payload is built once, so a resend carries the same number and bytes.
      queue_.push_back({next_, input::MarshalBatch(next_, group)});
      next_++;
    }
  }
  return sendDue(true);
}

core::Status InputSender::Pump() { return sendDue(false); }

core::Status InputSender::sendDue(bool onlyNew) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(mu_);
    const core::TimePoint now = clock_.Now();
    size_t n = 0;
    for (batch& b : queue_) {
      // The window counts from the oldest unacknowledged batch: with 300 queued, the last 44 wait
      // for acknowledgements.
      if (++n > kInputWindow) break;
      const bool due = !b.everSent || (!onlyNew && now - b.sent >= kInputResend);
      if (!due) continue;
      if (b.everSent) resent_++;
      b.everSent = true;
      b.sent = now;
      // Copied because HandleAck may drop the batch once the lock is released.
      out.push_back(b.payload);
    }
  }
  core::Status first;
  for (const auto& p : out) {
    // A failure does not stop the remaining sends. The failed batch is already marked as sent, so
    // Pump retries it after kInputResend.
    if (auto s = conn_.Send(p); !s && first) first = s;
  }
  return first;
}

void InputSender::HandleAck(std::span<const uint8_t> payload) {
  auto seq = input::ParseAck(payload);
  if (!seq) return;
  std::lock_guard lock(mu_);
  // Only numbers already sent count: a hostile or confused peer cannot acknowledge the future.
  if (*seq >= next_ || *seq <= acked_) return;
  acked_ = *seq;
  while (!queue_.empty() && queue_.front().seq <= acked_) queue_.pop_front();
}

bool InputSender::Idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty();
}

uint32_t InputSender::Acked() const {
  std::lock_guard lock(mu_);
  return acked_;
}

uint32_t InputSender::Sent() const {
  std::lock_guard lock(mu_);
  return next_ - 1;
}

uint64_t InputSender::Resent() const {
  std::lock_guard lock(mu_);
  return resent_;
}

}  // namespace qd::input
