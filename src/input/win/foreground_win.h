// Which window is in front and whether it belongs to a process of higher integrity than this one:
// Windows drops input sent there (an administrator's window, Task Manager, an installer) while
// SendInput reports success all the same.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "input/inject.h"

namespace qd::input::win {

// The entry points the check calls, bound by name at first use; a test gives a table of its own
// that replays what the system answers. A missing entry point acts as a failing call.
struct ForegroundApi {
  HWND(WINAPI* GetForegroundWindow)();
  DWORD(WINAPI* GetWindowThreadProcessId)(HWND, LPDWORD);
  DWORD(WINAPI* GetCurrentProcessId)();
  HANDLE(WINAPI* GetCurrentProcess)();
  HANDLE(WINAPI* OpenProcess)(DWORD, BOOL, DWORD);
  BOOL(WINAPI* OpenProcessToken)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* GetTokenInformation)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  BOOL(WINAPI* CloseHandle)(HANDLE);
};

// The system's table, bound once per process.
const ForegroundApi& SystemForeground();

// The integrity level (the last sub-authority of the token's mandatory label, such as 0x2000 for
// medium or 0x3000 for high) of a process's token; none when it cannot be read.
std::optional<uint32_t> ProcessIntegrity(const ForegroundApi& api, HANDLE process);

// Not thread-safe: one caller (the injector's thread). The process's own integrity is read once,
// at construction; a foreground process is examined again only when the window or its process
// changes.
class ForegroundCheck {
 public:
  explicit ForegroundCheck(const ForegroundApi& api);
  // No window in front (a desktop switch, the secure desktop) is window 0 and not elevated. A
  // process that cannot be opened even for limited queries, or whose token cannot be read, counts
  // as higher; when this process's own level is unknown nothing counts as higher.
  Foreground Check();

 private:
  bool elevated(DWORD pid);

  const ForegroundApi& api_;
  std::optional<uint32_t> own_;
  HWND lastWindow_ = nullptr;
  DWORD lastPid_ = 0;
  bool lastElevated_ = false;
};

}  // namespace qd::input::win
