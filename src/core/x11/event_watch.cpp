// The watch's thread: poll on the connection and on an eventfd that pauses or stops it, without a
// timeout.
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
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void EventWatch::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void EventWatch::Pause() {
  {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  wake();
}

void EventWatch::Resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  cv_.notify_one();
}

void EventWatch::loop() {
  bool broken = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !paused_; });
      if (stop_) return;
    }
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
    if (p[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &v, sizeof v);
    }
  }
}

}  // namespace qd::core::x11
