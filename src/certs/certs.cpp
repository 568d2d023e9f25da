// Certificate authority and server certificates on OpenSSL 3's EVP and X509 APIs, in memory.
#include "certs/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qd::certs {

// parseAuthority chooses among these three. The first two come back through withReason, carrying
// OpenSSL's text; the mismatch comes back bare, because it already says everything.
const core::Error ErrBadCertificate{"certificados: certificado ilegible"};
const core::Error ErrBadKey{"certificados: clave ilegible"};
const core::Error ErrKeyMismatch{"certificados: la clave no corresponde al certificado"};

namespace {

// The freeing function is a template argument, so the deleter holds no state. unique_ptr skips it
// for a null pointer, so F gets only objects that were created.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The text of OpenSSL's oldest queued error (the queue is emptied).
std::string sslReason() {
  // ERR_get_error takes the oldest entry, usually the root cause. The rest are dropped so that a
  // later failure on this thread does not report them as its own; with an empty queue the text
  // stays "unknown".
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

core::Error sslError(std::string_view what) {
  return core::Errorf("certificados: {}: {}", what, sslReason());
}

// A known error with OpenSSL's reason appended, still matching the known error.
core::Error withReason(const core::Error& known) {
  return core::Error(fmt::format("{}: {}", known.Message(), sslReason()), known);
}

template <class F>
core::Result<std::string> pem(F&& write) {
  // The memory BIO grows as write fills it, and write must return 1 for success. The pointer
  // obtained below belongs to the BIO, so the bytes are copied into the string before the BIO goes
  // away.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return core::Fail(sslError("PEM"));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

core::Result<KeyPair> pemPair(X509* cert, X509* chained, EVP_PKEY* key) {
  // The end certificate goes first and its issuer second, the order TLS expects of a chain. With
  // chained null the text holds one certificate.
  auto certPem = pem([&](BIO* b) {
    return PEM_write_bio_X509(b, cert) == 1 && (!chained || PEM_write_bio_X509(b, chained) == 1)
               ? 1
               : 0;
  });
  if (!certPem) return core::Fail(certPem.error());
  auto keyPem = pem([&](BIO* b) {
    // No cipher and no passphrase are given, so the key is written unencrypted and KeyPEM is as
    // secret as the key itself.
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!keyPem) return core::Fail(keyPem.error());
  return KeyPair{std::move(*certPem), std::move(*keyPem)};
}

core::Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(sslError("clave"));
  return key;
}

BioPtr memBio(const std::string& text) {
  // The BIO reads straight from text without copying it, so text must outlive the BIO. Both uses
  // in parseAuthority pass members of a pair that the caller keeps alive.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct Authority {
  CertPtr cert;
  KeyPtr key;
};

// Only the first certificate in CertPEM is read; further ones are ignored. The checks run in the
// order certificate, key, match, so a pair with both texts unreadable reports ErrBadCertificate.
core::Result<Authority> parseAuthority(const KeyPair& pair) {
  Authority a;
  BioPtr cb = memBio(pair.CertPEM);
  if (cb) a.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!a.cert) return core::Fail(withReason(ErrBadCertificate));
  BioPtr kb = memBio(pair.KeyPEM);
  if (kb) a.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!a.key) return core::Fail(withReason(ErrBadKey));
  if (X509_check_private_key(a.cert.get(), a.key.get()) != 1) {
    // The failed comparison leaves its own entry in OpenSSL's queue. It is removed here because no
    // reason is appended to this error.
    ERR_clear_error();
    return core::Fail(ErrKeyMismatch);
  }
  return a;
}

// Both certificates go into the context because some values are computed from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // X509V3_set_ctx does not set the configuration database field, so it is cleared here; the
  // values used are complete in themselves and need no configuration section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // The certificate gets its own copy of the extension, added at the end (-1), so ext is freed
  // whether or not adding worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool addName(X509_NAME* name, const char* field, int type, const std::string& value) {
  // The trailing arguments measure the value as a C string, append the entry and give it a
  // component of its own. OpenSSL limits O and CN to 64 characters, so a longer first host makes
  // issuing fail.
  return X509_NAME_add_entry_by_txt(name, field, type,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

// The first organization entry of a name, empty when it has none.
std::string organizationOf(X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
  if (at < 0) return "";
  ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // The stored string may use another ASN.1 type, so it is converted to UTF-8. The converted
  // buffer is allocated by OpenSSL and must be released after the copy; a negative length means
  // there is none.
  int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// A certificate for key with subject O=org, CN=cn, signed by issuerKey (issuer null:
// self-signed), with a random positive serial number.
core::Result<CertPtr> makeCert(EVP_PKEY* key, const std::string& org, const std::string& cn,
                               X509* issuer, EVP_PKEY* issuerKey, int days, bool isCA,
                               const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return core::Fail(sslError("X509_new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return core::Fail(sslError("RAND_bytes"));
  // Clearing the top bit leaves 127 random bits and keeps the DER integer within 16 bytes: a first
  // byte of 0xff becomes 0x7f and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The hour
  // before now tolerates clients whose clocks run behind; 365 days give 31536000 seconds. The
  // subject must be filled before the issuer name is set, since a self-signed certificate copies
  // its own subject at that moment.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), long{days} * 24 * 3600) != nullptr &&
       (org.empty() || addName(name, "O", MBSTRING_UTF8, org)) &&
       addName(name, "CN", MBSTRING_UTF8, cn) &&
       X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
       X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return core::Fail(sslError("certificado"));
  // Extensions of a self-signed certificate are computed with the certificate as its own issuer.
  X509* iss = issuer ? issuer : cert.get();
  if (isCA) {
    // The key identifier written here is the one that "keyid:always" later copies into each server
    // certificate. The public key has to be set already, since "hash" is computed from it.
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), iss, NID_subject_key_identifier, "hash") &&
         addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always") &&
         addExt(cert.get(), iss, NID_subject_alt_name, san.c_str());
  }
  if (!ok) return core::Fail(sslError("extensiones"));
  // Signing comes last because the signature covers every field and extension; a change after it
  // would invalidate the certificate. X509_sign returns the signature's length, so zero is the
  // failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return core::Fail(sslError("firma"));
  return cert;
}

bool isIPAddress(const std::string& h) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

core::Result<KeyPair> NewAuthority(const std::string& organization, const std::string& commonName,
                                   int days) {
  auto key = newKey();
  if (!key) return core::Fail(key.error());
  // A null issuer with the key as its own signer makes the certificate self-signed. The empty last
  // argument is not read for an authority.
  auto cert = makeCert(key->get(), organization, commonName, nullptr, key->get(), days, true, "");
  if (!cert) return core::Fail(cert.error());
  return pemPair(cert->get(), nullptr, key->get());
}

core::Status CheckAuthority(const KeyPair& authority) {
  auto a = parseAuthority(authority);
  if (!a) return core::Fail(a.error());
  return {};
}

core::Result<KeyPair> IssueServerCertificate(const KeyPair& authority,
                                             const std::vector<std::string>& hosts, int days) {
  // Checked first because hosts.front() below needs an element.
  if (hosts.empty()) return core::Fail(core::Error("certificados: ningún nombre para el servidor"));
  std::string san;
  for (const std::string& h : hosts) {
    // A comma would start another entry of the list, and an empty name is no name.
    if (h.empty() || h.find_first_of(",\r\n") != std::string::npos) {
      return core::Fail(core::Errorf("certificados: nombre no válido \"{}\"", h));
    }
    if (!san.empty()) san += ",";
    san += (isIPAddress(h) ? "IP:" : "DNS:") + h;
  }
  auto ca = parseAuthority(authority);
  if (!ca) return core::Fail(ca.error());
  auto key = newKey();
  if (!key) return core::Fail(key.error());
  // The authority's key signs, while the new key is only certified; the authority's key never
  // enters the returned pair.
  auto cert = makeCert(key->get(), organizationOf(X509_get_subject_name(ca->cert.get())),
                       hosts.front(), ca->cert.get(), ca->key.get(), days, false, san);
  if (!cert) return core::Fail(cert.error());
  return pemPair(cert->get(), ca->cert.get(), key->get());
}

}  // namespace qd::certs
