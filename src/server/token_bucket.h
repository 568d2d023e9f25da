// A rate limit: `burst` uses at once, then one more per `refill` of time, never more than
// `burst` saved up. The limits are passed to each call, as they live in the caller's config.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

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

// A byte rate: perSecond bytes a second, never more than one second's worth saved up.
class ByteRate {
 public:
  ByteRate() = default;
  // Full, as of `at`.
  ByteRate(double perSecond, core::TimePoint at) : bytes_(perSecond), at_(at) {}

  // Takes n bytes if there are as many.
  bool Take(core::TimePoint now, size_t n, double perSecond) {
    double gained = std::chrono::duration<double>(now - at_).count() * perSecond;
    bytes_ = std::min(perSecond, bytes_ + std::max(0.0, gained));
    at_ = now;
    if (bytes_ < static_cast<double>(n)) return false;
    bytes_ -= static_cast<double>(n);
    return true;
  }

 private:
  double bytes_ = 0;
  core::TimePoint at_{};
};

// Token buckets by key (a source address) with one limit for all, behind a lock of their own so
// that a caller may ask before it takes a larger one (the hub asks before its own lock). Keys whose
// bucket has refilled are forgotten by Sweep, so the table holds only the recently active.
class BucketTable {
 public:
  BucketTable(int burst, core::Duration refill) : burst_(burst), refill_(refill) {}

  bool Take(const std::string& key, core::TimePoint now) {
    std::lock_guard lock(mu_);
    return buckets_.try_emplace(key, burst_, now).first->second.Take(now, burst_, refill_);
  }
  void Sweep(core::TimePoint now) {
    std::lock_guard lock(mu_);
    std::erase_if(buckets_,
                  [&](const auto& kv) { return kv.second.Refilled(now, burst_, refill_); });
  }

 private:
  std::mutex mu_;
  const int burst_;
  const core::Duration refill_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace qd::server
