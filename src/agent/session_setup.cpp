// Registration, the code box, the wait for a request and the decision on it.
#include "agent/session_setup.h"

#include <fmt/format.h>

#include <thread>

#include "agent/fatal.h"
#include "agent/session_text.h"
#include "agent/ua_state.h"
#include "core/select.h"
#include "core/utf8.h"

namespace qd::agent {

namespace {
// The join request's texts come from the technician: shown without control characters.
std::string shown(std::string_view peerText) { return core::PrintableUTF8(peerText); }

// The configuration of the unattended mode went away while it ran (a removal that could not
// stop it): the request is refused and the mode ends.
const core::Error errUninstalled{"el acceso desatendido se ha desinstalado en este usuario"};
}  // namespace

std::string unattendedRefusal(const signal::JoinRequest& req) {
  return fmt::format(
      "Petición de «{}» (IP {}) RECHAZADA: en modo desatendido solo entra el técnico de {} con "
      "su llave.\n",
      shown(req.OperatorName), shown(req.OperatorAddr), "Norvik System");
}

std::string grantRefusal(const signal::JoinRequest& req) {
  return fmt::format("La reconexión de «{}» (IP {}) no se pudo comprobar: sesión terminada.\n",
                     shown(req.OperatorName), shown(req.OperatorAddr));
}

// With no configured name and no io.hostName set, the result is an empty string, and registerAgent
// sends it as it is.
std::string visibleName(const agentConfig& cfg, const sessionIO& io) {
  if (!cfg.name.empty()) return cfg.name;
  return io.hostName ? io.hostName() : std::string();
}

// The code and reclaim token of the previous registration go out with the new one. The state
// changes only after a success, so a failed attempt keeps both for the next try.
core::Status registerAgent(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                           const agentConfig& cfg, const sessionIO& io) {
  const std::string name = visibleName(cfg, io);
  auto reg =
      state.ua ? sig.RegisterDevice(ctx, name, "windows", state.code, state.reclaim,
                                    state.ua->techKey, io.userName ? io.userName() : std::string())
               : sig.RegisterClientKeep(ctx, name, state.code, state.reclaim);
  if (!reg) return core::Fail(reg.error());
  // A failed write leaves the remembered code as it was: the next registration writes again.
  if (state.ua) (void)state.ua->remember(reg->Code, reg->Reclaim);
  // Compared before state.code is overwritten; afterwards the two would be equal every time, and a
  // grant given under the old code would outlive it.
  const bool same = reg->Code == state.code;
  state.code = reg->Code;
  state.reclaim = reg->Reclaim;
  if (!same) state.grant.reset();
  io.out(codeBox({.code = reg->Code,
                  .same = same,
                  .unattended = static_cast<bool>(state.ua),
                  .expiresAt = reg->ExpiresAt,
                  .now = io.now()}));
  return {};
}

// The blocking wait runs on its own thread, so that this loop can serve the console at the same
// time. The function returns only once that thread has delivered its outcome, so the join in the
// jthread's destructor has next to nothing left to wait for.
core::Result<signal::JoinRequest> waitRequest(const core::Context& ctx, signal::Signal& sig,
                                              serviceState& state, const sessionIO& io) {
  // The single slot lets TrySend succeed while the loop is busy with a console line. Without it
  // the outcome could be dropped and the loop would wait for good.
  core::Chan<core::Result<signal::JoinRequest>> outcome(1);
  std::jthread waiter([&sig, ctx, outcome] { outcome.TrySend(sig.WaitJoinRequest(ctx)); });
  bool reading = true;
  for (;;) {
    core::Chan<core::Result<signal::JoinRequest>>::RecvCase res(outcome);
    core::Chan<std::string>::RecvCase line(io.lines);
    // The outcome comes first in both forms, so index 0 means the same with or without the
    // console. Once input has ended its channel must stay out of the selection: being closed, it
    // would be ready at once on each pass and the loop would spin.
    size_t which = reading ? core::Select({&res, &line}) : core::Select({&res});
    if (which == 0) return std::move(*res.value);
    if (!line.value) {
      reading = false;  // input ended: just wait for the outcome
      continue;
    }
    // Other lines are read and dropped, so a "c" taken here does not answer the question askAccess
    // puts later.
    if (*line.value == "r") revokeWhileWaiting(state.grant, io.out);
  }
}

std::pair<bool, bool> askAccess(const core::Context& ctx, const signal::JoinRequest& req,
                                const sessionIO& io) {
  io.out(fmt::format("El técnico «{}» (IP {}) solicita acceso a este equipo.\n",
                     shown(req.OperatorName), shown(req.OperatorAddr)));
  if (req.Verified) io.out("  (nombre verificado por el servicio de asistencia)\n");
  io.out("  c = ver su pantalla Y CONTROLAR su ratón y teclado\n");
  io.out("  v = solo ver su pantalla\n");
  io.out("  n = rechazar\n");
  io.out("Escriba su elección y pulse Enter [c/v/N]: ");
  // Ended input or a cancelled context counts as a refusal, as does an empty line or any text
  // other than the exact letters below; "s" is taken like "v".
  auto answer = io.lines.Recv(ctx);
  if (!answer) return {false, false};
  if (*answer == "c") return {true, true};
  if (*answer == "v" || *answer == "s") return {true, false};
  return {false, false};
}

// Exactly one party decides on a request: the guard when state.ua is set, else a matching grant,
// else the person. A refusal or an approval that yields no session goes back to waiting under the
// same registration; a failed wait or a failed Reject ends the function.
core::Result<approval> admit(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                             const agentConfig& cfg, const sessionIO& io) {
  for (;;) {
    auto req = waitRequest(ctx, sig, state, io);
    if (!req) {
      // The end reason is looked at before the error of the wait, so that the caller can tell an
      // expired code or a stopping server from other failures.
      if (sig.EndReason() == "expired") return core::Fail(errCodeExpired);
      if (sig.EndReason() == "server_stopping") return core::Fail(errServerStopping);
      return core::Fail(req.error());
    }
    const std::string who = shown(req->OperatorName);
    bool approved = false, control = false, holder = false;
    std::optional<std::array<uint8_t, 16>> byGrant;
    // Checked for each request, before the guard, because the removal may have happened during a
    // long wait. The result of Reject does not matter here, since the mode ends either way.
    if (state.ua && !state.ua->stillInstalled()) {
      (void)sig.Reject(ctx);
      return core::Fail(makeFatal(errUninstalled));
    }
    if (state.ua) {
      if (state.ua->guard->Allow(state.code, req->Auth, io.now())) {
        approved = control = true;
        io.out(fmt::format("{} «{}» se conecta a este equipo (acceso desatendido).\n",
                           "Norvik System", who));
        if (cfg.synthetic.empty() && io.notify) {
          io.notify(fmt::format(
              "{} («{}») se ha conectado a este equipo para darle soporte (acceso "
              "desatendido).\n\nPara quitar este acceso: Desinstalar acceso desatendido.",
              "Norvik System", who));
        }
      } else {
        io.out(unattendedRefusal(*req));
        if (auto st = sig.Reject(ctx); !st) return core::Fail(st.error());
        continue;
      }
    } else if (grantMatches(state.grant, req->Auth)) {
      approved = holder = true;
      control = state.grant->control;
      byGrant = state.grant->secret;
      io.out(fmt::format(
          "«{}» vuelve a conectarse (reconexión permitida por usted; r = retirarla).\n", who));
    } else {
      std::tie(approved, control) = askAccess(ctx, *req, io);
      if (approved) {
        // The copy tells a grant created by this approval from an older one. If a grant for one
        // technician exists and the person approves another without creating a new one, the two
        // compare equal, holder stays false, and the first technician's secret is not handed to
        // the second.
        const auto before = state.grant;
        offerReconnect(ctx, state.grant, req->OperatorName, control, io.lines, io.out);
        holder = state.grant && state.grant != before;
      }
    }
    // Only the person's refusal gets here: the guard's refusals have already continued the loop,
    // and a matching grant sets approved.
    if (!approved) {
      if (auto st = sig.Reject(ctx); !st) return core::Fail(st.error());
      io.out("Acceso denegado. El código sigue activo por si quiere dárselo a otra persona.\n");
      continue;
    }
    auto info = sig.Approve(ctx);
    if (!info) {
      io.out(fmt::format("No se pudo iniciar: {} — se sigue esperando.\n",
                         shown(info.error().Message())));
      continue;
    }
    // Approve can succeed without giving a session; the loop then waits for the next request
    // without a message.
    if (!*info) continue;
    approval ok{**info, control, holder, *req, {}};
    // The key is demanded only in unattended mode and the grant secret only from someone a grant
    // let in. After an answer by the person both stay unset.
    if (state.ua) ok.proof.key = state.ua->guard->Pub;
    ok.proof.grant = byGrant;
    return ok;
  }
}

}  // namespace qd::agent
