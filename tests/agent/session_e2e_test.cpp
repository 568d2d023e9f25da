// Whole sessions as people run them: a real qd-server with its own certificate authority, a real
// qd-agent driven through its standard input, and a technician on the project's own signalling
// client and peer link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "capture/synthetic.h"
#include "core/bytes.h"
#include "core/encoding.h"
#include "input/proto.h"
#include "middle_party.h"
#include "support/process.h"
#include "tech_peer.h"
#include "unattended/token.h"

namespace qd::agent::testing {
namespace {

using qd::testing::Process;

Payload bytes(std::string_view s) { return Payload(s.begin(), s.end()); }

// The link proof of an unattended join: key's signature of a link's transcript.
Payload signedLink(const unattended::PrivateKey& key, const std::string& transcript) {
  auto sig = unattended::SignLink(key, transcript);
  EXPECT_TRUE(sig);
  return sig ? input::MarshalLinkProof(input::ProofSignature, *sig) : Payload{};
}

// An input batch of key events (HID usage, pressed) with this sequence number.
Payload keyBatch(uint32_t seq, std::initializer_list<std::pair<uint16_t, bool>> keys) {
  Payload p(6);
  p[0] = '0';
  core::PutU32(p.data() + 1, seq);
  p[5] = static_cast<uint8_t>(keys.size());
  for (auto [hid, down] : keys) {
    p.push_back(4);
    p.push_back(static_cast<uint8_t>(hid >> 8));
    p.push_back(static_cast<uint8_t>(hid));
    p.push_back(down ? 1 : 0);
  }
  return p;
}

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    agent_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-listen",     "127.0.0.1:0", "-udp",
                                     "127.0.0.1:0", "-data",       dir_ + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Process>(QD_SERVER_BIN, args);
    ASSERT_TRUE(server_->WaitForOutput("/ws\n", 20s, true)) << server_->Stderr();
    std::smatch m;
    std::string err = server_->Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("wss://127\\.0\\.0\\.1:([0-9]+)/ws")));
    url_ = "wss://127.0.0.1:" + std::string(m[1]) + "/ws";
    ca_ = dir_ + "/data/ca.pem";
    std::ifstream f(ca_);
    std::stringstream ss;
    ss << f.rdbuf();
    caPEM_ = ss.str();
  }

  void StartAgent(std::vector<std::string> extra = {}, std::string server = "") {
    std::vector<std::string> args = {
        "-server", server.empty() ? url_ : server, "-name", "PC-PRUEBA", "-synthetic", "640x360"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A configuration folder of the test's own: unattended runs find their installation there,
    // and attended ones never touch the user's.
    agent_ = std::make_unique<Process>(
        QD_AGENT_BIN, args,
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_, "XDG_CONFIG_HOME=" + dir_ + "/config"});
  }

  // The code of the next code box from *from on, without its grouping spaces.
  std::string NextCode(size_t* from) {
    if (!agent_->WaitForOutputFrom(from, "Código de asistencia:", 20s)) return "";
    std::smatch m;
    std::string rest = agent_->Stdout().substr(*from);
    if (!std::regex_search(rest, m,
                           std::regex("^ +([0-9A-Za-z]+) ([0-9A-Za-z]+) ([0-9A-Za-z]+) "))) {
      return "";
    }
    return std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
  }

  // A technician asks to join; the agent shows the question, which answer answers. After an
  // approving answer the reconnect question follows, which reconnect answers.
  std::unique_ptr<techPeer> Ask(const std::string& code, size_t* from, const std::string& answer,
                                const std::string& reconnect = "n", const std::string& auth = "") {
    std::string err;
    auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", auth, &err);
    EXPECT_TRUE(t) << err;
    if (!t) return t;
    EXPECT_TRUE(agent_->WaitForOutputFrom(from, "[c/v/N]: ", 20s)) << agent_->Stdout();
    agent_->WriteStdin(answer + "\n");
    std::string a = answer;
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == "c" || a == "v" || a == "s") {
      EXPECT_TRUE(agent_->WaitForOutputFrom(from, "[s/N]: ", 20s)) << agent_->Stdout();
      agent_->WriteStdin(reconnect + "\n");
    }
    return t;
  }

  // Asks and lets the technician in; returns it with its link running.
  std::unique_ptr<techPeer> Admit(const std::string& code, size_t* from, const std::string& answer,
                                  const std::string& reconnect = "n") {
    auto t = Ask(code, from, answer, reconnect);
    if (!t) return t;
    std::string why;
    EXPECT_TRUE(t->Start(&why)) << why << "\n" << agent_->Stdout() << agent_->Stderr();
    return t;
  }

  // The verification codes shown by qd-tech (its session line) and by the agent, as digits.
  std::pair<std::string, std::string> ShownCodes(Process& tech, size_t* tat, size_t* at) {
    if (!tech.WaitForOutputFrom(tat, " verification=", 30s)) return {};
    const std::string techCode = tech.Stdout().substr(*tat, tech.Stdout().find('\n', *tat) - *tat);
    if (!agent_->WaitForOutputFrom(at, "Código de verificación de la conexión cifrada:  ", 10s)) {
      return {techCode, ""};
    }
    // The person reads it in two groups; the console's event gives it as one word.
    std::string agentCode = agent_->Stdout().substr(*at, agent_->Stdout().find('\n', *at) - *at);
    std::erase(agentCode, ' ');
    return {techCode, agentCode};
  }

  // A party in the middle joins the agent's code (the person lets it in with control) and has
  // qd-tech join a code of its own; both sessions started, it is ready to attack.
  std::pair<std::unique_ptr<middleParty>, std::unique_ptr<Process>> Intercept(
      const std::string& code, size_t* at) {
    std::string err;
    auto m = middleParty::Open(url_, caPEM_, code, &err);
    EXPECT_TRUE(m) << err;
    if (!m) return {};
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "[c/v/N]: ", 20s)) << agent_->Stdout();
    agent_->WriteStdin("c\n");
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "[s/N]: ", 20s)) << agent_->Stdout();
    agent_->WriteStdin("n\n");
    auto tech = std::make_unique<Process>(
        QD_TECH_BIN,
        std::vector<std::string>{"join", "-server", url_, "-name", "Técnico Ruiz", m->TechCode()},
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
    std::string why;
    EXPECT_TRUE(m->StartBoth(&why)) << why;
    return {std::move(m), std::move(tech)};
  }

  std::string dir_, url_, ca_, caPEM_;
  std::unique_ptr<Process> server_, agent_;
};

TEST_F(SessionE2E, ViewOnlySessionStreamsAndQuitKeepsTheCode) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  ASSERT_EQ(code.size(), 9u) << agent_->Stdout();
  auto t = Admit(code, &at, "v");
  ASSERT_TRUE(t);
  if (HasFailure()) return;

  // Both ends show the same verification code.
  ASSERT_TRUE(
      agent_->WaitForOutputFrom(&at, "Código de verificación de la conexión cifrada:  ", 20s));
  const std::string& out = agent_->Stdout();
  EXPECT_EQ(out.substr(at, out.find('\n', at) - at), t->VerificationCode());
  ASSERT_TRUE(
      agent_->WaitForOutputFrom(&at, "(q + Enter): alguien podría estar interceptándola.\n", 5s));
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 10s));
  std::string rest = agent_->Stdout().substr(at);
  EXPECT_NE(rest.find("· captura: synthetic · control: no permitido\n"), std::string::npos) << rest;
  EXPECT_NE(agent_->Stdout().find("● COMPARTIENDO SU PANTALLA con «Técnico Ruiz» (solo ver)\n"),
            std::string::npos);

  // The picture and the monitor list arrive.
  size_t seen = 0;
  EXPECT_TRUE(t->WaitKind(0x10, &seen)) << "no tile";
  EXPECT_TRUE(t->WaitKind(0x11, &seen)) << "no frame end";
  seen = 0;
  auto mons = t->WaitKind('8', &seen);
  ASSERT_TRUE(mons);
  EXPECT_EQ((*mons)[1], 0);  // monitor 0 selected
  EXPECT_EQ((*mons)[2], 2);  // two monitors

  // The status line every 5 seconds, with the picture's size.
  EXPECT_TRUE(agent_->WaitForOutputFrom(
      &at, "● COMPARTIENDO SU PANTALLA con «Técnico Ruiz» (solo ver) · 640x360 · ", 15s))
      << agent_->Stdout();

  agent_->WriteStdin("q\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 10s)) << agent_->Stdout();
  EXPECT_TRUE(t->WaitClosed(10s));
  EXPECT_EQ(NextCode(&at), code) << agent_->Stdout();
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "  (Es el mismo código de antes.)\n", 5s));
  EXPECT_NE(agent_->Stdout().find("\nSi necesita otra asistencia, dé al técnico el código de "
                                  "abajo.\nSi no la necesita, cierre esta ventana.\n"),
            std::string::npos);
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, ControlKeysReachTheDryInjectorUntilWithdrawn) {
  StartServer();
  StartAgent({"-v"});
  size_t at = 0;
  std::string code = NextCode(&at);
  auto t = Admit(code, &at, "C");  // a capital C reaches the agent as "c"
  ASSERT_TRUE(t);
  if (HasFailure()) return;
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "· control: simulado\n", 5s));
  EXPECT_NE(agent_->Stdout().find("● «Técnico Ruiz» VE Y CONTROLA SU EQUIPO\n"), std::string::npos);

  // The state report says control is on; a key press and release give their two log lines.
  size_t seen = 0;
  auto st =
      t->WaitFor([](const Payload& p) { return p.size() >= 4 && p[0] == '3' && p[1] == 1; }, &seen);
  ASSERT_TRUE(st) << "no state report with control";
  ASSERT_TRUE(t->Send(keyBatch(1, {{0x04, true}, {0x04, false}})));
  EXPECT_TRUE(agent_->WaitForOutput("[control] tecla KeyA pulsada=true\n", 10s, true))
      << agent_->Stderr();
  EXPECT_TRUE(agent_->WaitForOutput("[control] tecla KeyA pulsada=false\n", 10s, true));

  // "v" withdraws control and the next state report says so.
  agent_->WriteStdin("v\n");
  ASSERT_TRUE(
      agent_->WaitForOutputFrom(&at, "Control retirado: el técnico solo puede ver.\n", 10s));
  EXPECT_TRUE(agent_->WaitForOutputFrom(
      &at, "● COMPARTIENDO SU PANTALLA con «Técnico Ruiz» (solo ver)\n", 5s));
  EXPECT_TRUE(t->WaitFor([](const Payload& p) { return p.size() >= 4 && p[0] == '3' && p[1] == 0; },
                         &seen));

  // "b" without -allow-lock; "d" with nothing locked is silent; other words show the help.
  agent_->WriteStdin("b\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(
      &at, "El bloqueo no está habilitado (inicie con -allow-lock).\n", 10s));
  agent_->WriteStdin("ayuda\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Órdenes (escriba la letra y pulse Enter):\n", 10s));
  EXPECT_EQ(agent_->Stdout().find("  b = bloquear"), std::string::npos);
  agent_->WriteStdin("SALIR\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 10s));
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, RefusalsKeepTheCodeAndClosedInputRefusesAtOnce) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  for (std::string answer : {"n", "", "ver"}) {
    auto t = Ask(code, &at, answer);
    ASSERT_TRUE(t);
    std::string why;
    EXPECT_FALSE(t->Start(&why, 15s)) << answer;
    EXPECT_TRUE(agent_->WaitForOutputFrom(
        &at, "Acceso denegado. El código sigue activo por si quiere dárselo a otra persona.\n",
        10s))
        << answer;
  }
  // With standard input closed, a request is refused without a question being answered.
  agent_->CloseStdin();
  std::string err;
  auto t = techPeer::Join(url_, caPEM_, code, "Otra", "", &err);
  ASSERT_TRUE(t) << err;
  std::string why;
  EXPECT_FALSE(t->Start(&why, 15s));
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Acceso denegado.", 10s)) << agent_->Stdout();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, HostileTechnicianCannotEndTheSession) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  auto t = Admit(code, &at, "c");
  ASSERT_TRUE(t);
  if (HasFailure()) return;
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));

  // The probe: "ping" with and without bytes after it.
  size_t seen = 0;
  ASSERT_TRUE(t->Send(bytes("ping")));
  EXPECT_TRUE(t->WaitFor([](const Payload& p) { return p == bytes("pong"); }, &seen));
  ASSERT_TRUE(t->Send(bytes("pingabc")));
  EXPECT_TRUE(t->WaitFor([](const Payload& p) { return p == bytes("pongabc"); }, &seen));

  // Monitor selection: the second monitor, the whole desktop, one that does not exist, and
  // selections of the wrong length; each valid one is answered with the list again.
  for (auto [index, want] : {std::pair<int, int>{1, 1}, {-1, 0xFF}, {7, 0xFF}, {0, 0}}) {
    ASSERT_TRUE(t->Send({'9', static_cast<uint8_t>(index)}));
    EXPECT_TRUE(t->WaitFor(
        [w = want](const Payload& p) { return p.size() > 2 && p[0] == '8' && p[1] == w; }, &seen))
        << index;
  }

  // Malformed and oversized payloads of every kind the agent reads.
  std::vector<Payload> hostile = {
      {},
      {0x20},
      {0x21, 1, 2, 3},
      {0x22},
      Payload(1200, 0x22),
      {'0'},
      {'0', 0, 0, 0, 1, 255, 9},
      keyBatch(0xFFFFFFFF, {{0xFFFF, true}}),
      {'0', 0, 0, 0, 2, 1, 5, 250},
      {'4'},
      Payload(1200, '4'),
      {'5', 1},
      {'9'},
      {'9', 1, 2},
      Payload(1200, '9'),
      {'1'},
      {'3', 1, 1, 1},
      {'p', 'i', 'n'},
      Payload(1200, 0xFF),
  };
  for (const auto& p : hostile) ASSERT_TRUE(t->Send(p));

  // The session goes on: the probe is still answered, and the picture keeps coming.
  ASSERT_TRUE(t->Send(bytes("pingfin")));
  EXPECT_TRUE(t->WaitFor([](const Payload& p) { return p == bytes("pongfin"); }, &seen));
  size_t frames = seen;
  EXPECT_TRUE(t->WaitKind(0x11, &frames));
  agent_->WriteStdin("q\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 10s)) << agent_->Stdout();
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_EQ(agent_->Stderr(), "");
}

TEST_F(SessionE2E, BadSyntheticSizeEndsTheProgramAtTheFirstApproval) {
  StartServer();
  for (std::string size : {"70000x10", "0x5", "640×360"}) {
    StartAgent({"-synthetic", size});
    size_t at = 0;
    std::string code = NextCode(&at);
    auto t = Ask(code, &at, "v");
    ASSERT_TRUE(t);
    std::string why;
    (void)t->Start(&why, 15s);  // the agent ends the session as soon as the link is up
    agent_->CloseStdin();       // answers the final wait
    EXPECT_EQ(agent_->Wait(20s), 1) << size;
    EXPECT_NE(agent_->Stderr().find("\nError: -synthetic inválido: \"" + size + "\"\n"),
              std::string::npos)
        << agent_->Stderr();
    EXPECT_NE(agent_->Stdout().find("\nPulse Enter para cerrar esta ventana…"), std::string::npos);
  }
}

TEST_F(SessionE2E, UnreachableServerIsRetriedWithGrowingDelaysUntilInterrupted) {
  // A port that nobody listens on: bound, never listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ca_ = "/nonexistent";
  StartAgent({}, "wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws");
  size_t at = 0;
  for (int delay : {2, 4}) {
    ASSERT_TRUE(
        agent_->WaitForOutputFrom(&at, "\nNo hay conexión con el servidor de asistencia: ", 20s))
        << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(
        &at, "Se reintenta en " + std::to_string(delay) + " s (cierre esta ventana para salir).\n",
        5s))
        << agent_->Stdout();
  }
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_EQ(agent_->Stderr().find("Error:"), std::string::npos) << agent_->Stderr();
  ::close(fd);
}

TEST_F(SessionE2E, ExpiredCodeIsReplacedAtOnce) {
  StartServer({"-code-ttl", "2s"});
  StartAgent();
  size_t at = 0;
  std::string first = NextCode(&at);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "  Caduca a las ", 5s)) << agent_->Stdout();
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "\nEl código ha caducado sin usarse. Se genera uno nuevo…\n", 20s))
      << agent_->Stdout();
  EXPECT_FALSE(NextCode(&at).empty()) << agent_->Stdout();
  EXPECT_EQ(agent_->Stdout().find("Se reintenta"), std::string::npos);
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, StoppingServerIsLeftAndTheNextOneOnTheSameAddressServes) {
  StartServer();
  StartAgent();
  size_t at = 0;
  ASSERT_FALSE(NextCode(&at).empty()) << agent_->Stdout();
  std::string addr = url_.substr(6, url_.size() - 6 - 3);  // wss://ADDR/ws
  server_->Signal(SIGTERM);
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "\nEl servidor de asistencia se está reiniciando. Se vuelve a conectar…\n", 20s))
      << agent_->Stdout();
  EXPECT_EQ(server_->Wait(20s), std::optional<int>(0)) << server_->Stderr();
  // The same address served again (same folder, so the same authority): the agent comes back.
  StartServer({"-listen", addr});
  EXPECT_FALSE(NextCode(&at).empty()) << agent_->Stdout();
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, ApprovalOfAnAbandonedRequestKeepsWaiting) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  std::string err;
  auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", "", &err);
  ASSERT_TRUE(t) << err;
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 20s));
  t.reset();  // the technician leaves before the person answers
  ASSERT_TRUE(server_->WaitForOutput("cancelada (technician_left)", 10s, true))
      << server_->Stderr();
  agent_->WriteStdin("v\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[s/N]: ", 10s));
  agent_->WriteStdin("n\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "No se pudo iniciar: ", 20s)) << agent_->Stdout();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, " — se sigue esperando.\n", 1s));
  // The code still serves the next technician.
  auto again = Admit(code, &at, "v");
  ASSERT_TRUE(again);
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));
  agent_->Signal(SIGTERM);
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "\nTerminando la sesión…\n", 10s));
  EXPECT_EQ(agent_->Wait(10s), 0);
}

TEST_F(SessionE2E, ReconnectGrantLetsTheTechnicianBackWithoutAQuestion) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  auto t = Admit(code, &at, "c", "sí");
  ASSERT_TRUE(t);
  if (HasFailure()) return;
  size_t seen = 0;
  auto grant = t->WaitKind('6', &seen);
  ASSERT_TRUE(grant);
  ASSERT_EQ(grant->size(), 18u);
  EXPECT_EQ((*grant)[17], 1);  // with control
  const std::vector<uint8_t> secret(grant->begin() + 1, grant->begin() + 17);
  // A join carries only the secret's identifier; the secret is proven inside each link.
  const std::string id = transport::grantID(secret);
  const std::string firstTranscript = t->Link().Transcript();
  auto grantProof = [&](const std::string& transcript) {
    return input::MarshalLinkProof(input::ProofGrant, transport::grantProof(secret, transcript));
  };
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));
  EXPECT_NE(agent_->Stdout().find("Reconexión sin preguntar PERMITIDA para «Técnico Ruiz» mientras "
                                  "esta ventana esté abierta (r = retirar).\n"),
            std::string::npos);

  // The technician's link is cut; the grant outlives the session.
  t.reset();
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "«Técnico Ruiz» puede volver a conectarse sin preguntarle (reconexión permitida).\n",
      60s))
      << agent_->Stdout();
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "Para retirarlo escriba r y pulse Enter, o cierre esta ventana.\n", 5s));
  ASSERT_EQ(NextCode(&at), code);

  // A wrong identifier, or the secret itself, is asked about as usual.
  std::string err, why;
  for (const std::string& auth : {std::string(32, '0'), core::HexEncode(secret)}) {
    auto wrong = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", auth, &err);
    ASSERT_TRUE(wrong) << err;
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 20s));
    agent_->WriteStdin("n\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Acceso denegado.", 10s));
  }
  const std::string backLine =
      "«Técnico Ruiz» vuelve a conectarse (reconexión permitida por usted; r = retirarla).\n";
  {
    // The identifier with the proof of the first link, as a server that kept both would replay
    // them: refused before anything is shown, and the grant stays for the real technician.
    auto replay = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", id, &err);
    ASSERT_TRUE(replay) << err;
    ASSERT_TRUE(replay->Start(&why)) << why << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, backLine, 10s));
    EXPECT_FALSE(replay->Prove(grantProof(firstTranscript)));
    EXPECT_TRUE(
        agent_->WaitForOutputFrom(&at, "La reconexión de «Técnico Ruiz» (IP 127.0.0.1:", 10s))
        << agent_->Stdout();
    EXPECT_EQ(replay->Received(), 0u);
    ASSERT_EQ(NextCode(&at), code);
  }
  auto back = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", id, &err);
  ASSERT_TRUE(back) << err;
  ASSERT_TRUE(back->Start(&why)) << why << agent_->Stdout();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, backLine, 10s));
  ASSERT_TRUE(back->Prove(grantProof(back->Link().Transcript()))) << agent_->Stdout();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "· control: simulado\n", 20s)) << agent_->Stdout();
  EXPECT_EQ(agent_->Stdout().find("[c/v/N]: ", at), std::string::npos);

  // "r" withdraws it: the line, the payload "7", and the status block without the grant.
  agent_->WriteStdin("r\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at,
      "Reconexión sin preguntar RETIRADA: «Técnico Ruiz» tendrá que pedirle permiso si se "
      "corta.\n",
      10s));
  seen = 0;
  EXPECT_TRUE(back->WaitFor([](const Payload& p) { return p == Payload{'7'}; }, &seen));
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "● «Técnico Ruiz» VE Y CONTROLA SU EQUIPO\n", 5s));
  agent_->WriteStdin("r\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "No hay ninguna reconexión permitida.\n", 10s));
  agent_->WriteStdin("q\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 10s));
  EXPECT_TRUE(agent_->WaitForOutputFrom(
      &at, "\nSi necesita otra asistencia, dé al técnico el código de abajo.\n", 10s));
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

// The grant's secret reaches only the technician it was given to, and stops with "r".
TEST_F(SessionE2E, GrantSecretGoesOnlyToItsTechnicianAndStopsWhenWithdrawn) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  auto a = Admit(code, &at, "c", "sí");
  ASSERT_TRUE(a);
  if (HasFailure()) return;
  size_t seen = 0;
  auto grant = a->WaitKind('6', &seen);
  ASSERT_TRUE(grant);
  const std::vector<uint8_t> secret(grant->begin() + 1, grant->begin() + 17);
  a.reset();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "puede volver a conectarse sin preguntarle", 60s))
      << agent_->Stdout();
  ASSERT_EQ(NextCode(&at), code);

  // Another technician, let in by asking for view only and given no return, never sees it.
  auto b = Admit(code, &at, "v", "n");
  ASSERT_TRUE(b);
  if (HasFailure()) return;
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));
  seen = 0;
  EXPECT_TRUE(b->WaitKind(0x11, &seen)) << "the picture flows";
  seen = 0;
  EXPECT_FALSE(b->WaitKind('6', &seen, 3s)) << "a technician the grant is not for got its secret";
  b.reset();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "puede volver a conectarse sin preguntarle", 60s))
      << agent_->Stdout();
  ASSERT_EQ(NextCode(&at), code);

  // The grant's own technician comes back and gets it; once withdrawn, it is sent no more.
  std::string err;
  auto back = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", transport::grantID(secret), &err);
  ASSERT_TRUE(back) << err;
  std::string why;
  ASSERT_TRUE(back->Start(&why)) << why << agent_->Stdout();
  ASSERT_TRUE(back->Prove(input::MarshalLinkProof(
      input::ProofGrant, transport::grantProof(secret, back->Link().Transcript()))));
  seen = 0;
  EXPECT_TRUE(back->WaitKind('6', &seen));
  agent_->WriteStdin("r\n");
  ASSERT_TRUE(back->WaitFor([](const Payload& p) { return p == Payload{'7'}; }, &seen));
  // The hand-over runs for 5 s from the session's start: a withdrawn secret would come within it.
  EXPECT_FALSE(back->WaitKind('6', &seen, 6s)) << "the withdrawn secret was sent again";
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

// Monitor selections keep arriving while the server ends the session: the agent takes the
// session down without touching what it released (the sanitizer builds catch a use after free).
// Before the end, the technician sends more signals through the server than the agent's queue
// holds: the agent still sees the server's end.
TEST_F(SessionE2E, SelectionsAndSignalsWhileTheServerEndsTheSession) {
  StartServer();
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  for (int round = 0; round < 3; ++round) {
    auto t = Admit(code, &at, "v");
    ASSERT_TRUE(t);
    if (HasFailure()) return;
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Conexión: ", 20s));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (int i = 0; !stop.load(); ++i) (void)t->Send({'9', static_cast<uint8_t>(i % 3 - 1)});
    });
    size_t seen = 0;
    EXPECT_TRUE(t->WaitKind('8', &seen)) << "the selections are answered";
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t->Sig().SendSignal(R"({"type":"x"})"));
    ASSERT_TRUE(t->Sig().End());
    EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "\nLa sesión ha terminado: ", 20s))
        << agent_->Stdout() << agent_->Stderr();
    stop = true;
    flood.join();
    t.reset();
    ASSERT_EQ(NextCode(&at), code) << agent_->Stdout() << agent_->Stderr();
  }
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_EQ(agent_->Stderr(), "");
}

TEST_F(SessionE2E, UnattendedModeLetsInOneSignedTokenOnce) {
  StartServer();
  auto key = unattended::GenerateKey();
  ASSERT_TRUE(key);
  auto pub = unattended::PublicOf(*key);
  ASSERT_TRUE(pub);
  // Installed into the test's own configuration folder, as the agents below see it.
  Process inst(QD_AGENT_BIN,
               {"-instalar-desatendido", "-tecnico", unattended::PublicText(*pub), "-server", url_},
               {"XDG_CONFIG_HOME=" + dir_ + "/config"});
  inst.WriteStdin("SÍ\n");
  inst.CloseStdin();
  ASSERT_EQ(inst.Wait(20s), 0) << inst.Stdout() << inst.Stderr();
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/config/AsistelNorvik/desatendido.json"))
      << inst.Stdout();

  StartAgent({"-desatendido", "-v"}, "wss://127.0.0.1:9/ws");  // the installed server wins
  size_t at = 0;
  std::string code = NextCode(&at);
  ASSERT_FALSE(code.empty()) << agent_->Stdout() << agent_->Stderr();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "  *** ACCESO DESATENDIDO ACTIVO ***\n", 5s));
  EXPECT_EQ(agent_->Stdout().find("Díctelo"), std::string::npos);
  const std::string cfg = dir_ + "/config/AsistelNorvik/";
  EXPECT_TRUE(std::filesystem::exists(cfg + "agente.pid"));

  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Signed a little earlier: qd-tech signs its own at the current second below, and one key
  // signing one message gives one signature, which the guard would take for a replay.
  auto token = unattended::SignToken(*key, "join", code, now() - 5);
  ASSERT_TRUE(token);
  const std::string refused = "Petición de «Técnico Ruiz» (IP 127.0.0.1:";
  auto refusedOnce = [&](const std::string& auth) {
    std::string err, why;
    auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", auth, &err);
    EXPECT_TRUE(t) << err;
    if (!t) return;
    EXPECT_FALSE(t->Start(&why, 15s));
    EXPECT_TRUE(agent_->WaitForOutputFrom(&at, refused, 10s)) << auth;
    EXPECT_TRUE(agent_->WaitForOutputFrom(
        &at,
        "RECHAZADA: en modo desatendido solo entra el técnico de Norvik System con su llave.\n",
        5s));
  };
  refusedOnce("");
  refusedOnce(*unattended::SignToken(*key, "join", "000000000", now()));  // another code
  refusedOnce(*unattended::SignToken(*key, "join", code, now() - 200));   // outside the window

  // A token accepted at the join is not enough: the link's first payload must be the installed
  // key's signature of this link's transcript, or the session ends as a refused join before any
  // picture leaves and with nothing applied.
  auto otherKey = unattended::GenerateKey();
  ASSERT_TRUE(otherKey);
  struct LinkCase {
    const char* what;
    std::function<Payload(const std::string& transcript)> first;
  };
  const LinkCase linkCases[] = {
      {"no proof: a key press first",
       [](const std::string&) {
         return keyBatch(1, {{4, true}});
       }},
      {"signed by another key", [&](const std::string& t) { return signedLink(*otherKey, t); }},
      {"over another transcript", [&](const std::string& t) { return signedLink(*key, t + "|"); }},
  };
  int64_t signedAt = now() - 10;  // a token of its own for each case
  for (const auto& c : linkCases) {
    std::string err, why;
    auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz",
                            *unattended::SignToken(*key, "join", code, signedAt--), &err);
    ASSERT_TRUE(t) << err;
    ASSERT_TRUE(t->Start(&why)) << c.what << ": " << why << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(
        &at, "Norvik System «Técnico Ruiz» se conecta a este equipo (acceso desatendido).\n", 10s));
    EXPECT_FALSE(t->Prove(c.first(t->Link().Transcript()))) << c.what;
    EXPECT_TRUE(agent_->WaitForOutputFrom(&at, refused, 10s)) << c.what << agent_->Stdout();
    EXPECT_EQ(t->Received(), 0u) << c.what;  // not one picture, nor any report
    ASSERT_TRUE(agent_->WaitForOutputFrom(
        &at, "\nSesión terminada. El acceso desatendido de Norvik System sigue activo.\n", 20s))
        << agent_->Stdout();
    ASSERT_EQ(NextCode(&at), code);
  }
  EXPECT_EQ(agent_->Stderr().find("[control]"), std::string::npos) << agent_->Stderr();
  EXPECT_EQ(agent_->Stdout().find("Código de verificación"), std::string::npos);

  {
    std::string err, why;
    auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", *token, &err);
    ASSERT_TRUE(t) << err;
    ASSERT_TRUE(t->Start(&why)) << why << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(
        &at, "Norvik System «Técnico Ruiz» se conecta a este equipo (acceso desatendido).\n", 10s));
    ASSERT_TRUE(t->Prove(signedLink(*key, t->Link().Transcript()))) << agent_->Stdout();
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "· control: simulado\n", 20s)) << agent_->Stdout();
    // Input is applied once the link is proven.
    size_t seen = 0;
    ASSERT_TRUE(t->Send(keyBatch(1, {{4, true}, {4, false}})));
    EXPECT_TRUE(t->WaitKind('1', &seen));
  }
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "\nSesión terminada. El acceso desatendido de Norvik System sigue activo.\n", 60s))
      << agent_->Stdout();
  EXPECT_EQ(NextCode(&at), code);
  refusedOnce(*token);  // the same token again

  // qd-tech signs a token and then the link with its key file, and is let in.
  const std::string keyFile = dir_ + "/tecnico.key";
  ASSERT_TRUE(unattended::WritePrivateKeyFile(keyFile, *key));
  {
    Process tech(QD_TECH_BIN,
                 {"join", "-server", url_, "-name", "Técnico Ruiz", "-key", keyFile, code},
                 {"SSL_CERT_FILE=" + ca_});
    size_t tat = 0;
    ASSERT_TRUE(tech.WaitForOutputFrom(&tat, "session mode=", 30s)) << tech.Stderr();
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "· control: simulado\n", 20s)) << agent_->Stdout();
    // Nobody is there to ask: the folders are listed without a question.
    tech.WriteStdin("list " + dir_ + "/config\n");
    ASSERT_TRUE(tech.WaitForOutputFrom(
        &tat, "folder 1 path=\"" + dir_ + "/config\" parent=\"" + dir_ + "\" entries=1\n", 30s))
        << tech.Stdout() << tech.Stderr();
    EXPECT_TRUE(tech.WaitForOutputFrom(&tat, " \"AsistelNorvik\"\n", 5s)) << tech.Stdout();
    EXPECT_EQ(agent_->Stdout().find("lista de sus carpetas"), std::string::npos);
    tech.WriteStdin("quit\n");
    EXPECT_EQ(tech.Wait(10s), 0);
  }
  ASSERT_EQ(NextCode(&at), code);

  // The code is kept in the configuration for the next start.
  std::ifstream f(cfg + "desatendido.json");
  std::stringstream json;
  json << f.rdbuf();
  EXPECT_NE(json.str().find("\"code\": \"" + code + "\""), std::string::npos) << json.str();

  // One unattended agent per user: a second one ends at once.
  {
    Process second(QD_AGENT_BIN, {"-desatendido", "-synthetic", "640x360"},
                   {"SSL_CERT_FILE=" + ca_, "XDG_CONFIG_HOME=" + dir_ + "/config"});
    second.CloseStdin();
    EXPECT_EQ(second.Wait(20s), 1) << second.Stdout();
    EXPECT_NE(second.Stderr().find("el acceso desatendido ya está en marcha en este usuario"),
              std::string::npos)
        << second.Stderr();
  }
  // A removal that could not stop this agent deletes its configuration: the next technician,
  // with a valid token, is refused, and the agent ends.
  std::filesystem::remove(cfg + "desatendido.json");
  {
    std::string err, why;
    auto late = unattended::SignToken(*key, "join", code, now());
    ASSERT_TRUE(late);
    auto t = techPeer::Join(url_, caPEM_, code, "Técnico Ruiz", *late, &err);
    ASSERT_TRUE(t) << err;
    EXPECT_FALSE(t->Start(&why, 15s));
  }
  agent_->CloseStdin();  // no final wait for Enter
  EXPECT_EQ(agent_->Wait(20s), 1) << agent_->Stdout();
  EXPECT_NE(agent_->Stderr().find("el acceso desatendido se ha desinstalado en este usuario"),
            std::string::npos)
      << agent_->Stderr();
}

TEST_F(SessionE2E, DamagedUnattendedConfigurationIsReportedPlainly) {
  const std::string folder = dir_ + "/config/AsistelNorvik";
  std::filesystem::create_directories(folder);
  struct {
    std::string content;
    std::string cause;  // "" for the plain text alone
  } cases[] = {
      {"", "\n"},  // no file at all: written below as a missing file
      {"{ no es json", folder + "/desatendido.json"},
      {"[1, 2]", folder + "/desatendido.json"},
      {std::string(70 * 1024, ' '), folder + "/desatendido.json"},
      {R"({"tech_key": "abc"})", "llave pública de técnico inválida"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder + "/desatendido.json");
    if (!c.content.empty()) std::ofstream(folder + "/desatendido.json") << c.content;
    StartAgent({"-desatendido"});
    agent_->CloseStdin();
    EXPECT_EQ(agent_->Wait(20s), 1) << c.cause;
    const std::string& err = agent_->Stderr();
    if (c.cause.starts_with("llave")) {
      EXPECT_NE(err.find("\nError: " + c.cause), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("\nError: el acceso desatendido no está instalado en este usuario" +
                         (c.cause == "\n" ? c.cause : ": " + c.cause)),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(agent_->Stdout().find("Conectando"), std::string::npos);
  }
}

// The RGB pixels of a PNG screenshot as qd-tech writes it (8-bit RGB, no interlace, rows with
// filter 0); an empty vector when the file is not of that form.
std::vector<uint8_t> readScreenshot(const std::string& path, int* w, int* h) {
  std::ifstream f(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string idat;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    auto u32 = [&](size_t at) { return core::GetU32(reinterpret_cast<const uint8_t*>(&file[at])); };
    const uint32_t len = u32(pos);
    const std::string type = file.substr(pos + 4, 4);
    if (pos + 12 + len > file.size()) return {};
    if (type == "IHDR") {
      *w = static_cast<int>(u32(pos + 8));
      *h = static_cast<int>(u32(pos + 12));
      if (file[pos + 16] != 8 || file[pos + 17] != 2) return {};  // 8-bit RGB only
    } else if (type == "IDAT") {
      idat += file.substr(pos + 8, len);
    }
    pos += 12 + len;
  }
  if (*w <= 0 || *h <= 0) return {};
  const size_t row = 1 + 3 * static_cast<size_t>(*w);
  std::vector<uint8_t> raw(row * static_cast<size_t>(*h));
  uLongf n = raw.size();
  if (::uncompress(raw.data(), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      n != raw.size()) {
    return {};
  }
  std::vector<uint8_t> rgb;
  for (int y = 0; y < *h; ++y) {
    if (raw[y * row] != 0) return {};
    rgb.insert(rgb.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return rgb;
}

TEST_F(SessionE2E, TechnicianConsoleSeesTheSyntheticPicture) {
  StartServer();
  StartAgent({"-synthetic", "640x360"});
  size_t at = 0;
  std::string code = NextCode(&at);
  ASSERT_EQ(code.size(), 9u);
  Process tech(QD_TECH_BIN, {"join", "-server", url_, "-name", "Técnico Ruiz", code},
               {"SSL_CERT_FILE=" + ca_});
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 20s)) << agent_->Stdout();
  agent_->WriteStdin("v\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[s/N]: ", 20s));
  agent_->WriteStdin("n\n");

  // Both sides show the same verification code.
  size_t tat = 0;
  auto [techCode, agentCode] = ShownCodes(tech, &tat, &at);
  ASSERT_FALSE(techCode.empty()) << tech.Stderr();
  ASSERT_FALSE(agentCode.empty()) << agent_->Stdout();
  EXPECT_EQ(agentCode, techCode);

  // The screenshot is the synthetic picture, within JPEG's error; the moving square and the
  // blinking bar are the only parts that may differ by more.
  const std::string png = dir_ + "/pantalla.png";
  tech.WriteStdin("screenshot " + png + "\n");
  ASSERT_TRUE(tech.WaitForOutputFrom(&tat, "saved " + png + " 640x360\n", 20s))
      << tech.Stdout() << tech.Stderr();
  int w = 0, h = 0;
  std::vector<uint8_t> shot = readScreenshot(png, &w, &h);
  ASSERT_EQ(shot.size(), 640u * 360u * 3u);
  capture::Synthetic ref(640, 360);
  ref.SetMotion(0);
  auto pic = ref.Capture();
  ASSERT_TRUE(pic);
  int64_t sum = 0, far = 0;
  for (int y = 0; y < 360; ++y) {
    const uint8_t* r = (*pic)->Row(y);
    for (int x = 0; x < 640; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int d =
            std::abs(int(shot[(static_cast<size_t>(y) * 640 + x) * 3 + c]) - r[4 * x + c]);
        sum += d;
        if (d > 60) ++far;
      }
    }
  }
  // About 8.5 was measured at the starting quality (70): the window's text pattern is the hardest
  // part for JPEG. A plain grey picture lies far above, so the bound tells pictures apart.
  const double mean = static_cast<double>(sum) / (640.0 * 360 * 3);
  EXPECT_LT(mean, 12.0);
  int64_t grey = 0;
  for (uint8_t v : shot) grey += std::abs(int(v) - 128);
  EXPECT_GT(static_cast<double>(grey) / static_cast<double>(shot.size()), 3 * 12.0);
  EXPECT_LT(far, 160 * 160 * 3 + 184 * 10 * 3);  // at most the square and the bar
  tech.WriteStdin("quit\n");
  EXPECT_TRUE(tech.WaitForOutputFrom(&tat, "ended ", 10s));
  EXPECT_EQ(tech.Wait(10s), 0);
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

// A party in the middle that sees both ends' keys before it must show its own could search for a
// pair of keys that gives both ends the same verification code (the search itself is checked
// here on the ends' real keys, as the test of this test). With commitments it cannot: keys shown
// without a commitment, or other than the committed ones, end the set-up at both ends.
TEST_F(SessionE2E, MiddleCannotSwapKeysForEqualCodes) {
  StartServer();
  StartAgent();
  size_t at = 0;
  const std::string code = NextCode(&at);
  ASSERT_EQ(code.size(), 9u);
  struct Case {
    middleParty::Attack attack;
    std::string error;
  };
  const Case cases[] = {
      {middleParty::Attack::kKeysUncommitted,
       "transport: el otro extremo mostró su clave sin anunciarla antes"},
      {middleParty::Attack::kSearchedKeys,
       "transport: la clave del otro extremo no coincide con la anunciada"},
  };
  for (const auto& c : cases) {
    auto [m, tech] = Intercept(code, &at);
    ASSERT_TRUE(m && tech);
    std::string why;
    ASSERT_TRUE(m->Run(c.attack, &why)) << why;
    if (c.attack == middleParty::Attack::kSearchedKeys) {
      // The search succeeds well within the ends' wait for the keys (15 s): without the
      // commitments both ends would have shown the same code.
      ASSERT_TRUE(m->Found());
      EXPECT_LT(m->SearchSeconds(), 15.0);
      std::cout << "birthday search: " << m->Found()->pairs << " key pairs per side, "
                << m->SearchSeconds() << " s\n";
    }
    size_t tat = 0;
    EXPECT_TRUE(tech->WaitForOutputFrom(&tat, "qd-tech: join failed: " + c.error, 30s, true))
        << tech->Stderr();
    EXPECT_EQ(tech->Wait(10s), 1);
    EXPECT_TRUE(agent_->WaitForOutputFrom(&at, c.error, 30s)) << agent_->Stdout();
    EXPECT_EQ(agent_->Stdout().find("Código de verificación"), std::string::npos);
    ASSERT_EQ(NextCode(&at), code);  // the agent registers again and waits
  }
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

// A middle that keeps to the keys it committed to can still relay a whole session, reading it
// all; the codes the person and the technician compare then differ (they match by chance once
// in 10⁶ sessions).
TEST_F(SessionE2E, MiddleKeepingItsCommittedKeysShowsDifferentCodes) {
  StartServer();
  StartAgent();
  size_t at = 0;
  const std::string code = NextCode(&at);
  auto [m, tech] = Intercept(code, &at);
  ASSERT_TRUE(m && tech);
  std::string why;
  ASSERT_TRUE(m->Run(middleParty::Attack::kCommittedKeys, &why)) << why;

  size_t tat = 0;
  auto [techCode, agentCode] = ShownCodes(*tech, &tat, &at);
  ASSERT_FALSE(techCode.empty()) << tech->Stderr();
  ASSERT_FALSE(agentCode.empty()) << agent_->Stdout();
  std::string towardAgent = m->CodeTowardAgent(), towardTech = m->CodeTowardTech();
  std::erase(towardAgent, ' ');
  std::erase(towardTech, ' ');
  EXPECT_EQ(agentCode, towardAgent);
  EXPECT_EQ(techCode, towardTech);
  EXPECT_NE(agentCode, techCode);
  // The session does run through the middle.
  tech->WriteStdin("ping\n");
  EXPECT_TRUE(tech->WaitForOutputFrom(&tat, "pong rtt=", 20s)) << tech->Stdout();
  tech->WriteStdin("quit\n");
  EXPECT_EQ(tech->Wait(10s), 0);
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0);
}

}  // namespace
}  // namespace qd::agent::testing

namespace qd::agent::testing {
namespace {

// qd-tech run to its end against the test's server; stdout and stderr.
std::pair<std::optional<int>, std::string> techRun(const std::string& ca,
                                                   std::vector<std::string> args) {
  Process p(QD_TECH_BIN, args, {"SSL_CERT_FILE=" + ca});
  p.CloseStdin();
  auto code = p.Wait(30s);
  return {code, p.Stdout() + p.Stderr()};
}

TEST_F(SessionE2E, RegisteredTechniciansSeeTheirComputersAndThePersonSeesTheVerifiedName) {
  auto ana = unattended::GenerateKey(), luis = unattended::GenerateKey(),
       stranger = unattended::GenerateKey();
  ASSERT_TRUE(ana && luis && stranger);
  const std::string anaKey = dir_ + "/ana.key", luisKey = dir_ + "/luis.key",
                    strangerKey = dir_ + "/extra.key", list = dir_ + "/tecnicos.txt";
  ASSERT_TRUE(unattended::WritePrivateKeyFile(anaKey, *ana));
  ASSERT_TRUE(unattended::WritePrivateKeyFile(luisKey, *luis));
  ASSERT_TRUE(unattended::WritePrivateKeyFile(strangerKey, *stranger));
  const std::string anaPub = unattended::PublicText(*unattended::PublicOf(*ana));
  const std::string luisPub = unattended::PublicText(*unattended::PublicOf(*luis));
  std::ofstream(list) << anaPub << ";Ana Pérez;Soporte\n" << luisPub << ";Luis\n";
  StartServer({"-technicians", list});
  EXPECT_NE(server_->Stderr().find("técnicos registrados: 2"), std::string::npos);
  EXPECT_EQ(server_->Stderr().find("modo abierto"), std::string::npos);

  // An attended agent: a technician without a key is refused, Ana joins under her registered
  // name, marked as verified, whatever name she gives.
  StartAgent();
  size_t at = 0;
  std::string code = NextCode(&at);
  ASSERT_FALSE(code.empty()) << agent_->Stdout() << agent_->Stderr();
  auto [noKey, noKeyOut] = techRun(ca_, {"join", "-server", url_, code});
  EXPECT_EQ(noKey, 1);
  EXPECT_NE(noKeyOut.find("sign_in_required"), std::string::npos) << noKeyOut;
  auto [unknown, unknownOut] = techRun(ca_, {"join", "-server", url_, "-key", strangerKey, code});
  EXPECT_EQ(unknown, 1);
  EXPECT_NE(unknownOut.find("unknown_technician"), std::string::npos) << unknownOut;
  {
    Process tech(
        QD_TECH_BIN,
        {"join", "-server", url_, "-name", "Soporte Técnico Oficial", "-key", anaKey, code},
        {"SSL_CERT_FILE=" + ca_});
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 20s)) << agent_->Stdout();
    const std::string shown = agent_->Stdout();
    EXPECT_NE(shown.find("El técnico «Ana Pérez» (IP 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("solicita acceso a este equipo.\n  (nombre verificado por el servicio "
                         "de asistencia)\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Oficial"), std::string::npos);
    agent_->WriteStdin("n\n");
    EXPECT_EQ(tech.Wait(20s), 1);
  }
  agent_.reset();

  // An agent installed unattended for Ana's key.
  Process inst(QD_AGENT_BIN, {"-instalar-desatendido", "-tecnico", anaPub, "-server", url_},
               {"XDG_CONFIG_HOME=" + dir_ + "/config"});
  inst.WriteStdin("SÍ\n");
  inst.CloseStdin();
  ASSERT_EQ(inst.Wait(20s), 0) << inst.Stdout() << inst.Stderr();
  StartAgent({"-desatendido"});
  at = 0;
  code = NextCode(&at);
  ASSERT_FALSE(code.empty()) << agent_->Stdout() << agent_->Stderr();

  auto [listed, listOut] = techRun(ca_, {"devices", "-server", url_, "-key", anaKey});
  EXPECT_EQ(listed, 0) << listOut;
  EXPECT_TRUE(
      std::regex_search(listOut, std::regex("^device " + code +
                                            " online=true name=\"PC-PRUEBA\" user=\"[^\"]+\" "
                                            "last_seen=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n$")))
      << listOut;
  // Only the key it was installed for sees it.
  auto [other, otherOut] = techRun(ca_, {"devices", "-server", url_, "-key", luisKey});
  EXPECT_EQ(other, 0) << otherOut;
  EXPECT_EQ(otherOut.find("device"), std::string::npos) << otherOut;
  auto [refused, refusedOut] = techRun(ca_, {"devices", "-server", url_, "-key", strangerKey});
  EXPECT_EQ(refused, 1);
  EXPECT_NE(refusedOut.find("unknown_technician"), std::string::npos) << refusedOut;

  // Joined by its name.
  {
    Process tech(QD_TECH_BIN, {"join", "-server", url_, "-key", anaKey, "PC-PRUEBA"},
                 {"SSL_CERT_FILE=" + ca_});
    size_t tat = 0;
    ASSERT_TRUE(tech.WaitForOutputFrom(&tat, "session mode=", 30s)) << tech.Stderr();
    EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "«Ana Pérez» se conecta a este equipo", 20s))
        << agent_->Stdout();
    tech.WriteStdin("quit\n");
    EXPECT_EQ(tech.Wait(10s), 0);
  }
  ASSERT_EQ(NextCode(&at), code);

  // Once the agent stops, it is listed offline.
  agent_->Signal(SIGTERM);
  ASSERT_TRUE(agent_->Wait(20s));
  // The second agent to leave (the attended one left first).
  size_t sat = 0;
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(server_->WaitForOutputFrom(&sat, " desconectado; código reservado", 20s, true));
  }
  auto [after, afterOut] = techRun(ca_, {"devices", "-server", url_, "-key", anaKey});
  EXPECT_EQ(after, 0) << afterOut;
  EXPECT_NE(afterOut.find("device " + code + " online=false name=\"PC-PRUEBA\""), std::string::npos)
      << afterOut;

  // Ana removed from the file: on SIGHUP she is signed out, and can no longer sign in.
  {
    Process tech(QD_TECH_BIN, {"join", "-server", url_, "-key", anaKey, "PC-PRUEBA"},
                 {"SSL_CERT_FILE=" + ca_});
    ASSERT_TRUE(tech.WaitForOutput("signed in as «Ana Pérez»", 20s, true)) << tech.Stderr();
    std::ofstream(list) << luisPub << ";Luis\n";
    server_->Signal(SIGHUP);
    ASSERT_TRUE(server_->WaitForOutput("técnicos registrados: 1", 20s, true));
    EXPECT_EQ(tech.Wait(20s), 1);
  }
  auto [gone, goneOut] = techRun(ca_, {"devices", "-server", url_, "-key", anaKey});
  EXPECT_EQ(gone, 1);
  EXPECT_NE(goneOut.find("unknown_technician"), std::string::npos) << goneOut;
}

}  // namespace
}  // namespace qd::agent::testing
