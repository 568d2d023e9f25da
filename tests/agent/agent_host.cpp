// Test host: the real agent entry with a session that fails as an unreachable server would,
// so that a test can interrupt the real program during its retry wait.
#include "agent/args.h"
#include "agent/entry.h"

int main(int argc, char** argv) {
  qd::agent::entryDeps deps = qd::agent::programDeps();
  deps.run = [](const qd::core::Context&, qd::agent::serviceState&, qd::agent::agentConfig) {
    return qd::core::Status(
        qd::core::Fail(qd::core::Error("websocket: conexión rechazada (servidor de prueba)")));
  };
  return qd::agent::agentMain(qd::agent::commandArgs(argc, argv), deps);
}
