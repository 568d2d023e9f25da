// The desktop notice on Windows: a message box with the system's title, the text and the flags
// written for it, shown on a thread of its own while the caller goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "agent/platform.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

// The top-level dialog window titled "Asistel Norvik System" of this process, waited for.
HWND findNotice(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    HWND w = FindWindowW(L"#32770", L"Asistel Norvik System");
    DWORD pid = 0;
    if (w) GetWindowThreadProcessId(w, &pid);
    if (w && pid == GetCurrentProcessId()) return w;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Notify, ShowsASystemModalBoxWithoutWaitingForIt) {
  const std::string text = "Norvik System («Técnica Ruiz») se ha conectado.\n\nPara quitar ●";
  // notify returns while the box is still up, waiting for the person on a thread of its own.
  notify(text);
  HWND box = findNotice(60s);
  ASSERT_NE(box, nullptr) << "no message box appeared";
  EXPECT_NE(GetWindowThreadProcessId(box, nullptr), GetCurrentThreadId());
  // The text (the message box's static control has the id 0xFFFF).
  wchar_t buf[512] = {};
  GetDlgItemTextW(box, 0xFFFF, buf, 512);
  EXPECT_EQ(std::wstring(buf), L"Norvik System («Técnica Ruiz») se ha conectado.\n\nPara quitar ●");
  // System-modal boxes stay on top of every window; OK is its only button.
  EXPECT_NE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
  EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
  // The person's OK closes it.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (IsWindow(box) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(IsWindow(box));
}

}  // namespace
}  // namespace qd::agent
