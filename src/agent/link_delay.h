// The queueing delay of a link over a stream, for the video's rate control: a stream queues what
// the network cannot carry instead of losing it, so loss reports go quiet while the delay grows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

// Between two probes.
inline constexpr core::Duration kProbeEvery = std::chrono::milliseconds(100);
// The least round trip is the least of this many latest answers (about ten seconds of them).
inline constexpr size_t kRTTWindow = 100;

// Pings the technician's end every kProbeEvery (a "ping" payload with a probe number, which the
// console answers with "pong" and the same number) and after each probe reports the queueing
// delay: the latest round trip above the least one of the window, plus how long video has waited
// ahead of the link's socket. Run on one task; HandlePong from any task.
class linkDelay {
 public:
  using SendFn = std::function<core::Status(std::span<const uint8_t>)>;
  using QueueFn = std::function<core::Duration()>;
  using ReportFn = std::function<void(core::Duration)>;
  linkDelay(SendFn send, QueueFn queued, ReportFn report);

  // Probes until the context ends.
  void Run(const core::Context& ctx);
  // An answer: "pong" and 8 bytes; anything else, a number never sent or one answered already is
  // ignored.
  void HandlePong(std::span<const uint8_t> p);
  // The latest round trip measured, if any.
  std::optional<core::Duration> RTT() const;

 private:
  static constexpr size_t kOutstanding = 16;
  struct probe {
    uint64_t id = 0;
    std::optional<core::TimePoint> sent;
  };
  mutable std::mutex mu_;
  SendFn send_;
  QueueFn queued_;
  ReportFn report_;
  uint64_t next_ = 1;
  std::array<probe, kOutstanding> probes_{};
  std::vector<core::Duration> window_;  // ring of the latest round trips
  size_t windowPos_ = 0;
  std::optional<core::Duration> last_;
};

}  // namespace qd::agent
