// The program's arguments after its name, as UTF-8 text on every platform.
#pragma once

#include <string>
#include <vector>

namespace qd::agent {

// argc and argv as main received them; on Windows the arguments are read again from the
// process's UTF-16 command line, since argv holds them in the local code page.
std::vector<std::string> commandArgs(int argc, char** argv);

}  // namespace qd::agent
