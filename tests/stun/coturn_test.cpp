// The STUN client against a server written by others: coturn, started on loopback in STUN-only
// mode, must report the client socket's own address.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/context.h"
#include "stun/client.h"
#include "support/process.h"

namespace qd::stun {
namespace {

using namespace std::chrono_literals;

TEST(StunInterop, CoturnReportsOurAddress) {
  const char* bin = "/usr/bin/turnserver";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
  // A free port: bind, note it, release it for coturn.
  uint16_t port = 0;
  {
    auto probe = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
    ASSERT_TRUE(probe);
    port = (*probe)->LocalAddr().Port;
  }
  testing::Process server(bin, {"--stun-only", "--listening-ip=127.0.0.1",
                                 "--listening-port=" + std::to_string(port), "--no-tls", "--no-dtls",
                                 "--no-cli", "--no-stdout-log", "--log-file=/dev/null",
                                 "--pidfile=/dev/null"});

  auto c = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
  ASSERT_TRUE(c);
  // coturn needs a moment to open its port; the query retransmits meanwhile.
  auto got = Query(core::Context::Background(), **c, net::UDPAddr{{127, 0, 0, 1}, port}, 10s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), (*c)->LocalAddr().String());
}

}  // namespace
}  // namespace qd::stun
