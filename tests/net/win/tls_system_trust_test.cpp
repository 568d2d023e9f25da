// SSL_CERT_FILE on Windows, for real: the roots it names replace the system's trust (tests and
// private deployments), so a server signed by one of them is reached, one signed by another
// authority is refused, and a file that cannot be read is an error of its own. (Wine's system
// verification trusts only the host's roots, read from /etc/ssl/certs; the system's path with a
// test authority is what agent_wine_session_test runs, in a mount namespace of its own.)
#include <windows.h>
// After windows.h, which they need.
#include <gtest/gtest.h>

#include <fstream>

#include "certs/certs.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/script_server.h"

namespace qd::net {
namespace {

using testing::ScriptServer;
using testing::ServerConn;

class SystemTrustedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = certs::NewAuthority("qd", "qd test CA", 1);
    ASSERT_TRUE(ca);
    auto leaf = certs::IssueServerCertificate(*ca, {"localhost", "127.0.0.1"}, 1);
    ASSERT_TRUE(leaf);
    auto other = certs::NewAuthority("qd", "qd other CA", 1);
    ASSERT_TRUE(other);
    caPEM_ = ca->CertPEM;
    otherPEM_ = other->CertPEM;
    server_ = {leaf->CertPEM, leaf->KeyPEM};
  }

  // A handshake with the server under the name, with no roots of the configuration's own.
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
};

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
  ASSERT_FALSE(other) << "the named file does not hold the server's authority";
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
