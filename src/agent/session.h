// One session of the service loop: connect and register, show the code, let a technician in
// (session_setup) and run the approved session (session_runtime). Everything the session reaches
// outside itself comes through sessionIO, so tests drive it with their own console and server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/inject_switch.h"
#include "agent/open_capturer.h"
#include "agent/service.h"
#include "capture/pointer.h"
#include "core/chan.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "signal/signal.h"

namespace qd::agent {

struct sessionIO {
  core::TextSink out;                       // the dialogue (standard output)
  core::Chan<std::string> lines;            // the console lines (consoleLines)
  screenFactory screen;                     // the platform's screen capturer
  injectorFactory injector;                 // the platform's desktop injector
  std::function<void(std::string)> notify;  // the desktop notice; never blocks
  std::function<std::string()> hostName;    // the computer's name, empty when unknown
  std::function<std::string()> userName;    // the person's user name, empty when unknown
  std::function<std::chrono::system_clock::time_point()> now;  // the wall clock
  signal::Settings signalSettings;  // TLS settings of the signalling connection
  core::Duration endPause = std::chrono::milliseconds(200);  // after "end" when quitting
  // The platform's pointer shape source; absent: no shapes are sent.
  std::function<core::Result<std::unique_ptr<capture::PointerSource>>()> pointer;
};

// The program's: standard output, consoleLines, the platform's factories and notice.
sessionIO programIO();

// One attended or unattended session of the program (runSession with programIO).
core::Status run(const core::Context& ctx, serviceState& state, agentConfig cfg);

// One session with these dependencies.
core::Status runSession(const core::Context& ctx, serviceState& state, const agentConfig& cfg,
                        const sessionIO& io);

}  // namespace qd::agent
