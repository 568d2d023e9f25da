// Whole sessions on a real X display: a private Xvfb, a real qd-server, qd-agent sharing that
// display (its X screen, XTest input and X clipboard) and qd-tech as the technician. The X side
// is checked from separate X clients: a painter, a test window that receives input, and xclip.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "support/png.h"
#include "support/process.h"
#include "support/x11/xvfb.h"

// Xlib last: its macros would break the headers above.
#include "support/x11/test_window.h"

namespace qd::agent {
namespace {

using qd::testing::Process;
using qd::testing::Xvfb;
using namespace std::chrono_literals;

const std::string kXclip = "/usr/bin/xclip";
constexpr int kW = 640, kH = 480;

using qd::testing::Rect;

class X11SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-x11-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_unique<Process>(
        QD_SERVER_BIN, std::vector<std::string>{"-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0",
                                                "-data", dir_ + "/data"});
    ASSERT_TRUE(server_->WaitForOutput("/ws\n", 30s, true)) << server_->Stderr();
    std::smatch m;
    std::string err = server_->Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("(wss://127\\.0\\.0\\.1:[0-9]+/ws)")));
    url_ = m[1];
    ca_ = dir_ + "/data/ca.pem";
  }
  void TearDown() override {
    tech_.reset();
    agent_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the agent on the display (no synthetic picture) and qd-tech with its code; the person
  // answers "c" (view and control) and "n" (no return without asking). Returns when both ends
  // have the link up; *at follows the agent's output.
  void StartSession(const std::string& display, size_t* at) {
    agent_ = std::make_unique<Process>(
        QD_AGENT_BIN, std::vector<std::string>{"-server", url_, "-name", "PC-X11"},
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                 "DISPLAY=" + display});
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "Código de asistencia:", 30s))
        << agent_->Stdout() << agent_->Stderr();
    std::smatch m;
    std::string rest = agent_->Stdout().substr(*at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("^ +([0-9]+) ([0-9]+) ([0-9]+) ")));
    tech_ = std::make_unique<Process>(
        QD_TECH_BIN,
        std::vector<std::string>{"join", "-server", url_, "-name", "Técnica Ruiz",
                                 std::string(m[1]) + std::string(m[2]) + std::string(m[3])},
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "[c/v/N]: ", 30s)) << agent_->Stdout();
    agent_->WriteStdin("c\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "[s/N]: ", 30s)) << agent_->Stdout();
    agent_->WriteStdin("n\n");
    ASSERT_TRUE(tech_->WaitForOutput(" verification=", 60s)) << tech_->Stdout() << tech_->Stderr();
    EXPECT_TRUE(tech_->Stdout().starts_with("session mode=")) << tech_->Stdout();
    // The real backends, not the synthetic picture or the dry injector.
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "captura: x11-shm · control: x11-xtest\n", 30s))
        << agent_->Stdout() << agent_->Stderr();
  }

  // Ends the session from the person's side: "q", and qd-tech sees the end and leaves with 0.
  void Quit(size_t* at) {
    agent_->WriteStdin("q\n");
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "Terminando la sesión…\n", 30s))
        << agent_->Stdout() << agent_->Stderr();
    EXPECT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
    auto exit = tech_->Wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << tech_->Stderr();
    EXPECT_TRUE(std::regex_search(tech_->Stdout(), std::regex("\nended [a-z_]+\n$")))
        << tech_->Stdout();
    // The agent waits for the next technician, and Ctrl+C then ends it normally.
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "Código de asistencia:", 30s)) << agent_->Stdout();
    agent_->Signal(SIGINT);
    auto agentExit = agent_->Wait(30s);
    ASSERT_TRUE(agentExit);
    EXPECT_EQ(*agentExit, 0) << agent_->Stderr();
  }

  // A screenshot from qd-tech, read back.
  std::optional<qd::testing::PNG> Screenshot(int n) {
    const std::string path = dir_ + "/shot" + std::to_string(n) + ".png";
    tech_->WriteStdin("screenshot " + path + "\n");
    if (!tech_->WaitForOutput(fmt::format("saved {} {}x{}\n", path, kW, kH), 30s)) {
      ADD_FAILURE() << tech_->Stdout() << tech_->Stderr();
      return std::nullopt;
    }
    return qd::testing::ReadPNG(path);
  }

  std::string dir_, url_, ca_;
  std::unique_ptr<Process> server_, agent_, tech_;
};

TEST_F(X11SessionE2E, TechnicianSeesTheScreenControlsAWindowAndSharesTheClipboard) {
  Xvfb x(kW, kH);
  qd::testing::TestWindow window(x.Display());  // over the whole screen, with the focus
  qd::testing::Painter painter(x.Display());
  // Drawn through the window (the painter includes inferiors), before the agent starts.
  const Rect drawn[] = {
      {0, 0, 320, 240, 0xd02020}, {320, 240, 320, 240, 0x2040e0}, {64, 288, 192, 128, 0x20c040}};
  for (const auto& r : drawn) painter.Fill(r.x, r.y, r.w, r.h, r.rgb);

  size_t at = 0;
  StartSession(x.Display(), &at);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tech_->WaitForOutput("control allowed=true\n", 30s)) << tech_->Stdout();
  EXPECT_NE(agent_->Stdout().find("Portapapeles compartido ACTIVO"), std::string::npos)
      << "with control, clipboard sharing starts on\n"
      << agent_->Stdout();

  // The picture: what the painter drew, within JPEG's error.
  auto png = Screenshot(1);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->w, kW);
  ASSERT_EQ(png->h, kH);
  for (const auto& r : drawn) {
    EXPECT_LT(qd::testing::MeanDiff(*png, r), 12.0) << fmt::format("rect {},{} {:06x}", r.x, r.y, r.rgb);
  }
  // A drawing during the session reaches the technician too (the next frames carry it).
  const Rect later{400, 40, 160, 96, 0xf0e020};
  painter.Fill(later.x, later.y, later.w, later.h, later.rgb);
  double diff = 1e9;
  for (int n = 2; n < 40 && diff >= 12.0; ++n) {
    auto shot = Screenshot(n);
    ASSERT_TRUE(shot);
    diff = qd::testing::MeanDiff(*shot, later);
  }
  EXPECT_LT(diff, 12.0) << "the drawing made during the session never showed";

  // Input from the technician reaches the window as from a person: the pointer moves there, the
  // left button goes down and up at that spot, the text arrives as typed characters.
  tech_->WriteStdin("move 200 150\nclick left\ntype hola é\n");
  auto motion = window.Next({MotionNotify}, 30s);
  ASSERT_TRUE(motion) << tech_->Stdout() << agent_->Stderr();
  EXPECT_EQ(motion->xmotion.x_root, 200);
  EXPECT_EQ(motion->xmotion.y_root, 150);
  auto press = window.Next({ButtonPress}, 30s);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xbutton.button, 1u);
  EXPECT_EQ(press->xbutton.x_root, 200);
  EXPECT_EQ(press->xbutton.y_root, 150);
  auto release = window.Next({ButtonRelease}, 30s);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->xbutton.button, 1u);
  EXPECT_EQ(window.Typed(std::string("hola é").size()), "hola é");

  // The technician's copied text lands in this display's clipboard, where any program reads it.
  const std::string fromTech = "texto del técnico «●»";
  tech_->WriteStdin("clip " + fromTech + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "Portapapeles: el técnico ha copiado un texto (21 caracteres) en su portapapeles.\n",
      30s))
      << agent_->Stdout() << agent_->Stderr();
  auto read = x.Tool(kXclip, {"-selection", "clipboard", "-o"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, fromTech);

  // Text copied on this display by another program reaches the technician. xclip serves the
  // selection until the end of the test.
  Process owner(kXclip, {"-display", x.Display(), "-selection", "clipboard", "-i", "-quiet"});
  owner.WriteStdin("copiado en X: sí ☃");
  owner.CloseStdin();
  EXPECT_TRUE(tech_->WaitForOutput("clipboard \"copiado en X: sí ☃\"\n", 30s))
      << tech_->Stdout() << agent_->Stderr();
  EXPECT_EQ(tech_->Stdout().find("clipboard \"" + fromTech), std::string::npos)
      << "the technician's own text never comes back";

  Quit(&at);
}

TEST_F(X11SessionE2E, DisplayThatGoesAwayLeavesTheAgentRunningAndAnswering) {
  Xvfb x(kW, kH);
  size_t at = 0;
  StartSession(x.Display(), &at);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tech_->WaitForOutput("control allowed=true\n", 30s)) << tech_->Stdout();

  x.Kill();
  // The 5-second status line says the screen cannot be captured now.
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "● «Técnica Ruiz» VE Y CONTROLA SU EQUIPO · la pantalla no se puede capturar ahora",
      60s))
      << agent_->Stdout() << agent_->Stderr();
  // The console still answers: an empty line gives the status block.
  agent_->WriteStdin("\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "\n● «Técnica Ruiz» VE Y CONTROLA SU EQUIPO\n=", 30s))
      << agent_->Stdout();
  // qd-tech still has its session and gets answers.
  tech_->WriteStdin("ping\n");
  EXPECT_TRUE(tech_->WaitForOutput("pong rtt=", 30s)) << tech_->Stdout();

  Quit(&at);
}

}  // namespace
}  // namespace qd::agent
