// The agent's idle cost on a static X screen: capture plus the encoder's change detection 25 times
// a second on a private 1920×1080 Xvfb, as the video sender does, reported as the share of one
// core this process used. Modes: without damage tracking, with it, and with it when the capturer's
// word that nothing was drawn spares the encoder's comparison (what the sender does).
//   capture_idle [seconds per mode, default 20]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/x11/x11_capturer.h"
#include "support/x11/xvfb.h"
#include "video/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int run(const std::string& display, const char* name, bool damage, bool useHint, int seconds) {
  auto c = qd::capture::x11::X11Capturer::Open({.Display = display, .Damage = damage});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  qd::video::Encoder enc({.Workers = 1});
  const auto tick = std::chrono::milliseconds(40);
  const int frames = seconds * 25;
  // The first frame is complete (every tile compressed): outside the measure.
  auto first = (*c)->Capture();
  if (!first || !enc.EncodeScaled((*first)->View(), false, 70, 1)) return 1;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now(), next = t0;
  for (int i = 0; i < frames; ++i) {
    auto img = (*c)->Capture();
    if (!img) {
      std::fprintf(stderr, "%s\n", img.error().Message().c_str());
      return 1;
    }
    const bool unchanged = useHint && (*c)->UnchangedSinceLast();
    if (!enc.EncodeScaled((*img)->View(), false, 70, 1, unchanged)) return 1;
    next += tick;
    std::this_thread::sleep_until(next);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  std::printf("%-34s %5d frames  %6.2f s  CPU %7.3f s  %6.3f %% of one core  screen reads %llu\n",
              name, frames, wall, cpu, 100.0 * cpu / wall,
              static_cast<unsigned long long>((*c)->Reads()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds < 1) seconds = 20;
  qd::testing::Xvfb x(1920, 1080);
  int rc = 0;
  rc |= run(x.Display(), "no damage tracking", false, false, seconds);
  rc |= run(x.Display(), "damage tracking", true, false, seconds);
  rc |= run(x.Display(), "damage tracking, comparison skipped", true, true, seconds);
  return rc;
}
