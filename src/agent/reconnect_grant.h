// The reconnect grant: the permission for one technician to come back without being asked,
// held by the service loop while the agent runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd::agent {

struct reconnectGrant {
  std::array<uint8_t, 16> secret{};  // from the cryptographic random source
  std::string operatorName;          // the technician's name at the time of the grant
  bool control = false;              // whether the returning technician gets remote control

  // Whether a join request's auth text carries the secret (32 lower-case hex digits).
  // Compares in constant time.
  bool matches(std::string_view auth) const;
};

// The unattended state of the unattended mode.
struct uaState;

}  // namespace qd::agent
