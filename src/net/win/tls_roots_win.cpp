// Windows trust: the system verifies the server's chain and name (see system_trust_win.h), unless
// SSL_CERT_FILE names a file of roots, which then replace the system's trust (tests and private
// deployments). OpenSSL's built-in configuration path would be a drive-relative folder anyone
// could create, so its configuration file is never loaded.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <windows.h>

#include <string>

#include "core/utf8.h"
#include "net/tls_platform.h"
#include "net/win/system_trust_win.h"

namespace qd::net {
namespace {

// The value of SSL_CERT_FILE in UTF-8 (OpenSSL opens UTF-8 paths on Windows); empty when unset
// or not an absolute path with a drive letter: "/etc/…" (a POSIX program's value, which Wine
// passes on) names a folder of whatever drive is current, where anyone could plant roots.
std::string certFileSetting() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"SSL_CERT_FILE", buf, static_cast<DWORD>(std::size(buf)));
  if (n < 3 || n >= std::size(buf)) return {};
  bool letter = (buf[0] >= L'A' && buf[0] <= L'Z') || (buf[0] >= L'a' && buf[0] <= L'z');
  if (!letter || buf[1] != L':' || (buf[2] != L'\\' && buf[2] != L'/')) return {};
  return core::UTF16ToUTF8(std::u16string(buf, buf + n));
}

int verifyChain(X509_STORE_CTX* ctx, void*) { return VerifyWithSystem(ctx, SystemChainPolicy); }

}  // namespace

void initOpenSSL() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

core::Status loadSystemRoots(SSL_CTX* ctx) {
  if (std::string file = certFileSetting(); !file.empty()) {
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), file.c_str()) != 1) {
      ERR_clear_error();
      return core::Fail(core::Errorf("tls: no se pudieron leer los certificados de {}", file));
    }
    return {};
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
  return {};
}

}  // namespace qd::net
