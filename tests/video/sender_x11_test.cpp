// The sender over the real X11 capturer on a private Xvfb: a still screen is captured once per
// look instead of once per frame, and a drawing still reaches a real receiver.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "capture/x11/x11_capturer.h"
#include "support/x11/xvfb.h"
#include "video/receiver.h"
#include "video/sender.h"

namespace qd::video {
namespace {

using namespace std::chrono_literals;

// Hands every payload to the receiver, as a link without losses would.
class ReceiverConn final : public Conn {
 public:
  explicit ReceiverConn(VideoReceiver& rx) : rx_(rx) {}
  core::Status Send(std::span<const uint8_t> p) override {
    rx_.Handle(p);
    return {};
  }

 private:
  VideoReceiver& rx_;
};

// Polls cond until it holds or the bound passes; false then.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = core::SteadyClock::now() + 60s;
  while (!cond()) {
    if (core::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SenderX11, StillScreenIsNotCapturedEveryFrameAndADrawingArrives) {
  testing::Xvfb x(320, 240);
  testing::Painter painter(x.Display());
  painter.Fill(0, 0, 320, 240, 0x000000);
  auto cap = capture::x11::X11Capturer::Open({.Display = x.Display()});
  ASSERT_TRUE(cap) << cap.error().Message();
  VideoReceiver rx;
  ReceiverConn conn(rx);
  // Sent at the still-screen quality from the first frame: nothing is left to refine.
  auto sender = NewSender(
      **cap, conn, {.FPS = 25, .StartBitrate = 1e9, .MaxBitrate = 1e9, .InitialQuality = 85});
  core::Context ctx = core::Context::Background().WithCancel();
  std::jthread loop([&] { (void)sender->Run(ctx); });
  ASSERT_TRUE(eventually([&] { return rx.Stats().Frames >= 1; }));

  // A still while: a loop at the frame rate would capture about 37 times, a sleeping one once
  // per look (a second).
  const uint64_t before = sender->Stats().Frames;
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(sender->Stats().Frames - before, 3u) << "captures of a still screen";

  painter.Fill(100, 50, 20, 10, 0xFF0000);
  capture::RGBA img;
  EXPECT_TRUE(eventually([&] {
    if (!rx.Snapshot(img) || img.W() != 320) return false;
    const uint8_t* p = img.At(110, 55);
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
  })) << "the drawing reached the receiver";

  ctx.Cancel();
  loop.join();
  EXPECT_TRUE((*cap)->Close());
}

}  // namespace
}  // namespace qd::video
