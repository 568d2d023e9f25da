// Web proxies for the client's connections: which proxy a URL goes through (an explicit proxy URL,
// else HTTPS_PROXY/https_proxy unless NO_PROXY/no_proxy names the host), and a tunnel through it
// with HTTP CONNECT, Basic credentials taken from the proxy URL.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/net.h"
#include "net/tcp.h"

namespace qd::ws {

// Cause of every refusal by a proxy ("proxy: …").
extern const core::Error ErrProxy;

struct ProxyURL {
  std::string Host, Port;      // the proxy's address (port 8080 when the URL gives none)
  std::string User, Password;  // percent-decoded; empty: no credentials
};

// Parses "http://[user:password@]host[:port][/]". Any other scheme is refused with an error that
// names it.
core::Result<ProxyURL> ParseProxyURL(std::string_view raw);

// The environment as the proxy choice reads it (a seam for tests; the default reads the
// process's environment).
using EnvFn = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// Whether NO_PROXY's list (comma- or space-separated names, ".suffix" or "suffix" matching the
// name and its subdomains, "*" matching all; ports ignored) names host.
bool NoProxyMatches(std::string_view list, std::string_view host);

// The proxy for a connection to host: the explicit URL when given ("direct" or "none": no proxy),
// else HTTPS_PROXY (or https_proxy) unless NO_PROXY (or no_proxy) names host. None: connect
// directly.
core::Result<std::optional<ProxyURL>> ProxyFor(std::string_view explicitURL, std::string_view host,
                                               const EnvFn& env = ProcessEnv);

// Connects to the proxy and asks it for a tunnel to host:port (CONNECT). A 407 naming a scheme
// other than Basic, wrong credentials and every other refusal are errors that say which.
core::Result<std::unique_ptr<net::TCPConn>> DialThrough(const core::Context& ctx,
                                                        const ProxyURL& proxy,
                                                        std::string_view host,
                                                        std::string_view port);

}  // namespace qd::ws
