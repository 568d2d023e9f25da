// Standard input on POSIX.
#include <cerrno>

#include <unistd.h>

#include "agent/console_lines.h"

namespace qd::agent {

// Makes one read from descriptor 0, repeated only when a signal interrupts it; at end of input the
// result is 0, not an error.
core::Result<size_t> readStdin(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return core::Fail(core::Errorf("lectura de la consola: errno {}", errno));
  }
}

}  // namespace qd::agent
