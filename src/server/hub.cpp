// Registrations, join requests and sessions of the signalling server.
#include "server/hub.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/encoding.h"

namespace qd::server {
namespace {

using protocol::Message;

// Bounds on the texts a peer may give us; they are shown to the other side and logged.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxAuth = 1024;
constexpr size_t kMaxTechKey = 1024;
constexpr size_t kMaxOS = 32;
constexpr size_t kMaxReclaim = 128;

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return core::HexEncode(std::span<const uint8_t>(md, n));
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Peer-given text for a log line: control characters would let a peer forge lines.
std::string quote(std::string_view s) {
  std::string out = "«";
  for (unsigned char c : s.substr(0, kMaxName)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  return out + "»";
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) {
    // The process cannot work safely without randomness; there is no sound fallback.
    std::abort();
  }
  return core::HexEncode(b);
}

void HubConfig::defaults() {
  if (CodeTTL <= core::Duration::zero()) CodeTTL = std::chrono::minutes(10);
  if (DeviceHold <= core::Duration::zero()) DeviceHold = std::chrono::hours(24 * 30);
  if (STUNServers.empty()) STUNServers = {"127.0.0.1:3478"};
  if (RelayAddr.empty()) RelayAddr = "127.0.0.1:3478";
  if (JoinBurst <= 0) JoinBurst = 10;
  if (JoinRefill <= core::Duration::zero()) JoinRefill = std::chrono::seconds(3);
  if (MaxRegistrations <= 0) MaxRegistrations = 200000;
}

Hub::Hub(HubConfig cfg, core::Clock& clock, core::LogFn log, SessionObserver* observer)
    : cfg_(std::move(cfg)),
      clock_(clock),
      log_(log ? std::move(log) : core::NopLogger()),
      observer_(observer),
      steadyStart_(clock.Now()),
      wallStart_(std::chrono::system_clock::now()) {
  cfg_.defaults();
}

int64_t Hub::unixNow() const {
  // Sub-second parts are kept until the end so that the result never lags the wall clock.
  auto wall = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               clock_.Now() - steadyStart_);
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

void Hub::flush(Out& out) {
  for (Item& it : out) {
    if (it.close) {
      it.box->Close(1000, std::move(it.text));
    } else {
      it.box->Send(std::move(it.text));
    }
  }
}

void Hub::send(Out& out, uint64_t conn, const Message& m) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  auto text = protocol::Marshal(m);
  if (!text) return;  // only a "data" that was validated on arrival could fail; never here
  out.push_back(Item{it->second.out, std::move(*text)});
}

void Hub::closeConn(Out& out, uint64_t conn, std::string reason) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  it->second.kind = Kind::kDone;
  out.push_back(Item{it->second.out, std::move(reason), true});
}

void Hub::sendError(Out& out, uint64_t conn, std::string_view code, std::string_view message) {
  send(out, conn, Message{.Type = "error", .Error = protocol::ErrorInfo{std::string(code), std::string(message)}});
}

uint64_t Hub::Attach(std::shared_ptr<Outbox> box, std::string ip, std::string peerAddr) {
  Out out;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextID_++;
    conns_[id] = Conn{.out = std::move(box), .ip = std::move(ip), .peerAddr = std::move(peerAddr)};
    send(out, id, Message{.Type = "welcome", .Version = protocol::kVersion});
  }
  flush(out);
  return id;
}

void Hub::Handle(uint64_t id, std::string_view text) {
  Out out;
  auto m = protocol::ParseMessage(text);  // outside the lock: the costly part, on hostile input
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (!m) {
      sendError(out, id, "bad_message", "mensaje JSON no válido");
    } else if (c.kind == Kind::kDone) {
      // The registration was ended by the server; the connection only waits to close.
    } else if (m->Type == "register_client") {
      handleRegister(out, id, c, *m);
    } else if (m->Type == "join") {
      handleJoin(out, id, c, *m);
    } else if (m->Type == "approve" || m->Type == "reject") {
      handleAnswer(out, id, c, m->Type == "approve");
    } else if (m->Type == "signal") {
      handleSignal(out, id, c, *m);
    } else if (m->Type == "end") {
      handleEnd(out, id, c);
    } else {
      sendError(out, id, "unknown_type", "tipo de mensaje desconocido");
    }
  }
  flush(out);
}

std::string Hub::freshCode() {
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    // Rejection sampling keeps the codes uniform over 100000000..999999999.
    constexpr uint32_t kSpan = 900000000u;
    if (v >= UINT32_MAX - (UINT32_MAX % kSpan)) continue;
    std::string code = std::to_string(100000000u + v % kSpan);
    if (!regs_.contains(code)) return code;
  }
}

void Hub::handleRegister(Out& out, uint64_t id, Conn& c, const Message& m) {
  if (c.kind != Kind::kNone) {
    sendError(out, id, "already_registered", "esta conexión ya está en uso");
    return;
  }
  if (m.Version != protocol::kVersion) {
    sendError(out, id, "unsupported_version", "versión de protocolo no admitida");
    return;
  }
  if (m.Name.size() > kMaxName || m.TechKey.size() > kMaxTechKey || m.OS.size() > kMaxOS ||
      m.Reclaim.size() > kMaxReclaim) {
    sendError(out, id, "bad_request", "registro no válido");
    return;
  }
  core::TimePoint now = clock_.Now();
  // A valid reclaim token brings back its own code, even from a connection that still holds
  // it (the agent's old connection may not have been noticed as gone yet).
  Reg* reg = nullptr;
  bool reclaimed = false;
  if (!m.Code.empty() && !m.Reclaim.empty()) {
    auto it = regs_.find(m.Code);
    if (it != regs_.end() && sameSecret(it->second.reclaimHash, sha256Hex(m.Reclaim))) {
      reg = &it->second;
      reclaimed = true;
      if (reg->agent != 0 && reg->agent != id) {
        uint64_t old = reg->agent;
        endSession(out, *reg, "", "peer_disconnected");
        cancelPending(out, *reg, "", "agent_left");
        send(out, old, Message{.Type = "session_ended", .Reason = "replaced"});
        closeConn(out, old, "replaced");
      }
    }
  }
  if (!reg) {
    if (regs_.size() >= static_cast<size_t>(cfg_.MaxRegistrations)) {
      sendError(out, id, "server_full", "el servidor no admite más registros");
      return;
    }
    std::string code = freshCode();
    reg = &regs_[code];
    reg->code = code;
  }
  std::string reclaim = RandomHex(16);
  reg->reclaimHash = sha256Hex(reclaim);
  reg->sessionID = RandomHex(16);
  reg->name = m.Name;
  reg->unattended = m.Unattended;
  reg->techKey = m.TechKey;
  reg->os = m.OS;
  reg->agent = id;
  reg->pending = reg->tech = 0;
  reg->session.clear();
  if (reg->unattended) {
    reg->expires = core::TimePoint::max();
    reg->expiresUnix = 0;  // a device's code does not expire while it is connected
  } else {
    reg->expires = now + cfg_.CodeTTL;
    reg->expiresUnix =
        unixNow() + std::chrono::duration_cast<std::chrono::seconds>(cfg_.CodeTTL).count();
  }
  c.kind = Kind::kAgent;
  c.code = reg->code;
  send(out, id, Message{.Type = "session_created", .Code = reg->code, .SessionID = reg->sessionID,
                        .ExpiresAt = reg->expiresUnix, .Reclaim = reclaim});
  log_(fmt::format("registro {} {}{}{} desde {}", reg->code, quote(reg->name),
                   reg->unattended ? " (desatendido)" : "", reclaimed ? " recuperado" : " nuevo",
                   c.peerAddr));
}

bool Hub::allowJoin(const std::string& ip) {
  core::TimePoint now = clock_.Now();
  auto it = joins_.try_emplace(ip, cfg_.JoinBurst, now).first;
  return it->second.Take(now, cfg_.JoinBurst, cfg_.JoinRefill);
}

void Hub::handleJoin(Out& out, uint64_t id, Conn& c, const Message& m) {
  if (c.kind != Kind::kNone) {
    sendError(out, id, "busy", "esta conexión ya está en uso");
    return;
  }
  if (m.Name.empty() || m.Name.size() > kMaxName || m.Auth.size() > kMaxAuth) {
    sendError(out, id, "bad_request", "solicitud no válida");
    return;
  }
  if (!allowJoin(c.ip)) {
    sendError(out, id, "rate_limited", "demasiados intentos; espere un momento");
    return;
  }
  // Unknown, held, expired and busy codes get the same answer, so that a guesser cannot tell
  // a live code from a wrong one.
  auto it = regs_.find(m.Code);
  if (it == regs_.end() || it->second.agent == 0 || it->second.pending != 0 ||
      it->second.tech != 0 || clock_.Now() >= it->second.expires) {
    sendError(out, id, "unavailable", "código no válido o no disponible");
    return;
  }
  Reg& r = it->second;
  r.pending = id;
  c.kind = Kind::kTech;
  c.code = r.code;
  c.techName = m.Name;
  send(out, r.agent, Message{.Type = "join_request", .Auth = m.Auth, .PeerName = m.Name, .PeerAddr = c.peerAddr});
  send(out, id, Message{.Type = "join_pending", .Code = r.code});
  log_(fmt::format("solicitud de {} desde {} para {}", quote(m.Name), c.peerAddr, r.code));
}

void Hub::cancelPending(Out& out, Reg& r, std::string_view agentReason, std::string_view techReason) {
  if (r.pending == 0) return;
  uint64_t tech = r.pending;
  r.pending = 0;
  if (!agentReason.empty() && r.agent != 0) {
    send(out, r.agent, Message{.Type = "join_cancelled", .Reason = std::string(agentReason)});
  }
  if (!techReason.empty()) send(out, tech, Message{.Type = "join_cancelled", .Reason = std::string(techReason)});
  if (auto it = conns_.find(tech); it != conns_.end()) {
    it->second.kind = Kind::kNone;
    it->second.code.clear();
  }
  log_(fmt::format("solicitud para {} cancelada ({})", r.code, agentReason.empty() ? techReason : agentReason));
}

void Hub::endSession(Out& out, Reg& r, std::string_view agentReason, std::string_view techReason) {
  if (r.tech == 0) return;
  uint64_t tech = r.tech;
  r.tech = 0;
  if (!agentReason.empty() && r.agent != 0) {
    send(out, r.agent, Message{.Type = "session_ended", .Reason = std::string(agentReason)});
  }
  if (!techReason.empty()) send(out, tech, Message{.Type = "session_ended", .Reason = std::string(techReason)});
  if (auto it = conns_.find(tech); it != conns_.end()) {
    it->second.kind = Kind::kNone;
    it->second.code.clear();
  }
  log_(fmt::format("sesión {} de {} terminada ({} / {})", r.session, r.code, agentReason, techReason));
  if (observer_) observer_->SessionEnded(r.session);
  r.session.clear();
}

void Hub::handleAnswer(Out& out, uint64_t id, Conn& c, bool approve) {
  Reg* r = nullptr;
  if (c.kind == Kind::kAgent) {
    auto it = regs_.find(c.code);
    if (it != regs_.end() && it->second.agent == id) r = &it->second;
  }
  if (!r || r->pending == 0) {
    // The agent waits for "join_cancelled" after both answers; it must not wait forever.
    send(out, id, Message{.Type = "join_cancelled", .Reason = "no_request"});
    return;
  }
  if (!approve) {
    cancelPending(out, *r, "rejected", "rejected");
    return;
  }
  uint64_t tech = r->pending;
  r->pending = 0;
  r->tech = tech;
  r->session = RandomHex(16);
  Conn& t = conns_.at(tech);
  std::string punchKey = RandomHex(32);
  // Each end gets a relay token of its own, so that neither can bind as the other.
  std::string agentToken = RandomHex(16), techToken = RandomHex(16);
  auto info = [&](const char* role, const std::string& peer, const std::string& token) {
    return protocol::SessionInfo{.SessionID = r->session, .Role = role, .PeerName = peer,
                                 .PunchKey = punchKey, .STUNServers = cfg_.STUNServers,
                                 .Relay = {cfg_.RelayAddr, token}};
  };
  if (observer_) observer_->SessionStarted(r->session, agentToken, techToken);
  send(out, id, Message{.Type = "session_started", .Session = info("client", t.techName, agentToken)});
  send(out, tech, Message{.Type = "session_started", .Session = info("operator", r->name, techToken)});
  log_(fmt::format("sesión {} iniciada: {} con {} ({})", r->session, r->code, quote(t.techName), t.peerAddr));
}

void Hub::handleSignal(Out& out, uint64_t id, Conn& c, const Message& m) {
  auto it = regs_.find(c.code);
  uint64_t other = 0;
  if (it != regs_.end() && it->second.tech != 0) {
    if (c.kind == Kind::kAgent && it->second.agent == id) other = it->second.tech;
    if (c.kind == Kind::kTech && it->second.tech == id) other = it->second.agent;
  }
  if (other == 0) {
    sendError(out, id, "no_session", "no hay ninguna sesión en curso");
    return;
  }
  if (m.Data.empty()) {
    sendError(out, id, "bad_request", "señal sin datos");
    return;
  }
  send(out, other, Message{.Type = "signal", .Data = m.Data});
}

void Hub::handleEnd(Out& out, uint64_t id, Conn& c) {
  auto it = regs_.find(c.code);
  if (it == regs_.end()) return;
  Reg& r = it->second;
  if (c.kind == Kind::kAgent && r.agent == id) {
    endSession(out, r, "", "ended_by_peer");
    cancelPending(out, r, "", "agent_left");
  } else if (c.kind == Kind::kTech && r.tech == id) {
    endSession(out, r, "ended_by_peer", "ended");
  } else if (c.kind == Kind::kTech && r.pending == id) {
    cancelPending(out, r, "cancelled", "cancelled");
  }
}

void Hub::Detach(uint64_t id) {
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    auto rit = regs_.find(c.code);
    if (rit != regs_.end()) {
      Reg& r = rit->second;
      if (c.kind == Kind::kAgent && r.agent == id) {
        endSession(out, r, "", "peer_disconnected");
        cancelPending(out, r, "", "agent_left");
        r.agent = 0;
        r.holdUntil = clock_.Now() + (r.unattended ? cfg_.DeviceHold : cfg_.CodeTTL);
        log_(fmt::format("agente de {} desconectado; código reservado", r.code));
      } else if (c.kind == Kind::kTech && r.tech == id) {
        endSession(out, r, "peer_disconnected", "");
      } else if (c.kind == Kind::kTech && r.pending == id) {
        cancelPending(out, r, "technician_left", "");
      }
    }
    conns_.erase(id);
  }
  flush(out);
}

void Hub::Sweep() {
  Out out;
  {
    std::lock_guard lock(mu_);
    core::TimePoint now = clock_.Now();
    for (auto it = regs_.begin(); it != regs_.end();) {
      Reg& r = it->second;
      if (r.agent == 0 && now >= r.holdUntil) {
        it = regs_.erase(it);
        continue;
      }
      if (r.agent != 0 && r.pending == 0 && r.tech == 0 && now >= r.expires) {
        send(out, r.agent, Message{.Type = "session_ended", .Reason = "expired"});
        closeConn(out, r.agent, "expired");
        log_(fmt::format("código {} caducado sin usar", r.code));
        it = regs_.erase(it);
        continue;
      }
      ++it;
    }
    std::erase_if(joins_, [&](const auto& kv) {
      return kv.second.Refilled(now, cfg_.JoinBurst, cfg_.JoinRefill);
    });
  }
  flush(out);
}

size_t Hub::Registrations() const {
  std::lock_guard lock(mu_);
  return regs_.size();
}

size_t Hub::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace qd::server
