// Relay binding over real UDP sockets: a scripted relay on loopback that answers, refuses,
// stays silent, or is impersonated by another address.
#include "relay/bind.h"

#include <atomic>

#include <gtest/gtest.h>

#include "relay/packets.h"
#include "support/udp_peer.h"

namespace qd::relay {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::UDPPeer;

std::unique_ptr<net::UDPConn> client() {
  auto c = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayBind, OnlyTheRelaysOwnAnswerCounts) {
  // An impostor answers every bind with "accepted" before the relay; the relay first sends what
  // is not an answer (a 4-byte "QDR1", a peer packet, an unknown code), then accepts.
  UDPPeer impostor([](net::UDPConn&, std::span<const uint8_t>, const net::UDPAddr&) {});
  std::atomic<int> binds{0};
  std::string token;
  UDPPeer relay([&](net::UDPConn& s, std::span<const uint8_t> d, const net::UDPAddr& from) {
    if (!IsControl(d)) return;
    token = parseControl(d).rest;
    (void)impostor.Sock().WriteTo(bytes("QDR1\x02"), from);
    if (++binds < 2) return;
    (void)s.WriteTo(bytes("QDR1"), from);
    (void)s.WriteTo(bytes("QDP1\x02xxxxxxxxxxxxxxxxxxxxxxxx"), from);
    (void)s.WriteTo(bytes("QDR1\x07"), from);
    (void)s.WriteTo(bytes("QDR1\x02"), from);
  });
  auto c = client();
  auto s = Bind(Context::Background(), *c, relay.Addr(), "tok-123", 5s);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(binds.load(), 2);  // the impostor's answer to the first bind was ignored
  EXPECT_EQ(token, "tok-123");
}

TEST(RelayBind, RefusalsSilenceAndCancellation) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {std::string("QDR1\x03") + "token desconocido", "relay: bind rechazado (token desconocido)"},
      {"QDR1\x03", "relay: bind rechazado ()"},
      // A reason is shown as text: control characters cannot reach a terminal.
      {std::string("QDR1\x03") + "a\x1b[2Jb", "relay: bind rechazado (a\xEF\xBF\xBD[2Jb)"},
  };
  for (const auto& c : cases) {
    UDPPeer relay([&](net::UDPConn& s, std::span<const uint8_t>, const net::UDPAddr& from) {
      (void)s.WriteTo(bytes(c.answer), from);
    });
    auto sock = client();
    auto r = Bind(Context::Background(), *sock, relay.Addr(), "t", 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(core::Is(r.error(), ErrBindRefused));
  }

  std::atomic<int> binds{0};
  UDPPeer silent([&](net::UDPConn&, std::span<const uint8_t>, const net::UDPAddr&) { ++binds; });
  auto sock = client();
  auto r = Bind(Context::Background(), *sock, silent.Addr(), "t", 600ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relay: sin respuesta al bind");
  EXPECT_GE(binds.load(), 2);  // retransmitted

  r = Bind(Context::Background().WithTimeout(100ms), *sock, silent.Addr(), "t", 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
}

}  // namespace
}  // namespace qd::relay
