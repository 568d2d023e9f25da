// Registrations, join requests and sessions of the signalling server: the paths of a hub alone,
// and those every hub shares; the paths through other instances are in hub_cluster.cpp.
#include "server/hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "server/log_tags.h"

namespace qd::server {
namespace {

using protocol::Message;

// Bounds on the texts a peer may give us; they are shown to the other side and logged.
constexpr size_t kMaxName = 128;
// Limits are in bytes and inclusive: an Auth of 1024 bytes passes and one of 1025 is refused as
// bad_request.
constexpr size_t kMaxAuth = 1024;
constexpr size_t kMaxTechKey = 1024;
constexpr size_t kMaxOS = 32;
constexpr size_t kMaxReclaim = 128;

// Peer-given text for a log line: control characters would let a peer forge lines.
std::string quote(std::string_view s) {
  // The bytes are read as unsigned so that those of accented letters, 0x80 and up, pass unchanged;
  // as signed values they would fall below 0x20 and turn into question marks. A name of "a", line
  // break, "b" is logged as «a?b».
  std::string out = "«";
  for (unsigned char c : s.substr(0, kMaxName)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  return out + "»";
}

}  // namespace

// Zero, negative and empty settings all mean "use the default", so none of these limits can be
// switched off by setting it to 0.
void HubConfig::defaults() {
  if (CodeTTL <= core::Duration::zero()) CodeTTL = std::chrono::minutes(10);
  if (DeviceHold <= core::Duration::zero()) DeviceHold = std::chrono::hours(24 * 30);
  if (STUNServers.empty()) STUNServers = {"127.0.0.1:3478"};
  if (RelayAddr.empty()) RelayAddr = "127.0.0.1:3478";
  if (JoinBurst <= 0) JoinBurst = 10;
  if (JoinRefill <= core::Duration::zero()) JoinRefill = std::chrono::seconds(3);
  if (MaxRegistrations <= 0) MaxRegistrations = 200000;
  if (RegisterBurst <= 0) RegisterBurst = 200;
  if (RegisterRefill <= core::Duration::zero()) RegisterRefill = std::chrono::milliseconds(100);
  if (MaxCodesPerAddr <= 0) MaxCodesPerAddr = 2000;
}

// The comma expression fills in the defaults before cfg is moved into cfg_. The limiters are built
// from cfg_, so it must stay declared ahead of them in the class. A null observer or shared is
// allowed and tested before use; without shared the hub works alone.
Hub::Hub(HubConfig cfg, core::Clock& clock, core::LogFn log, SessionObserver* observer,
         SharedState* shared)
    : cfg_((cfg.defaults(), std::move(cfg))),
      clock_(clock),
      log_(log ? std::move(log) : core::NopLogger()),
      observer_(observer),
      shared_(shared),
      steadyStart_(clock.Now()),
      wallStart_(std::chrono::system_clock::now()),
      joins_(cfg_.JoinBurst, cfg_.JoinRefill),
      registers_(cfg_.RegisterBurst, cfg_.RegisterRefill),
      lookups_(cfg_.JoinBurst, cfg_.JoinRefill),
      technicians_(cfg_.Technicians) {}

int64_t Hub::unixNow() const {
  // Sub-second parts are kept until the end so that the result never lags the wall clock.
  auto wall = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               clock_.Now() - steadyStart_);
  // With a start at 100.7 s and 0.6 s elapsed the sum is 101.3, giving 101; cutting each part
  // first would give 100. Changes to the system clock after the start do not move the result.
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// Runs after mu_ is released, so that neither a connection's box nor the store is called under the
// lock. Items go out in the order they were queued, then the store calls. Each item carries its
// box, because the connection may already be erased from conns_.
void Hub::flush(Out& out) {
  for (Item& it : out.items) {
    if (it.close) {
      it.box->Close(1000, std::move(it.text));
    } else {
      it.box->Send(std::move(it.text));
    }
  }
  for (auto& call : out.store) call();
}

// Only queues the message; the caller holds mu_ and flushes later. An id that is no longer
// attached is ignored, so callers need not check that the other side is still there.
void Hub::send(Out& out, uint64_t conn, const Message& m) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  auto text = protocol::Marshal(m);
  if (!text) return;  // only a "data" that was validated on arrival could fail; never here
  out.items.push_back(Item{it->second.out, std::move(*text)});
}

// The connection stays in conns_ until Detach, and kDone makes dispatch ignore valid messages that
// still arrive. Its code is left set, which is why the handlers also compare the registration's
// agent with the id: a replaced agent that detaches must not release the code from its new holder.
void Hub::closeConn(Out& out, uint64_t conn, std::string reason) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  it->second.kind = Kind::kDone;
  out.items.push_back(Item{it->second.out, std::move(reason), true});
}

// The count per error code goes up even when the connection is already gone. A string for the key
// is built only the first time a code appears.
void Hub::sendError(Out& out, uint64_t conn, std::string_view code, std::string_view message) {
  auto n = errors_.find(code);
  if (n == errors_.end()) n = errors_.emplace(std::string(code), 0).first;
  ++n->second;
  send(out, conn,
       Message{.Type = "error",
               .Error = protocol::ErrorInfo{std::string(code), std::string(message)}});
}

uint64_t Hub::Attach(std::shared_ptr<Outbox> box, std::string ip, std::string peerAddr) {
  Out out;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // In a registration, an agent, pending or tech of 0 means nobody, so 0 must not be given out
    // as an id.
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
  Asked asked;
  // The store's part, outside the lock too; a stopping instance asks nothing more of it.
  if (m && shared_ && !draining_) asked = ask(id, *m);
  // Checked before taking the lock, so that verifying one signature does not hold up the other
  // connections; handleSignIn gets the result through asked.
  if (m && m->Type == "sign_in" && !m->Sig.empty()) asked.signatureOK = signatureMatches(*m);
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) {
      // Gone while the store was asked: a code claimed for it is let go.
      if (asked.claimed) {
        // m can be read here: claimed is filled in only by ask, which runs only for a message that
        // parsed. The code and hold are copied because the call is made in flush.
        out.store.push_back([this, code = *asked.claimed, hold = holdFor(m->Unattended)] {
          shared_->Release(code, hold);
        });
      }
    } else {
      dispatch(out, id, it->second, text, m, asked);
      // Must follow dispatch: it erases connections, and c inside the handlers is a reference into
      // conns_.
      releaseRemotes(out);
    }
  }
  flush(out);
}

// Runs under mu_. The order of the tests matters: a proxied connection is passed on before the
// parse result is looked at, and malformed text is answered even on a connection that is closing.
void Hub::dispatch(Out& out, uint64_t id, Conn& c, std::string_view text,
                   const core::Result<protocol::Message>& m, const Asked& asked) {
  if (c.kind == Kind::kProxy) {
    // The instance that owns the code answers, the malformed included.
    out.store.push_back([this, owner = c.proxy->owner, id, link = c.proxy->link,
                         t = std::string(text)] { shared_->ForwardMessage(owner, id, link, t); });
  } else if (!m) {
    sendError(out, id, "bad_message", "mensaje JSON no válido");
  } else if (c.kind == Kind::kDone) {
    // The registration was ended by the server; the connection only waits to close.
  } else if (m->Type == "register_client") {
    handleRegister(out, id, c, *m, asked);
  } else if (m->Type == "join") {
    handleJoin(out, id, c, *m, asked);
  } else if (m->Type == "approve" || m->Type == "reject") {
    handleAnswer(out, id, c, m->Type == "approve");
  } else if (m->Type == "signal") {
    handleSignal(out, id, c, *m);
  } else if (m->Type == "end") {
    handleEnd(out, id, c);
  } else if (m->Type == "sign_in") {
    handleSignIn(out, id, c, *m, asked);
  } else if (m->Type == "devices") {
    handleDevices(out, id, c, asked);
  } else {
    sendError(out, id, "unknown_type", "tipo de mensaje desconocido");
  }
}

// Codes held for an absent agent are still in regs_, so they are not handed out again before Sweep
// removes them. The caller keeps mu_ until the code is entered, or two agents could draw the same
// one.
std::string Hub::freshCode() {
  for (;;) {
    std::string code = RandomCode();
    if (!regs_.contains(code)) return code;
  }
}

// An empty result means no fault. Only a connection in state kNone may register, so one connection
// cannot hold two codes; after a refusal it is still kNone and may try again.
std::string_view Hub::registerFault(const Conn& c, const Message& m) const {
  if (c.kind != Kind::kNone) return "already_registered";
  if (m.Version != protocol::kVersion) return "unsupported_version";
  if (m.Name.size() > kMaxName || m.TechKey.size() > kMaxTechKey || m.OS.size() > kMaxOS ||
      m.Reclaim.size() > kMaxReclaim || m.User.size() > kMaxName) {
    return "bad_request";
  }
  return {};
}

// Asked only for a new code, not for a reclaimed one. Codes held for absent agents count too. With
// a limit of 2000 per address, a count of 1999 still gets a code and 2000 is refused.
std::string_view Hub::roomFor(const std::string& source) {
  if (regs_.size() >= static_cast<size_t>(cfg_.MaxRegistrations)) return kServerFull;
  auto it = codesBy_.find(source);
  if (it != codesBy_.end() && it->second >= cfg_.MaxCodesPerAddr) return kTryLater;
  return {};
}

// Whatever is not kServerFull counts as kPerAddress, which includes an empty registers_ allowance,
// since handleRegister reports that as kTryLater as well.
void Hub::refuseRegistration(Out& out, uint64_t id, std::string_view code) {
  counters_.Refuse(code == kServerFull ? Refusal::kFull : Refusal::kPerAddress);
  sendError(out, id, code,
            code == kServerFull ? "el servidor no admite más registros"
                                : "demasiados registros desde esta dirección; inténtelo más tarde");
}

// The reference stays valid while other codes are added, because unordered_map does not move its
// elements, but not after eraseReg on this code. The count per address is kept only without a
// shared store, and eraseReg must mirror it.
Hub::Reg& Hub::newReg(const std::string& code, const std::string& source) {
  Reg& r = regs_[code];
  r.code = code;
  r.source = source;
  if (!shared_) ++codesBy_[source];
  return r;
}

void Hub::eraseReg(std::unordered_map<std::string, Reg>::iterator it) {
  // The device index and the source count are read from the registration, so both are dealt with
  // before the erase. Afterwards any reference to it is dangling; callers copy the code first if
  // they still need it.
  unindexDevice(it->second);
  if (!shared_) {
    auto n = codesBy_.find(it->second.source);
    if (n != codesBy_.end() && --n->second <= 0) codesBy_.erase(n);
  }
  regs_.erase(it);
}

// r's code was reclaimed by connection id: the agent that held it until now is let go.
void Hub::replaceAgent(Out& out, Reg& r, uint64_t id) {
  if (r.agent == 0 || r.agent == id) return;
  uint64_t old = r.agent;
  // At most one of these two calls acts, as a code has either a session or a pending request. The
  // empty reason keeps both from writing to the old agent, which gets "replaced" instead, queued
  // ahead of its close.
  endSession(out, r, "", "peer_disconnected");
  cancelPending(out, r, "", "agent_left");
  send(out, old, Message{.Type = "session_ended", .Reason = "replaced"});
  closeConn(out, old, "replaced");
}

void Hub::handleRegister(Out& out, uint64_t id, Conn& c, const Message& m, const Asked& asked) {
  if (draining_) {
    // The instance is stopping: the agent registers elsewhere. A code claimed just before the
    // stop began is let go again.
    if (asked.claimed) {
      out.store.push_back([this, code = *asked.claimed, hold = holdFor(m.Unattended)] {
        shared_->Release(code, hold);
      });
    }
    storeDown(out, id);
    return;
  }
  if (auto fault = registerFault(c, m); !fault.empty()) {
    sendError(out, id, fault,
              fault == "already_registered"    ? "esta conexión ya está en uso"
              : fault == "unsupported_version" ? "versión de protocolo no admitida"
                                               : "registro no válido");
    return;
  }
  if (shared_) {
    registerShared(out, id, c, m, asked);
    return;
  }
  // Taken after the validity checks, so a malformed registration does not use up the address's
  // allowance. A reclaim does use it.
  if (!registers_.Take(c.ip, clock_.Now())) {
    refuseRegistration(out, id, kTryLater);
    return;
  }
  // A valid reclaim token brings back its own code, even from a connection that still holds
  // it (the agent's old connection may not have been noticed as gone yet).
  Reg* reg = nullptr;
  bool reclaimed = false;
  if (!m.Code.empty() && !m.Reclaim.empty()) {
    auto it = regs_.find(m.Code);
    // Only the token's hash is kept, so the hash of what the agent sent is compared. A wrong token
    // or an unknown code is not an error: the agent falls through to a new code.
    if (it != regs_.end() && SameSecret(it->second.reclaimHash, Sha256Hex(m.Reclaim))) {
      reg = &it->second;
      reclaimed = true;
      replaceAgent(out, *reg, id);
      if (reg->source != c.ip) {  // the code now counts against the address it came back from
        auto n = codesBy_.find(reg->source);
        if (n != codesBy_.end() && --n->second <= 0) codesBy_.erase(n);
        // The count moves without asking roomFor, so a reclaim from a full address still succeeds
        // and can take that address above its limit.
        reg->source = c.ip;
        ++codesBy_[c.ip];
      }
    }
  }
  if (!reg) {
    if (auto why = roomFor(c.ip); !why.empty()) {
      refuseRegistration(out, id, why);
      return;
    }
    reg = &newReg(freshCode(), c.ip);
  }
  finishRegister(out, id, c, m, *reg, reclaimed, RandomHex(16));
}

void Hub::storeDown(Out& out, uint64_t id) {
  sendError(out, id, "service_unavailable",
            "el servidor no puede atender ahora; inténtelo de nuevo en unos segundos");
}

// With the defaults, a device's code is held for 30 days after its agent leaves, any other for 10
// minutes.
core::Duration Hub::holdFor(bool unattended) const {
  return unattended ? cfg_.DeviceHold : cfg_.CodeTTL;
}

// The common end for new and reclaimed codes: it overwrites what the previous registration left in
// r, ties the connection to the code and answers. The caller has already let go of any earlier
// agent, session or request, since pending and tech are simply set to 0 here.
void Hub::finishRegister(Out& out, uint64_t id, Conn& c, const Message& m, Reg& r, bool reclaimed,
                         std::string reclaim) {
  core::TimePoint now = clock_.Now();
  Reg* reg = &r;
  // Each registration replaces the hash, so a reclaim token works once; the agent must keep the
  // one sent in session_created.
  reg->reclaimHash = Sha256Hex(reclaim);
  reg->sessionID = RandomHex(16);
  reg->name = m.Name;
  reg->unattended = m.Unattended;
  reg->techKey = m.TechKey;
  reg->os = m.OS;
  reg->user = m.User;
  indexDevice(*reg, reg->unattended ? m.TechKey : "");
  reg->agent = id;
  reg->pending = reg->tech = 0;
  reg->session.clear();
  if (reg->unattended) {
    // The largest time point makes the expiry tests in handleJoin and Sweep false without a
    // special case for devices.
    reg->expires = core::TimePoint::max();
    reg->expiresUnix = 0;  // a device's code does not expire while it is connected
  } else {
    reg->expires = now + cfg_.CodeTTL;
    // The same moment as expires, but in wall-clock seconds for the agent: at 1000 with a CodeTTL
    // of 10 minutes it is 1600.
    reg->expiresUnix =
        unixNow() + std::chrono::duration_cast<std::chrono::seconds>(cfg_.CodeTTL).count();
  }
  c.kind = Kind::kAgent;
  // The other handlers find the registration through this code, then compare ids to see which part
  // the connection plays in it.
  c.code = reg->code;
  counters_.Registrations.Inc();
  if (reclaimed) counters_.Reclaims.Inc();
  send(out, id,
       Message{.Type = "session_created",
               .Code = reg->code,
               .SessionID = reg->sessionID,
               .ExpiresAt = reg->expiresUnix,
               .Reclaim = reclaim});
  log_(fmt::format("registro {} {}{}{} desde {}", CodeTag(reg->code), quote(reg->name),
                   reg->unattended ? " (desatendido)" : "", reclaimed ? " recuperado" : " nuevo",
                   c.peerAddr));
}

void Hub::handleJoin(Out& out, uint64_t id, Conn& c, const Message& m, const Asked& asked) {
  if (c.kind != Kind::kNone) {
    sendError(out, id, "busy", "esta conexión ya está en uso");
    return;
  }
  Message jm = m;
  // Works on the copy jm and may change it, so it comes before the size checks, which then judge
  // the name and auth that the agent will be shown.
  if (!joinIdentity(out, id, c, jm)) return;
  if (jm.Name.empty() || jm.Name.size() > kMaxName || jm.Auth.size() > kMaxAuth) {
    sendError(out, id, "bad_request", "solicitud no válida");
    return;
  }
  if (draining_) {
    counters_.Join(JoinOutcome::kServiceUnavailable);
    storeDown(out, id);
    return;
  }
  // The instance the technician is connected to counts the attempt, for every instance.
  if (!c.remote) {
    std::string_view refusal = asked.refusal;
    if (!shared_) {
      // The attempt is taken before the code is looked up, so a right guess and a wrong one cost
      // the same. Requests refused above as malformed cost nothing.
      refusal = joins_.Take(c.ip, clock_.Now()) ? "" : "rate_limited";
    } else if (!asked.asked || !asked.storeError.empty()) {
      counters_.Join(JoinOutcome::kServiceUnavailable);
      storeDown(out, id);
      return;
    }
    if (!refusal.empty()) {
      counters_.Join(JoinOutcome::kRateLimited);
      counters_.Refuse(Refusal::kRateLimit);
      sendError(out, id, refusal, "demasiados intentos; espere un momento");
      return;
    }
    // True means that joinShared has dealt with the request; otherwise the code is looked for
    // among this instance's own registrations below.
    if (shared_ && joinShared(out, id, c, jm, asked)) return;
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
  // From here the code is unavailable to other technicians until the request is cancelled or its
  // session ends. The connection keeps the name for handleAnswer, which needs it when the session
  // starts.
  r.pending = id;
  c.kind = Kind::kTech;
  c.code = r.code;
  c.techName = jm.Name;
  send(out, r.agent,
       Message{.Type = "join_request",
               .Auth = jm.Auth,
               .Verified = jm.Verified,
               .PeerName = jm.Name,
               .PeerAddr = c.peerAddr});
  send(out, id, Message{.Type = "join_pending", .Code = r.code});
  log_(fmt::format("solicitud de {}{} desde {} para {}", quote(jm.Name),
                   jm.Verified ? " (verificado)" : "", c.peerAddr, CodeTag(r.code)));
}

// Only notes the id: the callers may still hold references into conns_, so the erasing is left to
// releaseRemotes. Local technicians are passed over, as their connection stays open for another
// join.
void Hub::markIdle(uint64_t tech) {
  auto it = conns_.find(tech);
  if (it != conns_.end() && it->second.remote) idleRemotes_.push_back(tech);
}

void Hub::releaseRemotes(Out& out) {
  for (uint64_t id : idleRemotes_) {
    auto it = conns_.find(id);
    // An id may be listed twice, be gone already or have started another join since it was noted;
    // only a connection that is still idle is removed.
    if (it == conns_.end() || it->second.kind != Kind::kNone) continue;
    out.items.push_back(Item{it->second.out, "", true});
    const RemoteOrigin& o = *it->second.remote;
    // o lives inside the connection's entry, so its key is removed from remotes_ before that entry
    // is erased.
    remotes_.erase({o.from, o.conn, o.link});
    conns_.erase(it);
  }
  idleRemotes_.clear();
}

// An empty reason means that side is not told, either because it caused the cancellation or
// because it hears of it another way. Does nothing without a pending request, so callers need not
// check.
void Hub::cancelPending(Out& out, Reg& r, std::string_view agentReason,
                        std::string_view techReason) {
  if (r.pending == 0) return;
  uint64_t tech = r.pending;
  r.pending = 0;
  if (!agentReason.empty() && r.agent != 0) {
    send(out, r.agent, Message{.Type = "join_cancelled", .Reason = std::string(agentReason)});
  }
  if (!techReason.empty())
    send(out, tech, Message{.Type = "join_cancelled", .Reason = std::string(techReason)});
  // Back to kNone, so the technician can send another join on the same connection.
  if (auto it = conns_.find(tech); it != conns_.end()) {
    it->second.kind = Kind::kNone;
    it->second.code.clear();
  }
  markIdle(tech);
  // The outcome follows from the agent's reason alone: "rejected" counts as kRejected, while an
  // empty one, "cancelled" or "technician_left" counts as kCancelled.
  counters_.Join(agentReason == "rejected" ? JoinOutcome::kRejected : JoinOutcome::kCancelled);
  log_(fmt::format("solicitud para {} cancelada ({})", CodeTag(r.code),
                   agentReason.empty() ? techReason : agentReason));
}

// The counterpart of cancelPending for a running session, with the same meaning of an empty
// reason. The agent keeps its registration, so the code can be joined again until it expires.
void Hub::endSession(Out& out, Reg& r, std::string_view agentReason, std::string_view techReason) {
  if (r.tech == 0) return;
  uint64_t tech = r.tech;
  r.tech = 0;
  if (!agentReason.empty() && r.agent != 0) {
    send(out, r.agent, Message{.Type = "session_ended", .Reason = std::string(agentReason)});
  }
  if (!techReason.empty())
    send(out, tech, Message{.Type = "session_ended", .Reason = std::string(techReason)});
  if (auto it = conns_.find(tech); it != conns_.end()) {
    it->second.kind = Kind::kNone;
    it->second.code.clear();
  }
  markIdle(tech);
  log_(fmt::format("sesión {} de {} terminada ({} / {})", r.session, CodeTag(r.code), agentReason,
                   techReason));
  // The observer needs the session's id, so it is told before the id is cleared.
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
    // Both sides are told "rejected": the agent waits for this message too, as the end of its
    // request.
    cancelPending(out, *r, "rejected", "rejected");
    return;
  }
  uint64_t tech = r->pending;
  // The technician moves from pending to tech under one lock, so the code does not look free in
  // between.
  r->pending = 0;
  r->tech = tech;
  r->session = RandomHex(16);
  // The entry exists, since Detach cancels a pending request before it erases the technician's
  // connection; at would throw otherwise.
  Conn& t = conns_.at(tech);
  // Both ends get the same punch key, unlike the relay tokens.
  std::string punchKey = RandomHex(32);
  // Each end gets a relay token of its own, so that neither can bind as the other.
  std::string agentToken = RandomHex(16), techToken = RandomHex(16);
  auto info = [&](const char* role, const std::string& peer, const std::string& token) {
    return protocol::SessionInfo{.SessionID = r->session,
                                 .Role = role,
                                 .PeerName = peer,
                                 .PunchKey = punchKey,
                                 .STUNServers = cfg_.STUNServers,
                                 .Relay = {cfg_.RelayAddr, token, cfg_.RelayURL}};
  };
  // Comes before the two messages, which leave only in flush, so the observer knows both tokens
  // before either end can use its own.
  if (observer_) observer_->SessionStarted(r->session, agentToken, techToken);
  counters_.Join(JoinOutcome::kStarted);
  counters_.SessionsStarted.Inc();
  // Each end is told the other's name: the agent, as "client", gets the technician's, and the
  // technician, as "operator", gets the agent's.
  send(out, id,
       Message{.Type = "session_started", .Session = info("client", t.techName, agentToken)});
  send(out, tech,
       Message{.Type = "session_started", .Session = info("operator", r->name, techToken)});
  log_(fmt::format("sesión {} iniciada: {} con {} ({})", r->session, CodeTag(r->code),
                   quote(t.techName), t.peerAddr));
}

void Hub::handleSignal(Out& out, uint64_t id, Conn& c, const Message& m) {
  auto it = regs_.find(c.code);
  uint64_t other = 0;
  if (it != regs_.end() && it->second.tech != 0) {
    // other stays 0 unless the sender is one of the two ends of a running session. A technician
    // still waiting for approval therefore gets no_session and cannot reach the agent with
    // signals.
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
  // Only Data is passed on, in a new message, so other fields the sender filled in do not reach
  // the far end.
  send(out, other, Message{.Type = "signal", .Data = m.Data});
}

void Hub::handleEnd(Out& out, uint64_t id, Conn& c) {
  auto it = regs_.find(c.code);
  if (it == regs_.end()) return;
  Reg& r = it->second;
  // The agent's "end" covers a session or a pending request, whichever exists, and leaves the
  // agent registered. With neither, nothing happens and no error is sent.
  if (c.kind == Kind::kAgent && r.agent == id) {
    endSession(out, r, "", "ended_by_peer");
    cancelPending(out, r, "", "agent_left");
  } else if (c.kind == Kind::kTech && r.tech == id) {
    // Here both sides get a message, so the technician has its own "end" confirmed.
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
    // A second call for the same id ends here.
    if (it == conns_.end()) return;
    Conn& c = it->second;
    auto rit = regs_.find(c.code);
    if (rit != regs_.end()) {
      Reg& r = rit->second;
      if (c.kind == Kind::kAgent && r.agent == id) {
        endSession(out, r, "", "peer_disconnected");
        cancelPending(out, r, "", "agent_left");
        // With agent at 0, joins are refused as unavailable while the code waits. An attended code
        // with the default CodeTTL can be reclaimed for 10 minutes from now, then Sweep removes
        // it.
        r.agent = 0;
        r.lastSeen = unixNow();
        r.holdUntil = clock_.Now() + holdFor(r.unattended);
        log_(fmt::format("agente de {} desconectado; código reservado", CodeTag(r.code)));
        if (shared_) {
          // The store holds it for reclaiming, wherever the agent comes back.
          out.store.push_back([this, code = r.code, hold = holdFor(r.unattended)] {
            shared_->Release(code, hold);
          });
          // r is gone after this line, which is why the store call above carries its own copy of
          // the code.
          eraseReg(rit);
        }
      } else if (c.kind == Kind::kTech && r.tech == id) {
        endSession(out, r, "peer_disconnected", "");
      } else if (c.kind == Kind::kTech && r.pending == id) {
        cancelPending(out, r, "technician_left", "");
      }
    }
    if (c.kind == Kind::kProxy) {
      out.store.push_back([this, owner = c.proxy->owner, id, link = c.proxy->link] {
        shared_->ForwardGone(owner, id, link);
      });
      proxies_.erase(id);
    }
    if (c.remote) remotes_.erase({c.remote->from, c.remote->conn, c.remote->link});
    conns_.erase(id);
    // If this was a remote technician, ending its request or session has listed it as idle. Its
    // entry is erased by now, so it is skipped and no close is queued for it.
    releaseRemotes(out);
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
      // Taken before any erase, which invalidates only the iterator of the erased element.
      auto next = std::next(it);
      if (r.agent == 0 && now >= r.holdUntil) {
        eraseReg(it);
      } else if (r.agent != 0 && r.pending == 0 && r.tech == 0 && now >= r.expires) {
        send(out, r.agent, Message{.Type = "session_ended", .Reason = "expired"});
        closeConn(out, r.agent, "expired");
        log_(fmt::format("código {} caducado sin usar", CodeTag(r.code)));
        // An expired code is forgotten rather than released as in Detach, because it is not to be
        // reclaimed.
        if (shared_) out.store.push_back([this, code = r.code] { shared_->Forget(code); });
        // The connection remains, marked kDone, until its own Detach, which then finds no
        // registration under the code.
        eraseReg(it);
      }
      it = next;
    }
    joins_.Sweep(now);
    registers_.Sweep(now);
    lookups_.Sweep(now);
  }
  flush(out);
  // Runs with mu_ released and after the store calls queued above have been made.
  if (shared_) sweepInstances();
}

size_t Hub::Registrations() const {
  std::lock_guard lock(mu_);
  // Includes codes held for agents that have left.
  return regs_.size();
}

std::map<std::string, uint64_t> Hub::Errors() const {
  std::lock_guard lock(mu_);
  // Copied into an ordered map under the lock, so the caller gets a consistent snapshot sorted by
  // error code.
  return {errors_.begin(), errors_.end()};
}

size_t Hub::Connections() const {
  std::lock_guard lock(mu_);
  // Counts technicians that came through another instance as well, as they have entries in conns_
  // too.
  return conns_.size();
}

}  // namespace qd::server
