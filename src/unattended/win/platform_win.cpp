// The per-user configuration folder, process number and local time on Windows.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/utf8.h"
#include "unattended/platform.h"
#include "unattended/win/known_folder_win.h"

namespace qd::unattended {
namespace {

bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

core::Result<std::string> RoamingAppDataFrom(const knownFolderCalls& calls) {
  std::wstring path;
  HRESULT hr = calls.roamingAppData(&path);
  if (FAILED(hr) || path.empty()) {
    return core::Fail(core::Errorf(
        "no se puede determinar la carpeta de configuración del usuario (error 0x{:08x})",
        static_cast<unsigned long>(hr)));
  }
  std::string text = core::UTF16ToUTF8(std::u16string(path.begin(), path.end()));
  bool absolute = path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && path[2] == L'\\';
  if (!absolute) {
    return core::Fail(core::Errorf(
        "la carpeta de configuración del usuario no es una ruta local absoluta: {}", text));
  }
  UINT type = calls.driveType(path.substr(0, 3));
  if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
    return core::Fail(core::Errorf(
        "la carpeta de configuración del usuario no está en un disco local: {}", text));
  }
  return text;
}

knownFolderCalls SystemKnownFolderCalls() {
  knownFolderCalls c;
  c.roamingAppData = [](std::wstring* out) {
    PWSTR p = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p);
    if (SUCCEEDED(hr) && p != nullptr) *out = p;
    CoTaskMemFree(p);  // also after a failure, as the shell asks
    return hr;
  };
  c.driveType = [](const std::wstring& root) { return GetDriveTypeW(root.c_str()); };
  return c;
}

core::Result<std::string> userConfigBase() { return RoamingAppDataFrom(SystemKnownFolderCalls()); }

int64_t currentPID() { return static_cast<int64_t>(GetCurrentProcessId()); }

localTime localTimeOf(std::time_t t) {
  localTime lt;
  localtime_s(&lt.tm, &t);
  // The offset is the local calendar time read back as if it were UTC, minus t.
  lt.offsetSeconds = static_cast<long>(_mkgmtime(&lt.tm) - t);
  return lt;
}

}  // namespace qd::unattended
