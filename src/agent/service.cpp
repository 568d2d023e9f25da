// The service loop's messages, delays and stop rules.
#include "agent/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>

#include "agent/fatal.h"
#include "core/utf8.h"
#include "signal/signal.h"

namespace qd::agent {

const core::Error errCodeExpired{"el código de asistencia ha caducado"};
const core::Error errServerStopping{"el servidor de asistencia se está deteniendo"};

namespace {
constexpr core::Duration kFirstDelay = std::chrono::seconds(2);
constexpr core::Duration kMaxDelay = std::chrono::seconds(30);
// A code that expires sooner than this after the session began was not left unused by a person:
// the server is answering "expired" at once, and the next registration waits as after a failure.
constexpr core::Duration kQuickExpiry = std::chrono::seconds(30);

// The server refused the registration for want of room (its own or this address's): asking again
// soon would only add to the crowd, so the loop waits its longest pause at once.
bool refusedForRoom(const core::Error& err) {
  const auto* e = core::As<signal::ServerError>(err);
  return e && (e->Code == "try_later" || e->Code == "server_full");
}
}  // namespace

core::Error serveState(const core::Context& ctx, serviceState& state, const agentConfig& cfg,
                       const serviceDeps& deps) {
  const auto now = deps.now ? deps.now : [] { return core::SteadyClock::now(); };
  core::Duration delay = kFirstDelay;
  for (bool first = true;; first = false) {
    if (!first) deps.out("\n" + std::string(72, '-') + "\n");
    const core::TimePoint began = now();
    core::Error err = core::ErrorOf(deps.run(ctx, state, cfg));
    if (ctx.IsDone()) return ctx.Err();
    if (const fatalError* f = core::As<fatalError>(err)) return f->Unwrap();
    if (core::Is(err, errCodeExpired)) {
      deps.out("\nEl código ha caducado sin usarse. Se genera uno nuevo…\n");
      if (now() - began >= kQuickExpiry) {
        delay = kFirstDelay;
        continue;
      }
      if (auto st = deps.wait(ctx, delay); !st) return ctx.IsDone() ? ctx.Err() : st.error();
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    if (core::Is(err, errServerStopping)) {
      deps.out("\nEl servidor de asistencia se está reiniciando. Se vuelve a conectar…\n");
      // A server that says so right after each registration is not met again at once.
      bool quick = now() - began < kQuickExpiry;
      std::uniform_int_distribution<int> spread(0, 999);
      std::random_device rd;
      core::Duration pause = quick ? delay : std::chrono::milliseconds(spread(rd));
      if (auto st = deps.wait(ctx, pause); !st) return ctx.IsDone() ? ctx.Err() : st.error();
      delay = quick ? std::min(delay * 2, kMaxDelay) : kFirstDelay;
      continue;
    }
    if (refusedForRoom(err)) delay = kMaxDelay;
    if (err) {
      // The error may carry the server's own words.
      deps.out(fmt::format("\nNo hay conexión con el servidor de asistencia: {}\n",
                           core::PrintableUTF8(err.Message())));
      deps.out(fmt::format("Se reintenta en {} s (cierre esta ventana para salir).\n",
                           std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
      if (auto st = deps.wait(ctx, delay); !st) return ctx.IsDone() ? ctx.Err() : st.error();
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    if (state.ua) {
      deps.out("\nSesión terminada. El acceso desatendido de Norvik System sigue activo.\n");
    } else if (state.grant) {
      deps.out(
          fmt::format("\n«{}» puede volver a conectarse sin preguntarle (reconexión permitida).\n",
                      state.grant->operatorName));
      deps.out("Para retirarlo escriba r y pulse Enter, o cierre esta ventana.\n");
    } else {
      deps.out("\nSi necesita otra asistencia, dé al técnico el código de abajo.\n");
      deps.out("Si no la necesita, cierre esta ventana.\n");
    }
    delay = kFirstDelay;
  }
}

core::Error serve(const core::Context& ctx, const agentConfig& cfg, const serviceDeps& deps) {
  serviceState state;
  return serveState(ctx, state, cfg, deps);
}

}  // namespace qd::agent
