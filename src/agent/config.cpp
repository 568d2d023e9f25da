// The agent's option table.
#include "agent/config.h"

#include <algorithm>

#include "agent/build_config.h"
#include "core/flags.h"

namespace qd::agent {

// Converts kbit/s to bit/s and caps the starting rate at 4 Mbit/s: 8000 gives a maximum of
// 8,000,000 and a start of 4,000,000, while 1000 gives 1,000,000 for both. The cast comes before
// the multiplication, so a large value cannot overflow int.
void applyBitrates(agentConfig& cfg, int maxKbps) {
  cfg.maxBitrate = static_cast<double>(maxKbps) * 1000.0;
  cfg.startBitrate = std::min(4'000'000.0, cfg.maxBitrate);
}

// The flags write straight into res.cmd through c, and the two limits given in other units are
// converted once parsing has succeeded. On success the outcome keeps its default value.
parseResult parseCommandLine(std::span<const std::string> args) {
  parseResult res;
  commandLine& c = res.cmd;
  // Both limits are parsed into locals because the configuration holds them in other units, bit/s
  // and bytes. They must outlive Parse, which writes through their addresses.
  int maxKbps = 8000;
  int maxFileMB = 2048;

  core::FlagSet flags("qd-agent");
  flags.String("server", &c.cfg.server, kDefaultServer, "URL del servidor de señalización");
  flags.String("name", &c.cfg.name, "", "nombre visible de este equipo (por defecto, el hostname)");
  flags.Int("fps", &c.cfg.fps, 25, "fotogramas por segundo objetivo");
  flags.Int("max-kbps", &maxKbps, 8000, "ancho de banda máximo (kbit/s)");
  flags.Int("max-archivo-mb", &maxFileMB, 2048,
            "tamaño máximo de un archivo recibido del técnico (MiB)");
  flags.Int("display", &c.cfg.display, 0, "pantalla a compartir (0 = principal)");
  flags.String("synthetic", &c.cfg.synthetic, "",
               "fuente de prueba sin pantalla real, p. ej. 1920x1080");
  flags.Bool("force-relay", &c.cfg.forceRelay, "no intentar conexión directa");
  flags.String("proxy", &c.cfg.proxy, "",
               "proxy web http://[usuario:contraseña@]equipo:puerto, o \"direct\" (por defecto, "
               "HTTPS_PROXY y NO_PROXY; después, en Windows, la configuración de proxy del "
               "sistema)");
  flags.Bool("allow-lock", &c.cfg.allowLock,
             "permitir bloquear el teclado y ratón locales durante el control (orden «b»)");
  flags.Bool("v", &c.cfg.verbose, "trazas de diagnóstico");
  flags.Bool("version", &c.version, "mostrar versión");
  flags.Bool("instalar-desatendido", &c.install,
             "instalar el acceso desatendido de este usuario (pide confirmación)");
  flags.Bool("desinstalar-desatendido", &c.uninstall,
             "quitar el acceso desatendido de este usuario");
  flags.Bool("desatendido", &c.unattended, "modo desatendido (lo usa el inicio automático)");
  flags.String("tecnico", &c.techKey, "",
               "llave pública del técnico para -instalar-desatendido (por defecto, la incluida)");

  auto parsed = flags.Parse(args);
  // Filled in before the result is examined, so errors and help requests carry the usage text too.
  res.usage = flags.Usage();
  if (!parsed) {
    res.outcome = parseOutcome::kError;
    res.problem = parsed.error().Message();
    return res;
  }
  // Help arrives as a successful parse with a special value, so it needs its own test after the
  // error check; it also returns before the limits are converted.
  if (*parsed == core::FlagSet::kHelp) {
    res.outcome = parseOutcome::kHelp;
    return res;
  }
  applyBitrates(c.cfg, maxKbps);
  // Zero or a negative number leaves maxFileSize as the configuration initialised it. Widening
  // before the shift matters: the default 2048 becomes 2,147,483,648 bytes, one more than a 32-bit
  // int can hold.
  if (maxFileMB > 0) c.cfg.maxFileSize = static_cast<uint64_t>(maxFileMB) << 20;
  return res;
}

}  // namespace qd::agent
