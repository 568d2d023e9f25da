// The foreground window's process and the integrity levels of its token and of this process's.
#include "input/win/foreground_win.h"

#include <cstddef>
#include <vector>

#include "core/win/system_win.h"

namespace qd::input::win {

// Finds the window in front and tells whether its process runs at a higher integrity level than
// this one. Calls go through a table of function pointers, filled here once and tested for null
// before use. ForegroundCheck reads its own level at construction; Check then finds the window's
// process and, when either has changed, has elevated compare the levels through ProcessIntegrity.
const ForegroundApi& SystemForeground() {
  static const ForegroundApi a = [] {
    using core::win::Proc;
    ForegroundApi a{};
    a.GetForegroundWindow =
        Proc<decltype(a.GetForegroundWindow)>(L"user32.dll", "GetForegroundWindow");
    a.GetWindowThreadProcessId =
        Proc<decltype(a.GetWindowThreadProcessId)>(L"user32.dll", "GetWindowThreadProcessId");
    a.GetCurrentProcessId =
        Proc<decltype(a.GetCurrentProcessId)>(L"kernel32.dll", "GetCurrentProcessId");
    a.GetCurrentProcess = Proc<decltype(a.GetCurrentProcess)>(L"kernel32.dll", "GetCurrentProcess");
    a.OpenProcess = Proc<decltype(a.OpenProcess)>(L"kernel32.dll", "OpenProcess");
    a.OpenProcessToken = Proc<decltype(a.OpenProcessToken)>(L"advapi32.dll", "OpenProcessToken");
    a.GetTokenInformation =
        Proc<decltype(a.GetTokenInformation)>(L"advapi32.dll", "GetTokenInformation");
    a.CloseHandle = Proc<decltype(a.CloseHandle)>(L"kernel32.dll", "CloseHandle");
    return a;
  }();
  return a;
}

std::optional<uint32_t> ProcessIntegrity(const ForegroundApi& api, HANDLE process) {
  if (api.OpenProcessToken == nullptr || api.GetTokenInformation == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  if (api.OpenProcessToken(process, TOKEN_QUERY, &token) == 0 || token == nullptr) {
    return std::nullopt;
  }
  // A label with its SID fits in 64 bytes; the buffer is DWORD-aligned as the structure wants.
  std::vector<DWORD> buf(64);
  // The call wants bytes, not elements: 64 DWORDs are 256 bytes.
  const DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
  DWORD used = 0;
  BOOL ok = api.GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &used);
  // The token is closed before the result is judged, so the early returns below cannot leak it.
  if (api.CloseHandle != nullptr) api.CloseHandle(token);
  if (ok == 0 || used < sizeof(TOKEN_MANDATORY_LABEL) || used > size) return std::nullopt;
  // The SID lies inside the buffer, after the label; its sub-authorities must fit there too.
  const auto* base = reinterpret_cast<const std::byte*>(buf.data());
  const auto* sid = static_cast<const std::byte*>(
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(base)->Label.Sid);
  constexpr size_t kHead = offsetof(SID, SubAuthority);
  // Enough room for the fixed head must be proven before SubAuthorityCount is read through the
  // pointer.
  if (sid < base || sid > base + used || size_t(base + used - sid) < kHead) return std::nullopt;
  const auto* s = reinterpret_cast<const SID*>(sid);
  const size_t n = s->SubAuthorityCount;
  // The head is 8 bytes, so one sub-authority needs 12. A count of zero has no last element to
  // return.
  if (n == 0 || size_t(base + used - sid) < kHead + n * sizeof(DWORD)) return std::nullopt;
  return static_cast<uint32_t>(s->SubAuthority[n - 1]);
}

ForegroundCheck::ForegroundCheck(const ForegroundApi& api) : api_(api) {
  // GetCurrentProcess returns a pseudo handle, which needs no closing.
  if (api_.GetCurrentProcess != nullptr) own_ = ProcessIntegrity(api_, api_.GetCurrentProcess());
}

bool ForegroundCheck::elevated(DWORD pid) {
  if (!own_) return false;
  // This process's own windows are settled without opening a handle.
  if (api_.GetCurrentProcessId != nullptr && pid == api_.GetCurrentProcessId()) return false;
  if (api_.OpenProcess == nullptr) return true;
  HANDLE p = api_.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return true;
  auto level = ProcessIntegrity(api_, p);
  if (api_.CloseHandle != nullptr) api_.CloseHandle(p);
  // Only a strictly higher level counts: 0x3000 against 0x2000 is elevated, equal levels are not.
  return !level || *level > *own_;
}

Foreground ForegroundCheck::Check() {
  HWND w = api_.GetForegroundWindow != nullptr ? api_.GetForegroundWindow() : nullptr;
  DWORD pid = 0;
  if (w != nullptr && api_.GetWindowThreadProcessId != nullptr) {
    api_.GetWindowThreadProcessId(w, &pid);
  }
  // A window that vanished meanwhile has no process: nothing is claimed about it.
  if (w == nullptr || pid == 0) return {};
  // Both values are compared because Windows can reuse a window handle for another process. While
  // they stay the same, no process or token is opened.
  if (w != lastWindow_ || pid != lastPid_) {
    lastElevated_ = elevated(pid);
    lastWindow_ = w;
    lastPid_ = pid;
  }
  return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w)), lastElevated_};
}

}  // namespace qd::input::win
