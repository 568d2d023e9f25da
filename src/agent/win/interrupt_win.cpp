// Console control events and the end of the Windows session: Ctrl+C and Ctrl+Break cancel the
// root context; console close cancels it too and holds the process until the mode has wound
// down, because the platform ends the process as soon as the handler returns. Log-off and
// shutdown reach a process that uses user32 (this one) only as window messages, so a hidden
// window of its own answers them: WM_ENDSESSION cancels the root context and waits for the mode
// the same way.
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/interrupt.h"
#include "agent/win/end_session_win.h"
#include "core/event.h"

namespace qd::agent {
namespace {

// Windows ends a program that has not answered WM_ENDSESSION within about five seconds; the
// mode gets most of that to end its session with the technician.
constexpr auto kEndSessionWait = std::chrono::milliseconds(4000);

const wchar_t kWindowClass[] = L"AsistelNorvikEndSession";

// The handler runs on a thread the platform creates; it takes its own reference to the state so
// that the destructor may run while it waits.
std::mutex gMu;
std::shared_ptr<interruptState> gState;

std::shared_ptr<interruptState> currentState() {
  std::lock_guard lock(gMu);
  return gState;
}

BOOL WINAPI onControl(DWORD type) {
  std::shared_ptr<interruptState> st = currentState();
  if (!st) return FALSE;  // not handling: the platform's default (end the process)
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      st->root.Cancel();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      st->root.Cancel();
      // The platform's own time limit (a few seconds) bounds this wait.
      st->finished.Wait();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION) {
    if (std::shared_ptr<interruptState> st = currentState()) {
      return EndSessionMessage(*st, msg, wp, kEndSessionWait);
    }
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

LRESULT EndSessionMessage(interruptState& st, UINT msg, WPARAM wp, core::Duration wait) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never holds up the log-off
    case WM_ENDSESSION:
      if (wp) {  // FALSE: the log-off was called off, nothing ends
        st.root.Cancel();
        st.finished.WaitFor(wait);
      }
      return 0;
    default:
      return 0;
  }
}

struct interruptHandler::Impl {
  std::shared_ptr<interruptState> state;
  HWND window = nullptr;
  std::jthread windowTask;
};

interruptHandler::interruptHandler(core::Context root) : impl_(new Impl) {
  impl_->state = std::make_shared<interruptState>(interruptState{std::move(root), core::Event()});
  {
    std::lock_guard lock(gMu);
    gState = impl_->state;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
  // The hidden window: top-level (a message-only window gets no broadcast), never shown, with a
  // message loop of its own on a task that the destructor ends.
  core::Event created;
  HWND* window = &impl_->window;
  impl_->windowTask = std::jthread([window, created] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);  // a second handler in the process finds it registered
    *window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    created.Fire();
    if (*window == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  });
  created.Wait();
}

interruptHandler::~interruptHandler() {
  SetConsoleCtrlHandler(onControl, FALSE);
  {
    std::lock_guard lock(gMu);
    if (gState == impl_->state) gState.reset();
  }
  impl_->state->finished.Fire();  // a handler still waiting lets the process end
  if (impl_->window != nullptr) PostMessageW(impl_->window, WM_CLOSE, 0, 0);
  if (impl_->windowTask.joinable()) impl_->windowTask.join();
  delete impl_;
}

void interruptHandler::modeFinished() { impl_->state->finished.Fire(); }

}  // namespace qd::agent
