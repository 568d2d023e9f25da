// The metrics page of qd-server and the process figures it carries.
#include "server/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace qd::server {

// Builds the metrics page as text in the Prometheus format. RenderMetrics takes a snapshot of the
// server's figures, the event counters and, if present, the state of Redis, and appends each
// metric through MetricsText, which writes a header and then its samples. The Name functions turn
// enum values into label values; the counter arrays are indexed by those same enums, so their
// order must match. ReadProcessStats adds the figures of the process from /proc and system calls.
std::string_view Name(JoinOutcome o) {
  switch (o) {
    case JoinOutcome::kStarted:
      return "started";
    case JoinOutcome::kRejected:
      return "rejected";
    case JoinOutcome::kCancelled:
      return "cancelled";
    case JoinOutcome::kUnavailable:
      return "unavailable";
    case JoinOutcome::kRateLimited:
      return "rate_limited";
    case JoinOutcome::kForwarded:
      return "forwarded";
    case JoinOutcome::kServiceUnavailable:
      return "service_unavailable";
    case JoinOutcome::kCount:
      break;
  }
  return "other";
}

// kCount is the number of reasons and not a reason itself. It is listed so that the switch covers
// every enumerator, and it falls through to "other" like a value out of range.
std::string_view Name(Refusal r) {
  switch (r) {
    case Refusal::kRateLimit:
      return "rate_limit";
    case Refusal::kPerAddress:
      return "per_address";
    case Refusal::kFull:
      return "full";
    case Refusal::kCount:
      break;
  }
  return "other";
}

// Has to come once per metric and before its samples. The help text is written unescaped, so it
// must not contain a line break.
void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void MetricsText::sample(std::string_view name, std::string_view labels, double value) {
  // Integers print without a fraction; the format accepts both.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // The bound of 1e15 keeps the cast within long long: 42.0 prints as 42, while 0.25, infinities
    // and larger values take the other branch.
    out_ += fmt::format("{}{} {}\n", name, labels, static_cast<long long>(value));
  } else {
    out_ += fmt::format("{}{} {}\n", name, labels, value);
  }
}

void MetricsText::Counter(std::string_view name, std::string_view help, double value) {
  family(name, "counter", help);
  sample(name, "", value);
}

void MetricsText::Gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, "", value);
}

void MetricsText::Labelled(std::string_view name, std::string_view type, std::string_view help,
                           std::string_view label,
                           const std::vector<std::pair<std::string_view, double>>& samples) {
  // One header serves all the samples, which differ only in the label, as in {outcome="started"}.
  // Label values are not escaped, so they must be free of quotes and backslashes, as the results
  // of Name are.
  family(name, type, help);
  for (const auto& [value, v] : samples)
    sample(name, fmt::format("{{{}=\"{}\"}}", label, value), v);
}

// Returns nothing when /proc/self/stat cannot be read or parsed. The start time, open descriptors
// and descriptor limit come from other sources, and a failure there only leaves that field at its
// initial value.
std::optional<ProcessStats> ReadProcessStats() {
  ProcessStats p;
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // The command name, in parentheses, may hold blanks: fields are counted after its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3; utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto at = [&](int field) { return std::stod(f.at(static_cast<size_t>(field - 3))); };
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  try {
    // Field 14 is f[11], as the list starts at field 3. Times are in clock ticks: with 250 user
    // and 50 system ticks at 100 per second, the result is 3 seconds. A missing or non-numeric
    // field throws and is caught below.
    p.CPUSeconds = (at(14) + at(15)) / ticks;
    p.VirtualBytes = at(23);
    // The resident size is given in pages, unlike the virtual size, which is already in bytes.
    p.ResidentBytes = at(24) * page;
    double startTicks = at(22);
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);) {
      if (line.starts_with("btime ")) {
        // The process start is counted in ticks since boot, and btime is the boot time in Unix
        // seconds: 1700000000 with 50000 ticks at 100 per second gives 1700000500.
        p.StartTimeSeconds = std::stod(line.substr(6)) + startTicks / ticks;
        break;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    p.OpenFDs = n - 1;  // the listing's own descriptor
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) p.MaxFDs = static_cast<double>(rl.rlim_cur);
  return p;
}

// Counters are read one by one while the server goes on working, so figures on the same page can
// be slightly apart.
std::string RenderMetrics(const Server::Stats& s, EventCounters& c,
                          const std::optional<RedisHealth>& redis, bool draining) {
  MetricsText m;
  m.Gauge("qd_connections_open", "Open connections, counted from the TCP accept.", s.Connections);
  m.Gauge("qd_registrations", "Support codes held by this instance (live and reserved).",
          static_cast<double>(s.Registrations));
  m.Counter("qd_registrations_total", "Registrations answered with a code.",
            static_cast<double>(c.Registrations.Value()));
  m.Counter("qd_registrations_reclaimed_total",
            "Registrations that got their earlier code back by its reclaim token.",
            static_cast<double>(c.Reclaims.Value()));
  std::vector<std::pair<std::string_view, double>> joins;
  // Every outcome gets a sample, even at zero, so a series exists before its first event.
  for (size_t i = 0; i < c.Joins.size(); ++i) {
    joins.emplace_back(Name(static_cast<JoinOutcome>(i)), static_cast<double>(c.Joins[i].Value()));
  }
  m.Labelled("qd_joins_total", "counter", "Technicians' join requests by outcome.", "outcome",
             joins);
  m.Gauge("qd_sessions_running", "Sessions running on this instance.",
          static_cast<double>(s.Sessions));
  m.Counter("qd_sessions_started_total", "Sessions started on this instance.",
            static_cast<double>(c.SessionsStarted.Value()));
  m.Gauge("qd_relay_pairings", "Sessions the relay can pair.",
          static_cast<double>(s.RelayPairings));
  m.Counter("qd_relay_packets_total",
            "Relay packets forwarded to the other end, arrived over UDP or on a stream over TLS.",
            static_cast<double>(s.Relay.Forwarded));
  // Stream bytes are included here and also shown alone in qd_relay_stream_bytes_total, so adding
  // the two series would count them twice.
  m.Counter("qd_relay_bytes_total", "Bytes of relay packets forwarded to the other end.",
            static_cast<double>(s.RelayBytes + s.Relay.StreamBytes));
  m.Counter("qd_relay_binds_total", "Relay binds accepted, repeats included.",
            static_cast<double>(s.Relay.Binds));
  m.Gauge("qd_relay_streams_open", "Relay streams over TLS bound to a session's end.",
          static_cast<double>(s.RelayStreams));
  m.Counter("qd_relay_stream_packets_total",
            "Packets that arrived on relay streams over TLS and were forwarded to the other end.",
            static_cast<double>(s.Relay.StreamForwarded));
  m.Counter("qd_relay_stream_bytes_total", "Bytes of those packets.",
            static_cast<double>(s.Relay.StreamBytes));
  m.Counter("qd_relay_stream_drops_total",
            "Packets for a relay stream dropped because its write queue was full.",
            static_cast<double>(s.Relay.StreamDrops));
  m.Counter("qd_stun_requests_total", "STUN Binding Requests answered.",
            static_cast<double>(s.STUNAnswered));
  m.Counter("qd_stun_limited_total",
            "STUN Binding Requests left unanswered because their source sent too many.",
            static_cast<double>(s.STUNLimited));
  std::vector<std::pair<std::string_view, double>> refusals;
  for (size_t i = 0; i < c.Refusals.size(); ++i) {
    refusals.emplace_back(Name(static_cast<Refusal>(i)),
                          static_cast<double>(c.Refusals[i].Value()));
  }
  m.Labelled("qd_refusals_total", "counter",
             "Connections, registrations, joins and messages refused, by reason.", "reason",
             refusals);
  m.Gauge("qd_draining", "1 while the instance stops: it accepts nothing new.", draining ? 1 : 0);
  // Without Redis these metrics are absent, not zero, so a single instance does not look like one
  // whose store is down.
  if (redis) {
    m.Gauge("qd_redis_up", "1 when the last PING to Redis was answered.", redis->Up ? 1 : 0);
    // The conversion to floating-point seconds keeps fractions: 1.5 milliseconds becomes 0.0015.
    m.Gauge("qd_redis_rtt_seconds", "Round-trip time of the last PING answered by Redis.",
            std::chrono::duration<double>(redis->RTT).count());
    m.Gauge("qd_redis_ready", "1 while subscribed to Redis and holding the instance's lease.",
            s.SharedReady ? 1 : 0);
  }
  // If the process figures cannot be read, only this group is left out and the rest of the page is
  // still served.
  if (auto p = ReadProcessStats()) {
    m.Counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
              p->CPUSeconds);
    m.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p->ResidentBytes);
    m.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", p->VirtualBytes);
    m.Gauge("process_open_fds", "Number of open file descriptors.", p->OpenFDs);
    m.Gauge("process_max_fds", "Maximum number of open file descriptors.", p->MaxFDs);
    m.Gauge("process_start_time_seconds", "Start time of the process since the Unix epoch.",
            p->StartTimeSeconds);
  }
  return m.Text();
}

}  // namespace qd::server
