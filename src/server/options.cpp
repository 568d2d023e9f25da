// The option table of qd-server, the configuration file on top of it, and the checks of values.
#include "server/options.h"

#include <fmt/format.h>

#include "core/config_file.h"

namespace qd::server {
namespace {

// Turns the command line and an optional configuration file into checked settings. LoadOptions
// registers the option table, parses the arguments, applies the file they name and passes the
// merged values to check, which also derives the STUN list and the log format. The result's kind
// tells the caller whether to run, show help or refuse, and message holds the text for the last
// two.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    // Empty items are dropped: "a,,b" gives "a" and "b", and both "" and "," give an empty list.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first problem among the values, or "".
std::string check(const Options& o, LoadedOptions& out) {
  // The two differ in emptiness only when one is given without the other; both or neither pass.
  if (o.cert.empty() != o.key.empty()) return "-cert y -key van juntos";
  out.stunList = splitList(o.stun);
  // An empty -stun is accepted and leaves the list empty, but a value such as "," that holds no
  // server is refused.
  if ((!o.stun.empty() && out.stunList.empty()) || o.ttl <= core::Duration::zero()) {
    return "-stun necesita al menos un servidor y -code-ttl un valor positivo";
  }
  if (o.maxPerAddr <= 0 || o.registerBurst <= 0 || o.maxCodesPerAddr <= 0 ||
      o.registerRefill <= core::Duration::zero()) {
    return "-max-conns-per-addr, -register-burst, -register-refill y -max-codes-per-addr "
           "necesitan un valor positivo";
  }
  if (o.threads <= 0) return "-threads necesita un valor positivo";
  // Zero is allowed here, unlike the other durations checked above.
  if (o.drain < core::Duration::zero()) return "-drain no puede ser negativo";
  auto format = core::ParseLogFormat(o.logFormat);
  if (!format) return "-log-format: " + format.error().Message();
  out.format = *format;
  return "";
}

}  // namespace

// The flags keep pointers to the fields of o and write through them when parsing, so o must stay
// in place for as long as flags is used.
void DefineOptions(core::FlagSet& flags, Options& o) {
  flags.String("config", &o.config, "",
               "configuration file: one \"key = value\" a line, the keys being these options' "
               "names; the command line wins");
  flags.String("listen", &o.listen, "127.0.0.1:8443", "address and port to listen on");
  flags.String("udp", &o.udp, "127.0.0.1:3478", "UDP address of the relay and the STUN responder");
  flags.String("data", &o.data, "qd-server-data",
               "state folder (the generated certificates live here)");
  flags.String("cert", &o.cert, "", "server certificate chain (PEM); with -key; SIGHUP reloads it");
  flags.String("key", &o.key, "", "server private key (PEM); with -cert");
  flags.Duration("code-ttl", &o.ttl, std::chrono::minutes(10),
                 "lifetime of an unused support code");
  flags.String("stun", &o.stun, "",
               "STUN servers given to sessions, comma-separated (default: the -udp address)");
  flags.String("relay", &o.relay, "",
               "relay address given to sessions (default: the -udp address)");
  flags.String("relay-url", &o.relayURL, "",
               "this instance's relay over TLS given to sessions, wss://name:port/relay "
               "(default: the address the ends signal through)");
  flags.Int("max-conns-per-addr", &o.maxPerAddr, 1000,
            "open connections allowed from one source address");
  flags.Int(
      "register-burst", &o.registerBurst, 200,
      "registrations one source address may make at once (an IPv6 address counts by its /64)");
  flags.Duration("register-refill", &o.registerRefill, std::chrono::milliseconds(100),
                 "and then one more registration per this interval");
  flags.Int("max-codes-per-addr", &o.maxCodesPerAddr, 2000,
            "codes, live or held for reclaiming, registered from one source address");
  flags.Int("threads", &o.threads, 1, "I/O threads serving the connections");
  flags.String("redis", &o.redis, "",
               "Redis shared by several instances: redis://[:password@]host:port/db or a Unix "
               "socket path (default: none, state kept in this process)");
  flags.String("redis-password-file", &o.redisPasswordFile, "",
               "file whose first line is the Redis password (instead of the URL's)");
  flags.String("cluster-key-file", &o.clusterKeyFile, "",
               "with -redis: file whose first line (16 bytes or more, the same on every instance, "
               "not the Redis password) signs the messages between instances");
  flags.String("metrics", &o.metrics, "",
               "address of the Prometheus metrics (/metrics) and health check (/healthz), such as "
               "127.0.0.1:9090 (default: off)");
  flags.String("log-format", &o.logFormat, "text", "log lines as text or json");
  flags.String("technicians", &o.technicians, "",
               "file of the technicians allowed to join (\"KEY;NAME[;TEAM]\" a line), read "
               "again on SIGHUP (default: none, anyone may join)");
  flags.Duration("drain", &o.drain, std::chrono::seconds(30),
                 "on SIGTERM, how long running sessions may go on before the server ends them");
}

LoadedOptions LoadOptions(std::span<const std::string> args) {
  LoadedOptions out;
  core::FlagSet flags("qd-server");
  DefineOptions(flags, out.opts);
  // Returns a copy of out, so a refused result still carries the values read so far along with the
  // reason and the usage.
  auto refuse = [&](std::string why) {
    out.kind = LoadedOptions::kRefused;
    out.message = why + "\n" + flags.Usage();
    return out;
  };
  auto parsed = flags.Parse(args);
  if (!parsed) return refuse(parsed.error().Message());
  // Help is handled before stray arguments, the configuration file and the value checks, so none
  // of those can prevent the usage from being shown.
  if (*parsed == core::FlagSet::kHelp) {
    out.kind = LoadedOptions::kHelp;
    out.message = flags.Usage();
    return out;
  }
  if (!flags.Rest().empty()) return refuse("argumento inesperado: " + flags.Rest().front());
  if (!out.opts.config.empty()) {
    // The file can be applied only after parsing, because its name comes from the command line.
    if (auto st = core::ApplyConfigFile(flags, out.opts.config, "config"); !st) {
      out.kind = LoadedOptions::kRefused;
      // A configuration file error is reported alone, without the usage that refuse would append.
      out.message = st.error().Message() + "\n";
      return out;
    }
  }
  // Running the checks last covers values from both sources. check receives out twice, as input
  // and output, but writes only stunList and format, so the options it reads do not change under
  // it. On success kind keeps its initial kRun.
  if (std::string why = check(out.opts, out); !why.empty()) return refuse(why);
  return out;
}

}  // namespace qd::server
