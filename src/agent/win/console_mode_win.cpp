// QuickEdit off for the program's console, and its mode restored.
#include "agent/win/console_mode_win.h"

#include "agent/platform.h"

namespace qd::agent {

std::optional<DWORD> QuickEditOff(const consoleModeCalls& calls) {
  DWORD mode = 0;
  if (!calls.get(&mode)) return std::nullopt;  // a pipe or a file: nothing to select
  DWORD want = (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
  if (want == mode) return std::nullopt;
  if (!calls.set(want)) return std::nullopt;
  return mode;
}

void RestoreConsoleMode(const consoleModeCalls& calls, DWORD saved) {
  // With the extended flags, so that the QuickEdit setting of the saved mode is taken as it is.
  (void)calls.set(saved | ENABLE_EXTENDED_FLAGS);
}

consoleModeCalls StdinModeCalls() {
  consoleModeCalls c;
  c.get = [](DWORD* mode) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR) return FALSE;
    return GetConsoleMode(h, mode);
  };
  c.set = [](DWORD mode) { return SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode); };
  return c;
}

consoleSelectionOff::consoleSelectionOff() {
  if (auto saved = QuickEditOff(StdinModeCalls())) {
    saved_ = *saved;
    changed_ = true;
  }
}

consoleSelectionOff::~consoleSelectionOff() {
  if (changed_) RestoreConsoleMode(StdinModeCalls(), saved_);
}

}  // namespace qd::agent
