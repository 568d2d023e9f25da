// qd-server: the signalling server, the relay and the STUN responder. Options in the single-dash
// style or a configuration file; without -cert and -key it makes (once) a certificate authority
// and a server certificate in its data folder. SIGHUP reloads the certificate pair and the
// technicians file; SIGTERM and SIGINT stop it gracefully.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/log_format.h"
#include "server/cert_reload.h"
#include "server/certs.h"
#include "server/ops.h"
#include "server/options.h"
#include "server/server.h"
#include "server/technicians.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "\nError: %s\n", text.c_str());
  return 1;
}

// The first line of a file holding a secret, without its line end; false when unreadable.
bool readFirstLine(const std::string& path, std::string* line) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[1024];
  line->clear();
  if (std::fgets(buf, sizeof buf, f)) *line = buf;
  std::fclose(f);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qd;
  std::vector<std::string> args(argv + 1, argv + argc);
  server::LoadedOptions loaded = server::LoadOptions(args);
  if (loaded.kind == server::LoadedOptions::kHelp) {
    std::fputs(loaded.message.c_str(), stdout);
    return 0;
  }
  if (loaded.kind == server::LoadedOptions::kRefused) {
    std::fputs(loaded.message.c_str(), stderr);
    return 2;
  }
  const server::Options& o = loaded.opts;
  core::LogFn log = core::FormattedLogger(loaded.format);

  // Block the signals before any thread starts so that only sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::string cert = o.cert, key = o.key;
  if (cert.empty()) {
    auto files = server::EnsureCertificates(o.data);
    if (!files) return fail(files.error().Message());
    cert = files->CertFile;
    key = files->KeyFile;
    log(fmt::format("autoridad de certificación: {}", files->CAFile));
  }

  std::string redisPassword, clusterKey;
  if (!o.redisPasswordFile.empty() && !readFirstLine(o.redisPasswordFile, &redisPassword)) {
    return fail(fmt::format("no se puede leer {}", o.redisPasswordFile));
  }
  if (!o.clusterKeyFile.empty() && !readFirstLine(o.clusterKeyFile, &clusterKey)) {
    return fail(fmt::format("no se puede leer {}", o.clusterKeyFile));
  }

  server::Config cfg;
  cfg.Redis = o.redis;
  cfg.RedisPassword = redisPassword;
  cfg.ClusterKey = clusterKey;
  cfg.Listen = o.listen;
  cfg.UDP = o.udp;
  cfg.CertFile = cert;
  cfg.KeyFile = key;
  cfg.Hub.CodeTTL = o.ttl;
  cfg.Hub.STUNServers = loaded.stunList;
  cfg.Hub.RelayAddr = o.relay;
  cfg.Hub.RelayURL = o.relayURL;
  cfg.MaxConnsPerAddr = o.maxPerAddr;
  cfg.Hub.RegisterBurst = o.registerBurst;
  cfg.Hub.RegisterRefill = o.registerRefill;
  cfg.Hub.MaxCodesPerAddr = o.maxCodesPerAddr;
  cfg.Threads = o.threads;
  cfg.Log = log;
  std::optional<server::TechnicianRegistry> technicians;
  if (!o.technicians.empty()) {
    technicians.emplace(o.technicians);
    auto set = technicians->Load();
    if (!set) return fail(set.error().Message());
    cfg.Hub.Technicians = *set;
    log(fmt::format("técnicos registrados: {} (de {})", (*set)->size(), o.technicians));
  } else {
    log("modo abierto: sin -technicians, cualquiera puede unirse con un código");
  }
  auto srv = server::Server::Start(cfg);
  if (!srv) return fail(srv.error().Message());

  std::unique_ptr<server::Ops> ops;
  if (!o.metrics.empty()) {
    auto started = server::Ops::Start(**srv, o.metrics, o.redis, redisPassword);
    if (!started) return fail(started.error().Message());
    ops = std::move(*started);
    log(fmt::format("métricas en http://{}/metrics", ops->Addr()));
  }

  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGHUP) break;
    server::ReloadCertificate(**srv, args, o.cert.empty() ? cert : "", o.cert.empty() ? key : "",
                              loaded.format);
    if (technicians) (void)server::ReloadTechnicians(*technicians, (*srv)->hub(), log);
  }
  log(fmt::format("parando: no se aceptan conexiones; las sesiones tienen {} para terminar",
                  core::FormatDuration(o.drain)));
  (*srv)->Drain(o.drain);
  (*srv)->Stop();
  log("parado");
  return 0;
}
