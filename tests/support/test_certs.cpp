// In-memory test certificates: P-256 keys, a CA with basicConstraints CA:TRUE, and a leaf
// with subjectAltName entries, valid from an hour ago for a day.
#include "support/test_certs.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qd::testing {
namespace {

// Builds a self-signed authority and a server certificate signed by it, and returns both as PEM
// text with the server's key. MakeTestCerts creates each certificate with newCert, adds its
// extensions and signs it last, since the signature covers everything set before. The authority
// must be complete first, because the leaf takes over its name and key identifier. Failures that
// check sees become std::runtime_error.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certs: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "keygen");
  return k;
}

// The context supplies what some values are worked out from: "hash" uses the key of cert, "keyid"
// the key identifier of issuer. For the authority both are the same certificate.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestCerts MakeTestCerts(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  // Kept across calls so that serial numbers differ: the first call uses 1 and 2, the next 3 and
  // 4.
  static long serial = 1;
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "qd test CA", serial++);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");

  EVP_PKEY* key = newKey();
  X509* leaf = newCert(key, dnsNames.empty() ? "server" : dnsNames.front().c_str(), serial++);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  std::string san;
  // Names a and b give "DNS:a,DNS:b"; IP entries then follow after a comma.
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(leaf, ca, NID_subject_alt_name, san);
  addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  addExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(leaf, caKey, EVP_sha256()) > 0, "sign leaf");

  TestCerts out{certPEM(ca), certPEM(leaf), keyPEM(key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace qd::testing
