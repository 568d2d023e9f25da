// One thread per X connection: calls and events in one place, woken by an eventfd.
#include "core/x11/event_thread.h"

#include <poll.h>

#include <cstdlib>

namespace qd::core::x11 {

EventThread::EventThread(xcb_connection_t* c, EventFn onEvent, std::function<void()> onIdle)
    : c_(c), onEvent_(std::move(onEvent)), onIdle_(std::move(onIdle)) {
  // Started last, when the members that loop uses are in place.
  thread_ = std::jthread([this] { loop(); });
}

EventThread::~EventThread() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool EventThread::Do(const std::function<void()>& f) {
  // A call made from the thread itself runs at once; queued, it would wait for a loop that cannot
  // go on until f returns.
  if (std::this_thread::get_id() == thread_.get_id()) {
    f();
    return true;
  }
  Job job{&f};
  std::unique_lock lock(mu_);
  if (stopping_ || stopped_) return false;
  jobs_.push_back(&job);
  wake_.Notify();
  // job lives on this stack while jobs_ holds its address, so the wait may end only once loop is
  // done with it. After a Stop, a job that was never taken is released by stopped_ and the result
  // is false.
  cv_.wait(lock, [&] { return job.done || stopped_; });
  return job.done;
}

void EventThread::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  wake_.Notify();
}

void EventThread::drainEvents() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
    if (onEvent_) onEvent_(ev);
    free(ev);
  }
}

xcb_generic_event_t* EventThread::WaitEvent(const std::function<bool(xcb_generic_event_t*)>& match,
                                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      if (match(ev)) return ev;
      if (onEvent_) onEvent_(ev);
      free(ev);
    }
    if (xcb_connection_has_error(c_) != 0) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    // The result is not looked at, since each turn asks XCB and checks the deadline again. The cap
    // of one second also keeps the value within int.
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

void EventThread::loop() {
  auto lastIdle = std::chrono::steady_clock::now();
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (!jobs_.empty()) {
        job = jobs_.front();
        jobs_.pop_front();
      }
    }
    if (job != nullptr) {
      (*job->f)();
      // Set under mu_, because Do may return and destroy the job as soon as the lock is free.
      // Several callers can wait on cv_, so all are woken.
      std::lock_guard lock(mu_);
      job->done = true;
      cv_.notify_all();
      continue;
    }
    // Events read while a call waited for its reply sit in XCB's queue, not in the socket: take
    // them before sleeping in poll.
    drainEvents();
    xcb_flush(c_);
    bool broken = xcb_connection_has_error(c_) != 0;
    wake_.Wait(broken ? nullptr : c_, 1000);
    if (auto now = std::chrono::steady_clock::now();
        onIdle_ && now - lastIdle >= std::chrono::seconds(1)) {
      lastIdle = now;
      onIdle_();
    }
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace qd::core::x11
