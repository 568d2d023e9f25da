// Where a listing starts on Windows: the user's profile folder and every drive.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/utf8.h"
#include "transfer/listing.h"

namespace qd::transfer {

std::vector<std::string> StartingPlaces() {
  std::vector<std::string> out;
  PWSTR p = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &p)) &&
      p != nullptr) {
    const std::wstring w(p);
    out.push_back(core::UTF16ToUTF8(std::u16string(w.begin(), w.end())));
  }
  CoTaskMemFree(p);  // also after a failure, as the shell asks
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (DWORD{1} << i)) != 0)
      out.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
  }
  return out;
}

}  // namespace qd::transfer
