// Randomness and hashing of the server (OpenSSL).
#include "server/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/encoding.h"

namespace qd::server {

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  // EVP_Digest sets n to the digest's real length, 32 bytes for SHA-256, so only that part of the
  // larger buffer is encoded, giving 64 characters.
  return core::HexEncode(std::span<const uint8_t>(md, n));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return core::HexEncode(std::span<const uint8_t>(md, n));
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result has two characters per random byte, so 16 bytes give a string of 32.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) {
    // The process cannot work safely without randomness; there is no sound fallback.
    std::abort();
  }
  return core::HexEncode(b);
}

std::string RandomCode() {
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    // Rejection sampling keeps the codes uniform.
    constexpr uint32_t kSpan = 900000000u;
    // The bound works out to 3600000000, four whole spans; a draw at or above it is repeated,
    // since the partial fifth span would favour low remainders.
    if (v >= UINT32_MAX - (UINT32_MAX % kSpan)) continue;
    // For example, v = 900000007 leaves 7 and gives 100000007.
    return std::to_string(100000000u + v % kSpan);
  }
}

}  // namespace qd::server
