// The platform's part of the TLS client: library start-up and the system trust store.
#pragma once

#include <openssl/ssl.h>

#include "core/error.h"

namespace qd::net {

// Initialises OpenSSL once with the platform's settings.
void initOpenSSL();
// Makes the context trust what the system trusts (SSL_CERT_FILE, when set, names the roots to
// trust instead).
core::Status loadSystemRoots(SSL_CTX* ctx);

}  // namespace qd::net
