// A rate limit: `burst` uses at once, then one more per `refill` of time, never more than
// `burst` saved up. The limits are passed to each call, as they live in the caller's config.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/clock.h"

namespace qd::server {

class TokenBucket {
 public:
  TokenBucket() = default;
  // Full, as of `at`.
  TokenBucket(int burst, core::TimePoint at) : tokens_(burst), at_(at) {}

  // Takes one use if there is one.
  bool Take(core::TimePoint now, int burst, core::Duration refill) {
    double gained =
        std::chrono::duration<double>(now - at_) / std::chrono::duration<double>(refill);
    tokens_ = std::min<double>(burst, tokens_ + std::max(0.0, gained));
    at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Unused long enough to be full again: forgetting it changes nothing.
  bool Refilled(core::TimePoint now, int burst, core::Duration refill) const {
    return now - at_ >= refill * burst;
  }

 private:
  double tokens_ = 0;
  core::TimePoint at_{};
};

}  // namespace qd::server
