// The hub's paths through other instances sharing a store (Redis): what is asked of the store
// before the hub's lock, registrations and joins of codes held there, technicians linked to the
// instance that owns their code, and the messages other instances send this one.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "server/hub.h"
#include "server/log_tags.h"

namespace qd::server {
namespace {

using protocol::Message;

// Only a well-formed code is looked up, so that peers cannot fill the store's key space.
bool wellFormedCode(const std::string& code) {
  // Exactly nine ASCII digits: "123456789" passes, while "", "12345678" and "12345678a" do not.
  // The range comparison does not depend on the locale.
  return code.size() == 9 &&
         std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// Copies what the store questions need while mu_ is held, releases it, and only then calls the
// store, so a slow store does not hold up the hub. The answer can be stale by the time it is used,
// which is why joinShared looks at regs_ again. A default Asked, with asked false, means that no
// question was put.
Hub::Asked Hub::ask(uint64_t id, const Message& m) {
  if (m.Type == "devices") return askDevices(id);
  if (m.Type != "join" && m.Type != "register_client") return {};
  std::string ip;
  bool localAgent = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    // An unknown connection, or one that already has a role, spends no budget and reaches no
    // store.
    if (it == conns_.end() || it->second.kind != Kind::kNone) return {};
    const Conn& c = it->second;
    // A registration with a fault stops here, before askRegister could claim a code for it in the
    // store.
    if (m.Type == "register_client" && !registerFault(c, m).empty()) return {};
    if (m.Type == "join") {
      auto r = regs_.find(m.Code);
      localAgent = r != regs_.end() && r->second.agent != 0;
    }
    ip = c.ip;
  }
  return m.Type == "join" ? askJoin(ip, localAgent, m) : askRegister(ip, m);
}

// The answer takes one of three forms: refusal when a budget is spent, storeError when the store
// fails, or neither. In the last case owner is filled in only if the code is to be joined through
// another instance.
Hub::Asked Hub::askJoin(const std::string& ip, bool localAgent, const Message& m) {
  Asked a{.asked = true};
  // The local budget first: an address flooding this instance costs the store nothing.
  if (!joins_.Take(ip, clock_.Now())) {
    a.refusal = "rate_limited";
    return a;
  }
  // Two layers: an error means the store gave no answer, while a false value is an answer that
  // refuses the address. Testing only one would mix up an outage with a rate limit.
  auto ok = shared_->AllowJoin(ip);
  if (!ok) {
    log_(fmt::format("solicitud rechazada: {}", ok.error().Message()));
    a.storeError = "service_unavailable";
    return a;
  }
  if (!*ok) {
    a.refusal = "rate_limited";
    return a;
  }
  // An agent connected here makes the lookup needless. A malformed code has still used up an
  // attempt in both budgets by this point.
  if (localAgent || !wellFormedCode(m.Code)) return a;
  auto owner = shared_->Owner(m.Code);
  if (!owner) {
    log_(fmt::format("solicitud rechazada: {}", owner.error().Message()));
    a.storeError = "service_unavailable";
  } else if (*owner != shared_->Self()) {
    // An owner left empty makes joinShared return false, so the join is handled by this instance.
    a.owner = *owner;
  }
  return a;
}

Hub::Asked Hub::askDevices(uint64_t id) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.techKey.empty()) return {};
    Conn& c = it->second;
    // Signing in pays for one list. The exchange uses that credit up at once and short-circuits
    // the budget, so the first list after sign-in takes nothing from lookups_ and the second does.
    // This is done under mu_ because listPaid belongs to the connection.
    if (!std::exchange(c.listPaid, false) && !lookups_.Take(c.ip, clock_.Now())) {
      return Asked{.asked = true, .refusal = "rate_limited"};
    }
    key = c.techKey;
  }
  Asked a{.asked = true};
  auto list = shared_->Devices(key);
  if (!list) {
    log_(fmt::format("lista de equipos rechazada: {}", list.error().Message()));
    a.storeError = "service_unavailable";
  } else {
    a.devices = std::move(*list);
  }
  return a;
}

// Tries to take back the code the agent asks for, then falls back to drawing new ones. Each way
// out sets exactly one of claimed, refusal or storeError, and registerShared relies on that.
Hub::Asked Hub::askRegister(const std::string& ip, const Message& m) {
  Asked a{.asked = true};
  if (!registers_.Take(ip, clock_.Now())) {
    a.refusal = kTryLater;
    return a;
  }
  // A new token is made even for a reclaim. The store record carries only its hash; the plain
  // token travels in Asked to finishRegister.
  a.reclaim = RandomHex(16);
  // For an unattended computer the key is normalised, the form in which handleSignIn keeps a
  // technician's key and askDevices queries by it. Otherwise it is stored as received.
  SharedReg rec{.code = m.Code,
                .reclaimHash = Sha256Hex(a.reclaim),
                .name = m.Name,
                .techKey = m.Unattended ? NormalKey(m.TechKey) : m.TechKey,
                .os = m.OS,
                .source = ip,
                .user = m.User,
                .unattended = m.Unattended};
  auto fail = [&](const core::Error& e) {
    log_(fmt::format("registro rechazado: {}", e.Message()));
    a.storeError = "service_unavailable";
    return a;
  };
  // Reclaiming needs both the code and its token; rec.code is still the requested code here.
  if (!m.Code.empty() && !m.Reclaim.empty()) {
    auto prev = shared_->Reclaim(Sha256Hex(m.Reclaim), rec, holdFor(m.Unattended));
    if (!prev) return fail(prev.error());
    // The answer has three levels: an error, no value when the reclaim was not granted (a new code
    // is then drawn), or the previous owner, possibly empty. Only an owner other than this
    // instance has to be told that it was replaced.
    if (*prev) {
      a.claimed = m.Code;
      a.reclaimed = true;
      if (!(*prev)->empty() && **prev != shared_->Self()) a.replacedOwner = **prev;
      return a;
    }
  }
  // A clash with a code of another instance is as rare as one here: draw again.
  for (int tries = 0; tries < 16; ++tries) {
    rec.code = RandomCode();
    auto ok = shared_->Claim(rec, holdFor(m.Unattended));
    if (!ok) return fail(ok.error());
    switch (*ok) {
      case ClaimResult::kClaimed:
        a.claimed = rec.code;
        return a;
      case ClaimResult::kTaken:
        // This continues the for loop, not the switch. After sixteen taken codes in a row the loop
        // ends and the registration fails as if the store were down.
        continue;
      case ClaimResult::kFull:
        a.refusal = kServerFull;
        return a;
      case ClaimResult::kAddrFull:
        a.refusal = kTryLater;
        return a;
    }
  }
  return fail(core::Errorf("sin códigos libres"));
}

// Second half of a shared registration, working on the answer askRegister gathered earlier. The
// connection and regs_ are touched here, so mu_ must be held.
void Hub::registerShared(Out& out, uint64_t id, Conn& c, const Message& m, const Asked& asked) {
  if (!asked.asked || !asked.storeError.empty()) {
    storeDown(out, id);
    return;
  }
  if (!asked.refusal.empty()) {
    refuseRegistration(out, id, asked.refusal);
    return;
  }
  // With neither storeError nor refusal set, askRegister has always filled in claimed, so the two
  // checks above must stay ahead of this dereference.
  const std::string& code = *asked.claimed;
  Reg* reg = nullptr;
  if (auto it = regs_.find(code); it != regs_.end()) {
    reg = &it->second;  // reclaimed from an agent of this instance
    replaceAgent(out, *reg, id);
    reg->source = c.ip;
  } else {
    reg = &newReg(code, c.ip);
  }
  if (!asked.replacedOwner.empty()) {
    // Queued instead of called, because mu_ is held here. The lambda copies owner and code since
    // it outlives this call.
    out.store.push_back(
        [this, owner = asked.replacedOwner, code] { shared_->Replaced(owner, code); });
  }
  finishRegister(out, id, c, m, *reg, asked.reclaimed, asked.reclaim);
}

// False leaves the join to this instance; true means the connection has become a proxy and the
// join is on its way to the owner.
bool Hub::joinShared(Out& out, uint64_t id, Conn& c, const Message& m, const Asked& asked) {
  if (asked.owner.empty()) return false;
  auto it = regs_.find(m.Code);
  if (it != regs_.end() && it->second.agent != 0) return false;  // the agent is here now
  auto text = protocol::Marshal(m);
  if (!text) return false;
  // The number tells apart successive joins of one connection. If link 7 has ended and link 8 is
  // open, a late message for 7 fails the comparison in FromOwner and is dropped.
  uint64_t link = nextLink_++;
  c.kind = Kind::kProxy;
  c.code = m.Code;
  c.proxy = ProxyLink{.owner = asked.owner, .link = link};
  proxies_.insert(id);
  counters_.Join(JoinOutcome::kForwarded);
  // The proxy state is set before this is queued, so the owner's first reply finds it. Everything
  // is captured by value, and a failed forward goes to joinNotForwarded, which takes mu_ itself.
  out.store.push_back(
      [this, owner = asked.owner, id, link, ip = c.ip, peer = c.peerAddr, t = std::move(*text)] {
        if (!shared_->ForwardJoin(owner, id, link, ip, peer, t)) joinNotForwarded(id, link);
      });
  log_(fmt::format("solicitud desde {} para {} enviada a la instancia {}", c.peerAddr,
                   CodeTag(m.Code), asked.owner));
  return true;
}

void Hub::joinNotForwarded(uint64_t id, uint64_t link) {
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    // While the forward was under way the connection may have closed, been unlinked or started
    // another join; none of those should receive this error.
    if (it == conns_.end() || it->second.kind != Kind::kProxy || it->second.proxy->link != link) {
      return;
    }
    // Its instance is gone: the code is unavailable, as here.
    unlinkProxy(it->second, id);
    sendError(out, id, "unavailable", "código no válido o no disponible");
  }
  flush(out);
}

// Needs mu_ held. It destroys c.proxy and erases from proxies_, so read the owner or link first,
// and do not call it while iterating over proxies_; sweepInstances does these steps itself for
// that reason.
void Hub::unlinkProxy(Conn& c, uint64_t id) {
  c.kind = Kind::kNone;
  c.proxy.reset();
  c.code.clear();
  proxies_.erase(id);
}

// Gives a technician of another instance a Conn of its own here, with an outbox leading back to
// that instance, so dispatch can treat it like a local connection. The triple from, conn and link
// identifies it across messages.
void Hub::HandleRemote(const std::string& from, uint64_t conn, uint64_t link, const std::string& ip,
                       const std::string& peerAddr, std::string_view text) {
  Out out;
  auto m = protocol::ParseMessage(text);
  {
    std::lock_guard lock(mu_);
    if (!shared_) return;
    // Zero is a placeholder: it is either erased just below or replaced by a real id before
    // dispatch sees it.
    auto [rit, fresh] = remotes_.try_emplace({from, conn, link}, 0);
    if (fresh) {
      // Only a join opens a link; anything else is late news of one that has ended.
      if (!m || m->Type != "join") {
        remotes_.erase(rit);
        return;
      }
      rit->second = nextID_++;
      conns_[rit->second] = Conn{.out = shared_->RemoteOutbox(from, conn, link),
                                 .ip = ip,
                                 .peerAddr = peerAddr,
                                 .remote = RemoteOrigin{.from = from, .conn = conn, .link = link}};
    }
    uint64_t id = rit->second;
    dispatch(out, id, conns_.at(id), text, m, Asked{});
    markIdle(id);
    releaseRemotes(out);
  }
  flush(out);
}

// Only the id is read under mu_; Detach is called after the lock is released. A link that is no
// longer in remotes_ is ignored.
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

// Here conn is this hub's own connection id, sent back by the owner. The message counts only if
// the connection is still a proxy for that same owner and link. With unlink set the text is not
// passed on.
void Hub::FromOwner(const std::string& owner, uint64_t conn, uint64_t link, std::string_view text,
                    bool unlink) {
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end() || it->second.kind != Kind::kProxy || it->second.proxy->owner != owner ||
        it->second.proxy->link != link) {
      return;
    }
    Conn& c = it->second;
    if (!unlink) {
      out.items.push_back(Item{c.out, std::string(text)});
      // The technician may join again as soon as it reads an end: the link ends here now, not
      // when the owner's unlink arrives.
      auto m = protocol::ParseMessage(text);
      std::string type = m ? m->Type : "";
      if (type == "join_pending") c.proxy->pending = true;
      if (type == "session_started") c.proxy->inSession = true;
      // An error ends the link only before join_pending: error alone unlinks, whereas join_pending
      // followed by error keeps the link until an end arrives.
      unlink = type == "join_cancelled" || type == "session_ended" ||
               (type == "error" && !c.proxy->pending);
    }
    if (unlink) unlinkProxy(c, conn);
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
    // A code that is only reserved has nobody to notify and is simply erased. With an agent, the
    // session and the pending request end first, while the registration still names both sides.
    if (r.agent != 0) {
      endSession(out, r, "", "peer_disconnected");
      cancelPending(out, r, "", "agent_left");
      send(out, r.agent, Message{.Type = "session_ended", .Reason = "replaced"});
      closeConn(out, r.agent, "replaced");
    }
    log_(fmt::format("código {} recuperado en otra instancia", CodeTag(code)));
    eraseReg(it);
    releaseRemotes(out);
  }
  flush(out);
}

// A snapshot of the codes whose agent is connected; reserved ones are skipped. The fields mirror
// the record built in askRegister, with deviceKey as the normalised key of an unattended computer.
std::vector<SharedReg> Hub::LiveRegistrations() const {
  std::lock_guard lock(mu_);
  std::vector<SharedReg> out;
  for (const auto& [code, r] : regs_) {
    if (r.agent == 0) continue;
    out.push_back(SharedReg{.code = code,
                            .reclaimHash = r.reclaimHash,
                            .name = r.name,
                            .techKey = r.unattended ? r.deviceKey : r.techKey,
                            .os = r.os,
                            .source = r.source,
                            .user = r.user,
                            .unattended = r.unattended});
  }
  return out;
}

// Works in three steps: collect the instances under mu_, ask the store about each one once without
// it, then lock again to act. Links may have changed in between, so the last step checks every
// connection afresh.
void Hub::sweepInstances() {
  // Which instances this one is in touch with, then whether each still runs (outside the lock).
  std::set<std::string> instances;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : proxies_) {
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second.proxy) instances.insert(it->second.proxy->owner);
    }
    for (const auto& [key, id] : remotes_) instances.insert(std::get<0>(key));
  }
  std::set<std::string> gone;
  for (const auto& i : instances) {
    auto ok = shared_->Alive(i);
    if (ok && !*ok) gone.insert(i);  // without the store, nothing is known: wait
  }
  if (gone.empty()) return;
  Out out;
  std::vector<uint64_t> orphans;  // technicians of instances that have gone
  {
    std::lock_guard lock(mu_);
    // A technician linked to an instance that has stopped would wait for ever.
    for (auto pit = proxies_.begin(); pit != proxies_.end();) {
      auto cit = conns_.find(*pit);
      if (cit == conns_.end() || cit->second.kind != Kind::kProxy) {
        pit = proxies_.erase(pit);
        continue;
      }
      Conn& c = cit->second;
      if (!gone.contains(c.proxy->owner)) {
        ++pit;
        continue;
      }
      send(out, *pit,
           c.proxy->inSession ? Message{.Type = "session_ended", .Reason = "peer_disconnected"}
                              : Message{.Type = "join_cancelled", .Reason = "agent_left"});
      log_(fmt::format("la instancia {} de {} ya no está", c.proxy->owner, CodeTag(c.code)));
      // The message and the log line above read the proxy and the code, so these are cleared only
      // afterwards.
      c.kind = Kind::kNone;
      c.proxy.reset();
      c.code.clear();
      pit = proxies_.erase(pit);
    }
    // Likewise an agent here whose technician's instance has gone.
    for (const auto& [key, id] : remotes_) {
      // Ids are only collected here; Detach runs once the loop over remotes_ is over and mu_ is
      // released.
      if (gone.contains(std::get<0>(key))) orphans.push_back(id);
    }
  }
  flush(out);
  for (uint64_t id : orphans) Detach(id);
}

}  // namespace qd::server
