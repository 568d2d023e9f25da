// The console's figures on a real network: joins a session with a support code (as qd-tech
// does), lets the picture settle, then for the measuring time prints frames per second, video
// kbit/s, the delay from a frame's capture to the picture drawn (median and 95th percentile)
// and the round trip of the input class (a ping payload, which travels with input ahead of
// video) every 100 ms while the video streams. bench/shaped_link.sh runs it in a namespace.
//
//   console_figures -server wss://IP:PORT/ws -ca CA.pem -code CODE [-seconds 20] [-relay]
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/flags.h"
#include "tech/session.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string hostOf(const std::string& url) {
  const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  core::FlagSet fs("console_figures");
  std::string server, caFile, code;
  int seconds = 20;
  bool relay = false;
  fs.String("server", &server, "", "the signalling URL, wss://IP:PORT/ws");
  fs.String("ca", &caFile, "", "the authority the server's certificate is signed by (PEM)");
  fs.String("code", &code, "", "the support code");
  fs.Int("seconds", &seconds, 20, "measuring time");
  fs.Bool("relay", &relay, "force the relay (no direct path)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto p = fs.Parse(args); !p || *p == core::FlagSet::kHelp || server.empty() || code.empty()) {
    fmt::print(stderr, "{}", fs.Usage());
    return 2;
  }
  std::ifstream in(caFile);
  const std::string ca((std::istreambuf_iterator<char>(in)), {});

  tech::JoinOptions opts;
  opts.Server = server;
  opts.Name = "bench";
  opts.Code = code;
  opts.Signal = signal::Settings{net::TLSConfig{hostOf(server), ca}};
  opts.Link.ForceRelay = relay;
  auto s =
      tech::Session::Join(core::Context::Background().WithTimeout(90s), std::move(opts), nullptr);
  if (!s) {
    fmt::print(stderr, "console: {}\n", s.error().Message());
    return 1;
  }
  fmt::print("session mode={}\n", (*s)->Mode());
  std::fflush(stdout);
  std::this_thread::sleep_for(5s);  // the first complete picture and the rate's first steps
  (*s)->Video().TakeDelays();
  const video::VideoStats v0 = (*s)->Video().Stats();
  fmt::print("measuring\n");
  std::fflush(stdout);
  const auto t0 = core::SteadyClock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::vector<double> input;
  uint64_t noAnswer = 0;
  while (core::SteadyClock::now() < end) {
    const auto next = core::SteadyClock::now() + 100ms;
    auto rtt = (*s)->Ping(core::Context::Background().WithTimeout(2s));
    if (rtt) {
      input.push_back(std::chrono::duration<double, std::milli>(*rtt).count());
    } else {
      ++noAnswer;
    }
    std::this_thread::sleep_until(next);
  }
  const double secs = std::chrono::duration<double>(core::SteadyClock::now() - t0).count();
  const video::VideoStats v1 = (*s)->Video().Stats();
  const std::vector<double> delays = (*s)->Video().TakeDelays();
  fmt::print(
      "figures mode={} fps={:.1f} kbps={:.0f} lost={} picture_median_ms={:.1f} "
      "picture_p95_ms={:.1f} pictures={} input_rtt_median_ms={:.1f} input_rtt_p95_ms={:.1f} "
      "probes={} unanswered={}\n",
      (*s)->Mode(), static_cast<double>(v1.Frames - v0.Frames) / secs,
      8.0 * static_cast<double>(v1.Bytes - v0.Bytes) / 1000.0 / secs, v1.Lost - v0.Lost,
      percentile(delays, 0.5), percentile(delays, 0.95), delays.size(), percentile(input, 0.5),
      percentile(input, 0.95), input.size(), noAnswer);
  std::fflush(stdout);
  (*s)->Close();
  return 0;
}
