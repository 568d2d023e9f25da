// The eventfd and the poll of the X threads.
#include "core/x11/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qd::core::x11 {

// Turns an eventfd counter into a wake-up: Notify adds one, and Wait polls it beside the X socket,
// then reads it back to zero.
WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}

void WakeFd::Notify() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void WakeFd::Wait(xcb_connection_t* c, int timeoutMs) {
  // poll skips a negative descriptor, so a null c leaves only the eventfd.
  pollfd p[2] = {{fd_, POLLIN, 0}, {c != nullptr ? xcb_get_file_descriptor(c) : -1, POLLIN, 0}};
  (void)poll(p, 2, timeoutMs);
  if (p[0].revents & POLLIN) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }
}

}  // namespace qd::core::x11
