// The portable decision of a non-blocking connect's wait.
#include "net/connect_wait.h"

#include <algorithm>

namespace qd::net {

ConnectVerdict JudgeConnect(const ConnectProbe& p) {
  if (p.woken) return ConnectVerdict::kInterrupted;
  if (p.excepted || p.soError != 0) return ConnectVerdict::kFailed;
  if (p.writable) return ConnectVerdict::kConnected;
  if (p.deadlinePassed) return ConnectVerdict::kTimedOut;
  return ConnectVerdict::kWaitMore;
}

std::chrono::milliseconds ConnectLookTimeout(std::optional<core::Duration> left) {
  if (!left) return kConnectCheckPeriod;
  // Rounded up, so that a look never ends just before the deadline and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
  return std::clamp(ms, std::chrono::milliseconds::zero(), kConnectCheckPeriod);
}

}  // namespace qd::net
