// The modes that this version does not offer yet say so plainly.
#include "agent/modes.h"

#include "agent/fatal.h"

namespace qd::agent {

core::Status runUnattended(const core::Context&, const agentConfig&) {
  return core::Fail(core::Error("el modo desatendido aún no está disponible en esta versión"));
}

core::Status run(const core::Context&, serviceState&, agentConfig) {
  return core::Fail(
      makeFatal(core::Error("la sesión de asistencia aún no está disponible en esta versión")));
}

}  // namespace qd::agent
