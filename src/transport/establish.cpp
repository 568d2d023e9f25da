// Link setup. Until the link starts, only STUN queries, the relay bind and one punch-phase
// reader at a time read the socket; every failure closes the socket and leaves no task behind.
#include "transport/establish.h"

#include <algorithm>
#include <thread>

#include "core/chan.h"
#include "core/defer.h"
#include "core/encoding.h"
#include "core/select.h"
#include "core/utf8.h"
#include "net/context_watch.h"
#include "net/net.h"
#include "relay/bind.h"
#include "stun/client.h"

namespace qd::transport {

const core::Error ErrBadPunchKey{"transport: punch_key inválida"};
const core::Error ErrNoPath{"transport: no se pudo establecer ni P2P ni relay"};

namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr size_t kMinPunchKey = 16;
constexpr auto kPunchTick = std::chrono::milliseconds(100);
constexpr auto kPhaseRead = std::chrono::milliseconds(50);
constexpr size_t kMaxTargets = 32;

}  // namespace

std::vector<std::string> gatherCandidates(uint16_t localPort, const std::optional<stun::Addr>& pub,
                                          bool includeLoopback,
                                          const std::vector<std::array<uint8_t, 4>>& interfaces) {
  std::vector<std::string> out;
  auto add = [&](const net::UDPAddr& a) {
    std::string text = a.String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  if (pub) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto& ip = pub->ip;
    net::UDPAddr a;
    a.Port = pub->port;
    if (ip.size() == 4) {
      std::copy(ip.begin(), ip.end(), a.IP.begin());
      add(a);
    } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
      std::copy(ip.begin() + 12, ip.end(), a.IP.begin());
      add(a);
    }
  }
  for (const auto& ip : interfaces) {
    net::UDPAddr a{ip, localPort};
    if (a.IsLinkLocal() || a.IsUnspecified() || (a.IsLoopback() && !includeLoopback)) continue;
    add(a);
  }
  if (includeLoopback) add(net::UDPAddr{{127, 0, 0, 1}, localPort});
  return out;
}

std::vector<std::string> gatherCandidates(uint16_t localPort, const std::optional<stun::Addr>& pub,
                                          bool includeLoopback) {
  auto ifaces = net::InterfaceAddrs();
  return gatherCandidates(localPort, pub, includeLoopback,
                          ifaces ? *ifaces : std::vector<std::array<uint8_t, 4>>{});
}

core::Result<std::string> recvKind(const core::Context& ctx, Signaler& sig, core::Duration limit,
                                   std::string_view kind) {
  auto sub = ctx.WithTimeout(limit);
  for (;;) {
    auto payload = sig.RecvSignal(sub);
    if (!payload) return payload;
    auto k = protocol::ParseKind(*payload);
    if (k && *k == kind) return payload;
  }
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// One punching attempt: the reader answers the other end's requests and catches the first
// acknowledgement of ours.
struct punchPhase {
  explicit punchPhase(Conn& conn) : c(conn) {
    thread = std::jthread([this] { reader(); });
  }
  ~punchPhase() { stop(); }

  void reader() {
    std::array<uint8_t, 2048> buf;
    while (!quit.Fired()) {
      c.udp_->SetReadDeadline(core::SteadyClock::now() + kPhaseRead);
      net::UDPAddr from;
      auto n = c.udp_->ReadFrom(buf, from);
      if (!n) {
        if (core::Is(n.error(), net::ErrTimeout)) continue;
        break;
      }
      auto p = parse(c.key_, std::span<const uint8_t>(buf.data(), *n));
      if (!p.valid) continue;  // also sealed packets arriving this early
      if (p.type == kPunchRequest) {
        if (auto ack = buildAuth(c.key_, kPunchAck)) (void)c.udp_->WriteTo(*ack, from);
      } else {
        acked.TrySend(from);
      }
    }
    exited.Fire();
  }

  // Sends a request to every address every 100 ms until one acknowledges, ctx ends or limit.
  std::optional<net::UDPAddr> punch(const core::Context& ctx, const std::vector<net::UDPAddr>& addrs,
                                    core::Duration limit) {
    auto until = core::TimerCase::After(limit);
    for (;;) {
      for (const auto& a : addrs) {
        if (auto req = buildAuth(c.key_, kPunchRequest)) (void)c.udp_->WriteTo(*req, a);
      }
      core::Chan<net::UDPAddr>::RecvCase ack(acked);
      core::EventCase cancelled(ctx.Done());
      auto tick = core::TimerCase::After(kPunchTick);
      switch (core::Select({&ack, &cancelled, &until, &tick})) {
        case 0:
          return ack.value;
        case 1:
        case 2:
          return std::nullopt;
        default:
          break;
      }
    }
  }

  void stop() {
    if (!thread.joinable()) return;
    quit.Fire();
    c.udp_->SetReadDeadline(core::SteadyClock::now());
    thread.join();
    c.udp_->SetReadDeadline(std::nullopt);
  }

  Conn& c;
  core::Chan<net::UDPAddr> acked{1};
  core::Event quit, exited;
  std::jthread thread;
};

core::Result<std::unique_ptr<Conn>> Establish(const core::Context& ctx, Signaler& sig,
                                              const protocol::SessionInfo& session, Options opts) {
  opts.defaults();
  auto key = core::HexDecode(session.PunchKey);
  if (!key || key->size() < kMinPunchKey) return core::Fail(ErrBadPunchKey);

  std::unique_ptr<net::UDPConn> udp = std::move(opts.PacketConn);
  if (!udp) {
    auto local = net::ResolveUDPAddr(ctx, opts.LocalAddr);
    if (!local) return core::Fail(local.error());
    auto l = net::UDPConn::Listen(*local);
    if (!l) return core::Fail(l.error());
    udp = std::move(*l);
  }
  // From here on every way out closes the socket: the Conn owns it once made.
  core::Defer closer([&] {
    if (udp) udp->Close();
  });
  udp->SetBuffers(kSocketBuffer);

  net::UDPConn* sock = udp.get();
  std::optional<net::ContextWatch> tie;
  tie.emplace(ctx, [sock] { sock->SetReadDeadline(core::SteadyClock::now()); });

  const uint16_t localPort = udp->LocalAddr().Port;
  auto found = stun::Discover(ctx, *udp, session.STUNServers, opts.STUNTimeout);
  if (found.Err) opts.Logf(fmt::format("stun: {}", found.Err));
  opts.Logf(fmt::format("NAT={} pública={} local=:{}", found.NAT,
                        found.Public ? found.Public->String() : "<nil>", localPort));

  auto pair = newKeyPair();
  if (!pair) return core::Fail(pair.error());
  protocol::Candidates own{.NAT = found.NAT,
                           .Candidates = gatherCandidates(localPort, found.Public, opts.IncludeLoopback),
                           .Pub = pair->pub};
  if (auto s = sig.SendSignal(protocol::Marshal(own)); !s) return core::Fail(s.error());

  auto theirsText = recvKind(ctx, sig, opts.SignalTimeout, "candidates");
  core::Result<protocol::Candidates> theirs =
      theirsText ? protocol::ParseCandidates(*theirsText) : core::Fail(theirsText.error());
  if (!theirs) return core::Fail(core::Wrap(theirs.error(), "transport: candidatos del otro extremo"));
  if (opts.FilterCandidates) theirs->Candidates = opts.FilterCandidates(std::move(theirs->Candidates));
  opts.Logf(fmt::format("candidatos propios={} remotos={} (NAT remoto={})", listText(own.Candidates),
                        core::PrintableUTF8(listText(theirs->Candidates)),
                        core::PrintableUTF8(theirs->NAT)));

  auto keys = deriveKeys(*pair, theirs->Pub, session.SessionID, session.Role, *key);
  if (!keys) return core::Fail(keys.error());

  bool direct = !opts.ForceRelay && !(found.NAT == stun::kSymmetric && theirs->NAT == stun::kSymmetric);
  std::vector<net::UDPAddr> targets;
  // The other end's candidates are taken as address literals only: a name in them would make
  // this end look it up (and wait) on a peer's word; the other end only ever sends literals.
  // At most kMaxTargets are punched, so that a peer cannot aim this end's punching at a crowd.
  for (const auto& cand : theirs->Candidates) {
    if (targets.size() == kMaxTargets) break;
    if (auto a = net::ParseUDPAddr(cand)) targets.push_back(*a);
  }
  if (targets.empty()) direct = false;

  const bool disableRelay = opts.DisableRelay;
  const auto punchTimeout = opts.PunchTimeout, relayTimeout = opts.RelayTimeout,
             signalTimeout = opts.SignalTimeout;
  auto logf = opts.Logf;
  std::unique_ptr<Conn> conn(new Conn(std::move(udp), std::move(*key), std::move(opts), std::move(*keys)));
  // The tie uses the socket: it must end before a failed setup destroys the Conn.
  core::Defer endTie([&] { tie.reset(); });

  std::optional<net::UDPAddr> acked;
  {
    punchPhase phase(*conn);
    if (direct) acked = phase.punch(ctx, targets, punchTimeout);
    protocol::punchResult mine{.OK = acked.has_value()};
    if (auto s = sig.SendSignal(protocol::Marshal(mine)); !s) return core::Fail(s.error());
    auto otherText = recvKind(ctx, sig, signalTimeout, "punch_result");
    phase.stop();
    core::Result<protocol::punchResult> other =
        otherText ? protocol::ParsePunchResult(*otherText) : core::Fail(otherText.error());
    if (!other) return core::Fail(core::Wrap(other.error(), "transport: resultado del otro extremo"));
    if (!other->OK) acked.reset();
  }

  std::string mode = kModeP2P, token;
  net::UDPAddr remote;
  if (acked) {
    remote = *acked;
    logf(fmt::format("P2P establecido con {}", remote.String()));
  } else {
    if (disableRelay || session.Relay.Addr.empty()) return core::Fail(ErrNoPath);
    auto relayAddr = net::ResolveUDPAddr(ctx, session.Relay.Addr);
    if (!relayAddr) return core::Fail(relayAddr.error());
    if (auto s = relay::Bind(ctx, *conn->udp_, *relayAddr, session.Relay.Token, relayTimeout); !s) {
      return core::Fail(s.error());
    }
    std::optional<net::UDPAddr> proof;
    {
      punchPhase phase(*conn);
      proof = phase.punch(ctx, {*relayAddr}, relayTimeout);
    }
    if (auto err = ctx.Err()) return core::Fail(err);
    if (!proof) return core::Fail(ErrNoPath);
    mode = kModeRelay;
    remote = *relayAddr;
    token = session.Relay.Token;
    logf(fmt::format("conexión por relay {}", remote.String()));
  }
  if (auto err = ctx.Err()) return core::Fail(err);
  tie.reset();
  conn->udp_->SetReadDeadline(std::nullopt);
  conn->start(std::move(mode), remote, std::move(token));
  return conn;
}

}  // namespace qd::transport
