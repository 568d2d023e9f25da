// Standard output and error on POSIX: plain write(2) of the UTF-8 bytes, retried until whole.
#include <cerrno>

#include <unistd.h>

#include "core/console.h"

namespace qd::core {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) { writeAll(1, text); }
void WriteStderr(std::string_view text) { writeAll(2, text); }

}  // namespace qd::core
