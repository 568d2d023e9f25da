// Matching a returning technician's credential against the grant.
#include "agent/reconnect_grant.h"

namespace qd::agent {

bool reconnectGrant::matches(std::string_view auth) const {
  static constexpr char kHex[] = "0123456789abcdef";
  if (auth.size() != secret.size() * 2) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned>(auth[2 * i] ^ kHex[secret[i] >> 4]);
    diff |= static_cast<unsigned>(auth[2 * i + 1] ^ kHex[secret[i] & 0xF]);
  }
  return diff == 0;
}

}  // namespace qd::agent
