// Test support: runs a real program with its standard streams on pipes, feeds its input,
// collects its output, signals it and waits for it with a bound (POSIX).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qd::testing {

class Process {
 public:
  // Starts program with args; env entries "NAME=value" are added to the environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {});
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);

  // Waits until the program writes text to stdout (or stderr) or the time passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, bool onStderr = false);
  // Waits for the exit; none when the time passed (the program is then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);

  pid_t Pid() const { return pid_; }
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs program to its end with the given input; kills it after the limit.
struct RunResult {
  std::optional<int> exitCode;
  std::string out, err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "", std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qd::testing
