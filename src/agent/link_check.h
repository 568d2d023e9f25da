// The second gate of a join: before the agent shows or applies anything on a new link, the
// technician proves inside it what its join request only claimed, bound to this link's
// transcript. In unattended mode that is the installed key's signature of the transcript: the
// join token, which the server sees, is not enough on a link that someone else sits in.
#pragma once

#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "transport/conn.h"
#include "unattended/token.h"

namespace qd::agent {

inline constexpr core::Duration kProofWait = std::chrono::seconds(15);

// What the link's first payload must prove; nothing when empty.
struct linkProofNeed {
  std::optional<unattended::PublicKey> key;  // unattended: the transcript signed with this key

  bool empty() const { return !key; }
};

// Waits up to limit for the link's first payload and checks it: true only for a proof of what
// need asks. Any other first payload, a wrong proof, the link's end or the limit: false.
bool awaitLinkProof(const core::Context& ctx, transport::Conn& link, const linkProofNeed& need,
                    core::Duration limit = kProofWait);

}  // namespace qd::agent
