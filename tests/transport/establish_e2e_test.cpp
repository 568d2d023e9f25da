// Link setup through a real qd-server on loopback (TLS signalling, its STUN responder and its
// relays over UDP and TLS): a direct path, a forced relay on either end, ends whose UDP gets no
// answer, and a silent other end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay/bind.h"
#include "relay/stream.h"
#include "server/certs.h"
#include "server/server.h"
#include "signal_session.h"
#include "support/udp_peer.h"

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

// An end whose UDP reaches nothing: its STUN server and UDP relay are a socket that never
// answers, as behind a firewall that drops UDP.
LinkFn udpBlocked(LinkFn inner, const std::string& blackHole) {
  return [inner, blackHole](signal::Signal& sig, const protocol::SessionInfo& info, EndResult& r) {
    protocol::SessionInfo cut = info;
    cut.STUNServers = {blackHole};
    cut.Relay.Addr = blackHole;
    inner(sig, cut, r);
  };
}

TEST_F(EstablishE2E, EndsWithoutUDPMeetOverTheRelayOnTLS) {
  auto hole = qd::testing::loopbackSocket();
  const std::string blackHole = hole->LocalAddr().String();
  struct Case {
    bool agentBlocked, techBlocked;
  };
  for (auto c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(fmt::format("agent blocked {} tech blocked {}", c.agentBlocked, c.techBlocked));
    LinkFn plain = with(false, true);
    auto [a, t] = run(c.agentBlocked ? udpBlocked(plain, blackHole) : plain,
                      c.techBlocked ? udpBlocked(plain, blackHole) : plain);
    ASSERT_EQ(a.error, "") << logText(a);
    ASSERT_EQ(t.error, "") << logText(t);
    EXPECT_EQ(a.mode, c.agentBlocked ? "relay-tls" : "relay");
    EXPECT_EQ(t.mode, c.techBlocked ? "relay-tls" : "relay");
    EXPECT_EQ(a.code, t.code);
    EXPECT_TRUE(
        logged(a, fmt::format("relay: este extremo por {}", c.agentBlocked ? "TLS" : "UDP")))
        << logText(a);
    EXPECT_TRUE(logged(t, fmt::format("relay: este extremo por {}", c.techBlocked ? "TLS" : "UDP")))
        << logText(t);
  }
  // Closed links leave no stream bound at the relay.
  EXPECT_EQ(server_->relay().BoundStreams(), 0u);
}

// An end from before the relay over TLS sends no `relay_path`: a newer end on the UDP relay
// meets it there instead of waiting for its word (and failing when none comes).
TEST_F(EstablishE2E, AnOlderEndOnTheRelayIsMetWithoutItsRelayPath) {
  for (bool olderAgent : {true, false}) {
    SCOPED_TRACE(olderAgent ? "older agent" : "older technician");
    LinkFn newer = with(false, true), older = exchange(
                                          [] {
                                            Options o;
                                            o.ForceRelay = true;
                                            return o;
                                          },
                                          /*olderEnd=*/true);
    auto [a, t] = run(olderAgent ? older : newer, olderAgent ? newer : older);
    ASSERT_EQ(a.error, "") << logText(a);
    ASSERT_EQ(t.error, "") << logText(t);
    EXPECT_EQ(a.mode, "relay");
    EXPECT_EQ(t.mode, "relay");
    EXPECT_EQ(a.code, t.code);
  }
}

TEST_F(EstablishE2E, RelayStreamRefusesWhatIsNoBindOfALiveToken) {
  auto ctx = core::Context::Background().WithTimeout(20s);
  ws::DialOptions dial{
      .TLSConfig = net::TLSConfig{"localhost", ca_}, .Header = {}, .DialTimeout = {}};
  const std::string url = relay::StreamURL(url_);
  ASSERT_EQ(url, url_.substr(0, url_.rfind('/')) + "/relay");
  auto refused = relay::DialStream(ctx, url, dial, "no-such-token", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "relay: bind rechazado (token desconocido)");
  EXPECT_TRUE(core::Is(refused.error(), relay::ErrBindRefused));

  // Before a bind: a text message, an oversized message, anything but a bind end the connection
  // unanswered.
  std::vector<std::pair<int, std::vector<uint8_t>>> hostile = {
      {ws::TextMessage, {'h', 'o', 'l', 'a'}},
      {ws::BinaryMessage, std::vector<uint8_t>(4096, 'Q')},
      {ws::BinaryMessage, {'Q', 'D', 'P', '1', 0x10, 1, 2, 3}},
  };
  for (const auto& [type, data] : hostile) {
    auto conn = ws::Dial(ctx, url, &dial);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->WriteMessage(type, data));
    auto m = (*conn)->ReadMessage();
    EXPECT_FALSE(m) << "answered a message of " << data.size() << " bytes";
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
