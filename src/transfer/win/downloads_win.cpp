// The received files' folder on Windows: the Downloads known folder of the user.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "transfer/downloads.h"
#include "transfer/store.h"

namespace qd::transfer {

core::Result<std::filesystem::path> ReceivedFolder() {
  PWSTR p = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &p);
  std::filesystem::path dir;
  if (SUCCEEDED(hr) && p != nullptr) dir = std::filesystem::path(std::wstring(p));
  CoTaskMemFree(p);  // also after a failure, as the shell asks
  if (dir.empty() || !dir.is_absolute()) {
    return core::Fail(core::Errorf("archivo: carpeta de descargas no disponible (0x{:08x})",
                                   static_cast<unsigned long>(hr)));
  }
  return dir / PathOf(kReceivedFolder);
}

}  // namespace qd::transfer
