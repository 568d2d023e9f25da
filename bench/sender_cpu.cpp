// Runs the video sender on the real clock for a while over the synthetic picture and reports its
// CPU time per frame (the whole process: capture, change detection, JPEG, packetization, pacing).
//
//   sender_cpu [seconds] [width] [height] [mode]
//   mode: motion (full motion, default rates), motion-free (full motion, no bitrate limit,
//         quality 70), desktop (the moving square and blinking bar, default rates)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "capture/synthetic.h"
#include "video/sender.h"

namespace {

// Stands in for the peer link: counts what it is given.
class NullConn final : public qd::video::Conn {
 public:
  qd::core::Status Send(std::span<const uint8_t> p) override {
    bytes += p.size();
    ++payloads;
    return {};
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> payloads{0};
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int w = argc > 2 ? std::atoi(argv[2]) : 1920;
  const int h = argc > 3 ? std::atoi(argv[3]) : 1080;
  const std::string mode = argc > 4 ? argv[4] : "motion";

  qd::capture::Synthetic syn(w, h);
  syn.SetFullMotion(mode != "desktop");
  NullConn conn;
  qd::video::StreamConfig cfg{.FPS = 25};
  if (mode == "motion-free") {
    cfg.StartBitrate = cfg.MaxBitrate = 1e10;
    cfg.InitialQuality = cfg.MinQuality = cfg.MaxQuality = 70;
  }
  auto sender = qd::video::NewSender(syn, conn, cfg);
  qd::core::Context ctx = qd::core::Context::Background().WithCancel();

  const std::clock_t cpu0 = std::clock();
  const auto wall0 = std::chrono::steady_clock::now();
  std::thread loop([&] { (void)sender->Run(ctx); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ctx.Cancel();
  loop.join();
  const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const auto s = sender->Stats();
  std::printf("mode %s %dx%d: %.1f s, %llu frames (%.1f fps), quality %d, scale %d\n", mode.c_str(),
              w, h, wall, static_cast<unsigned long long>(s.Frames), s.Frames / wall, s.Quality,
              s.Scale);
  std::printf("CPU %.3f s = %.1f %% of one core; %.2f ms CPU per frame; %.0f kB per frame; "
              "encode %.2f ms (smoothed)\n",
              cpu, 100 * cpu / wall, s.Frames ? 1000 * cpu / s.Frames : 0.0,
              s.Frames ? double(conn.bytes) / s.Frames / 1000 : 0.0, s.EncodeMs);
  return 0;
}
