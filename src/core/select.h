// Select: wait for the first of several sources (a channel with a value, an event, a context's
// end, a timer) without polling. Each source notifies one shared Waiter; timers bound the wait.
//
//   RecvCase line(lines);
//   EventCase done(ctx.Done());
//   TimerCase timeout = TimerCase::After(10min);
//   switch (Select({&line, &done, &timeout})) { ... }
//
// When several cases are ready at once, the first in the list wins.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "core/clock.h"
#include "core/event.h"
#include "core/waiter.h"

namespace qd::core {

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Completes the case if its source is ready (a receive takes its value here). Called with no
  // lock held; returns false when the source is not ready.
  virtual bool TryComplete() = 0;
  virtual void Subscribe(Waiter* w) = 0;
  virtual void Unsubscribe(Waiter* w) = 0;
  // The time at which the case becomes ready by itself, if any.
  virtual std::optional<TimePoint> ReadyAt() const { return std::nullopt; }
};

// Blocks until one case completes; returns its index in the list.
size_t Select(std::initializer_list<SelectCase*> cases);
// Completes the first ready case without blocking; none when no case is ready.
std::optional<size_t> TrySelect(std::initializer_list<SelectCase*> cases);

// Ready when the event has fired (a context's end: EventCase(ctx.Done())).
class EventCase final : public SelectCase {
 public:
  explicit EventCase(Event ev) : ev_(std::move(ev)) {}
  bool TryComplete() override { return ev_.Fired(); }
  void Subscribe(Waiter* w) override { ev_.Subscribe(w); }
  void Unsubscribe(Waiter* w) override { ev_.Unsubscribe(w); }

 private:
  Event ev_;
};

// Ready from a point in time on.
class TimerCase final : public SelectCase {
 public:
  static TimerCase After(Duration d) { return TimerCase(SteadyClock::now() + d); }
  static TimerCase At(TimePoint t) { return TimerCase(t); }
  bool TryComplete() override { return SteadyClock::now() >= at_; }
  void Subscribe(Waiter*) override {}
  void Unsubscribe(Waiter*) override {}
  std::optional<TimePoint> ReadyAt() const override { return at_; }

 private:
  explicit TimerCase(TimePoint at) : at_(at) {}
  TimePoint at_;
};

}  // namespace qd::core
