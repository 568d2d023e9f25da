// Measuring tool for qd-server: starts the real program, registers N agents over TLS
// WebSocket from T client threads, keeps them idle, and reports the server's resident memory
// per connection and the time to register them, then the delay from a technician's join to the
// agent's join_request; several rounds, medians printed. With -redis it starts a redis-server and
// two instances sharing it: agents alternate between them and each technician joins on the
// instance its agent is not on.
// Also the CPU per registration of the servers and of this tool.
//   qd-server-load [-server PATH] [-agents N] [-threads T] [-rounds R] [-joins J] [-redis]
//                  [-server-threads S]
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
#include "server/tls_socket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// The server's own TLS stream (OpenSSL on the descriptor): no 34 KiB of asio buffers per held
// connection, so this tool's own cost per registration stays small beside the server's.
using Stream = beast::websocket::stream<qd::server::TLSSocket>;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct ServerProc {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Waits until the file holds text; false after 15 s.
bool waitFile(const std::string& file, const std::regex& re, std::smatch* m) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream f(file);
    static thread_local std::string text;
    text.assign((std::istreambuf_iterator<char>(f)), {});
    if (std::regex_search(text, *m, re)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Starts redis-server without persistence on a free port; its pid and port.
ServerProc startRedis(const std::string& dir) {
  ServerProc p;
  p.port = freePort();
  std::string log = dir + "/redis.log", port = std::to_string(p.port);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {"redis-server", "--port", port.c_str(), "--bind",
                        "127.0.0.1",    "--save", "",           "--appendonly",
                        "no",           "--dir",  dir.c_str(),  nullptr};
  if (posix_spawnp(&p.pid, "redis-server", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("posix_spawn redis-server");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::smatch m;
  if (!waitFile(log, std::regex("Ready to accept connections"), &m)) {
    std::fprintf(stderr, "redis-server did not start; see %s\n", log.c_str());
    std::exit(1);
  }
  return p;
}

// Starts qd-server on a free port with the data folder dir/data; its log goes to a file that we
// read until the listening line appears (and, with Redis, the line that it holds its lease).
ServerProc startServer(const std::string& bin, const std::string& dir, const std::string& name,
                       const std::string& redisURL, int threads) {
  std::string log = dir + "/" + name + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string data = dir + "/data";
  // Every agent of the load comes from 127.0.0.1: lift the per-address cap above the load.
  std::vector<const char*> argv = {bin.c_str(),   "-listen", "127.0.0.1:0", "-udp",
                                   "127.0.0.1:0", "-data",   data.c_str(),  "-max-conns-per-addr",
                                   "1000000"};
  if (!redisURL.empty()) argv.insert(argv.end(), {"-redis", redisURL.c_str()});
  const std::string threadsText = std::to_string(threads);
  if (threads != 1) {  // the server's default; left out, a server from before the option runs too
    argv.insert(argv.end(), {"-threads", threadsText.c_str()});
  }
  argv.push_back(nullptr);
  ServerProc p;
  if (posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ) !=
      0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::smatch m;
  if (!waitFile(log, std::regex("wss://127\\.0\\.0\\.1:([0-9]+)/ws"), &m) ||
      (!redisURL.empty() && !waitFile(log, std::regex("redis: conectado"), &m))) {
    std::fprintf(stderr, "qd-server did not start; see %s\n", log.c_str());
    std::exit(1);
  }
  waitFile(log, std::regex("wss://127\\.0\\.0\\.1:([0-9]+)/ws"), &m);
  p.port = static_cast<uint16_t>(std::stoi(m[1]));
  return p;
}

long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A connection past the welcome, from source address `from`.
std::unique_ptr<Stream> dial(asio::io_context& ioc, asio::ssl::context& tls, uint16_t port,
                             const std::string& from = "127.0.0.1") {
  tcp::socket sock(ioc);
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  // As the agent's and the console's sockets do: without it the upgrade request waits behind
  // the unacknowledged TLS Finished (Nagle's algorithm against the server's delayed ACK).
  sock.set_option(tcp::no_delay(true));
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  auto ws = std::make_unique<Stream>(std::move(sock), tls.native_handle(), ec);
  if (ec) throw beast::system_error(ec);
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  SSL_set1_host(ws->next_layer().native_handle(), "localhost");
  ws->next_layer().handshake(beast::role_type::client, ec);
  if (ec) throw beast::system_error(ec);
  ws->handshake("localhost", "/ws");
  beast::flat_buffer buf;
  ws->read(buf);  // welcome
  return ws;
}

std::string readType(Stream& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  auto m = qd::protocol::ParseMessage(beast::buffers_to_string(buf.data()));
  return m ? m->Type : "";
}

struct Agent {
  std::unique_ptr<Stream> ws;
  std::string code;
  size_t instance = 0;
};

// One registered agent: dial, TLS, upgrade, welcome, register_client, session_created.
Agent registerAgent(asio::io_context& ioc, asio::ssl::context& tls, uint16_t port) {
  Agent a{dial(ioc, tls, port), ""};
  a.ws->write(
      asio::buffer(std::string(R"({"type":"register_client","version":1,"name":"bench"})")));
  beast::flat_buffer buf;
  a.ws->read(buf);
  auto m = qd::protocol::ParseMessage(beast::buffers_to_string(buf.data()));
  if (!m || m->Type != "session_created") throw std::runtime_error("registration refused");
  a.code = m->Code;
  return a;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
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
  int agents = 0, threads = 0, rounds = 0, joins = 0, serverThreads = 0;
  bool redis = false;
  qd::core::FlagSet flags("qd-server-load");
  flags.String("server", &bin, QD_SERVER_BIN, "qd-server program");
  flags.Int("agents", &agents, 1000, "agents registered and held idle");
  flags.Int("threads", &threads, 4, "client threads registering in parallel");
  flags.Int("rounds", &rounds, 3, "rounds, each with fresh servers");
  flags.Int("joins", &joins, 200, "technicians' joins timed until the agent's join_request");
  flags.Bool("redis", &redis, "two instances sharing a redis-server instead of one");
  flags.Int("server-threads", &serverThreads, 1, "each server's I/O threads (its -threads)");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.Parse(args);
  if (!parsed || *parsed == qd::core::FlagSet::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return parsed ? 0 : 2;
  }
  joins = std::min(joins, agents);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);  // the server inherits it

  std::vector<double> perConnKiB, registerSec, delayMedian, delayP95, serverCPU, toolCPU;
  for (int round = 0; round < rounds; ++round) {
    char tmpl[] = "/tmp/qd-server-load-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    ServerProc store;
    std::vector<ServerProc> srv;
    std::string url;
    if (redis) {
      store = startRedis(dir);
      url = fmt::format("redis://127.0.0.1:{}", store.port);
    }
    srv.push_back(startServer(bin, dir, "a", url, serverThreads));
    if (redis) srv.push_back(startServer(bin, dir, "b", url, serverThreads));
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(dir + "/data/ca.pem");
    tls.set_verify_mode(asio::ssl::verify_peer);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto totalRSS = [&] {
      long sum = 0;
      for (const auto& p : srv) sum += rssKiB(p.pid);
      return sum;
    };
    long before = totalRSS();
    long storeBefore = redis ? rssKiB(store.pid) : 0;
    std::vector<std::vector<Agent>> held(threads);
    auto serversCPU = [&] {
      double sum = 0;
      for (const auto& p : srv) sum += cpuSeconds(p.pid);
      return sum;
    };
    const double srvCPU0 = serversCPU(), selfCPU0 = selfCPUSeconds();
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < agents; i += threads) {
          size_t in = size_t(i) % srv.size();
          held[t].push_back(registerAgent(ioc, tls, srv[in].port));
          held[t].back().instance = in;
        }
      });
    }
    for (auto& w : workers) w.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double srvCPU = (serversCPU() - srvCPU0) / agents;
    const double selfCPU = (selfCPUSeconds() - selfCPU0) / agents;
    serverCPU.push_back(srvCPU);
    toolCPU.push_back(selfCPU);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: buffers settle
    long after = totalRSS();
    double per = double(after - before) / agents;
    if (secs > 70) {
      std::printf(
          "round %d: registration outlasted the server's 75 s idle limit: the first agents "
          "may be gone, so the memory figure is low\n",
          round + 1);
    }
    std::printf(
        "round %d: %d agents registered in %.3f s (%.0f/s) over %zu instance(s); server RSS "
        "%ld KiB -> %ld KiB, %.1f KiB per connection; CPU per registration: servers "
        "%.3f ms, this tool %.3f ms",
        round + 1, agents, secs, agents / secs, srv.size(), before, after, per, srvCPU * 1000,
        selfCPU * 1000);
    if (redis) {
      long storeAfter = rssKiB(store.pid);
      std::printf("; redis-server %ld KiB -> %ld KiB (%.2f KiB per code)", storeBefore, storeAfter,
                  double(storeAfter - storeBefore) / agents);
    }
    std::printf("\n");

    // Each technician from an address of its own in 127.0.0.0/8, five joins per address, so
    // that the per-address join budget (10 at once) never refuses one. The agents joined are the
    // last registered: the held agents never read, so they answer no ping, and the server drops
    // an agent silent for 75 s (a slow registration of many agents outlasts that).
    std::vector<double> delays;
    for (int j = 0; j < joins; ++j) {
      auto& list = held[size_t(j) % threads];
      Agent& a = list[list.size() - 1 - size_t(j) / threads];
      size_t techOn = (a.instance + 1) % srv.size();
      int n = j / 5;
      auto tech = dial(ioc, tls, srv[techOn].port,
                       fmt::format("127.{}.{}.{}", 1 + n / 62500, (n / 250) % 250, 1 + n % 250));
      std::string join = fmt::format(R"({{"type":"join","name":"bench","code":"{}"}})", a.code);
      auto t0 = Clock::now();
      tech->write(asio::buffer(join));
      std::string type = readType(*a.ws);
      auto t1 = Clock::now();
      if (type != "join_request") {
        std::fprintf(stderr, "agent got %s instead of join_request\n", type.c_str());
        return 1;
      }
      delays.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      tech->write(asio::buffer(std::string(R"({"type":"end"})")));
      readType(*a.ws);  // join_cancelled
    }
    double med = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
    std::printf(
        "round %d: join to join_request over %d joins: median %.3f ms, 95th percentile "
        "%.3f ms\n",
        round + 1, joins, med, p95);
    perConnKiB.push_back(per);
    registerSec.push_back(secs);
    delayMedian.push_back(med);
    delayP95.push_back(p95);
    held.clear();
    for (const auto& p : srv) {
      kill(p.pid, SIGTERM);
      waitpid(p.pid, nullptr, 0);
    }
    if (redis) {
      kill(store.pid, SIGTERM);
      waitpid(store.pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  std::printf(
      "median over %d rounds (%s): register %d agents %.3f s (%.0f/s, %d client threads); "
      "CPU per registration: servers %.3f ms, this tool %.3f ms; "
      "%.1f KiB of server memory per idle registered connection; join to join_request "
      "median %.3f ms, 95th percentile %.3f ms\n",
      rounds, redis ? "two instances sharing Redis" : "one instance in memory", agents,
      median(registerSec), agents / median(registerSec), threads, median(serverCPU) * 1000,
      median(toolCPU) * 1000, median(perConnKiB), median(delayMedian), median(delayP95));
  return 0;
}
