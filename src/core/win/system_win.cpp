// Entry points by name, error texts and the DPI setting (Windows).
#include "core/win/system_win.h"

#include <mutex>

#include "core/utf8.h"

namespace qd::core::win {

// A module loaded here is not freed, so an address that a caller keeps stays valid.
FARPROC ProcAddress(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (m == nullptr) m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return GetProcAddress(m, name);
}

std::string SystemErrorText(DWORD code) {
  wchar_t buf[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  // Strips any mix of these from the end: "Access is denied.\r\n" loses three characters. n can
  // fall to 0, and the number is then shown instead.
  while (n > 0 &&
         (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L'.' || buf[n - 1] == L' ')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(code);
  // The cast relies on wchar_t being 16 bits on Windows.
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

void SetDPIAware() {
  static std::once_flag once;
  std::call_once(once, [] {
    using ContextFn = BOOL(WINAPI*)(HANDLE);
    using AwareFn = BOOL(WINAPI*)();
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the handle value -4.
    if (auto f = Proc<ContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
      // Success leaves the lambda, so the older call below runs only when this entry point is
      // missing or refuses.
      if (f(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))) != 0) return;
    }
    if (auto f = Proc<AwareFn>(L"user32.dll", "SetProcessDPIAware")) f();
  });
}

}  // namespace qd::core::win
