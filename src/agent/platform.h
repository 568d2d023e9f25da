// The desktop calls of the session and of the unattended mode that differ per platform (posix/,
// win/): the notice box and the console window.
#pragma once

#include <string>

namespace qd::agent {

// Shows the text in a desktop notice on a task of its own, without waiting for it to be closed.
void notify(std::string text);

// Sets the console window's title.
void setConsoleTitle(const std::string& title);

// Minimises the console window of this process, when it has one.
void minimizeOwnConsole();

}  // namespace qd::agent
