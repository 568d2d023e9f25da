// Certificates made in memory: the server certificate verifies against its authority for its
// own names and addresses only, and a broken or mismatched authority is refused.
#include "certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qd::certs {
namespace {

// Lets unique_ptr release each certificate with X509_free, so a failed ASSERT that returns early
// still frees it.
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order.
std::vector<CertPtr> readCerts(const std::string& pem) {
  std::vector<CertPtr> out;
  // The BIO reads pem's own bytes without copying them, so pem must outlive it.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.emplace_back(c);
  // The loop stops at the first null, whether the text has ended or a block is malformed. Broken
  // input therefore gives a shorter list, which callers catch by checking its size.
  BIO_free(b);
  return out;
}

TEST(Certs, ServerCertificateVerifiesForItsNamesOnly) {
  auto ca = NewAuthority("qd", "qd test CA", 1);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = IssueServerCertificate(*ca, {"Host.Example", "localhost", "127.0.0.1", "::1"}, 1);
  ASSERT_TRUE(leaf) << leaf.error().Message();

  auto caCerts = readCerts(ca->CertPEM);
  auto chain = readCerts(leaf->CertPEM);
  ASSERT_EQ(caCerts.size(), 1u);
  ASSERT_EQ(chain.size(), 2u) << "the server certificate followed by the authority's";
  EXPECT_EQ(X509_cmp(chain[1].get(), caCerts[0].get()), 0);
  // Borrowed from chain, which has to stay alive until the serial comparison at the end.
  X509* cert = chain[0].get();

  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so caCerts still owns and frees its copy.
  X509_STORE_add_cert(store, caCerts[0].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The null last argument passes no intermediates: the authority must have signed the certificate
  // directly.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context points into the store, so it goes first, after its error has been read.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  EXPECT_EQ(X509_check_ca(cert), 0) << "a server certificate must not sign others";

  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"host.example", true}, {"localhost", true},  {"127.0.0.1", true}, {"::1", true},
      {"other", false},       {"127.0.0.2", false}, {"::2", false},      {"example", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(tc.host.c_str());
    int got = ip ? X509_check_ip_asc(cert, tc.host.c_str(), 0)
                 : X509_check_host(cert, tc.host.data(), tc.host.size(), 0, nullptr);
    ASN1_OCTET_STRING_free(ip);
    // Both checks return 1 for a match, 0 for none and a negative value on error, so an error
    // counts as a refusal.
    EXPECT_EQ(got == 1, tc.ok);
  }

  // The server's key is the one its certificate carries.
  EXPECT_TRUE(CheckAuthority({leaf->CertPEM, leaf->KeyPEM}));
  // Two issues never share a key or a serial number.
  auto again = IssueServerCertificate(*ca, {"localhost"}, 1);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->KeyPEM, leaf->KeyPEM);
  // The temporary vector lives until the whole expression ends, which keeps the borrowed serial
  // valid during the comparison.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(readCerts(again->CertPEM)[0].get()),
                             X509_get0_serialNumber(cert)),
            0);
}

TEST(Certs, BrokenAuthoritiesAndBadNamesAreRefused) {
  auto ca = NewAuthority("qd", "qd test CA", 1);
  auto other = NewAuthority("qd", "other CA", 1);
  ASSERT_TRUE(ca && other);
  // Half the text loses the PEM end line, so no key can be read from it.
  std::string cut = ca->KeyPEM.substr(0, ca->KeyPEM.size() / 2);
  struct Case {
    std::string name;
    KeyPair authority;
    core::Error want;
  } cases[] = {
      {"another authority's key", {ca->CertPEM, other->KeyPEM}, ErrKeyMismatch},
      {"no certificate", {"", ca->KeyPEM}, ErrBadCertificate},
      {"key in place of the certificate", {ca->KeyPEM, ca->KeyPEM}, ErrBadCertificate},
      {"key cut short", {ca->CertPEM, cut}, ErrBadKey},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = CheckAuthority(tc.authority);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), tc.want)) << st.error().Message();
    // The host is valid here, so only the authority can cause the refusal, with the same error as
    // CheckAuthority.
    auto leaf = IssueServerCertificate(tc.authority, {"localhost"}, 1);
    ASSERT_FALSE(leaf);
    EXPECT_TRUE(core::Is(leaf.error(), tc.want)) << leaf.error().Message();
  }

  // A comma would smuggle another entry into the name list.
  for (const std::vector<std::string>& hosts :
       {std::vector<std::string>{}, {""}, {"localhost", "a,DNS:evil.example"}, {"a\nb"}}) {
    // back() on an empty list is undefined, hence the separate label.
    SCOPED_TRACE(hosts.empty() ? "(none)" : hosts.back());
    EXPECT_FALSE(IssueServerCertificate(*ca, hosts, 1));
  }
}

}  // namespace
}  // namespace qd::certs
