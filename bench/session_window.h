// A measuring window over a technician's session: the picture's frames, its payload bitrate and
// losses, and the round trip of a ping probe (it travels as input does) sent at a fixed period.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tech/session.h"

namespace qd::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct sessionWindow {
  double secs = 0, fps = 0, kbps = 0;
  uint64_t lost = 0;
  std::vector<double> rtts;  // ms, the probes answered
  uint64_t unanswered = 0;   // probes without an answer within 2 s

  double p50() const { return percentile(rtts, 0.5); }
  double p95() const { return percentile(rtts, 0.95); }
};

// Probes the link once every period until stop() says so; the picture's figures over the same
// time.
inline sessionWindow measureWindow(tech::Session& s, const std::function<bool()>& stop,
                                   core::Duration period) {
  using namespace std::chrono_literals;
  sessionWindow w;
  const video::VideoStats v0 = s.Video().Stats();
  const auto t0 = core::SteadyClock::now();
  while (!stop()) {
    const auto next = core::SteadyClock::now() + period;
    auto rtt = s.Ping(core::Context::Background().WithTimeout(2s));
    if (rtt) {
      w.rtts.push_back(std::chrono::duration<double, std::milli>(*rtt).count());
    } else {
      ++w.unanswered;
    }
    std::this_thread::sleep_until(next);
  }
  const video::VideoStats v1 = s.Video().Stats();
  w.secs = std::chrono::duration<double>(core::SteadyClock::now() - t0).count();
  w.fps = static_cast<double>(v1.Frames - v0.Frames) / w.secs;
  w.kbps = 8.0 * static_cast<double>(v1.Bytes - v0.Bytes) / 1000.0 / w.secs;
  w.lost = v1.Lost - v0.Lost;
  return w;
}

// The running transfer's news as the session's dispatcher delivers them.
class transferWatch {
 public:
  void Handle(const transfer::Event& e) {
    std::lock_guard lock(mu_);
    const auto now = core::SteadyClock::now();
    if (e.Type == transfer::Event::kStarted) {
      started_ = now;
    } else if (e.Type == transfer::Event::kProgress) {
      bytes_ = e.Bytes;
    } else if (e.Type != transfer::Event::kOffered && e.Type != transfer::Event::kRequested) {
      ended_ = now;
      bytes_ = e.Type == transfer::Event::kDone ? e.Total : bytes_;
      outcome_ = e.Type == transfer::Event::kDone ? "done" : "ended";
      if (!e.Text.empty() && e.Type != transfer::Event::kDone) outcome_ += ": " + e.Text;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    started_.reset();
    ended_.reset();
    bytes_ = 0;
    outcome_.clear();
  }
  // Waits until the bytes begin to flow or the transfer ends without them.
  bool WaitStarted(core::Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return started_ || ended_; }) && started_.has_value();
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_.has_value();
  }
  // The file's throughput from its first byte to its verdict; 0 unless it was done.
  double Mbps() const {
    std::lock_guard lock(mu_);
    if (!started_ || !ended_ || outcome_ != "done") return 0;
    return 8.0 * static_cast<double>(bytes_) / 1e6 /
           std::chrono::duration<double>(*ended_ - *started_).count();
  }
  uint64_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::string Outcome() const {
    std::lock_guard lock(mu_);
    return outcome_.empty() ? "unfinished" : outcome_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::TimePoint> started_, ended_;
  uint64_t bytes_ = 0;
  std::string outcome_;
};

struct transferFigures {
  std::string outcome;  // "done", "ended: why" or "unfinished"
  uint64_t bytes = 0;
  double mbps = 0;  // the file's, from its first byte to its verdict; 0 unless done
  sessionWindow window;
};

// Starts a transfer with begin (then calls offered, when given) and measures it from its first
// byte to its verdict; fails when begin fails or no byte flowed within 2 minutes.
inline core::Result<transferFigures> measureTransfer(
    tech::Session& s, transferWatch& watch, const std::function<core::Result<uint32_t>()>& begin,
    core::Duration period, const std::function<void()>& offered = nullptr) {
  using namespace std::chrono_literals;
  watch.Reset();
  if (auto id = begin(); !id) return core::Fail(id.error());
  if (offered) offered();
  if (!watch.WaitStarted(120s)) {
    return core::Fail(core::Error("no byte flowed (" + watch.Outcome() + ")"));
  }
  const auto limit = core::SteadyClock::now() + 30min;
  transferFigures t;
  t.window = measureWindow(
      s, [&] { return watch.Ended() || core::SteadyClock::now() > limit; }, period);
  t.outcome = watch.Outcome();
  t.bytes = watch.Bytes();
  t.mbps = watch.Mbps();
  return t;
}

}  // namespace qd::bench
