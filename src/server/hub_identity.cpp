// Technicians the hub knows: the sign-in by a challenge signed with the technician's key, the
// name a join shows the person, signing out technicians the operator removed, and the list of
// the unattended computers installed for a technician's key.
#include <fmt/format.h>

#include <utility>

#include "core/encoding.h"
#include "core/utf8.h"
#include "server/hub.h"
#include "unattended/token.h"

namespace qd::server {
namespace {

using protocol::Message;

// Signs technicians in over two messages: one without a signature gets a challenge, and a second
// one returns it signed. Success leaves techKey and verifiedName on the connection, which
// joinIdentity and handleDevices then go by, and SetTechnicians refreshes or withdraws them when
// the list changes. A null technicians_ is the open mode, where a key outside any list can sign in
// but gets no verified name. The computers of each key are kept in devicesBy_, which handleDevices
// reads when there is no shared store.
constexpr size_t kChallengeBytes = 32;

}  // namespace

// Checks only that the signature fits the key and challenge in the message itself. Whether this
// server issued that challenge is decided in handleSignIn, so both results are needed.
bool Hub::signatureMatches(const Message& m) {
  auto key = unattended::ParsePublic(m.TechKey);
  auto sig = core::HexDecode(m.Sig);
  // The challenge is hexadecimal text, two characters per byte: 64 for 32 bytes.
  if (!key || !sig || m.Challenge.size() != 2 * kChallengeBytes) return false;
  return unattended::VerifySignIn(*key, m.Challenge, *sig);
}

// Serves both steps, told apart by an empty or filled Sig. Only a local connection with no role
// and no earlier sign-in is accepted.
void Hub::handleSignIn(Out& out, uint64_t id, Conn& c, const Message& m, const Asked& asked) {
  if (c.remote || c.kind != Kind::kNone || !c.techKey.empty()) {
    sendError(out, id, "busy", "esta conexión ya está en uso");
    return;
  }
  const std::string key = NormalKey(m.TechKey);
  if (key.empty()) {
    sendError(out, id, "bad_request", "llave de técnico no válida");
    return;
  }
  if (m.Sig.empty()) {
    // A challenge costs a signature check later: it is counted like a join attempt.
    if (!lookups_.Take(c.ip, clock_.Now())) {
      sendError(out, id, "rate_limited", "demasiados intentos; espere un momento");
      return;
    }
    if (technicians_ && !technicians_->contains(key)) {
      sendError(out, id, "unknown_technician", "técnico no registrado en este servidor");
      log_(fmt::format("identificación rechazada desde {}: llave no registrada", c.peerAddr));
      return;
    }
    // A repeated request overwrites the earlier challenge, so only the latest can be answered. The
    // key is kept beside it so that a challenge asked for one key cannot be answered with another.
    c.challenge = RandomHex(kChallengeBytes);
    c.challengeKey = key;
    send(out, id, Message{.Type = "sign_in_challenge", .Challenge = c.challenge});
    return;
  }
  // One answer per challenge, and only to the challenge issued to this connection for this key.
  const bool issued =
      !c.challenge.empty() && SameSecret(c.challenge, m.Challenge) && c.challengeKey == key;
  // Cleared before the verdict, so a wrong answer uses the challenge up too and the next try has
  // to ask, and pay, for a new one.
  c.challenge.clear();
  c.challengeKey.clear();
  if (!issued || !asked.signatureOK) {
    sendError(out, id, "bad_signature", "la firma de identificación no es válida");
    log_(fmt::format("identificación rechazada desde {}: firma no válida", c.peerAddr));
    return;
  }
  const Technician* t = nullptr;
  if (technicians_) {
    auto it = technicians_->find(key);
    if (it == technicians_->end()) {  // removed since the challenge
      sendError(out, id, "unknown_technician", "técnico no registrado en este servidor");
      return;
    }
    t = &it->second;
  }
  c.techKey = key;
  c.verifiedName = t ? t->Name : "";
  // The challenge already took one lookup from the budget, so the first device list is free.
  c.listPaid = true;
  send(out, id, Message{.Type = "signed_in", .Name = c.verifiedName, .Verified = t != nullptr});
  log_(
      fmt::format("técnico {}{} identificado desde {}", key.substr(0, 16),
                  t ? fmt::format(" «{}»{}", t->Name, t->Team.empty() ? "" : " de " + t->Team) : "",
                  c.peerAddr));
}

// Settles in place the name and mark the join will carry; false means the error has been sent and
// the join must stop. The remote case has to return before Verified is reset, or the mark set by
// the technician's instance would be lost.
bool Hub::joinIdentity(Out& out, uint64_t id, const Conn& c, Message& m) {
  m.Name = core::PrintableUTF8(m.Name);
  if (c.remote) return true;  // the technician's own instance decided name and mark
  m.Verified = false;         // only the server marks a name as verified
  if (!technicians_) return true;
  if (c.techKey.empty()) {
    sendError(out, id, "sign_in_required",
              "este servidor solo admite técnicos registrados: identifíquese con su llave");
    return false;
  }
  m.Name = c.verifiedName;
  m.Verified = true;
  return true;
}

// Swaps the list and updates signed-in connections in one locked pass, then disconnects the
// removed ones without the lock. Changing to a null list signs nobody out.
void Hub::SetTechnicians(std::shared_ptr<const TechnicianMap> technicians) {
  Out out;
  std::vector<uint64_t> gone;
  {
    std::lock_guard lock(mu_);
    technicians_ = std::move(technicians);
    for (auto& [id, c] : conns_) {
      if (c.techKey.empty() || !technicians_) continue;
      auto it = technicians_->find(c.techKey);
      if (it != technicians_->end()) {
        c.verifiedName = it->second.Name;
        continue;
      }
      sendError(out, id, "signed_out", "técnico dado de baja en este servidor");
      log_(fmt::format("técnico {} dado de baja: desconectado", c.techKey.substr(0, 16)));
      // Cleared under the same lock, so between here and Detach the connection can no longer list
      // computers or join as a registered technician.
      c.techKey.clear();
      gone.push_back(id);
    }
  }
  flush(out);
  // Its request or session ends for the agent as if it had disconnected.
  for (uint64_t id : gone) {
    std::shared_ptr<Outbox> box;
    {
      std::lock_guard lock(mu_);
      // The outbox is copied before Detach so that it can still be closed whatever becomes of the
      // connection's entry.
      if (auto it = conns_.find(id); it != conns_.end()) box = it->second.out;
    }
    Detach(id);
    if (box) box->Close(1008, "signed_out");
  }
}

// The old entry goes first, while r.deviceKey still holds the key it was filed under; otherwise
// the code would stay listed for the previous technician. An empty techKey just removes it.
void Hub::indexDevice(Reg& r, std::string techKey) {
  unindexDevice(r);
  r.deviceKey = techKey.empty() ? "" : NormalKey(techKey);
  if (!r.deviceKey.empty()) devicesBy_[r.deviceKey].insert(r.code);
}

// Must run before a registration leaves regs_, because handleDevices looks up each indexed code
// with at(), which throws on a missing one. A key left without codes is dropped from the map.
void Hub::unindexDevice(const Reg& r) {
  if (r.deviceKey.empty()) return;
  auto it = devicesBy_.find(r.deviceKey);
  if (it == devicesBy_.end()) return;
  it->second.erase(r.code);
  if (it->second.empty()) devicesBy_.erase(it);
}

void Hub::handleDevices(Out& out, uint64_t id, Conn& c, const Asked& asked) {
  if (c.techKey.empty()) {
    sendError(out, id, "sign_in_required", "identifíquese con su llave para ver sus equipos");
    return;
  }
  // With a store, askDevices has already charged the request, so only its verdict is read;
  // charging here as well would count it twice.
  const bool refused =
      shared_ ? asked.refusal == "rate_limited"
              : !std::exchange(c.listPaid, false) && !lookups_.Take(c.ip, clock_.Now());
  if (refused) {
    sendError(out, id, "rate_limited", "demasiados intentos; espere un momento");
    return;
  }
  Message list{.Type = "devices"};
  const int64_t now = unixNow();
  if (shared_) {
    // The store knows every instance's computers; this hub adds what only it knows.
    if (!asked.asked || !asked.storeError.empty()) {
      storeDown(out, id);
      return;
    }
    list.Devices = asked.devices;
    for (auto& d : list.Devices) {
      d.Name = core::PrintableUTF8(d.Name);
      d.User = core::PrintableUTF8(d.User);
      d.OS = core::PrintableUTF8(d.OS);
      // An offline computer keeps the time the store gave. Likewise, Busy is replaced only for
      // codes this instance holds.
      if (d.Online) d.Since = now;
      if (auto r = regs_.find(d.Code); r != regs_.end())
        d.Busy = r->second.pending || r->second.tech;
    }
    send(out, id, list);
    return;
  }
  if (auto it = devicesBy_.find(c.techKey); it != devicesBy_.end()) {
    for (const std::string& code : it->second) {
      const Reg& r = regs_.at(code);
      list.Devices.push_back(protocol::DeviceInfo{.Code = r.code,
                                                  .Name = core::PrintableUTF8(r.name),
                                                  .OS = core::PrintableUTF8(r.os),
                                                  .Since = r.agent != 0 ? now : r.lastSeen,
                                                  .Busy = r.pending != 0 || r.tech != 0,
                                                  .User = core::PrintableUTF8(r.user),
                                                  .Online = r.agent != 0});
    }
  }
  send(out, id, list);
}

}  // namespace qd::server
