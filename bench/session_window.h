// A measuring window over a technician's session: the picture's frames, its payload bitrate and
// losses, and the round trip of a ping probe (it travels as input does) sent at a fixed period.
#pragma once

#include <algorithm>
#include <functional>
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

}  // namespace qd::bench
