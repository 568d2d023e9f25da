// The modes that this version does not offer yet say so plainly.
#include "agent/modes.h"

#include "agent/fatal.h"

namespace qd::agent {

const core::Error errInstallCancelled{"instalación cancelada por el usuario"};

core::Status installUnattended(const std::string&, const agentConfig&) {
  return core::Fail(
      core::Error("la instalación del acceso desatendido aún no está disponible en esta versión"));
}

core::Status uninstallUnattended() {
  return core::Fail(core::Error(
      "la desinstalación del acceso desatendido aún no está disponible en esta versión"));
}

core::Status runUnattended(const core::Context&, const agentConfig&) {
  return core::Fail(core::Error("el modo desatendido aún no está disponible en esta versión"));
}

}  // namespace qd::agent
