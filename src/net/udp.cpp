// Portable side of the UDP sockets: address text and "host:port" splitting.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "net/udp.h"
#include "net/udp_platform.h"

namespace qd::net {

std::string UDPAddr::String() const {
  return fmt::format("{}.{}.{}.{}:{}", IP[0], IP[1], IP[2], IP[3], Port);
}

namespace {

// Four decimal parts of at most three digits, each at most 255.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> ip{};
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + end, v);
    if (ec != std::errc() || p != s.data() + end || v > 255) return std::nullopt;
    ip[i] = static_cast<uint8_t>(v);
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  return ip;
}

}  // namespace

core::Result<UDPAddr> ParseUDPAddr(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  std::optional<std::array<uint8_t, 4>> ip;
  unsigned port = 0;
  if (colon != std::string_view::npos) {
    ip = parseIPv4(hostport.substr(0, colon));
    auto portText = hostport.substr(colon + 1);
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      ip.reset();
    }
  }
  if (!ip) return core::Fail(core::Errorf("net: no es una dirección IPv4 con puerto: {}", hostport));
  return UDPAddr{*ip, static_cast<uint16_t>(port)};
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
