// What the hub shares with other qd-server instances when it is not alone: the claim on each
// code, held codes and their reclaim hashes, the join budget of each source address, and the
// routing of a technician's messages to the instance where the agent is connected. A hub without
// one keeps all of it in its own memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "protocol/protocol.h"

namespace qd::server {

class Outbox;

// A registration as other instances see it. reclaimHash is the SHA-256 of the reclaim token,
// never the token.
// source is the source key it was registered from, against which the store counts codes.
// An unattended registration's techKey is the key's canonical text, by which the store lists
// a technician's computers.
struct SharedReg {
  std::string code, reclaimHash, name, techKey, os, source, user;
  bool unattended = false;
};

// What a claim of a fresh code came to.
enum class ClaimResult {
  kClaimed,
  kTaken,     // somebody holds the code: draw another
  kFull,      // the store holds as many codes as it may, live and held
  kAddrFull,  // r.source holds as many codes as one address may
};

// Calls may block on the network for the store's time limit (the hub never calls it under its own
// lock); every operation that fails is an error, which the hub answers with "service_unavailable"
// (nothing is changed locally).
class SharedState {
 public:
  virtual ~SharedState() = default;
  // This instance's id, as the store names owners.
  virtual const std::string& Self() const = 0;

  // Claims a code nobody holds for this instance, kept for `hold` after this instance stops
  // renewing it, unless the store or r.source has no room for another code.
  virtual core::Result<ClaimResult> Claim(const SharedReg& r, core::Duration hold) = 0;
  // Takes r.code for this instance when oldHash is its stored reclaim hash, storing r. Returns
  // none when refused, else the live instance that held it ("" when none did).
  virtual core::Result<std::optional<std::string>> Reclaim(const std::string& oldHash,
                                                           const SharedReg& r,
                                                           core::Duration hold) = 0;
  // The agent of this instance left: the code is held for reclaiming for `hold`.
  virtual void Release(const std::string& code, core::Duration hold) = 0;
  // The code ends (expired unused) if this instance still holds it.
  virtual void Forget(const std::string& code) = 0;
  // The live instance whose agent holds code ("" when none).
  virtual core::Result<std::string> Owner(const std::string& code) = 0;
  // One join attempt from ip, counted across every instance.
  virtual core::Result<bool> AllowJoin(const std::string& ip) = 0;
  // The unattended computers registered for techKey (canonical text), live or held, of every
  // instance: Online while their instance holds them and runs; Since the Unix second their
  // agent left (0 while online).
  virtual core::Result<std::vector<protocol::DeviceInfo>> Devices(const std::string& techKey) = 0;
  // Whether instance still runs (its lease is current).
  virtual core::Result<bool> Alive(const std::string& instance) = 0;

  // A technician connected here (conn) joins a code whose agent is on owner: text is its "join".
  // link numbers this link of the connection, so that news of an earlier link is told apart.
  // False when owner does not listen (it is gone).
  virtual bool ForwardJoin(const std::string& owner, uint64_t conn, uint64_t link,
                           const std::string& ip, const std::string& peerAddr,
                           std::string_view text) = 0;
  // Its later messages, and its leaving.
  virtual void ForwardMessage(const std::string& owner, uint64_t conn, uint64_t link,
                              std::string_view text) = 0;
  virtual void ForwardGone(const std::string& owner, uint64_t conn, uint64_t link) = 0;
  // The code was reclaimed here while owner still held it: owner lets its agent go.
  virtual void Replaced(const std::string& owner, const std::string& code) = 0;
  // Where the hub answers a technician connected to instance `from` (its conn): Send forwards a
  // message, Close tells that instance the technician is no longer linked here.
  virtual std::shared_ptr<Outbox> RemoteOutbox(const std::string& from, uint64_t conn,
                                               uint64_t link) = 0;
};

}  // namespace qd::server
