// The X11 capturer on a private Xvfb: pixels exactly as another client drew them, one and two
// monitors (one left of the primary), the whole desktop, layout changes, damage gating, every
// pixel transport, and a display that goes away.
#include "capture/x11/x11_capturer.h"

#include <gtest/gtest.h>

#include <array>

#include "capture/screen.h"
#include "core/x11/xcb_conn.h"
#include "support/x11/xvfb.h"

namespace qd::capture {
void PrintTo(const MonitorInfo& m, std::ostream* os) {
  *os << m.Index << " " << m.Name << " " << m.X << "," << m.Y << " " << m.W << "x" << m.H
      << (m.Primary ? " primary" : "");
}
}  // namespace qd::capture

namespace qd::capture::x11 {
namespace {

using testing::Painter;
using testing::Xvfb;
using Px = std::array<int, 4>;

Px pixel(const RGBA& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

std::unique_ptr<X11Capturer> open(const Xvfb& x, Options o = {}) {
  o.Display = x.Display();
  auto c = X11Capturer::Open(o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

const RGBA& capture(X11Capturer& c) {
  auto r = c.Capture();
  if (!r) ADD_FAILURE() << r.error().Message();
  static const RGBA empty;
  return r ? **r : empty;
}

// Two 800×600 monitors: LEFT at x=0 and the primary MAIN at x=800.
void twoMonitors(const Xvfb& x) {
  auto a = x.Tool("/usr/bin/xrandr", {"--setmonitor", "LEFT", "800/211x600/159+0+0", "none"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  auto b = x.Tool("/usr/bin/xrandr", {"--setmonitor", "*MAIN", "800/211x600/159+800+0", "screen"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
}

int indexWithX(const std::vector<MonitorInfo>& ms, int x) {
  for (const auto& m : ms) {
    if (m.X == x) return m.Index;
  }
  return -2;
}

TEST(X11Capture, OneMonitorPixelExactWithEveryTransport) {
  Xvfb x(320, 240);
  Painter p(x.Display());
  p.Fill(0, 0, 320, 240, 0x000000);
  p.Fill(10, 20, 30, 40, 0xFF0000);
  p.Fill(100, 100, 1, 1, 0x123456);
  p.Fill(319, 239, 1, 1, 0x00FF80);
  for (Transport t : {Transport::Memfd, Transport::SysV, Transport::GetImage}) {
    SCOPED_TRACE(static_cast<int>(t));
    auto c = open(x, {.Best = t});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->InUse(), t);
    EXPECT_EQ(c->Name(), "x11-shm");
    std::vector<MonitorInfo> want{{0, "Monitor 1", 0, 0, 320, 240, true}};
    EXPECT_EQ(c->Monitors(), want);
    EXPECT_EQ(c->Selected(), 0);
    EXPECT_EQ(c->Origin(), (Point{0, 0}));
    const RGBA& img = capture(*c);
    ASSERT_EQ(img.W(), 320);
    ASSERT_EQ(img.H(), 240);
    EXPECT_EQ(pixel(img, 10, 20), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(img, 39, 59), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(img, 40, 60), (Px{0, 0, 0, 255}));
    EXPECT_EQ(pixel(img, 100, 100), (Px{0x12, 0x34, 0x56, 255}));
    EXPECT_EQ(pixel(img, 319, 239), (Px{0, 255, 0x80, 255}));
    for (int y = 0; y < img.H(); ++y) {
      for (int i = 0; i < img.W(); ++i) ASSERT_EQ(img.At(i, y)[3], 255);
    }
    // The same picture object, refreshed.
    p.Fill(10, 20, 1, 1, 0x0000FF);
    auto again = c->Capture();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, &img);
    EXPECT_EQ(pixel(img, 10, 20), (Px{0, 0, 255, 255}));
    p.Fill(10, 20, 1, 1, 0xFF0000);
    EXPECT_TRUE(c->Close().has_value());
    EXPECT_FALSE(c->Capture().has_value());
  }
}

TEST(X11Capture, TwoMonitorsWithOneLeftOfThePrimary) {
  Xvfb x(1600, 600);
  ASSERT_NO_FATAL_FAILURE(twoMonitors(x));
  Painter p(x.Display());
  p.Fill(0, 0, 800, 600, 0x00FF00);    // left monitor green
  p.Fill(800, 0, 800, 600, 0x0000FF);  // primary blue
  p.Fill(805, 7, 1, 1, 0xFFFFFF);
  auto c = open(x);
  ASSERT_TRUE(c);
  auto ms = c->Monitors();
  ASSERT_EQ(ms.size(), 2u);
  int left = indexWithX(ms, 0), main = indexWithX(ms, 800);
  ASSERT_GE(left, 0);
  ASSERT_GE(main, 0);
  EXPECT_EQ(ms[left],
            (MonitorInfo{left, fmt::format("Monitor {}", left + 1), 0, 0, 800, 600, false}));
  EXPECT_EQ(ms[main],
            (MonitorInfo{main, fmt::format("Monitor {}", main + 1), 800, 0, 800, 600, true}));

  // The primary is selected at opening; its origin is the left monitor's width.
  EXPECT_EQ(c->Selected(), main);
  EXPECT_EQ(c->Origin(), (Point{800, 0}));
  const RGBA* img = &capture(*c);
  ASSERT_EQ(img->W(), 800);
  EXPECT_EQ(pixel(*img, 0, 0), (Px{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*img, 5, 7), (Px{255, 255, 255, 255}));

  // The picture lives until the next capture, even across a switch to another size.
  ASSERT_TRUE(c->SelectMonitor(-1).has_value());
  EXPECT_EQ(img->W(), 800);
  EXPECT_EQ(pixel(*img, 5, 7), (Px{255, 255, 255, 255}));
  EXPECT_EQ(c->Selected(), -1);
  EXPECT_EQ(c->Origin(), (Point{0, 0}));
  img = &capture(*c);
  ASSERT_EQ(img->W(), 1600);
  ASSERT_EQ(img->H(), 600);
  EXPECT_EQ(pixel(*img, 799, 599), (Px{0, 255, 0, 255}));
  EXPECT_EQ(pixel(*img, 800, 0), (Px{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*img, 805, 7), (Px{255, 255, 255, 255}));

  ASSERT_TRUE(c->SelectMonitor(left).has_value());
  EXPECT_EQ(c->Origin(), (Point{0, 0}));
  img = &capture(*c);
  ASSERT_EQ(img->W(), 800);
  EXPECT_EQ(pixel(*img, 799, 0), (Px{0, 255, 0, 255}));
  EXPECT_TRUE(c->SelectMonitor(left).has_value());  // the current one: nothing to do

  for (int bad : {2, -2}) {
    auto st = c->SelectMonitor(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), fmt::format("capture: monitor {} inexistente", bad));
  }
  EXPECT_EQ(c->Selected(), left);
}

TEST(X11Capture, LayoutChangesArePickedUpAtTheNextCapture) {
  Xvfb x(1600, 600);
  ASSERT_NO_FATAL_FAILURE(twoMonitors(x));
  Painter p(x.Display());
  p.Fill(0, 0, 800, 600, 0x00FF00);
  p.Fill(800, 0, 800, 600, 0x0000FF);
  auto c = open(x);
  ASSERT_TRUE(c);
  int left = indexWithX(c->Monitors(), 0);
  ASSERT_TRUE(c->SelectMonitor(left).has_value());
  ASSERT_EQ(pixel(capture(*c), 0, 0), (Px{0, 255, 0, 255}));

  // The selected monitor disappears (no RandR event under Xvfb): the primary takes its place.
  auto del = x.Tool("/usr/bin/xrandr", {"--delmonitor", "LEFT"});
  ASSERT_EQ(del.exitCode, 0) << del.err;
  const RGBA& img = capture(*c);
  ASSERT_EQ(c->Monitors().size(), 1u);
  EXPECT_EQ(c->Monitors()[0].X, 800);
  EXPECT_EQ(c->Selected(), 0);
  EXPECT_EQ(c->Origin(), (Point{800, 0}));
  EXPECT_EQ(img.W(), 800);
  EXPECT_EQ(pixel(img, 0, 0), (Px{0, 0, 255, 255}));

  // A new monitor appears: listed at the next capture, the selection stays.
  auto add = x.Tool("/usr/bin/xrandr", {"--setmonitor", "TOP", "400/100x300/80+0+0", "none"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  capture(*c);
  EXPECT_EQ(c->Monitors().size(), 2u);
  EXPECT_EQ(c->Origin(), (Point{800, 0}));
}

TEST(X11Capture, ScreenSizeChangeGivesAPictureOfTheNewSize) {
  Xvfb x(640, 480);
  auto c = open(x);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SelectMonitor(-1).has_value());
  ASSERT_EQ(capture(*c).W(), 640);
  // Xvfb resizes the root window even though its one output keeps its size (xrandr then
  // complains about the output, hence no check of its exit code).
  x.Tool("/usr/bin/xrandr", {"--fb", "400x300"});
  Painter p(x.Display());
  p.Fill(0, 0, 400, 300, 0xFF00FF);
  const RGBA& img = capture(*c);
  EXPECT_EQ(img.W(), 400);
  EXPECT_EQ(img.H(), 300);
  EXPECT_EQ(pixel(img, 399, 299), (Px{255, 0, 255, 255}));
}

TEST(X11Capture, DamageGatesReading) {
  Xvfb x(1600, 600);
  ASSERT_NO_FATAL_FAILURE(twoMonitors(x));
  Painter p(x.Display());
  p.Fill(0, 0, 1600, 600, 0x000000);
  auto c = open(x);
  ASSERT_TRUE(c);
  // The sender finds the change knowledge through the capture interface.
  ChangeHint* hint = AsChangeHint(c.get());
  ASSERT_NE(hint, nullptr);
  const RGBA* first = &capture(*c);
  uint64_t reads = c->Reads();
  EXPECT_EQ(reads, 1u);
  EXPECT_FALSE(hint->UnchangedSinceLast()) << "a first picture";

  // Nothing drawn: the previous picture, no read.
  for (int i = 0; i < 5; ++i) {
    auto r = c->Capture();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, first);
    EXPECT_TRUE(hint->UnchangedSinceLast());
  }
  EXPECT_EQ(c->Reads(), reads);

  // Drawing on the other monitor only: still nothing to read for the primary.
  p.Fill(10, 10, 5, 5, 0xFFFFFF);
  capture(*c);
  EXPECT_EQ(c->Reads(), reads);
  EXPECT_TRUE(hint->UnchangedSinceLast());

  // One pixel on the captured monitor shows at the next capture.
  p.Fill(800 + 123, 45, 1, 1, 0xFF0000);
  const RGBA& img = capture(*c);
  EXPECT_EQ(c->Reads(), reads + 1);
  EXPECT_FALSE(hint->UnchangedSinceLast());
  EXPECT_EQ(pixel(img, 123, 45), (Px{255, 0, 0, 255}));
  EXPECT_EQ(pixel(img, 124, 45), (Px{0, 0, 0, 255}));

  // A monitor switch reads at once.
  ASSERT_TRUE(c->SelectMonitor(-1).has_value());
  EXPECT_EQ(pixel(capture(*c), 10, 10), (Px{255, 255, 255, 255}));
  EXPECT_EQ(c->Reads(), reads + 2);
  EXPECT_FALSE(hint->UnchangedSinceLast()) << "another area";
  capture(*c);
  EXPECT_TRUE(hint->UnchangedSinceLast());

  // Without damage tracking every capture reads.
  auto plain = open(x, {.Damage = false});
  ASSERT_TRUE(plain);
  capture(*plain);
  capture(*plain);
  EXPECT_EQ(plain->Reads(), 2u);
  EXPECT_FALSE(plain->UnchangedSinceLast()) << "without damage it cannot know";
}

TEST(X11Capture, DisplayGoneGivesErrorsNotAnExit) {
  Xvfb x(320, 240);
  auto c = open(x);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Capture().has_value());
  x.Kill();
  for (int i = 0; i < 3; ++i) {
    auto r = c->Capture();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), core::x11::ErrDisplayGone)) << r.error().Message();
  }
  EXPECT_EQ(c->Monitors().size(), 1u);
  EXPECT_TRUE(c->Close().has_value());
}

TEST(X11Capture, MissingDisplayIsAClearError) {
  auto c = X11Capturer::Open({.Display = ":9999"});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find(":9999"), std::string::npos) << c.error().Message();

  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto f = NewScreenCapturer();
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "capture: pantalla X: la variable DISPLAY no está definida");
}

TEST(X11Capture, FactoryOpensTheDisplayOfTheEnvironment) {
  Xvfb x(200, 100);
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  setenv("DISPLAY", x.Display().c_str(), 1);
  auto f = NewScreenCapturer();
  if (saved) {
    setenv("DISPLAY", keep.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->Name(), "x11-shm");
  ASSERT_NE(AsMultiMonitor(f->get()), nullptr);
  auto img = (*f)->Capture();
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->W(), 200);
}

}  // namespace
}  // namespace qd::capture::x11
