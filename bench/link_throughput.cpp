// Payloads per second through a running peer link over loopback: two ends in this process, one
// or four sender threads sending 1200-byte payloads as fast as they can, one consumer. Prints
// the medians of several runs: payloads sent and received per second, payloads the receiving
// link dropped because its queue was full (the rest of the difference is lost in the kernel's
// socket buffers), and the share of CPU time spent outside the kernel (user time of the process
// against user + system: system time is mostly the sends and receives).
//
//   link_throughput [seconds per run = 2] [runs = 5]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/encoding.h"
#include "transport/establish.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

class Pipe final : public transport::Signaler {
 public:
  Pipe(core::Chan<std::string> in, core::Chan<std::string> out) : in_(in), out_(out) {}
  core::Status SendSignal(std::string_view json) override { return out_.Send(std::string(json)); }
  core::Result<std::string> RecvSignal(const core::Context& ctx) override { return in_.Recv(ctx); }

 private:
  core::Chan<std::string> in_, out_;
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Run {
  double sentPerSec, recvPerSec, queueDropsPerSec, userShare;
};

Run once(int senders, double secs) {
  core::Chan<std::string> a2b(16), b2a(16);
  Pipe pa(b2a, a2b), pb(a2b, b2a);
  auto session = [](const char* role) {
    return protocol::SessionInfo{.SessionID = "bench", .Role = role, .PunchKey = std::string(64, 'a')};
  };
  auto opts = [] {
    transport::Options o;
    o.IncludeLoopback = true;
    o.FilterCandidates = [](std::vector<std::string> c) {
      std::erase_if(c, [](const std::string& s) { return !s.starts_with("127.0.0.1:"); });
      return c;
    };
    return o;
  };
  auto ctx = core::Context::Background().WithTimeout(30s);
  auto other = std::async(std::launch::async, [&] { return transport::Establish(ctx, pb, session("operator"), opts()); });
  auto a = transport::Establish(ctx, pa, session("client"), opts());
  auto b = other.get();
  if (!a || !b) {
    std::fprintf(stderr, "setup failed: %s\n", (!a ? a.error() : b.error()).Message().c_str());
    std::exit(1);
  }
  auto& sender = **a;
  auto& receiver = **b;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, received{0};
  auto consumerCtx = core::Context::Background().WithCancel();
  std::jthread consumer([&] {
    while (receiver.Recv(consumerCtx)) received.fetch_add(1, std::memory_order_relaxed);
  });
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      std::vector<uint8_t> payload(transport::kMaxPayload, 0x5a);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (sender.Send(payload)) ++n;
      }
      sent.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  threads.clear();
  std::this_thread::sleep_for(100ms);  // let the last packets arrive
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  consumerCtx.Cancel();
  consumer.join();
  double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  return {double(sent) / elapsed, double(received) / elapsed, double(receiver.Dropped()) / elapsed,
          user / (user + sys)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("senders  sent/s      received/s  queue drops/s  user share of CPU   (medians of %d runs of %.1f s)\n",
              runs, secs);
  for (int senders : {1, 4}) {
    std::vector<double> s, r, d, u;
    for (int i = 0; i < runs; ++i) {
      Run x = once(senders, secs);
      s.push_back(x.sentPerSec);
      r.push_back(x.recvPerSec);
      d.push_back(x.queueDropsPerSec);
      u.push_back(x.userShare);
    }
    std::printf("%7d  %10.0f  %10.0f  %13.0f  %5.1f %%\n", senders, median(s), median(r), median(d), 100 * median(u));
  }
}
