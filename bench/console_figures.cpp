// The console's figures on a real network: joins a session with a support code (as qd-tech
// does), lets the picture settle, then for the measuring time prints frames per second, video
// kbit/s, the delay from a frame's capture to the picture drawn (median and 95th percentile)
// and the round trip of the input class (a ping payload, which travels with input ahead of
// video) every 100 ms while the video streams. With -send and -fetch it then moves a file each
// way, one after the other, and prints the same figures over each transfer (from its first byte
// to its verdict) with the file's throughput. bench/shaped_link.sh runs it in a namespace.
//
//   console_figures -server wss://IP:PORT/ws -ca CA.pem -code CODE [-seconds 20] [-relay]
//                   [-send LOCAL_FILE] [-fetch AGENT_PATH -files FOLDER]
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/flags.h"
#include "session_window.h"
#include "tech/session.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

constexpr core::Duration kProbePeriod = 100ms;

std::string hostOf(const std::string& url) {
  const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

// One transfer started by begin, measured from its first byte to its verdict and printed;
// false when it did not end as done.
bool printTransfer(tech::Session& s, bench::transferWatch& watch, std::string_view dir,
                   const std::function<core::Result<uint32_t>()>& begin) {
  // The person answers first (bench/shaped_link.sh types it at the agent's console).
  const auto t = bench::measureTransfer(s, watch, begin, kProbePeriod, [&] {
    fmt::print("offered dir={}\n", dir);
    std::fflush(stdout);
  });
  if (!t) {
    fmt::print(stderr, "console: {}: {}\n", dir, t.error().Message());
    return false;
  }
  fmt::print(
      "transfer dir={} outcome={} bytes={} file_mbps={:.2f} fps={:.1f} kbps={:.0f} lost={} "
      "input_rtt_median_ms={:.1f} input_rtt_p95_ms={:.1f} probes={} unanswered={}\n",
      dir, t->outcome, t->bytes, t->mbps, t->window.fps, t->window.kbps, t->window.lost,
      t->window.p50(), t->window.p95(), t->window.rtts.size(), t->window.unanswered);
  std::fflush(stdout);
  return t->outcome == "done";
}

}  // namespace

int main(int argc, char** argv) {
  core::FlagSet fs("console_figures");
  std::string server, caFile, code, sendPath, fetchPath, filesDir;
  int seconds = 20;
  bool relay = false;
  fs.String("server", &server, "", "the signalling URL, wss://IP:PORT/ws");
  fs.String("ca", &caFile, "", "the authority the server's certificate is signed by (PEM)");
  fs.String("code", &code, "", "the support code");
  fs.Int("seconds", &seconds, 20, "measuring time");
  fs.Bool("relay", &relay, "force the relay (no direct path)");
  fs.String("send", &sendPath, "", "a local file to send to the agent after the video's window");
  fs.String("fetch", &fetchPath, "", "a file on the agent's side to fetch after that");
  fs.String("files", &filesDir, ".", "the folder fetched files are saved in");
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
  bench::transferWatch watch;
  auto joined = tech::Session::Join(core::Context::Background().WithTimeout(90s), std::move(opts),
                                    [&](const tech::SessionEvent& e) {
                                      if (e.Type == tech::SessionEvent::kFile) watch.Handle(e.File);
                                    });
  if (!joined) {
    fmt::print(stderr, "console: {}\n", joined.error().Message());
    return 1;
  }
  tech::Session& s = **joined;
  s.SetFilesFolder(filesDir);
  fmt::print("session mode={}\n", s.Mode());
  std::fflush(stdout);
  std::this_thread::sleep_for(5s);  // the first complete picture and the rate's first steps
  s.Video().TakeDelays();
  fmt::print("measuring\n");
  std::fflush(stdout);
  const auto end = core::SteadyClock::now() + std::chrono::seconds(seconds);
  const bench::sessionWindow w = bench::measureWindow(
      s, [&] { return core::SteadyClock::now() >= end; }, kProbePeriod);
  const std::vector<double> delays = s.Video().TakeDelays();
  fmt::print(
      "figures mode={} fps={:.1f} kbps={:.0f} lost={} picture_median_ms={:.1f} "
      "picture_p95_ms={:.1f} pictures={} input_rtt_median_ms={:.1f} input_rtt_p95_ms={:.1f} "
      "probes={} unanswered={}\n",
      s.Mode(), w.fps, w.kbps, w.lost, bench::percentile(delays, 0.5),
      bench::percentile(delays, 0.95), delays.size(), w.p50(), w.p95(), w.rtts.size(),
      w.unanswered);
  std::fflush(stdout);

  // The agent's announcement of its channels came long ago; 30 s only bounds a lost one.
  const auto announced = [] { return core::Context::Background().WithTimeout(30s); };
  bool ok = true;
  if (!sendPath.empty()) {
    ok = printTransfer(s, watch, "send", [&] { return s.SendFile(announced(), sendPath); });
  }
  if (!fetchPath.empty()) {
    ok =
        printTransfer(s, watch, "fetch", [&] { return s.FetchFile(announced(), fetchPath); }) && ok;
  }
  s.Close();
  return ok ? 0 : 1;
}
