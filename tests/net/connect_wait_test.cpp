// The decision of the connect wait: every way a failure can be reported ends the wait as a
// failure (the socket's error alone included, which is all some Windows releases give), and no
// single look outlasts the period after which the socket's error is read again.
#include "net/connect_wait.h"

#include <gtest/gtest.h>

namespace qd::net {
namespace {

using namespace std::chrono_literals;
using V = ConnectVerdict;

constexpr int kRefused = 10061;  // WSAECONNREFUSED; any non-zero error reads the same

TEST(ConnectWait, JudgesEveryReport) {
  struct Case {
    const char* name;
    ConnectProbe probe;
    ConnectVerdict want;
  };
  const Case cases[] = {
      {"nothing yet", {}, V::kWaitMore},
      {"writable", {.writable = true}, V::kConnected},
      {"exception set without an error", {.excepted = true}, V::kFailed},
      {"error read while no look reports it", {.soError = kRefused}, V::kFailed},
      {"writable and failed",
       {.writable = true, .excepted = true, .soError = kRefused},
       V::kFailed},
      {"writable with an error", {.writable = true, .soError = kRefused}, V::kFailed},
      {"woken while connected", {.woken = true, .writable = true}, V::kInterrupted},
      {"woken while failed",
       {.woken = true, .excepted = true, .soError = kRefused},
       V::kInterrupted},
      {"deadline with nothing", {.deadlinePassed = true}, V::kTimedOut},
      {"deadline but connected", {.writable = true, .deadlinePassed = true}, V::kConnected},
      {"deadline but refused", {.soError = kRefused, .deadlinePassed = true}, V::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JudgeConnect(c.probe), c.want) << c.name;
  }
}

TEST(ConnectWait, LooksNeverOutlastTheCheckPeriodNorTheDeadline) {
  struct Case {
    std::optional<core::Duration> left;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, kConnectCheckPeriod},  // no deadline: the error is still read each period
      {10s, kConnectCheckPeriod},
      {30ms, 30ms},
      {500us, 1ms},  // rounded up: a look that ended before the deadline would spin
      {0ms, 0ms},
      {-5ms, 0ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectLookTimeout(c.left), c.want)
        << (c.left ? std::chrono::duration_cast<std::chrono::microseconds>(*c.left).count() : -1);
  }
}

}  // namespace
}  // namespace qd::net
