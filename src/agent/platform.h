// The few desktop calls of the agent that differ per platform (posix/, win/).
#pragma once

#include <string>

namespace qd::agent {

// The computer's name; empty when the platform cannot give it.
std::string hostName();

// Shows the text in a desktop notice on a task of its own, without waiting for it to be closed.
void notify(std::string text);

}  // namespace qd::agent
