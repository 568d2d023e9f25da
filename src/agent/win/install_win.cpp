// The installation's platform calls on Windows: stopping the unattended agent with "taskkill"
// after checking that the number belongs to this program, the installer's start-up and
// start-menu entries under the roaming application-data folder, and the folder's removal by the
// command interpreter once this process has ended.
#include "agent/win/install_win.h"

#include <fmt/format.h>
#include <windows.h>

#include <string>

#include "agent/install_platform.h"
#include "agent/removal_command.h"
#include "agent/win/host_name_win.h"
#include "core/defer.h"
#include "core/utf8.h"
#include "core/win/system_win.h"
#include "unattended/files.h"
#include "unattended/platform.h"

namespace qd::agent {
namespace {

// How long taskkill may take, and then the stopped agent to be gone.
constexpr DWORD kTaskkillWaitMs = 10000;
constexpr DWORD kEndWaitMs = 5000;

// The entries the installer makes, under the user's roaming application-data folder.
constexpr std::string_view kStartupFile =
    "Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Asistel Norvik (acceso desatendido).cmd";
constexpr std::string_view kMenuFolder = "Microsoft\\Windows\\Start Menu\\Programs\\Asistel Norvik";

std::wstring wide(std::string_view s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& w) {
  return core::UTF16ToUTF8(std::u16string(w.begin(), w.end()));
}

// The system folder (System32): the programs started here are taken from it by full path and run
// in it, so that a "taskkill.exe" or "ping.exe" placed beside this program or in the current
// folder (a downloads folder) is never the one that runs.
std::wstring systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

// Starts a console program of the system folder without a window and without any of this
// process's handles (it must not hold our standard output open). Returns its process handle.
core::Result<HANDLE> startSystemProgram(const std::wstring& exe, const std::wstring& args) {
  std::wstring dir = systemDir();
  std::wstring path = dir + L"\\" + exe;
  std::wstring line = L"\"" + path + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      dir.c_str(), &si, &pi)) {
    return core::Fail(core::Errorf("no se puede iniciar {}: error {}", narrow(exe),
                                   static_cast<unsigned long>(GetLastError())));
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

std::wstring imagePath(HANDLE process) {
  wchar_t buf[32768];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!QueryFullProcessImageNameW(process, 0, buf, &n)) return {};
  return std::wstring(buf, n);
}

// The volume and file number of a file, for telling two names of one file apart from two files.
bool fileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info);
  CloseHandle(h);
  return ok;
}

// Whether the process runs this same program file: the same path (letter case aside), or the
// same file reached by another name.
bool sameProgram(HANDLE process) {
  std::wstring theirs = imagePath(process);
  std::wstring ours = imagePath(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  if (CompareStringOrdinal(theirs.c_str(), -1, ours.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return fileIdentity(theirs, &a) && fileIdentity(ours, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

std::string hostName() { return HostNameFrom(GetComputerNameExW); }

std::string userName() {
  wchar_t buf[257] = {};
  DWORD n = 257;
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  return core::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n - 1));
}

core::Status stopOwnProgram(int64_t pid) {
  if (pid < 1 || pid > 0xffffffffLL) {
    return core::Fail(core::Errorf("número de proceso {} no válido", pid));
  }
  // While this handle is open the number cannot pass to another process, so the process checked
  // is the one taskkill stops.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid));
  if (h == nullptr) {
    DWORD e = GetLastError();
    // No process has the number (any more).
    if (e == ERROR_INVALID_PARAMETER) {
      return core::Fail(core::Wrap(errNotRunning, fmt::format("proceso {}", pid)));
    }
    return core::Fail(core::Errorf("proceso {}: {}", pid, core::win::SystemErrorText(e)));
  }
  core::Defer closeH([h] { CloseHandle(h); });
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    return core::Fail(core::Wrap(errNotRunning, fmt::format("proceso {}", pid)));
  }
  if (!sameProgram(h)) {
    // A number left by an agent that ended, now another program's: no agent of ours runs there.
    return core::Fail(core::Wrap(
        errNotRunning, fmt::format("el proceso {} no es este programa; no se detiene", pid)));
  }
  if (auto tk = startSystemProgram(L"taskkill.exe", L"/F /PID " + std::to_wstring(pid)); tk) {
    WaitForSingleObject(*tk, kTaskkillWaitMs);
    CloseHandle(*tk);
  }
  if (WaitForSingleObject(h, kEndWaitMs) == WAIT_OBJECT_0) return {};
  // taskkill missing or refused: the handle we checked ends it.
  TerminateProcess(h, 1);
  if (WaitForSingleObject(h, kEndWaitMs) == WAIT_OBJECT_0) return {};
  return core::Fail(core::Errorf("el proceso {} no ha terminado", pid));
}

core::Status removeStartupEntriesIn(const std::string& base) {
  // Both are tried; the first failure is the one reported.
  auto file = unattended::RemoveFile(unattended::JoinPath(base, kStartupFile));
  auto menu = unattended::RemoveTree(unattended::JoinPath(base, kMenuFolder));
  return file ? menu : file;
}

core::Status removeStartupEntries() {
  auto base = unattended::userConfigBase();
  if (!base) return core::Fail(base.error());
  return removeStartupEntriesIn(*base);
}

core::Status removeConfigFolder(const std::string& dir) {
  auto cmd = removalCommand(dir);
  if (!cmd) return core::Fail(cmd.error());
  // /d: no AutoRun commands from the registry; /v:off: no delayed expansion; /s /c "…": the text
  // between the outer quotes is the command, exactly as given.
  auto p = startSystemProgram(L"cmd.exe", L"/d /v:off /s /c \"" + wide(*cmd) + L"\"");
  if (!p) return core::Fail(p.error());
  CloseHandle(*p);  // not waited for: it deletes the folder after this process has ended
  return {};
}

}  // namespace qd::agent
