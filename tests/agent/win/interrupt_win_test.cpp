// The end of the Windows session as a process that uses user32 receives it: the answers to
// WM_QUERYENDSESSION and WM_ENDSESSION, and the hidden window of the interrupt handling that
// receives them, sent the messages as the system sends them at log-off.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "agent/interrupt.h"
#include "agent/win/end_session_win.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

TEST(EndSession, AnswersToTheSystemsMessages) {
  interruptState st{core::Context::Background().WithCancel(), core::Event()};
  // Asked whether the session may end: yes, and nothing ends yet (another program may still
  // refuse the log-off).
  EXPECT_EQ(EndSessionMessage(st, WM_QUERYENDSESSION, 0, 1h), TRUE);
  EXPECT_FALSE(st.root.IsDone());
  // The log-off was called off.
  EXPECT_EQ(EndSessionMessage(st, WM_ENDSESSION, FALSE, 1h), 0);
  EXPECT_FALSE(st.root.IsDone());
  // It ends: the root context is cancelled and the answer waits for the mode to wind down.
  std::jthread mode([&] {
    st.root.Done().Wait();
    std::this_thread::sleep_for(20ms);
    st.finished.Fire();
  });
  EXPECT_EQ(EndSessionMessage(st, WM_ENDSESSION, TRUE, 1h), 0);
  EXPECT_TRUE(st.finished.Fired()) << "answered before the mode had wound down";

  // A mode that does not wind down in time does not hold the answer beyond the wait.
  interruptState stuck{core::Context::Background().WithCancel(), core::Event()};
  EXPECT_EQ(EndSessionMessage(stuck, WM_ENDSESSION, TRUE, 50ms), 0);
  EXPECT_TRUE(stuck.root.IsDone());
}

// The hidden window of this process's interrupt handling.
HWND endSessionWindow() {
  HWND w = nullptr;
  while ((w = FindWindowExW(nullptr, w, L"AsistelNorvikEndSession", nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

TEST(EndSession, TheHandlersWindowEndsTheModeAtLogOff) {
  core::Context root = core::Context::Background().WithCancel();
  {
    interruptHandler h(root);
    HWND w = endSessionWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(IsWindowVisible(w));
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000,
                                    &answer));
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    EXPECT_FALSE(root.IsDone());
    // The mode winds down once the context is cancelled, as the session loop does.
    std::jthread mode([&] {
      root.Done().Wait();
      h.modeFinished();
    });
    ASSERT_TRUE(
        SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
    EXPECT_TRUE(root.IsDone());
  }
  EXPECT_EQ(endSessionWindow(), nullptr) << "the window goes with the handling";
}

}  // namespace
}  // namespace qd::agent
