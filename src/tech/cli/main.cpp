// qd-tech's entry: standard input as a queue of lines, Ctrl+C and termination requests as the
// root context's cancellation, then the program.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/console.h"
#include "core/detached.h"
#include "tech/cli/program.h"
#ifdef QD_TECH_WEB
#include "tech/web/program.h"
#endif

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qd;
  std::vector<std::string> args(argv + 1, argv + argc);
  core::Context root = core::Context::Background().WithCancel();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // A signal handler may only set a flag; this task turns it into the root's cancellation.
  std::jthread watcher([root](std::stop_token st) {
    while (!st.stop_requested()) {
      if (interrupted.load()) {
        root.Cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  core::Chan<std::string> lines(64);
  // The reader blocks in the read of standard input, which nothing can wake: it is left to end
  // with the process.
  const bool reading = core::StartDetached([lines] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!lines.Send(line)) return;
    }
    lines.Close();
  });
  if (!reading) lines.Close();  // no thread to read with: standard input counts as ended
  tech::cli::Streams io{.Out = core::WriteStdout,
                        .Err = core::WriteStderr,
                        .Lines = lines,
                        .Root = root,
                        .DefaultServer = QD_DEFAULT_SERVER,
                        .Web = nullptr};
#ifdef QD_TECH_WEB
  io.Web = tech::web::Main;
#endif
  const int code = tech::cli::Main(args, io);
  std::fflush(stdout);
  return code;
}
