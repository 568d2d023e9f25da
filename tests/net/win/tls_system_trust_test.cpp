// The TLS client trusting what Windows trusts, for real: a test authority is added to the computer's
// ROOT store for the program's length (before the process builds its first chain, hence a
// program of its own; Wine adds it without the confirmation Windows would ask), and servers with
// certificates it signed are reached by name and by address, refused for another name, and
// refused when SSL_CERT_FILE names other roots, which then replace the system's trust.
#include <windows.h>
// After windows.h, which they need.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <wincrypt.h>

#include <fstream>

#include "certs/certs.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/script_server.h"

namespace qd::net {
namespace {

using testing::ScriptServer;
using testing::ServerConn;

std::string derOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  X509_free(x);
  return s;
}

class SystemTrustedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = certs::NewAuthority("qd", "qd test CA (system)", 1);
    ASSERT_TRUE(ca);
    auto leaf = certs::IssueServerCertificate(*ca, {"localhost", "127.0.0.1"}, 1);
    ASSERT_TRUE(leaf);
    auto other = certs::NewAuthority("qd", "qd other CA", 1);
    ASSERT_TRUE(other);
    caPEM_ = ca->CertPEM;
    otherPEM_ = other->CertPEM;
    server_ = {leaf->CertPEM, leaf->KeyPEM};
    root_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(root_, nullptr) << GetLastError();
    std::string der = derOf(caPEM_);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        root_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_))
        << GetLastError();
  }
  static void TearDownTestSuite() {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (root_) CertCloseStore(root_, 0);
  }

  // A handshake with the server under the name, with the system's trust (RootCAsPEM empty).
  static core::Status reach(const std::string& name) {
    ScriptServer srv([](ServerConn& c) { c.WaitEOF(); }, server_);
    auto tcp = DialTCP(core::Context::Background(), "127.0.0.1", std::to_string(srv.Port()));
    if (!tcp) return core::Fail(tcp.error());
    auto s = TLSClient(core::Context::Background(), std::move(*tcp), {name, ""});
    if (!s) return core::Fail(s.error());
    return {};
  }

  static inline std::string caPEM_, otherPEM_;
  static inline testing::TLSServerConfig server_;
  static inline HCERTSTORE root_ = nullptr;
  static inline PCCERT_CONTEXT added_ = nullptr;
};

TEST_F(SystemTrustedServer, NameAndAddressAreCheckedWithTheSystemsChain) {
  for (const char* good : {"localhost", "LOCALHOST", "127.0.0.1"}) {
    auto st = reach(good);
    EXPECT_TRUE(st) << good << ": " << st.error().Message();
  }
  for (const char* bad : {"otherhost", "127.0.0.2"}) {
    auto st = reach(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Message().find("tls: certificado del servidor rechazado"),
              std::string::npos)
        << st.error().Message();
  }
}

TEST_F(SystemTrustedServer, SSLCertFileReplacesTheSystemsTrust) {
  char dir[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string file = std::string(dir) + "qd-ssl-cert-file-test.pem";
  auto with = [&](const std::string& pem) {
    std::ofstream(file, std::ios::binary) << pem;
    SetEnvironmentVariableW(L"SSL_CERT_FILE", std::wstring(file.begin(), file.end()).c_str());
    auto st = reach("localhost");
    SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);
    return st;
  };
  auto own = with(caPEM_);
  EXPECT_TRUE(own) << own.error().Message();
  auto other = with(otherPEM_);
  ASSERT_FALSE(other) << "the system trusts the server, the named file does not";
  EXPECT_NE(other.error().Message().find("tls: certificado del servidor rechazado"),
            std::string::npos)
      << other.error().Message();
  auto missing = with("");
  DeleteFileA(file.c_str());
  auto gone = [&] {
    SetEnvironmentVariableW(L"SSL_CERT_FILE", std::wstring(file.begin(), file.end()).c_str());
    auto st = reach("localhost");
    SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);
    return st;
  }();
  EXPECT_FALSE(missing);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("tls: no se pudieron leer los certificados de"),
            std::string::npos)
      << gone.error().Message();
}

}  // namespace
}  // namespace qd::net
