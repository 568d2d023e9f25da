// Link setup: STUN, the key exchange (commit before reveal, key_exchange.h), authenticated hole
// punching and the relay fallback, ending in a running Conn. Both ends run it at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "stun/message.h"
#include "transport/conn.h"
#include "transport/options.h"

namespace qd::transport {

extern const core::Error ErrBadPunchKey;  // "transport: punch_key inválida"
extern const core::Error ErrNoPath;       // "transport: no se pudo establecer ni P2P ni relay"

// Establish(ctx, sig, session, opts) is declared in conn.h (it builds the Conn).

// The candidate endpoints "a.b.c.d:port": the public address (IPv4 only), then the interface
// addresses with the local port (no link-local or unspecified ones, loopback only when asked),
// then 127.0.0.1 when asked; no duplicates, first one wins.
std::vector<std::string> gatherCandidates(uint16_t localPort, const std::optional<stun::Addr>& pub,
                                          bool includeLoopback,
                                          const std::vector<std::array<uint8_t, 4>>& interfaces);
std::vector<std::string> gatherCandidates(uint16_t localPort, const std::optional<stun::Addr>& pub,
                                          bool includeLoopback);

// Waits up to limit for the other end's payload of this kind, skipping (and losing) others; the
// first match is returned as raw JSON. Errors of the signaller (also the limit) are returned.
core::Result<std::string> recvKind(const core::Context& ctx, Signaler& sig, core::Duration limit,
                                   std::string_view kind);

// "[a b c]" for log lines.
std::string listText(const std::vector<std::string>& items);

}  // namespace qd::transport
