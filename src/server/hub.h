// The signalling hub: registrations and their codes, join requests, sessions and the
// forwarding of signals between the two ends. It does no I/O of its own: connections hand it
// their messages and it answers through each connection's Outbox, so that it can be driven by
// tests with a fake clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "protocol/protocol.h"
#include "server/counters.h"
#include "server/secrets.h"
#include "server/shared_state.h"
#include "server/technicians.h"
#include "server/token_bucket.h"

namespace qd::server {

// Where a connection's outgoing messages go. Implementations queue and return at once; they
// are called outside the hub's lock, possibly from several threads.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(std::string text) = 0;
  // Sends everything queued, then closes the connection with a WebSocket close code.
  virtual void Close(uint16_t code, std::string reason) = 0;
};

// Told when a session starts (with the relay token of each end) and when it ends, whatever
// ends it, so that the relay pairs exactly the sessions that are running. The hub calls it under
// its own lock, so that a start and the end of the same session can never be seen in the wrong
// order; an implementation must therefore be quick and must never call back into the hub.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void SessionStarted(const std::string& session, const std::string& agentToken,
                              const std::string& techToken) = 0;
  virtual void SessionEnded(const std::string& session) = 0;
};

struct HubConfig {
  core::Duration CodeTTL{};     // an unused attended code expires after this; default 10m
  core::Duration DeviceHold{};  // an unattended device's code is kept this long after it leaves;
                                // default 30 days
  // Handed to sessions. The server fills both with its own UDP address when they are empty;
  // a hub used alone falls back to "127.0.0.1:3478".
  std::vector<std::string> STUNServers{};
  std::string RelayAddr{};
  // This instance's own relay over TLS, "wss://name:port/relay", handed to sessions so that both
  // ends' relay streams meet here; empty: the ends use the address they signal through.
  std::string RelayURL{};
  int JoinBurst = 0;            // join attempts an address may make at once; default 10
  core::Duration JoinRefill{};  // one more attempt per this interval; default 3s
  // live and held codes together (with Redis: of every instance, counted there); default 200000
  int MaxRegistrations = 0;
  // Registrations one source address may make at once, then one more per RegisterRefill;
  // defaults 200 and 100 ms (an office's computers starting together get through in minutes).
  int RegisterBurst = 0;
  core::Duration RegisterRefill{};
  // Codes registered from one source address, live or held for reclaiming; default 2000 (each
  // computer of a large office behind one NAT with its code, and as many coming back anew).
  int MaxCodesPerAddr = 0;
  // The technicians known from the start (SetTechnicians changes them); null: open mode.
  std::shared_ptr<const TechnicianMap> Technicians{};
  void defaults();
};

// Why a registration is refused for want of room: the error code the agent is answered with.
// Both mean "try again after a pause" to the agent's service loop.
inline constexpr std::string_view kServerFull = "server_full";
inline constexpr std::string_view kTryLater = "try_later";

// Thread-safe: one mutex guards all state, held for each whole public operation; outgoing
// messages are collected under it and handed to the Outboxes after it is released. The
// SessionObserver alone is called under it (lock order: hub, then the observer's own lock).
//
// With a SharedState the hub is one of several instances: codes are claimed in the store, an
// agent's code is let go there when it leaves (held for reclaiming), and a technician whose code
// belongs to another instance is linked to it: its messages go there, and that instance's hub
// handles them as those of a remote connection whose Outbox answers back here. The store is
// never called under the hub's lock: what a message needs from it is asked before the lock is
// taken, and what the hub tells it is told after the lock is released.
class Hub {
 public:
  // observer and shared, when given, must outlive the hub.
  Hub(HubConfig cfg, core::Clock& clock, core::LogFn log, SessionObserver* observer = nullptr,
      SharedState* shared = nullptr);

  // A new connection from addr (the peer's IP address; port included in peerAddr). Sends
  // "welcome". Returns the connection's id.
  uint64_t Attach(std::shared_ptr<Outbox> out, std::string ip, std::string peerAddr);
  // One text message from the connection.
  void Handle(uint64_t conn, std::string_view text);
  // The connection is gone: its registration is held for reclaiming, its request or session
  // ends for the other side.
  void Detach(uint64_t conn);
  // Expires unused codes, forgets held codes whose time has passed and idle rate records; a
  // technician linked to an instance that has gone is told its request or session ended.
  void Sweep();

  // From other instances (through the SharedState). A message of technician conn of instance
  // `from`, handled as if it came from a connection of this hub (ip and peerAddr are the
  // technician's, used when the link starts); the technician left.
  // link numbers the technician's link (see SharedState::ForwardJoin).
  void HandleRemote(const std::string& from, uint64_t conn, uint64_t link, const std::string& ip,
                    const std::string& peerAddr, std::string_view text);
  void DetachRemote(const std::string& from, uint64_t conn, uint64_t link);
  // What the instance a technician here is linked to sends it; unlink: it is no longer linked.
  // News of an earlier link of the connection is dropped. The link also ends here when the
  // technician is told its request or session is over, or its join was refused.
  void FromOwner(const std::string& owner, uint64_t conn, uint64_t link, std::string_view text,
                 bool unlink);
  // code was reclaimed on another instance: its agent here is told "replaced" and let go.
  void DropReplaced(const std::string& code);
  // How long a code is held for reclaiming after its agent leaves.
  core::Duration Hold(bool unattended) const { return unattended ? cfg_.DeviceHold : cfg_.CodeTTL; }
  // The live registrations of this hub, as the store must hold them.
  std::vector<SharedReg> LiveRegistrations() const;

  // The technicians the server knows; null: open mode (anyone may join, sign-in optional). A
  // signed-in technician whose key is no longer in the set is signed out (told "signed_out" and
  // disconnected); the others get their current name.
  void SetTechnicians(std::shared_ptr<const TechnicianMap> technicians);

  // For tests and the benchmark: codes held in this process (with Redis only the live ones).
  size_t Registrations() const;
  // Error answers sent since the start, by code ("try_later", "rate_limited", …): every refusal
  // of a registration or join is one of them.
  std::map<std::string, uint64_t> Errors() const;
  size_t Connections() const;

  // The stop's first step (hub_drain.cpp): from now on registrations and joins are answered
  // "service_unavailable"; agents that are not in a session are told
  // `session_ended` {reason:"server_stopping"} and closed, so that they register again (on
  // another instance); pending requests are cancelled with that reason for both sides and idle
  // technicians closed. Agents whose session is running are told by the next call after it
  // ends; with endRunning, running sessions end now with that reason for both sides.
  void Drain(bool endRunning = false);
  // Sessions still running here.
  size_t RunningSessions() const;
  // Counts of events, for the metrics.
  EventCounters& Counters() { return counters_; }

 private:
  // kProxy: a technician linked to the instance that owns its code.
  enum class Kind { kNone, kAgent, kTech, kDone, kProxy };
  // Where a connection of another instance's technician comes from.
  struct RemoteOrigin {
    std::string from;   // that instance
    uint64_t conn = 0;  // the connection there
    uint64_t link = 0;  // the link's number
  };
  // A technician linked to the instance that owns its code (kProxy).
  struct ProxyLink {
    std::string owner;
    uint64_t link = 0;
    bool pending = false;    // its request was accepted
    bool inSession = false;  // its session has started
  };
  struct Conn {
    std::shared_ptr<Outbox> out;
    std::string ip, peerAddr;  // ip: the source key of per-address limits
    Kind kind = Kind::kNone;
    std::string code{};                    // agent: its code; technician: the code joined
    std::string techName{};                // technician's display name
    std::optional<RemoteOrigin> remote{};  // a technician of another instance
    std::optional<ProxyLink> proxy{};      // kProxy
    // Sign-in: the challenge issued to this connection and the key it was issued for; once the
    // signature is checked, the technician's key and, with a technicians file, its name.
    std::string challenge{}, challengeKey{};
    std::string techKey{}, verifiedName{};
    bool listPaid = false;  // the first list after a sign-in comes with the sign-in's budget
  };
  struct Reg {
    std::string code, reclaimHash, sessionID, name, techKey, os, user;
    std::string deviceKey;  // unattended: its technician key as the list looks it up, or ""
    int64_t lastSeen = 0;   // Unix seconds its agent left
    std::string source;     // the source key it was registered from
    bool unattended = false;
    uint64_t agent = 0;         // the connection holding the code; 0 while held for reclaiming
    core::TimePoint expires{};  // attended: the unused code expires then
    int64_t expiresUnix = 0;
    core::TimePoint holdUntil{};  // while no agent is connected
    uint64_t pending = 0;         // the technician whose request waits for an answer
    uint64_t tech = 0;            // the technician of the running session
    std::string session;          // its id
  };
  // Outgoing messages and closes, in order, collected under the lock and delivered after it;
  // then the calls to the store (with Redis), in order.
  struct Item {
    std::shared_ptr<Outbox> box;
    std::string text;  // the message, or the close reason
    bool close = false;
  };
  struct Out {
    std::vector<Item> items;
    std::vector<std::function<void()>> store;
  };
  // What the store answered for a message, asked before the hub's lock (with Redis).
  struct Asked {
    bool asked = false;
    std::string refusal{};     // an error code to answer with ("" for none)
    std::string storeError{};  // the store failed: "service_unavailable"
    std::string owner{};       // join: the live instance of the code ("" for none or here)
    std::optional<std::string> claimed{};  // register: the code claimed or reclaimed
    std::string reclaim{};                 // and its fresh reclaim token
    bool reclaimed = false;
    std::string replacedOwner{};  // the instance the code was reclaimed from
    bool signatureOK = false;     // sign_in: the signature matches the key and challenge it names
    std::vector<protocol::DeviceInfo> devices{};  // devices: the store's list
  };

  void send(Out& out, uint64_t conn, const protocol::Message& m);
  void closeConn(Out& out, uint64_t conn, std::string reason);
  void sendError(Out& out, uint64_t conn, std::string_view code, std::string_view message);
  void handleRegister(Out& out, uint64_t id, Conn& c, const protocol::Message& m,
                      const Asked& asked);
  void handleJoin(Out& out, uint64_t id, Conn& c, const protocol::Message& m, const Asked& asked);
  void handleAnswer(Out& out, uint64_t id, Conn& c, bool approve);
  void handleSignal(Out& out, uint64_t id, Conn& c, const protocol::Message& m);
  void handleEnd(Out& out, uint64_t id, Conn& c);
  void dispatch(Out& out, uint64_t id, Conn& c, std::string_view text,
                const core::Result<protocol::Message>& m, const Asked& asked);
  // A registration's faults that need no store: an error code, or "".
  std::string_view registerFault(const Conn& c, const protocol::Message& m) const;
  // The one place a registration is refused for want of room (memory): kServerFull, kTryLater
  // or "" to go on.
  std::string_view roomFor(const std::string& source);
  void refuseRegistration(Out& out, uint64_t id, std::string_view code);
  void replaceAgent(Out& out, Reg& r, uint64_t id);
  Reg& newReg(const std::string& code, const std::string& source);
  void eraseReg(std::unordered_map<std::string, Reg>::iterator it);
  void finishRegister(Out& out, uint64_t id, Conn& c, const protocol::Message& m, Reg& reg,
                      bool reclaimed, std::string reclaim);
  void storeDown(Out& out, uint64_t id);
  // While draining: agent (not in a session) is told to go elsewhere and closed.
  void sendAway(Out& out, uint64_t agent);
  core::Duration holdFor(bool unattended) const;
  // Remote technicians whose link here ended are told so and forgotten.
  void releaseRemotes(Out& out);
  void markIdle(uint64_t tech);
  // Ends r's request or session for both sides; reasons for the agent and the technician.
  void endSession(Out& out, Reg& r, std::string_view agentReason, std::string_view techReason);
  void cancelPending(Out& out, Reg& r, std::string_view agentReason, std::string_view techReason);
  // Technicians (hub_identity.cpp).
  void handleSignIn(Out& out, uint64_t id, Conn& c, const protocol::Message& m, const Asked& asked);
  void handleDevices(Out& out, uint64_t id, Conn& c, const Asked& asked);
  // A "sign_in" with a signature: whether it is the named key's over the challenge it names
  // (costly, so checked before the lock; the hub then checks it issued that challenge to c).
  static bool signatureMatches(const protocol::Message& m);
  // The name and mark a join of c carries to the agent; false when c may not join (answered).
  bool joinIdentity(Out& out, uint64_t id, const Conn& c, protocol::Message& m);
  void indexDevice(Reg& r, std::string techKey);
  void unindexDevice(const Reg& r);
  std::string freshCode();
  int64_t unixNow() const;
  static void flush(Out& out);

  // The cluster's paths (hub_cluster.cpp).
  // Asks the store what a registration or join from conn needs, before the hub's lock.
  Asked ask(uint64_t id, const protocol::Message& m);
  Asked askRegister(const std::string& ip, const protocol::Message& m);
  Asked askJoin(const std::string& ip, bool localAgent, const protocol::Message& m);
  // The list of a signed-in technician of this hub, from the store (budget counted here first).
  Asked askDevices(uint64_t id);
  void registerShared(Out& out, uint64_t id, Conn& c, const protocol::Message& m,
                      const Asked& asked);
  // Joins a code of another instance; false when it is not one (the local rules apply).
  bool joinShared(Out& out, uint64_t id, Conn& c, const protocol::Message& m, const Asked& asked);
  // The owner's instance did not listen to a forwarded join: the technician is told.
  void joinNotForwarded(uint64_t id, uint64_t link);
  void unlinkProxy(Conn& c, uint64_t id);
  // Technicians linked to (and agents in touch with) instances that have gone; outside the lock.
  void sweepInstances();

  HubConfig cfg_;
  core::Clock& clock_;
  core::LogFn log_;
  SessionObserver* observer_;
  SharedState* shared_;
  const core::TimePoint steadyStart_;
  const std::chrono::system_clock::time_point wallStart_;  // wall time at steadyStart_
  BucketTable joins_;      // by source key; own lock, asked before the hub's
  BucketTable registers_;  // likewise
  BucketTable lookups_;    // sign-ins and device lists, by source key, with the joins' budget

  mutable std::mutex mu_;
  uint64_t nextID_ = 1;
  std::unordered_map<uint64_t, Conn> conns_;
  std::unordered_map<std::string, Reg> regs_;     // by code
  std::unordered_map<std::string, int> codesBy_;  // memory: codes (live or held) by source key
  // Remote technicians: (instance, conn, link) -> id.
  std::map<std::tuple<std::string, uint64_t, uint64_t>, uint64_t> remotes_;
  uint64_t nextLink_ = 1;
  std::vector<uint64_t> idleRemotes_;     // remote technicians that may have become idle
  std::unordered_set<uint64_t> proxies_;  // technicians linked to another instance
  std::atomic<bool> draining_{false};  // set under mu_; read before it by Handle
  EventCounters counters_;
  std::map<std::string, uint64_t, std::less<>> errors_;  // error answers sent, by code
  std::shared_ptr<const TechnicianMap> technicians_;     // null: open mode
  // Unattended codes by the technician key they were installed for.
  std::unordered_map<std::string, std::set<std::string>> devicesBy_;
};

}  // namespace qd::server
