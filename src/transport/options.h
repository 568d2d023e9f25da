// Settings of a peer link, and what link setup needs of the signalling side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "net/udp.h"

namespace qd::transport {

// Every zero value means that the default applies (defaults() fills them in).
struct Options {
  std::string LocalAddr;                     // ":0": any interface, a free port
  std::unique_ptr<net::UDPConn> PacketConn;  // a socket to use instead of opening one
  core::Duration STUNTimeout{};              // 1 s per STUN server
  core::Duration PunchTimeout{};             // 4 s of direct punching
  core::Duration RelayTimeout{};             // 6 s for the relay bind, again for its proof
  core::Duration SignalTimeout{};            // 15 s per wait for the other end's payload
  core::Duration KeepAlive{};                // 10 s between keepalives of the running link
  core::Duration PeerTimeout{};              // 40 s of silence ends the running link
  bool ForceRelay = false;                   // never try a direct path
  bool DisableRelay = false;                 // never use the relay
  bool IncludeLoopback = false;              // also offer loopback candidates
  std::function<std::vector<std::string>(std::vector<std::string>)> FilterCandidates;
  core::LogFn Logf;  // one diagnostic line; default discards
  // Opens the relay over TLS and binds it with the end's relay token, within the limit; the
  // path it gives carries the link's packets. Unset: no relay over TLS, and link setup gives up
  // where the UDP relay cannot be reached. Both ends must set it, or neither.
  std::function<core::Result<std::unique_ptr<net::PacketConn>>(
      const core::Context&, std::string_view token, core::Duration limit)>
      DialStreamRelay;

  void defaults();
};

// What link setup needs of the signalling connection: "signal" payloads both ways.
class Signaler {
 public:
  virtual ~Signaler() = default;
  // Sends one payload, a JSON text.
  virtual core::Status SendSignal(std::string_view json) = 0;
  // The next payload of the other end, as raw JSON.
  virtual core::Result<std::string> RecvSignal(const core::Context& ctx) = 0;
};

}  // namespace qd::transport
