// Peer packet format and session keys: known answers of the key schedule, sealed packet layout
// and tamper detection, the replay window, punch packets, and concurrent use of one AEAD.
#include "transport/crypto.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/bytes.h"
#include "core/encoding.h"

namespace qd::transport {
namespace {

std::vector<uint8_t> hex(std::string_view s) { return *core::HexDecode(s); }

// X25519 key pairs of RFC 7748, section 6.1.
const auto kAlicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto kBobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

keyPair pairOf(const std::vector<uint8_t>& priv) {
  auto kp = keyPairFromPrivate(std::span<const uint8_t, 32>(priv.data(), 32));
  EXPECT_TRUE(kp) << kp.error().Message();
  return *kp;
}

std::vector<uint8_t> punchKey() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(KeySchedule, KnownAnswerAtBothEnds) {
  keyPair agent = pairOf(kAlicePriv), tech = pairOf(kBobPriv);
  EXPECT_EQ(agent.pub, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(tech.pub, "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  // Expected: HKDF-SHA256(salt = punch key, ikm = the RFC's shared secret,
  // info = "qd-e2e-v1|sess-42|<agent pub>|<operator pub>"), computed independently.
  const auto want = hex(
      "4d90e3d7e3adb2001f63acd625bf7a975c80efb25eb1a38519c43ba5fd121d83"
      "ea9b0476ee4087dfab4bf5f1261d62f85ddc88ac99e9004aee16f1b5e1528e71"
      "0bf7027c9bd2d8b5");
  auto a = deriveKeyMaterial(agent, tech.pub, "sess-42", "client", punchKey());
  auto b = deriveKeyMaterial(tech, agent.pub, "sess-42", "operator", punchKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::vector<uint8_t>(a->begin(), a->end()), want);
  EXPECT_EQ(*a, *b);

  auto ka = deriveKeys(agent, tech.pub, "sess-42", "client", punchKey());
  auto kb = deriveKeys(tech, agent.pub, "sess-42", "operator", punchKey());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->sas, "226 101");
  EXPECT_EQ(kb->sas, ka->sas);
  const std::vector<uint8_t> msg = {'h', 'o', 'l', 'a'};
  // The agent's send key is the operator's receive key and the other way round.
  auto fromAgent = seal(*ka->send, 1, kKindData, msg);
  auto fromTech = seal(*kb->send, 1, kKindData, msg);
  ASSERT_TRUE(fromAgent && fromTech);
  EXPECT_EQ(open(*kb->recv, *fromAgent)->payload, msg);
  EXPECT_EQ(open(*ka->recv, *fromTech)->payload, msg);
  EXPECT_EQ(open(*ka->recv, *fromAgent).error(), ErrAuthFailed) << "directions use different keys";
  // Another session id gives other keys.
  auto other = deriveKeyMaterial(agent, tech.pub, "sess-43", "client", punchKey());
  EXPECT_NE(*other, *a);
}

TEST(KeySchedule, RefusesBadPeerKeys) {
  keyPair agent = pairOf(kAlicePriv);
  for (std::string_view bad : {"no es base64", "", "AAAA",
                               "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK0+A",  // 33 bytes
                               "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IKw=="}) {  // 31 bytes
    auto k = deriveKeys(agent, bad, "s", "client", punchKey());
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error(), ErrBadPeerKey) << bad;
  }
  // An all-zero public key is a low-order point: the agreement itself fails.
  auto zero = deriveKeys(agent, core::Base64Encode(std::vector<uint8_t>(32, 0)), "s", "client",
                         punchKey());
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error(), ErrBadPeerKey);
  EXPECT_EQ(zero.error().Message().rfind("transport: acuerdo X25519", 0), 0u);
}

TEST(KeySchedule, VerificationCodeFormat) {
  EXPECT_EQ(verificationCode(42), "000 042");
  EXPECT_EQ(verificationCode(1'000'000 + 123456), "123 456");
  EXPECT_EQ(verificationCode(UINT64_MAX), "551 615");
}

class Sealed : public ::testing::Test {
 protected:
  std::shared_ptr<AEAD> aead = *newGCM(std::vector<uint8_t>(32, 7));
};

TEST_F(Sealed, LayoutSizesAndNonce) {
  for (size_t n : {size_t{0}, size_t{1}, kMaxPayload}) {
    std::vector<uint8_t> payload(n, 0xAB);
    auto p = seal(*aead, 0x0102030405060708ULL, kKindKeepalive, payload);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), kSealOverhead + n);
    EXPECT_EQ(std::string(p->begin(), p->begin() + 5), std::string("QDP1\x06"));
    EXPECT_EQ(core::GetU64(p->data() + 5), 0x0102030405060708ULL);
    // Decrypt by hand with the nonce 00000000 || counter and the header as associated data.
    std::array<uint8_t, 12> nonce{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> plain;
    ASSERT_TRUE(aead->Open(nonce, std::span(*p).first(13), std::span(*p).subspan(13), plain));
    ASSERT_EQ(plain.size(), n + 1);
    EXPECT_EQ(plain[0], kKindKeepalive);
    auto o = open(*aead, *p);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->counter, 0x0102030405060708ULL);
    EXPECT_EQ(o->kind, kKindKeepalive);
    EXPECT_EQ(o->payload, payload);
  }
}

TEST_F(Sealed, EveryTamperFails) {
  auto p = *seal(*aead, 9, kKindData, std::vector<uint8_t>{1, 2, 3});
  for (size_t i = 0; i < p.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto q = p;
      q[i] ^= static_cast<uint8_t>(1 << bit);
      auto o = open(*aead, q);
      ASSERT_FALSE(o) << i << ":" << bit;
      // Byte 4 is the type: changed, the packet is no sealed packet at all.
      EXPECT_EQ(o.error(), i == 4 ? ErrShortSealed : ErrAuthFailed) << i << ":" << bit;
    }
  }
  EXPECT_EQ(open(*aead, std::span(p).first(29)).error(), ErrShortSealed);
  EXPECT_EQ(open(*aead, std::vector<uint8_t>{}).error(), ErrShortSealed);
  // A correctly tagged packet with an empty plaintext (no kind byte) is refused.
  std::vector<uint8_t> empty(p.begin(), p.begin() + 13);
  std::array<uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_TRUE(aead->Seal(nonce, std::span(p).first(13), {}, empty));
  empty.push_back(0);  // pad to the minimum length with a byte that breaks the tag
  EXPECT_EQ(open(*aead, empty).error(), ErrAuthFailed);
}

TEST_F(Sealed, OneAEADFromManyThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf, payload(100, static_cast<uint8_t>(t));
      for (int i = 0; i < kEach; ++i) {
        buf.clear();
        uint64_t counter = static_cast<uint64_t>(t) * kEach + i + 1;
        if (!sealInto(*aead, counter, kKindData, payload, buf)) continue;
        auto o = open(*aead, buf);
        if (o && o->counter == counter && o->payload == payload) ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(ReplayFilter, Window) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{0, false}, {1, true}, {1, false}, {3, true}, {2, true}, {2, false}},
      {{5000, true}, {3977, true}, {3977, false}, {3976, false}, {4999, true}},
      // A jump of 1024 or more clears the whole window.
      {{10, true}, {2000, true}, {976, false}, {977, true}, {10, false}},
      // Bits of counters skipped over by a smaller jump are cleared for reuse mod 1024.
      {{1, true}, {1025, true}, {1, false}, {2049, true}, {1026, true}, {1025, false}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    replayFilter f;
    for (const Step& st : scripts[s]) {
      EXPECT_EQ(f.check(st.counter), st.accepted) << "script " << s << " counter " << st.counter;
    }
  }
}

TEST(Punch, BuildAndParse) {
  auto key = punchKey();
  for (uint8_t type : {kPunchRequest, kPunchAck}) {
    auto p = buildAuth(key, type);
    ASSERT_TRUE(p);
    EXPECT_EQ(parse(key, *p).valid, true);
    EXPECT_EQ(parse(key, *p).type, type);
    auto again = buildAuth(key, type);
    EXPECT_NE(std::vector<uint8_t>(p->begin(), p->begin() + 13),
              std::vector<uint8_t>(again->begin(), again->begin() + 13))
        << "fresh random bytes in every packet";
    // The MAC is HMAC-SHA256 over magic, type and random bytes, cut to 16 bytes.
    auto mac = computeMAC(key, type, std::span<const uint8_t, 8>(p->data() + 5, 8));
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), p->begin() + 13));
  }
  auto p = *buildAuth(key, kPunchRequest);
  std::vector<uint8_t> longer(p.begin(), p.end());
  longer.push_back(0);
  EXPECT_FALSE(parse(key, longer).valid) << "30 bytes with a correct MAC";
  auto otherKey = key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(parse(otherKey, p).valid);
  for (size_t i = 0; i < p.size(); ++i) {
    auto q = p;
    q[i] ^= 0x10;
    EXPECT_FALSE(parse(key, q).valid) << i;
  }
  auto t3 = p;
  t3[4] = 3;
  EXPECT_FALSE(parse(key, t3).valid);
  EXPECT_FALSE(parse(key, std::vector<uint8_t>{'Q', 'D', 'P', '1'}).valid);
  EXPECT_FALSE(parse(key, std::vector<uint8_t>{}).valid);
}

}  // namespace
}  // namespace qd::transport
