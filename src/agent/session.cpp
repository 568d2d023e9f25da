// One session: the signalling connection for its whole life, registration and admission, then
// the approved session; the connection is closed on every way out.
#include "agent/session.h"

#include "agent/console_lines.h"
#include "agent/install_platform.h"
#include "agent/platform.h"
#include "agent/session_runtime.h"
#include "agent/session_setup.h"
#include "capture/screen.h"
#include "core/defer.h"
#include "input/platform_injector.h"

namespace qd::agent {

sessionIO programIO() {
  sessionIO io;
  io.out = core::WriteStdout;
  io.lines = consoleLines();
  io.screen = capture::NewScreenCapturer;
  io.injector = input::NewInjector;
  io.pointer = capture::NewPointerSource;
  io.notify = notify;
  io.hostName = hostName;
  io.userName = userName;
  io.now = [] { return std::chrono::system_clock::now(); };
  return io;
}

core::Status runSession(const core::Context& ctx, serviceState& state, const agentConfig& cfg,
                        const sessionIO& io) {
  io.out("Asistel · Norvik System — desarrollado por Quillon\n\n");
  io.out("Conectando con el servidor de asistencia…\n");
  signal::Settings settings = io.signalSettings;
  if (!cfg.proxy.empty()) settings.Proxy = cfg.proxy;
  auto sig = signal::Signal::Dial(ctx, cfg.server, &settings);
  if (!sig) return core::Fail(sig.error());
  // Close 1000 and the reader's end, whatever way the session ends.
  core::Defer closeSignal([&] { (void)(*sig)->Close(); });
  if (auto st = registerAgent(ctx, **sig, state, cfg, io); !st) return st;
  auto ok = admit(ctx, **sig, state, cfg, io);
  if (!ok) return core::Fail(ok.error());
  return runApproved(ctx, **sig, state, cfg, io, *ok);
}

core::Status run(const core::Context& ctx, serviceState& state, agentConfig cfg) {
  static const sessionIO io = programIO();
  return runSession(ctx, state, cfg, io);
}

}  // namespace qd::agent
