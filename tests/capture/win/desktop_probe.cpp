// A Windows program for the tests and benchmarks that run on Linux: it opens the screen
// capturer (and with -move the injector) and prints what they see, so that a test that set up
// the X screen under Wine can check it. Output, one line each:
//   monitor INDEX X Y W H primary|-
//   select INDEX origin X Y size W H        (or: select INDEX error TEXT)
//   pixel INDEX X Y RRGGBBAA                (each point "x,y" of the arguments, in relative
//                                            coordinates, that the selected area contains)
//   cursor X Y visible|hidden               (with "-move X,Y": MouseMove there, then CursorPos
//                                            once it reports that place, or after 10 s)
// With "-bench N" it captures the primary monitor N times instead and prints
//   bench W H median_ms p90_ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/screen.h"
#include "input/platform_injector.h"

using qd::capture::AsMultiMonitor;

namespace {

int bench(qd::capture::Capturer& c, int n) {
  std::vector<double> ms;
  const qd::capture::RGBA* img = nullptr;
  for (int i = 0; i < n + 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Capture();
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::printf("error %s\n", r.error().Message().c_str());
      return 1;
    }
    img = *r;
    // The first capture also touches fresh memory: left out.
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("bench %d %d %.1f %.1f\n", img->W(), img->H(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto c = qd::capture::NewScreenCapturer();
  if (!c) {
    std::printf("error %s\n", c.error().Message().c_str());
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "-bench") == 0) return bench(**c, std::atoi(argv[2]));
  auto* mm = AsMultiMonitor(c->get());
  auto ms = mm->Monitors();
  for (const auto& m : ms) {
    std::printf("monitor %d %d %d %d %d %s\n", m.Index, m.X, m.Y, m.W, m.H,
                m.Primary ? "primary" : "-");
  }
  std::printf("selected %d\n", mm->Selected());
  for (int s = -1; s <= static_cast<int>(ms.size()); ++s) {
    auto st = mm->SelectMonitor(s);
    if (!st) {
      std::printf("select %d error %s\n", s, st.error().Message().c_str());
      continue;
    }
    auto r = (*c)->Capture();
    if (!r) {
      std::printf("select %d error %s\n", s, r.error().Message().c_str());
      continue;
    }
    const qd::capture::RGBA& img = **r;
    auto o = mm->Origin();
    std::printf("select %d origin %d %d size %d %d\n", s, o.X, o.Y, img.W(), img.H());
    for (int i = 1; i < argc; ++i) {
      int x = 0, y = 0;
      if (std::strcmp(argv[i - 1], "-move") == 0 || std::sscanf(argv[i], "%d,%d", &x, &y) != 2) {
        continue;
      }
      int px = x - o.X, py = y - o.Y;
      if (px < 0 || py < 0 || px >= img.W() || py >= img.H()) continue;
      const uint8_t* p = img.At(px, py);
      std::printf("pixel %d %d %d %02x%02x%02x%02x\n", s, x, y, p[0], p[1], p[2], p[3]);
    }
  }
  for (int i = 1; i + 1 < argc; ++i) {
    int x = 0, y = 0;
    if (std::strcmp(argv[i], "-move") != 0 || std::sscanf(argv[i + 1], "%d,%d", &x, &y) != 2) {
      continue;
    }
    auto inj = qd::input::NewInjector();
    if (!inj) {
      std::printf("error %s\n", inj.error().Message().c_str());
      return 1;
    }
    if (auto st = (*inj)->MouseMove(x, y); !st) {
      std::printf("error %s\n", st.error().Message().c_str());
      return 1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    qd::input::CursorPosition pos;
    do {
      pos = (*inj)->CursorPos();
      if (pos.X == x && pos.Y == y) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    std::printf("cursor %d %d %s\n", pos.X, pos.Y, pos.Visible ? "visible" : "hidden");
  }
  std::fflush(stdout);
  return 0;
}
