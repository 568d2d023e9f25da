// Counts of qd-server's events, incremented where each event happens (hub, listener, UDP) and
// read by the metrics exporter. Safe from any thread: every count is a relaxed atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace qd::server {

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// How a technician's join ended at this instance.
enum class JoinOutcome {
  kStarted,             // the agent approved: a session started
  kRejected,            // the agent refused
  kCancelled,           // the request ended otherwise (a side left or cancelled)
  kUnavailable,         // unknown, expired, held or busy code
  kRateLimited,         // too many attempts from the address
  kForwarded,           // handed to the instance that holds the code
  kServiceUnavailable,  // Redis could not be reached, or the instance is stopping
  kCount
};

// Why a connection, registration or message was refused.
enum class Refusal {
  kRateLimit,   // messages faster than a connection may send
  kPerAddress,  // connections, registrations or codes from one source address
  kFull,        // the server's connections or registrations
  kCount
};

std::string_view Name(JoinOutcome o);
std::string_view Name(Refusal r);

struct EventCounters {
  Counter Registrations;  // register_client answered with a code
  Counter Reclaims;       // of which the code came back by its reclaim token
  Counter SessionsStarted;
  std::array<Counter, static_cast<size_t>(JoinOutcome::kCount)> Joins;
  std::array<Counter, static_cast<size_t>(Refusal::kCount)> Refusals;

  void Join(JoinOutcome o) noexcept { Joins[static_cast<size_t>(o)].Inc(); }
  void Refuse(Refusal r) noexcept { Refusals[static_cast<size_t>(r)].Inc(); }
};

}  // namespace qd::server
