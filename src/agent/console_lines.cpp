// The console line reader and the final wait.
#include "agent/console_lines.h"

#include <mutex>

#include "core/detached.h"
#include "core/select.h"
#include "core/utf8.h"

namespace qd::agent {

core::Chan<std::string> consoleLines() {
  static const core::Chan<std::string> lines(0);
  return lines;
}

void startLines() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The reader lives until input ends or the process exits; it holds its own handle of
    // the queue, so nothing it uses is destroyed under it.
    // Without a thread to be had, no line ever arrives: the session's other ends go on.
    core::StartDetached([lines = consoleLines()] { readLines(readStdin, lines); });
  });
}

void readLines(const readFn& read, core::Chan<std::string> out) {
  auto hand = [&](std::string_view raw) {
    return static_cast<bool>(out.Send(core::ToLowerUTF8(core::TrimSpace(raw))));
  };
  std::string pending;
  char buf[4096];
  for (;;) {
    auto n = read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) {
      if (!pending.empty()) hand(pending);
      out.Close();
      return;
    }
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!hand(std::string_view(pending).substr(start, nl + 1 - start))) return;
    }
    pending.erase(0, start);
  }
}

void waitBeforeExit(const std::function<void()>& start, core::Chan<std::string> lines,
                    const core::TextSink& out, core::Duration limit, const core::Context& ctx) {
  start();
  out("\nPulse Enter para cerrar esta ventana…");
  core::Chan<std::string>::RecvCase line(lines);
  core::TimerCase timeout = core::TimerCase::After(limit);
  core::EventCase done(ctx.Done());
  core::Select({&line, &timeout, &done});
}

}  // namespace qd::agent
