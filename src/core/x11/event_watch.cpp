// The watch's thread: poll on the connection and on an eventfd that stops it, without a timeout.
#include "core/x11/event_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

namespace qd::core::x11 {

EventWatch::EventWatch(xcb_connection_t* c, EventFn onEvent, std::function<void()> onBroken)
    : c_(c), onEvent_(std::move(onEvent)), onBroken_(std::move(onBroken)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this] { loop(); });
}

EventWatch::~EventWatch() {
  stop_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void EventWatch::loop() {
  bool broken = false;
  while (!stop_.load()) {
    if (!broken) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        onEvent_(ev);
        free(ev);
      }
      if (xcb_connection_has_error(c_) != 0) {
        broken = true;
        if (onBroken_) onBroken_();
      }
    }
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {broken ? -1 : xcb_get_file_descriptor(c_), POLLIN, 0}};
    (void)poll(p, 2, -1);
  }
}

}  // namespace qd::core::x11
