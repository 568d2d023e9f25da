// A link emulator for the benches on a kernel without netem: a TUN device in each of two network
// namespaces, and IP packets moved between them in both directions with a fixed one-way delay, a
// rate (a packet starts leaving once the one before it has left, and takes its size over the
// rate), a drop-tail queue in front of the rate (a packet that would make the bytes waiting
// exceed the limit is dropped, as a router does) and optional random loss. The devices exist
// while the program runs; it prints "ready" once both do, and its counters when SIGINT or
// SIGTERM ends it (a packet written while the other device is still down counts as a write error).
//
//   wire [-delay MS] [-rate RATE] [-queue LIMIT] [-loss PERCENT] NS_A DEV_A NS_B DEV_B
//
// NS is a namespace's name (under /run/netns) or path. RATE is bits per second with an optional
// kbit/mbit/gbit suffix (0, the default, is no rate); LIMIT is bytes (k and m suffixes) or a time
// at the rate ("200ms", the default). The delay may have a fraction (0.5).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos kMilli = 1'000'000, kSecond = 1'000'000'000;
constexpr size_t kMaxPacket = 65536;
constexpr size_t kMaxInFlight = 100'000;  // packets held per direction, whatever the rate

Nanos now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos(t.tv_sec) * kSecond + t.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "wire: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A number with an optional suffix from the table, e.g. "10mbit" or "64k".
double scaled(const std::string& text,
              std::initializer_list<std::pair<const char*, double>> units) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used > 0 && value >= 0) {
    std::string unit = text.substr(used);
    for (auto [name, factor] : units) {
      if (unit == name) return value * factor;
    }
  }
  std::fprintf(stderr, "wire: cannot read '%s'\n", text.c_str());
  std::exit(2);
}

struct Options {
  Nanos delay = 0;
  double rate = 0;  // bits per second, 0 for none
  std::string queue = "200ms";
  double loss = 0;  // a fraction
  std::string nsA, devA, nsB, devB;
  size_t queueBytes = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "-delay" && hasValue) {
      o.delay = Nanos(scaled(argv[++i], {{"", 1}, {"ms", 1}}) * kMilli);
    } else if (a == "-rate" && hasValue) {
      o.rate =
          scaled(argv[++i], {{"", 1}, {"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}});
    } else if (a == "-queue" && hasValue) {
      o.queue = argv[++i];
    } else if (a == "-loss" && hasValue) {
      o.loss = scaled(argv[++i], {{"", 1}, {"%", 1}}) / 100;
    } else if (a.starts_with("-")) {
      rest.clear();
      break;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 4 || o.loss > 1) {
    std::fprintf(stderr,
                 "usage: wire [-delay MS] [-rate RATE] [-queue BYTES|TIMEms] [-loss PERCENT] NS_A "
                 "DEV_A NS_B DEV_B\n");
    std::exit(2);
  }
  o.nsA = rest[0], o.devA = rest[1], o.nsB = rest[2], o.devB = rest[3];
  if (o.queue.ends_with("ms")) {
    o.queueBytes = size_t(scaled(o.queue, {{"ms", 1}}) / 1e3 * o.rate / 8);
  } else {
    o.queueBytes = size_t(scaled(o.queue, {{"", 1}, {"k", 1024}, {"m", 1024 * 1024}}));
  }
  o.queueBytes = std::max(o.queueBytes, size_t(3000));  // room for a full-size packet or two
  return o;
}

// Opens a TUN device (IP packets, no header of its own) inside the namespace at path or name.
int openTun(const std::string& ns, const std::string& dev) {
  std::string path = ns.find('/') == std::string::npos ? "/run/netns/" + ns : ns;
  int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) fail("open " + path);
  if (setns(nsFd, CLONE_NEWNET) != 0) fail("enter " + path);
  close(nsFd);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open /dev/net/tun");
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (dev.size() >= sizeof req.ifr_name) {
    errno = ENAMETOOLONG;
    fail("device " + dev);
  }
  std::memcpy(req.ifr_name, dev.c_str(), dev.size());
  if (ioctl(fd, TUNSETIFF, &req) != 0) fail("create " + dev + " in " + path);
  return fd;
}

struct Packet {
  Nanos due;
  std::vector<uint8_t> bytes;
};

// One direction of the link: packets read from `in` wait their turn at the rate, then the delay,
// then are written to `out`.
struct Direction {
  std::string name;
  int in = -1, out = -1;
  std::deque<Packet> line;  // in the order they leave: the rate and the delay keep it sorted
  Nanos lastDone = 0;       // when the last accepted packet finishes leaving at the rate
  uint64_t packets = 0, bytes = 0, queueDrops = 0, lossDrops = 0, writeErrors = 0;
  uint64_t late = 0;  // packets written more than a millisecond after their time
  Nanos lateSum = 0, lateMax = 0;

  void accept(const Options& o, std::mt19937_64& rng, std::vector<uint8_t> packet, Nanos t) {
    double serialise = o.rate > 0 ? double(packet.size()) * 8 * kSecond / o.rate : 0;
    double backlog =
        o.rate > 0 ? double(std::max<Nanos>(lastDone - t, 0)) * o.rate / 8 / kSecond : 0;
    bool full = o.rate > 0 && backlog + double(packet.size()) > double(o.queueBytes);
    if (full || line.size() >= kMaxInFlight) {
      queueDrops++;
      return;
    }
    if (o.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < o.loss) {
      lossDrops++;
      return;
    }
    lastDone = std::max(lastDone, t) + Nanos(serialise);
    line.push_back({lastDone + o.delay, std::move(packet)});
  }

  // Reads what `in` holds (a bounded burst, so the other direction gets its turn).
  void readBurst(const Options& o, std::mt19937_64& rng) {
    std::vector<uint8_t> buf(kMaxPacket);
    for (int i = 0; i < 64; i++) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) fail("read " + name);
      accept(o, rng, std::vector<uint8_t>(buf.begin(), buf.begin() + n), now());
    }
  }

  void writeDue(Nanos t) {
    while (!line.empty() && line.front().due <= t) {
      const Packet& p = line.front();
      if (write(out, p.bytes.data(), p.bytes.size()) == ssize_t(p.bytes.size())) {
        packets++;
        bytes += p.bytes.size();
      } else {
        writeErrors++;  // the device is down or the kernel refused the packet
      }
      Nanos lateBy = t - p.due;
      lateSum += lateBy;
      lateMax = std::max(lateMax, lateBy);
      late += lateBy > kMilli;
      line.pop_front();
    }
  }

  void report() const {
    uint64_t timed = packets + writeErrors;
    std::printf(
        "wire %s: %llu packets, %llu bytes, dropped %llu (queue full) %llu (loss), %llu write "
        "errors; "
        "late by %.3f ms mean, %.3f ms max, %llu over 1 ms\n",
        name.c_str(), (unsigned long long)packets, (unsigned long long)bytes,
        (unsigned long long)queueDrops, (unsigned long long)lossDrops,
        (unsigned long long)writeErrors, timed ? double(lateSum) / double(timed) / kMilli : 0.0,
        double(lateMax) / kMilli, (unsigned long long)late);
  }
};

volatile sig_atomic_t stopping = 0;

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  int a = openTun(o.nsA, o.devA), b = openTun(o.nsB, o.devB);
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake at the packet's time, not up to 50 µs after it
  // Ahead of the programs under test on a busy machine when allowed: the loop sleeps between
  // packets, and its bursts are bounded.
  sched_param realtime{.sched_priority = 10};
  bool isRealtime = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;

  // SIGINT and SIGTERM arrive only inside ppoll, so none is lost between a check and the wait.
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Direction dirs[2];
  dirs[0].name = o.devA + "->" + o.devB, dirs[0].in = a, dirs[0].out = b;
  dirs[1].name = o.devB + "->" + o.devA, dirs[1].in = b, dirs[1].out = a;
  std::mt19937_64 rng(1);
  std::printf("ready %s %s: delay %.3f ms, rate %.0f bit/s, queue %zu bytes, loss %.2f %%%s\n",
              o.devA.c_str(), o.devB.c_str(), double(o.delay) / kMilli, o.rate, o.queueBytes,
              o.loss * 100, isRealtime ? ", real-time priority" : "");
  std::fflush(stdout);

  while (!stopping) {
    Nanos t = now();
    Nanos next = INT64_MAX;
    for (auto& d : dirs) {
      d.writeDue(t);
      if (!d.line.empty()) next = std::min(next, d.line.front().due);
    }
    pollfd fds[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                     {.fd = b, .events = POLLIN, .revents = 0}};
    timespec wait{};
    if (next != INT64_MAX) {
      Nanos left = std::max<Nanos>(next - t, 0);
      wait = {.tv_sec = left / kSecond, .tv_nsec = left % kSecond};
    }
    int ready = ppoll(fds, 2, next == INT64_MAX ? nullptr : &wait, &waitMask);
    if (ready < 0 && errno != EINTR) fail("poll");
    for (int i = 0; i < 2 && ready > 0; i++) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        errno = EIO;
        fail("device " + (i == 0 ? o.devA : o.devB));
      }
      if (fds[i].revents & POLLIN) dirs[i].readBurst(o, rng);
    }
  }
  for (const auto& d : dirs) d.report();
  return 0;
}
