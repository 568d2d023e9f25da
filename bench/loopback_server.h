// qd-server in a measuring tool's own process, on loopback, with a certificate authority of its
// own in a temporary folder that goes with it.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "server/certs.h"
#include "server/server.h"

namespace qd::bench {

struct loopbackServer {
  std::string dir;
  std::string url;    // wss://localhost:PORT/ws
  std::string caPEM;  // the authority to trust
  std::unique_ptr<server::Server> server;

  ~loopbackServer() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

// Starts the server; errors go to standard error and give nothing.
inline std::unique_ptr<loopbackServer> startLoopbackServer(const std::string& tool) {
  auto s = std::make_unique<loopbackServer>();
  s->dir = std::filesystem::temp_directory_path() / fmt::format("qd-{}-{}", tool, getpid());
  auto files = server::EnsureCertificates(s->dir);
  if (!files) {
    fmt::print(stderr, "certificates: {}\n", files.error().Message());
    return nullptr;
  }
  std::stringstream ca;
  ca << std::ifstream(files->CAFile).rdbuf();
  s->caPEM = ca.str();
  server::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.UDP = "127.0.0.1:0";
  cfg.CertFile = files->CertFile;
  cfg.KeyFile = files->KeyFile;
  auto srv = server::Server::Start(cfg);
  if (!srv) {
    fmt::print(stderr, "server: {}\n", srv.error().Message());
    return nullptr;
  }
  s->server = std::move(*srv);
  const std::string addr = s->server->Addr();
  s->url = "wss://localhost:" + addr.substr(addr.rfind(':') + 1) + "/ws";
  return s;
}

}  // namespace qd::bench
