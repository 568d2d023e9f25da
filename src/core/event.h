// A one-shot event: fired once, waited on by any number of threads. Copies share the event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/waiter.h"

namespace qd::core {

class Event {
 public:
  Event() : s_(std::make_shared<State>()) {}

  // Fires the event; returns true for the one call that fired it.
  bool Fire() const;
  bool Fired() const;

  void Wait() const { WaitUntilImpl(std::nullopt); }
  // True when the event fired before the time ran out.
  bool WaitFor(Duration d) const { return WaitUntilImpl(SteadyClock::now() + d); }
  bool WaitUntil(TimePoint t) const { return WaitUntilImpl(t); }

  // For Select: a subscribed waiter is notified when the event fires.
  void Subscribe(Waiter* w) const;
  void Unsubscribe(Waiter* w) const;

  friend bool operator==(const Event& a, const Event& b) { return a.s_ == b.s_; }

 private:
  struct State {
    std::mutex mu;
    bool fired = false;
    WaiterList waiters;
  };
  bool WaitUntilImpl(std::optional<TimePoint> deadline) const;

  std::shared_ptr<State> s_;
};

}  // namespace qd::core
