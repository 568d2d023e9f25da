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
  size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (!latest_ || sent_ == latest_->ID) return;
    if (speaks_ && !speaks_()) return;
    id = latest_->ID;
    bytes = latest_->Pix.size();
    const bool isKnown =
        std::any_of(known_.begin(), known_.end(), [id](const known& k) { return k.id == id; });
    msg = isKnown ? MarshalRef(id) : MarshalShape(*latest_);
    sent_ = id;
  }
  // A message superseded before it was acknowledged leaves its shape unknown: sent whole again.
  rel_.Send(std::move(msg), [this, id, bytes](bool ok) {
    if (ok) acknowledged(id, bytes);
  });
}

void Sender::acknowledged(uint64_t id, size_t bytes) {
  std::lock_guard lock(mu_);
  if (auto it =
          std::find_if(known_.begin(), known_.end(), [id](const known& k) { return k.id == id; });
      it != known_.end()) {
    knownBytes_ -= it->bytes;
    known_.erase(it);
  }
  known_.push_front({id, bytes});
  knownBytes_ += bytes;
  while (known_.size() > kKnownShapes || (known_.size() > 1 && knownBytes_ > kKnownBytes)) {
    knownBytes_ -= known_.back().bytes;
    known_.pop_back();
  }
}

void Sender::Handle(std::span<const uint8_t> payload) { rel_.Handle(payload); }

void Sender::Run(const core::Context& ctx) { (void)rel_.Run(ctx); }

void Sender::Resend() { (void)rel_.pump(); }

bool Sender::waiting() {
  std::lock_guard lock(mu_);
  return latest_ && sent_ != latest_->ID;
}

core::Status Sender::Watch(const core::Context& ctx, capture::PointerSource& src) {
  capture::PointerEvents* events = capture::AsPointerEvents(&src);
  for (;;) {
    auto s = src.Changed();
    if (!s) return core::Fail(s.error());
    if (*s) Offer(std::move(**s));
    Pump();
    core::EventCase done(ctx.Done());
    // A source that announces its changes is asked again when one comes, unless a shape still
    // waits for the console to announce the channel: that one is offered again at the beat.
    if (events != nullptr && !waiting()) {
      core::Chan<bool>::RecvCase changed(events->Changes());
      if (core::Select({&done, &changed}) == 0) return {};
      continue;
    }
    core::TimerCase tick = core::TimerCase::After(kWatchEvery);
    if (core::Select({&done, &tick}) == 0) return {};
  }
}

}  // namespace qd::pointer
