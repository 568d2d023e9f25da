// The console input mode that keeps a click into the console window from starting a selection:
// while QuickEdit selects, every write to the console waits until the person presses Esc, and
// with it the session's status line and whatever waits on it. Over the two calls
// GetConsoleMode/SetConsoleMode (a seam: tests replay the console's documented behaviour).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace qd::agent {

struct consoleModeCalls {
  std::function<BOOL(DWORD*)> get;  // GetConsoleMode of the input handle
  std::function<BOOL(DWORD)> set;   // SetConsoleMode of the input handle
};

// Turns QuickEdit off, keeping every other flag; the console changes QuickEdit only when the new
// mode also carries ENABLE_EXTENDED_FLAGS. Returns the mode to restore, or nothing when the
// input is no console or the mode was not changed.
std::optional<DWORD> QuickEditOff(const consoleModeCalls& calls);

// Gives the console back the mode QuickEditOff returned.
void RestoreConsoleMode(const consoleModeCalls& calls, DWORD saved);

// The calls on this process's standard input.
consoleModeCalls StdinModeCalls();

}  // namespace qd::agent
