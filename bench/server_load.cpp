// Measuring tool for qd-server: starts the real program, registers N agents over TLS
// WebSocket from T client threads, keeps them idle, and reports the server's resident memory
// per connection and the time to register them; several rounds, medians printed.
//   qd-server-load [-server PATH] [-agents N] [-threads T] [-rounds R] [-server-threads S]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "protocol/protocol.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Stream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct ServerProc {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts qd-server on a free port with a fresh data folder; its log goes to a file that we
// read until the listening line appears.
ServerProc startServer(const std::string& bin, const std::string& dir, int threads) {
  std::string log = dir + "/server.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string data = dir + "/data";
  // Every agent of the load comes from 127.0.0.1: lift the per-address cap above the load.
  const std::string threadsText = std::to_string(threads);
  std::vector<const char*> argv = {bin.c_str(),   "-listen", "127.0.0.1:0", "-udp",
                                   "127.0.0.1:0", "-data",   data.c_str(),  "-max-conns-per-addr",
                                   "1000000"};
  if (threads != 1) {  // the server's default; left out, a server from before the option runs too
    argv.push_back("-threads");
    argv.push_back(threadsText.c_str());
  }
  argv.push_back(nullptr);
  ServerProc p;
  if (posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ) !=
      0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::regex re("wss://127\\.0\\.0\\.1:([0-9]+)/ws");
  for (int i = 0; i < 300; ++i) {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::smatch m;
    if (std::regex_search(text, m, re)) {
      p.port = static_cast<uint16_t>(std::stoi(m[1]));
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "qd-server did not start; see %s\n", log.c_str());
  std::exit(1);
}

long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One registered agent: dial, TLS, upgrade, welcome, register_client, session_created.
std::unique_ptr<Stream> registerAgent(asio::io_context& ioc, asio::ssl::context& tls,
                                      uint16_t port) {
  auto ws = std::make_unique<Stream>(ioc, tls);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // As the agent's and the console's sockets do: without it the upgrade request waits behind
  // the unacknowledged TLS Finished (Nagle's algorithm against the server's delayed ACK).
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  ws->next_layer().handshake(asio::ssl::stream_base::client);
  ws->handshake("localhost", "/ws");
  beast::flat_buffer buf;
  ws->read(buf);  // welcome
  buf.clear();
  ws->write(asio::buffer(std::string(R"({"type":"register_client","version":1,"name":"bench"})")));
  ws->read(buf);
  auto m = qd::protocol::ParseMessage(beast::buffers_to_string(buf.data()));
  if (!m || m->Type != "session_created") throw std::runtime_error("registration refused");
  return ws;
}

// CPU time (user + system) of a process so far, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Fields after the command name (which may hold spaces) start at state, field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's CPU time (user + system, all threads).
double selfCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + 1e-6 * static_cast<double>(tv.tv_usec);
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int agents = 0, threads = 0, rounds = 0, serverThreads = 0;
  qd::core::FlagSet flags("qd-server-load");
  flags.String("server", &bin, QD_SERVER_BIN, "qd-server program");
  flags.Int("agents", &agents, 1000, "agents registered and held idle");
  flags.Int("threads", &threads, 4, "client threads registering in parallel");
  flags.Int("rounds", &rounds, 3, "rounds, each with a fresh server");
  flags.Int("server-threads", &serverThreads, 1, "the server's I/O threads (its -threads)");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.Parse(args);
  if (!parsed || *parsed == qd::core::FlagSet::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return parsed ? 0 : 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);  // the server inherits it

  std::vector<double> perConnKiB, registerSec, idleRSS, serverCPU, toolCPU;
  for (int round = 0; round < rounds; ++round) {
    char tmpl[] = "/tmp/qd-server-load-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    ServerProc srv = startServer(bin, dir, serverThreads);
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(dir + "/data/ca.pem");
    tls.set_verify_mode(asio::ssl::verify_peer);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = rssKiB(srv.pid);
    std::vector<std::vector<std::unique_ptr<Stream>>> held(threads);
    const double srvCPU0 = cpuSeconds(srv.pid), selfCPU0 = selfCPUSeconds();
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < agents; i += threads)
          held[t].push_back(registerAgent(ioc, tls, srv.port));
      });
    }
    for (auto& w : workers) w.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double srvCPU = (cpuSeconds(srv.pid) - srvCPU0) / agents;
    const double selfCPU = (selfCPUSeconds() - selfCPU0) / agents;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: buffers settle
    long after = rssKiB(srv.pid);
    double per = double(after - before) / agents;
    std::printf(
        "round %d: %d agents registered in %.3f s (%.0f per second); CPU per registration: "
        "server %.3f ms, this tool %.3f ms; server RSS %ld KiB -> %ld KiB, %.1f KiB per "
        "connection\n",
        round + 1, agents, secs, agents / secs, srvCPU * 1000, selfCPU * 1000, before, after, per);
    serverCPU.push_back(srvCPU);
    toolCPU.push_back(selfCPU);
    perConnKiB.push_back(per);
    registerSec.push_back(secs);
    idleRSS.push_back(after);
    held.clear();
    kill(srv.pid, SIGTERM);
    waitpid(srv.pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  std::printf(
      "median over %d rounds: register %d agents %.3f s (%.2f ms each, %.0f per second, %d "
      "client threads); CPU per registration: server %.3f ms, this tool %.3f ms; %.1f KiB "
      "of server memory per idle registered connection\n",
      rounds, agents, median(registerSec), median(registerSec) * 1000 / agents,
      agents / median(registerSec), threads, median(serverCPU) * 1000, median(toolCPU) * 1000,
      median(perConnKiB));
  return 0;
}
