// Measuring tool for qd-server: starts the real program, registers N agents over TLS
// WebSocket from T client threads with K registrations in flight on each, keeps them idle, and
// reports the server's resident memory per connection and the time to register them, then the delay
// from a technician's join to the agent's join_request; several rounds, medians printed. With
// -redis it starts a redis-server and two instances sharing it: agents alternate between them and
// each technician joins on the instance its agent is not on. Also the CPU per registration of the
// servers and of this tool.
// With -flood F, F connections from another address (127.0.0.2) send joins with wrong codes
// while the technicians' joins are timed, each as fast as the server's message limit allows.
// With -devices L, the servers read a technicians file with one technician, every agent registers
// as that technician's unattended computer, and instead of the joins the tool times L rounds of
// the technician's sign-in (challenge, signature, signed_in) plus its `devices` list, each round
// on a fresh connection from an address of its own (the sign-in budget is per address).
//   qd-server-load [-server PATH] [-agents N] [-threads T] [-inflight K] [-rounds R] [-joins J]
//                  [-redis] [-server-threads S] [-flood F] [-devices L]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/flags.h"
#include "protocol/protocol.h"
#include "server/tls_socket.h"
#include "unattended/token.h"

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

// Whether the server program knows an option (one from before it does runs too).
bool knowsOption(const std::string& bin, const std::string& option) {
  std::string cmd = bin + " -help 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  return text.find("-" + option + " ") != std::string::npos ||
         text.find("-" + option + "\n") != std::string::npos ||
         text.find("-" + option + "=") != std::string::npos;
}

// Starts qd-server on a free port with the data folder dir/data; its log goes to a file that we
// read until the listening line appears (and, with Redis, the line that it holds its lease).
ServerProc startServer(const std::string& bin, const std::string& dir, const std::string& name,
                       const std::string& redisURL, int threads,
                       const std::string& technicians = "") {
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
  // Likewise the registration budgets of one address.
  static const bool budgets = knowsOption(bin, "register-burst");
  if (budgets) {
    argv.insert(argv.end(), {"-register-burst", "1000000", "-max-codes-per-addr", "1000000"});
  }
  static const bool signing = knowsOption(bin, "cluster-key-file");
  const std::string keyFile = dir + "/cluster-key";
  if (!redisURL.empty()) {
    argv.insert(argv.end(), {"-redis", redisURL.c_str()});
    if (signing) {
      std::ofstream(keyFile) << "clave-del-grupo-de-carga-5d1e7a\n";
      argv.insert(argv.end(), {"-cluster-key-file", keyFile.c_str()});
    }
  }
  if (!technicians.empty()) argv.insert(argv.end(), {"-technicians", technicians.c_str()});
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

// Registrations on one thread, several in flight: each goes through connect, TLS, upgrade,
// welcome, register_client and session_created without a thread of its own, so that this
// tool's share of the two cores (and its context switches) stays small beside the server's.
class Registrar {
 public:
  // registerMessage gives the register_client text of the n-th registration of this registrar.
  Registrar(asio::io_context& ioc, SSL_CTX* tls, std::vector<uint16_t> ports, int total,
            std::function<std::string(int)> registerMessage)
      : ioc_(ioc),
        tls_(tls),
        ports_(std::move(ports)),
        total_(total),
        registerMessage_(std::move(registerMessage)) {}

  // Runs them all, at most inflight at a time; the registered agents in order of completion.
  std::vector<Agent> Run(int inflight) {
    for (int i = 0; i < inflight && started_ < total_; ++i) startNext();
    ioc_.run();
    ioc_.restart();
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return std::move(done_);
  }

 private:
  struct One : std::enable_shared_from_this<One> {
    Registrar& r;
    size_t instance;
    tcp::socket sock;
    std::unique_ptr<Stream> ws;
    beast::flat_buffer buf;
    std::string reg;
    One(Registrar& owner, size_t in, std::string message)
        : r(owner), instance(in), sock(owner.ioc_), reg(std::move(message)) {}

    bool failed(const beast::error_code& ec, const char* step) {
      if (!ec) return false;
      if (r.failure_.empty()) r.failure_ = fmt::format("{}: {}", step, ec.message());
      r.ioc_.stop();
      return true;
    }
    void start(uint16_t port) {
      sock.open(tcp::v4());
      sock.set_option(tcp::no_delay(true));
      sock.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
          [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
    }
    void onConnect(beast::error_code ec) {
      if (failed(ec, "connect")) return;
      ws = std::make_unique<Stream>(std::move(sock), r.tls_, ec);
      if (failed(ec, "TLS")) return;
      SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
      SSL_set1_host(ws->next_layer().native_handle(), "localhost");
      ws->next_layer().async_handshake(
          beast::role_type::client,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->onTLS(ec); });
    }
    void onTLS(beast::error_code ec) {
      if (failed(ec, "TLS handshake")) return;
      ws->async_handshake("localhost", "/ws", [self = shared_from_this()](beast::error_code ec) {
        if (self->failed(ec, "upgrade")) return;
        self->ws->async_read(self->buf,
                             [self](beast::error_code ec, size_t) { self->onWelcome(ec); });
      });
    }
    void onWelcome(beast::error_code ec) {
      if (failed(ec, "welcome")) return;
      buf.consume(buf.size());
      ws->async_write(asio::buffer(reg), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (self->failed(ec, "register_client")) return;
        self->ws->async_read(self->buf,
                             [self](beast::error_code ec, size_t) { self->onCreated(ec); });
      });
    }
    void onCreated(beast::error_code ec) {
      if (failed(ec, "session_created")) return;
      auto m = qd::protocol::ParseMessage(beast::buffers_to_string(buf.data()));
      if (!m || m->Type != "session_created") {
        failed(asio::error::invalid_argument, "registration refused");
        return;
      }
      r.done_.push_back(Agent{std::move(ws), m->Code, instance});
      if (r.started_ < r.total_) r.startNext();
    }
  };
  void startNext() {
    const int n = started_++;
    const size_t in = size_t(n) % ports_.size();
    std::make_shared<One>(*this, in, registerMessage_(n))->start(ports_[in]);
  }

  asio::io_context& ioc_;
  SSL_CTX* tls_;
  std::vector<uint16_t> ports_;
  int total_;
  std::function<std::string(int)> registerMessage_;
  int started_ = 0;
  std::vector<Agent> done_;
  std::string failure_;
};

// Connections from 127.0.0.2 sending joins with a wrong code, each at just under the server's
// message limit (20 per second), dialling again when the server closes one; until stopped.
class JoinFlood {
 public:
  JoinFlood(asio::ssl::context& tls, std::vector<uint16_t> ports, int conns) {
    for (int i = 0; i < conns; ++i) {
      threads_.emplace_back([this, &tls, port = ports[size_t(i) % ports.size()]] {
        asio::io_context ioc;
        const std::string join = R"({"type":"join","name":"flood","code":"000000000"})";
        while (!stop_.load()) {
          try {
            auto ws = dial(ioc, tls, port, "127.0.0.2");
            while (!stop_.load()) {
              ws->write(asio::buffer(join));
              readType(*ws);
              sent_.fetch_add(1);
              std::this_thread::sleep_for(std::chrono::milliseconds(52));
            }
          } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      });
    }
  }
  ~JoinFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint64_t Sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

std::string readText(Stream& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

// The technician of the -devices load: its key, and the technicians file that names it.
struct LoadTechnician {
  qd::unattended::PrivateKey key;
  std::string pub;
};

LoadTechnician newTechnician(const std::string& file) {
  auto key = qd::unattended::GenerateKey();
  auto pub = key ? qd::unattended::PublicOf(*key) : std::unexpected(key.error());
  if (!pub) {
    std::fprintf(stderr, "technician key: %s\n", pub.error().Message().c_str());
    std::exit(1);
  }
  LoadTechnician t{*key, qd::unattended::PublicText(*pub)};
  std::ofstream(file) << t.pub << ";Técnico de carga;Carga\n";
  return t;
}

// The n-th computer of the technician: unattended, with a name and user of its own.
std::string unattendedRegistration(const std::string& pub, int n) {
  qd::protocol::Message m;
  m.Type = "register_client";
  m.Version = 1;
  m.Name = fmt::format("equipo-{:04}", n);
  m.User = fmt::format("usuario{}", n);
  m.Unattended = true;
  m.TechKey = pub;
  m.OS = "windows";
  return qd::protocol::Marshal(m).value_or("");
}

// One sign-in plus list on a fresh connection from `from`: the milliseconds from the first
// sign_in to the whole list read (the connection's set-up not counted), and the computers listed.
std::pair<double, size_t> signInAndList(asio::io_context& ioc, asio::ssl::context& tls,
                                        uint16_t port, const std::string& from,
                                        const LoadTechnician& tech) {
  auto ws = dial(ioc, tls, port, from);
  auto expect = [&](const std::string& type) {
    auto m = qd::protocol::ParseMessage(readText(*ws));
    if (!m || m->Type != type) {
      std::fprintf(stderr, "expected %s, got %s\n", type.c_str(), m ? m->Type.c_str() : "?");
      std::exit(1);
    }
    return *m;
  };
  const auto t0 = Clock::now();
  ws->write(asio::buffer(fmt::format(R"({{"type":"sign_in","tech_key":"{}"}})", tech.pub)));
  const auto challenge = expect("sign_in_challenge").Challenge;
  auto sig = qd::unattended::SignSignIn(tech.key, challenge);
  if (!sig) std::exit(1);
  ws->write(asio::buffer(fmt::format(R"({{"type":"sign_in","tech_key":"{}","challenge":"{}",)"
                                     R"("sig":"{}"}})",
                                     tech.pub, challenge, qd::core::HexEncode(*sig))));
  expect("signed_in");
  ws->write(asio::buffer(std::string(R"({"type":"devices"})")));
  const size_t listed = expect("devices").Devices.size();
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), listed};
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
  int agents = 0, inflight = 0, clientThreads = 0, rounds = 0, joins = 0, serverThreads = 0,
      flood = 0, lists = 0;
  bool redis = false;
  qd::core::FlagSet flags("qd-server-load");
  flags.String("server", &bin, QD_SERVER_BIN, "qd-server program");
  flags.Int("agents", &agents, 1000, "agents registered and held idle");
  flags.Int("threads", &clientThreads, 2, "client threads, each with its own registrations");
  flags.Int("inflight", &inflight, 32, "registrations in flight at once on each client thread");
  flags.Int("rounds", &rounds, 3, "rounds, each with fresh servers");
  flags.Int("joins", &joins, 200, "technicians' joins timed until the agent's join_request");
  flags.Bool("redis", &redis, "two instances sharing a redis-server instead of one");
  flags.Int("server-threads", &serverThreads, 1, "each server's I/O threads (its -threads)");
  flags.Int("flood", &flood, 0, "connections from another address flooding joins meanwhile");
  flags.Int("devices", &lists, 0,
            "agents are one technician's computers; time this many sign-ins plus lists");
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

  std::vector<double> perConnKiB, registerSec, delayMedian, delayP95, serverCPU, toolCPU,
      listMedian, listP95;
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
    std::optional<LoadTechnician> tech;
    const std::string techFile = lists > 0 ? dir + "/technicians" : "";
    if (lists > 0) tech = newTechnician(techFile);
    srv.push_back(startServer(bin, dir, "a", url, serverThreads, techFile));
    if (redis) srv.push_back(startServer(bin, dir, "b", url, serverThreads, techFile));
    auto registration = [&](int n) {
      return tech ? unattendedRegistration(tech->pub, n)
                  : std::string(R"({"type":"register_client","version":1,"name":"bench"})");
    };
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
    // The client threads' I/O contexts outlive the agents' streams registered with them.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Agent> held;
    auto serversCPU = [&] {
      double sum = 0;
      for (const auto& p : srv) sum += cpuSeconds(p.pid);
      return sum;
    };
    const double srvCPU0 = serversCPU(), selfCPU0 = selfCPUSeconds();
    auto start = Clock::now();
    std::vector<uint16_t> ports;
    for (const auto& p : srv) ports.push_back(p.port);
    {
      // Each client thread runs a registrar of its own on an I/O context of its own.
      std::vector<std::vector<Agent>> got(clientThreads);
      std::vector<std::thread> workers;
      std::string error;
      std::mutex errorMu;
      for (int t = 0; t < clientThreads; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        const int share = agents / clientThreads + (t < agents % clientThreads ? 1 : 0);
        workers.emplace_back([&, t, share] {
          try {
            // Numbered across threads, so that every computer has a name of its own.
            auto message = [&, t](int n) { return registration(n * clientThreads + t); };
            got[t] =
                Registrar(*contexts[t], tls.native_handle(), ports, share, message).Run(inflight);
          } catch (const std::exception& e) {
            std::lock_guard lock(errorMu);
            error = e.what();
          }
        });
      }
      for (auto& w : workers) w.join();
      if (!error.empty()) {
        std::fprintf(stderr, "registration failed: %s\n", error.c_str());
        return 1;
      }
      for (auto& g : got) {
        for (auto& a : g) held.push_back(std::move(a));
      }
    }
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
    if (tech) {
      // Alternating between the instances; each round from an address of its own.
      std::vector<double> times;
      for (int l = 0; l < lists; ++l) {
        auto [ms, listed] = signInAndList(ioc, tls, srv[size_t(l) % srv.size()].port,
                                          fmt::format("127.3.{}.{}", l / 250, 1 + l % 250), *tech);
        if (listed != size_t(agents)) {
          std::fprintf(stderr, "the list held %zu computers instead of %d\n", listed, agents);
          return 1;
        }
        times.push_back(ms);
      }
      listMedian.push_back(percentile(times, 0.5));
      listP95.push_back(percentile(times, 0.95));
      std::printf(
          "round %d: sign-in plus the list of %d computers over %d tries: median %.3f ms, 95th "
          "percentile %.3f ms\n",
          round + 1, agents, lists, listMedian.back(), listP95.back());
      joins = 0;  // a join would need the sign-in too: not measured here
    }
    std::vector<double> delays;
    std::optional<JoinFlood> flooding;
    if (flood > 0) {
      flooding.emplace(tls, ports, flood);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood is under way
    }
    const auto floodStart = Clock::now();
    for (int j = 0; j < joins; ++j) {
      Agent& a = held[held.size() - 1 - size_t(j)];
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
    if (flooding) {
      const double floodSecs = std::chrono::duration<double>(Clock::now() - floodStart).count();
      std::printf("round %d: the flood sent %.0f joins per second from 127.0.0.2\n", round + 1,
                  double(flooding->Sent()) / (floodSecs + 1));
      flooding.reset();
    }
    double med = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
    if (joins > 0) {
      std::printf(
          "round %d: join to join_request over %d joins: median %.3f ms, 95th percentile "
          "%.3f ms\n",
          round + 1, joins, med, p95);
    }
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
      "median over %d rounds (%s): register %d agents %.3f s (%.0f/s, %d client thread(s), %d in "
      "flight each); "
      "CPU per registration: servers %.3f ms, this tool %.3f ms; "
      "%.1f KiB of server memory per idle registered connection",
      rounds, redis ? "two instances sharing Redis" : "one instance in memory", agents,
      median(registerSec), agents / median(registerSec), clientThreads, inflight,
      median(serverCPU) * 1000, median(toolCPU) * 1000, median(perConnKiB));
  if (joins > 0) {
    std::printf("; join to join_request median %.3f ms, 95th percentile %.3f ms",
                median(delayMedian), median(delayP95));
  }
  std::printf("\n");
  if (!listMedian.empty()) {
    std::printf(
        "median over %d rounds: sign-in plus the list of %d computers: median %.3f ms, 95th "
        "percentile %.3f ms\n",
        rounds, agents, median(listMedian), median(listP95));
  }
  return 0;
}
