// The one operation through which the video sender, the input controller and the clipboard
// synchronisation reach the running peer link: send one payload.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace qd::core {

// Satisfied by the running peer link. Send may be called from any task at any time and must not
// call back into the caller; the payload is only borrowed for the duration of the call (the link
// seals the bytes before returning, so the caller may reuse them afterwards).
class PayloadConn {
 public:
  virtual ~PayloadConn() = default;
  virtual Status Send(std::span<const uint8_t> payload) = 0;
};

}  // namespace qd::core
