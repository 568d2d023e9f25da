// Whether Redis answers, for the health check and the metrics: a PING on a connection of the
// probe's own, at most once a second whatever the number of scrapes and checks.
#pragma once

#include <mutex>

#include "server/metrics.h"
#include "server/redis_client.h"

namespace qd::server {

// Thread-safe.
class RedisProbe {
 public:
  explicit RedisProbe(RedisAddress addr);
  // The last result, refreshed by a PING (waiting at most 1 s) when older than a second.
  RedisHealth Check();

 private:
  RedisClient client_;
  std::mutex mu_;
  RedisHealth last_;
  core::TimePoint checked_{};
  bool ever_ = false;
};

}  // namespace qd::server
