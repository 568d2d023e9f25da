// The Windows agent (cross-built, run under Wine) against the Linux agent: the same bytes on
// standard output and error and the same exit codes for the same arguments and input, and Ctrl+C
// during the retry wait ending the program through the console control handler.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/process.h"

namespace {

using qd::testing::Process;
using qd::testing::RunProgram;
using namespace std::chrono_literals;

// Wine's first start of a program in a cold prefix takes seconds.
constexpr auto kWineLimit = 90s;

std::vector<std::string> underWine(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

class WindowsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* exe : {QD_WIN_AGENT_BIN, QD_WIN_AGENT_HOST_BIN}) {
      ASSERT_TRUE(std::filesystem::exists(exe)) << exe << " is missing: build the windows preset";
    }
  }
};

TEST_F(WindowsAgent, SameBytesAndExitCodesAsLinuxAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;  // the Linux agent's, so that two equal failures cannot pass
  };
  const Case cases[] = {
      {{"-version", "-fps", "30", "-v", "argumento"}, "", 0},
      {{"-h"}, "", 0},
      {{"-fps", "x"}, "", 2},
      {{"-bogús"}, "", 2},  // a non-ASCII argument comes back in the same UTF-8 bytes
      // The dialogue's error line and final wait: unattended mode where nothing is installed;
      // input closed from the start, then a line ending in CR LF.
      {{"-desatendido"}, "", 1},
      {{"-desatendido", "-name", "Equipo de José"}, "Sí\r\n", 1},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0];
    auto native = RunProgram(QD_AGENT_BIN, c.args, c.input);
    ASSERT_EQ(native.exitCode, c.exitCode) << what << native.err;
    auto win = RunProgram(QD_WINE, underWine(QD_WIN_AGENT_BIN, c.args), c.input, kWineLimit);
    EXPECT_EQ(win.exitCode, native.exitCode) << what << "\n" << win.err;
    EXPECT_EQ(win.out, native.out) << what;
    EXPECT_EQ(win.err, native.err) << what;
  }
}

TEST_F(WindowsAgent, InterruptDuringRetryWaitEndsThroughControlHandler) {
  Process p(QD_WINE, {QD_WIN_AGENT_HOST_BIN});
  ASSERT_TRUE(p.WaitForOutput("Se reintenta en 2 s", kWineLimit)) << p.Stdout() << p.Stderr();
  // Wine delivers SIGINT as CTRL_C_EVENT; without the handler the program would end with the
  // platform's Ctrl+C status instead of 0.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_EQ(p.Stderr().find("Error:"), std::string::npos) << p.Stderr();
}

}  // namespace
