// The removal's platform calls on Windows with real processes and folders: only a process running
// this same program is stopped, the installer's entries go from the roaming application-data
// folder, and the command interpreter deletes the configuration folder by its quoted path, whatever
// else it holds.
#include "agent/win/install_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/install_platform.h"
#include "core/utf8.h"
#include "support/temp_dir.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

// This test program started with QD_STOP_HELPER set only waits, before any test runs: a process
// of this same program for stopOwnProgram to find.
const bool kHelper = [] {
  if (GetEnvironmentVariableW(L"QD_STOP_HELPER", nullptr, 0) != 0) {
    Sleep(INFINITE);
  }
  return false;
}();

std::wstring wide(std::string_view s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  WriteFile(h, "x", 1, &n, nullptr);
  CloseHandle(h);
}

void makeDir(const std::wstring& path) {
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
}

// A running child: the program with its command line and, when helper, QD_STOP_HELPER set.
struct child {
  PROCESS_INFORMATION pi{};
  child(const std::wstring& program, std::wstring args, bool helper) {
    std::wstring line = L"\"" + program + L"\" " + args;
    if (helper) SetEnvironmentVariableW(L"QD_STOP_HELPER", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without a console of its own: under Wine a hidden console's host process can outlive the
    // child and keep the test's output open.
    BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
    if (helper) SetEnvironmentVariableW(L"QD_STOP_HELPER", nullptr);
    EXPECT_TRUE(ok) << GetLastError();
  }
  ~child() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 9);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  bool running() const { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
};

std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir) + L"\\" + name;
}

std::wstring ownProgram() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

TEST(StopOwnProgram, StopsOnlyAProcessOfThisProgram) {
  // Another program under the number: left running.
  child stranger(systemProgram(L"ping.exe"), L"-n 120 127.0.0.1", false);
  ASSERT_TRUE(stranger.running());
  auto st = stopOwnProgram(stranger.pi.dwProcessId);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("no es este programa"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(stranger.running()) << "another program was stopped";

  // This program: stopped.
  child same(ownProgram(), L"", true);
  ASSERT_TRUE(same.running());
  st = stopOwnProgram(same.pi.dwProcessId);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(WaitForSingleObject(same.pi.hProcess, 10000), WAIT_OBJECT_0) << "not stopped";

  // A number whose process has ended (its number is still held by our handle), and numbers that
  // cannot be a process.
  auto ended = stopOwnProgram(same.pi.dwProcessId);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(core::Is(ended.error(), errNotRunning)) << ended.error().Message();
  for (int64_t bad : {int64_t{0}, int64_t{-4}, int64_t{1} << 33}) {
    EXPECT_FALSE(stopOwnProgram(bad).has_value()) << bad;
  }
}

// A temporary folder standing for the roaming application-data folder.
struct appData {
  qd::testing::TempDir tmp;
  std::wstring base = wide(tmp.Path());
};

TEST(RemoveStartupEntries, DeletesTheInstallersEntriesAndNothingElse) {
  appData app;
  ASSERT_FALSE(app.tmp.Path().empty());
  EXPECT_TRUE(removeStartupEntriesIn(app.tmp.Path()).has_value()) << "nothing there is no error";

  const std::wstring programs = app.base + L"\\Microsoft\\Windows\\Start Menu\\Programs";
  for (const wchar_t* d :
       {L"\\Microsoft", L"\\Microsoft\\Windows", L"\\Microsoft\\Windows\\Start Menu",
        L"\\Microsoft\\Windows\\Start Menu\\Programs",
        L"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"}) {
    makeDir(app.base + d);
  }
  const std::wstring startup = programs + L"\\Startup\\Asistel Norvik (acceso desatendido).cmd";
  const std::wstring otherStartup = programs + L"\\Startup\\Otro programa.cmd";
  const std::wstring menu = programs + L"\\Asistel Norvik";
  const std::wstring otherMenu = programs + L"\\Asistel Norvik 2";
  makeFile(startup);
  makeFile(otherStartup);
  makeDir(menu);
  makeDir(menu + L"\\Más");
  makeFile(menu + L"\\Desinstalar acceso desatendido.lnk");
  makeFile(menu + L"\\Más\\léame.txt");
  SetFileAttributesW((menu + L"\\Más\\léame.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  makeDir(otherMenu);

  auto st = removeStartupEntriesIn(app.tmp.Path());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(exists(startup));
  EXPECT_FALSE(exists(menu));
  EXPECT_TRUE(exists(otherStartup));
  EXPECT_TRUE(exists(otherMenu));
}

TEST(RemoveConfigFolder, TheInterpreterDeletesTheQuotedFolderAfterAPause) {
  qd::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::wstring base = wide(tmp.Path());
  // The profile's name has blanks and the interpreter's harmless signs; "Perfil" beside it is
  // what an unquoted or cut path would delete instead.
  const std::wstring profile = base + L"\\Perfil de José (2) ; , = @ #'s [x] {y} ☃";
  const std::wstring trap = base + L"\\Perfil";
  const std::wstring dir = profile + L"\\AsistelNorvik";
  makeDir(profile);
  makeDir(trap);
  makeFile(trap + L"\\no borrar.txt");
  makeDir(dir);
  makeDir(dir + L"\\sub");
  makeFile(dir + L"\\desatendido.json");
  makeFile(dir + L"\\sub\\x");

  std::u16string u(dir.begin(), dir.end());
  auto st = removeConfigFolder(core::UTF16ToUTF8(u));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // It returns at once; the folder goes after the pause.
  EXPECT_TRUE(exists(dir));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (exists(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(exists(dir)) << "the folder is still there";
  EXPECT_TRUE(exists(profile));
  EXPECT_TRUE(exists(trap + L"\\no borrar.txt"));

  // A refused path starts nothing and says why.
  auto refused = removeConfigFolder(tmp.Path() + "\\100%\\AsistelNorvik");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("intérprete"), std::string::npos);
}

}  // namespace
}  // namespace qd::agent
