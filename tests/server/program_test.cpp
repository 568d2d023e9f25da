// The qd-server program itself: options, first-start certificates trusted through
// SSL_CERT_FILE, a whole session, logs free of secrets, the UDP address that sessions are sent to
// by default, and a clean stop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "fixture.h"
#include "relay/packets.h"
#include "stun/message.h"
#include "support/process.h"
#include "udp_peer.h"

namespace qd::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

// The tests run the program; the fixture's clients talk to it.
class Program : public ServerFixture {};

TEST_F(Program, OptionsHelpAndRefusals) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{"-h"}, 0, "-code-ttl"},        {{"-nope"}, 2, "nope"},
      {{"-cert", "a.pem"}, 2, "-key"}, {{"-code-ttl", "soon"}, 2, "code-ttl"},
      {{"extra"}, 2, "extra"},
  };
  for (const auto& c : cases) {
    auto r = qd::testing::RunProgram(QD_SERVER_BIN, c.args);
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_EQ(*r.exitCode, c.code) << c.args[0];
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

TEST_F(Program, FirstStartMakesTrustedCertificatesAndServesASession) {
  qd::testing::Process srv(QD_SERVER_BIN, {"-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0", "-data",
                                           dir_ + "/data", "-stun", "s1:1,s2:2", "-relay", "r:9"});
  ASSERT_TRUE(srv.WaitForOutput("/ws\n", 20s, true)) << srv.Stderr();
  std::smatch m;
  std::string err = srv.Stderr();
  ASSERT_TRUE(
      std::regex_search(err, m, std::regex("escuchando en wss://127\\.0\\.0\\.1:([0-9]+)/ws")));
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/data/ca.pem"));

  // Trust through SSL_CERT_FILE, as the agent and the demo do.
  ::setenv("SSL_CERT_FILE", (dir_ + "/data/ca.pem").c_str(), 1);
  UseServerAt(port, "");
  std::unique_ptr<WsClient> agent, tech;
  Message created, started, techStarted;
  StartSession(&agent, &tech, &started, &techStarted, &created);
  if (HasFatalFailure()) return;
  EXPECT_EQ(started.Session->STUNServers, (std::vector<std::string>{"s1:1", "s2:2"}));
  EXPECT_EQ(started.Session->Relay.Addr, "r:9");
  tech->Close();
  ASSERT_TRUE(agent->Next().has_value());  // session_ended
  ::unsetenv("SSL_CERT_FILE");

  srv.Signal(SIGTERM);
  auto code = srv.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // One line per event, the code in them only as its tag, none of the secrets.
  const std::string& log = srv.Stderr();
  std::smatch tag;
  ASSERT_TRUE(std::regex_search(log, tag, std::regex("registro (#[0-9a-f]{8}) «PC-ANA» nuevo")))
      << log;
  EXPECT_NE(log.find("sesión " + started.Session->SessionID + " iniciada: " + tag[1].str()),
            std::string::npos)
      << log;
  for (const std::string& secret :
       {created.Code, created.Reclaim, started.Session->PunchKey, started.Session->Relay.Token,
        techStarted.Session->Relay.Token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Program, SessionsAreSentToItsOwnUDPAddressByDefault) {
  // The session still runs at the stop: -drain 0s ends it at once.
  qd::testing::Process srv(QD_SERVER_BIN, {"-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0",
                                           "-data", dir_ + "/data", "-drain", "0s"});
  ASSERT_TRUE(srv.WaitForOutput("/ws\n", 20s, true)) << srv.Stderr();
  std::smatch m;
  std::string err = srv.Stderr();
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("escuchando en udp://(127\\.0\\.0\\.1:([0-9]+)) \\(relay y STUN\\)\n")))
      << err;
  std::string udpAddr = m[1];
  uint16_t udpPort = static_cast<uint16_t>(std::stoi(m[2]));
  ASSERT_TRUE(std::regex_search(err, m, std::regex("wss://127\\.0\\.0\\.1:([0-9]+)/ws")));
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));

  UseServerAt(port, dir_ + "/data/ca.pem");
  std::unique_ptr<WsClient> agent, tech;
  Message started;
  StartSession(&agent, &tech, &started);
  if (HasFatalFailure()) return;
  EXPECT_EQ(started.Session->STUNServers, std::vector<std::string>{udpAddr});
  EXPECT_EQ(started.Session->Relay.Addr, udpAddr);

  // The program answers there, as STUN server and as relay.
  UdpPeer peer(udpPort);
  stun::Addr mapped;
  peer.AskStun(&mapped);
  if (HasFatalFailure()) return;
  EXPECT_EQ(mapped.String(), "127.0.0.1:" + std::to_string(peer.Port()));
  auto got = peer.Ask(relay::BuildBind(started.Session->Relay.Token));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, ToBytes(std::string_view("QDR1\x02", 5)));

  srv.Signal(SIGTERM);
  auto code = srv.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(Program, UnusableAddressesAreRefused) {
  struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      // Clients cannot be sent to "every address"; the relay and STUN addresses must be given.
      {{"-udp", "0.0.0.0:0"}, "no sirve a los clientes"},
      {{"-udp", "0.0.0.0:0", "-relay", "192.0.2.1:3478"}, "no sirve a los clientes"},
      {{"-udp", "no-port"}, "dirección UDP no válida"},
      {{"-udp", "127.0.0.1:99999"}, "dirección UDP no válida"},
      {{"-udp", "127.0.0.1:-1"}, "dirección UDP no válida"},
      {{"-listen", "127.0.0.1:99999"}, "dirección no válida"},
      // Neither a refused Redis setting nor its error repeats the password.
      {{"-udp", "127.0.0.1:0", "-redis", "http://:clave-secreta@h:1"},
       "redis: dirección no válida"},
      {{"-udp", "127.0.0.1:0", "-redis", "redis://h", "-redis-password-file", "/nonexistent/clave"},
       "no se puede leer"},
      // Messages between instances are signed: no Redis without a key of their own.
      {{"-udp", "127.0.0.1:0", "-redis", "redis://:clave-secreta@127.0.0.1:1"},
       "-cluster-key-file"},
      {{"-udp", "127.0.0.1:0", "-redis", "redis://127.0.0.1:1", "-cluster-key-file",
        "/nonexistent/clave"},
       "no se puede leer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-data", dir_ + "/data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qd::testing::RunProgram(QD_SERVER_BIN, args);
    ASSERT_TRUE(r.exitCode.has_value()) << r.err;
    EXPECT_EQ(*r.exitCode, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("clave-secreta"), std::string::npos) << r.err;
  }
  // With both given, any address will do.
  qd::testing::Process srv(QD_SERVER_BIN,
                           {"-listen", "127.0.0.1:0", "-data", dir_ + "/data", "-udp", "0.0.0.0:0",
                            "-relay", "192.0.2.1:3478", "-stun", "192.0.2.1:3478"});
  EXPECT_TRUE(srv.WaitForOutput("/ws\n", 20s, true)) << srv.Stderr();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace qd::server::testing
