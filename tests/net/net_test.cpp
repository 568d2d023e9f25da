// TCP and TLS streams against scripted loopback servers: wake-ups, deadlines, cancellation,
// and the TLS client's certificate checks.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "certs/certs.h"
#include "core/context.h"
#include "net/net.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/script_server.h"

namespace qd::net {
namespace {

using core::Context;
using testing::ScriptServer;
using testing::ServerConn;
using namespace std::chrono_literals;

std::unique_ptr<TCPConn> dial(uint16_t port, const Context& ctx = Context::Background()) {
  auto c = DialTCP(ctx, "127.0.0.1", std::to_string(port));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(TCP, ReadsWritesAndSeesTheEnd) {
  ScriptServer srv([](ServerConn& c) {
    EXPECT_EQ(c.ReadN(5), "hello");
    c.Write("world");
  });
  auto c = dial(srv.Port());
  ASSERT_TRUE(c->Write(std::string_view("hello")));
  std::string got;
  uint8_t buf[16];
  while (got.size() < 5) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "world");
  auto end = c->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ErrEOF);
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(srv.Port()));
}

TEST(TCP, CloseWakesABlockedReadAtOnce) {
  ScriptServer srv([](ServerConn& c) { c.Stall(); });
  auto c = dial(srv.Port());
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return c->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "a closed stream must wake its reader";
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosed);
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrClosed);
  EXPECT_FALSE(c->Write(std::string_view("x")));
}

TEST(TCP, ReadDeadlinePassesAndCanBeCleared) {
  ScriptServer srv([](ServerConn& c) {
    c.ReadN(1);  // the client's go-ahead after its first read timed out
    c.Write("z");
  });
  auto c = dial(srv.Port());
  c->SetReadDeadline(core::SteadyClock::now() + 50ms);
  uint8_t buf[4];
  auto r = c->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTimeout);
  c->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(c->Write(std::string_view("g")));
  auto ok = c->Read(buf);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(buf[0], 'z');
}

TEST(TCP, DialFailures) {
  // A port that was just free: nothing listens there.
  uint16_t port;
  { ScriptServer gone([](ServerConn&) {}); port = gone.Port(); }
  auto refused = DialTCP(Context::Background(), "127.0.0.1", std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("net: conexión a 127.0.0.1:"), std::string::npos)
      << refused.error().Message();

  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto c = DialTCP(cancelled, "127.0.0.1", std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), core::ErrCanceled);

  auto bad = DialTCP(Context::Background(), "no-such-host.invalid", "80");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("net: no se pudo resolver no-such-host.invalid"), std::string::npos)
      << bad.error().Message();
}

TEST(TCP, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

// An authority and a server certificate it signed for localhost and 127.0.0.1.
struct TestCerts {
  std::string caPEM, certPEM, keyPEM;
};
TestCerts makeCerts() {
  auto ca = certs::NewAuthority("qd", "qd test CA", 1);
  EXPECT_TRUE(ca) << ca.error().Message();
  auto leaf = certs::IssueServerCertificate(ca.value(), {"localhost", "127.0.0.1"}, 1);
  EXPECT_TRUE(leaf) << leaf.error().Message();
  return {ca->CertPEM, leaf.value().CertPEM, leaf->KeyPEM};
}

// TLS: one authority for the whole suite; servers present certificates it signed.
class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(makeCerts()); }
  static void TearDownTestSuite() { delete certs_; }
  static testing::TLSServerConfig serverCfg() { return {certs_->certPEM, certs_->keyPEM}; }
  static TestCerts* certs_;
};
TestCerts* TLS::certs_ = nullptr;

core::Result<std::unique_ptr<Stream>> tlsDial(uint16_t port, const TLSConfig& cfg,
                                              const Context& ctx = Context::Background()) {
  auto tcp = DialTCP(ctx, "127.0.0.1", std::to_string(port));
  if (!tcp) return core::Fail(tcp.error());
  return TLSClient(ctx, std::move(*tcp), cfg);
}

TEST_F(TLS, VerifiesNameOrAddressAndSendsSNIOnlyForNames) {
  struct Case {
    std::string serverName;
    bool ok;
    std::string wantSNI;
  } cases[] = {
      {"localhost", true, "localhost"},
      {"127.0.0.1", true, ""},           // IP literal: checked against the IP entry, no SNI
      {"LOCALHOST", true, "LOCALHOST"},  // DNS names compare without regard to case
      {"otherhost", false, ""},          // a valid certificate for another name
      {"127.0.0.2", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.serverName);
    std::promise<std::string> sni;
    ScriptServer srv(
        [&](ServerConn& c) {
          sni.set_value(c.sni);
          EXPECT_EQ(c.ReadN(4), "ping");
          c.Write("pong");
        },
        serverCfg());
    auto s = tlsDial(srv.Port(), {tc.serverName, certs_->caPEM});
    if (!tc.ok) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Message().find("tls: certificado del servidor rechazado"), std::string::npos)
          << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Write(std::string_view("ping")));
    uint8_t buf[4];
    size_t got = 0;
    while (got < 4) {
      auto n = (*s)->Read(std::span(buf + got, 4 - got));
      ASSERT_TRUE(n) << n.error().Message();
      got += *n;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
    EXPECT_EQ(sni.get_future().get(), tc.wantSNI);
  }
}

TEST_F(TLS, RefusesAnUntrustedAuthorityAndAMissingName) {
  ScriptServer srv([](ServerConn&) {}, serverCfg());
  auto other = makeCerts();
  auto s = tlsDial(srv.Port(), {"localhost", other.caPEM});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("tls: certificado del servidor rechazado"), std::string::npos)
      << s.error().Message();
  auto noName = tlsDial(srv.Port(), {"", certs_->caPEM});
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().Message(), "tls: falta el nombre del servidor");
}

TEST_F(TLS, SystemStoreDoesNotTrustATestAuthority) {
  // Without roots of its own the client checks against the platform's store (on Windows the
  // system ROOT store, which must open and hold certificates), where this authority is unknown.
  ScriptServer srv([](ServerConn& c) { c.WaitEOF(); }, serverCfg());
  auto s = tlsDial(srv.Port(), {"localhost", ""});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("tls: certificado del servidor rechazado"), std::string::npos)
      << s.error().Message();
}

TEST_F(TLS, WritingToAVanishedPeerIsAnErrorNotASignal) {
  // Without MSG_NOSIGNAL on the TLS path, the write after the peer's reset raises SIGPIPE and
  // kills the whole process.
  std::promise<void> dropped;
  ScriptServer srv(
      [&](ServerConn& c) {
        c.Drop();
        dropped.set_value();
      },
      serverCfg());
  auto s = tlsDial(srv.Port(), {"localhost", certs_->caPEM});
  ASSERT_TRUE(s) << s.error().Message();
  dropped.get_future().wait();
  // The first write draws the peer's reset; a later one meets the dead connection.
  std::string chunk(16384, 'x');
  core::Status w;
  for (int i = 0; i < 100 && w; ++i) {
    w = (*s)->Write(chunk);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(w) << "writes to a closed peer kept succeeding";
}

TEST_F(TLS, ContextEndsAStalledHandshake) {
  // The server accepts TCP but never speaks TLS: only the context can end the client's wait.
  ScriptServer srv([](ServerConn& c) { c.Stall(); });
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto s = tlsDial(srv.Port(), {"localhost", certs_->caPEM}, ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), core::ErrCanceled) << s.error().Message();

  auto timed = tlsDial(srv.Port(), {"localhost", certs_->caPEM}, Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), core::ErrDeadlineExceeded) << timed.error().Message();
}

TEST_F(TLS, ConcurrentReaderAndWriterAndCloseWakesTheReader) {
  // The server echoes 64 KiB in chunks while the client writes from one thread and reads from
  // another: OpenSSL's object is shared by both, so this is where locking faults would show.
  constexpr size_t kTotal = 64 * 1024;
  ScriptServer srv(
      [&](ServerConn& c) {
        size_t done = 0;
        while (done < kTotal) {
          std::string chunk = c.ReadN(1024);
          c.Write(chunk);
          done += chunk.size();
        }
        c.WaitEOF(10000);
      },
      serverCfg());
  auto s = tlsDial(srv.Port(), {"localhost", certs_->caPEM});
  ASSERT_TRUE(s) << s.error().Message();
  Stream& st = **s;
  std::string sent;
  for (size_t i = 0; i < kTotal; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (size_t off = 0; off < kTotal; off += 1024) {
      ASSERT_TRUE(st.Write(std::string_view(sent).substr(off, 1024)));
    }
  });
  std::string got;
  uint8_t buf[4096];
  while (got.size() < kTotal) {
    auto n = st.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);

  auto blocked = std::async(std::launch::async, [&] { return st.Read(buf); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(st.Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosed);
}

}  // namespace
}  // namespace qd::net
