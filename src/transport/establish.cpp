// Link setup. Until the link starts, only STUN queries, the relay bind and one punch-phase
// reader at a time read the socket; every failure closes the socket and leaves no task behind.
#include "transport/establish.h"

#include <algorithm>
#include <thread>

#include "core/chan.h"
#include "core/encoding.h"
#include "core/select.h"
#include "core/utf8.h"
#include "net/context_watch.h"
#include "net/net.h"
#include "relay/bind.h"
#include "stun/client.h"
#include "transport/key_exchange.h"

namespace qd::transport {

const core::Error ErrBadPunchKey{"transport: punch_key inválida"};
const core::Error ErrNoPath{"transport: no se pudo establecer ni P2P ni relay"};

namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr size_t kMinPunchKey = 16;
constexpr auto kPunchTick = std::chrono::milliseconds(100);
constexpr auto kPhaseRead = std::chrono::milliseconds(50);
constexpr size_t kMaxTargets = 32;
// With the relay over TLS to fall back on, an end none of whose STUN servers answered (UDP is
// most likely blocked) punches and binds at the UDP relay this long at most, so that a person
// behind such a firewall waits a few seconds rather than the sum of every limit.
constexpr auto kHopelessPunch = std::chrono::milliseconds(1500);
constexpr auto kHopelessBind = std::chrono::milliseconds(1500);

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
      c.path_->SetReadDeadline(core::SteadyClock::now() + kPhaseRead);
      net::UDPAddr from;
      auto n = c.path_->ReadFrom(buf, from);
      if (!n) {
        if (core::Is(n.error(), net::ErrTimeout)) continue;
        break;
      }
      auto p = parse(c.key_, std::span<const uint8_t>(buf.data(), *n));
      if (!p.valid) continue;  // also sealed packets arriving this early
      if (p.type == kPunchRequest) {
        if (auto ack = buildAuth(c.key_, kPunchAck)) (void)c.path_->WriteTo(*ack, from);
      } else {
        acked.TrySend(from);
      }
    }
    exited.Fire();
  }

  // Sends a request to every address every 100 ms until one acknowledges, ctx ends or limit.
  std::optional<net::UDPAddr> punch(const core::Context& ctx,
                                    const std::vector<net::UDPAddr>& addrs, core::Duration limit) {
    auto until = core::TimerCase::After(limit);
    for (;;) {
      for (const auto& a : addrs) {
        if (auto req = buildAuth(c.key_, kPunchRequest)) (void)c.path_->WriteTo(*req, a);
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
    c.path_->SetReadDeadline(core::SteadyClock::now());
    thread.join();
    c.path_->SetReadDeadline(std::nullopt);
  }

  Conn& c;
  core::Chan<net::UDPAddr> acked{1};
  core::Event quit, exited;
  std::jthread thread;
};

// The procedure's steps, in order; each way out of a step closes the socket (through the Conn
// once it exists) and leaves no task behind. A new way to reach the other end is one more step
// after the relay's.
class linkSetup {
 public:
  linkSetup(const core::Context& ctx, Signaler& sig, const protocol::SessionInfo& session,
            Options opts)
      : ctx_(ctx), sig_(sig), session_(session), opts_(std::move(opts)) {
    opts_.defaults();
    logf_ = opts_.Logf;
  }
  ~linkSetup() {
    // The tie uses the socket: it ends before the socket closes.
    tie_.reset();
    if (udp_) udp_->Close();
  }

  core::Result<std::unique_ptr<Conn>> run() {
    auto key = core::HexDecode(session_.PunchKey);
    if (!key || key->size() < kMinPunchKey) return core::Fail(ErrBadPunchKey);
    punchKey_ = std::move(*key);
    if (auto s = openSocket(); !s) return core::Fail(s.error());
    // The commitment leaves first, so that its trip through the server overlaps STUN.
    auto exchange = keyExchange::Start(sig_, session_);
    if (!exchange) return core::Fail(exchange.error());
    discover();
    if (auto s = exchangeKeys(*exchange); !s) return core::Fail(s.error());
    if (auto s = punchDirect(); !s) return core::Fail(s.error());
    if (!acked_) {
      if (auto s = viaRelay(); !s) return core::Fail(s.error());
    }
    if (auto err = ctx_.Err()) return core::Fail(err);
    tie_.reset();
    conn_->path_->SetReadDeadline(std::nullopt);
    conn_->start(std::move(mode_), remote_, std::move(relayToken_));
    return std::move(conn_);
  }

 private:
  // The given socket or a new one, its buffers, and its tie to the context.
  core::Status openSocket() {
    udp_ = std::move(opts_.PacketConn);
    if (!udp_) {
      auto local = net::ResolveUDPAddr(ctx_, opts_.LocalAddr);
      if (!local) return core::Fail(local.error());
      auto l = net::UDPConn::Listen(*local);
      if (!l) return core::Fail(l.error());
      udp_ = std::move(*l);
    }
    sock_ = udp_.get();
    udp_->SetBuffers(kSocketBuffer);
    net::UDPConn* sock = udp_.get();
    tie_.emplace(ctx_, [sock] { sock->SetReadDeadline(core::SteadyClock::now()); });
    return {};
  }

  // STUN: the NAT class and the public address (a failure is logged, and the setup goes on).
  void discover() {
    localPort_ = udp_->LocalAddr().Port;
    found_ = stun::Discover(ctx_, *udp_, session_.STUNServers, opts_.STUNTimeout);
    if (found_.Err) logf_(fmt::format("stun: {}", found_.Err));
    logf_(fmt::format("NAT={} pública={} local=:{}", found_.NAT,
                      found_.Public ? found_.Public->String() : "<nil>", localPort_));
  }

  // The candidates and keys: the rest of the exchange, then the Conn that owns the socket.
  core::Status exchangeKeys(keyExchange& exchange) {
    protocol::Candidates own{
        .NAT = found_.NAT,
        .Candidates = gatherCandidates(localPort_, found_.Public, opts_.IncludeLoopback)};
    const std::string ownText = listText(own.Candidates);
    auto done = exchange.Finish(ctx_, sig_, std::move(own), opts_.SignalTimeout, punchKey_);
    if (!done) return core::Fail(done.error());
    theirs_ = std::move(done->theirs);
    if (opts_.FilterCandidates) {
      theirs_.Candidates = opts_.FilterCandidates(std::move(theirs_.Candidates));
    }
    logf_(fmt::format("candidatos propios={} remotos={} (NAT remoto={})", ownText,
                      core::PrintableUTF8(listText(theirs_.Candidates)),
                      core::PrintableUTF8(theirs_.NAT)));
    conn_.reset(new Conn(std::move(udp_), punchKey_, std::move(opts_), std::move(done->keys),
                         std::move(done->transcript)));
    return {};
  }

  // Direct punching (unless forced or hopeless) and the exchange of both ends' results: both
  // ends keep the direct path only when both punches were acknowledged.
  core::Status punchDirect() {
    const Options& o = conn_->opts_;
    bool direct =
        !o.ForceRelay && !(found_.NAT == stun::kSymmetric && theirs_.NAT == stun::kSymmetric);
    core::Duration punchLimit = o.PunchTimeout;
    if (udpLooksBlocked()) punchLimit = std::min<core::Duration>(punchLimit, kHopelessPunch);
    std::vector<net::UDPAddr> targets;
    // The other end's candidates are taken as address literals only: a name in them would make
    // this end look it up (and wait) on a peer's word; the other end only ever sends literals.
    // At most kMaxTargets are punched, so that a peer cannot aim this end's punching at a crowd.
    for (const auto& cand : theirs_.Candidates) {
      if (targets.size() == kMaxTargets) break;
      if (auto a = net::ParseUDPAddr(cand)) targets.push_back(*a);
    }
    if (targets.empty()) direct = false;

    punchPhase phase(*conn_);
    if (direct) acked_ = phase.punch(ctx_, targets, punchLimit);
    protocol::punchResult mine{.OK = acked_.has_value()};
    if (auto s = sig_.SendSignal(protocol::Marshal(mine)); !s) return core::Fail(s.error());
    auto otherText = recvKind(ctx_, sig_, o.SignalTimeout, "punch_result");
    phase.stop();
    core::Result<protocol::punchResult> other =
        otherText ? protocol::ParsePunchResult(*otherText) : core::Fail(otherText.error());
    if (!other) {
      return core::Fail(core::Wrap(other.error(), "transport: resultado del otro extremo"));
    }
    if (!other->OK) acked_.reset();
    if (acked_) {
      mode_ = kModeP2P;
      remote_ = *acked_;
      logf_(fmt::format("P2P establecido con {}", remote_.String()));
    }
    return {};
  }

  // Whether a fall-back to the relay over TLS exists and no STUN server answered this end.
  bool udpLooksBlocked() const {
    return conn_->opts_.DialStreamRelay && !session_.STUNServers.empty() && !found_.Public;
  }

  // The relay: bind there (over UDP, or over TLS where the UDP relay gives no answer), then
  // prove the relayed path with punch packets through it.
  core::Status viaRelay() {
    const Options& o = conn_->opts_;
    if (o.DisableRelay || session_.Relay.Addr.empty()) return core::Fail(ErrNoPath);
    auto relayAddr = net::ResolveUDPAddr(ctx_, session_.Relay.Addr);
    if (!relayAddr) return core::Fail(relayAddr.error());
    const core::Duration bindLimit = udpLooksBlocked()
                                         ? std::min<core::Duration>(o.RelayTimeout, kHopelessBind)
                                         : o.RelayTimeout;
    auto bound = relay::Bind(ctx_, *sock_, *relayAddr, session_.Relay.Token, bindLimit);
    // A refusal stays one: the relay over TLS would refuse the same token.
    if (!bound && (!o.DialStreamRelay || !core::Is(bound.error(), relay::ErrNoBindAnswer))) {
      return core::Fail(bound.error());
    }
    std::string mode = kModeRelay;
    if (o.DialStreamRelay) {
      if (auto s = announceRelayPath(bound.has_value()); !s) return s;
      if (!bound) {
        if (auto s = switchToStream(); !s) return s;
        mode = kModeRelayTLS;
      }
    }
    std::optional<net::UDPAddr> proof;
    {
      punchPhase phase(*conn_);
      proof = phase.punch(ctx_, {*relayAddr}, o.RelayTimeout);
    }
    if (auto err = ctx_.Err()) return core::Fail(err);
    if (!proof) return core::Fail(ErrNoPath);
    mode_ = std::move(mode);
    remote_ = *relayAddr;
    relayToken_ = session_.Relay.Token;
    logf_(fmt::format("conexión por {} {}", mode_ == kModeRelayTLS ? "relay TLS" : "relay",
                      remote_.String()));
    return {};
  }

  // Each end tells whether its UDP bind was accepted and chooses its own path: an end whose bind
  // was not goes to the relay over TLS, and the relay bridges a UDP end with a TLS end. Nothing
  // waits for the other end's word, so that an end from before the relay over TLS (which never
  // sends it) still meets this one on the UDP relay at once.
  core::Status announceRelayPath(bool udp) {
    if (auto s = sig_.SendSignal(protocol::Marshal(protocol::relayPath{.UDP = udp})); !s) {
      return core::Fail(s.error());
    }
    logf_(fmt::format("relay: este extremo por {}", udp ? "UDP" : "TLS"));
    return {};
  }

  // The UDP socket gives way to the relay stream, bound with this end's token.
  core::Status switchToStream() {
    const Options& o = conn_->opts_;
    auto stream = o.DialStreamRelay(ctx_, session_.Relay.Token, o.RelayTimeout);
    if (!stream) return core::Fail(stream.error());
    tie_.reset();  // it uses the socket, which goes now
    sock_ = nullptr;
    conn_->path_ = std::move(*stream);
    net::PacketConn* path = conn_->path_.get();
    tie_.emplace(ctx_, [path] { path->SetReadDeadline(core::SteadyClock::now()); });
    return {};
  }

  const core::Context& ctx_;
  Signaler& sig_;
  const protocol::SessionInfo& session_;
  Options opts_;  // moved into the Conn once it exists
  core::LogFn logf_;
  std::vector<uint8_t> punchKey_;
  std::unique_ptr<net::UDPConn> udp_;  // until the Conn owns it
  net::UDPConn* sock_ = nullptr;       // the UDP socket, owned here or by the Conn
  std::optional<net::ContextWatch> tie_;
  uint16_t localPort_ = 0;
  stun::discovery found_;
  protocol::Candidates theirs_;
  std::unique_ptr<Conn> conn_;
  std::optional<net::UDPAddr> acked_;
  std::string mode_, relayToken_;
  net::UDPAddr remote_;
};

core::Result<std::unique_ptr<Conn>> Establish(const core::Context& ctx, Signaler& sig,
                                              const protocol::SessionInfo& session, Options opts) {
  linkSetup setup(ctx, sig, session, std::move(opts));
  return setup.run();
}

}  // namespace qd::transport
