// Binding a UDP socket at the relay: the bind packet retransmitted every 250 ms until the relay
// accepts (code 2) or refuses (code 3 and a reason).
#pragma once

#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/udp.h"

namespace qd::relay {

// "relay: sin respuesta al bind".
extern const core::Error ErrNoBindAnswer;
// Cause of every refusal; the full text is "relay: bind rechazado (<reason>)".
extern const core::Error ErrBindRefused;

// Binds conn at relay with token. Only control packets from the relay's own address count.
// Uses the socket alone (no other reader may run); ends early with ctx's error when ctx ends.
core::Status Bind(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& relay,
                  std::string_view token, core::Duration limit);

}  // namespace qd::relay
