// Real NAT traversal: network namespaces made by the test, a "public" network with qd-server
// (signalling, relay and STUN) and a second STUN server, and two private networks behind NATs
// made with iptables MASQUERADE (endpoint-independent, or with fully random ports so that it
// behaves as a symmetric NAT). Each end runs in a thread moved into its private host's
// namespace, so its sockets, interfaces and routes are that host's. Addresses come from the
// documentation ranges only; every namespace made is removed, also when a test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "server/certs.h"
#include "server/server.h"
#include "signal/signal.h"
#include "signal_session.h"

namespace qd::transport {
namespace {

using namespace std::chrono_literals;
using namespace testsession;
using core::Context;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn on a thread that has entered the named network namespace.
template <class F>
auto inNamespace(const std::string& ns, F fn) {
  return std::async(std::launch::async, [ns, fn = std::move(fn)]() mutable {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    return fn();
  });
}

enum class Nat { kCone, kSymmetric };

// Removes the namespaces of an earlier test process that died before it could remove its own (a
// crash or a kill): they are named "qdt<its process id>" and a suffix.
void removeLeftovers() {
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("qdt")) continue;
    const char* digits = name.c_str() + 3;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    stale.push_back(name);
  }
  for (const auto& name : stale) sh("ip netns del " + name);
}

// The networks: public 203.0.113.0/24 (qd-server on .100, a second STUN server on .101, the NATs'
// outside addresses .2 and .18), private A 192.0.2.0/24 behind NAT A, private B
// 198.51.100.0/24 behind NAT B.
class NetLab {
 public:
  static constexpr const char* kServerIP = "203.0.113.100";
  static constexpr const char* kSecondSTUN = "203.0.113.101";

  explicit NetLab(const std::string& prefix) : p_(prefix) {}
  ~NetLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  std::string Pub() const { return p_ + "pub"; }

  // Datagrams host B has sent to NAT A's outside address so far.
  uint64_t DirectFromB() const {
    FILE* f = ::popen(
        ("ip netns exec " + p_ + "nb iptables -L FORWARD -v -x -n 2>/dev/null").c_str(), "r");
    if (!f) return 0;
    char line[512];
    uint64_t pkts = 0;
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (l.find("203.0.113.2") != std::string::npos) pkts = std::strtoull(l.c_str(), nullptr, 10);
    }
    ::pclose(f);
    return pkts;
  }
  // The NAT in front of host A (or B) drops every datagram its host sends out, as an office
  // firewall that lets only TCP through.
  bool BlockUDP(bool hostA) {
    const std::string ns = p_ + (hostA ? "na" : "nb"), inside = hostA ? "qdha0" : "qdhb0";
    return sh("ip netns exec " + ns + " iptables -I FORWARD 1 -i " + inside + " -p udp -j DROP");
  }
  std::string HostA() const { return p_ + "ha"; }
  std::string HostB() const { return p_ + "hb"; }

  // Builds everything; false with the failing command when the machine does not allow it.
  bool Build(Nat a, Nat b, std::string& failed) {
    const std::string pub = Pub(), na = p_ + "na", nb = p_ + "nb", ha = HostA(), hb = HostB();
    for (const auto& ns : {pub, na, nb, ha, hb}) {
      if (!run("ip netns add " + ns, failed)) return false;
      made_.push_back(ns);
      if (!run("ip -n " + ns + " link set lo up", failed)) return false;
    }
    const std::vector<std::string> cmds = {
        // public side
        "ip -n " + pub + " addr add " + kServerIP + "/32 dev lo",
        "ip -n " + pub + " addr add " + kSecondSTUN + "/32 dev lo",
        "ip link add qdpa0 netns " + pub + " type veth peer name qdpa1 netns " + na,
        "ip link add qdpb0 netns " + pub + " type veth peer name qdpb1 netns " + nb,
        "ip -n " + pub + " addr add 203.0.113.1/28 dev qdpa0",
        "ip -n " + pub + " addr add 203.0.113.17/28 dev qdpb0",
        "ip -n " + na + " addr add 203.0.113.2/28 dev qdpa1",
        "ip -n " + nb + " addr add 203.0.113.18/28 dev qdpb1",
        // private sides
        "ip link add qdha0 netns " + na + " type veth peer name qdha1 netns " + ha,
        "ip link add qdhb0 netns " + nb + " type veth peer name qdhb1 netns " + hb,
        "ip -n " + na + " addr add 192.0.2.1/24 dev qdha0",
        "ip -n " + ha + " addr add 192.0.2.2/24 dev qdha1",
        "ip -n " + nb + " addr add 198.51.100.1/24 dev qdhb0",
        "ip -n " + hb + " addr add 198.51.100.2/24 dev qdhb1",
        "ip -n " + pub + " link set qdpa0 up",
        "ip -n " + pub + " link set qdpb0 up",
        "ip -n " + na + " link set qdpa1 up",
        "ip -n " + na + " link set qdha0 up",
        "ip -n " + nb + " link set qdpb1 up",
        "ip -n " + nb + " link set qdhb0 up",
        "ip -n " + ha + " link set qdha1 up",
        "ip -n " + hb + " link set qdhb1 up",
        "ip -n " + ha + " route add default via 192.0.2.1",
        "ip -n " + hb + " route add default via 198.51.100.1",
        "ip -n " + na + " route add default via 203.0.113.1",
        "ip -n " + nb + " route add default via 203.0.113.17",
        "ip netns exec " + pub + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + na + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + nb + " sysctl -qw net.ipv4.ip_forward=1",
        masquerade(na, "qdpa1", a),
        masquerade(nb, "qdpb1", b),
        // Counts what host B sends straight to NAT A's outside address (punching), as opposed
        // to what it sends to the servers.
        "ip netns exec " + nb + " iptables -A FORWARD -i qdhb0 -d 203.0.113.2 -p udp",
    };
    for (const auto& c : cmds) {
      if (!run(c, failed)) return false;
    }
    return true;
  }

 private:
  // The NAT, and a router's usual refusal of unsolicited datagrams addressed to itself. Dropped
  // there, such a datagram leaves no connection-tracking entry behind; without the rule a punch
  // arriving before this side's own first packet would occupy the mapping this side is about to
  // use, and the NAT would pick another port: no longer the same mapping for every destination.
  static std::string masquerade(const std::string& ns, const std::string& out, Nat kind) {
    return "ip netns exec " + ns + " iptables -t nat -A POSTROUTING -o " + out + " -j MASQUERADE" +
           (kind == Nat::kSymmetric ? " --random-fully" : "") + " && ip netns exec " + ns +
           " iptables -A INPUT -i " + out + " -p udp -j DROP";
  }
  static bool run(const std::string& c, std::string& failed) {
    if (sh(c)) return true;
    failed = c;
    return false;
  }
  std::string p_;
  std::vector<std::string> made_;
};

class NatTraversal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-nat-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    servers_.clear();
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Builds the networks and starts the servers in the public namespace.
  void start(Nat a, Nat b) {
    removeLeftovers();
    lab_ = std::make_unique<NetLab>("qdt" + std::to_string(::getpid()));
    std::string failed;
    if (!lab_->Build(a, b, failed))
      GTEST_SKIP() << "network namespaces cannot be made here (" << failed << ")";
    auto files = server::EnsureCertificates(dir_ + "/certs", {NetLab::kServerIP});
    ASSERT_TRUE(files) << files.error().Message();
    ca_ = readFile(files->CAFile);
    auto started = inNamespace(lab_->Pub(), [&]() -> std::string {
                     for (const char* ip : {NetLab::kServerIP, NetLab::kSecondSTUN}) {
                       server::Config cfg;
                       cfg.Listen = std::string(ip) + ":0";
                       cfg.UDP = std::string(ip) + ":3478";
                       cfg.CertFile = files->CertFile;
                       cfg.KeyFile = files->KeyFile;
                       cfg.Hub.STUNServers = {std::string(NetLab::kServerIP) + ":3478",
                                              std::string(NetLab::kSecondSTUN) + ":3478"};
                       auto s = server::Server::Start(cfg);
                       if (!s) return s.error().Message();
                       servers_.push_back(std::move(*s));
                     }
                     return "";
                   }).get();
    ASSERT_EQ(started, "");
    std::string addr = servers_[0]->Addr();
    url_ =
        std::string("wss://") + NetLab::kServerIP + ":" + addr.substr(addr.rfind(':') + 1) + "/ws";
  }

  // One session between an agent on host A and a technician on host B.
  std::pair<EndResult, EndResult> session() {
    signal::Settings settings{net::TLSConfig{NetLab::kServerIP, ca_}};
    auto in = [](std::string ns) -> Spawner {
      return [ns](std::function<EndResult()> fn) { return inNamespace(ns, [fn] { return fn(); }); };
    };
    auto link = exchange([] { return Options{}; });
    return runSession(url_, settings, in(lab_->HostA()), in(lab_->HostB()), link, link);
  }

  std::unique_ptr<NetLab> lab_;
  std::vector<std::unique_ptr<server::Server>> servers_;
  std::string dir_, ca_, url_;
};

TEST_F(NatTraversal, TwoConeNATsPunchADirectPath) {
  start(Nat::kCone, Nat::kCone);
  if (IsSkipped()) return;
  auto [a, b] = session();
  ASSERT_EQ(a.error, "") << logText(a);
  ASSERT_EQ(b.error, "") << logText(b);
  EXPECT_TRUE(logged(a, "NAT=cone pública=203.0.113.2:")) << logText(a);
  EXPECT_TRUE(logged(b, "NAT=cone pública=203.0.113.18:")) << logText(b);
  EXPECT_EQ(a.mode, "p2p") << logText(a);
  EXPECT_EQ(b.mode, "p2p") << logText(b);
  EXPECT_TRUE(a.remote.starts_with("203.0.113.18:")) << a.remote;
  EXPECT_TRUE(b.remote.starts_with("203.0.113.2:")) << b.remote;
  EXPECT_EQ(a.code, b.code);
  EXPECT_GT(lab_->DirectFromB(), 0u);
}

TEST_F(NatTraversal, TwoSymmetricNATsGoStraightToTheRelay) {
  start(Nat::kSymmetric, Nat::kSymmetric);
  if (IsSkipped()) return;
  auto [a, b] = session();
  ASSERT_EQ(a.error, "") << logText(a);
  ASSERT_EQ(b.error, "") << logText(b);
  EXPECT_TRUE(logged(a, "NAT=symmetric")) << logText(a);
  EXPECT_TRUE(logged(b, "NAT=symmetric")) << logText(b);
  EXPECT_EQ(a.mode, "relay");
  EXPECT_EQ(b.mode, "relay");
  EXPECT_EQ(a.remote, std::string(NetLab::kServerIP) + ":3478");
  EXPECT_TRUE(logged(a, "conexión por relay 203.0.113.100:3478")) << logText(a);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(lab_->DirectFromB(), 0u);  // no direct attempt at all
}

TEST_F(NatTraversal, ConeAndSymmetricTryThenFallBackToTheRelay) {
  start(Nat::kCone, Nat::kSymmetric);
  if (IsSkipped()) return;
  auto [a, b] = session();
  ASSERT_EQ(a.error, "") << logText(a);
  ASSERT_EQ(b.error, "") << logText(b);
  EXPECT_TRUE(logged(a, "NAT=cone")) << logText(a);
  EXPECT_TRUE(logged(b, "NAT=symmetric")) << logText(b);
  EXPECT_EQ(a.mode, "relay") << logText(a);
  EXPECT_EQ(b.mode, "relay") << logText(b);
  EXPECT_GT(lab_->DirectFromB(), 0u);  // the direct path was tried first
}

TEST_F(NatTraversal, HostsWhoseUDPIsDroppedMeetOverTheRelayOnTLS) {
  struct Case {
    bool blockA, blockB;
  };
  for (auto c : {Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("UDP dropped for A {} for B {}", c.blockA, c.blockB));
    start(Nat::kCone, Nat::kCone);
    if (IsSkipped()) return;
    ASSERT_TRUE(!c.blockA || lab_->BlockUDP(true));
    ASSERT_TRUE(!c.blockB || lab_->BlockUDP(false));
    auto [a, b] = session();
    ASSERT_EQ(a.error, "") << logText(a);
    ASSERT_EQ(b.error, "") << logText(b);
    EXPECT_EQ(a.mode, c.blockA ? "relay-tls" : "relay") << logText(a);
    EXPECT_EQ(b.mode, c.blockB ? "relay-tls" : "relay") << logText(b);
    EXPECT_TRUE(logged(a, "NAT=unknown pública=<nil>")) << logText(a);
    EXPECT_EQ(a.code, b.code);
    servers_.clear();
    lab_.reset();
  }
}

}  // namespace
}  // namespace qd::transport
