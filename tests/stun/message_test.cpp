// STUN messages: the published sample responses, attribute walking and every refusal.
#include "stun/message.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/encoding.h"

namespace qd::stun {
namespace {

// Feeds hand-built STUN packets to ParseBindingSuccess and compares the mapped address, the
// transaction ID or the exact error text. Packets come from hex literals or from response(), which
// wraps attributes in a valid header. Refusals then damages one good packet a field at a time. The
// request builder and the NAT classes are checked directly, without sockets.
std::vector<uint8_t> hex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean += c;
  }
  // The result is dereferenced unchecked, so a literal must hold an even number of hex digits once
  // blanks and newlines are gone.
  return *core::HexDecode(clean);
}

// Sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE with an 11-byte value and
// padding, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
const auto kSampleV4 = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
const auto kSampleV6 = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");

// A Binding Success with the given attributes (type, value), padded to 4 bytes.
std::vector<uint8_t> response(const TxID& tx, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                              uint16_t type = kBindingSuccess) {
  // The body is built first because the header in front of it carries its length.
  std::vector<uint8_t> body;
  core::ByteWriter w(body);
  for (auto& [t, v] : attrs) {
    // The attribute's length field leaves the padding out while the header's length counts it: a
    // 5-byte value is written as length 5 with 3 zero bytes after it, 12 bytes in all.
    w.U16(t).U16(static_cast<uint16_t>(v.size())).Bytes(v);
    while (body.size() % 4) body.push_back(0);
  }
  std::vector<uint8_t> p;
  core::ByteWriter(p).U16(type).U16(static_cast<uint16_t>(body.size())).U32(kMagicCookie).Bytes(tx).Bytes(body);
  return p;
}

const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// A zero byte, the family (1 for IPv4), the port in network order (0x9C40 = 40000), then the
// address.
const std::vector<uint8_t> kPlainV4 = {0, 1, 0x9C, 0x40, 203, 0, 113, 5};  // 203.0.113.5:40000
// The port is masked with the cookie's first two bytes and the address with all four: 0x9C40 ^
// 0x2112 = 0xBD52, and 203 ^ 0x21 = 0xEA.
const std::vector<uint8_t> kXorV4 = {0, 1, 0x9C ^ 0x21, 0x40 ^ 0x12, 203 ^ 0x21, 0 ^ 0x12,
                                     113 ^ 0xA4, 5 ^ 0x42};                 // 203.0.113.5:40000

TEST(StunMessage, PublishedSamples) {
  auto v4 = ParseBindingSuccess(kSampleV4);
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->mapped.String(), "192.0.2.1:32853");
  EXPECT_EQ(v4->tx, (TxID{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}));
  // IPv6 is masked with the cookie and then the transaction ID, so a parser that used the cookie
  // alone would pass the IPv4 sample and fail here.
  auto v6 = ParseBindingSuccess(kSampleV6);
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->mapped.String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

TEST(StunMessage, RequestLayout) {
  // With no attributes the request is the bare 20-byte header and its length field is 0.
  auto r = BuildBindingRequest(kTx);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()),
            hex("00010000 2112a442 01020304 05060708 090a0b0c"));
  auto a = NewTxID(), b = NewTxID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(StunMessage, AttributeChoice) {
  // XOR-MAPPED-ADDRESS wins in either order; MAPPED-ADDRESS alone is taken without XOR; an
  // unknown 5-byte attribute is skipped with its 3 padding bytes.
  std::vector<uint8_t> other = {9, 9, 9, 9, 9, 9, 1, 0x9C, 0x41, 1, 1, 1, 1};
  struct Case {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;
    std::string want;
  } cases[] = {
      {{{kAttrMappedAddress, {0, 1, 0, 80, 10, 0, 0, 1}}, {kAttrXorMappedAddress, kXorV4}}, "203.0.113.5:40000"},
      {{{kAttrXorMappedAddress, kXorV4}, {kAttrMappedAddress, {0, 1, 0, 80, 10, 0, 0, 1}}}, "203.0.113.5:40000"},
      {{{kAttrMappedAddress, kPlainV4}}, "203.0.113.5:40000"},
      {{{0x8022, {'a', 'b', 'c', 'd', 'e'}}, {kAttrMappedAddress, kPlainV4}}, "203.0.113.5:40000"},
      // A bad MAPPED-ADDRESS is skipped; a later good one is used.
      {{{kAttrMappedAddress, {0, 7, 0, 1}}, {kAttrMappedAddress, kPlainV4}}, "203.0.113.5:40000"},
  };
  for (auto& c : cases) {
    auto r = ParseBindingSuccess(response(kTx, c.attrs));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->mapped.String(), c.want);
    // The caller needs the ID to tell its own answer from one to another request.
    EXPECT_EQ(r->tx, kTx);
  }
}

TEST(StunMessage, Refusals) {
  // 32 bytes: the header in 0-19, its length in 2-3 and the cookie from 4; the attribute's length
  // in 22-23 and its value in 24-31.
  auto ok = response(kTx, {{kAttrXorMappedAddress, kXorV4}});
  // Each case damages its own copy, so one change cannot hide behind another.
  auto mutate = [&](auto f) {
    auto p = ok;
    f(p);
    return p;
  };
  // A length of 13 is no multiple of 4, and 16 claims four bytes more than follow the header.
  // Setting p[23] to 12 makes the attribute run past the 8 bytes left. A malformed MAPPED-ADDRESS
  // only counts as absent, but a malformed XOR-MAPPED-ADDRESS is an error of its own. The 7-byte
  // value gets a padding byte, so the parser must go by the declared length.
  struct Case {
    std::vector<uint8_t> packet;
    std::string error;
  } cases[] = {
      {std::vector<uint8_t>(ok.begin(), ok.begin() + 19), "stun: paquete corto"},
      {mutate([](auto& p) { p[0] = 0x40; }), "stun: no es STUN"},
      {mutate([](auto& p) { p[4] ^= 1; }), "stun: magic cookie inválida"},
      {mutate([](auto& p) { p[3] = 13; }), "stun: longitud inválida"},
      {mutate([](auto& p) { p[3] = 16; }), "stun: longitud inválida"},
      {response(kTx, {{kAttrXorMappedAddress, kXorV4}}, 0x0111), "stun: no es Binding Success"},
      {mutate([](auto& p) { p[23] = 12; }), "stun: atributo truncado"},
      {response(kTx, {}), "stun: respuesta sin dirección"},
      {response(kTx, {{kAttrMappedAddress, {0, 1, 0}}}), "stun: respuesta sin dirección"},
      {response(kTx, {{kAttrXorMappedAddress, {0, 1, 0}}}), "stun: dirección corta"},
      {response(kTx, {{kAttrXorMappedAddress, {0, 1, 0, 1, 2, 3, 4}}}), "stun: IPv4 corta"},
      {response(kTx, {{kAttrXorMappedAddress, {0, 1, 0, 1, 1, 2}}}), "stun: IPv4 corta"},
      {response(kTx, {{kAttrXorMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}}}), "stun: IPv6 corta"},
      {response(kTx, {{kAttrXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}}}), "stun: familia desconocida"},
  };
  for (auto& c : cases) {
    auto r = ParseBindingSuccess(c.packet);
    ASSERT_FALSE(r) << c.error;
    // The texts are compared whole, so rewording a message in the parser breaks this test.
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Bytes beyond the declared length are ignored.
  auto longer = ok;
  longer.insert(longer.end(), {0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(ParseBindingSuccess(longer));
}

TEST(StunMessage, Classify) {
  // Same address, different port: a port change alone must count as another mapping.
  Addr a{{203, 0, 113, 5}, 40000}, b{{203, 0, 113, 5}, 40002};
  EXPECT_EQ(classify(std::vector<Addr>{}), "unknown");
  EXPECT_EQ(classify(std::vector<Addr>{a}), "unknown");
  EXPECT_EQ(classify(std::vector<Addr>{a, a}), "cone");
  // One differing answer is enough, even after two that agree.
  EXPECT_EQ(classify(std::vector<Addr>{a, a, b}), "symmetric");
}

}  // namespace
}  // namespace qd::stun
