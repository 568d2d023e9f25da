// Randomness and hashing shared by the hub, the relay table and the Redis state: how the server
// draws its tokens and codes and how it keeps and signs secrets.
#pragma once

#include <string>
#include <string_view>

namespace qd::server {

// Random bytes as lower-case hexadecimal (a cryptographic source).
std::string RandomHex(size_t bytes);
// A support code: nine digits, uniform over 100000000..999999999 (a cryptographic source).
std::string RandomCode();
// SHA-256 of s as lower-case hexadecimal: how secrets are kept.
std::string Sha256Hex(std::string_view s);
// HMAC-SHA256 of data under key, as lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// Equal strings, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qd::server
