// Start-up in order: options, -version, root context, configuration, mode, outcome.
#include "agent/entry.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include "agent/build_config.h"
#include "agent/console_lines.h"
#include "agent/interrupt.h"
#include "agent/modes.h"
#include "agent/platform.h"
#include "agent/session.h"
#include "core/utf8.h"

namespace qd::agent {

entryDeps programDeps() {
  entryDeps d;
  d.run = run;
  d.wait = core::SleepFor;
  d.installUnattended = installUnattended;
  d.uninstallUnattended = uninstallUnattended;
  d.runUnattended = runUnattended;
  d.startLines = startLines;
  d.lines = consoleLines();
  d.out = core::WriteStdout;
  d.err = core::WriteStderr;
  return d;
}

int agentMain(std::span<const std::string> args, const entryDeps& deps) {
  // Before any other use of OpenSSL: never read a configuration file. The library's built-in
  // configuration folder is a Linux path, which on Windows names a folder on the current drive
  // where anyone could plant one.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  parseResult parsed = parseCommandLine(args);
  switch (parsed.outcome) {
    case parseOutcome::kHelp:
      deps.err(parsed.usage);
      return 0;
    case parseOutcome::kError:
      deps.err(parsed.problem + "\n" + parsed.usage);
      return 2;
    case parseOutcome::kRun:
      break;
  }
  const commandLine& cmd = parsed.cmd;
  if (cmd.version) {
    deps.out(fmt::format("qd-agent {}\n", kVersion));
    return 0;
  }

  core::Context root = core::Context::Background().WithCancel();
  std::optional<interruptHandler> interrupts;
  std::optional<consoleSelectionOff> noSelection;  // the program's console, restored at the end
  if (deps.handleInterrupts) {
    interrupts.emplace(root);
    noSelection.emplace();
  }
  const agentConfig& cfg = cmd.cfg;

  core::Status result;
  bool installing = false;
  if (cmd.install) {
    installing = true;
    result = deps.installUnattended(root, cmd.techKey, cfg);
  } else if (cmd.uninstall) {
    result = deps.uninstallUnattended();
  } else if (cmd.unattended) {
    deps.startLines();
    result = deps.runUnattended(root, cfg);
  } else {
    deps.startLines();
    serviceDeps sd{deps.run, deps.wait, deps.out, nullptr};
    result = core::Fail(serve(root, cfg, sd));
  }
  if (interrupts) interrupts->modeFinished();

  core::Error err = core::ErrorOf(result);
  if (installing && core::Is(err, errInstallCancelled)) return 2;
  bool cancelled = root.IsDone() && core::Is(err, root.Err());
  if (err && !cancelled) {
    deps.err(fmt::format("\nError: {}\n", core::PrintableUTF8(err.Message())));
    // An interrupt during the wait (or before it) closes the window at once.
    waitBeforeExit(deps.startLines, deps.lines, deps.out, deps.exitWait, root);
    return 1;
  }
  return 0;  // the interrupt handling stops when `interrupts` goes out of scope
}

}  // namespace qd::agent
