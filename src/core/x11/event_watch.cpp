// The watch's thread: poll on the connection and on an eventfd that pauses or stops it, without a
// timeout.
#include "core/x11/event_watch.h"

#include <cstdlib>

namespace qd::core::x11 {

EventWatch::EventWatch(xcb_connection_t* c, EventFn onEvent, std::function<void()> onBroken)
    : c_(c), onEvent_(std::move(onEvent)), onBroken_(std::move(onBroken)) {
  thread_ = std::jthread([this] { loop(); });
}

EventWatch::~EventWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The thread may be asleep in either of two places, on cv_ while paused or in wake_.Wait
  // otherwise, so both are signalled.
  cv_.notify_one();
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
}

void EventWatch::Pause() {
  {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  wake_.Notify();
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
      // stop_ is tested along with paused_, so that a paused watch can still be ended.
      cv_.wait(lock, [&] { return stop_ || !paused_; });
      if (stop_) return;
    }
    if (!broken) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        onEvent_(ev);
        free(ev);
      }
      if (xcb_connection_has_error(c_) != 0) {
        // Stays set for the life of the loop, so onBroken_ runs once and the connection is neither
        // read nor handed to Wait again.
        broken = true;
        if (onBroken_) onBroken_();
      }
    }
    wake_.Wait(broken ? nullptr : c_, -1);
  }
}

}  // namespace qd::core::x11
