// The STUN binding client: the public address of a UDP socket as STUN servers see it, and the
// NAT class guessed from the answers of several servers.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/udp.h"
#include "stun/message.h"

namespace qd::stun {

// "stun: sin respuesta".
extern const core::Error ErrNoResponse;

// Asks server for the socket's mapped address, retransmitting the same request every 300 ms
// until limit. Uses the socket alone (no other reader may run). Ends early with ctx's error
// when ctx ends (within one 300 ms read at most).
core::Result<Addr> Query(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& server,
                         core::Duration limit);

struct discovery {
  std::string NAT = kUnknown;     // "cone", "symmetric" or "unknown"
  std::optional<Addr> Public;     // the first server's answer
  core::Error Err;                // the last failure when no server answered
};

// Queries each "host:port" server in turn with the full limit and classifies the answers.
discovery Discover(const core::Context& ctx, net::UDPConn& conn, std::span<const std::string> servers,
                   core::Duration limit);

}  // namespace qd::stun
