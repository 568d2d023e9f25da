// The desktop calls on Windows: the computer's name and the system-modal notice box.
#include <windows.h>

#include <thread>

#include "agent/platform.h"
#include "core/utf8.h"

namespace qd::agent {

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return {};
  return core::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

void notify(std::string text) {
  std::thread([text = std::move(text)] {
    std::u16string body = core::UTF8ToUTF16(text);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(body.c_str()), L"Asistel Norvik System",
                MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
  }).detach();
}

}  // namespace qd::agent
