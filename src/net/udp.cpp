// Portable side of the UDP sockets: address text, "host:port" parsing and lookup (on the
// TCP side's resolver), and the retransmission loop.
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/defer.h"
#include "net/socket.h"
#include "net/udp.h"

namespace qd::net {

// Turns IPv4 address text into UDPAddr values and repeats a request until it is answered. Parsing
// is strict and needs no network; resolving tries the literal first, then the TCP side's resolver,
// whose endpoint texts go back through the same parser to pick out an IPv4 one. The retransmission
// loop paces itself with the socket's read deadline, so nothing else may read or set that deadline
// meanwhile.
std::string UDPAddr::String() const {
  return fmt::format("{}.{}.{}.{}:{}", IP[0], IP[1], IP[2], IP[3], Port);
}

namespace {

// Four decimal parts of at most three digits, each at most 255.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> ip{};
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes all that remains, so extra text fails: "1.2.3.4.5" leaves "4.5", where
    // from_chars stops at the dot, short of the end.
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

// A decimal port of 0 to 65535, nothing else.
std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // from_chars stops at the first non-digit, so "80x" fails the end check; 70000 parses and fails
  // the range check.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The first IPv4 address of a host name or literal; a lookup ends with the context.
core::Result<std::array<uint8_t, 4>> lookupIPv4(const core::Context& ctx, const std::string& host) {
  if (auto ip = parseIPv4(host)) return *ip;
  // The port "0" is filler: only the IP of each endpoint is used.
  auto found = resolve(ctx, host, "0");
  if (!found) return core::Fail(found.error());
  for (const auto& ep : *found) {
    if (auto a = ParseUDPAddr(ep.text)) return a->IP;  // IPv6 endpoints ("[…]:0") do not parse
  }
  return core::Fail(core::Errorf("net: {} no tiene direcciones IPv4", host));
}

}  // namespace

core::Result<UDPAddr> ParseUDPAddr(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    auto ip = parseIPv4(hostport.substr(0, colon));
    auto port = parsePort(hostport.substr(colon + 1));
    if (ip && port) return UDPAddr{*ip, *port};
  }
  return core::Fail(core::Errorf("net: no es una dirección IPv4 con puerto: {}", hostport));
}

core::Result<UDPAddr> ResolveUDPAddr(const core::Context& ctx, std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("net: dirección sin puerto: {}", hostport));
  }
  std::string_view host = hostport.substr(0, colon);
  std::string_view portText = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return core::Fail(core::Errorf("net: no es una dirección IPv4: {}", hostport));
  }
  auto port = parsePort(portText);
  if (!port) return core::Fail(core::Errorf("net: puerto inválido: {}", hostport));
  UDPAddr out;
  out.Port = *port;
  if (host.empty()) return out;
  auto ip = lookupIPv4(ctx, std::string(host));
  if (!ip) return core::Fail(ip.error());
  out.IP = *ip;
  return out;
}

core::Status Retransmit(const core::Context& ctx, UDPConn& conn, std::span<const uint8_t> packet,
                        const UDPAddr& to, core::Duration every, core::Duration limit,
                        const AnswerFn& answer, const core::Error& onTimeout) {
  core::Defer clear([&] { conn.SetReadDeadline(std::nullopt); });
  const auto deadline = core::SteadyClock::now() + limit;
  std::array<uint8_t, 2048> buf;
  while (core::SteadyClock::now() < deadline) {
    // Looked at once per send, so a context that ends during a wait is noticed when that wait is
    // over.
    if (auto err = ctx.Err()) return core::Fail(err);
    if (auto s = conn.WriteTo(packet, to); !s) return s;
    // The last wait is cut to the overall limit: with every 500 ms and limit 1200 ms, sends go out
    // at about 0, 500 and 1000 ms, and the last wait lasts 200 ms.
    conn.SetReadDeadline(std::min(core::SteadyClock::now() + every, deadline));
    for (;;) {
      UDPAddr from;
      auto n = conn.ReadFrom(buf, from);
      if (!n) {
        if (core::Is(n.error(), ErrTimeout)) break;
        return core::Fail(n.error());
      }
      if (auto outcome = answer(std::span<const uint8_t>(buf.data(), *n), from)) return *outcome;
    }
  }
  // A context that ended during the last wait reports its own error, not onTimeout.
  if (auto err = ctx.Err()) return core::Fail(err);
  return core::Fail(onTimeout);
}

}  // namespace qd::net
