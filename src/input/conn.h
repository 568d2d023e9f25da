// The one operation through which the input side reaches the peer link: send one payload.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace qd::input {

// Satisfied by the running peer link. Send may be called from any task at any time and must not
// call back into the caller; the payload is only borrowed for the duration of the call.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual core::Status Send(std::span<const uint8_t> payload) = 0;
};

}  // namespace qd::input
