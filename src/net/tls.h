// TLS client over a TCP connection (OpenSSL): the platform's trust store unless the
// configuration names its own roots, SNI, and a check that the certificate names the host.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "net/net.h"

namespace qd::net {

struct TLSConfig {
  // The name the certificate must carry (a DNS name or an IP literal); also sent as SNI when
  // it is a name. Required: a handshake without a name to check is refused.
  std::string ServerName;
  // PEM certificates to trust instead of the system store; empty means the system store
  // (on POSIX systems OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR; on
  // Windows the system verifies the chain and the name, unless SSL_CERT_FILE names roots).
  std::string RootCAsPEM;
};

// Runs the client handshake on tcp under the context and returns the encrypted stream. On
// failure the TCP connection is closed; a context that ends first yields its Err().
core::Result<std::unique_ptr<Stream>> TLSClient(const core::Context& ctx,
                                                std::unique_ptr<TCPConn> tcp, const TLSConfig& cfg);

}  // namespace qd::net
