// A source/sink OpenSSL BIO whose reads and writes are given by the caller (one of our sockets,
// or a descriptor): the TLS records then travel the caller's way, with its flags (MSG_NOSIGNAL)
// and its error handling. Flushing succeeds; every other control is unsupported.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

namespace qd::net {

using BioWriteFn = int (*)(BIO* b, const char* data, size_t len, size_t* written);
using BioReadFn = int (*)(BIO* b, char* data, size_t len, size_t* got);

// A new method (made once by each user and kept for the life of the process).
BIO_METHOD* NewTransportBioMethod(const char* name, BioWriteFn write, BioReadFn read);

}  // namespace qd::net
