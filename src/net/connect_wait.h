// The decision of a wait for a non-blocking connect, kept apart from the sockets so that it is
// the same on every platform and testable without one: some Windows releases never report a
// refused connect to WSAPoll, so the Windows wait looks with select (failure in the exception
// set) and also reads SO_ERROR at least every kConnectCheckPeriod.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.h"

namespace qd::net {

// The longest single look before SO_ERROR is read again.
inline constexpr std::chrono::milliseconds kConnectCheckPeriod{100};

// What one look at a connecting socket found.
struct ConnectProbe {
  bool woken = false;           // the socket's wake-up fired (it was interrupted)
  bool writable = false;        // reported writable
  bool excepted = false;        // reported in the exception set (a failed connect)
  int soError = 0;              // SO_ERROR read after the look
  bool deadlinePassed = false;  // the caller's deadline is behind us
};

enum class ConnectVerdict { kConnected, kFailed, kInterrupted, kTimedOut, kWaitMore };

// An interruption wins; then a failure, however it was reported; then a writable socket; then
// the deadline.
ConnectVerdict JudgeConnect(const ConnectProbe& p);

// How long the next look may wait: the time left before the deadline (none: no deadline), at
// most kConnectCheckPeriod, never negative.
std::chrono::milliseconds ConnectLookTimeout(std::optional<core::Duration> left);

}  // namespace qd::net
