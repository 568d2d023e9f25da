// Round-trip probes over the link and the delay report.
#include "agent/link_delay.h"

#include <algorithm>
#include <string_view>

#include "core/bytes.h"
#include "core/payload_kinds.h"

namespace qd::agent {

namespace {
constexpr std::string_view kPing = core::kinds::Ping;
constexpr std::string_view kPong = core::kinds::Pong;
}  // namespace

linkDelay::linkDelay(SendFn send, QueueFn queued, ReportFn report)
    : send_(std::move(send)), queued_(std::move(queued)), report_(std::move(report)) {
  window_.reserve(kRTTWindow);
}

void linkDelay::Run(const core::Context& ctx) {
  std::vector<uint8_t> ping(kPing.size() + 8);
  std::copy(kPing.begin(), kPing.end(), ping.begin());
  while (!ctx.Done().WaitFor(kProbeEvery)) {
    core::Duration network{};
    {
      std::lock_guard lock(mu_);
      const core::TimePoint now = core::SteadyClock::now();
      // A probe still unanswered has a round trip of at least its age: a queue that holds the
      // answers back must not look like a quiet one.
      std::optional<core::Duration> rtt = last_;
      for (const probe& pr : probes_) {
        if (pr.sent && (!rtt || now - *pr.sent > *rtt)) rtt = now - *pr.sent;
      }
      if (rtt && !window_.empty()) {
        network = std::max(core::Duration::zero(),
                           *rtt - *std::min_element(window_.begin(), window_.end()));
      }
      const uint64_t id = next_++;
      probes_[id % kOutstanding] = {id, now};
      core::PutU64(ping.data() + kPing.size(), id);
    }
    (void)send_(ping);  // a failed probe is the link's to notice
    report_(network + queued_());
  }
}

void linkDelay::HandlePong(std::span<const uint8_t> p) {
  if (p.size() != kPong.size() + 8 ||
      std::string_view(reinterpret_cast<const char*>(p.data()), kPong.size()) != kPong) {
    return;
  }
  const uint64_t id = core::GetU64(p.data() + kPong.size());
  const core::TimePoint now = core::SteadyClock::now();
  std::lock_guard lock(mu_);
  probe& pr = probes_[id % kOutstanding];
  if (pr.id != id || !pr.sent) return;
  const core::Duration rtt = now - *pr.sent;
  pr.sent.reset();
  last_ = rtt;
  if (window_.size() < kRTTWindow) {
    window_.push_back(rtt);
  } else {
    window_[windowPos_] = rtt;
    windowPos_ = (windowPos_ + 1) % kRTTWindow;
  }
}

std::optional<core::Duration> linkDelay::RTT() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace qd::agent
