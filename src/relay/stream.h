// The relay over TLS, the client's end: a WebSocket connection to qd-server's /relay path, bound
// with the end's relay token like a UDP bind, then used as a datagram path whose packets are the
// connection's binary messages (the WebSocket frame carries each packet's length).
#pragma once

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/udp.h"
#include "ws/websocket.h"

namespace qd::relay {

// The path "/relay" on the signalling server's own address.
inline constexpr std::string_view kStreamPath = "/relay";
// Packets read but not yet taken by the link: beyond it new ones are dropped.
inline constexpr size_t kStreamQueue = 1024;
// The largest packet the path reads; a longer message ends the connection.
inline constexpr int64_t kMaxStreamPacket = 2048;

// The relay URL on the signalling server's address: wss://host:port/relay.
std::string StreamURL(std::string_view signalURL);

// Wraps an open WebSocket connection (already bound) as a datagram path. The far end's address
// reported by ReadFrom is the unspecified one.
std::unique_ptr<net::PacketConn> NewStreamConn(std::unique_ptr<ws::Conn> conn);

// Binds an open WebSocket connection to the relay with token: the bind message, then the answer
// within limit (ErrNoBindAnswer, or ErrBindRefused with the relay's reason). The context cuts the
// wait short (its error).
core::Status BindStream(const core::Context& ctx, ws::Conn& conn, std::string_view token,
                        core::Duration limit);

// Dials url, binds with token and gives the path; the dial and the bind each within limit.
core::Result<std::unique_ptr<net::PacketConn>> DialStream(const core::Context& ctx,
                                                          std::string_view url,
                                                          const ws::DialOptions& opts,
                                                          std::string_view token,
                                                          core::Duration limit);

}  // namespace qd::relay
