// Metrics and health of a running qd-server.
#include "server/ops.h"

namespace qd::server {

// Puts a metrics page and a health verdict for one server behind an HTTP listener. Start creates
// the optional Redis probe before the listener, because the listener's thread may call Metrics or
// Healthy as soon as it runs. The callbacks hold a raw pointer to the heap object, which stays
// valid when the unique_ptr is handed to the caller.
core::Result<std::unique_ptr<Ops>> Ops::Start(Server& srv, const std::string& addr,
                                              const std::string& redisURL,
                                              const std::string& redisPassword) {
  std::unique_ptr<Ops> ops(new Ops(srv));
  if (!redisURL.empty()) {
    auto ra = ParseRedisURL(redisURL);
    if (!ra) return core::Fail(ra.error());
    if (!redisPassword.empty()) ra->Password = redisPassword;
    ops->probe_ = std::make_unique<RedisProbe>(*ra);
  }
  Ops* self = ops.get();
  auto l =
      OpsListener::Start(addr, OpsRoutes([self] { return self->Metrics(); },
                                         [self](std::string* why) { return self->Healthy(why); }));
  if (!l) return core::Fail(l.error());
  ops->listener_ = std::move(*l);
  return ops;
}

bool Ops::Healthy(std::string* why) {
  if (srv_.Draining()) {
    *why = "stopping";
    return false;
  }
  if (probe_) {
    if (!probe_->Check().Up) {
      *why = "redis unreachable";
      return false;
    }
    // Redis may answer the probe while this instance's own shared state is not ready, so health
    // needs both.
    if (!srv_.SharedReady()) {
      *why = "redis: not subscribed or no lease yet";
      return false;
    }
  }
  return true;
}

std::string Ops::Metrics() {
  std::optional<RedisHealth> redis;
  if (probe_) redis = probe_->Check();
  return RenderMetrics(srv_.Snapshot(), srv_.hub().Counters(), redis, srv_.Draining());
}

}  // namespace qd::server
