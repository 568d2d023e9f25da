// What the unattended package asks of the platform (posix/ and win/ hold the two forms).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/error.h"

namespace qd::unattended {

// The user's per-user configuration folder: the shell's roaming application-data folder on Windows
// (an absolute path on a local disk); on Linux $XDG_CONFIG_HOME when
// it is an absolute path, else $HOME/.config. An error when the platform cannot tell.
core::Result<std::string> userConfigBase();

// This process's number.
int64_t currentPID();

// The local calendar time of t and the zone's offset from UTC in seconds at that moment.
struct localTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
localTime localTimeOf(std::time_t t);

}  // namespace qd::unattended
