// The operators' side of a running qd-server: the metrics and health listener with its Redis
// probe (-metrics ADDR).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "server/ops_http.h"
#include "server/redis_probe.h"
#include "server/server.h"

namespace qd::server {

class Ops {
 public:
  // Serves srv's metrics and health on addr. With redisURL (and the password replacing the
  // URL's, when given) the health check and the metrics include Redis. srv must outlive it.
  static core::Result<std::unique_ptr<Ops>> Start(Server& srv, const std::string& addr,
                                                  const std::string& redisURL,
                                                  const std::string& redisPassword);
  std::string Addr() const { return listener_->Addr(); }

  // Healthy while the instance serves (not stopping) and, with Redis, while Redis answers and
  // the instance holds its lease; *why names what is wrong.
  bool Healthy(std::string* why);
  std::string Metrics();

 private:
  explicit Ops(Server& srv) : srv_(srv) {}
  Server& srv_;
  std::unique_ptr<RedisProbe> probe_;
  std::unique_ptr<OpsListener> listener_;
};

}  // namespace qd::server
