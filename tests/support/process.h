// Test support: runs a real program with its standard streams on pipes, feeds its input,
// collects its output, signals it and waits for it with a bound (POSIX).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::testing {

class Process {
 public:
  // Starts program with args; env entries "NAME=value" are added to the environment, replacing
  // inherited entries of the same name.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {});
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);

  // Waits until the program writes text to stdout (or stderr) or the time passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                     bool onStderr = false);
  // As WaitForOutput, looking only at the output from byte *from on; on success *from moves past
  // the text found, so that a test can follow a dialogue step by step.
  bool WaitForOutputFrom(size_t* from, const std::string& text, std::chrono::milliseconds limit,
                         bool onStderr = false);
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
                     const std::string& input = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// A qd-server on loopback (any free ports) keeping its state in dataDir: the process, the
// signalling URL it announced and the authority file it made. Url is empty when it did not come
// up within the limit (Error says why, with the server's output).
struct LoopbackServer {
  std::unique_ptr<Process> Proc;
  std::string Url;  // wss://127.0.0.1:PORT/ws
  std::string CA;   // dataDir + "/ca.pem"
  std::string Error;
};
LoopbackServer StartLoopbackServer(const std::string& program, const std::string& dataDir,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qd::testing
