// The Windows agent end to end: qd-agent.exe under Wine on the run's X display, against the
// native qd-server, with the native qd-tech as the technician. An attended session on the Wine
// desktop (consent, verification code, the picture, a click, the clipboard both ways, "q"), and
// unattended access installed, used and removed under Wine's %APPDATA%.
//
// The agent trusts only the platform's root store, which Wine fills from the host's
// /etc/ssl/certs in every process; so the agent runs in a mount namespace of its own where that
// folder also holds the test server's authority, and where /etc/hosts also names the server
// "soporte.prueba" (a name that, unlike loopback, the system's proxy settings apply to). That
// needs root; elsewhere the tests skip. A last case has the user's Windows proxy settings name a
// real tinyproxy, which the agent then registers through. Files go both ways with the Windows
// agent too.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "server/certs.h"
#include "support/png.h"
#include "support/process.h"
#include "support/test_socket.h"
#include "support/x11/xvfb.h"
#include "transfer/store.h"

namespace qd::agent {
namespace {

using qd::testing::Painter;
using qd::testing::Process;
using qd::testing::RunProgram;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kXclip = "/usr/bin/xclip";
const std::string kServerName = "soporte.prueba";
// Wine's first start of a program in a cold prefix takes seconds; a loaded machine more.
constexpr auto kWine = 90s;

using qd::testing::Rect;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class WineSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the agent's mount namespace";
    const char* d = std::getenv("DISPLAY");
    ASSERT_TRUE(d && *d) << "DISPLAY must name the X display of the run's Wine";
    display_ = d;
    ASSERT_TRUE(fs::exists(QD_WIN_AGENT_BIN)) << QD_WIN_AGENT_BIN << ": build the windows preset";
    std::string tmpl = (fs::temp_directory_path() / "qd-wine-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto certs =
        server::EnsureCertificates(dir_ + "/data", {"localhost", "127.0.0.1", kServerName});
    ASSERT_TRUE(certs) << certs.error().Message();
    auto srv = qd::testing::StartLoopbackServer(QD_SERVER_BIN, dir_ + "/data", 30s);
    ASSERT_FALSE(srv.Url.empty()) << srv.Error;
    server_ = std::move(srv.Proc);
    url_ = srv.Url;
    ca_ = srv.CA;
    // The host's roots and the test authority, for the agent's view of /etc/ssl/certs.
    fs::create_directories(dir_ + "/certs");
    std::ofstream(dir_ + "/certs/ca-certificates.crt", std::ios::binary)
        << readFile("/etc/ssl/certs/ca-certificates.crt") << readFile(ca_);
    std::ofstream(dir_ + "/hosts")
        << readFile("/etc/hosts") << "\n127.0.0.1 " << kServerName << "\n";
  }
  void TearDown() override {
    tech_.reset();
    agent_.reset();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // program in a mount namespace where /etc/hosts names the server kServerName and, with
  // certs, /etc/ssl/certs holds the test authority among the roots.
  std::unique_ptr<Process> inMounts(std::vector<std::string> program, bool certs) {
    std::vector<std::string> all{"-m",
                                 "/bin/sh",
                                 "-c",
                                 std::string("mount --bind \"$1\" /etc/hosts && shift && ") +
                                     (certs ? "mount --bind \"$1\" /etc/ssl/certs && " : "") +
                                     "shift && exec \"$@\"",
                                 "sh",
                                 dir_ + "/hosts",
                                 dir_ + "/certs"};
    all.insert(all.end(), program.begin(), program.end());
    return std::make_unique<Process>("/usr/bin/unshare", all);
  }

  // qd-agent.exe under Wine with the test authority among the roots.
  std::unique_ptr<Process> startAgent(const std::vector<std::string>& args) {
    std::vector<std::string> program{QD_WINE, QD_WIN_AGENT_BIN};
    program.insert(program.end(), args.begin(), args.end());
    return inMounts(program, true);
  }

  // The support code of the box last shown, without its spaces.
  std::string code(size_t* at) {
    if (!agent_->WaitForOutputFrom(at, "Código de asistencia:", kWine)) {
      ADD_FAILURE() << agent_->Stdout() << agent_->Stderr();
      return "";
    }
    std::smatch m;
    std::string rest = agent_->Stdout().substr(*at);
    if (!std::regex_search(rest, m, std::regex("^ +([0-9]+) ([0-9]+) ([0-9]+) "))) return "";
    return std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
  }

  // Both ends show the same verification code.
  void sameVerification(size_t* at) {
    size_t tat = 0;
    ASSERT_TRUE(tech_->WaitForOutputFrom(&tat, " verification=", 60s))
        << tech_->Stdout() << tech_->Stderr() << agent_->Stdout() << agent_->Stderr();
    const std::string techCode = tech_->Stdout().substr(tat, 6);
    ASSERT_TRUE(
        agent_->WaitForOutputFrom(at, "Código de verificación de la conexión cifrada:  ", 30s))
        << agent_->Stdout();
    std::string agentCode = agent_->Stdout().substr(*at, agent_->Stdout().find('\n', *at) - *at);
    std::erase(agentCode, ' ');
    EXPECT_EQ(agentCode, techCode);
  }

  std::string display_, dir_, url_, ca_;
  std::unique_ptr<Process> server_, agent_, tech_;
};

TEST_F(WineSessionE2E, AttendedSessionOnTheWineDesktop) {
  Painter painter(display_);
  const Rect drawn[] = {{0, 0, 320, 240, 0xd02020}, {320, 240, 320, 240, 0x2040e0}};
  for (const auto& r : drawn) painter.Fill(r.x, r.y, r.w, r.h, r.rgb);

  agent_ = startAgent({"-server", url_, "-name", "PC-Wine"});
  size_t at = 0;
  std::string c = code(&at);
  ASSERT_EQ(c.size(), 9u) << agent_->Stdout();
  tech_ = std::make_unique<Process>(
      QD_TECH_BIN, std::vector<std::string>{"join", "-server", url_, "-name", "Técnica Ruiz", c},
      std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "El técnico «Técnica Ruiz» (IP 127.0.0.1:", kWine))
      << agent_->Stdout() << agent_->Stderr();
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", 30s)) << agent_->Stdout();
  agent_->WriteStdin("c\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[s/N]: ", 30s)) << agent_->Stdout();
  agent_->WriteStdin("n\n");
  sameVerification(&at);
  if (HasFatalFailure()) return;
  // The real Windows back ends, not the synthetic picture or the dry injector.
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "captura: gdi · control: win32-sendinput\n", 30s))
      << agent_->Stdout() << agent_->Stderr();
  ASSERT_TRUE(tech_->WaitForOutput("control allowed=true\n", 30s)) << tech_->Stdout();
  // The Windows agent speaks the pointer shape channel: the shape of GetCursorInfo reaches the
  // technician (with no Windows window under the pointer, Wine reports it hidden: a clear dot).
  EXPECT_TRUE(tech_->WaitForOutput("\npointer ", 30s)) << tech_->Stdout();

  // The technician's picture is the Wine desktop: what the X client drew on the display.
  const std::string shot = dir_ + "/shot.png";
  tech_->WriteStdin("screenshot " + shot + "\n");
  ASSERT_TRUE(tech_->WaitForOutput("saved " + shot + " ", 60s))
      << tech_->Stdout() << tech_->Stderr();
  auto png = qd::testing::ReadPNG(shot);
  ASSERT_TRUE(png);
  ASSERT_GE(png->w, 640);
  ASSERT_GE(png->h, 480);
  for (const auto& r : drawn) {
    EXPECT_LT(qd::testing::MeanDiff(*png, r), 12.0)
        << fmt::format("rect {},{} {:06x}", r.x, r.y, r.rgb);
  }

  // A click from the technician moves the X pointer there.
  tech_->WriteStdin("move 300 200\nclick left\n");
  int px = -1, py = -1;
  EXPECT_TRUE(waitFor(
      [&] {
        auto* reply = xcb_query_pointer_reply(
            painter.Conn(), xcb_query_pointer(painter.Conn(), painter.Screen()->root), nullptr);
        if (!reply) return false;
        px = reply->root_x;
        py = reply->root_y;
        free(reply);
        return px == 300 && py == 200;
      },
      30s))
      << "pointer at " << px << "," << py << "\n"
      << agent_->Stderr();

  // The technician's copied text lands in the Windows clipboard, which Wine shares with X.
  const std::string fromTech = "texto del técnico «●» 😀";
  tech_->WriteStdin("clip " + fromTech + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "Portapapeles: el técnico ha copiado un texto (23 caracteres) en su portapapeles.\n",
      30s))
      << agent_->Stdout() << agent_->Stderr();
  std::string seen;
  EXPECT_TRUE(waitFor(
      [&] {
        auto r = RunProgram(kXclip, {"-display", display_, "-selection", "clipboard", "-o"});
        seen = r.out;
        return r.exitCode == 0 && r.out == fromTech;
      },
      30s))
      << "xclip read «" << seen << "»";

  // Text copied on the X side by another program reaches the technician.
  Process owner(kXclip, {"-display", display_, "-selection", "clipboard", "-i", "-quiet"});
  owner.WriteStdin("copiado en X: sí ☃");
  owner.CloseStdin();
  EXPECT_TRUE(tech_->WaitForOutput("clipboard \"copiado en X: sí ☃\"\n", 30s))
      << tech_->Stdout() << agent_->Stderr();
  EXPECT_EQ(tech_->Stdout().find("clipboard \"texto del técnico"), std::string::npos)
      << "the technician's own text never comes back";

  // "q" ends the session; qd-tech leaves with 0 and the agent waits for the next technician.
  agent_->WriteStdin("q\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 30s)) << agent_->Stdout();
  EXPECT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
  EXPECT_EQ(tech_->Wait(30s), 0) << tech_->Stderr();
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Código de asistencia:", 30s)) << agent_->Stdout();
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
}

std::string hashHex(const fs::path& p) {
  auto d = transfer::HashFile(p);
  return d ? core::HexEncode(*d) : std::string("unreadable");
}

// Files both ways with the Windows agent: 50 MB each, checked by SHA-256, and names that
// Windows reads as devices or refuses land cleaned in the Downloads folder of Wine's user.
TEST_F(WineSessionE2E, FilesBothWaysWithTheWindowsAgent) {
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(prefix && *prefix) << "WINEPREFIX must name the run's Wine prefix";
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const fs::path received =
      fs::path(prefix) / "drive_c/users" / pw->pw_name / "Downloads/Asistencia recibida";
  fs::remove_all(received);
  const fs::path local = fs::path(dir_) / "tech", fetched = fs::path(dir_) / "fetched";
  fs::create_directories(local);
  fs::create_directories(fetched);
  auto bytes = [](const fs::path& p, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << data;
  };

  agent_ = startAgent({"-server", url_, "-name", "PC-Wine", "-synthetic", "640x480"});
  size_t at = 0, t = 0;
  std::string c = code(&at);
  ASSERT_EQ(c.size(), 9u) << agent_->Stdout();
  tech_ = std::make_unique<Process>(
      QD_TECH_BIN,
      std::vector<std::string>{"join", "-server", url_, "-name", "Técnica Ruiz", "-files",
                               fetched.string(), c},
      std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[c/v/N]: ", kWine)) << agent_->Stdout();
  agent_->WriteStdin("v\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "[s/N]: ", 30s)) << agent_->Stdout();
  agent_->WriteStdin("n\n");
  sameVerification(&at);
  if (HasFatalFailure()) return;

  bytes(local / "informe.pdf", 50u << 20, 1);
  tech_->WriteStdin("send " + (local / "informe.pdf").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "El técnico quiere enviarle «informe.pdf» (52,4 MB). ¿Aceptar? [s/N]\n", 60s))
      << agent_->Stdout() << tech_->Stdout();
  agent_->WriteStdin("s\n");
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, "transfer 1 done ", 300s))
      << tech_->Stdout() << agent_->Stdout();
  EXPECT_EQ(hashHex(received / "informe.pdf"), hashHex(local / "informe.pdf"));

  // The agent's own file, asked for by its Windows path (Wine's Z: is the host's root).
  bytes(fs::path(dir_) / "registro.log", 50u << 20, 2);
  std::string winPath = "Z:" + dir_ + "/registro.log";
  std::replace(winPath.begin(), winPath.end(), '/', '\\');
  tech_->WriteStdin("fetch " + winPath + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Enviarlo? [s/N]\n", 60s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, "transfer 2 done ", 300s))
      << tech_->Stdout() << agent_->Stdout();
  EXPECT_EQ(hashHex(fetched / "registro.log"), hashHex(fs::path(dir_) / "registro.log"));

  // The folders, listed by the Windows API once the person allows it: the starting places are
  // the profile folder and the drives; a folder's names come whole with their sizes.
  tech_->WriteStdin("list\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Permitir? [s/N]\n", 60s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, "folder 1 path=\"\" parent=none ", 60s))
      << tech_->Stdout() << agent_->Stdout();
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, " \"Z:\\\\\"\n", 10s)) << tech_->Stdout();
  EXPECT_NE(tech_->Stdout().find(" \"C:\\\\users\\\\"), std::string::npos) << tech_->Stdout();
  std::string winDir = "Z:" + dir_;
  std::replace(winDir.begin(), winDir.end(), '/', '\\');
  tech_->WriteStdin("list " + winDir + "\n");
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, "folder 2 path=", 60s)) << tech_->Stdout();
  const size_t listedAt = t;
  tech_->WriteStdin("ping\n");  // its answer follows the whole listing
  ASSERT_TRUE(tech_->WaitForOutputFrom(&t, "pong rtt=", 30s)) << tech_->Stdout();
  const std::string listed = tech_->Stdout().substr(listedAt, t - listedAt);
  auto escaped = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    return out;
  };
  EXPECT_TRUE(listed.starts_with("\"" + escaped(winDir) + "\" parent=")) << listed;
  EXPECT_NE(listed.find("\nentry dir 0 "), std::string::npos) << listed;
  EXPECT_NE(listed.find(" \"fetched\"\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find(fmt::format("\nentry file {} ", 50u << 20)), std::string::npos) << listed;
  EXPECT_NE(listed.find(" \"registro.log\"\n"), std::string::npos) << listed;
  EXPECT_LT(listed.find("\nentry dir "), listed.find("\nentry file ")) << "folders first";

  const struct {
    std::string name, lands;
  } hostile[] = {{"CON", "_CON"},
                 {"aux.txt", "_aux.txt"},
                 {"a\x01"
                  "b?.txt",
                  "ab_.txt"}};
  int id = 3;
  for (const auto& h : hostile) {
    bytes(local / h.name, 100, 3);
    tech_->WriteStdin("send " + (local / h.name).string() + "\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Aceptar? [s/N]\n", 60s)) << agent_->Stdout();
    agent_->WriteStdin("s\n");
    ASSERT_TRUE(tech_->WaitForOutputFrom(&t, fmt::format("transfer {} done ", id++), 60s))
        << tech_->Stdout();
    EXPECT_EQ(hashHex(received / h.lands), hashHex(local / h.name)) << h.lands;
  }

  agent_->WriteStdin("q\n");
  EXPECT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Código de asistencia:", 30s)) << agent_->Stdout();
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
  fs::remove_all(received);
}

TEST_F(WineSessionE2E, UnattendedInstallRunAndRemoval) {
  // Wine's %APPDATA% as a Linux path.
  auto echo = RunProgram(QD_WINE, {"cmd", "/c", "echo %APPDATA%"}, "", kWine);
  ASSERT_EQ(echo.exitCode, 0) << echo.err;
  std::string winPath = echo.out.substr(0, echo.out.find_first_of("\r\n"));
  auto unix = RunProgram(QD_WINE, {"winepath", "-u", winPath}, "", kWine);
  ASSERT_EQ(unix.exitCode, 0) << unix.err;
  const fs::path appData = unix.out.substr(0, unix.out.find('\n'));
  ASSERT_TRUE(fs::is_directory(appData)) << appData;
  const fs::path dir = appData / "AsistelNorvik";
  fs::remove_all(dir);

  // The technician's key pair.
  auto keygen = RunProgram(QD_TECH_BIN, {"keygen", "-out", dir_ + "/tecnico.key"});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
  const std::string pub = keygen.out.substr(0, 64);

  // Installation: the person consents; the configuration lands in Wine's %APPDATA%.
  auto install = RunProgram(QD_WINE,
                            {QD_WIN_AGENT_BIN, "-instalar-desatendido", "-tecnico", pub, "-server",
                             url_, "-name", "Caja Wine"},
                            "sí\r\n", kWine);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_TRUE(install.out.ends_with("[s/N]: Consentimiento aceptado.\n")) << install.out;
  const std::string json = readFile(dir / "desatendido.json");
  EXPECT_TRUE(json.starts_with("{\n  \"tech_key\": \"" + pub + "\",\n  \"server\": \"" + url_ +
                               "\",\n  \"name\": \"Caja Wine\",\n  \"installed\": \""))
      << json;

  // The installer's entries, which the removal deletes.
  const fs::path programs = appData / "Microsoft/Windows/Start Menu/Programs";
  const fs::path startup = programs / "Startup/Asistel Norvik (acceso desatendido).cmd";
  const fs::path menu = programs / "Asistel Norvik";
  fs::create_directories(startup.parent_path());
  fs::create_directories(menu);
  std::ofstream(startup) << "@start \"\" qd-agent.exe -desatendido\r\n";
  std::ofstream(menu / "Desinstalar acceso desatendido.lnk") << "x";

  // The unattended agent: it registers with the stored server and lets the key's holder in.
  agent_ = startAgent({"-desatendido"});
  size_t at = 0;
  std::string c = code(&at);
  ASSERT_EQ(c.size(), 9u) << agent_->Stdout();
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "  *** ACCESO DESATENDIDO ACTIVO ***\n", 10s));
  const std::string pid = readFile(dir / "agente.pid");
  ASSERT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*"))) << "«" << pid << "»";
  tech_ = std::make_unique<Process>(
      QD_TECH_BIN,
      std::vector<std::string>{"join", "-server", url_, "-name", "Técnica Ruiz", "-key",
                               dir_ + "/tecnico.key", c},
      std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "Norvik System «Técnica Ruiz» se conecta a este equipo (acceso desatendido).\n", kWine))
      << agent_->Stdout() << agent_->Stderr();
  sameVerification(&at);
  EXPECT_TRUE(tech_->WaitForOutput("control allowed=true\n", 30s)) << tech_->Stdout();

  // Removal while the agent runs: it is stopped, the entries and the files go, and the folder
  // a few seconds after the removal has ended.
  auto removal = RunProgram(QD_WINE, {QD_WIN_AGENT_BIN, "-desinstalar-desatendido"}, "", kWine);
  EXPECT_EQ(removal.exitCode, 0) << removal.err;
  EXPECT_EQ(removal.out,
            "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin su "
            "permiso.\n");
  EXPECT_TRUE(agent_->Wait(30s).has_value()) << "the running agent was not stopped";
  EXPECT_FALSE(fs::exists(startup));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_TRUE(fs::exists(programs / "Startup"));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(dir); }, 60s)) << dir << " is still there";
}

// The user's Internet settings record in the Wine prefix, as the system's proxy settings write it
// (version, counter, flags "direct" and "fixed proxy", then the proxy, its exceptions and the
// script's address, each as a little-endian length and its bytes); the earlier record is put
// back at the end. The agent's other dials, to loopback, never use it.
class UserProxyRecord {
 public:
  explicit UserProxyRecord(const std::string& proxy) {
    auto q = RunProgram(QD_WINE, {"reg", "query", kKey, "/v", "DefaultConnectionSettings"});
    std::smatch m;
    if (std::regex_search(q.out, m, std::regex("REG_BINARY\\s+([0-9A-Fa-f]+)"))) saved_ = m[1];
    auto le = [](uint32_t v) {
      return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                         v >> 24);
    };
    std::string hex = le(0x46) + le(1) + le(3) + le(static_cast<uint32_t>(proxy.size()));
    for (unsigned char c : proxy) hex += fmt::format("{:02x}", c);
    hex += le(0) + le(0) + le(0);
    ok_ = set(hex);
  }
  ~UserProxyRecord() {
    if (!saved_.empty()) {
      set(saved_);
    } else {
      RunProgram(QD_WINE, {"reg", "delete", kKey, "/v", "DefaultConnectionSettings", "/f"});
    }
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kKey =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static bool set(const std::string& hex) {
    return RunProgram(QD_WINE, {"reg", "add", kKey, "/v", "DefaultConnectionSettings", "/t",
                                "REG_BINARY", "/d", hex, "/f"})
               .exitCode == 0;
  }
  std::string saved_;
  bool ok_ = false;
};

TEST_F(WineSessionE2E, TheAgentRegistersThroughTheProxyOfTheUsersWindowsSettings) {
  // tinyproxy on a free loopback port, resolving the server's name with the same hosts file.
  uint16_t port = 0;
  qd::testing::sock::Close(qd::testing::sock::ListenLoopback(false, port));
  const std::string conf = dir_ + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\n";
  auto proxy = inMounts({"/usr/bin/tinyproxy", "-d", "-c", conf}, false);
  ASSERT_TRUE(proxy->WaitForOutput("Accepting connections", 30s))
      << proxy->Stdout() << proxy->Stderr();

  UserProxyRecord record(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(record.ok());
  const std::string url = std::regex_replace(url_, std::regex("127\\.0\\.0\\.1"), kServerName);
  agent_ = startAgent({"-server", url, "-name", "PC-Wine"});
  size_t at = 0;
  EXPECT_EQ(code(&at).size(), 9u) << agent_->Stdout() << agent_->Stderr();
  EXPECT_TRUE(proxy->WaitForOutput("Established connection to host \"" + kServerName + "\"", 30s))
      << proxy->Stdout();
  agent_->Signal(SIGINT);
  EXPECT_TRUE(agent_->Wait(30s).has_value());
}

}  // namespace
}  // namespace qd::agent
