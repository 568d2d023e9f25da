// The Redis probe of the health check and the metrics.
#include "server/redis_probe.h"

namespace qd::server {

// Reports whether Redis is up by timing a PING on its own client, repeating the answer to callers
// who ask again within a second.
RedisProbe::RedisProbe(RedisAddress addr)
    : client_(std::move(addr), RedisOptions{.Timeout = std::chrono::seconds(1),
                                            .RetryAfter = std::chrono::milliseconds(500)}) {}

RedisHealth RedisProbe::Check() {
  std::lock_guard lock(mu_);
  auto now = core::SteadyClock::now();
  if (ever_ && now - checked_ < std::chrono::seconds(1)) return last_;
  auto start = core::SteadyClock::now();
  auto r = client_.Command({"PING"});
  auto end = core::SteadyClock::now();
  last_.Up = r && r->type == RedisReply::Type::kStatus && r->str == "PONG";
  if (last_.Up) last_.RTT = end - start;
  // Counted from the reply, so that a PING that used up its timeout is still followed by a
  // second's rest.
  checked_ = end;
  ever_ = true;
  return last_;
}

}  // namespace qd::server
