// The platform's part of the TLS client: library start-up and the system trust store.
#pragma once

#include <openssl/ssl.h>

#include "core/error.h"

namespace qd::net {

// Initialises OpenSSL once with the platform's settings.
void initOpenSSL();
// Fills the context's certificate store with the system's trusted roots.
core::Status loadSystemRoots(SSL_CTX* ctx);

}  // namespace qd::net
