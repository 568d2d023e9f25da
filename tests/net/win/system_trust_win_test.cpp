// The chain check that hands the server's certificates to Windows, against the SSL policy's
// documented answers replayed in place of the system: what it asks (the certificates in order,
// the name), and what each answer becomes in the handshake's verification result.
#include "net/win/system_trust_win.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <wincrypt.h>

#include <memory>

#include "certs/certs.h"

namespace qd::net {
namespace {

X509* readPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

std::string der(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

// The verification state OpenSSL hands the check during a handshake: the server's certificate,
// the certificates it sent with it (itself first), and the name or address expected.
class SystemTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = certs::NewAuthority("qd", "qd test CA", 1);
    ASSERT_TRUE(ca);
    auto leaf = certs::IssueServerCertificate(*ca, {"localhost", "127.0.0.1"}, 1);
    ASSERT_TRUE(leaf);
    leaf_ = readPEM(leaf->CertPEM);
    ca_ = readPEM(ca->CertPEM);
    ASSERT_TRUE(leaf_ && ca_);
  }
  void TearDown() override {
    X509_free(leaf_);
    X509_free(ca_);
  }

  // Runs the check with the expected name (or address) and the fake system; returns 1 or 0 and
  // the recorded verification error.
  std::pair<int, int> verify(const std::string& name, bool isIP, const systemChainFn& system) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* sent = sk_X509_new_null();
    sk_X509_push(sent, leaf_);
    sk_X509_push(sent, ca_);
    X509_STORE_CTX_init(ctx, store, leaf_, sent);
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
    } else if (!name.empty()) {
      X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
    }
    int ok = VerifyWithSystem(ctx, system);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(sent);
    X509_STORE_free(store);
    return {ok, err};
  }

  X509* leaf_ = nullptr;
  X509* ca_ = nullptr;
};

TEST_F(SystemTrust, PolicyAnswersBecomeTheHandshakeResult) {
  struct tc {
    const char* what;
    HRESULT answer;
    int want;
  };
  const tc cases[] = {
      {"trusted", S_OK, X509_V_OK},
      {"root not trusted", CERT_E_UNTRUSTEDROOT, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"no chain", CERT_E_CHAINING, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"name", CERT_E_CN_NO_MATCH, X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", CERT_E_EXPIRED, X509_V_ERR_CERT_HAS_EXPIRED},
      {"not for servers", CERT_E_WRONG_USAGE, X509_V_ERR_INVALID_PURPOSE},
      {"revoked", CRYPT_E_REVOKED, X509_V_ERR_CERT_REVOKED},
      {"bad signature", TRUST_E_CERT_SIGNATURE, X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"test root", CERT_E_UNTRUSTEDTESTROOT, X509_V_ERR_CERT_UNTRUSTED},
      {"anything else", TRUST_E_FAIL, X509_V_ERR_CERT_REJECTED},
  };
  for (const tc& c : cases) {
    std::vector<chainQuery> asked;
    auto [ok, err] = verify("localhost", false, [&](const chainQuery& q) {
      asked.push_back(q);
      return static_cast<DWORD>(c.answer);
    });
    EXPECT_EQ(ok, c.want == X509_V_OK ? 1 : 0) << c.what;
    EXPECT_EQ(err, c.want) << c.what;
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0].serverName, "localhost");
    EXPECT_EQ(asked[0].certsDER, (std::vector<std::string>{der(leaf_), der(ca_)}))
        << "the server's own certificate first, then the others it sent, once each";
  }
}

TEST_F(SystemTrust, AddressesAreCheckedAgainstTheCertificateAndTheChainByTheSystem) {
  int asked = 0;
  std::string name = "?";
  auto system = [&](const chainQuery& q) {
    ++asked;
    name = q.serverName;
    return DWORD{0};
  };
  EXPECT_EQ(verify("127.0.0.1", true, system), std::make_pair(1, int{X509_V_OK}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(name, "") << "the system's policy compares names only";
  EXPECT_EQ(verify("127.0.0.2", true, system),
            std::make_pair(0, int{X509_V_ERR_IP_ADDRESS_MISMATCH}));
  EXPECT_EQ(asked, 1) << "a wrong address is refused before the system is asked";
  // No name and no address: nothing to hold the certificate to.
  EXPECT_EQ(verify("", false, system), std::make_pair(0, int{X509_V_ERR_HOSTNAME_MISMATCH}));
  EXPECT_EQ(asked, 1);
}

TEST_F(SystemTrust, ThisSystemDoesNotTrustAnUnknownAuthority) {
  // The real CryptoAPI (under Wine too): a chain to a root nobody installed is refused.
  chainQuery q{{der(leaf_), der(ca_)}, "localhost"};
  EXPECT_EQ(static_cast<HRESULT>(SystemChainPolicy(q)), CERT_E_UNTRUSTEDROOT);
  EXPECT_NE(SystemChainPolicy(chainQuery{{"not a certificate"}, "localhost"}), 0u);
  EXPECT_NE(SystemChainPolicy(chainQuery{}), 0u);
}

}  // namespace
}  // namespace qd::net
