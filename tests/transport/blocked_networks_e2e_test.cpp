// Whole sessions of the real programs from networks that block UDP: qd-server in the public
// namespace, qd-agent (synthetic picture, dry injector, the clipboard of a private Xvfb) on host A
// and qd-tech on host B, each host behind a router that drops what the test says. With UDP
// dropped the ends meet on the relay over TLS, also when each end signals through another of two
// instances sharing Redis; with only TCP to a web proxy let out, they reach the server through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "capture/synthetic.h"
#include "net_lab.h"
#include "server/certs.h"
#include "support/png.h"
#include "support/process.h"
#include "support/x11/xvfb.h"

namespace qd::transport {
namespace {

using namespace std::chrono_literals;
using qd::testing::Nat;
using qd::testing::NetLab;
using qd::testing::Process;
using qd::testing::RunProgram;
using qd::testing::Xvfb;

const std::string kIP = "/usr/sbin/ip";
const std::string kXclip = "/usr/bin/xclip";
constexpr int kProxyPort = 3128;

// The mean difference per channel between a screenshot and the still synthetic picture.
double differenceFromSynthetic(const qd::testing::PNG& png) {
  capture::Synthetic ref(png.w, png.h);
  ref.SetMotion(0);
  auto pic = ref.Capture();
  if (!pic) return 1e9;
  double sum = 0;
  for (int y = 0; y < png.h; ++y) {
    const uint8_t* r = (*pic)->Row(y);
    for (int x = 0; x < png.w; ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(int(png.Pixel(x, y)[c]) - r[4 * x + c]);
    }
  }
  return sum / (3.0 * png.w * png.h);
}

class BlockedNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-blocked-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    tech_.reset();
    agent_.reset();
    proxy_.reset();
    server_.reset();
    second_.reset();
    redis_.reset();
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Builds the networks, with a certificate for the servers' public addresses.
  void BuildLab() {
    qd::testing::removeLeftovers();
    lab_ = std::make_unique<NetLab>("qdt" + std::to_string(::getpid()));
    std::string failed;
    if (!lab_->Build(Nat::kCone, Nat::kCone, failed))
      GTEST_SKIP() << "network namespaces cannot be made here (" << failed << ")";
    auto files =
        server::EnsureCertificates(dir_ + "/data", {NetLab::kServerIP, NetLab::kSecondServerIP});
    ASSERT_TRUE(files) << files.error().Message();
    ca_ = files->CAFile;
  }

  // qd-server in the public namespace on ip, with extra options; its signalling URL.
  std::unique_ptr<Process> StartInstance(const std::string& ip, const std::string& listenPort,
                                         std::vector<std::string> extra, std::string* url) {
    std::vector<std::string> args = {"-listen", ip + ":" + listenPort, "-udp", ip + ":3478",
                                     "-data",   dir_ + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = In(lab_->Pub(), QD_SERVER_BIN, args);
    EXPECT_TRUE(p->WaitForOutput("/ws\n", 30s, true)) << p->Stderr();
    std::smatch m;
    const std::string err = p->Stderr();
    EXPECT_TRUE(std::regex_search(err, m, std::regex("wss://[0-9.]+:([0-9]+)/ws"))) << err;
    *url = "wss://" + ip + ":" + (m.empty() ? std::string("0") : std::string(m[1])) + "/ws";
    return p;
  }

  // Builds the networks and starts qd-server in the public namespace.
  void StartServer() {
    BuildLab();
    if (IsSkipped() || HasFailure()) return;
    server_ = StartInstance(NetLab::kServerIP, "0", {}, &url_);
  }

  // Two qd-server instances sharing a redis-server in the public namespace, each handing its
  // sessions its own relay address; the agent signals through the first, the technician through
  // the second.
  void StartCluster() {
    BuildLab();
    if (IsSkipped() || HasFailure()) return;
    std::ofstream(dir_ + "/redis-password") << "clave-de-redis\n";
    std::ofstream(dir_ + "/cluster-key") << "clave-de-las-instancias-0123456789\n";
    redis_ = In(lab_->Pub(), "/usr/bin/redis-server",
                {"--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", dir_, "--requirepass", "clave-de-redis"});
    ASSERT_TRUE(redis_->WaitForOutput("Ready to accept connections", 30s))
        << redis_->Stdout() << redis_->Stderr();
    const std::string port = "8443";
    auto instance = [&](const std::string& ip, std::string* url) {
      return StartInstance(ip, port,
                           {"-redis", "redis://127.0.0.1:6379", "-redis-password-file",
                            dir_ + "/redis-password", "-cluster-key-file", dir_ + "/cluster-key",
                            "-relay-url", "wss://" + ip + ":" + port + "/relay"},
                           url);
    };
    server_ = instance(NetLab::kServerIP, &url_);
    second_ = instance(NetLab::kSecondServerIP, &techURL_);
    for (auto* p : {server_.get(), second_.get()}) {
      ASSERT_TRUE(p->WaitForOutput("redis: conectado", 30s, true)) << p->Stderr();
    }
  }

  // tinyproxy in the public namespace, asking for user "ana" with password "secreta".
  void StartProxy() {
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << kProxyPort << "\nListen " << NetLab::kProxyIP
                        << "\nTimeout 600\nMaxClients 50\nLogLevel Info\n"
                        << "BasicAuth ana secreta\n";
    proxy_ = In(lab_->Pub(), "/usr/bin/tinyproxy", {"-d", "-c", conf});
    ASSERT_TRUE(proxy_->WaitForOutput("Accepting connections", 30s))
        << proxy_->Stdout() << proxy_->Stderr();
  }
  std::string ProxyURL(const std::string& password) const {
    return "http://ana:" + password + "@" + NetLab::kProxyIP + ":" + std::to_string(kProxyPort);
  }

  // A program run in the network namespace ns.
  std::unique_ptr<Process> In(const std::string& ns, const std::string& program,
                              std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"netns", "exec", ns, program});
    return std::make_unique<Process>(kIP, args, env);
  }

  // qd-agent on host A with a synthetic picture, its input logged, the clipboard of display.
  void StartAgent(const std::string& display, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-server", url_,         "-name",  "PC-PRUEBA",
                                     "-v",      "-synthetic", "640x360"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ =
        In(lab_->HostA(), QD_AGENT_BIN, args,
           {"SSL_CERT_FILE=" + ca_, "XDG_CONFIG_HOME=" + dir_ + "/config", "DISPLAY=" + display});
  }

  // qd-tech on host B joining code.
  void StartTech(const std::string& code, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"join", "-server", techURL_.empty() ? url_ : techURL_, "-name",
                                     "Técnico Ruiz"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(code);
    tech_ = In(lab_->HostB(), QD_TECH_BIN, args, {"SSL_CERT_FILE=" + ca_});
  }

  // The code of the agent's next code box from *at on, without its grouping spaces.
  std::string NextCode(size_t* at) {
    if (!agent_->WaitForOutputFrom(at, "Código de asistencia:", 60s)) return "";
    std::smatch m;
    const std::string rest = agent_->Stdout().substr(*at);
    if (!std::regex_search(rest, m, std::regex("^ +([0-9A-Za-z]+) ([0-9A-Za-z]+) ([0-9A-Za-z]+) ")))
      return "";
    return std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
  }

  // A whole session on the relay over TLS: the person lets the technician in with control; the
  // picture, a key, a click and a copied text pass; "q" ends it and the agent registers again.
  void SessionOverTLS(const std::string& display, std::vector<std::string> techExtra) {
    size_t at = 0, tat = 0;
    const std::string code = NextCode(&at);
    ASSERT_EQ(code.size(), 9u) << agent_->Stdout() << agent_->Stderr();
    StartTech(code, techExtra);
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 60s))
        << agent_->Stdout() << tech_->Stderr();
    agent_->WriteStdin("c\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[s/N]: ", 20s)) << agent_->Stdout();
    agent_->WriteStdin("n\n");
    ASSERT_TRUE(tech_->WaitForOutputFrom(&tat, "session mode=relay-tls verification=", 60s))
        << tech_->Stdout() << tech_->Stderr() << agent_->Stdout() << agent_->Stderr();
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: relay (TLS)", 20s)) << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "· control: simulado\n", 10s)) << agent_->Stdout();

    const std::string png = dir_ + "/pantalla.png";
    tech_->WriteStdin("screenshot " + png + "\n");
    ASSERT_TRUE(tech_->WaitForOutputFrom(&tat, "saved " + png + " 640x360\n", 30s))
        << tech_->Stdout() << tech_->Stderr();
    auto shot = qd::testing::ReadPNG(png);
    ASSERT_TRUE(shot);
    // About 8.5 at the starting quality; a grey or another picture lies far above.
    EXPECT_LT(differenceFromSynthetic(*shot), 12.0);

    tech_->WriteStdin("key KeyA\nclick\n");
    for (const char* line :
         {"[control] tecla KeyA pulsada=true\n", "[control] tecla KeyA pulsada=false\n",
          "[control] botón 1 pulsado=true\n", "[control] botón 1 pulsado=false\n"}) {
      EXPECT_TRUE(agent_->WaitForOutput(line, 20s, true)) << line << agent_->Stderr();
    }

    const std::string text = "texto del técnico «●»";
    tech_->WriteStdin("clip " + text + "\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(
        &at, "Portapapeles: el técnico ha copiado un texto (21 caracteres) en su portapapeles.\n",
        30s))
        << agent_->Stdout() << agent_->Stderr();
    auto read = RunProgram(kXclip, {"-display", display, "-selection", "clipboard", "-o"});
    EXPECT_EQ(read.out, text) << read.err;

    agent_->WriteStdin("q\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 20s)) << agent_->Stdout();
    EXPECT_TRUE(tech_->WaitForOutputFrom(&tat, "ended ", 30s)) << tech_->Stdout();
    EXPECT_EQ(tech_->Wait(20s), 0) << tech_->Stderr();
    EXPECT_EQ(NextCode(&at), code) << agent_->Stdout() << agent_->Stderr();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(20s), 0);
  }

  // Both hosts' UDP dropped, a whole session of the agent on a private display.
  void SessionWithUDPDropped() {
    ASSERT_TRUE(lab_->BlockUDP(true));
    ASSERT_TRUE(lab_->BlockUDP(false));
    Xvfb x(640, 360);
    StartAgent(x.Display());
    SessionOverTLS(x.Display(), {});
  }

  std::unique_ptr<NetLab> lab_;
  std::unique_ptr<Process> redis_, server_, second_, proxy_, agent_, tech_;
  std::string dir_, ca_, url_, techURL_;
};

TEST_F(BlockedNetworks, EndsWhoseUDPIsDroppedHoldAWholeSessionOverTLS) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  SessionWithUDPDropped();
}

// The agent's link carries a tenth of what the video starts at: tiles dropped ahead of the slow
// socket are asked for again until the picture is whole, and input and the clipboard still pass.
TEST_F(BlockedNetworks, ASlowLinkOverTLSStillGivesTheWholePictureAndPassesInput) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(lab_->Shape(true, "tbf rate 400kbit burst 16kb latency 400ms"));
  SessionWithUDPDropped();
}

TEST_F(BlockedNetworks, EndsBehindAWebProxyReachTheServerOnlyThroughIt) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  StartProxy();
  ASSERT_TRUE(lab_->OnlyTCPTo(true, NetLab::kProxyIP, kProxyPort));
  ASSERT_TRUE(lab_->OnlyTCPTo(false, NetLab::kProxyIP, kProxyPort));

  // A wrong password: both programs say so plainly (tinyproxy refuses it with 401).
  const std::string refused = "proxy: usuario o contraseña rechazados (401)";
  Xvfb x(640, 360);
  StartAgent(x.Display(), {"-proxy", ProxyURL("otra")});
  EXPECT_TRUE(agent_->WaitForOutput(refused, 30s)) << agent_->Stdout() << agent_->Stderr();
  StartTech("123456789", {"-proxy", ProxyURL("otra")});
  EXPECT_NE(tech_->Wait(30s), 0);
  EXPECT_NE((tech_->Stdout() + tech_->Stderr()).find(refused), std::string::npos)
      << tech_->Stdout() << tech_->Stderr();
  agent_.reset();
  tech_.reset();

  StartAgent(x.Display(), {"-proxy", ProxyURL("secreta")});
  SessionOverTLS(x.Display(), {"-proxy", ProxyURL("secreta")});
  // The proxy opened four tunnels to the server: both ends' signalling and both ends' relay.
  size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(proxy_->WaitForOutputFrom(
        &from, std::string("Established connection to host \"") + NetLab::kServerIP + "\"", 10s))
        << i << "\n"
        << proxy_->Stdout();
  }
}

TEST_F(BlockedNetworks, EndsOnTwoInstancesSharingRedisMeetOnOneInstancesRelayOverTLS) {
  StartCluster();
  if (IsSkipped() || HasFailure()) return;
  SessionWithUDPDropped();
  if (HasFatalFailure()) return;
  // Both ends' relay connections were taken by the instance where the session started, the one
  // holding the agent's code; the other took none.
  size_t at = 0;
  for (int side = 0; side < 2; ++side) {
    EXPECT_TRUE(server_->WaitForOutputFrom(&at, "vinculado por TLS", 10s, true))
        << side << "\n"
        << server_->Stderr();
  }
  EXPECT_FALSE(second_->WaitForOutput("vinculado por TLS", 1s, true)) << second_->Stderr();
}

}  // namespace
}  // namespace qd::transport
