// qd-server for its operators, as a program: the configuration file, the metrics checked by
// promtool after a session and the health check, the certificate swapped by SIGHUP under a
// connected agent (and a bad pair refused), JSON logs, and the graceful stop during a session.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fixture.h"
#include "ops_client.h"
#include "relay/packets.h"
#include "relay/stream.h"
#include "support/process.h"
#include "udp_peer.h"

namespace qd::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

uint16_t portIn(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Ops : public ServerFixture {
 protected:
  // Starts qd-server with args on free loopback ports (metrics too) and waits until it serves.
  std::unique_ptr<qd::testing::Process> start(std::vector<std::string> args) {
    std::vector<std::string> all = {"-listen", "127.0.0.1:0",  "-udp",     "127.0.0.1:0",
                                    "-data",   dir_ + "/data", "-metrics", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = std::make_unique<qd::testing::Process>(QD_SERVER_BIN, all);
    EXPECT_TRUE(p->WaitForOutput("/metrics", 20s, true)) << p->Stderr();
    port_ = portIn(p->Stderr(), "wss://127\\.0\\.0\\.1:([0-9]+)/ws");
    metricsPort_ = portIn(p->Stderr(), "http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    udpPort_ = portIn(p->Stderr(), "udp://127\\.0\\.0\\.1:([0-9]+)");
    EXPECT_NE(port_, 0);
    EXPECT_NE(metricsPort_, 0);
    return p;
  }

  // The value of one sample line ("name" or "name{label=\"v\"}") on the metrics page.
  static std::optional<double> sample(const std::string& page, const std::string& name) {
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
  }

  uint16_t metricsPort_ = 0, udpPort_ = 0;
};

TEST_F(Ops, ConfigurationFileKeysTheCommandLineWinsAndErrorsNameFileLineAndKey) {
  struct {
    std::string text, want;
  } bad[] = {
      {"listen = 127.0.0.1:0\ncode-ttl = soon\n", "a.conf:2: clave «code-ttl»: valor «soon»"},
      {"# comment\n\nlisen = 127.0.0.1:0\n", "a.conf:3: clave desconocida «lisen»"},
      {"max-conns-per-addr = 5\nmax-conns-per-addr = 6\n",
       "a.conf:2: clave «max-conns-per-addr» repetida"},
      {"log-format = xml\n", "-log-format"},
  };
  const std::string conf = dir_ + "/a.conf";
  for (const auto& c : bad) {
    writeFile(conf, c.text);
    auto r = qd::testing::RunProgram(QD_SERVER_BIN, {"-config", conf, "-data", dir_ + "/data"});
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_EQ(*r.exitCode, 2) << c.text;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  auto missing = qd::testing::RunProgram(QD_SERVER_BIN, {"-config", dir_ + "/nope.conf"});
  EXPECT_EQ(missing.exitCode, std::optional<int>(2));
  EXPECT_NE(missing.err.find(dir_ + "/nope.conf"), std::string::npos) << missing.err;

  // Every key from the file, except the one the command line gives; lines in JSON.
  writeFile(conf, "listen = 127.0.0.1:1\ncode-ttl = 90s\nlog-format = json\n");
  auto srv = start({"-config", conf, "-listen", "127.0.0.1:0"});
  ASSERT_NE(port_, 1);
  UseServerAt(port_, dir_ + "/data/ca.pem");
  Message created;
  auto agent = Agent(&created);
  ASSERT_TRUE(agent);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(static_cast<double>(created.ExpiresAt - now), 90, 5);  // code-ttl from the file
  srv->Signal(SIGTERM);
  ASSERT_EQ(srv->Wait(20s), std::optional<int>(0)) << srv->Stderr();
  std::istringstream lines(srv->Stderr());
  const std::regex shape(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"(info|error)","event":"[^"]+","fields":\{.*\}\})re");
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_GE(n, 5);
  EXPECT_EQ(srv->Stderr().find(created.Code), std::string::npos);
}

TEST_F(Ops, MetricsAfterASessionPassPromtoolAndHealthAnswers) {
  auto srv = start({});
  UseServerAt(port_, dir_ + "/data/ca.pem");
  EXPECT_EQ(HttpGet(metricsPort_, "/healthz").status, 200);
  EXPECT_EQ(HttpGet(metricsPort_, "/healthz").body, "ok\n");
  EXPECT_EQ(HttpGet(metricsPort_, "/other").status, 404);

  std::unique_ptr<WsClient> agent, tech;
  Message started, techStarted;
  StartSession(&agent, &tech, &started, &techStarted);
  if (HasFatalFailure()) return;
  // A wrong code, a STUN request, one relayed datagram of 40 bytes from the agent over UDP to the
  // technician on a relay stream over TLS, and one packet of 60 bytes back.
  auto guesser = Connect();
  ASSERT_TRUE(guesser->Send(Message{.Type = "join", .Name = "x", .Code = "100000000"}));
  auto refused = guesser->Next();
  ASSERT_TRUE(refused && refused->Error) << (refused ? refused->Type : "nothing");
  EXPECT_EQ(refused->Error->Code, "unavailable");
  UdpPeer a(udpPort_);
  a.AskStun();
  ASSERT_TRUE(a.Ask(relay::BuildBind(started.Session->Relay.Token)));
  std::ifstream caFile(dir_ + "/data/ca.pem");
  const std::string ca((std::istreambuf_iterator<char>(caFile)), {});
  const ws::DialOptions dial{
      .TLSConfig = net::TLSConfig{"localhost", ca}, .Header = {}, .DialTimeout = {}};
  auto t =
      relay::DialStream(core::Context::Background(), fmt::format("wss://127.0.0.1:{}/relay", port_),
                        dial, techStarted.Session->Relay.Token, 10s);
  ASSERT_TRUE(t) << t.error().Message();
  (*t)->SetReadDeadline(core::SteadyClock::now() + 10s);
  Bytes datagram(40, 0x55), buf(2048);
  a.Send(datagram);
  net::UDPAddr from;
  auto got = (*t)->ReadFrom(buf, from);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, datagram.size());
  ASSERT_TRUE((*t)->WriteTo(Bytes(60, 0x66), {}));
  ASSERT_TRUE(a.Recv());

  std::string during = HttpGet(metricsPort_, "/metrics").body;
  EXPECT_EQ(sample(during, "qd_sessions_running"), 1.0) << during;
  EXPECT_EQ(sample(during, "qd_relay_pairings"), 1.0);
  EXPECT_EQ(sample(during, "qd_relay_streams_open"), 1.0);
  EXPECT_EQ(sample(during, "qd_connections_open"), 4.0);
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, double>>{{"qd_relay_packets_total", 2},
                                                   {"qd_relay_bytes_total", 100},
                                                   {"qd_relay_stream_packets_total", 1},
                                                   {"qd_relay_stream_bytes_total", 60},
                                                   {"qd_relay_stream_drops_total", 0}}) {
    EXPECT_EQ(sample(during, name), value) << name << "\n" << during;
  }

  // The technician's end moves to a stream that reads nothing: once its socket and its write
  // queue are full, the relay drops what comes for it.
  auto stalled =
      ws::Dial(core::Context::Background(), fmt::format("wss://127.0.0.1:{}/relay", port_), &dial);
  ASSERT_TRUE(stalled) << stalled.error().Message();
  ASSERT_TRUE(relay::BindStream(core::Context::Background(), **stalled,
                                techStarted.Session->Relay.Token, 10s));
  const Bytes chunk(1000, 0x77);
  double drops = 0;
  for (const auto limit = core::SteadyClock::now() + 60s;
       drops == 0 && core::SteadyClock::now() < limit;) {
    for (int i = 0; i < 100; ++i) a.Send(chunk);
    drops =
        sample(HttpGet(metricsPort_, "/metrics").body, "qd_relay_stream_drops_total").value_or(0);
  }
  EXPECT_GT(drops, 0);
  ASSERT_TRUE(tech->Send(Message{.Type = "end"}));
  auto ended = agent->Next();
  ASSERT_TRUE(ended && ended->Type == "session_ended");

  std::string page = HttpGet(metricsPort_, "/metrics").body;
  struct {
    std::string name;
    double value;
  } want[] = {
      {"qd_registrations_total", 1},
      {"qd_registrations", 1},
      {"qd_joins_total{outcome=\"started\"}", 1},
      {"qd_joins_total{outcome=\"unavailable\"}", 1},
      {"qd_joins_total{outcome=\"rejected\"}", 0},
      {"qd_sessions_started_total", 1},
      {"qd_sessions_running", 0},
      {"qd_stun_requests_total", 1},
      {"qd_stun_limited_total", 0},
      {"qd_relay_streams_open", 0},
      {"qd_refusals_total{reason=\"rate_limit\"}", 0},
      {"qd_draining", 0},
  };
  for (const auto& w : want) EXPECT_EQ(sample(page, w.name), w.value) << w.name << "\n" << page;
  // A server this idle may have used less than one clock tick of CPU: the figure is there and
  // read from the right fields when the start time is this process's.
  EXPECT_GE(sample(page, "process_cpu_seconds_total").value_or(-1), 0);
  const double startTime = sample(page, "process_start_time_seconds").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - startTime), 120) << page;
  EXPECT_GT(sample(page, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_FALSE(sample(page, "qd_redis_up").has_value());  // no Redis, no Redis figures

  std::string said;
  EXPECT_TRUE(PromtoolAccepts(page, dir_, &said)) << said;
  // promtool is strict enough to catch a fault: a counter without the _total suffix.
  EXPECT_FALSE(PromtoolAccepts("# HELP qd_x x.\n# TYPE qd_x counter\nqd_x 1\n", dir_, &said));
  EXPECT_NE(said.find("_total"), std::string::npos) << said;
  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->Wait(20s), std::optional<int>(0)) << srv->Stderr();
}

// Certificate pairs of two authorities; the server reads the paths its configuration names.
class Renewal : public Ops {
 protected:
  void SetUp() override {
    Ops::SetUp();
    auto a = EnsureCertificates(dir_ + "/a");
    auto b = EnsureCertificates(dir_ + "/b");
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    conf_ = dir_ + "/qd.conf";
  }
  void useInConfig(const std::string& cert, const std::string& key) {
    writeFile(conf_, "cert = " + cert + "\nkey = " + key + "\n");
  }
  // Registers a fresh agent trusting ca; false when the TLS handshake refuses the server.
  bool registersTrusting(const std::string& ca) {
    std::string err;
    auto c = WsClient::Dial(port_, ca, "", &err);
    if (!c) return false;
    EXPECT_TRUE(c->Welcome());
    EXPECT_TRUE(c->Send(Message{.Type = "register_client", .Version = 1, .Name = "PC"}));
    auto m = c->Next();
    return m && m->Type == "session_created";
  }
  CertFiles a_, b_;
  std::string conf_;
};

TEST_F(Renewal, SighupGivesNewConnectionsTheNewPairAndLeavesOpenOnes) {
  useInConfig(a_.CertFile, a_.KeyFile);
  auto srv = start({"-config", conf_});
  UseServerAt(port_, a_.CAFile);
  Message created;
  auto agent = Agent(&created);  // stays connected through the swap
  ASSERT_TRUE(agent);

  useInConfig(b_.CertFile, b_.KeyFile);
  size_t at = 0;
  srv->Signal(SIGHUP);
  ASSERT_TRUE(srv->WaitForOutputFrom(&at, "certificado recargado", 10s, true)) << srv->Stderr();
  EXPECT_TRUE(registersTrusting(b_.CAFile));
  EXPECT_FALSE(registersTrusting(a_.CAFile)) << "a new connection still got the old certificate";

  // The agent's connection, made with the old certificate, still serves: a technician (on the
  // new certificate) reaches it.
  UseServerAt(port_, b_.CAFile);
  Message req;
  auto tech = Join(*agent, created.Code, &req, "Técnico Ruiz");
  ASSERT_TRUE(tech);
  EXPECT_EQ(req.PeerName, "Técnico Ruiz");

  // Bad pairs are refused with a log line, and the running pair stays.
  struct {
    std::string cert, key, want;
  } bad[] = {
      {b_.CertFile, a_.KeyFile, "certificado rechazado"},            // not the certificate's key
      {dir_ + "/missing.pem", b_.KeyFile, "certificado rechazado"},  // no file
      {conf_, b_.KeyFile, "certificado rechazado"},                  // not PEM
  };
  for (const auto& c : bad) {
    useInConfig(c.cert, c.key);
    srv->Signal(SIGHUP);
    ASSERT_TRUE(srv->WaitForOutputFrom(&at, c.want, 10s, true)) << srv->Stderr();
    EXPECT_TRUE(registersTrusting(b_.CAFile)) << c.cert;
  }
  writeFile(conf_, "cert = " + b_.CertFile + "\nkey\n");  // a file that no longer parses
  srv->Signal(SIGHUP);
  ASSERT_TRUE(srv->WaitForOutputFrom(&at, "recarga rechazada", 10s, true)) << srv->Stderr();
  EXPECT_NE(srv->Stderr().find("qd.conf:2"), std::string::npos) << srv->Stderr();
  EXPECT_TRUE(registersTrusting(b_.CAFile));
  EXPECT_EQ(HttpGet(metricsPort_, "/healthz").status, 200);
  agent->Close();
  tech->Close();
  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->Wait(20s), std::optional<int>(0)) << srv->Stderr();
}

TEST_F(Ops, SigtermSendsIdleAgentsAwayAndWaitsForTheRunningSession) {
  auto srv = start({"-drain", "60s"});
  UseServerAt(port_, dir_ + "/data/ca.pem");
  std::unique_ptr<WsClient> agent, tech;
  StartSession(&agent, &tech);
  if (HasFatalFailure()) return;
  Message idleCreated, waitingCreated, req;
  auto idle = Agent(&idleCreated, "PC-LIBRE");
  auto waiting = Agent(&waitingCreated, "PC-ESPERA");
  auto asking = Join(*waiting, waitingCreated.Code, &req);

  size_t at = 0;
  srv->Signal(SIGTERM);
  // Agents without a session are told to go elsewhere and closed; the pending request ends.
  for (auto* c : {idle.get(), waiting.get()}) {
    auto m = c->Next(10s);
    ASSERT_TRUE(m) << srv->Stderr();
    EXPECT_EQ(m->Type, "session_ended");
    EXPECT_EQ(m->Reason, "server_stopping");
    EXPECT_FALSE(c->Next(10s).has_value()) << "still open";
  }
  auto cancelled = asking->Next(10s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Type, "join_cancelled");
  EXPECT_EQ(cancelled->Reason, "server_stopping");
  ASSERT_TRUE(srv->WaitForOutputFrom(&at, "enviado a otra instancia", 10s, true));

  // Nothing new is accepted, the health check says so, and the session's signalling goes on.
  std::string err;
  EXPECT_EQ(WsClient::Dial(port_, dir_ + "/data/ca.pem", "", &err), nullptr);
  auto health = HttpGet(metricsPort_, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "stopping\n");
  ASSERT_TRUE(agent->Send(Message{.Type = "signal", .Data = R"({"n":1})"}));
  auto sig = tech->Next();
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Type, "signal");

  // The session ends: the agent hears of it, then is sent away, and the server exits.
  ASSERT_TRUE(tech->Send(Message{.Type = "end"}));
  auto ended = agent->Next(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Reason, "ended_by_peer");
  auto away = agent->Next(10s);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->Reason, "server_stopping");
  tech->Close();
  EXPECT_EQ(srv->Wait(20s), std::optional<int>(0)) << srv->Stderr();
}

TEST_F(Ops, SigtermEndsSessionsLeftAtTheDrainLimit) {
  auto srv = start({"-drain", "1s"});
  UseServerAt(port_, dir_ + "/data/ca.pem");
  std::unique_ptr<WsClient> agent, tech;
  StartSession(&agent, &tech);
  if (HasFatalFailure()) return;
  srv->Signal(SIGTERM);
  for (auto* c : {agent.get(), tech.get()}) {
    auto m = c->Next(20s);
    ASSERT_TRUE(m) << srv->Stderr();
    EXPECT_EQ(m->Type, "session_ended");
    EXPECT_EQ(m->Reason, "server_stopping");
  }
  EXPECT_EQ(srv->Wait(20s), std::optional<int>(0)) << srv->Stderr();
  EXPECT_NE(srv->Stderr().find("límite de espera alcanzado: 1 sesiones terminadas"),
            std::string::npos)
      << srv->Stderr();
}

}  // namespace
}  // namespace qd::server::testing
