// POSIX trust store: OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
#include <openssl/err.h>

#include "net/tls_platform.h"

namespace qd::net {

void initOpenSSL() { OPENSSL_init_ssl(0, nullptr); }

core::Status loadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return core::Fail(core::Error("tls: no se pudo cargar el almacén de certificados del sistema"));
  }
  return {};
}

}  // namespace qd::net
