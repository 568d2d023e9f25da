// Signed tokens: signing and checking, the time window, malformed texts, the key file.
#include "unattended/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "core/encoding.h"
#include "support/temp_dir.h"
#include "unattended/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qd::unattended {
namespace {

constexpr int64_t kT0 = 1'800'000'000;

WallTime at(int64_t unixSeconds) { return WallTime{std::chrono::seconds(unixSeconds)}; }

// Signs an arbitrary message with OpenSSL directly, for tokens SignToken would never write.
std::string rawSignatureHex(const PrivateKey& key, const std::string& msg) {
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Seed().data(), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Signature sig{};
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, p), 1);
  EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(p);
  return core::HexEncode(sig);
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = GenerateKey();
    ASSERT_TRUE(k.has_value());
    priv_ = *k;
    auto p = PublicOf(priv_);
    ASSERT_TRUE(p.has_value());
    pub_ = *p;
  }
  std::string sign(std::string_view code, int64_t t, std::string_view purpose = "join") {
    auto tok = SignToken(priv_, purpose, code, t);
    EXPECT_TRUE(tok.has_value());
    return tok.value_or("");
  }
  PrivateKey priv_;
  PublicKey pub_{};
};

TEST_F(TokenTest, SignedTokenVerifiesWithItsSignatureAsReplayKey) {
  std::string tok = sign("123456789", kT0);
  EXPECT_EQ(tok.substr(0, 14), "v1:1800000000:");
  ASSERT_EQ(tok.size(), 14u + 128u);
  verifyResult r = verify(pub_, "join", "123456789", tok, at(kT0));
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(core::HexEncode(r.replayKey), tok.substr(14));

  // The same signature in capitals is the same token with the same replay key.
  std::string upper = tok.substr(0, 14);
  for (char c : tok.substr(14))
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  verifyResult u = verify(pub_, "join", "123456789", upper, at(kT0));
  ASSERT_TRUE(u.valid);
  EXPECT_EQ(u.replayKey, r.replayKey);
}

TEST_F(TokenTest, TokenForAnotherCodePurposeOrKeyIsRefused) {
  std::string tok = sign("123456789", kT0);
  EXPECT_FALSE(verify(pub_, "join", "123456780", tok, at(kT0)).valid);
  EXPECT_FALSE(verify(pub_, "join", "123 456 789", tok, at(kT0)).valid);
  EXPECT_FALSE(verify(pub_, "other", "123456789", tok, at(kT0)).valid);
  auto other = GenerateKey();
  ASSERT_TRUE(other.has_value());
  auto otherPub = PublicOf(*other);
  ASSERT_TRUE(otherPub.has_value());
  EXPECT_NE(*otherPub, pub_);
  EXPECT_FALSE(verify(*otherPub, "join", "123456789", tok, at(kT0)).valid);
  // One flipped bit of the signature.
  std::string flipped = tok;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(verify(pub_, "join", "123456789", flipped, at(kT0)).valid);
}

TEST_F(TokenTest, TimeWindowIncludesBothEnds) {
  std::string tok = sign("ABC", kT0);
  struct {
    int64_t offset;  // now minus the signing time
    bool valid;
  } cases[] = {{0, true},     {120, true},     {-120, true},    {121, false},
               {-121, false}, {100000, false}, {-100000, false}};
  for (auto c : cases) {
    EXPECT_EQ(verify(pub_, "join", "ABC", tok, at(kT0 + c.offset)).valid, c.valid) << c.offset;
  }
  // A fraction of a second past the edge still counts as the edge's second.
  EXPECT_TRUE(
      verify(pub_, "join", "ABC", tok, at(kT0 + 120) + std::chrono::milliseconds(999)).valid);
}

TEST_F(TokenTest, SecondsAreSignedAsTheTokenWritesThem) {
  // An explicit "+" is accepted, and the signature must cover it.
  std::string sig = rawSignatureHex(priv_, "asistel-norvik/join/C1/+1800000000");
  EXPECT_TRUE(verify(pub_, "join", "C1", "v1:+1800000000:" + sig, at(kT0)).valid);
  EXPECT_FALSE(verify(pub_, "join", "C1", "v1:1800000000:" + sig, at(kT0)).valid);
  // Negative times are read as such (and are then far outside the window of a real clock).
  std::string neg = rawSignatureHex(priv_, "asistel-norvik/join/C1/-5");
  EXPECT_TRUE(verify(pub_, "join", "C1", "v1:-5:" + neg, at(-5)).valid);
  EXPECT_FALSE(verify(pub_, "join", "C1", "v1:-5:" + neg, at(kT0)).valid);
}

TEST_F(TokenTest, MalformedTokensAreRefused) {
  std::string tok = sign("C1", kT0);
  std::string sig = tok.substr(14);
  const std::string cases[] = {
      "",
      "v1",
      "v1:1800000000",
      "v1:1800000000:" + sig + ":x",  // four parts
      "v2:1800000000:" + sig,         // another version
      "V1:1800000000:" + sig,
      ":1800000000:" + sig,
      "v1::" + sig,  // no time
      "v1:18e8:" + sig,
      "v1:1800000000.0:" + sig,
      "v1: 1800000000:" + sig,
      "v1:++1800000000:" + sig,
      "v1:+-1800000000:" + sig,
      "v1:-:" + sig,
      "v1:99999999999999999999:" + sig,  // beyond 64 bits
      "v1:-9223372036854775808:" + sig,  // the most negative time: no overflow
      "v1:9223372036854775807:" + sig,
      "v1:1800000000:" + sig.substr(2),  // 63 bytes
      "v1:1800000000:" + sig + "00",     // 65 bytes
      "v1:1800000000:" + sig.substr(1),  // odd digit count
      "v1:1800000000:" + sig.substr(0, 126) + "zz",
      "v1:1800000000:",
      "v1:1800000000:" + sig + " ",
  };
  for (const auto& c : cases) {
    verifyResult r = verify(pub_, "join", "C1", c, at(kT0));
    EXPECT_FALSE(r.valid) << c;
  }
  // The extreme times must not overflow the window arithmetic at the other end either.
  EXPECT_FALSE(
      verify(pub_, "join", "C1", "v1:-9223372036854775808:" + sig,
             WallTime{std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1000000000)})
          .valid);
}

TEST(ParsePublicTest, AcceptsHexOfThirtyTwoBytesOnly) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto ok = ParsePublic(hex);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 0x00);
  EXPECT_EQ((*ok)[31], 0xFF);
  EXPECT_EQ(PublicText(*ok), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  auto spaced = ParsePublic(" \t" + hex + "\r\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, *ok);

  const std::string bad[] = {"",
                             "   ",
                             hex.substr(2),
                             hex + "00",
                             hex.substr(1),
                             hex.substr(0, 63) + "g",
                             "00 11" + hex.substr(4),
                             "0x" + hex.substr(2)};
  for (const auto& b : bad) {
    auto r = ParsePublic(b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error(), ErrBadPublicKey);
    EXPECT_EQ(r.error().Message(), "llave pública de técnico inválida");
  }
}

TEST_F(TokenTest, PublicTextRoundTrips) {
  std::string text = PublicText(pub_);
  EXPECT_EQ(text.size(), 64u);
  auto back = ParsePublic(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pub_);
}

TEST_F(TokenTest, PrivateKeyFileRoundTripsAndIsNeverOverwritten) {
  qd::testing::TempDir dir;
  std::string path = dir.File("tecnico.pem");
  ASSERT_TRUE(WritePrivateKeyFile(path, priv_).has_value());
  auto text = ReadFileBounded(path, 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << *text;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = ReadPrivateKeyFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Seed(), priv_.Seed());

  auto other = GenerateKey();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(WritePrivateKeyFile(path, *other).has_value());
  auto still = ReadPrivateKeyFile(path);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Seed(), priv_.Seed());
}

TEST(PrivateKeyFileTest, RefusesWhatIsNotAnEd25519PemKey) {
  qd::testing::TempDir dir;
  auto missing = ReadPrivateKeyFile(dir.File("nada.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), ErrNoFile));

  // An X25519 key in the same PEM form is a key of the wrong kind.
  EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x, nullptr);
  BIO* mem = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(mem, x, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string x25519(data, static_cast<size_t>(n));
  BIO_free(mem);
  EVP_PKEY_free(x);

  const std::pair<std::string, std::string> files[] = {
      {"vacio.pem", ""},
      {"basura.pem", "esto no es una llave\n"},
      {"x25519.pem", x25519},
      {"cortado.pem", x25519.substr(0, x25519.size() / 2)},
      {"grande.pem", std::string(64 * 1024, 'A')},
  };
  for (const auto& [name, body] : files) {
    std::ofstream(dir.File(name), std::ios::binary) << body;
    auto r = ReadPrivateKeyFile(dir.File(name));
    EXPECT_FALSE(r.has_value()) << name;
  }
}

}  // namespace
}  // namespace qd::unattended
