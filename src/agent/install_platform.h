// What the unattended installation and removal ask of the platform (posix/ and win/ hold the
// forms).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qd::agent {

// The computer's host name; empty when it cannot be read.
std::string hostName();
// The name of the user this program runs as; empty when it cannot be read.
std::string userName();

// No agent runs under the number of a PID file: it has ended, or the number now belongs to
// another program. There is nothing to stop.
extern const core::Error errNotRunning;

// Stops the process pid, only when it is running this same program (a stale number in the PID
// file may by now belong to anything else), and waits a little for it to end. An error wrapping
// errNotRunning when it is gone or another program's (a copy of this program at another path
// counts as another program); another error when it cannot be stopped (an elevated copy).
core::Status stopOwnProgram(int64_t pid);

// Deletes the start-up and start-menu entries that the installer created for this user; what
// is not there is no error.
core::Status removeStartupEntries();

// Deletes the configuration folder with everything in it. The path is used as a path only,
// never as part of a command line.
core::Status removeConfigFolder(const std::string& dir);

}  // namespace qd::agent
