// Console control events on Windows: Ctrl+C and Ctrl+Break cancel the root context; console
// close, log-off and shutdown cancel it too and hold the process until the mode has wound down,
// because the platform ends the process as soon as the handler returns.
#include <windows.h>

#include <memory>
#include <mutex>

#include "agent/interrupt.h"
#include "core/event.h"

namespace qd::agent {
namespace {

struct handlerState {
  core::Context root;
  core::Event finished;  // the running mode has wound down
};

// The handler runs on a thread the platform creates; it takes its own reference to the state so
// that the destructor may run while it waits.
std::mutex gMu;
std::shared_ptr<handlerState> gState;

BOOL WINAPI onControl(DWORD type) {
  std::shared_ptr<handlerState> st;
  {
    std::lock_guard lock(gMu);
    st = gState;
  }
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

}  // namespace

struct interruptHandler::Impl {
  std::shared_ptr<handlerState> state;
};

interruptHandler::interruptHandler(core::Context root) : impl_(new Impl) {
  impl_->state = std::make_shared<handlerState>(handlerState{std::move(root), core::Event()});
  {
    std::lock_guard lock(gMu);
    gState = impl_->state;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

interruptHandler::~interruptHandler() {
  SetConsoleCtrlHandler(onControl, FALSE);
  {
    std::lock_guard lock(gMu);
    if (gState == impl_->state) gState.reset();
  }
  impl_->state->finished.Fire();  // a handler still waiting lets the process end
  delete impl_;
}

void interruptHandler::modeFinished() { impl_->state->finished.Fire(); }

}  // namespace qd::agent
