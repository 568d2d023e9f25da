// Whole sessions on a real X display: a private Xvfb, a real qd-server, qd-agent sharing that
// display (its X screen, XTest input and X clipboard) and qd-tech as the technician. The X side
// is checked from separate X clients: a painter, a test window that receives input, and xclip.
#include "agent/x11_session_fixture.h"

// Xlib last: its macros would break the headers above.
#include "support/x11/test_window.h"

namespace qd::agent {
namespace {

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
    EXPECT_LT(qd::testing::MeanDiff(*png, r), 12.0)
        << fmt::format("rect {},{} {:06x}", r.x, r.y, r.rgb);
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

// The pointer's shape that another X client gives the root window reaches qd-tech, which draws it
// at the pointer's position on a screenshot that asks for it (and only there).
TEST_F(X11SessionE2E, PointerShapeSetByAnXClientReachesTheTechnician) {
  Xvfb x(kW, kH);
  qd::testing::Painter painter(x.Display());
  painter.Fill(0, 0, kW, kH, 0x20c040);
  size_t at = 0;
  StartSession(x.Display(), &at);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tech_->WaitForOutput("control allowed=true\n", 30s)) << tech_->Stdout();

  // 16 × 16, hotspot (3, 4): red columns 0–7 and blue 8–15 over rows 0–11, rows 12–15 clear.
  painter.PixmapCursor(0xff0000, 0x0000ff);
  size_t techAt = 0;
  ASSERT_TRUE(tech_->WaitForOutputFrom(&techAt, "pointer 16x16 hot=3,4\n", 30s))
      << tech_->Stdout() << agent_->Stderr();
  tech_->WriteStdin("move 200 150\n");
  const auto px = [](const qd::testing::PNG& png, int x, int y) {
    const uint8_t* p = png.Pixel(x, y);
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  // The shape's top-left lands at (197, 146) once the agent has reported the moved pointer.
  std::optional<qd::testing::PNG> shot;
  for (int n = 1; n < 40; ++n) {
    shot = Screenshot(n, kW, kH, true);
    ASSERT_TRUE(shot);
    if (px(*shot, 199, 148) == 0xff0000) break;
  }
  for (auto [x0, y0, rgb] : {std::tuple{197, 146, 0xff0000}, std::tuple{205, 146, 0x0000ff}}) {
    for (int y = y0; y < y0 + 12; ++y) {
      for (int x1 = x0; x1 < x0 + 8; ++x1) {
        ASSERT_EQ(px(*shot, x1, y), rgb) << fmt::format("at {},{}", x1, y);
      }
    }
  }
  // Below the drawn rows the shape is clear: the desktop shows, within JPEG's error.
  const uint8_t* below = shot->Pixel(201, 160);
  EXPECT_LT(std::abs(below[0] - 0x20) + std::abs(below[1] - 0xc0) + std::abs(below[2] - 0x40), 36);
  // A screenshot without the word has no pointer on it.
  auto plain = Screenshot(99);
  ASSERT_TRUE(plain);
  EXPECT_NE(px(*plain, 199, 148), 0xff0000);
  EXPECT_LT(std::abs(plain->Pixel(199, 148)[1] - 0xc0), 24);

  // Another shape: the text beam of the cursor font.
  painter.FontCursor(152);
  EXPECT_TRUE(tech_->WaitForOutputFrom(&techAt, "\npointer ", 30s)) << tech_->Stdout();
  Quit(&at);
}

// A desktop painted before the agent starts and never drawn on again (a locked screen, a still
// document): every picture the technician gets shows it, in a second session of the same agent,
// on another monitor and after the layout changed.
TEST_F(X11SessionE2E, StillDesktopPaintedBeforeTheAgentReachesTheTechnician) {
  Xvfb x(kW, kH);
  // Two monitors side by side, the right one primary; a solid root colour and one rectangle on
  // each monitor, all before the agent starts.
  ASSERT_EQ(
      x.Tool("/usr/bin/xrandr", {"--setmonitor", "IZQ", "288/76x480/127+0+0", "none"}).exitCode, 0);
  ASSERT_EQ(
      x.Tool("/usr/bin/xrandr", {"--setmonitor", "*DER", "352/93x480/127+288+0", "none"}).exitCode,
      0);
  // Xvfb runs with -noreset, as a desktop session's server does: without it the server resets
  // to a black root when its last client (xsetroot here) leaves.
  auto root = x.Tool("/usr/bin/xsetroot", {"-solid", "#3070c0"});
  ASSERT_EQ(root.exitCode, 0) << root.err;
  {
    qd::testing::Painter painter(x.Display());
    painter.Fill(40, 100, 200, 120, 0xe0a020);
    painter.Fill(360, 300, 160, 100, 0x30c060);
  }
  const Rect bg{0, 0, 40, 100, 0x3070c0};
  // Screenshots until one of w × h shows every rectangle (a selection or a new layout takes
  // effect with one of the next pictures); a picture that stays black never does.
  int n = 0;
  auto shows = [&](int w, int h, const std::vector<Rect>& rects) {
    std::string seen = " (no picture of that size)";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // A round trip to the agent between two looks, so that they follow its pictures.
      tech_->WriteStdin("ping\n");
      size_t from = tech_->Stdout().size();
      if (!tech_->WaitForOutputFrom(&from, "pong rtt=", 30s)) break;
      const std::string path = dir_ + "/still" + std::to_string(++n) + ".png";
      tech_->WriteStdin("screenshot " + path + "\n");
      if (!tech_->WaitForOutput("saved " + path + " ", 30s)) break;
      if (tech_->Stdout().find(fmt::format("saved {} {}x{}\n", path, w, h)) == std::string::npos) {
        continue;
      }
      auto png = qd::testing::ReadPNG(path);
      if (!png) break;
      seen.clear();
      for (const auto& r : rects) {
        const double d = qd::testing::MeanDiff(*png, r);
        if (d >= 12.0) seen += fmt::format(" rect {},{} {:06x}: {:.1f}", r.x, r.y, r.rgb, d);
      }
      if (seen.empty()) return true;
    }
    ADD_FAILURE() << "never shown:" << seen << "\n" << tech_->Stderr() << agent_->Stderr();
    return false;
  };

  size_t at = 0;
  StartSession(x.Display(), &at);
  if (HasFatalFailure()) return;
  // The primary monitor: the right one, its rectangle at (72, 300) of the picture.
  EXPECT_TRUE(shows(352, 480, {{72, 300, 160, 100, 0x30c060}, {0, 0, 352, 280, 0x3070c0}}));

  // The other monitor, found in the agent's list (X lists the primary first).
  size_t from = tech_->Stdout().size();
  tech_->WriteStdin("monitors\n");
  ASSERT_TRUE(tech_->WaitForOutputFrom(&from, " 288x480+0+0 ", 30s)) << tech_->Stdout();
  std::smatch m;
  const std::string listed = tech_->Stdout().substr(0, from);
  ASSERT_TRUE(std::regex_search(listed, m, std::regex("monitor ([0-9]) 288x480\\+0\\+0 $")));
  tech_->WriteStdin("monitor " + std::string(m[1]) + "\n");
  EXPECT_TRUE(shows(288, 480, {{40, 100, 200, 120, 0xe0a020}, {0, 240, 288, 240, 0x3070c0}}));

  // The layout changes: one monitor over the whole screen.
  ASSERT_EQ(x.Tool("/usr/bin/xrandr", {"--delmonitor", "IZQ"}).exitCode, 0);
  ASSERT_EQ(x.Tool("/usr/bin/xrandr", {"--delmonitor", "DER"}).exitCode, 0);
  ASSERT_EQ(
      x.Tool("/usr/bin/xrandr", {"--setmonitor", "*TODO", "640/170x480/127+0+0", "none"}).exitCode,
      0);
  EXPECT_TRUE(shows(kW, kH, {{40, 100, 200, 120, 0xe0a020}, {360, 300, 160, 100, 0x30c060}, bg}));

  // A second session of the same agent: the picture is there again, though nothing was drawn.
  agent_->WriteStdin("q\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Terminando la sesión…\n", 30s)) << agent_->Stdout();
  ASSERT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
  ASSERT_TRUE(tech_->Wait(30s));
  JoinTech(&at);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(shows(kW, kH, {{40, 100, 200, 120, 0xe0a020}, {360, 300, 160, 100, 0x30c060}, bg}));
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
