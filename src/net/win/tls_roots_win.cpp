// Windows trust store: the certificates of the system ROOT store copied into OpenSSL's store.
// OpenSSL's built-in configuration path would be a drive-relative folder anyone could create,
// so its configuration file is never loaded.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/tls_platform.h"

namespace qd::net {

void initOpenSSL() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

core::Status loadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return core::Fail(core::Error("tls: no se pudo abrir el almacén ROOT del sistema"));
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(x509Store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();  // duplicates and unreadable entries are skipped
  CertCloseStore(store, 0);
  if (added == 0) return core::Fail(core::Error("tls: el almacén ROOT del sistema está vacío"));
  return {};
}

}  // namespace qd::net
