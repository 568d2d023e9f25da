// STUN queries over real UDP sockets: scripted servers on loopback that answer late, answer
// with the wrong transaction, lie about the mapping or stay silent, and the NAT classes that
// follow from several servers.
#include "stun/client.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "support/udp_peer.h"

namespace qd::stun {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::UDPPeer;

std::unique_ptr<net::UDPConn> client() {
  auto c = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// A Binding Success for the request's transaction with XOR-MAPPED-ADDRESS ip:port.
std::vector<uint8_t> success(std::span<const uint8_t> request, std::array<uint8_t, 4> ip, uint16_t port) {
  std::vector<uint8_t> p;
  core::ByteWriter w(p);
  w.U16(kBindingSuccess).U16(12).U32(kMagicCookie).Bytes(request.subspan(8, 12));
  w.U16(kAttrXorMappedAddress).U16(8).U8(0).U8(1).U16(port ^ 0x2112);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) w.U8(ip[i] ^ cookie[i]);
  return p;
}

// A server that maps every client to ip:port, answering from the n-th request on, after first
// sending junk and an answer to another transaction.
struct ScriptedServer {
  explicit ScriptedServer(std::array<uint8_t, 4> ip, uint16_t port, int answerFrom = 1)
      : peer([=, this](net::UDPConn& s, std::span<const uint8_t> d, const net::UDPAddr& from) {
          int n = ++requests;
          if (d.size() != 20) return;
          std::vector<uint8_t> junk = {0xff, 0x01, 0x02};
          (void)s.WriteTo(junk, from);
          auto other = success(d, {1, 1, 1, 1}, 1);
          other[8] ^= 0xff;  // another transaction ID
          (void)s.WriteTo(other, from);
          if (n >= answerFrom) (void)s.WriteTo(success(d, ip, port), from);
        }) {}
  std::atomic<int> requests{0};
  UDPPeer peer;
};

TEST(StunClient, QueryRetransmitsAndKeepsOnlyItsOwnAnswer) {
  ScriptedServer server({203, 0, 113, 5}, 40000, /*answerFrom=*/3);
  auto c = client();
  auto got = Query(Context::Background(), *c, server.peer.Addr(), 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), "203.0.113.5:40000");
  EXPECT_EQ(server.requests.load(), 3);  // the same request went out again every 300 ms
}

TEST(StunClient, SilentServerAndEndedContext) {
  UDPPeer silent([](net::UDPConn&, std::span<const uint8_t>, const net::UDPAddr&) {});
  auto c = client();
  auto got = Query(Context::Background(), *c, silent.Addr(), 400ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrNoResponse);
  EXPECT_EQ(got.error().Message(), "stun: sin respuesta");

  auto ctx = Context::Background().WithTimeout(100ms);
  got = Query(ctx, *c, silent.Addr(), 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Message();
}

TEST(StunClient, DiscoverClassifiesTheAnswers) {
  ScriptedServer a({203, 0, 113, 5}, 40000), same({203, 0, 113, 5}, 40000), other({203, 0, 113, 5}, 40002);
  auto c = client();
  auto text = [](const UDPPeer& p) { return p.Addr().String(); };

  std::vector<std::string> cone = {text(a.peer), text(same.peer)};
  auto d = Discover(Context::Background(), *c, cone, 2s);
  EXPECT_EQ(d.NAT, "cone");
  ASSERT_TRUE(d.Public);
  EXPECT_EQ(d.Public->String(), "203.0.113.5:40000");
  EXPECT_FALSE(d.Err);

  std::vector<std::string> sym = {text(a.peer), text(other.peer)};
  d = Discover(Context::Background(), *c, sym, 2s);
  EXPECT_EQ(d.NAT, "symmetric");
  EXPECT_EQ(d.Public->String(), "203.0.113.5:40000");

  // One answer and one server that cannot be resolved: no class, the address, no error.
  std::vector<std::string> one = {"no-such-host.invalid:3478", text(a.peer)};
  d = Discover(Context::Background(), *c, one, 2s);
  EXPECT_EQ(d.NAT, "unknown");
  ASSERT_TRUE(d.Public);
  EXPECT_FALSE(d.Err) << d.Err.Message();

  // No servers at all: at once, nothing sent.
  int before = a.requests.load();
  d = Discover(Context::Background(), *c, {}, 2s);
  EXPECT_EQ(d.NAT, "unknown");
  EXPECT_FALSE(d.Public);
  EXPECT_EQ(d.Err, ErrNoResponse);
  EXPECT_EQ(a.requests.load(), before);

  // Nothing answers: the last failure.
  std::vector<std::string> none = {"no-such-host.invalid:3478"};
  d = Discover(Context::Background(), *c, none, 2s);
  EXPECT_EQ(d.NAT, "unknown");
  EXPECT_FALSE(d.Public);
  EXPECT_TRUE(d.Err && d.Err.Message().find("no-such-host.invalid") != std::string::npos) << d.Err.Message();
}

}  // namespace
}  // namespace qd::stun
