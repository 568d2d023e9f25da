// The shared state of several qd-server instances in Redis. What lives there:
//   qd:code:<code>   hash: owner (instance id, "" while held), reclaim (SHA-256 of the token),
//                    name, unattended, tech_key, os, user, seen (Unix second it was let go);
//                    expires `hold` after its owner last renewed it, so a stopped instance's codes
//                    stay reserved for reclaiming that long and then come free
//   qd:live:<id>     an instance's lease, renewed every second; an owner without one is gone
//   qd:codes         (sorted set) every code, live or held, scored by its expiry: the store's cap
//   qd:src:<key>     (sorted set) likewise the codes registered from one source key (an IPv4
//                    address or an IPv6 /64): its budget of codes
//   qd:dev:<key>     (set) the unattended codes registered for a technician key; a code whose
//                    hash has gone or names another key is dropped when the list is read
//   qd:join:<ip>     the join budget of a source address (a token bucket on Redis's clock)
//   qd:relay:<hash>  for the SHA-256 of each relay token of a running session: the session and
//                    both token hashes, so that any instance's relay can pair it
//   qd:inst:<id>     (channel) messages to one instance: a technician's join and messages, the
//                    answers back, a code reclaimed elsewhere
//   qd:all           (channel) relay pairings that ended
// Every message carries its sender and a sequence number; a receiver applies each once, so a
// publish retried after a lost reply changes nothing. Every message is signed with the cluster's
// own key (HMAC-SHA256 over the channel and the message, 64 hexadecimal digits before it): a
// receiver drops what does not verify, so that whoever may write to Redis cannot speak for an
// instance.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/hub.h"
#include "server/redis_client.h"
#include "server/relay_table.h"
#include "server/shared_state.h"

namespace qd::server {

struct RedisStateConfig {
  RedisAddress Address;
  RedisOptions Options;
  int JoinBurst = 10;
  core::Duration JoinRefill = std::chrono::seconds(3);
  int MaxCodes = 200000;        // codes in the store, live and held, of every instance
  int MaxCodesPerAddr = 2000;   // of them, registered from one source key
  std::string ClusterKey;       // signs the messages between instances; never logged
  core::Duration Lease{};       // an instance's lease; default 10s, renewed every second
  core::Duration RenewCodes{};  // codes' expiry renewed this often; default 60s
  core::LogFn Log;
  void defaults();
};

// Thread-safe. Its own thread renews the lease and the codes (all of them again at once after a
// reconnect, since Redis may have lost them); the subscriber's thread calls the hub and relay.
// As the hub's SessionObserver (called under the hub's lock) it tells the relay at once and hands
// its writes to Redis to a thread of their own, in order, so that the hub never waits on Redis.
class RedisState : public SharedState, public SessionObserver {
 public:
  explicit RedisState(RedisStateConfig cfg);
  ~RedisState() override;  // Stop()

  // Starts the threads; hub and relay must outlive Stop().
  void Start(Hub* hub, RelayTable* relay);
  // Stops the threads and gives up the lease, so that this instance's codes read as free of an
  // owner at once. Idempotent.
  void Stop();
  // Subscribed and holding a lease, for tests and the starting log.
  bool Ready() const;

  const std::string& Self() const override { return self_; }
  core::Result<ClaimResult> Claim(const SharedReg& r, core::Duration hold) override;
  core::Result<std::optional<std::string>> Reclaim(const std::string& oldHash, const SharedReg& r,
                                                   core::Duration hold) override;
  void Release(const std::string& code, core::Duration hold) override;
  void Forget(const std::string& code) override;
  core::Result<std::string> Owner(const std::string& code) override;
  core::Result<bool> AllowJoin(const std::string& ip) override;
  core::Result<bool> Alive(const std::string& instance) override;
  core::Result<std::vector<protocol::DeviceInfo>> Devices(const std::string& techKey) override;
  bool ForwardJoin(const std::string& owner, uint64_t conn, uint64_t link, const std::string& ip,
                   const std::string& peerAddr, std::string_view text) override;
  void ForwardMessage(const std::string& owner, uint64_t conn, uint64_t link,
                      std::string_view text) override;
  void ForwardGone(const std::string& owner, uint64_t conn, uint64_t link) override;
  void Replaced(const std::string& owner, const std::string& code) override;
  std::shared_ptr<Outbox> RemoteOutbox(const std::string& from, uint64_t conn,
                                       uint64_t link) override;

  // Relay tokens of sessions started here (hashed) for every relay; ends told to all.
  void SessionStarted(const std::string& session, const std::string& agentToken,
                      const std::string& techToken) override;
  void SessionEnded(const std::string& session) override;
  // A relay's lookup of a token hash it does not know.
  std::optional<RelayTable::Learned> LookupRelay(const std::string& tokenHash);

 private:
  // Publishes fields (an object's members) with sender and sequence number; the subscribers
  // reached, or -1 when Redis could not be reached.
  long long publish(const std::string& channel, std::string type,
                    std::vector<std::pair<std::string, std::string>> fields);
  void onMessage(const std::string& channel, const std::string& payload);
  void renew();
  void run();
  // Runs the queued writes of the SessionObserver side, in order.
  void write();
  void queueWrite(std::function<void()> w);

  RedisStateConfig cfg_;
  std::string self_;
  RedisClient client_;
  Hub* hub_ = nullptr;
  RelayTable* relay_ = nullptr;

  uint64_t seq_ = 0;                      // guarded by pubMu_
  std::mutex mu_;                         // guards everything below
  std::map<std::string, uint64_t> seen_;  // highest sequence applied, by sender
  std::unordered_map<std::string, std::pair<std::string, std::string>> sessions_;  // token hashes
  bool stop_ = false, leased_ = false, kick_ = false;
  uint64_t aliveGen_ = 0;         // the connection Alive last saw
  core::TimePoint aliveSince_{};  // and since when
  std::mutex pubMu_;              // held from drawing a sequence number to its publish
  std::condition_variable cv_;

  std::deque<std::function<void()>> writes_;  // guarded by mu_
  uint64_t forged_ = 0;                       // messages dropped unverified; guarded by mu_

  std::unique_ptr<RedisSubscriber> sub_;
  std::jthread thread_, writer_;
  std::once_flag stopped_;
};

}  // namespace qd::server
