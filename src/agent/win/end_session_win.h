// The answers to the end of the Windows session (log-off, shutdown), which a process that uses
// user32 receives as window messages and not as console events.
#pragma once

#include <windows.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/event.h"

namespace qd::agent {

// What the interrupt handling shares with the platform's callbacks.
struct interruptState {
  core::Context root;
  core::Event finished;  // the running mode has wound down
};

// The window procedure's answer to msg: WM_QUERYENDSESSION is allowed at once; WM_ENDSESSION
// with wp TRUE (the session really ends) cancels the root context and waits up to wait for the
// mode to wind down before answering, since the process ends soon after; with FALSE nothing
// happens.
LRESULT EndSessionMessage(interruptState& st, UINT msg, WPARAM wp, core::Duration wait);

}  // namespace qd::agent
