// The per-user configuration folder, process number and local time on Windows.
#include <windows.h>

#include <string>

#include "core/utf8.h"
#include "unattended/platform.h"

namespace qd::unattended {

core::Result<std::string> userConfigBase() {
  // The user's roaming application data, as the environment names it.
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) {
    return core::Fail(core::Error(
        "no se puede determinar la carpeta de configuración del usuario (%APPDATA% no está "
        "definida)"));
  }
  return core::UTF16ToUTF8(std::u16string(buf, buf + n));
}

int64_t currentPID() { return static_cast<int64_t>(GetCurrentProcessId()); }

localTime localTimeOf(std::time_t t) {
  localTime lt;
  localtime_s(&lt.tm, &t);
  // The offset is the local calendar time read back as if it were UTC, minus t.
  lt.offsetSeconds = static_cast<long>(_mkgmtime(&lt.tm) - t);
  return lt;
}

}  // namespace qd::unattended
