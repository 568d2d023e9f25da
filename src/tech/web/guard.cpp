// Listen address, secret and request checks of the local page.
#include "tech/web/guard.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/encoding.h"

namespace qd::tech::web {

namespace {

// Folds only the ASCII letters, whatever the locale: 'A' (65) becomes 'a' (97) and every other
// byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Splits address from port, then checks each. For "[::1]:8080" the "]:" is found at index 4, so
// the address is the three characters from index 1 and the port starts at index 6.
core::Result<ListenAddr> ParseListen(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return core::Fail(core::Errorf("web: listen address \"{}\": {}", text, why));
  };
  std::string_view ip, port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return bad("expected [IPv6]:PORT");
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected IP:PORT");
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must fill the whole text: "80x" stops at the x and is refused. 70000 fits an
  // unsigned, so the upper bound is tested separately before the cast to 16 bits.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  boost::system::error_code err;
  const auto addr = boost::asio::ip::make_address(std::string(ip), err);
  if (err) return bad("not an IP address");
  if (!addr.is_loopback()) return bad("only a loopback address (127.0.0.1, ::1) is allowed");
  // Keeps the address as the library prints it, not as it was typed, so that HostOf builds the
  // Host from one normal form.
  return ListenAddr{addr.to_string(), static_cast<uint16_t>(p)};
}

std::string HostOf(const ListenAddr& a) {
  // A colon occurs only in an IPv6 address, which needs brackets to keep its own colons apart from
  // the port's.
  if (a.IP.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.IP, a.Port);
  return fmt::format("{}:{}", a.IP, a.Port);
}

core::Result<std::string> NewSecret() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return core::Fail(core::Errorf("web: no random bytes for the page's secret"));
  }
  return core::HexEncode(b);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. A
  // different length therefore returns early; only the content is compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Verdict Check(const RequestFacts& r, std::string_view host, std::string_view secret) {
  // The Host first: a DNS-rebinding page reaches this port under its own name.
  if (!equalFold(r.Host, host)) return {421, {}, fmt::format("foreign Host \"{}\"", r.Host)};
  const std::string origin = fmt::format("http://{}", host);
  if (r.Upgrade && r.Origin.empty()) return {403, {}, "WebSocket without Origin"};
  if (!r.Origin.empty() && !equalFold(r.Origin, origin)) {
    return {403, {}, fmt::format("foreign Origin \"{}\"", r.Origin)};
  }
  std::string_view t = r.Target;
  // The query is cut before the split, so a slash inside it cannot be taken for the end of the
  // secret.
  if (const size_t q = t.find_first_of("?#"); q != std::string_view::npos) t = t.substr(0, q);
  if (!t.starts_with('/')) return {404, {}, "no secret"};
  t.remove_prefix(1);
  const size_t slash = t.find('/');
  // Without a slash the count is npos and the whole rest is taken as the secret.
  const std::string_view given = t.substr(0, slash);
  // Compared whole, in constant time, before anything else of the path is looked at.
  if (!SameSecret(given, secret)) return {404, {}, "missing or wrong secret"};
  if (slash == std::string_view::npos) return {404, {}, "no path after the secret"};
  // The slash stays in the path: "/<secret>/app.js?x" gives "/app.js".
  return {200, std::string(t.substr(slash)), {}};
}

}  // namespace qd::tech::web
