// The operators' HTTP listener of qd-server (-metrics ADDR): GET /metrics and GET /healthz, plain
// HTTP on an address of its own, served by a thread of its own so that a slow scrape never
// delays the signalling.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace qd::server {

struct OpsPage {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// Answers the request for a path (query removed); called on the listener's thread.
using OpsHandler = std::function<OpsPage(const std::string& path)>;

class OpsListener {
 public:
  // Binds "host:port" (port 0 picks a free one) and serves until destroyed. Requests other than
  // GET and HEAD get 405; each connection has 10 s for its request and one request is served
  // per connection.
  static core::Result<std::unique_ptr<OpsListener>> Start(const std::string& addr,
                                                          OpsHandler handler);
  ~OpsListener();  // stops and joins the thread
  OpsListener(const OpsListener&) = delete;
  OpsListener& operator=(const OpsListener&) = delete;

  std::string Addr() const;  // "ip:port" bound

  struct Impl;

 private:
  explicit OpsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The usual routes: /metrics (text format 0.0.4) and /healthz ("ok" 200 when healthy, else 503
// with the reason); 404 for anything else.
OpsHandler OpsRoutes(std::function<std::string()> metrics,
                     std::function<bool(std::string* why)> healthy);

}  // namespace qd::server
