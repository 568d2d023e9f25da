// The STUN binding responder's answers, read back by the agent's own parser, and the requests it
// must leave unanswered.
#include "server/stun_responder.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "stun/message.h"

namespace qd::server {
namespace {

using Bytes = std::vector<uint8_t>;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Every packet goes straight to BindingAnswer with a made-up source endpoint, so no socket is
// involved. The returned length is the verdict: 0 means no answer, and otherwise the first n bytes
// of the buffer are parsed back and compared with that endpoint and with this transaction ID. One
// test feeds requests that earn an answer, plain and with attributes; the other feeds malformed
// packets and other message types and expects 0.
const stun::TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff};

// Rewrites the type and the length after copying attrs behind the header, so the declared length
// matches the bytes given: 20 bytes of attributes make a 40-byte packet declaring 20. A test that
// needs a wrong length has to spoil the result afterwards.
Bytes request(uint16_t type = stun::kBindingRequest, const Bytes& attrs = {}) {
  auto head = stun::BuildBindingRequest(kTx);
  Bytes p(head.size() + attrs.size());
  std::copy(head.begin(), head.end(), p.begin());
  std::copy(attrs.begin(), attrs.end(), p.begin() + head.size());
  core::PutU16(p.data(), type);
  core::PutU16(p.data() + 2, static_cast<uint16_t>(attrs.size()));
  return p;
}

TEST(StunResponder, AnswersWithTheSourceAddressForEachFamily) {
  // A SOFTWARE attribute of 5 bytes and its padding, then a FINGERPRINT-sized one: ignored.
  Bytes attrs = {0x80, 0x22, 0, 5, 'q', 'd', '-', 't', 'x', 0, 0, 0, 0x80, 0x28, 0, 4, 1, 2, 3, 4};
  struct {
    const char* ip;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"203.0.113.5", 40000, "203.0.113.5:40000"},
      {"127.0.0.1", 1, "127.0.0.1:1"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"::ffff:198.51.100.7", 3478, "198.51.100.7:3478"},  // a dual-stack socket's IPv4 peer
      {"2001:db8::1:2", 50000, "[2001:db8:0:0:0:0:1:2]:50000"},
  };
  for (const auto& c : cases) {
    for (const Bytes& req : {request(), request(stun::kBindingRequest, attrs)}) {
      BindingAnswerBuffer out;
      size_t n = BindingAnswer(req, udp::endpoint(make_address(c.ip), c.port), out);
      ASSERT_GT(n, 0u) << c.ip;
      auto got = stun::ParseBindingSuccess(std::span<const uint8_t>(out.data(), n));
      ASSERT_TRUE(got.has_value()) << c.ip << ": " << got.error().Message();
      EXPECT_EQ(got->mapped.String(), c.want);
      EXPECT_EQ(got->tx, kTx);
      // A 20-byte header plus one address attribute: 12 bytes for IPv4, 24 for IPv6. The ::ffff:
      // row must give 32, since its address is reported as plain IPv4.
      EXPECT_EQ(n, got->mapped.ip.size() == 4 ? 32u : 44u);
    }
  }
}

TEST(StunResponder, LeavesAnythingButAWellFormedBindingRequestUnanswered) {
  Bytes good = request();
  Bytes badCookie = good;
  badCookie[4] ^= 1;
  Bytes topBits = good;
  // The two highest bits of a STUN message's first byte are zero; this sets one of them.
  topBits[0] |= 0x40;
  Bytes shortLen = request(stun::kBindingRequest, {0, 1, 0, 0});
  shortLen.pop_back();  // declared 4 bytes, 3 present
  Bytes extra = good;
  extra.push_back(0);  // a byte beyond the declared length
  Bytes oddLen = request(stun::kBindingRequest, {0, 1, 0, 0});
  core::PutU16(oddLen.data() + 2, 3);
  // The last two attribute rows declare a correct total length, so only walking the attributes
  // finds the fault: a value of 8, or of 5 padded to 8, where 4 bytes remain.
  struct {
    const char* why;
    Bytes req;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", Bytes(good.begin(), good.end() - 1)},
      {"wrong cookie", badCookie},
      {"top bits set", topBits},
      {"success, not request", request(stun::kBindingSuccess)},
      {"binding indication", request(0x0011)},
      {"other method", request(0x0003)},
      {"declared length past the end", shortLen},
      {"bytes past the declared length", extra},
      {"length not a multiple of 4", oddLen},
      {"attribute value past the end",
       request(stun::kBindingRequest, {0x80, 0x22, 0, 8, 0, 0, 0, 0})},
      {"padded value past the end", request(stun::kBindingRequest, {0x80, 0x22, 0, 5, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    BindingAnswerBuffer out;
    EXPECT_EQ(BindingAnswer(c.req, udp::endpoint(make_address("127.0.0.1"), 9), out), 0u) << c.why;
  }
}

}  // namespace
}  // namespace qd::server
