// What the portable UDP code needs of the platform's sockets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace qd::net {

// The first IPv4 address of a host name or literal (blocking lookup).
core::Result<std::array<uint8_t, 4>> lookupIPv4(const std::string& host);

}  // namespace qd::net
