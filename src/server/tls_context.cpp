// The server's TLS context: protocol floor, buffer and ticket settings, and the certificate pair.
#include "server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qd::server {

namespace ssl = boost::asio::ssl;

core::Result<std::shared_ptr<ssl::context>> NewServerTLS(const std::string& certFile,
                                                         const std::string& keyFile) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections are the common case (agents waiting for a technician): let OpenSSL free
  // each connection's record buffers while nothing is in flight.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // No client resumes a session (each dial makes a new connection with a full handshake), so
  // session tickets would only cost CPU on both ends (two per TLS 1.3 handshake, about a tenth of
  // the server's handshake) and session cache memory. Without them the server sends nothing after
  // the client's Finished: clients set TCP_NODELAY, or their first request waits for its ACK.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(certFile, ec);
  if (ec) return core::Fail(core::Errorf("servidor: certificado {}: {}", certFile, ec.message()));
  tls->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return core::Fail(core::Errorf("servidor: clave {}: {}", keyFile, ec.message()));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return core::Fail(
        core::Errorf("servidor: la clave {} no es la del certificado {}", keyFile, certFile));
  }
  return tls;
}

}  // namespace qd::server
