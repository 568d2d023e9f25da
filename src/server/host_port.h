// "host:port" as the server's options give it, checked before the resolver sees it (the C
// library's resolver takes a port of 99999 and quietly wraps it); and an address with its port
// written the same way.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd::server {

// "a.b.c.d:port", or "[v6]:port".
inline std::string HostPortText(const boost::asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

// Splits at the last colon, takes "[v6]" brackets off the host, and accepts a port of 1 to 5
// digits no larger than 65535 (0 picks a free one). False for anything else.
inline bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

}  // namespace qd::server
