// The agent's pointer shapes: whole the first time, by reference afterwards.
#include "pointer/sender.h"

#include <algorithm>

#include "core/select.h"
#include "pointer/proto.h"

namespace qd::pointer {

Sender::Sender(core::PayloadConn& conn, std::function<bool()> speaks, core::Clock& clock)
    : speaks_(std::move(speaks)), rel_(conn, ChannelOptions(), nullptr, clock) {}

void Sender::Offer(capture::PointerShape s) {
  std::lock_guard lock(mu_);
  latest_ = std::move(s);
}

void Sender::Pump() {
  std::string msg;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!latest_ || sent_ == latest_->ID) return;
    if (speaks_ && !speaks_()) return;
    id = latest_->ID;
    const bool known = std::find(known_.begin(), known_.end(), id) != known_.end();
    msg = known ? MarshalRef(id) : MarshalShape(*latest_);
    sent_ = id;
  }
  // A message superseded before it was acknowledged leaves its shape unknown: sent whole again.
  rel_.Send(std::move(msg), [this, id](bool ok) {
    if (ok) acknowledged(id);
  });
}

void Sender::acknowledged(uint64_t id) {
  std::lock_guard lock(mu_);
  known_.remove(id);
  known_.push_front(id);
  if (known_.size() > kKnownShapes) known_.pop_back();
}

void Sender::Handle(std::span<const uint8_t> payload) { rel_.Handle(payload); }

void Sender::Run(const core::Context& ctx) { (void)rel_.Run(ctx); }

void Sender::Resend() { (void)rel_.pump(); }

core::Status Sender::Watch(const core::Context& ctx, capture::PointerSource& src) {
  for (;;) {
    auto s = src.Changed();
    if (!s) return core::Fail(s.error());
    if (*s) Offer(std::move(**s));
    Pump();
    core::EventCase done(ctx.Done());
    core::TimerCase tick = core::TimerCase::After(kWatchEvery);
    if (core::Select({&done, &tick}) == 0) return {};
  }
}

}  // namespace qd::pointer
