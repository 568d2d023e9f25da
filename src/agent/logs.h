// The agent's diagnostic logs: "[red] " for the peer link, "[control] " for input, clipboard
// and monitor selection. Silent unless -v.
#pragma once

#include "core/log.h"

namespace qd::agent {

inline core::LogFn netLog(bool verbose) {
  return verbose ? core::PrefixLogger("[red] ") : core::NopLogger();
}

inline core::LogFn controlLog(bool verbose) {
  return verbose ? core::PrefixLogger("[control] ") : core::NopLogger();
}

}  // namespace qd::agent
