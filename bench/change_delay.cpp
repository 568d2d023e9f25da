// The delay from a drawing on an X screen to the console's framebuffer showing it: a private Xvfb,
// the X11 capturer and the real video sender on the real clock, and a video receiver fed
// directly (no link). A client fills a block in a new colour at random gaps; the time from the
// fill to the first frame end after which the receiver's picture has that colour is one sample.
// Prints the median and 95th percentile.
//
//   change_delay [-changes 60] [-fps 25] [-size 1280x720]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "capture/x11/x11_capturer.h"
#include "core/flags.h"
#include "support/x11/xvfb.h"
#include "video/receiver.h"
#include "video/sender.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

constexpr int kBlockX = 600, kBlockY = 300, kBlock = 64;

// Feeds the receiver and, while a colour is awaited, looks at the block after every frame end.
class watchConn final : public video::Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    rx_.Handle(p);
    if (p.empty() || p[0] != video::KindFrameEnd) return {};
    std::lock_guard lock(mu_);
    if (!want_) return {};
    rx_.Snapshot(img_);
    if (img_.W() <= kBlockX || img_.H() <= kBlockY) return {};
    const uint8_t* px = img_.At(kBlockX + kBlock / 2, kBlockY + kBlock / 2);
    const uint32_t rgb = *want_;
    auto near = [](int a, int b) { return std::abs(a - b) < 40; };
    if (near(px[0], (rgb >> 16) & 0xff) && near(px[1], (rgb >> 8) & 0xff) &&
        near(px[2], rgb & 0xff)) {
      want_.reset();
      seen_ = core::SteadyClock::now();
      cv_.notify_all();
    }
    return {};
  }
  void Await(uint32_t rgb) {
    std::lock_guard lock(mu_);
    want_ = rgb;
  }
  // The arrival time of the awaited colour, or nothing after the bound.
  std::optional<core::TimePoint> Arrival() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !want_; })) return std::nullopt;
    return seen_;
  }

 private:
  video::VideoReceiver rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint32_t> want_;
  core::TimePoint seen_{};
  capture::RGBA img_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 0, fps = 0;
  std::string size;
  core::FlagSet fs("change_delay");
  fs.Int("changes", &changes, 60, "drawings to time");
  fs.Int("fps", &fps, 25, "frame rate");
  fs.String("size", &size, "1280x720", "screen size WxH");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto p = fs.Parse(args); !p || *p == core::FlagSet::kHelp) {
    if (!p) std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return 2;
  }
  int w = 0, h = 0;
  if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2) return 2;
  testing::Xvfb x(w, h);
  testing::Painter painter(x.Display());
  painter.Fill(0, 0, w, h, 0x202020);
  capture::x11::Options opts;
  opts.Display = x.Display();
  auto cap = capture::x11::X11Capturer::Open(opts);
  if (!cap) {
    std::fprintf(stderr, "%s\n", cap.error().Message().c_str());
    return 1;
  }
  watchConn conn;
  video::StreamConfig cfg;
  cfg.FPS = fps;
  auto sender = video::NewSender(**cap, conn, cfg);
  core::Context ctx = core::Context::Background().WithCancel();
  std::jthread loop([&] { (void)sender->Run(ctx); });
  std::this_thread::sleep_for(3s);  // the first picture and its refinement

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(300, 700);
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    const uint32_t rgb = i % 2 == 0 ? 0xE02020 : 0x2020E0;
    conn.Await(rgb);
    const core::TimePoint drawn = core::SteadyClock::now();
    painter.Fill(kBlockX, kBlockY, kBlock, kBlock, rgb);
    auto at = conn.Arrival();
    if (!at) {
      std::fprintf(stderr, "change %d never arrived\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*at - drawn).count());
  }
  ctx.Cancel();
  loop.join();
  (void)(*cap)->Close();
  fmt::print(
      "{} changes on a {} screen at {} fps: delay to the console's picture median {:.1f} ms, "
      "95th percentile {:.1f} ms\n",
      changes, size, fps, percentile(ms, 0.5), percentile(ms, 0.95));
  return 0;
}
