// The desktop calls on POSIX systems.
#include <unistd.h>

#include <climits>

#include "agent/platform.h"

namespace qd::agent {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// There is no desktop notice here: the console line that comes with every notice already says
// the same, and a notifier would need a desktop session the agent cannot count on.
void notify(std::string) {}

}  // namespace qd::agent
