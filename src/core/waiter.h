// The shared waiter of Select: every source a Select waits on notifies the same Waiter, so one
// thread sleeps on one condition variable until the first source becomes ready.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace qd::core {

class Waiter {
 public:
  // Wakes the thread sleeping in Wait (or makes its next Wait return at once).
  void Notify() {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }

  // Sleeps until notified or until the deadline; clears the notification.
  // Returns false when the deadline passed without a notification.
  bool Wait(std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    bool got = true;
    if (deadline) {
      got = cv_.wait_until(lock, *deadline, [&] { return notified_; });
    } else {
      cv_.wait(lock, [&] { return notified_; });
    }
    notified_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The waiters subscribed to one source. Not locked itself: the source guards it with its own
// mutex, and calls NotifyAll under that mutex (Waiter::Notify takes only the waiter's lock,
// which is never held while a source lock is taken, so the order source → waiter is safe).
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) list_.erase(it);
  }
  void NotifyAll() {
    for (Waiter* w : list_) w->Notify();
  }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace qd::core
