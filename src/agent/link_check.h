// The second gate of a join: before the agent shows or applies anything on a new link, the
// technician proves inside it what its join request only claimed, bound to this link's
// transcript. In unattended mode that is the installed key's signature of the transcript; for a
// technician let back in by a reconnect grant, the proof of the grant's secret (the join carried
// only its identifier). What the server sees or keeps is not enough on a link it sits in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "transport/conn.h"
#include "unattended/token.h"

namespace qd::agent {

inline constexpr core::Duration kProofWait = std::chrono::seconds(15);

// What the link's first payload must prove; nothing when empty.
struct linkProofNeed {
  std::optional<unattended::PublicKey> key;      // unattended: the transcript signed with this key
  std::optional<std::array<uint8_t, 16>> grant;  // back by a reconnect grant: its secret's proof

  bool empty() const { return !key && !grant; }
};

// Waits up to limit for the link's first payload and checks it: true only for a proof of what
// need asks. Any other first payload, a wrong proof, the link's end or the limit: false.
bool awaitLinkProof(const core::Context& ctx, transport::Conn& link, const linkProofNeed& need,
                    core::Duration limit = kProofWait);

}  // namespace qd::agent
