// Starting the unattended mode and keeping its support code.
#include "agent/unattended_mode.h"

#include "agent/fatal.h"
#include "agent/platform.h"
#include "agent/session.h"
#include "agent/ua_state.h"
#include "core/console.h"
#include "unattended/files.h"
#include "unattended/token.h"

namespace qd::agent {

bool uaState::stillInstalled() const {
  auto now = unattended::readUAConfig(dir);
  return now && now->TechKey == techKey;
}

core::Status uaState::remember(const std::string& code, const std::string& reclaim) {
  if (code == cfg.Code && reclaim == cfg.Reclaim) return {};
  // A removal that could not stop this agent deleted the file: it is not written back.
  if (!stillInstalled()) {
    return core::Fail(core::Error("el acceso desatendido se ha desinstalado en este usuario"));
  }
  unattended::unattendedConfig next = cfg;
  next.Code = code;
  next.Reclaim = reclaim;
  // Kept in memory only once saved, so that a failed write is tried again at the next one.
  if (auto st = unattended::saveUAConfig(dir, next); !st) return st;
  cfg = std::move(next);
  return {};
}

core::Status runUnattendedWith(const core::Context& ctx, agentConfig cfg,
                               const unattendedDeps& deps) {
  unattended::uaLoaded loaded = deps.load();
  if (!loaded.cfg) {
    // A missing file is the plain case; a damaged one is named with its fault, so that the
    // person (or the helpdesk) sees why the installation does not count.
    const core::Error notInstalled("el acceso desatendido no está instalado en este usuario");
    if (core::Is(loaded.cfg.error(), unattended::ErrNoFile)) {
      return core::Fail(makeFatal(notInstalled));
    }
    return core::Fail(makeFatal(
        core::Wrap(loaded.cfg.error(), "el acceso desatendido no está instalado en este usuario")));
  }
  auto key = unattended::ParsePublic(loaded.cfg->TechKey);
  if (!key) return core::Fail(makeFatal(key.error()));
  // One unattended agent per user: a second start (another copy, another path) ends here.
  auto lock = unattended::LockFile(unattended::JoinPath(loaded.dir, unattended::kLockFileName));
  if (!lock) {
    if (core::Is(lock.error(), unattended::ErrLocked)) {
      return core::Fail(
          makeFatal(core::Error("el acceso desatendido ya está en marcha en este usuario")));
    }
    return core::Fail(makeFatal(lock.error()));
  }
  unattended::writePID(loaded.dir);
  setConsoleTitle("Asistel Norvik System - ACCESO DESATENDIDO ACTIVO");
  minimizeOwnConsole();
  if (!loaded.cfg->Server.empty()) cfg.server = loaded.cfg->Server;
  if (!loaded.cfg->Name.empty()) cfg.name = loaded.cfg->Name;

  serviceState state;
  state.code = loaded.cfg->Code;
  state.reclaim = loaded.cfg->Reclaim;
  auto ua = std::make_shared<uaState>();
  ua->guard = std::make_shared<unattended::JoinGuard>(*key);
  ua->techKey = loaded.cfg->TechKey;
  ua->cfg = *loaded.cfg;
  ua->dir = loaded.dir;
  state.ua = std::move(ua);
  return core::Fail(serveState(ctx, state, cfg, deps.service));
}

core::Status runUnattended(const core::Context& ctx, const agentConfig& cfg) {
  return runUnattendedWith(
      ctx, cfg, {unattended::loadUAConfig, {run, core::SleepFor, core::WriteStdout, nullptr}});
}

}  // namespace qd::agent
