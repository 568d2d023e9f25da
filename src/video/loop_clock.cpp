// The real loop clock.
#include "video/loop_clock.h"

namespace qd::video {
namespace {

// Provides one shared steady clock that reports itself as real, so a DeadlineCase hands out its
// deadline through ReadyAt.
class SystemLoopClockImpl final : public LoopClock {
 public:
  core::TimePoint Now() const override { return core::SteadyClock::now(); }
  bool Real() const override { return true; }
};

}  // namespace

LoopClock& SystemLoopClock() {
  static SystemLoopClockImpl clock;
  return clock;
}

}  // namespace qd::video
