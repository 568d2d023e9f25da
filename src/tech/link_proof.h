// The technician's proof inside the link: once the link is up, and before anything else, the
// console proves to the agent what the join only claimed, bound to this link's transcript, so
// that a join credential seen or kept by the server is worth nothing on a link it sits in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "transport/conn.h"
#include "unattended/token.h"

namespace qd::tech {

// Cause of a join whose proof the agent did not accept (it closed the link instead of answering).
extern const core::Error ErrProofRefused;  // "tech: el equipo no aceptó la prueba de acceso"

inline constexpr core::Duration kProofRepeat = std::chrono::milliseconds(250);
inline constexpr core::Duration kProofWait = std::chrono::seconds(15);

// A reconnect grant's secret, as the agent's grant payload carries it.
using GrantSecret = std::array<uint8_t, 16>;
// The secret from 32 hexadecimal digits (either case); none for anything else.
std::optional<GrantSecret> ParseGrantSecret(std::string_view hex);
// What a join coming back with the grant carries: the secret's identifier, never the secret.
std::string GrantAuth(const GrantSecret& secret);

// The proof payload for this transcript: the key's signature of it (unattended agents), or else
// the grant's proof. Empty with neither: nothing to prove.
core::Result<std::vector<uint8_t>> ProofPayload(const std::optional<unattended::PrivateKey>& key,
                                                const std::optional<GrantSecret>& grant,
                                                std::string_view transcript);

// Sends proof as the link's first payload, again every kProofRepeat (a datagram may be lost)
// until the agent's first payload arrives, which is returned for the session to handle first.
// The link's end before that (the agent refused) is ErrProofRefused; ctx's end or kProofWait
// without an answer, the error of that.
core::Result<std::vector<uint8_t>> ProveLink(const core::Context& ctx, transport::Conn& conn,
                                             std::span<const uint8_t> proof);

}  // namespace qd::tech
