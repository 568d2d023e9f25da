// The Windows capturer and injector under Wine on a private Xvfb with two monitors, one left of
// the primary: what an X client drew comes back pixel-exact through GDI, the monitor list and
// origins follow the X layout with the primary at desktop (0, 0), and a MouseMove in relative
// coordinates puts the X pointer at the same root position while CursorPos reports it.
//
// Wine lists monitors from Xinerama only with UseXRandR=N (its RandR path sees Xvfb's one output,
// not RandR 1.5 user monitors), and reads them once, when its server starts; so this test keeps a
// Wine prefix of its own with that setting and starts its server after the layout is set.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/process.h"
#include "support/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using qd::testing::Painter;
using qd::testing::Process;
using qd::testing::Xvfb;

// Wine's environment for this test's prefix and display.
std::vector<std::string> wineEnv(const std::string& display) {
  return {"WINEPREFIX=" QD_WINE_MONITORS_PREFIX, "WINEARCH=win64", "WINEDEBUG=-all,err+module",
          "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + display};
}

struct Ran {
  std::optional<int> code;
  std::string out, err;
};

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::string& display, std::chrono::milliseconds limit) {
  Process p(program, args, wineEnv(display));
  p.CloseStdin();
  auto code = p.Wait(limit);
  return {code, p.Stdout(), p.Stderr()};
}

// Makes the prefix once (a marker says it is complete): wineboot, then the Xinerama setting.
void ensurePrefix(const std::string& display) {
  namespace fs = std::filesystem;
  const fs::path prefix = QD_WINE_MONITORS_PREFIX;
  if (fs::exists(prefix / ".qd-ready")) return;
  fs::remove_all(prefix);
  fs::create_directories(prefix);
  auto boot = run(QD_WINE, {"wineboot", "-i"}, display, 300s);
  ASSERT_EQ(boot.code, 0) << boot.err;
  auto reg = run(QD_WINE,
                 {"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "UseXRandR", "/t",
                  "REG_SZ", "/d", "N", "/f"},
                 display, 120s);
  ASSERT_EQ(reg.code, 0) << reg.err;
  auto stop = run(QD_WINESERVER, {"-w"}, display, 60s);
  ASSERT_EQ(stop.code, 0);
  std::ofstream(prefix / ".qd-ready") << "";
}

// Ends this prefix's Wine server (and so every program of it) when the test ends.
struct StopWine {
  std::string display;
  ~StopWine() { run(QD_WINESERVER, {"-k"}, display, 60s); }
};

std::vector<std::vector<std::string>> lines(const std::string& out) {
  std::vector<std::vector<std::string>> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (!w.empty()) all.push_back(w);
  }
  return all;
}

TEST(GdiUnderWine, TwoMonitorsXClientPixelsAndPointer) {
  ASSERT_TRUE(std::filesystem::exists(QD_DESKTOP_PROBE))
      << QD_DESKTOP_PROBE << " is missing: build the windows preset";
  Xvfb x(3200, 1080);
  // LEFT (1280×1024) at root x 0, the primary MAIN (1920×1080) right of it.
  auto a = x.Tool("/usr/bin/xrandr", {"--setmonitor", "LEFT", "1280/338x1024/271+0+0", "none"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  auto b =
      x.Tool("/usr/bin/xrandr", {"--setmonitor", "*MAIN", "1920/508x1080/286+1280+0", "screen"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  ensurePrefix(x.Display());
  // A server of this prefix left by an interrupted run would hold the old layout.
  run(QD_WINESERVER, {"-k"}, x.Display(), 60s);
  StopWine stop{x.Display()};

  Painter p(x.Display());
  p.Fill(0, 0, 3200, 1080, 0x000000);
  p.Fill(100, 100, 50, 40, 0xFF0000);   // on LEFT
  p.Fill(1279, 1023, 1, 1, 0xABCDEF);   // LEFT's last pixel
  p.Fill(1580, 200, 20, 20, 0x123456);  // on MAIN
  p.Fill(3199, 1079, 1, 1, 0x00FF80);   // MAIN's last pixel
  p.Fill(200, 1050, 5, 5, 0x808080);    // below LEFT: only in the whole desktop

  auto r = run(QD_WINE,
               {QD_DESKTOP_PROBE, "100,100", "149,139", "1279,1023", "1580,200", "3199,1079",
                "200,1050", "-move", "1700,333"},
               x.Display(), 120s);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::vector<std::string> monitors, selects;
  std::map<std::string, std::string> pixels;  // "SEL X Y" → RRGGBBAA
  std::string cursor;
  for (const auto& w : lines(r.out)) {
    std::string rest;
    for (size_t i = 1; i < w.size(); ++i) rest += (i > 1 ? " " : "") + w[i];
    if (w[0] == "monitor") monitors.push_back(rest);
    if (w[0] == "select") selects.push_back(rest);
    if (w[0] == "pixel" && w.size() == 5) pixels[w[1] + " " + w[2] + " " + w[3]] = w[4];
    if (w[0] == "cursor") cursor = rest;
    EXPECT_NE(w[0], "error") << r.out;
  }
  EXPECT_EQ(monitors, (std::vector<std::string>{"0 1280 0 1920 1080 primary", "1 0 0 1280 1024 -"}))
      << r.out;
  EXPECT_EQ(selects, (std::vector<std::string>{
                         "-1 origin 0 0 size 3200 1080", "0 origin 1280 0 size 1920 1080",
                         "1 origin 0 0 size 1280 1024", "2 error capture: monitor 2 inexistente"}))
      << r.out;
  std::map<std::string, std::string> want{
      {"-1 100 100", "ff0000ff"},  {"-1 149 139", "ff0000ff"},   {"-1 1279 1023", "abcdefff"},
      {"-1 1580 200", "123456ff"}, {"-1 3199 1079", "00ff80ff"}, {"-1 200 1050", "808080ff"},
      {"0 1580 200", "123456ff"},  {"0 3199 1079", "00ff80ff"},  {"1 100 100", "ff0000ff"},
      {"1 149 139", "ff0000ff"},   {"1 1279 1023", "abcdefff"},
  };
  EXPECT_EQ(pixels, want) << r.out;

  // Relative coordinates are X root coordinates: the pointer is where the move said.
  EXPECT_EQ(cursor, "1700 333 visible") << r.out;
  auto* q =
      xcb_query_pointer_reply(p.Conn(), xcb_query_pointer(p.Conn(), p.Screen()->root), nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->root_x, 1700);
  EXPECT_EQ(q->root_y, 333);
  free(q);
}

}  // namespace
