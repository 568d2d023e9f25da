// A thread that sleeps until an X connection has something to read and hands each event to a
// function, so that the connection's owner can wait for events in a Select instead of polling.
#pragma once

#include <xcb/xcb.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/x11/wake_fd.h"

namespace qd::core::x11 {

// The owner pauses the watch around its own requests: while another thread waits for a reply,
// XCB leaves the socket to that thread, and a watch woken by the reply's bytes would spin until
// they are read. Events that the owner's requests read into XCB's queue stay there without waking
// the watch: the owner takes them itself (xcb_poll_for_queued_event) before it resumes the watch.
class EventWatch {
 public:
  using EventFn = std::function<void(xcb_generic_event_t*)>;
  // onEvent sees every event the watch reads (it must not free it); onBroken runs once when the
  // connection breaks, after which the watch only waits to be stopped. Both run on the watch's
  // thread and must not wait for the owner.
  EventWatch(xcb_connection_t* c, EventFn onEvent, std::function<void()> onBroken);
  ~EventWatch();  // stops and joins; the connection must still be open
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // Stops reading until Resume; never blocks.
  void Pause();
  void Resume();

 private:
  void loop();

  xcb_connection_t* c_;
  EventFn onEvent_;
  std::function<void()> onBroken_;
  WakeFd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace qd::core::x11
