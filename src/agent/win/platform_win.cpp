// The desktop calls on Windows: the system-modal notice box and the console window.
#include <windows.h>

#include "agent/platform.h"
#include "core/detached.h"
#include "core/utf8.h"

namespace qd::agent {

namespace {
std::wstring wide(const std::string& s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}
}  // namespace

void notify(std::string text) {
  // The box waits for the person on a thread of its own, which nothing joins: the session goes
  // on, and the process may end with the box still up.
  // No thread to be had: the notice's text is on the console already.
  core::StartDetached([text = std::move(text)] {
    MessageBoxW(nullptr, wide(text).c_str(), L"Asistel Norvik System",
                MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
  });
}

void setConsoleTitle(const std::string& title) { SetConsoleTitleW(wide(title).c_str()); }

void minimizeOwnConsole() {
  if (HWND w = GetConsoleWindow()) ShowWindow(w, SW_MINIMIZE);
}

}  // namespace qd::agent
