// GDI capture under Wine next to the X11 capturer, both on one private 1920×1080 Xvfb: the median
// and 90th percentile wall time of one whole-frame capture (read and conversion to RGBA). The
// Windows side is the desktop probe's -bench mode; Wine's figure says how Wine's GDI performs on
// X, not how GDI performs on Windows.
//
//   capture_wine [FRAMES]
//
// Needs the windows preset's build and the Wine prefix that capture_wine_test makes
// (build/wine-prefix-monitors); its Wine server is stopped at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "capture/x11/x11_capturer.h"
#include "support/process.h"
#include "support/x11/xvfb.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  if (!std::filesystem::exists(QD_WINE_MONITORS_PREFIX "/.qd-ready") ||
      !std::filesystem::exists(QD_DESKTOP_PROBE)) {
    std::fprintf(stderr, "needs %s and the prefix %s (run capture_wine_test once)\n",
                 QD_DESKTOP_PROBE, QD_WINE_MONITORS_PREFIX);
    return 1;
  }
  qd::testing::Xvfb x(1920, 1080);
  qd::testing::Painter p(x.Display());
  for (int i = 0; i < 1920; i += 64) p.Fill(i, 0, 32, 1080, 0x102030 * (1 + i / 64 % 5));

  auto c = qd::capture::x11::X11Capturer::Open({.Display = x.Display(), .Damage = false});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i <= frames; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto img = (*c)->Capture();
    auto t1 = std::chrono::steady_clock::now();
    if (!img) return std::fprintf(stderr, "%s\n", img.error().Message().c_str()), 1;
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("x11-shm  1920x1080  median %.1f ms  p90 %.1f ms  (%d frames)\n", ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], frames);
  (*c)->Close();

  std::vector<std::string> env{"WINEPREFIX=" QD_WINE_MONITORS_PREFIX, "WINEARCH=win64",
                               "WINEDEBUG=-all,err+module",
                               "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + x.Display()};
  {
    qd::testing::Process k(QD_WINESERVER, {"-k"}, env);
    k.Wait(60s);
  }
  qd::testing::Process w(QD_WINE, {QD_DESKTOP_PROBE, "-bench", std::to_string(frames)}, env);
  w.CloseStdin();
  auto code = w.Wait(600s);
  std::istringstream out(w.Stdout());
  std::string word;
  int W = 0, H = 0;
  double median = 0, p90 = 0;
  bool ok = code == 0 && (out >> word >> W >> H >> median >> p90) && word == "bench";
  if (ok) {
    std::printf("gdi/wine %dx%d  median %.1f ms  p90 %.1f ms  (%d frames)\n", W, H, median, p90,
                frames);
  } else {
    std::fprintf(stderr, "the probe failed: %s%s\n", w.Stdout().c_str(), w.Stderr().c_str());
  }
  qd::testing::Process k(QD_WINESERVER, {"-k"}, env);
  k.Wait(60s);
  return ok ? 0 : 1;
}
