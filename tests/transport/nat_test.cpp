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

#include "net_lab.h"
#include "server/certs.h"
#include "server/server.h"
#include "signal/signal.h"
#include "signal_session.h"

namespace qd::transport {
namespace {

using namespace std::chrono_literals;
using namespace testsession;
using core::Context;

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

using qd::testing::Nat;
using qd::testing::NetLab;
using qd::testing::removeLeftovers;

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
