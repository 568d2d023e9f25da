// The shared timer thread: a map of deadlines, one condition variable, started at first use.
#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qd::core {
namespace {

class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may be scheduled or fire while static objects are torn down.
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Add(TimePoint t, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++nextId_;
    queue_.emplace(std::make_pair(t, id), std::move(fn));
    when_.emplace(id, t);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    queue_.erase(std::make_pair(it->second, id));
    when_.erase(it);
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the wait reads its deadline again when it wakes, and by then Remove may have
      // erased the entry it came from.
      const TimePoint due = first->first.first;
      if (SteadyClock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(first->second);
      when_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, TimePoint> when_;
  uint64_t nextId_ = 0;
  std::thread thread_;  // detached in effect: the service lives until the process ends
};

}  // namespace

Timer& Timer::operator=(Timer&& o) noexcept {
  id_ = std::exchange(o.id_, 0);
  return *this;
}

Timer::~Timer() = default;

bool Timer::Stop() {
  if (id_ == 0) return false;
  return TimerService::Get().Remove(std::exchange(id_, 0));
}

Timer AfterFunc(Duration d, std::function<void()> fn) {
  return AtFunc(SteadyClock::now() + d, std::move(fn));
}

Timer AtFunc(TimePoint t, std::function<void()> fn) {
  return Timer(TimerService::Get().Add(t, std::move(fn)));
}

}  // namespace qd::core
