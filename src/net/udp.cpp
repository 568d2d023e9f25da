// Portable side of the UDP sockets: address text and "host:port" splitting.
#include <charconv>

#include <fmt/format.h>

#include "net/udp.h"
#include "net/udp_platform.h"

namespace qd::net {

std::string UDPAddr::String() const {
  return fmt::format("{}.{}.{}.{}:{}", IP[0], IP[1], IP[2], IP[3], Port);
}

core::Result<UDPAddr> ResolveUDPAddr(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("net: dirección sin puerto: {}", hostport));
  }
  std::string_view host = hostport.substr(0, colon);
  std::string_view portText = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return core::Fail(core::Errorf("net: no es una dirección IPv4: {}", hostport));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return core::Fail(core::Errorf("net: puerto inválido: {}", hostport));
  }
  UDPAddr out;
  out.Port = static_cast<uint16_t>(port);
  if (host.empty()) return out;
  auto ip = lookupIPv4(std::string(host));
  if (!ip) return core::Fail(ip.error());
  out.IP = *ip;
  return out;
}

}  // namespace qd::net
