// The relay's state, free of I/O: which sessions are paired, which UDP endpoint is bound to which
// end, where a datagram from a bound endpoint goes, and the limits that bound all of it.
//
// A session's two ends each hold a relay token of their own (given by the hub). An endpoint that
// sends a bind packet with a live token becomes that end's endpoint; a datagram from a bound
// endpoint goes to the other end's endpoint. The choices that bound it against abuse:
//  - Datagrams from unknown endpoints cost one hash lookup and no allocation, and are dropped.
//  - At most MaxPairings sessions are paired (default 100000); a session started beyond that gets
//    no pairing, and its binds are refused as unknown.
//  - Tokens longer than MaxToken (default 256 bytes; the hub's are 32) are refused unread.
//  - Each token may bind BindBurst times at once (default 32) and then once per BindRefill
//    (default 250 ms): the agent retransmits its bind every 250 ms while waiting, then repeats it
//    every keepalive (10 s). Binds beyond the budget get no answer at all.
//  - Refusals (code 3) cost a reply to a possibly forged source: each source IP address (an IPv6
//    one by its /64) gets RefusalBurst of them at once (default 4) and then one per RefusalRefill
//    (default 1 s); at most MaxRefusalSources addresses (default 4096) are tracked, and while
//    that many are tracked further sources get no refusal. So the relay never answers more to a
//    victim than a trickle, whatever arrives. STUN answers are rationed the same way (StunBurst,
//    default 20, then one per StunRefill, default 100 ms; MaxStunSources, default 65536).
//  - Each pairing forwards at most PairingBytesPerSecond (default 4 MiB/s, both directions
//    together; a session's video is capped at 8 Mbit/s), with one second's worth saved up;
//    datagrams beyond it are dropped, so a pairing cannot turn the relay against a third party
//    or starve the other sessions.
//  - A new endpoint binding with a token replaces that end's old endpoint (a NAT that rebinds);
//    an endpoint belongs to at most one end, so binding it with another token moves it.
//  - An end silent for SideIdle (default 60 s; the link sends a keepalive every 10 s) loses its
//    endpoint; the pairing itself lasts until its session ends.
//  - Tokens are kept as their SHA-256 only. With a lookup set (several instances sharing Redis),
//    a bind with a token it does not know asks the lookup for the session, so that a session
//    started on another instance is served here; lookups are bounded by LookupBurst at once
//    and then one per LookupRefill, in all (default 100, then 1 per 10 ms), so that a flood of
//    unknown tokens costs Redis a trickle. A flood may delay the first bind of a session
//    started elsewhere (its end retransmits); sessions already paired are untouched.
//  - An end may instead bind a stream (a WebSocket connection over TLS, see relay_stream.h) with
//    its token: the stream replaces its endpoint, and the pairing forwards between a stream and
//    an endpoint, or two streams, under the same byte rate. A stream stays bound until its
//    connection closes or its session ends (then it is told, and closes).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "server/hub.h"
#include "server/source_budget.h"
#include "server/token_bucket.h"

namespace qd::server {

using Endpoint = boost::asio::ip::udp::endpoint;

struct RelayConfig {
  int MaxPairings = 0;               // default 100000
  size_t MaxToken = 0;               // default 256 bytes
  int BindBurst = 0;                 // default 32
  core::Duration BindRefill{};       // default 250 ms
  int RefusalBurst = 0;              // default 4
  core::Duration RefusalRefill{};    // default 1 s
  int MaxRefusalSources = 0;         // default 4096
  core::Duration SideIdle{};         // default 60 s
  int LookupBurst = 0;               // default 100
  core::Duration LookupRefill{};     // default 10 ms
  double PairingBytesPerSecond = 0;  // default 4 MiB
  int StunBurst = 0;                 // default 20
  core::Duration StunRefill{};       // default 100 ms
  int MaxStunSources = 0;            // default 65536
  void defaults();
};

// A relay stream's sending side. Deliver and Ended are called outside the table's lock; they
// must not block (the stream queues, or drops what it cannot hold).
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  virtual void Deliver(std::span<const uint8_t> packet) = 0;
  // Its session ended: nothing more will reach it.
  virtual void Ended() = 0;
};

// Where a relayed packet goes: a UDP endpoint, or a stream when sink is set.
struct RelayTarget {
  Endpoint ep{};
  std::shared_ptr<RelaySink> sink;
};

// The reason sent with code 3 for a token that is not (or no longer) paired.
inline constexpr std::string_view kUnknownToken = "token desconocido";

// Counters since the start, for tests and diagnostics.
struct RelayStats {
  uint64_t Forwarded = 0;  // datagrams handed on to the other end
  uint64_t Dropped = 0;    // relay datagrams that went nowhere (unknown source, other end unbound)
  uint64_t Binds = 0;      // binds accepted (repeats included)
  uint64_t Refused = 0;    // binds refused (answered or not)
  uint64_t Limited = 0;    // binds and refusals left unanswered by a rate limit
  uint64_t Capped = 0;     // relay datagrams dropped by their pairing's byte rate
  uint64_t StreamForwarded = 0;  // of Forwarded, packets that arrived on a relay stream
  uint64_t StreamBytes = 0;      // their bytes
  uint64_t StreamDrops = 0;      // packets dropped at a relay stream's full write queue
};

// Thread-safe: one mutex guards all state for each whole call; it calls nothing outside itself
// while holding it, so the hub may call the SessionObserver side under the hub's lock.
class RelayTable : public SessionObserver {
 public:
  RelayTable(RelayConfig cfg, core::Clock& clock, core::LogFn log);

  void SessionStarted(const std::string& session, const std::string& agentToken,
                      const std::string& techToken) override;
  void SessionEnded(const std::string& session) override;

  // A session learned elsewhere: its id and the SHA-256 (hex) of both ends' tokens.
  struct Learned {
    std::string session, agentHash, techHash;
  };
  using Lookup = std::function<std::optional<Learned>(const std::string& tokenHash)>;
  // Set before the first Bind; called outside the table's lock.
  void SetLookup(Lookup lookup) { lookup_ = std::move(lookup); }

  enum class BindResult {
    kAccepted,  // answer code 2
    kRefused,   // answer code 3 with kUnknownToken
    kSilent,    // answer nothing (a rate limit)
  };
  BindResult Bind(std::string_view token, const Endpoint& from);
  // Binds a stream, opened from address `from`, as the end holding token. The table keeps a weak
  // reference; the stream must call UnbindStream before it goes.
  BindResult BindStream(std::string_view token, const std::shared_ptr<RelaySink>& sink,
                        const boost::asio::ip::address& from);
  void UnbindStream(const RelaySink* sink);
  // A packet for a stream did not fit in its write queue.
  void StreamDropped();

  // Where a relay datagram of n bytes from `from` goes: true and *to set when `from` is bound,
  // the other end is too and the pairing's byte rate allows it. Any datagram from a bound endpoint
  // keeps it alive.
  bool Route(const Endpoint& from, size_t n, RelayTarget* to);
  // The same for a packet arriving on a bound stream.
  bool RouteStream(const RelaySink* from, size_t n, RelayTarget* to);

  // Forgets endpoints silent for SideIdle and refusal records that have refilled.
  void Sweep();

  // Its limits, defaults applied (the STUN ones serve the UDP service).
  const RelayConfig& Limits() const { return cfg_; }
  RelayStats Stats() const;
  size_t Pairings() const;
  size_t BoundEndpoints() const;
  size_t BoundStreams() const;

 private:
  struct Pairing;
  struct Side {
    Pairing* pairing = nullptr;
    int index = 0;  // 0 the agent's end, 1 the technician's
    std::string token;
    bool bound = false;  // to ep
    Endpoint ep{};
    const RelaySink* stream = nullptr;  // bound to this stream instead
    std::weak_ptr<RelaySink> sink;
    core::TimePoint lastSeen{};
    TokenBucket binds;
  };
  struct Pairing {
    std::string session;
    Side sides[2];
    ByteRate bytes;
  };
  struct EndpointHash {
    size_t operator()(const Endpoint& ep) const noexcept;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Takes the tokens' hashes.
  void addPairing(const std::string& session, const std::string& agentHash,
                  const std::string& techHash);
  bool allowLookup(core::TimePoint now);
  // Asks the lookup (outside the lock) for a token this instance does not know.
  void learn(const std::string& hash);
  // The side holding the token's hash, its bind budget taken, or the refusal to give.
  Side* bindable(const std::string& hash, const boost::asio::ip::address& from, core::TimePoint now,
                 BindResult* refusal);
  // A bind's common steps; attach binds the side under the lock and gives the log line, if any.
  BindResult bindSide(std::string_view token, const boost::asio::ip::address& from,
                      const std::function<std::string(Side&)>& attach);
  bool forward(Side& s, size_t n, core::TimePoint now, RelayTarget* to);
  void unbind(Side& s);

  RelayConfig cfg_;
  core::Clock& clock_;
  core::LogFn log_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Pairing>> pairings_;  // by session id
  std::unordered_map<std::string, Side*, StringHash, std::equal_to<>> tokens_;
  std::unordered_map<Endpoint, Side*, EndpointHash> endpoints_;
  std::unordered_map<const RelaySink*, Side*> streams_;
  SourceBudget refusals_;
  RelayStats stats_;
  Lookup lookup_;
  TokenBucket lookups_;
};

}  // namespace qd::server
