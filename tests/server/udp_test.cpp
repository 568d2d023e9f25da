// qd-server's UDP address over real sockets on loopback: STUN answers, and the relay pairing the
// two ends of a session started over the real TLS WebSocket signalling, under hostile input too.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/bytes.h"
#include "fixture.h"
#include "relay/packets.h"
#include "stun/message.h"
#include "udp_peer.h"

namespace qd::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

const Bytes kAccepted = ToBytes(std::string_view("QDR1\x02", 5));
const Bytes kRefused = ToBytes(std::string_view("QDR1\x03token desconocido"));

// A peer packet of n bytes that goes through every byte value.
Bytes peerPacket(size_t n, uint8_t seed) {
  Bytes p = ToBytes("QDP1");
  for (size_t i = 4; i < n; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seed));
  p.resize(n);
  return p;
}

class UdpTest : public ServerFixture {
 protected:
  uint16_t udpPort() {
    std::string a = server_->UDPAddr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  // A session started over the signalling connection; the relay tokens of both ends.
  void Session(std::string* agentToken, std::string* techToken) {
    Message as, ts;
    StartSession(&agent_, &tech_, &as, &ts);
    ASSERT_TRUE(as.Session && ts.Session);
    // Without settings of their own, sessions are sent to this very address.
    EXPECT_EQ(as.Session->Relay.Addr, server_->UDPAddr());
    EXPECT_EQ(ts.Session->STUNServers, std::vector<std::string>{server_->UDPAddr()});
    *agentToken = as.Session->Relay.Token;
    *techToken = ts.Session->Relay.Token;
  }

  // Binds peer with token and checks the code-2 answer from the relay's address.
  void Bound(UdpPeer& peer, const std::string& token) {
    auto got = peer.Ask(relay::BuildBind(token));
    ASSERT_TRUE(got) << "no answer to the bind";
    EXPECT_EQ(got->data, kAccepted);
    EXPECT_EQ(got->fromPort, udpPort());
  }

  // from's datagram reaches to, from the relay's address, byte for byte.
  void Passes(UdpPeer& from, UdpPeer& to, const Bytes& data) {
    from.Send(data);
    auto got = to.Recv();
    ASSERT_TRUE(got) << "not forwarded: " << data.size() << " bytes";
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->fromPort, udpPort());
  }

  std::unique_ptr<WsClient> agent_, tech_;
};

TEST_F(UdpTest, StunBindingRequestIsAnsweredWithTheSourceAddress) {
  StartServer();
  UdpPeer a(udpPort()), b(udpPort());
  for (UdpPeer* p : {&a, &b, &a}) {
    stun::Addr mapped;
    p->AskStun(&mapped);
    if (HasFatalFailure()) return;
    EXPECT_EQ(mapped.String(), "127.0.0.1:" + std::to_string(p->Port()));
  }
}

TEST_F(UdpTest, RelayPairsTheEndsOfASessionAndForwardsBothWaysUnchanged) {
  StartServer();
  std::string ta, tt;
  Session(&ta, &tt);
  UdpPeer a(udpPort()), b(udpPort());
  Bound(a, ta);
  // With the technician's end not bound yet, the agent's packets go nowhere.
  a.Send(peerPacket(100, 1));
  Bound(b, tt);
  EXPECT_EQ(server_->relay().Stats().Dropped, 1u);

  for (size_t n : {5u, 29u, 30u, 1230u, 9000u}) {
    Passes(a, b, peerPacket(n, static_cast<uint8_t>(n)));
    Passes(b, a, peerPacket(n, static_cast<uint8_t>(n + 1)));
  }
  // Not control packets, so relay traffic: four bytes "QDR1", and STUN-like bytes with a bad
  // cookie.
  Passes(a, b, ToBytes("QDR1"));
  Bytes notStun(20, 0);
  Passes(b, a, notStun);

  // The keepalive's repeated bind is answered again and changes nothing.
  Bound(a, ta);
  Bound(b, tt);
  Passes(a, b, peerPacket(64, 9));

  // A NAT that rebinds the agent to a new port: the new endpoint takes over.
  UdpPeer a2(udpPort());
  Bound(a2, ta);
  Passes(b, a2, peerPacket(50, 3));
  Passes(a2, b, peerPacket(51, 4));
  a.Send(peerPacket(52, 5));         // the old endpoint is no longer bound
  Passes(a2, b, peerPacket(53, 6));  // b's next datagram is this one, not the old endpoint's
  EXPECT_FALSE(a.Recv(100ms));
  RelayStats st = server_->relay().Stats();
  EXPECT_EQ(st.Forwarded, 16u);
  EXPECT_EQ(st.Dropped, 2u);
  EXPECT_EQ(st.Binds, 5u);
}

TEST_F(UdpTest, UnknownTokensAreRefusedAndHostileInputChangesNothing) {
  Config cfg;
  cfg.Relay.RefusalBurst = 1000;  // every refusal below is answered
  StartServer(cfg);
  std::string ta, tt;
  Session(&ta, &tt);
  UdpPeer a(udpPort()), b(udpPort()), c(udpPort());
  Bound(a, ta);
  Bound(b, tt);

  // Refusals with their reason, to whoever asked, also to a bound endpoint.
  for (const std::string& token :
       {std::string("nope"), std::string(), ta + "x", ta.substr(1), std::string(60000, 'k')}) {
    auto got = c.Ask(relay::BuildBind(token));
    ASSERT_TRUE(got) << token.size();
    EXPECT_EQ(got->data, kRefused);
  }
  auto got = a.Ask(relay::BuildBind("wrong"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, kRefused);

  // A STUN round trip (AskStun): the next datagram a peer gets is the answer to a fresh request,
  // so nothing sent before it was answered (the server handles one datagram after another). It
  // also paces the floods below so that the kernel's receive buffer never drops anything.

  // From a stranger, random datagrams, an empty one and a bare "QDR1"; from anyone, malformed
  // STUN requests and control packets that only the relay sends. None is answered or forwarded.
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    Bytes d(rng() % 1500);
    for (auto& x : d) x = static_cast<uint8_t>(rng());
    c.Send(d);
    if (i % 20 == 19) c.AskStun();
  }
  c.Send({});
  c.Send(ToBytes("QDR1"));
  c.AskStun();
  auto req = stun::BuildBindingRequest(stun::TxID{});
  Bytes stunReq(req.begin(), req.end());
  Bytes truncated = stunReq;
  core::PutU16(truncated.data() + 2, 8);  // declares attributes that are not there
  Bytes cutAttr = stunReq;
  cutAttr[3] = 4;
  cutAttr.insert(cutAttr.end(), {0x80, 0x22, 0, 9});  // a 9-byte value in 0 bytes
  Bytes indication = stunReq;
  indication[1] = 0x11;
  for (UdpPeer* p : {&c, &a, &b}) {
    for (const Bytes& d :
         {truncated, cutAttr, indication, ToBytes(std::string_view("QDR1\x02", 5)),
          ToBytes(std::string_view("QDR1\x03no", 7)), ToBytes(std::string_view("QDR1\x63", 5))}) {
      p->Send(d);
    }
    p->AskStun();
  }
  // The bound ends still reach each other, and only each other.
  Passes(a, b, peerPacket(200, 1));
  Passes(b, a, peerPacket(201, 2));
  EXPECT_FALSE(c.Recv(100ms));
  EXPECT_EQ(server_->relay().Pairings(), 1u);
  EXPECT_EQ(server_->relay().BoundEndpoints(), 2u);
}

TEST_F(UdpTest, RefusalsToOneAddressAreRationed) {
  StartServer();  // the default budget
  UdpPeer c(udpPort());
  for (int i = 0; i < 50; ++i) c.Send(relay::BuildBind("nope"));
  int answered = 0;
  while (auto got = c.Recv(300ms)) {
    EXPECT_EQ(got->data, kRefused);
    ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, 25);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->relay().Stats().Refused < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->relay().Stats().Refused, 50u);
}

TEST_F(UdpTest, PairingIsForgottenWhenTheSessionEnds) {
  StartServer();
  for (bool techEnds : {true, false}) {
    SCOPED_TRACE(techEnds ? "technician sends end" : "agent disconnects");
    std::string ta, tt;
    Session(&ta, &tt);
    UdpPeer a(udpPort()), b(udpPort());
    Bound(a, ta);
    Bound(b, tt);
    Passes(a, b, peerPacket(100, 1));
    // The hub withdraws the pairing before it tells the other end.
    if (techEnds) {
      ASSERT_TRUE(tech_->Send(Message{.Type = "end"}));
      auto m = agent_->Next();
      ASSERT_TRUE(m && m->Type == "session_ended");
    } else {
      agent_->Close();
      auto m = tech_->Next();
      ASSERT_TRUE(m && m->Type == "session_ended");
    }
    EXPECT_EQ(server_->relay().Pairings(), 0u);
    a.Send(peerPacket(100, 2));
    EXPECT_FALSE(b.Recv(200ms));
    for (auto [peer, token] : {std::pair{&a, ta}, std::pair{&b, tt}}) {
      auto got = peer->Ask(relay::BuildBind(token));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, kRefused);
    }
    agent_.reset();
    tech_.reset();
  }
}

TEST_F(UdpTest, SilentEndIsForgottenAndMayBindAgain) {
  Config cfg;
  cfg.Relay.SideIdle = 1s;
  cfg.SweepInterval = 50ms;
  StartServer(cfg);
  std::string ta, tt;
  Session(&ta, &tt);
  UdpPeer a(udpPort()), b(udpPort());
  Bound(a, ta);
  Bound(b, tt);
  // The agent's end keeps talking, the technician's falls silent.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_->relay().BoundEndpoints() == 2 && std::chrono::steady_clock::now() < deadline) {
    a.Send(peerPacket(40, 1));
    while (b.Recv(0ms)) {
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server_->relay().BoundEndpoints(), 1u);
  while (b.Recv(50ms)) {
  }
  a.Send(peerPacket(40, 2));
  EXPECT_FALSE(b.Recv(200ms));
  // The pairing lives on: the silent end binds again and traffic flows.
  Bound(b, tt);
  Passes(a, b, peerPacket(41, 3));
  Passes(b, a, peerPacket(42, 4));
}

TEST_F(UdpTest, StunAnswersPerSourceAndRelayBytesPerPairingAreRationed) {
  Config cfg;
  cfg.Relay.StunBurst = 3;
  cfg.Relay.StunRefill = std::chrono::hours(1);
  cfg.Relay.PairingBytesPerSecond = 10000;
  StartServer(cfg);
  // Three answers to one source address, whatever its port, then none.
  UdpPeer a(udpPort()), a2(udpPort());
  for (UdpPeer* p : {&a, &a2, &a}) {
    p->AskStun();
    ASSERT_FALSE(HasFatalFailure());
  }
  auto tx = stun::NewTxID();
  ASSERT_TRUE(tx);
  auto req = stun::BuildBindingRequest(*tx);
  EXPECT_FALSE(a2.Ask(Bytes(req.begin(), req.end()), 300ms)) << "a fourth STUN answer";

  // A pairing forwards one second's worth at once (10 datagrams of 1000 bytes here), then drops
  // what goes beyond its rate; the relay itself is no less open to it afterwards.
  std::string ta, tt;
  Session(&ta, &tt);
  UdpPeer x(udpPort()), y(udpPort());
  Bound(x, ta);
  Bound(y, tt);
  for (int i = 0; i < 30; ++i) x.Send(peerPacket(1000, static_cast<uint8_t>(i)));
  int got = 0;
  while (y.Recv(500ms)) ++got;
  RelayStats st = server_->relay().Stats();
  EXPECT_GE(got, 10);
  EXPECT_LE(got, 13);  // what refilled while the 30 were sent
  EXPECT_EQ(st.Forwarded + st.Capped, 30u);
  EXPECT_EQ(st.Forwarded, static_cast<uint64_t>(got));
}

}  // namespace
}  // namespace qd::server::testing
