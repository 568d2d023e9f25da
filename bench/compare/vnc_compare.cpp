// One run of the picture comparison against one server already serving the display: plays the
// scripted desktop, views it through the server with our own viewer, and prints per phase the
// bytes per second the viewer received, the PSNR of the viewer's picture against the true screen
// 1 s after motion stopped and at the end of the still pause, the server's CPU (one core =
// 100 %), and the updates per second that drew something while the scene moved.
//   vnc_compare -display :N -port P -viewer rfb|tiles -pid PID [-active S] [-still S] [-quality L]
//       [-dump DIR]   (DIR/<phase>-screen.ppm and DIR/<phase>-<viewer>.ppm at the end of each
//       phase)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/compare/scene.h"
#include "bench/compare/view.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int field = 3; field <= 15 && in >> tok; ++field) {
    if (field >= 14) ticks += std::atof(tok.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Over the red, green and blue bytes of two BGRX pictures of the same size.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i + c]) - double(b[i + c]);
      se += d * d;
    }
  }
  const double mse = se / (static_cast<double>(a.size()) / 4 * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void writePPM(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  for (size_t i = 0; i + 3 < bgrx.size(); i += 4) {
    const char rgb[3] = {static_cast<char>(bgrx[i + 2]), static_cast<char>(bgrx[i + 1]),
                         static_cast<char>(bgrx[i])};
    f.write(rgb, 3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, viewer = "rfb", dump;
  int port = 0, pid = 0, quality = 6;
  double active = 5, still = 2.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "-display")
      display = v;
    else if (k == "-port")
      port = std::atoi(v.c_str());
    else if (k == "-viewer")
      viewer = v;
    else if (k == "-pid")
      pid = std::atoi(v.c_str());
    else if (k == "-active")
      active = std::atof(v.c_str());
    else if (k == "-still")
      still = std::atof(v.c_str());
    else if (k == "-quality")
      quality = std::atoi(v.c_str());
    else if (k == "-dump")
      dump = v;
  }
  if (port == 0 || pid == 0) {
    std::fprintf(stderr, "usage: vnc_compare -display :N -port P -viewer rfb|tiles -pid PID\n");
    return 2;
  }
  qd::bench::Scene scene;
  if (std::string e = qd::bench::Scene::Open(display, scene); !e.empty()) {
    std::fprintf(stderr, "vnc_compare: %s\n", e.c_str());
    return 1;
  }
  auto view = viewer == "rfb" ? qd::bench::NewRFBView(quality) : qd::bench::NewTileView();
  if (std::string e = view->Start(port, scene.W(), scene.H()); !e.empty()) {
    std::fprintf(stderr, "vnc_compare: %s\n", e.c_str());
    return 1;
  }
  auto failed = [&] {
    const std::string e = view->Failure();
    if (!e.empty()) std::fprintf(stderr, "vnc_compare: viewer: %s\n", e.c_str());
    return !e.empty();
  };
  const auto frame = std::chrono::milliseconds(40);
  for (qd::bench::Phase p : qd::bench::kPhases) {
    scene.Begin(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the new desktop settles
    if (failed()) return 1;
    const uint64_t b0 = view->Bytes(), u0 = view->Updates();
    const double c0 = cpuSeconds(pid);
    const Clock::time_point t0 = Clock::now();
    const int steps = static_cast<int>(active * 25);
    for (int n = 0; n < steps; ++n) {
      std::this_thread::sleep_until(t0 + n * frame);
      scene.Step(p, n);
    }
    const Clock::time_point stop = t0 + steps * frame;
    const uint64_t moving = view->Updates() - u0;  // while the scene moved
    std::this_thread::sleep_until(stop + std::chrono::seconds(1));
    const double p1 = psnr(scene.Grab(), view->Picture());
    std::this_thread::sleep_until(
        stop + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(still)));
    const std::vector<uint8_t> truth = scene.Grab(), seen = view->Picture();
    const double pEnd = psnr(truth, seen);
    if (!dump.empty()) {
      const std::string base = dump + "/" + qd::bench::PhaseName(p);
      writePPM(base + "-screen.ppm", truth, scene.W(), scene.H());
      writePPM(base + "-" + viewer + ".ppm", seen, scene.W(), scene.H());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double bps = static_cast<double>(view->Bytes() - b0) / secs;
    const double cpu = 100 * (cpuSeconds(pid) - c0) / secs;
    if (failed()) return 1;
    std::printf("%s %.0f %.2f %.2f %.2f %.1f\n", qd::bench::PhaseName(p), bps, p1, pEnd, cpu,
                static_cast<double>(moving) / active);
    std::fflush(stdout);
  }
  return 0;
}
