// Certificate authority and server certificate generation on OpenSSL 3's EVP and X509 APIs.
#include "server/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qd::server {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

core::Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return core::Errorf("certificados: {}: {}", what, buf);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes data to path through a temporary file renamed into place, so that a crash never
// leaves half a certificate; mode applies from creation on (keys are never world-readable).
core::Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::Errorf("certificados: {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(core::Errorf("certificados: {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return core::Fail(core::Errorf("certificados: {}: {}", path, std::strerror(errno)));
  }
  return {};
}

template <class F>
core::Result<std::string> pem(F&& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return core::Fail(sslError("PEM"));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

core::Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(sslError("clave"));
  return key;
}

core::Result<KeyPtr> loadKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return core::Fail(sslError(path));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Fail(sslError(path));
  return key;
}

core::Result<CertPtr> loadCert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return core::Fail(sslError(path));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return core::Fail(sslError(path));
  return cert;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with subject cn, signed by issuerKey (issuer null: self-signed).
core::Result<CertPtr> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                               EVP_PKEY* issuerKey, long days, bool isCA, const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return core::Fail(sslError("X509_new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return core::Fail(sslError("RAND_bytes"));
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) != nullptr &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("qd-server"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
       X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return core::Fail(sslError("certificado"));
  X509* iss = issuer ? issuer : cert.get();
  if (isCA) {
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
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return core::Fail(sslError("firma"));
  return cert;
}

bool isIPAddress(const std::string& h) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

CertFiles CertFilesIn(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

core::Result<CertFiles> EnsureCertificates(const std::string& dir,
                                           const std::vector<std::string>& hostsIn) {
  std::vector<std::string> hosts = hostsIn;
  if (hosts.empty()) hosts = {"localhost", "127.0.0.1"};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(core::Errorf("certificados: {}: {}", dir, std::strerror(errno)));
  }
  CertFiles f = CertFilesIn(dir);

  KeyPtr caKey;
  CertPtr ca;
  if (exists(f.CAFile) && exists(f.CAKeyFile)) {
    auto k = loadKey(f.CAKeyFile);
    if (!k) return core::Fail(k.error());
    auto c = loadCert(f.CAFile);
    if (!c) return core::Fail(c.error());
    if (X509_check_private_key(c->get(), k->get()) != 1) {
      return core::Fail(core::Errorf("certificados: {} no corresponde a {}", f.CAKeyFile, f.CAFile));
    }
    caKey = std::move(*k);
    ca = std::move(*c);
  } else {
    auto k = newKey();
    if (!k) return core::Fail(k.error());
    auto c = makeCert(k->get(), "qd-server CA", nullptr, k->get(), 3650, true, "");
    if (!c) return core::Fail(c.error());
    auto keyPem = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, k->get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    auto certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, c->get()); });
    if (!keyPem) return core::Fail(keyPem.error());
    if (!certPem) return core::Fail(certPem.error());
    if (auto st = writeFile(f.CAKeyFile, *keyPem, 0600); !st) return core::Fail(st.error());
    if (auto st = writeFile(f.CAFile, *certPem, 0644); !st) return core::Fail(st.error());
    // A new authority invalidates any server certificate signed by an old one.
    ::unlink(f.CertFile.c_str());
    caKey = std::move(*k);
    ca = std::move(*c);
  }

  if (exists(f.CertFile) && exists(f.KeyFile)) return f;

  std::string san;
  for (const std::string& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIPAddress(h) ? "IP:" : "DNS:") + h;
  }
  auto key = newKey();
  if (!key) return core::Fail(key.error());
  auto cert = makeCert(key->get(), hosts.front(), ca.get(), caKey.get(), 365, false, san);
  if (!cert) return core::Fail(cert.error());
  auto keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  auto chainPem = pem([&](BIO* b) {
    return PEM_write_bio_X509(b, cert->get()) == 1 && PEM_write_bio_X509(b, ca.get()) == 1 ? 1 : 0;
  });
  if (!keyPem) return core::Fail(keyPem.error());
  if (!chainPem) return core::Fail(chainPem.error());
  if (auto st = writeFile(f.KeyFile, *keyPem, 0600); !st) return core::Fail(st.error());
  if (auto st = writeFile(f.CertFile, *chainPem, 0644); !st) return core::Fail(st.error());
  return f;
}

}  // namespace qd::server
