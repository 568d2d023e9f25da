// Callbacks run at a point in time, on one shared timer thread. Used for context deadlines and
// for delayed actions that must happen even when nobody is waiting.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"

namespace qd::core {

// A scheduled callback. Stop() cancels it if it has not started; the callback runs on the timer
// thread, so it must be short and must not call Stop() of its own timer.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // does not stop the timer: a dropped Timer still fires

  // True when this call prevented the callback from running.
  bool Stop();

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  friend Timer AtFunc(TimePoint, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

Timer AfterFunc(Duration d, std::function<void()> fn);
Timer AtFunc(TimePoint t, std::function<void()> fn);

}  // namespace qd::core
