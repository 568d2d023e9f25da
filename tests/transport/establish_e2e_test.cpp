// Link setup through a real qd-server on loopback (TLS signalling, its STUN responder and its
// relay): a direct path, a forced relay on either end, and a silent other end.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server/certs.h"
#include "server/server.h"
#include "signal_session.h"

namespace qd::transport {
namespace {

using namespace testsession;

class EstablishE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-link-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto files = server::EnsureCertificates(dir_ + "/certs");
    ASSERT_TRUE(files) << files.error().Message();
    std::ifstream in(files->CAFile);
    std::stringstream ss;
    ss << in.rdbuf();
    ca_ = ss.str();
    server::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.UDP = "127.0.0.1:0";
    cfg.CertFile = files->CertFile;
    cfg.KeyFile = files->KeyFile;
    auto s = server::Server::Start(cfg);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    std::string addr = server_->Addr();
    url_ = "wss://localhost:" + addr.substr(addr.rfind(':') + 1) + "/ws";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::pair<EndResult, EndResult> run(const LinkFn& agent, const LinkFn& tech) {
    signal::Settings settings{net::TLSConfig{"localhost", ca_}};
    return runSession(url_, settings, plainTask(), plainTask(), agent, tech);
  }
  static LinkFn with(bool loopback, bool forceRelay) {
    return exchange([=] {
      Options o;
      o.IncludeLoopback = loopback;
      o.ForceRelay = forceRelay;
      return o;
    });
  }
  std::string dir_, ca_, url_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(EstablishE2E, DirectPathOverLoopback) {
  auto [a, t] = run(with(true, false), with(true, false));
  ASSERT_EQ(a.error, "") << logText(a);
  ASSERT_EQ(t.error, "") << logText(t);
  EXPECT_EQ(a.mode, "p2p");
  EXPECT_EQ(t.mode, "p2p");
  EXPECT_EQ(a.code, t.code);
  // One STUN server (qd-server's own responder) gives the address but no class.
  EXPECT_TRUE(logged(a, "NAT=unknown pública=127.0.0.1:")) << logText(a);
  EXPECT_TRUE(logged(a, "P2P establecido con 127.0.0.1:")) << logText(a);
}

TEST_F(EstablishE2E, ForcedRelayOnEitherEndPutsBothOnTheRelay) {
  for (bool agentForces : {true, false}) {
    auto [a, t] = run(with(true, agentForces), with(true, !agentForces));
    ASSERT_EQ(a.error, "") << logText(a);
    ASSERT_EQ(t.error, "") << logText(t);
    EXPECT_EQ(a.mode, "relay");
    EXPECT_EQ(t.mode, "relay");
    EXPECT_EQ(a.remote, server_->UDPAddr());
    EXPECT_EQ(a.code, t.code);
    EXPECT_TRUE(logged(t, "conexión por relay " + server_->UDPAddr())) << logText(t);
  }
}

TEST_F(EstablishE2E, SilentOtherEndTimesOut) {
  LinkFn silent = [](signal::Signal&, const protocol::SessionInfo&, EndResult&) {
    std::this_thread::sleep_for(1500ms);
  };
  LinkFn impatient = exchange([] {
    Options o;
    o.SignalTimeout = 500ms;
    return o;
  });
  auto [a, t] = run(impatient, silent);
  EXPECT_EQ(a.error, "transport: compromiso del otro extremo: tiempo de espera agotado")
      << logText(a);
}

}  // namespace
}  // namespace qd::transport
