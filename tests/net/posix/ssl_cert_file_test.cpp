// The POSIX trust store honours SSL_CERT_FILE (on Windows the store is the system's ROOT store).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "certs/certs.h"
#include "net/net.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/script_server.h"

namespace qd::net {
namespace {

TEST(TLSSystemStore, HonoursSSLCertFile) {
  auto ca = certs::NewAuthority("qd", "qd test CA", 1);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = certs::IssueServerCertificate(*ca, {"localhost"}, 1);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  std::string path = ::testing::TempDir() + "qd_net_test_ca.pem";
  // The temporary stream closes at the end of this statement, so the PEM is on disk before the
  // client looks for it.
  std::ofstream(path) << ca->CertPEM;
  testing::ScriptServer srv([](testing::ServerConn& c) { c.Write("ok"); },
                            testing::TLSServerConfig{leaf->CertPEM, leaf->KeyPEM});
  const char* old = std::getenv("SSL_CERT_FILE");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  auto tcp = DialTCP(core::Context::Background(), "127.0.0.1", std::to_string(srv.Port()));
  ASSERT_TRUE(tcp) << tcp.error().Message();
  // The handshake runs while the variable names the test CA's file, which is what lets the
  // server's certificate verify.
  auto s = TLSClient(core::Context::Background(), std::move(*tcp), {"localhost", ""});
  // The variable is put back before the assertion on the handshake, which leaves the test on
  // failure and would skip this.
  if (old)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(s) << s.error().Message();
  uint8_t buf[2];
  EXPECT_TRUE((*s)->Read(buf));
}

}  // namespace
}  // namespace qd::net
