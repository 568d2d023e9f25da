// The agent's end of a session built from the agent's real parts: the video sender on a source
// that changes only when the test says so, the input controller with a recording injector, the
// clipboard synchronisation, the monitor list and the "ping" answer, routed as the agent routes
// them. Optionally drops a share of the payloads in both directions.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/synthetic.h"
#include "channel/caps.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/payload_kinds.h"
#include "input/clipsync.h"
#include "input/controller.h"
#include "input/fakes.h"
#include "input/proto.h"
#include "transport/conn.h"
#include "video/proto.h"
#include "video/sender.h"

namespace qd::tech::testing {

// Drops each payload with probability p (seeded, so that a failure can be replayed).
class Dropper {
 public:
  Dropper(double p, uint32_t seed) : p_(p), rng_(seed) {}
  bool Drop() {
    std::lock_guard lock(mu_);
    return p_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p_;
  }

 private:
  double p_;
  std::mutex mu_;
  std::mt19937 rng_;
};

// The agent's sending side through the dropper.
class LossyConn final : public core::PayloadConn {
 public:
  LossyConn(transport::Conn& conn, Dropper& drop) : conn_(conn), drop_(drop) {}
  core::Status Send(std::span<const uint8_t> p) override {
    if (drop_.Drop()) return {};
    return conn_.Send(p);
  }

 private:
  transport::Conn& conn_;
  Dropper& drop_;
};

// The synthetic picture, frozen between steps: each Step advances the source by some frames (the
// square moves 12 pixels a frame) and every capture returns that picture until the next Step.
// Monitor choice passes through (and takes a step).
class SteppedSource final : public capture::Capturer, public capture::MultiMonitor {
 public:
  SteppedSource(int w, int h) : src_(w, h) { Step(); }
  void Step(int frames = 11) {
    auto pic = src_.Capture();
    for (int i = 1; i < frames; ++i) pic = src_.Capture();
    std::lock_guard lock(mu_);
    next_ = capture::RGBA((*pic)->W(), (*pic)->H());
    std::memcpy(next_.Pix(), (*pic)->Pix(), static_cast<size_t>(next_.Stride()) * next_.H());
    fresh_ = true;
  }
  // A copy of the picture that captures return from now on.
  capture::RGBA Current() {
    std::lock_guard lock(mu_);
    const capture::RGBA& p = fresh_ ? next_ : cur_;
    capture::RGBA out(p.W(), p.H());
    std::memcpy(out.Pix(), p.Pix(), static_cast<size_t>(p.Stride()) * p.H());
    return out;
  }
  core::Result<const capture::RGBA*> Capture() override {
    std::lock_guard lock(mu_);
    if (fresh_) {
      std::swap(cur_, next_);
      fresh_ = false;
    }
    return &cur_;
  }
  core::Status Close() override { return {}; }
  std::string Name() const override { return "synthetic"; }
  std::vector<capture::MonitorInfo> Monitors() override { return src_.Monitors(); }
  capture::Point Origin() override { return src_.Origin(); }
  core::Status SelectMonitor(int index) override {
    auto st = src_.SelectMonitor(index);
    if (st) Step();
    return st;
  }
  int Selected() override { return src_.Selected(); }
  void SetMotion(int edge) { src_.SetMotion(edge); }
  void SetFullMotion(bool on) { src_.SetFullMotion(on); }

 private:
  capture::Synthetic src_;
  std::mutex mu_;
  capture::RGBA cur_, next_;
  bool fresh_ = false;
};

struct AgentOptions {
  double Loss = 0;  // share of payloads dropped each way
  uint32_t Seed = 1;
  int FPS = 25;
  // Channels announced by the capability exchange; none: an agent that knows no capabilities.
  std::optional<uint32_t> Channels;
};

class AgentSide {
 public:
  AgentSide(transport::Conn& conn, int w, int h, AgentOptions opts = {})
      : conn_(conn), drop_(opts.Loss, opts.Seed), lossy_(conn, drop_), src_(w, h) {
    video::StreamConfig cfg;
    cfg.FPS = opts.FPS;
    cfg.MaxPayload = 1200;
    // A fixed target: loss reports cannot lower it, so the rate controller never falls back to
    // half resolution and the picture stays comparable with the source within JPEG error.
    cfg.StartBitrate = cfg.MinBitrate = cfg.MaxBitrate = 8'000'000;
    // No rolling refresh: what the console lacks must come back through its own requests.
    cfg.Encoder.RefreshPeriod = std::chrono::hours(24);
    cfg.Encoder.Workers = 1;
    sender_ = video::NewSender(src_, lossy_, cfg);
    injector_ = std::make_shared<input::testing::RecordingInjector>();
    input::ControllerConfig cc;
    cc.AllowControl = true;
    cc.MaxEventsPerSec = 1'000'000;
    cc.Bounds = [this] {
      auto st = sender_->Stats();
      return std::make_pair(st.Width, st.Height);
    };
    controller_ = input::NewController(injector_, lossy_, cc);
    clip_ = input::NewClipSync(lossy_, 1200, [this](std::string t) { (void)clips_.TrySend(t); });
    tasks_.emplace_back([this] { (void)sender_->Run(ctx_); });
    tasks_.emplace_back([this] { (void)controller_->Run(ctx_); });
    tasks_.emplace_back([this] { (void)clip_->Run(ctx_); });
    if (opts.Channels) {
      caps_ = std::make_unique<channel::Capabilities>(lossy_, *opts.Channels);
      tasks_.emplace_back([this] { caps_->Run(ctx_); });
    }
    tasks_.emplace_back([this] { dispatch(); });
    SendMonitors();
  }
  ~AgentSide() { Stop(); }

  void Stop() {
    ctx_.Cancel();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
    controller_->Close();
  }

  void SendMonitors() {
    std::vector<input::Monitor> list;
    for (const auto& m : src_.Monitors())
      list.push_back({m.Index, m.Name, m.X, m.Y, m.W, m.H, m.Primary});
    (void)conn_.Send(input::MarshalMonitors(list, src_.Selected()));
  }

  SteppedSource& Source() { return src_; }
  video::Sender& Sender() { return *sender_; }
  input::Controller& Controller() { return *controller_; }
  input::ClipSync& Clip() { return *clip_; }
  input::testing::RecordingInjector& Injector() { return *injector_; }
  core::Chan<std::string>& Clips() { return clips_; }
  transport::Conn& Link() { return conn_; }
  uint64_t Selections() const { return selections_.load(); }
  channel::Capabilities* Caps() { return caps_.get(); }
  uint64_t ListChunks() const { return listChunks_.load(); }

 private:
  void dispatch() {
    for (;;) {
      auto p = conn_.Recv(ctx_);
      if (!p) return;
      if (drop_.Drop()) continue;
      std::span<const uint8_t> b = *p;
      if (video::IsVideo(b)) {
        sender_->HandleControl(b);
      } else if (input::IsClip(b)) {
        clip_->Handle(b);
      } else if (input::IsInput(b)) {
        controller_->Handle(b);
      } else if (!b.empty() && b[0] == core::kinds::Capabilities) {
        if (caps_) caps_->Handle(b);
      } else if (!b.empty() && b[0] == core::kinds::ListChunk) {
        listChunks_++;  // this side lists nothing: the console should never ask
      } else if (input::IsSelectMonitor(b)) {
        if (auto idx = input::ParseSelectMonitor(b)) {
          (void)src_.SelectMonitor(*idx);
          selections_++;
          SendMonitors();
        }
      } else if (b.size() >= 4 &&
                 std::string_view(reinterpret_cast<const char*>(b.data()), 4) == "ping") {
        std::vector<uint8_t> pong(b.begin(), b.end());
        std::copy_n("pong", 4, pong.begin());
        (void)conn_.Send(pong);
      }
    }
  }

  transport::Conn& conn_;
  Dropper drop_;
  LossyConn lossy_;
  SteppedSource src_;
  std::unique_ptr<video::Sender> sender_;
  std::shared_ptr<input::testing::RecordingInjector> injector_;
  std::unique_ptr<input::Controller> controller_;
  std::unique_ptr<input::ClipSync> clip_;
  std::unique_ptr<channel::Capabilities> caps_;
  core::Chan<std::string> clips_{16};
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::atomic<uint64_t> selections_{0};
  std::atomic<uint64_t> listChunks_{0};
  std::vector<std::jthread> tasks_;
};

}  // namespace qd::tech::testing
