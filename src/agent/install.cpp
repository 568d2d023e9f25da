// The unattended installation dialogue and the removal.
#include "agent/install.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/build_config.h"
#include "agent/console_lines.h"
#include "agent/fatal.h"
#include "agent/install_platform.h"
#include "core/utf8.h"
#include "unattended/config.h"
#include "unattended/files.h"
#include "unattended/platform.h"

namespace qd::agent {

const core::Error errInstallCancelled{"instalación cancelada por el usuario"};
const core::Error errNotRunning{"no hay ningún agente en marcha con ese número"};

namespace {

// The answer to the question: the next line of the program's one console line reader (also
// the one every later question reads), ErrChanClosed at the end of input, or ctx's error when the
// program is interrupted first.
core::Result<std::string> nextAnswer(const core::Context& ctx) {
  startLines();
  return consoleLines().Recv(ctx);
}

bool isYes(std::string_view line) {
  std::string a = core::ToLowerUTF8(core::TrimSpace(line));
  return a == "s" || a == "si" || a == "sí";
}

}  // namespace

installDeps systemInstallDeps(const core::Context& ctx) {
  installDeps d;
  d.builtinKey = kBuiltinTechKey;
  d.out = core::WriteStdout;
  d.readLine = [ctx] { return nextAnswer(ctx); };
  d.configDir = unattended::ConfigDir;
  d.hostName = hostName;
  d.now = [] { return std::chrono::system_clock::now(); };
  d.stopProgram = stopOwnProgram;
  d.removeStartup = removeStartupEntries;
  d.removeFolder = removeConfigFolder;
  d.ownPID = unattended::currentPID;
  return d;
}

core::Status installWith(const std::string& techKey, const agentConfig& cfg,
                         const installDeps& deps) {
  auto key = unattended::ParsePublic(techKey.empty() ? deps.builtinKey : techKey);
  if (!key) {
    return core::Fail(makeFatal(
        core::Error("este instalador no lleva una llave de técnico válida (use -tecnico)")));
  }
  const core::TextSink& out = deps.out;
  out("Asistel · Norvik System — desarrollado por Quillon\n");
  out("\n");
  out("=====================  ACCESO DESATENDIDO  =====================\n");
  out("Si acepta, Norvik System podrá ver y manejar ESTE equipo (" +
      core::PrintableUTF8(deps.hostName()) + ")\n");
  out("en cualquier momento, AUNQUE USTED NO ESTÉ DELANTE, para darle soporte.\n");
  out("\n");
  out(" · El programa se instalará en su usuario y se iniciará al encender.\n");
  out(" · Solo podrá entrar el técnico de Norvik System con su llave privada.\n");
  out(" · Cada vez que se conecte verá un aviso en pantalla.\n");
  out(" · Puede quitarlo cuando quiera con «Desinstalar acceso desatendido».\n");
  out(std::string(65, '=') + "\n");
  out("¿Acepta instalar el acceso desatendido? [s/N]: ");

  auto line = deps.readLine();
  if (!line && !core::Is(line.error(), core::ErrChanClosed)) {
    // Interrupted while the question waited: nothing is written, and the interruption, not a
    // refusal, ends the program.
    out("\nNo se ha instalado nada.\n");
    return core::Fail(line.error());
  }
  if (!line || !isYes(*line)) {
    out("No se ha instalado nada.\n");
    return core::Fail(errInstallCancelled);
  }

  auto dir = deps.configDir();
  if (!dir) return core::Fail(dir.error());
  if (auto st = unattended::MakePrivateDir(*dir); !st) return st;

  unattended::unattendedConfig c;
  c.TechKey = unattended::PublicText(*key);
  c.Server = cfg.server;
  c.Name = cfg.name;
  c.Installed = unattended::FormatInstalled(deps.now());
  // A reinstallation for the same technician keeps the computer's support code.
  if (auto old = unattended::readUAConfig(*dir); old && old->TechKey == c.TechKey) {
    c.Code = old->Code;
    c.Reclaim = old->Reclaim;
  }
  if (auto st = unattended::saveUAConfig(*dir, c); !st) return st;
  out("Consentimiento aceptado.\n");
  return {};
}

core::Status uninstallWith(const installDeps& deps) {
  auto dir = deps.configDir();
  if (!dir) return core::Fail(dir.error());
  // Each step's outcome is passed over: the removal does all it can.
  int64_t pid = unattended::readPID(*dir);
  if (pid >= 1 && pid != deps.ownPID()) {
    // One that keeps running finds its configuration gone before it admits anybody, and ends.
    if (auto st = deps.stopProgram(pid); !st && !core::Is(st.error(), errNotRunning)) {
      deps.out(fmt::format(
          "Aviso: no se pudo detener el acceso desatendido en marcha ({}). Ya no admitirá a "
          "ningún técnico y se cerrará en cuanto uno lo intente.\n",
          st.error()));
    }
  }
  (void)deps.removeStartup();
  (void)unattended::RemoveFile(unattended::uaConfigPath(*dir));
  (void)unattended::RemoveFile(unattended::JoinPath(*dir, unattended::kPIDFileName));
  (void)deps.removeFolder(*dir);
  deps.out(
      "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin su permiso.\n");
  return {};
}

core::Status installUnattended(const core::Context& ctx, const std::string& techKey,
                               const agentConfig& cfg) {
  return installWith(techKey, cfg, systemInstallDeps(ctx));
}

core::Status uninstallUnattended() {
  return uninstallWith(systemInstallDeps(core::Context::Background()));
}

}  // namespace qd::agent
