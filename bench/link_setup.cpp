// The set-up time of a session's peer link on loopback: qd-server in this process, an agent end
// and a technician end on the project's signalling client. Each run registers, joins, approves and
// times both ends' Connect from the moment each got "session_started" until its link is up
// (STUN, the signals through the server, the punching). Prints the median, minimum and maximum
// of the slower end over the runs.
//
//   link_setup [-runs 10]
#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "core/flags.h"
#include "loopback_server.h"
#include "signal/signal.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

using Millis = std::chrono::duration<double, std::milli>;

// Connect on an approved session; the time it took, or nothing when it failed.
std::optional<double> timedConnect(signal::Signal& sig, const protocol::SessionInfo& info) {
  transport::Options o;
  o.IncludeLoopback = true;
  const auto start = core::SteadyClock::now();
  auto conn = sig.Connect(core::Context::Background().WithTimeout(30s), info, std::move(o));
  const double ms = Millis(core::SteadyClock::now() - start).count();
  if (!conn) {
    fmt::print(stderr, "connect: {}\n", conn.error().Message());
    return std::nullopt;
  }
  (*conn)->Close();
  return ms;
}

// One session; the slower end's set-up time.
std::optional<double> oneRun(const std::string& url, const signal::Settings& settings) {
  auto ctx = core::Context::Background().WithTimeout(30s);
  auto agent = signal::Signal::Dial(ctx, url, &settings);
  auto tech = signal::Signal::Dial(ctx, url, &settings);
  if (!agent || !tech) return std::nullopt;
  auto reg = (*agent)->RegisterClientKeep(ctx, "bench-agent", "", "");
  if (!reg) return std::nullopt;
  auto techSide = std::async(std::launch::async, [&]() -> std::optional<double> {
    auto info = (*tech)->Join(ctx, "bench-tech", reg->Code, "");
    if (!info) return std::nullopt;
    return timedConnect(**tech, *info);
  });
  std::optional<double> agentMs;
  if (auto req = (*agent)->WaitJoinRequest(ctx); req) {
    if (auto info = (*agent)->Approve(ctx); info && *info) agentMs = timedConnect(**agent, **info);
  }
  auto techMs = techSide.get();
  (*agent)->Close();
  (*tech)->Close();
  if (!agentMs || !techMs) return std::nullopt;
  return std::max(*agentMs, *techMs);
}

}  // namespace

int main(int argc, char** argv) {
  core::FlagSet fs("link_setup");
  int runs = 10;
  fs.Int("runs", &runs, 10,
         "sessions to set up (qd-server lets one address join 10 times at once)");
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed || runs < 1) {
    fmt::print(stderr, "{}", fs.Usage());
    return 2;
  }
  auto srv = bench::startLoopbackServer("link-setup");
  if (!srv) return 1;
  const signal::Settings settings{net::TLSConfig{"localhost", srv->caPEM}};
  const std::string url = srv->url;

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto r = oneRun(url, settings);
    if (!r) {
      fmt::print(stderr, "run {} failed\n", i + 1);
      continue;
    }
    ms.push_back(*r);
  }
  srv.reset();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  fmt::print("link set-up over {} sessions: median {:.1f} ms, min {:.1f} ms, max {:.1f} ms\n",
             ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
