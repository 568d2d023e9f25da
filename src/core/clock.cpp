// The real monotonic clock.
#include "core/clock.h"

namespace qd::core {
namespace {

class SteadyClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return SteadyClock::now(); }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClockImpl clock;
  return clock;
}

}  // namespace qd::core
