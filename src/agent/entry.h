// The agent's entry: options, version, root context, mode choice, and the exit codes
// 0 (normal end or cancellation), 1 (an error, after the final wait) and 2 (refused option,
// declined installation).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "agent/config.h"
#include "agent/service.h"
#include "core/chan.h"
#include "core/console.h"
#include "core/context.h"

namespace qd::agent {

// Everything the entry reaches outside itself; tests replace parts of it.
struct entryDeps {
  sessionFn run;  // one session
  waitFn wait;    // the service loop's retry wait
  std::function<core::Status(const core::Context&, const std::string&, const agentConfig&)>
      installUnattended;
  std::function<core::Status()> uninstallUnattended;
  std::function<core::Status(const core::Context&, const agentConfig&)> runUnattended;
  std::function<void()> startLines;                    // starts the console line reader
  core::Chan<std::string> lines;                       // the queue it fills
  core::TextSink out;                                  // standard output
  core::TextSink err;                                  // standard error
  core::Duration exitWait = std::chrono::minutes(10);  // the final wait's limit
  // SIGINT/SIGTERM (console events) cancel the root context; the console starts no selection
  bool handleInterrupts = true;
};

// The real program's dependencies.
entryDeps programDeps();

// Runs the program on the arguments after its name; returns the exit code.
int agentMain(std::span<const std::string> args, const entryDeps& deps);

}  // namespace qd::agent
