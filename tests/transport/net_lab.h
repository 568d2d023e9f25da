// Test support: network namespaces for end-to-end tests run as root. A "public" network with the
// servers, and two private hosts A and B, each behind its own router doing NAT (iptables
// MASQUERADE: endpoint-independent, or with fully random ports so that it behaves as a symmetric
// NAT) and able to act as a firewall. Addresses come from the documentation ranges only; every
// namespace made is removed, also when a test fails.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::testing {

inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

enum class Nat { kCone, kSymmetric };

// Removes the namespaces of an earlier test process that died before it could remove its own (a
// crash or a kill): they are named "qdt<its process id>" and a suffix.
inline void removeLeftovers() {
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("qdt")) continue;
    const char* digits = name.c_str() + 3;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    stale.push_back(name);
  }
  for (const auto& name : stale) sh("ip netns del " + name);
}

// The networks: public 203.0.113.0/24 (qd-server on .100, a second STUN server on .101, a web
// proxy on .102, a second qd-server on .103, the NATs' outside addresses .2 and .18), private A
// 192.0.2.0/24 behind NAT A, private B 198.51.100.0/24 behind NAT B.
class NetLab {
 public:
  static constexpr const char* kServerIP = "203.0.113.100";
  static constexpr const char* kSecondSTUN = "203.0.113.101";
  static constexpr const char* kProxyIP = "203.0.113.102";         // free for a web proxy
  static constexpr const char* kSecondServerIP = "203.0.113.103";  // a second qd-server

  explicit NetLab(const std::string& prefix) : p_(prefix) {}
  ~NetLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  std::string Pub() const { return p_ + "pub"; }

  // Datagrams host B has sent to NAT A's outside address so far.
  uint64_t DirectFromB() const {
    FILE* f = ::popen(
        ("ip netns exec " + p_ + "nb iptables -L FORWARD -v -x -n 2>/dev/null").c_str(), "r");
    if (!f) return 0;
    char line[512];
    uint64_t pkts = 0;
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (l.find("203.0.113.2") != std::string::npos) pkts = std::strtoull(l.c_str(), nullptr, 10);
    }
    ::pclose(f);
    return pkts;
  }
  // The NAT in front of host A (or B) drops every datagram its host sends out, as an office
  // firewall that lets only TCP through.
  bool BlockUDP(bool hostA) {
    const std::string ns = p_ + (hostA ? "na" : "nb"), inside = hostA ? "qdha0" : "qdhb0";
    return sh("ip netns exec " + ns + " iptables -I FORWARD 1 -i " + inside + " -p udp -j DROP");
  }
  // What host A (or B) sends out passes the queueing discipline given (tc's words after "root"),
  // a slow link for instance.
  bool Shape(bool hostA, const std::string& qdisc) {
    const std::string ns = hostA ? HostA() : HostB(), dev = hostA ? "qdha1" : "qdhb1";
    return sh("ip netns exec " + ns + " tc qdisc add dev " + dev + " root " + qdisc);
  }
  // The router in front of host A (or B) lets out only TCP to ip:port and drops everything else
  // its host sends, as an office whose only way out is its web proxy.
  bool OnlyTCPTo(bool hostA, const std::string& ip, int port) {
    const std::string ns = p_ + (hostA ? "na" : "nb"), inside = hostA ? "qdha0" : "qdhb0";
    const std::string rule = "ip netns exec " + ns + " iptables -I FORWARD 1 -i " + inside;
    return sh(rule + " -j DROP") &&
           sh(rule + " -p tcp -d " + ip + " --dport " + std::to_string(port) + " -j ACCEPT");
  }
  std::string HostA() const { return p_ + "ha"; }
  std::string HostB() const { return p_ + "hb"; }

  // Builds everything; false with the failing command when the machine does not allow it.
  bool Build(Nat a, Nat b, std::string& failed) {
    const std::string pub = Pub(), na = p_ + "na", nb = p_ + "nb", ha = HostA(), hb = HostB();
    for (const auto& ns : {pub, na, nb, ha, hb}) {
      if (!run("ip netns add " + ns, failed)) return false;
      made_.push_back(ns);
      if (!run("ip -n " + ns + " link set lo up", failed)) return false;
    }
    const std::vector<std::string> cmds = {
        // public side
        "ip -n " + pub + " addr add " + kServerIP + "/32 dev lo",
        "ip -n " + pub + " addr add " + kSecondSTUN + "/32 dev lo",
        "ip -n " + pub + " addr add " + kProxyIP + "/32 dev lo",
        "ip -n " + pub + " addr add " + kSecondServerIP + "/32 dev lo",
        "ip link add qdpa0 netns " + pub + " type veth peer name qdpa1 netns " + na,
        "ip link add qdpb0 netns " + pub + " type veth peer name qdpb1 netns " + nb,
        "ip -n " + pub + " addr add 203.0.113.1/28 dev qdpa0",
        "ip -n " + pub + " addr add 203.0.113.17/28 dev qdpb0",
        "ip -n " + na + " addr add 203.0.113.2/28 dev qdpa1",
        "ip -n " + nb + " addr add 203.0.113.18/28 dev qdpb1",
        // private sides
        "ip link add qdha0 netns " + na + " type veth peer name qdha1 netns " + ha,
        "ip link add qdhb0 netns " + nb + " type veth peer name qdhb1 netns " + hb,
        "ip -n " + na + " addr add 192.0.2.1/24 dev qdha0",
        "ip -n " + ha + " addr add 192.0.2.2/24 dev qdha1",
        "ip -n " + nb + " addr add 198.51.100.1/24 dev qdhb0",
        "ip -n " + hb + " addr add 198.51.100.2/24 dev qdhb1",
        "ip -n " + pub + " link set qdpa0 up",
        "ip -n " + pub + " link set qdpb0 up",
        "ip -n " + na + " link set qdpa1 up",
        "ip -n " + na + " link set qdha0 up",
        "ip -n " + nb + " link set qdpb1 up",
        "ip -n " + nb + " link set qdhb0 up",
        "ip -n " + ha + " link set qdha1 up",
        "ip -n " + hb + " link set qdhb1 up",
        "ip -n " + ha + " route add default via 192.0.2.1",
        "ip -n " + hb + " route add default via 198.51.100.1",
        "ip -n " + na + " route add default via 203.0.113.1",
        "ip -n " + nb + " route add default via 203.0.113.17",
        "ip netns exec " + pub + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + na + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + nb + " sysctl -qw net.ipv4.ip_forward=1",
        masquerade(na, "qdpa1", a),
        masquerade(nb, "qdpb1", b),
        // Counts what host B sends straight to NAT A's outside address (punching), as opposed
        // to what it sends to the servers.
        "ip netns exec " + nb + " iptables -A FORWARD -i qdhb0 -d 203.0.113.2 -p udp",
    };
    for (const auto& c : cmds) {
      if (!run(c, failed)) return false;
    }
    return true;
  }

 private:
  // The NAT, and a router's usual refusal of unsolicited datagrams addressed to itself. Dropped
  // there, such a datagram leaves no connection-tracking entry behind; without the rule a punch
  // arriving before this side's own first packet would occupy the mapping this side is about to
  // use, and the NAT would pick another port: no longer the same mapping for every destination.
  static std::string masquerade(const std::string& ns, const std::string& out, Nat kind) {
    return "ip netns exec " + ns + " iptables -t nat -A POSTROUTING -o " + out + " -j MASQUERADE" +
           (kind == Nat::kSymmetric ? " --random-fully" : "") + " && ip netns exec " + ns +
           " iptables -A INPUT -i " + out + " -p udp -j DROP";
  }
  static bool run(const std::string& c, std::string& failed) {
    if (sh(c)) return true;
    failed = c;
    return false;
  }
  std::string p_;
  std::vector<std::string> made_;
};

}  // namespace qd::testing
