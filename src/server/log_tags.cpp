// The keyed hash of support codes for log lines.
#include "server/log_tags.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <span>

#include "core/encoding.h"

namespace qd::server {
namespace {

// Draws 32 random bytes on the first CodeTag call and keeps them as the HMAC key; the static's
// initialisation runs once even when threads race. Tags from different processes therefore cannot
// be compared.
const std::array<unsigned char, 32>& processKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();  // as RandomHex
    return k;
  }();
  return key;
}

}  // namespace

std::string CodeTag(std::string_view code) {
  const auto& key = processKey();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(code.data()), code.size(), md, &n);
  // Only 4 of the digest's 32 bytes are kept, so two codes can, rarely, share a tag.
  return "#" + core::HexEncode(std::span<const uint8_t>(md, 4));
}

}  // namespace qd::server
