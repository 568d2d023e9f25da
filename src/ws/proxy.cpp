// Proxy choice and the CONNECT tunnel.
#include "ws/proxy.h"

#include <cstdlib>

#include "core/encoding.h"
#include "core/utf8.h"
#include "ws/http_response.h"
#include "ws/url.h"

namespace qd::ws {

const core::Error ErrProxy{"proxy"};

namespace {

core::Error proxyError(std::string text) { return core::Error(std::move(text), ErrProxy); }

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether fn holds for an entry of list, the entries being separated by any of seps (empty
// entries skipped).
template <class Fn>
bool anyEntry(std::string_view list, std::string_view seps, Fn fn) {
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(seps, i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view entry = list.substr(i, j - i);
    i = j + 1;
    if (!entry.empty() && fn(entry)) return true;
  }
  return false;
}

// An exception entry without a port after its name (an IPv6 literal keeps its colons: it has
// more than one, or brackets).
void dropPort(std::string& entry) {
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos && entry.find(']') == std::string::npos &&
      entry.find(':') == colon) {
    entry.resize(colon);
  }
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

core::Result<ProxyURL> parseProxyURL(std::string_view raw, std::string_view defaultPort) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) {
    return core::Fail(
        proxyError(fmt::format("proxy: URL no válida \"{}\"", core::PrintableUTF8(raw))));
  }
  std::string scheme = lower(raw.substr(0, sep));
  if (scheme != "http") {
    return core::Fail(proxyError(fmt::format("proxy: esquema no soportado \"{}\" (solo http://)",
                                             core::PrintableUTF8(scheme))));
  }
  // The credentials are taken out before the strict URL parser, which refuses them.
  std::string_view rest = raw.substr(sep + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  ProxyURL p;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t colon = info.find(':');
    p.User = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.Password = percentDecode(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  auto u = ParseURL("http://" + std::string(authority) + "/");
  if (!u) return core::Fail(core::Wrap(u.error(), "proxy"));
  p.Host = u->Hostname;
  p.Port = u->Port.empty() ? std::string(defaultPort) : u->Port;
  return p;
}

}  // namespace

core::Result<ProxyURL> ParseProxyURL(std::string_view raw) { return parseProxyURL(raw, "8080"); }

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = lower(host);
  return anyEntry(list, ", ", [&](std::string_view raw) {
    std::string entry = lower(raw);
    if (entry == "*") return true;
    dropPort(entry);
    if (entry.starts_with('.')) entry.erase(0, 1);
    return h == entry ||
           (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.');
  });
}

namespace {

// Whether host matches pattern, "*" standing for any run of characters (case already folded).
bool globMatches(std::string_view pattern, std::string_view host) {
  size_t p = 0, h = 0, star = std::string_view::npos, mark = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = h;
    } else if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Loopback names never go through the system's proxy, as Windows' own clients do.
bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The fixed proxy's entry for scheme ("https" for wss): a scoped "https=…" first, else an entry
// without a scope. Empty: none for this scheme (other schemes' entries such as "socks=" only).
std::string fixedEntry(std::string_view list, std::string_view scheme) {
  std::string scoped, unscoped;
  anyEntry(list, "; \t", [&](std::string_view entry) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (unscoped.empty()) unscoped = entry;
      return false;
    }
    if (lower(entry.substr(0, eq)) != scheme) return false;
    scoped = entry.substr(eq + 1);
    return true;
  });
  return scoped.empty() ? unscoped : scoped;
}

// A proxy named by the system ("host[:port]" or "http://host[:port]"): port 80 when none is given,
// as WinHTTP takes it.
core::Result<std::optional<ProxyURL>> systemEntry(std::string entry) {
  if (entry.empty()) return std::optional<ProxyURL>{};
  if (entry.find("://") == std::string::npos) entry = "http://" + entry;
  auto p = parseProxyURL(entry, "80");
  if (!p) return core::Fail(p.error());
  return std::optional<ProxyURL>(std::move(*p));
}

}  // namespace

bool BypassMatches(std::string_view list, std::string_view host) {
  const std::string h = lower(host);
  return anyEntry(list, ";, \t", [&](std::string_view raw) {
    std::string entry = lower(raw);
    if (entry == "<local>") {
      return h.find('.') == std::string::npos && h.find(':') == std::string::npos;
    }
    if (size_t sep = entry.find("://"); sep != std::string::npos) entry.erase(0, sep + 3);
    dropPort(entry);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    return globMatches(entry, h);
  });
}

core::Result<std::optional<ProxyURL>> SystemProxyFor(const SystemProxy& system,
                                                     const ProxyTarget& target) {
  const std::string host = lower(target.Host);
  if (!system.Settings || isLoopback(host)) return std::optional<ProxyURL>{};
  auto settings = system.Settings();
  if (!settings) return std::optional<ProxyURL>{};
  const std::string scheme = target.Scheme == "ws" ? "http" : "https";
  // Detection and the script come first; when neither answers, the fixed proxy still applies.
  if ((settings->AutoDetect || !settings->ConfigURL.empty()) && system.Script) {
    const std::string url =
        fmt::format("{}://{}/", scheme, net::JoinHostPort(target.Host, target.Port));
    if (auto listed = system.Script(url, *settings)) {
      std::string_view list = *listed;
      size_t end = list.find_first_of("; \t");
      return systemEntry(std::string(list.substr(0, end)));
    }
  }
  if (settings->Proxy.empty() || BypassMatches(settings->Bypass, host)) {
    return std::optional<ProxyURL>{};
  }
  return systemEntry(fixedEntry(settings->Proxy, scheme));
}

core::Result<std::optional<ProxyURL>> ProxyFor(std::string_view explicitURL,
                                               const ProxyTarget& target,
                                               const ProxySources& sources) {
  if (explicitURL == "direct" || explicitURL == "none") return std::optional<ProxyURL>{};
  std::string url(explicitURL);
  if (url.empty()) {
    const EnvFn& env = sources.Env;
    url = env("HTTPS_PROXY");
    if (url.empty()) url = env("https_proxy");
    std::string no = env("NO_PROXY");
    if (no.empty()) no = env("no_proxy");
    if (NoProxyMatches(no, target.Host)) return std::optional<ProxyURL>{};
    if (url.empty()) return SystemProxyFor(sources.System, target);
  }
  auto p = ParseProxyURL(url);
  if (!p) return core::Fail(p.error());
  return std::optional<ProxyURL>(std::move(*p));
}

core::Result<std::unique_ptr<net::TCPConn>> DialThrough(const core::Context& ctx,
                                                        const ProxyURL& proxy,
                                                        std::string_view host,
                                                        std::string_view port) {
  auto tcp = net::DialTCP(ctx, proxy.Host, proxy.Port);
  if (!tcp) return core::Fail(core::Wrap(tcp.error(), "proxy"));
  if (auto d = ctx.Deadline()) {
    (*tcp)->SetReadDeadline(d);
    (*tcp)->SetWriteDeadline(d);
  }
  const std::string target = net::JoinHostPort(host, port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  const bool credentials = !proxy.User.empty() || !proxy.Password.empty();
  if (credentials) {
    std::string cred = proxy.User + ":" + proxy.Password;
    req += fmt::format("Proxy-Authorization: Basic {}\r\n",
                       core::Base64Encode(std::span<const uint8_t>(
                           reinterpret_cast<const uint8_t*>(cred.data()), cred.size())));
  }
  req += "\r\n";
  if (auto w = (*tcp)->Write(req); !w) return core::Fail(core::Wrap(w.error(), "proxy"));
  // The server speaks only after the TLS client's first message: nothing may follow the head.
  BufferedReader br(**tcp, 1);
  auto resp = ReadResponse(br);
  if (!resp) return core::Fail(core::Wrap(resp.error(), "proxy"));
  if (resp->StatusCode == 407) {
    // The proxy names its schemes; without Basic among them no credentials of ours can do.
    bool basic = false;
    std::string scheme;
    for (const auto& v : resp->Values("Proxy-Authenticate")) {
      std::string s = v.substr(0, v.find(' '));
      if (lower(s) == "basic") basic = true;
      if (scheme.empty()) scheme = s;
    }
    if (!basic && !scheme.empty()) {
      return core::Fail(
          proxyError(fmt::format("proxy: pide autenticación {}, que no se admite (solo Basic)",
                                 core::PrintableUTF8(scheme))));
    }
    return core::Fail(proxyError(proxy.User.empty()
                                     ? "proxy: pide usuario y contraseña (407)"
                                     : "proxy: usuario o contraseña rechazados (407)"));
  }
  // Some proxies (tinyproxy) refuse credentials they were sent with 401 instead of 407; the
  // answer to a CONNECT comes from the proxy itself, so it is the same refusal.
  if (resp->StatusCode == 401 && credentials) {
    return core::Fail(proxyError("proxy: usuario o contraseña rechazados (401)"));
  }
  if (resp->StatusCode / 100 != 2) {
    return core::Fail(
        proxyError(fmt::format("proxy: CONNECT rechazado: {}", core::PrintableUTF8(resp->Status))));
  }
  (*tcp)->SetReadDeadline(std::nullopt);
  (*tcp)->SetWriteDeadline(std::nullopt);
  return std::move(*tcp);
}

}  // namespace qd::ws
