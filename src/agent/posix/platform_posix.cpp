// The desktop calls on POSIX systems. A terminal has no notice box and its window belongs to the
// terminal program: the notice's text is already on the console, and the title and minimising
// are left to the terminal, since escape sequences would mix with the dialogue on stdout.
#include "agent/platform.h"

namespace qd::agent {

void notify(std::string) {}

void setConsoleTitle(const std::string&) {}

void minimizeOwnConsole() {}

// A terminal's selection is the terminal program's and never holds the program's writes.
consoleSelectionOff::consoleSelectionOff() { (void)saved_, (void)changed_; }
consoleSelectionOff::~consoleSelectionOff() = default;

}  // namespace qd::agent
