// The desktop calls of the session and of the unattended mode that differ per platform (posix/,
// win/): the notice box and the console window.
#pragma once

#include <cstdint>
#include <string>

namespace qd::agent {

// Shows the text in a desktop notice on a task of its own, without waiting for it to be closed.
void notify(std::string text);

// Sets the console window's title.
void setConsoleTitle(const std::string& title);

// Minimises the console window of this process, when it has one.
void minimizeOwnConsole();

// While it lives, a click into this program's console window starts no selection (a selection
// holds every write to the console until Esc); the console's mode comes back when it ends. Does
// nothing where the console has no such selection or the input is no console.
class consoleSelectionOff {
 public:
  consoleSelectionOff();
  ~consoleSelectionOff();
  consoleSelectionOff(const consoleSelectionOff&) = delete;
  consoleSelectionOff& operator=(const consoleSelectionOff&) = delete;

 private:
  uint32_t saved_ = 0;
  bool changed_ = false;
};

}  // namespace qd::agent
