// qd-agent run as a person would: version, help, refused options, and Ctrl+C during a retry
// wait through the real entry (the test host injects a session that cannot reach a server).
#include <gtest/gtest.h>

#include <csignal>

#include "support/process.h"

namespace {

using qd::testing::Process;
using qd::testing::RunProgram;
using namespace std::chrono_literals;

TEST(AgentProgram, VersionHelpAndRefusedOptions) {
  auto v = RunProgram(QD_AGENT_BIN, {"-version", "-fps", "30", "-v", "argumento"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "qd-agent 1.3.0\n");
  EXPECT_EQ(v.err, "");

  auto h = RunProgram(QD_AGENT_BIN, {"-h"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.out, "");
  EXPECT_NE(h.err.find("-synthetic texto"), std::string::npos) << h.err;

  for (std::vector<std::string> args : {std::vector<std::string>{"-fps", "x"}, {"-bogus"}}) {
    auto r = RunProgram(QD_AGENT_BIN, args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Uso de qd-agent:"), std::string::npos);
  }
}

TEST(AgentProgram, InterruptDuringRetryWaitEndsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Process p(QD_AGENT_HOST_BIN, {});
    ASSERT_TRUE(p.WaitForOutput("Se reintenta en 2 s", 10s)) << p.Stdout() << p.Stderr();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(10s), 0) << "signal " << sig;
    EXPECT_EQ(p.Stderr().find("Error:"), std::string::npos) << p.Stderr();
  }
}

}  // namespace
