// A link for tests of the reliable channel: it drops, duplicates and reorders payloads at
// random (from a seed), and delivers what is queued when asked.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/payload_conn.h"

namespace qd::testing {

class LossyLink {
 public:
  LossyLink(uint32_t seed, double drop, double dup) : rng_(seed), drop_(drop), dup_(dup) {}

  struct End final : core::PayloadConn {
    LossyLink* link = nullptr;
    int to = 0;
    core::Status Send(std::span<const uint8_t> p) override {
      link->put(to, std::vector<uint8_t>(p.begin(), p.end()));
      return {};
    }
  };

  void put(int to, std::vector<uint8_t> p) {
    std::bernoulli_distribution drop(drop_), dup(dup_);
    if (drop(rng_)) return;
    queue_.push_back({to, p});
    if (dup(rng_)) queue_.push_back({to, std::move(p)});
  }
  // Delivers what is queued in random order (replies queued meanwhile go too).
  template <class Fn>
  void deliver(Fn handle) {
    while (!queue_.empty()) {
      std::uniform_int_distribution<size_t> pick(0, queue_.size() - 1);
      size_t i = pick(rng_);
      auto [to, p] = std::move(queue_[i]);
      queue_.erase(queue_.begin() + static_cast<long>(i));
      handle(to, p);
    }
  }

 private:
  std::mt19937 rng_;
  double drop_, dup_;
  std::deque<std::pair<int, std::vector<uint8_t>>> queue_;
};

}  // namespace qd::testing
