// A thread that sleeps until an X connection has something to read and hands each event to a
// function, so that the connection's owner can wait for events in a Select instead of polling.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qd::core::x11 {

// The connection is used by other threads meanwhile (XCB serialises them). Events that another
// thread's calls read into XCB's queue stay there without waking the watch: that thread takes
// them itself (xcb_poll_for_queued_event) after its own requests.
class EventWatch {
 public:
  using EventFn = std::function<void(xcb_generic_event_t*)>;
  // onEvent sees every event the watch reads (it must not free it); onBroken runs once when the
  // connection breaks, after which the watch only waits to be stopped. Both run on the watch's
  // thread and must not wait for the connection's other users.
  EventWatch(xcb_connection_t* c, EventFn onEvent, std::function<void()> onBroken);
  ~EventWatch();  // stops and joins; the connection must still be open
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

 private:
  void loop();

  xcb_connection_t* c_;
  EventFn onEvent_;
  std::function<void()> onBroken_;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

}  // namespace qd::core::x11
