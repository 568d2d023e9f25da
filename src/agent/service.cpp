// The service loop's messages, delays and stop rules.
#include "agent/service.h"

#include <algorithm>
#include <random>
#include <string>

#include <fmt/format.h>

#include "agent/fatal.h"

namespace qd::agent {

const core::Error errCodeExpired{"el código de asistencia ha caducado"};
const core::Error errServerStopping{"el servidor de asistencia se está deteniendo"};

namespace {
constexpr core::Duration kFirstDelay = std::chrono::seconds(2);
constexpr core::Duration kMaxDelay = std::chrono::seconds(30);
}  // namespace

core::Error serveState(const core::Context& ctx, serviceState& state, const agentConfig& cfg,
                       const serviceDeps& deps) {
  core::Duration delay = kFirstDelay;
  for (bool first = true;; first = false) {
    if (!first) deps.out("\n" + std::string(72, '-') + "\n");
    core::Error err = core::ErrorOf(deps.run(ctx, state, cfg));
    if (ctx.IsDone()) return ctx.Err();
    if (const fatalError* f = core::As<fatalError>(err)) return f->Unwrap();
    if (core::Is(err, errCodeExpired)) {
      deps.out("\nEl código ha caducado sin usarse. Se genera uno nuevo…\n");
      delay = kFirstDelay;
      continue;
    }
    if (core::Is(err, errServerStopping)) {
      deps.out("\nEl servidor de asistencia se está reiniciando. Se vuelve a conectar…\n");
      std::uniform_int_distribution<int> spread(0, 999);
      std::random_device rd;
      auto pause = std::chrono::milliseconds(spread(rd));
      if (auto st = deps.wait(ctx, pause); !st) return ctx.IsDone() ? ctx.Err() : st.error();
      delay = kFirstDelay;
      continue;
    }
    if (err) {
      deps.out(fmt::format("\nNo hay conexión con el servidor de asistencia: {}\n", err));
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
