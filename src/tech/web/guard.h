// The local page's gatekeeping: the loopback-only listen address, the random secret every
// request carries in its path, and the checks of Host and Origin that keep other local users,
// other sites in the same browser and DNS-rebinding pages from driving a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::tech::web {

struct ListenAddr {
  std::string IP;  // "127.0.0.1", "::1"
  uint16_t Port = 0;
};

// "127.0.0.1:PORT" or "[::1]:PORT" (port 0 picks a free one). Names and every address that is
// not a loopback one are refused: the page drives a session and must not be reachable from the
// network.
core::Result<ListenAddr> ParseListen(std::string_view text);

// The Host header a browser sends for this address ("127.0.0.1:8080", "[::1]:8080").
std::string HostOf(const ListenAddr& a);

// 32 lower-case hexadecimal digits from OpenSSL's random source.
core::Result<std::string> NewSecret();

// Equality that takes the same time wherever the first difference lies.
bool SameSecret(std::string_view a, std::string_view b);

// What the server does with a request.
struct Verdict {
  int Status = 200;     // 200: serve it
  std::string Path;     // the path inside the page, after the secret ("/", "/app.js", "/ws")
  std::string Problem;  // why it was refused, for the log
};

struct RequestFacts {
  std::string_view Target;  // the request target ("/<secret>/app.js?x")
  std::string_view Host;    // the Host header ("" when absent)
  std::string_view Origin;  // the Origin header ("" when absent)
  bool Upgrade = false;     // a WebSocket upgrade
};

// Checks a request against the listen address's Host and the secret: a foreign Host 421, a
// foreign Origin (always required on the WebSocket) 403, a missing or wrong secret 404.
Verdict Check(const RequestFacts& r, std::string_view host, std::string_view secret);

}  // namespace qd::tech::web
