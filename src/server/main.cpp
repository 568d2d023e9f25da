// qd-server: the signalling server, the relay and the STUN responder. Options in the single-dash
// style; without -cert and -key it makes (once) a certificate authority and a server certificate
// in its data folder.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "server/certs.h"
#include "server/server.h"
#include "server/technicians.h"

namespace {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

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
  std::string listen, udp, data, cert, key, stun, relay, redis, redisPasswordFile, clusterKeyFile,
      techniciansFile;
  core::Duration ttl{}, registerRefill{};
  int maxPerAddr = 0, threads = 0, registerBurst = 0, maxCodesPerAddr = 0;
  core::FlagSet flags("qd-server");
  flags.String("listen", &listen, "127.0.0.1:8443", "address and port to listen on");
  flags.String("udp", &udp, "127.0.0.1:3478", "UDP address of the relay and the STUN responder");
  flags.String("data", &data, "qd-server-data",
               "state folder (the generated certificates live here)");
  flags.String("cert", &cert, "", "server certificate chain (PEM); with -key");
  flags.String("key", &key, "", "server private key (PEM); with -cert");
  flags.Duration("code-ttl", &ttl, std::chrono::minutes(10), "lifetime of an unused support code");
  flags.String("stun", &stun, "",
               "STUN servers given to sessions, comma-separated (default: the -udp address)");
  flags.String("relay", &relay, "", "relay address given to sessions (default: the -udp address)");
  flags.Int("max-conns-per-addr", &maxPerAddr, 1000,
            "open connections allowed from one source address");
  flags.Int(
      "register-burst", &registerBurst, 200,
      "registrations one source address may make at once (an IPv6 address counts by its /64)");
  flags.Duration("register-refill", &registerRefill, std::chrono::milliseconds(100),
                 "and then one more registration per this interval");
  flags.Int("max-codes-per-addr", &maxCodesPerAddr, 2000,
            "codes, live or held for reclaiming, registered from one source address");
  flags.Int("threads", &threads, 1, "I/O threads serving the connections");
  flags.String("redis", &redis, "",
               "Redis shared by several instances: redis://[:password@]host:port/db or a Unix "
               "socket path (default: none, state kept in this process)");
  flags.String("redis-password-file", &redisPasswordFile, "",
               "file whose first line is the Redis password (instead of the URL's)");
  flags.String("cluster-key-file", &clusterKeyFile, "",
               "with -redis: file whose first line (16 bytes or more, the same on every instance, "
               "not the Redis password) signs the messages between instances");
  flags.String("technicians", &techniciansFile, "",
               "file of the technicians allowed to join (\"KEY;NAME[;TEAM]\" a line), read "
               "again on SIGHUP (default: none, anyone may join)");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (*parsed == core::FlagSet::kHelp) {
    std::fputs(flags.Usage().c_str(), stdout);
    return 0;
  }
  if (!flags.Rest().empty()) {
    std::fprintf(stderr, "argumento inesperado: %s\n%s", flags.Rest().front().c_str(),
                 flags.Usage().c_str());
    return 2;
  }
  if (cert.empty() != key.empty()) {
    std::fprintf(stderr, "-cert y -key van juntos\n%s", flags.Usage().c_str());
    return 2;
  }
  auto stunList = splitList(stun);
  if ((!stun.empty() && stunList.empty()) || ttl <= core::Duration::zero()) {
    std::fprintf(stderr, "-stun necesita al menos un servidor y -code-ttl un valor positivo\n");
    return 2;
  }
  if (maxPerAddr <= 0 || registerBurst <= 0 || maxCodesPerAddr <= 0 ||
      registerRefill <= core::Duration::zero()) {
    std::fprintf(stderr,
                 "-max-conns-per-addr, -register-burst, -register-refill y -max-codes-per-addr "
                 "necesitan un valor positivo\n");
    return 2;
  }
  if (threads <= 0) {
    std::fprintf(stderr, "-threads necesita un valor positivo\n");
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (cert.empty()) {
    auto files = server::EnsureCertificates(data);
    if (!files) return fail(files.error().Message());
    cert = files->CertFile;
    key = files->KeyFile;
    core::LogLine(fmt::format("autoridad de certificación: {}", files->CAFile));
  }

  std::string redisPassword, clusterKey;
  if (!redisPasswordFile.empty() && !readFirstLine(redisPasswordFile, &redisPassword)) {
    return fail(fmt::format("no se puede leer {}", redisPasswordFile));
  }
  if (!clusterKeyFile.empty() && !readFirstLine(clusterKeyFile, &clusterKey)) {
    return fail(fmt::format("no se puede leer {}", clusterKeyFile));
  }

  server::Config cfg;
  cfg.Redis = redis;
  cfg.RedisPassword = redisPassword;
  cfg.ClusterKey = clusterKey;
  cfg.Listen = listen;
  cfg.UDP = udp;
  cfg.CertFile = cert;
  cfg.KeyFile = key;
  cfg.Hub.CodeTTL = ttl;
  cfg.Hub.STUNServers = stunList;
  cfg.Hub.RelayAddr = relay;
  cfg.MaxConnsPerAddr = maxPerAddr;
  cfg.Hub.RegisterBurst = registerBurst;
  cfg.Hub.RegisterRefill = registerRefill;
  cfg.Hub.MaxCodesPerAddr = maxCodesPerAddr;
  cfg.Threads = threads;
  cfg.Log = [](std::string_view line) { core::LogLine(line); };
  std::optional<server::TechnicianRegistry> technicians;
  if (!techniciansFile.empty()) {
    technicians.emplace(techniciansFile);
    auto set = technicians->Load();
    if (!set) return fail(set.error().Message());
    cfg.Hub.Technicians = *set;
  }
  if (technicians) {
    core::LogLine(fmt::format("técnicos registrados: {} (de {})", cfg.Hub.Technicians->size(),
                              techniciansFile));
  } else {
    core::LogLine("modo abierto: sin -technicians, cualquiera puede unirse con un código");
  }
  auto srv = server::Server::Start(cfg);
  if (!srv) return fail(srv.error().Message());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) {
    if (technicians) (void)server::ReloadTechnicians(*technicians, (*srv)->hub(), cfg.Log);
  }
  core::LogLine("parando");
  (*srv)->Stop();
  return 0;
}
