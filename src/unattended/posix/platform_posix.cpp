// The per-user configuration folder, process number and local time on POSIX.
#include <unistd.h>

#include <cstdlib>

#include "unattended/platform.h"

namespace qd::unattended {

core::Result<std::string> userConfigBase() {
  // A relative $XDG_CONFIG_HOME is to be ignored: it would make the folder depend on the
  // directory the program was started from.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') {
    return core::Fail(core::Error(
        "no se puede determinar la carpeta de configuración del usuario (ni $XDG_CONFIG_HOME ni "
        "$HOME están definidos)"));
  }
  std::string base = home;
  if (base.back() != '/') base += '/';
  return base + ".config";
}

int64_t currentPID() { return static_cast<int64_t>(::getpid()); }

localTime localTimeOf(std::time_t t) {
  localTime lt;
  ::localtime_r(&t, &lt.tm);
  lt.offsetSeconds = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace qd::unattended
