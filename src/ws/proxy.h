// Web proxies for the client's connections: which proxy a URL goes through (an explicit proxy URL,
// else HTTPS_PROXY/https_proxy unless NO_PROXY/no_proxy names the host, else the system's
// settings), and a tunnel through it with HTTP CONNECT, Basic credentials taken from the proxy URL.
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

// The user's proxy settings as the system keeps them (on Windows, WinHTTP's view of the user's
// Internet settings: automatic detection, the configuration script, the fixed proxy and its
// exceptions).
struct SystemProxySettings {
  bool AutoDetect = false;  // look for a configuration script on the network (WPAD)
  std::string ConfigURL;    // the configuration script's address; empty: none
  std::string Proxy;        // "host:port", or per scheme "http=host:port;https=host:port"
  std::string Bypass;       // exceptions: "<local>;*.example;10.*"
};

// Where the system's settings come from (a seam for tests). Settings gives none where the system
// has no such settings (everywhere but Windows). Script runs detection and the configuration
// script for targetURL (WinHttpGetProxyForUrl): the proxies it names ("host:port; …"), empty
// for a direct connection, an error when neither found a script that answered.
struct SystemProxy {
  std::function<std::optional<SystemProxySettings>()> Settings;
  std::function<core::Result<std::string>(std::string_view targetURL, const SystemProxySettings&)>
      Script;
};
// This platform's settings (WinHTTP on Windows; none elsewhere).
SystemProxy PlatformSystemProxy();

// The connection a proxy is chosen for.
struct ProxyTarget {
  std::string_view Scheme;  // "wss" or "ws"
  std::string_view Host, Port;
};

// The proxy the system's settings give for target: the script's first proxy when detection or
// the configuration script answered ("DIRECT": none), else the fixed proxy for the target's
// scheme unless an exception, or the implicit one for loopback names, covers the host.
core::Result<std::optional<ProxyURL>> SystemProxyFor(const SystemProxy& system,
                                                     const ProxyTarget& target);

// Whether the system's exception list (entries separated by ";", "," or spaces; "*" matches any
// run of characters; "<local>" matches names without a dot; a scheme and a port are ignored)
// names host.
bool BypassMatches(std::string_view list, std::string_view host);

// Whether NO_PROXY's list (comma- or space-separated names, ".suffix" or "suffix" matching the
// name and its subdomains, "*" matching all; ports ignored) names host.
bool NoProxyMatches(std::string_view list, std::string_view host);

// What the proxy choice reads besides the explicit URL.
struct ProxySources {
  EnvFn Env = ProcessEnv;
  SystemProxy System = PlatformSystemProxy();
};

// The proxy for a connection to target: the explicit URL when given ("direct" or "none": no
// proxy), else HTTPS_PROXY (or https_proxy) unless NO_PROXY (or no_proxy) names the host, else
// (NO_PROXY not naming the host either) the system's settings. None: connect directly.
core::Result<std::optional<ProxyURL>> ProxyFor(std::string_view explicitURL,
                                               const ProxyTarget& target,
                                               const ProxySources& sources = {});

// Connects to the proxy and asks it for a tunnel to host:port (CONNECT). A 407 naming a scheme
// other than Basic, wrong credentials and every other refusal are errors that say which.
core::Result<std::unique_ptr<net::TCPConn>> DialThrough(const core::Context& ctx,
                                                        const ProxyURL& proxy,
                                                        std::string_view host,
                                                        std::string_view port);

}  // namespace qd::ws
