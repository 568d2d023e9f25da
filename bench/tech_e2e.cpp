// End-to-end figures of the technician's console on loopback: qd-server (in this process), the
// agent's streaming side (synthetic 1920×1080 source, the real sender) and the console's session
// in a child process of its own, so that its CPU time is the console's alone. Prints frames per
// second, kbit/s, console CPU per frame and the delay from a frame's capture to the console's
// framebuffer showing all of it (median and 95th percentile), for the normal and the full-motion
// picture.
//
//   tech_e2e [-seconds 10] [-fps 25] [-mode normal|full|both]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "capture/synthetic.h"
#include "core/defer.h"
#include "core/flags.h"
#include "core/select.h"
#include "loopback_server.h"
#include "signal/signal.h"
#include "tech/session.h"
#include "video/sender.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

struct Result {
  double fps = 0, kbps = 0, cpuMsPerFrame = 0, medianMs = 0, p95Ms = 0;
  uint64_t frames = 0, lost = 0;
  size_t samples = 0;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The console: joins, warms up, measures, and writes its figures to out.
int console(const std::string& url, const std::string& ca, const std::string& code, int seconds,
            int out) {
  tech::JoinOptions opts;
  opts.Server = url;
  opts.Name = "bench";
  opts.Code = code;
  opts.Signal = signal::Settings{net::TLSConfig{"localhost", ca}};
  auto s =
      tech::Session::Join(core::Context::Background().WithTimeout(60s), std::move(opts), nullptr);
  if (!s) {
    fmt::print(stderr, "console: {}\n", s.error().Message());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // first complete frame and rate settling
  (*s)->Video().TakeDelays();
  const video::VideoStats v0 = (*s)->Video().Stats();
  const double cpu0 = cpuSeconds();
  const auto t0 = core::SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double secs = std::chrono::duration<double>(core::SteadyClock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const video::VideoStats v1 = (*s)->Video().Stats();
  std::vector<double> delays = (*s)->Video().TakeDelays();
  Result r;
  r.frames = v1.Frames - v0.Frames;
  r.lost = v1.Lost - v0.Lost;
  r.fps = static_cast<double>(r.frames) / secs;
  r.kbps = 8.0 * static_cast<double>(v1.Bytes - v0.Bytes) / 1000.0 / secs;
  r.cpuMsPerFrame = r.frames ? 1000.0 * cpu / static_cast<double>(r.frames) : 0;
  r.medianMs = percentile(delays, 0.5);
  r.p95Ms = percentile(delays, 0.95);
  r.samples = delays.size();
  (*s)->Close();
  return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

std::optional<Result> agentSide(bool fullMotion, int fps, int seconds, int toChild, int fromChild);

std::string readAll(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// One measured session with the picture in this mode.
std::optional<Result> measure(bool fullMotion, int fps, int seconds) {
  // The console's process is forked before this one starts any task: it gets the server's
  // address, authority and the support code through a pipe, and sends its figures back.
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    const std::string msg = readAll(toChild[0]);
    const size_t a = msg.find('\n'), b = msg.find('\n', a + 1);
    if (a == std::string::npos || b == std::string::npos) _exit(1);
    _exit(console(msg.substr(0, a), msg.substr(b + 1), msg.substr(a + 1, b - a - 1), seconds,
                  fromChild[1]));
  }
  close(toChild[0]);
  close(fromChild[1]);
  auto result = agentSide(fullMotion, fps, seconds, toChild[1], fromChild[0]);
  close(fromChild[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

// qd-server and the agent's side; the console's process learns where to join through toChild.
std::optional<Result> agentSide(bool fullMotion, int fps, int seconds, int toChild, int fromChild) {
  qd::core::Defer closeTo([&] {
    if (toChild >= 0) close(toChild);
  });
  auto srv = bench::startLoopbackServer("tech-e2e");
  if (!srv) return std::nullopt;
  const std::string& url = srv->url;
  const signal::Settings settings{net::TLSConfig{"localhost", srv->caPEM}};
  auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(seconds + 60));
  auto sig = signal::Signal::Dial(ctx, url, &settings);
  if (!sig) return std::nullopt;
  auto reg = (*sig)->RegisterClientKeep(ctx, "bench-agent", "", "");
  if (!reg) return std::nullopt;

  const std::string msg = url + "\n" + reg->Code + "\n" + srv->caPEM;
  if (write(toChild, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
    return std::nullopt;
  }
  close(toChild);
  toChild = -1;
  std::optional<Result> out;
  if (auto req = (*sig)->WaitJoinRequest(ctx); req) {
    if (auto info = (*sig)->Approve(ctx); info && *info) {
      transport::Options o;
      o.IncludeLoopback = true;
      if (auto conn = (*sig)->Connect(ctx, **info, std::move(o)); conn) {
        capture::Synthetic src(1920, 1080);
        src.SetFullMotion(fullMotion);
        video::StreamConfig sc;
        sc.FPS = fps;
        sc.MaxPayload = 1200;
        auto sender = video::NewSender(src, **conn, sc);
        auto run = ctx.WithCancel();
        std::jthread streaming([&] { (void)sender->Run(run); });
        std::jthread dispatch([&] {
          for (;;) {
            auto p = (*conn)->Recv(run);
            if (!p) return;
            if (video::IsVideo(*p)) sender->HandleControl(*p);
          }
        });
        Result r;
        if (read(fromChild, &r, sizeof r) == sizeof r) out = r;
        run.Cancel();
      }
    }
  }
  (*sig)->Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  core::FlagSet fs("tech_e2e");
  int seconds = 10, fps = 25;
  std::string mode;
  fs.Int("seconds", &seconds, 10, "measuring time per mode");
  fs.Int("fps", &fps, 25, "the agent's frame rate");
  fs.String("mode", &mode, "both", "normal, full or both");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto p = fs.Parse(args); !p || *p == core::FlagSet::kHelp) {
    fmt::print(stderr, "{}", fs.Usage());
    return 2;
  }
  fmt::print("{:<12} {:>7} {:>9} {:>14} {:>12} {:>9} {:>8} {:>6}\n", "picture", "fps", "kbit/s",
             "CPU ms/frame", "median ms", "p95 ms", "samples", "lost");
  for (bool full : {false, true}) {
    if ((full && mode == "normal") || (!full && mode == "full")) continue;
    auto r = measure(full, fps, seconds);
    if (!r) {
      fmt::print(stderr, "{}: the session failed\n", full ? "full-motion" : "normal");
      return 1;
    }
    fmt::print("{:<12} {:>7.1f} {:>9.0f} {:>14.2f} {:>12.1f} {:>9.1f} {:>8} {:>6}\n",
               full ? "full-motion" : "normal", r->fps, r->kbps, r->cpuMsPerFrame, r->medianMs,
               r->p95Ms, r->samples, r->lost);
  }
  return 0;
}
