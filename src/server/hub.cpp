// Registrations, join requests and sessions of the signalling server.
#include "server/hub.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/encoding.h"
#include "server/log_tags.h"

namespace qd::server {
namespace {

using protocol::Message;

// Bounds on the texts a peer may give us; they are shown to the other side and logged.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxAuth = 1024;
constexpr size_t kMaxTechKey = 1024;
constexpr size_t kMaxOS = 32;
constexpr size_t kMaxReclaim = 128;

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

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return core::HexEncode(std::span<const uint8_t>(md, n));
}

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

Hub::Hub(HubConfig cfg, core::Clock& clock, core::LogFn log, SessionObserver* observer,
         SharedState* shared)
    : cfg_(std::move(cfg)),
      clock_(clock),
      log_(log ? std::move(log) : core::NopLogger()),
      observer_(observer),
      shared_(shared),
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
    dispatch(out, id, it->second, text, m);
    releaseRemotes(out);
  }
  flush(out);
}

void Hub::dispatch(Out& out, uint64_t id, Conn& c, std::string_view text,
                   const core::Result<protocol::Message>& m) {
  {
    if (c.kind == Kind::kProxy) {
      // The instance that owns the code answers, the malformed included.
      shared_->ForwardMessage(c.owner, id, c.link, text);
    } else if (!m) {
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
  if (draining_) {
    storeDown(out, id);  // the instance is stopping: the agent registers elsewhere
    return;
  }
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
  if (shared_) {
    registerShared(out, id, c, m);
    return;
  }
  // A valid reclaim token brings back its own code, even from a connection that still holds
  // it (the agent's old connection may not have been noticed as gone yet).
  Reg* reg = nullptr;
  bool reclaimed = false;
  if (!m.Code.empty() && !m.Reclaim.empty()) {
    auto it = regs_.find(m.Code);
    if (it != regs_.end() && sameSecret(it->second.reclaimHash, Sha256Hex(m.Reclaim))) {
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
      counters_.Refuse(Refusal::kFull);
      sendError(out, id, "server_full", "el servidor no admite más registros");
      return;
    }
    std::string code = freshCode();
    reg = &regs_[code];
    reg->code = code;
  }
  finishRegister(out, id, c, m, *reg, reclaimed, RandomHex(16));
}

void Hub::storeDown(Out& out, uint64_t id) {
  sendError(out, id, "service_unavailable",
            "el servidor no puede atender ahora; inténtelo de nuevo en unos segundos");
}

core::Duration Hub::holdFor(bool unattended) const {
  return unattended ? cfg_.DeviceHold : cfg_.CodeTTL;
}

void Hub::registerShared(Out& out, uint64_t id, Conn& c, const Message& m) {
  std::string reclaim = RandomHex(16);
  SharedReg rec{.code = m.Code, .reclaimHash = Sha256Hex(reclaim), .name = m.Name,
                .techKey = m.TechKey, .os = m.OS, .unattended = m.Unattended};
  Reg* reg = nullptr;
  bool reclaimed = false;
  if (!m.Code.empty() && !m.Reclaim.empty()) {
    auto prev = shared_->Reclaim(Sha256Hex(m.Reclaim), rec, holdFor(m.Unattended));
    if (!prev) {
      log_(fmt::format("registro rechazado: {}", prev.error().Message()));
      storeDown(out, id);
      return;
    }
    if (*prev) {
      reclaimed = true;
      auto it = regs_.find(m.Code);
      if (it != regs_.end()) {
        reg = &it->second;
        if (reg->agent != 0 && reg->agent != id) {
          uint64_t old = reg->agent;
          endSession(out, *reg, "", "peer_disconnected");
          cancelPending(out, *reg, "", "agent_left");
          send(out, old, Message{.Type = "session_ended", .Reason = "replaced"});
          closeConn(out, old, "replaced");
        }
      } else {
        reg = &regs_[m.Code];
        reg->code = m.Code;
      }
      if (!(*prev)->empty() && **prev != shared_->Self()) shared_->Replaced(**prev, m.Code);
    }
  }
  if (!reg) {
    if (regs_.size() >= static_cast<size_t>(cfg_.MaxRegistrations)) {
      counters_.Refuse(Refusal::kFull);
      sendError(out, id, "server_full", "el servidor no admite más registros");
      return;
    }
    // A clash with a code of another instance is as rare as one here: draw again.
    for (int tries = 0; !reg; ++tries) {
      rec.code = freshCode();
      auto ok = tries < 16 ? shared_->Claim(rec, holdFor(m.Unattended))
                           : core::Result<bool>(core::Fail(core::Errorf("sin códigos libres")));
      if (!ok) {
        log_(fmt::format("registro rechazado: {}", ok.error().Message()));
        storeDown(out, id);
        return;
      }
      if (*ok) {
        reg = &regs_[rec.code];
        reg->code = rec.code;
      }
    }
  }
  finishRegister(out, id, c, m, *reg, reclaimed, std::move(reclaim));
}

void Hub::finishRegister(Out& out, uint64_t id, Conn& c, const Message& m, Reg& r, bool reclaimed,
                         std::string reclaim) {
  core::TimePoint now = clock_.Now();
  Reg* reg = &r;
  reg->reclaimHash = Sha256Hex(reclaim);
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
  counters_.Registrations.Inc();
  if (reclaimed) counters_.Reclaims.Inc();
  send(out, id, Message{.Type = "session_created", .Code = reg->code, .SessionID = reg->sessionID,
                        .ExpiresAt = reg->expiresUnix, .Reclaim = reclaim});
  log_(fmt::format("registro {} {}{}{} desde {}", CodeTag(reg->code), quote(reg->name),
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
  if (draining_) {
    counters_.Join(JoinOutcome::kServiceUnavailable);
    storeDown(out, id);
    return;
  }
  if (!shared_) {
    if (!allowJoin(c.ip)) {
      counters_.Join(JoinOutcome::kRateLimited);
      counters_.Refuse(Refusal::kRateLimit);
      sendError(out, id, "rate_limited", "demasiados intentos; espere un momento");
      return;
    }
  } else if (c.remoteFrom.empty()) {
    // The instance the technician is connected to counts the attempt, for every instance.
    auto ok = shared_->AllowJoin(c.ip);
    if (!ok) {
      log_(fmt::format("solicitud rechazada: {}", ok.error().Message()));
      counters_.Join(JoinOutcome::kServiceUnavailable);
      storeDown(out, id);
      return;
    }
    if (!*ok) {
      counters_.Join(JoinOutcome::kRateLimited);
      counters_.Refuse(Refusal::kRateLimit);
      sendError(out, id, "rate_limited", "demasiados intentos; espere un momento");
      return;
    }
    if (joinShared(out, id, c, m)) return;
  }
  // Unknown, held, expired and busy codes get the same answer, so that a guesser cannot tell
  // a live code from a wrong one.
  auto it = regs_.find(m.Code);
  if (it == regs_.end() || it->second.agent == 0 || it->second.pending != 0 ||
      it->second.tech != 0 || clock_.Now() >= it->second.expires) {
    counters_.Join(JoinOutcome::kUnavailable);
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
  log_(fmt::format("solicitud de {} desde {} para {}", quote(m.Name), c.peerAddr, CodeTag(r.code)));
}

bool Hub::joinShared(Out& out, uint64_t id, Conn& c, const Message& m) {
  auto it = regs_.find(m.Code);
  if (it != regs_.end() && it->second.agent != 0) return false;  // the agent is here
  // Only a well-formed code is looked up, so that peers cannot fill the store's key space.
  bool wellFormed = m.Code.size() == 9 && std::all_of(m.Code.begin(), m.Code.end(), [](char ch) {
    return ch >= '0' && ch <= '9';
  });
  if (!wellFormed) return false;
  auto owner = shared_->Owner(m.Code);
  if (!owner) {
    log_(fmt::format("solicitud rechazada: {}", owner.error().Message()));
    counters_.Join(JoinOutcome::kServiceUnavailable);
    storeDown(out, id);
    return true;
  }
  if (owner->empty() || *owner == shared_->Self()) return false;
  auto text = protocol::Marshal(m);
  uint64_t link = nextLink_++;
  if (!text || !shared_->ForwardJoin(*owner, id, link, c.ip, c.peerAddr, *text)) {
    return false;  // its instance is gone: the code is unavailable, as here
  }
  c.kind = Kind::kProxy;
  c.owner = *owner;
  c.code = m.Code;
  c.link = link;
  c.pending = c.inSession = false;
  proxies_.insert(id);
  counters_.Join(JoinOutcome::kForwarded);
  log_(fmt::format("solicitud de {} desde {} para {} enviada a la instancia {}", quote(m.Name),
                   c.peerAddr, CodeTag(m.Code), *owner));
  return true;
}

void Hub::markIdle(uint64_t tech) {
  auto it = conns_.find(tech);
  if (it != conns_.end() && !it->second.remoteFrom.empty()) idleRemotes_.push_back(tech);
}

void Hub::releaseRemotes(Out& out) {
  for (uint64_t id : idleRemotes_) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.kind != Kind::kNone) continue;
    out.push_back(Item{it->second.out, "", true});
    remotes_.erase({it->second.remoteFrom, it->second.remoteConn, it->second.link});
    conns_.erase(it);
  }
  idleRemotes_.clear();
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
  markIdle(tech);
  counters_.Join(agentReason == "rejected" ? JoinOutcome::kRejected : JoinOutcome::kCancelled);
  log_(fmt::format("solicitud para {} cancelada ({})", CodeTag(r.code), agentReason.empty() ? techReason : agentReason));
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
  markIdle(tech);
  log_(fmt::format("sesión {} de {} terminada ({} / {})", r.session, CodeTag(r.code), agentReason, techReason));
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
  counters_.Join(JoinOutcome::kStarted);
  counters_.SessionsStarted.Inc();
  send(out, id, Message{.Type = "session_started", .Session = info("client", t.techName, agentToken)});
  send(out, tech, Message{.Type = "session_started", .Session = info("operator", r->name, techToken)});
  log_(fmt::format("sesión {} iniciada: {} con {} ({})", r->session, CodeTag(r->code), quote(t.techName), t.peerAddr));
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
        log_(fmt::format("agente de {} desconectado; código reservado", CodeTag(r.code)));
        if (shared_) {
          // The store holds it for reclaiming, wherever the agent comes back.
          shared_->Release(r.code, holdFor(r.unattended));
          regs_.erase(rit);
        }
      } else if (c.kind == Kind::kTech && r.tech == id) {
        endSession(out, r, "peer_disconnected", "");
      } else if (c.kind == Kind::kTech && r.pending == id) {
        cancelPending(out, r, "technician_left", "");
      }
    }
    if (c.kind == Kind::kProxy) {
      shared_->ForwardGone(c.owner, id, c.link);
      proxies_.erase(id);
    }
    if (!c.remoteFrom.empty()) remotes_.erase({c.remoteFrom, c.remoteConn, c.link});
    conns_.erase(id);
    releaseRemotes(out);
  }
  flush(out);
}

void Hub::HandleRemote(const std::string& from, uint64_t conn, uint64_t link,
                       const std::string& ip, const std::string& peerAddr,
                       std::string_view text) {
  Out out;
  auto m = protocol::ParseMessage(text);
  {
    std::lock_guard lock(mu_);
    if (!shared_) return;
    auto [rit, fresh] = remotes_.try_emplace({from, conn, link}, 0);
    if (fresh) {
      // Only a join opens a link; anything else is late news of one that has ended.
      if (!m || m->Type != "join") {
        remotes_.erase(rit);
        return;
      }
      rit->second = nextID_++;
      conns_[rit->second] = Conn{.out = shared_->RemoteOutbox(from, conn, link), .ip = ip,
                                 .peerAddr = peerAddr, .remoteFrom = from, .remoteConn = conn,
                                 .link = link};
    }
    uint64_t id = rit->second;
    dispatch(out, id, conns_.at(id), text, m);
    markIdle(id);
    releaseRemotes(out);
  }
  flush(out);
}

void Hub::DetachRemote(const std::string& from, uint64_t conn, uint64_t link) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = remotes_.find({from, conn, link});
    if (it == remotes_.end()) return;
    id = it->second;
  }
  Detach(id);
}

void Hub::FromOwner(const std::string& owner, uint64_t conn, uint64_t link, std::string_view text,
                    bool unlink) {
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end() || it->second.kind != Kind::kProxy || it->second.owner != owner ||
        it->second.link != link) {
      return;
    }
    Conn& c = it->second;
    if (!unlink) {
      out.push_back(Item{c.out, std::string(text)});
      // The technician may join again as soon as it reads an end: the link ends here now, not
      // when the owner's unlink arrives.
      auto m = protocol::ParseMessage(text);
      std::string type = m ? m->Type : "";
      if (type == "join_pending") c.pending = true;
      if (type == "session_started") c.inSession = true;
      unlink = type == "join_cancelled" || type == "session_ended" ||
               (type == "error" && !c.pending);
    }
    if (unlink) {
      c.kind = Kind::kNone;
      c.owner.clear();
      c.code.clear();
      proxies_.erase(conn);
    }
  }
  flush(out);
}

void Hub::DropReplaced(const std::string& code) {
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = regs_.find(code);
    if (it == regs_.end()) return;
    Reg& r = it->second;
    if (r.agent != 0) {
      endSession(out, r, "", "peer_disconnected");
      cancelPending(out, r, "", "agent_left");
      send(out, r.agent, Message{.Type = "session_ended", .Reason = "replaced"});
      closeConn(out, r.agent, "replaced");
    }
    log_(fmt::format("código {} recuperado en otra instancia", CodeTag(code)));
    regs_.erase(it);
    releaseRemotes(out);
  }
  flush(out);
}

std::vector<SharedReg> Hub::LiveRegistrations() const {
  std::lock_guard lock(mu_);
  std::vector<SharedReg> out;
  for (const auto& [code, r] : regs_) {
    if (r.agent == 0) continue;
    out.push_back(SharedReg{.code = code, .reclaimHash = r.reclaimHash, .name = r.name,
                            .techKey = r.techKey, .os = r.os, .unattended = r.unattended});
  }
  return out;
}

void Hub::Sweep() {
  Out out;
  std::vector<uint64_t> orphans;  // technicians of instances that have gone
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
        log_(fmt::format("código {} caducado sin usar", CodeTag(r.code)));
        if (shared_) shared_->Forget(r.code);
        it = regs_.erase(it);
        continue;
      }
      ++it;
    }
    std::erase_if(joins_, [&](const auto& kv) {
      return kv.second.Refilled(now, cfg_.JoinBurst, cfg_.JoinRefill);
    });
    // A technician linked to an instance that has stopped would wait for ever.
    std::map<std::string, bool> alive;
    for (auto pit = proxies_.begin(); pit != proxies_.end();) {
      auto cit = conns_.find(*pit);
      if (cit == conns_.end() || cit->second.kind != Kind::kProxy) {
        pit = proxies_.erase(pit);
        continue;
      }
      Conn& c = cit->second;
      auto [ait, fresh] = alive.try_emplace(c.owner, true);
      if (fresh) {
        auto ok = shared_->Alive(c.owner);
        ait->second = !ok || *ok;  // without the store, nothing is known: wait
      }
      if (ait->second) {
        ++pit;
        continue;
      }
      send(out, *pit, c.inSession
                          ? Message{.Type = "session_ended", .Reason = "peer_disconnected"}
                          : Message{.Type = "join_cancelled", .Reason = "agent_left"});
      log_(fmt::format("la instancia {} de {} ya no está", c.owner, CodeTag(c.code)));
      c.kind = Kind::kNone;
      c.owner.clear();
      c.code.clear();
      pit = proxies_.erase(pit);
    }
    // Likewise an agent here whose technician's instance has gone.
    for (const auto& [key, id] : remotes_) {
      const std::string& from = std::get<0>(key);
      auto [ait, fresh] = alive.try_emplace(from, true);
      if (fresh) {
        auto ok = shared_ ? shared_->Alive(from) : core::Result<bool>(true);
        ait->second = !ok || *ok;
      }
      if (!ait->second) orphans.push_back(id);
    }
  }
  flush(out);
  for (uint64_t id : orphans) Detach(id);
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
