// The time source of the sender's loop and its pacer: the monotonic time, and a select case that
// becomes ready at a point in time. The system clock lets Select sleep until that time; a clock
// moved by hand (tests) is told which time each waiter waits for and wakes it when it moves.
#pragma once

#include <optional>

#include "core/clock.h"
#include "core/select.h"
#include "core/waiter.h"

namespace qd::video {

class LoopClock : public core::Clock {
 public:
  // True when time passes by itself (Select may sleep until a deadline).
  virtual bool Real() const = 0;
  // A waiter waits for the time at: a clock that moves by hand notifies it when it gets there.
  virtual void Subscribe(core::Waiter*, core::TimePoint /*at*/) {}
  virtual void Unsubscribe(core::Waiter*) {}
};

// The real monotonic clock.
LoopClock& SystemLoopClock();

// Ready once the clock has reached the time.
class DeadlineCase final : public core::SelectCase {
 public:
  DeadlineCase(LoopClock& clock, core::TimePoint at) : clock_(clock), at_(at) {}
  bool TryComplete() override { return clock_.Now() >= at_; }
  void Subscribe(core::Waiter* w) override { clock_.Subscribe(w, at_); }
  void Unsubscribe(core::Waiter* w) override { clock_.Unsubscribe(w); }
  std::optional<core::TimePoint> ReadyAt() const override {
    if (clock_.Real()) return at_;
    return std::nullopt;
  }

 private:
  LoopClock& clock_;
  core::TimePoint at_;
};

}  // namespace qd::video
