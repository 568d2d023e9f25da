// qd-server's metrics in the Prometheus text format (version 0.0.4): the instance's counts and
// gauges, Redis as the probe last saw it, and the process's CPU and memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "server/counters.h"
#include "server/server.h"

namespace qd::server {

// Writes metric families: each name gets its HELP and TYPE lines once, then its samples.
class MetricsText {
 public:
  void Counter(std::string_view name, std::string_view help, double value);
  void Gauge(std::string_view name, std::string_view help, double value);
  // One family with one label; samples in the order given.
  void Labelled(std::string_view name, std::string_view type, std::string_view help,
                std::string_view label,
                const std::vector<std::pair<std::string_view, double>>& samples);
  const std::string& Text() const { return out_; }

 private:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::string_view labels, double value);
  std::string out_;
};

// The process's own figures, read from /proc/self.
struct ProcessStats {
  double CPUSeconds = 0;  // user and system time
  double ResidentBytes = 0;
  double VirtualBytes = 0;
  double OpenFDs = 0;
  double StartTimeSeconds = 0;  // Unix time
  double MaxFDs = 0;
};
std::optional<ProcessStats> ReadProcessStats();

// Redis as a probe saw it: answering, and the round-trip time of its last PING.
struct RedisHealth {
  bool Up = false;
  core::Duration RTT{};
};

// The whole page: the instance's figures, its event counts, Redis (when shared) and the process.
std::string RenderMetrics(const Server::Stats& s, EventCounters& c,
                          const std::optional<RedisHealth>& redis, bool draining);

}  // namespace qd::server
