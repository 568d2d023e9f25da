// The thread that owns one X connection for a backend: it runs the backend's calls one at a time
// and, between them, the events the server sends (a clipboard owner must answer requests while no
// call is running). Callers block until their call has run.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/x11/wake_fd.h"

namespace qd::core::x11 {

class EventThread {
 public:
  using EventFn = std::function<void(xcb_generic_event_t*)>;
  // onEvent sees every event that no call is waiting for (it must not free it); onIdle runs at
  // least once a second, for housekeeping such as timeouts.
  EventThread(xcb_connection_t* c, EventFn onEvent, std::function<void()> onIdle = {});
  ~EventThread();  // stops and joins
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Runs f on the thread and waits for it; false (f not run) once the thread has stopped.
  bool Do(const std::function<void()>& f);
  // Ends the thread after the call that runs now, if any; later Do calls return false. From f
  // itself it ends the thread when f returns.
  void Stop();

  // For calls running on the thread: waits until an event for which match returns true arrives
  // (it is returned, to be freed by the caller) or the deadline passes (null); other events go to
  // onEvent meanwhile. Null at once when the connection is broken.
  xcb_generic_event_t* WaitEvent(const std::function<bool(xcb_generic_event_t*)>& match,
                                 std::chrono::steady_clock::time_point deadline);

 private:
  struct Job {
    const std::function<void()>* f;
    bool done = false;
  };
  void loop();
  void drainEvents();

  xcb_connection_t* c_;
  EventFn onEvent_;
  std::function<void()> onIdle_;
  WakeFd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace qd::core::x11
