// The capability exchange: announcements repeated until both ends have each other's.
#include "channel/caps.h"

#include <vector>

#include "core/bytes.h"
#include "core/payload_kinds.h"
#include "core/select.h"

namespace qd::channel {

std::vector<uint8_t> CapsPayload(uint32_t own, bool haveYours, bool settled) {
  std::vector<uint8_t> p;
  p.reserve(kCapsSize);
  const uint8_t flags = (haveYours ? kCapsHaveYours : 0) | (settled ? kCapsSettled : 0);
  core::ByteWriter(p).U8(core::kinds::Capabilities).U8(kCapsVersion).U8(flags).U32(own);
  return p;
}

Capabilities::Capabilities(core::PayloadConn& conn, uint32_t own, core::Clock& clock)
    : conn_(conn), own_(own), clock_(clock) {}

void Capabilities::Handle(std::span<const uint8_t> p) {
  if (p.size() < kCapsSize || p[0] != core::kinds::Capabilities || p[1] == 0) return;
  {
    std::lock_guard lock(mu_);
    peer_ = core::GetU32(p.data() + 3);
    if (p[2] & kCapsHaveYours) peerHasOurs_ = true;
    // An end that does not yet know we have its announcement is answered, even after our tries
    // ran out: that answer is what lets it go quiet.
    if (p[2] & kCapsSettled) return;
    answerDue_ = true;
  }
  (void)answer_.TrySend(true);
}

bool Capabilities::settled() const { return peer_ && peerHasOurs_ && !answerDue_; }

bool Capabilities::quiet() const { return settled() || (!answerDue_ && tries_ >= kCapsTries); }

core::Status Capabilities::pump() {
  std::vector<uint8_t> p;
  {
    std::lock_guard lock(mu_);
    if (settled()) return {};
    const core::TimePoint now = clock_.Now();
    const bool due = !lastSent_ || now - *lastSent_ >= kCapsEvery;
    if (!answerDue_ && !(due && tries_ < kCapsTries)) return {};
    if (answerDue_ && lastSent_ && now - *lastSent_ < kCapsEvery / 5) return {};  // rate bound
    answerDue_ = false;
    ++tries_;
    lastSent_ = now;
    p = CapsPayload(own_, peer_.has_value(), peer_ && peerHasOurs_);
  }
  return conn_.Send(p);
}

void Capabilities::Run(const core::Context& ctx) {
  for (;;) {
    (void)pump();  // a lost announcement is repeated; a dead link ends the context
    bool idle = false;
    {
      // A peer silent through every try speaks none; one that was heard may ask again.
      std::lock_guard lock(mu_);
      if (!peer_ && tries_ >= kCapsTries) return;
      idle = quiet();
    }
    core::EventCase done(ctx.Done());
    core::Chan<bool>::RecvCase asked(answer_);
    if (idle) {
      if (core::Select({&done, &asked}) == 0) return;
      continue;
    }
    core::TimerCase tick = core::TimerCase::After(kCapsEvery / 5);
    if (core::Select({&done, &tick}) == 0) return;
  }
}

uint32_t Capabilities::Peer() const {
  std::lock_guard lock(mu_);
  return peer_.value_or(0);
}

bool Capabilities::Heard() const {
  std::lock_guard lock(mu_);
  return peer_.has_value();
}

bool Capabilities::Settled() const {
  std::lock_guard lock(mu_);
  return settled();
}

}  // namespace qd::channel
