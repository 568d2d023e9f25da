// Pairings, bound endpoints and the relay's limits.
#include "server/relay_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "server/host_port.h"

namespace qd::server {

// Pairs the two ends of a session and decides, for each packet, which endpoint or stream it goes
// to, leaving the sending to the caller. A session start indexes both token hashes; a bind finds
// its side through that index and attaches an endpoint or a stream; routing then goes from the
// sender to its side, to the pairing, to the opposite side. The token, endpoint and stream maps
// hold raw pointers into pairings, so an entry must be removed before its pairing is destroyed.
// One mutex guards these maps, while logging, sink calls and the lookup run after it is released.
void RelayConfig::defaults() {
  if (MaxPairings <= 0) MaxPairings = 100000;
  // MaxToken is unsigned, so only zero can mean unset; the signed limits also treat negatives as
  // unset.
  if (MaxToken == 0) MaxToken = 256;
  if (BindBurst <= 0) BindBurst = 32;
  if (BindRefill <= core::Duration::zero()) BindRefill = std::chrono::milliseconds(250);
  if (RefusalBurst <= 0) RefusalBurst = 4;
  if (RefusalRefill <= core::Duration::zero()) RefusalRefill = std::chrono::seconds(1);
  if (MaxRefusalSources <= 0) MaxRefusalSources = 4096;
  if (SideIdle <= core::Duration::zero()) SideIdle = std::chrono::seconds(60);
  if (LookupBurst <= 0) LookupBurst = 100;
  if (LookupRefill <= core::Duration::zero()) LookupRefill = std::chrono::milliseconds(10);
  if (PairingBytesPerSecond <= 0) PairingBytesPerSecond = 4 * 1024 * 1024;
  if (StunBurst <= 0) StunBurst = 20;
  if (StunRefill <= core::Duration::zero()) StunRefill = std::chrono::milliseconds(100);
  if (MaxStunSources <= 0) MaxStunSources = 65536;
}

size_t RelayTable::EndpointHash::operator()(const Endpoint& ep) const noexcept {
  // The address hash seeds the mix of the port bytes, so endpoints that share an address but not a
  // port hash differently.
  size_t h = AddressHash{}(ep.address());
  uint16_t port = ep.port();
  return AddressHash::Mix(reinterpret_cast<const unsigned char*>(&port), sizeof port, h);
}

// The comma expression fills in the defaults before the move, so cfg_ holds final limits.
// refusals_ reads cfg_, which works because cfg_ is declared first and is therefore initialised
// first.
RelayTable::RelayTable(RelayConfig cfg, core::Clock& clock, core::LogFn log)
    : cfg_((cfg.defaults(), std::move(cfg))),
      clock_(clock),
      log_(log ? std::move(log) : core::NopLogger()),
      refusals_(cfg_.RefusalBurst, cfg_.RefusalRefill, cfg_.MaxRefusalSources) {
  lookups_ = TokenBucket(cfg_.LookupBurst, clock_.Now());
}

void RelayTable::SessionStarted(const std::string& session, const std::string& agentToken,
                                const std::string& techToken) {
  std::string agentHash = Sha256Hex(agentToken), techHash = Sha256Hex(techToken);
  {
    std::lock_guard lock(mu_);
    if (pairings_.contains(session) || tokens_.contains(agentHash) || tokens_.contains(techHash) ||
        agentHash == techHash) {
      return;  // never from the hub (fresh random ids and tokens); a pairing is never overwritten
    }
    // With a limit of 100000, a session arriving at 99999 pairings is added and the next one falls
    // through to the log line below, written once the lock is gone.
    if (pairings_.size() < static_cast<size_t>(cfg_.MaxPairings)) {
      addPairing(session, agentHash, techHash);
      return;
    }
  }
  log_(fmt::format("relay: límite de {} sesiones alcanzado; la sesión {} queda sin relay",
                   cfg_.MaxPairings, session));
}

// The caller holds mu_ and has checked that the session and both hashes are new and distinct. Each
// Pairing lives on the heap, so the Side pointers stored in the maps stay valid when pairings_
// rehashes.
void RelayTable::addPairing(const std::string& session, const std::string& agentHash,
                            const std::string& techHash) {
  auto p = std::make_unique<Pairing>();
  p->session = session;
  p->bytes = ByteRate(cfg_.PairingBytesPerSecond, clock_.Now());
  const std::string* tokens[2] = {&agentHash, &techHash};
  for (int i = 0; i < 2; ++i) {
    Side& s = p->sides[i];
    s.pairing = p.get();
    s.index = i;
    s.token = *tokens[i];
    s.binds = TokenBucket(cfg_.BindBurst, core::TimePoint{});
    tokens_[s.token] = &s;
  }
  pairings_[session] = std::move(p);
}

void RelayTable::SessionEnded(const std::string& session) {
  std::vector<std::shared_ptr<RelaySink>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = pairings_.find(session);
    if (it == pairings_.end()) return;
    for (Side& s : it->second->sides) {
      // Strong references are taken here because unbind clears the weak one, and Ended may run
      // only after the lock is released.
      if (auto sink = s.sink.lock(); sink && s.stream) ended.push_back(std::move(sink));
      unbind(s);
      tokens_.erase(s.token);
    }
    // Destroys both sides, so it comes after their endpoint, stream and token entries are gone.
    pairings_.erase(it);
  }
  for (auto& sink : ended) sink->Ended();
  log_(fmt::format("relay: sesión {} olvidada", session));
}

void RelayTable::unbind(Side& s) {
  // The erasures use s.ep and s.stream as keys, so they precede the resets. Requires mu_; harmless
  // on a side with nothing attached.
  if (s.bound) endpoints_.erase(s.ep);
  if (s.stream) streams_.erase(s.stream);
  s.bound = false;
  s.stream = nullptr;
  s.sink.reset();
}

bool RelayTable::allowLookup(core::TimePoint now) {
  return lookups_.Take(now, cfg_.LookupBurst, cfg_.LookupRefill);
}

void RelayTable::learn(const std::string& hash) {
  // An empty hash stands for a token refused by length, which is not worth a lookup.
  if (!lookup_ || hash.empty()) return;
  bool ask = false;
  {
    std::lock_guard lock(mu_);
    // The order matters: a hash already known here spends none of the lookup budget.
    ask = !tokens_.contains(hash) && allowLookup(clock_.Now());
  }
  // The store is asked outside the lock: the hub calls this table under its own.
  if (auto learned = ask ? lookup_(hash) : std::nullopt;
      learned && (learned->agentHash == hash || learned->techHash == hash)) {
    std::lock_guard lock(mu_);
    // Checked again because the lock was released during the lookup: another thread may have added
    // the same session meanwhile, and adding it twice would destroy sides that the maps still
    // point to.
    if (!pairings_.contains(learned->session) && !tokens_.contains(learned->agentHash) &&
        !tokens_.contains(learned->techHash) && learned->agentHash != learned->techHash &&
        pairings_.size() < static_cast<size_t>(cfg_.MaxPairings)) {
      addPairing(learned->session, learned->agentHash, learned->techHash);
    }
  }
}

RelayTable::Side* RelayTable::bindable(const std::string& hash,
                                       const boost::asio::ip::address& from, core::TimePoint now,
                                       BindResult* refusal) {
  Side* s = nullptr;
  if (!hash.empty()) {
    if (auto it = tokens_.find(hash); it != tokens_.end()) s = it->second;
  }
  if (!s) {
    // A refusal over the source's budget counts in both Refused and Limited.
    ++stats_.Refused;
    if (refusals_.Take(from, now)) {
      *refusal = BindResult::kRefused;
    } else {
      ++stats_.Limited;
      *refusal = BindResult::kSilent;
    }
    return nullptr;
  }
  // A valid token over its budget gets silence rather than a refusal, which would tell its holder
  // that the token is unknown.
  if (!s->binds.Take(now, cfg_.BindBurst, cfg_.BindRefill)) {
    ++stats_.Limited;
    *refusal = BindResult::kSilent;
    return nullptr;
  }
  return s;
}

namespace {
std::string tokenHash(std::string_view token, size_t maxToken) {
  // An overlong token is refused unread (no token is empty).
  return token.empty() || token.size() > maxToken ? std::string() : Sha256Hex(token);
}
const char* sideName(int index) { return index == 0 ? "agente" : "técnico"; }
}  // namespace

RelayTable::BindResult RelayTable::bindSide(std::string_view token,
                                            const boost::asio::ip::address& from,
                                            const std::function<std::string(Side&)>& attach) {
  std::string hash = tokenHash(token, cfg_.MaxToken);
  // Runs before the lock below because learn takes the same non-recursive mutex itself.
  learn(hash);
  std::string logLine;
  {
    std::lock_guard lock(mu_);
    core::TimePoint now = clock_.Now();
    BindResult refusal{};
    Side* s = bindable(hash, from, now, &refusal);
    if (!s) return refusal;
    logLine = attach(*s);
    // Repeated binds refresh this too, so an end that sends only keepalive binds is not swept.
    s->lastSeen = now;
    ++stats_.Binds;
  }
  if (!logLine.empty()) log_(logLine);
  return BindResult::kAccepted;
}

RelayTable::BindResult RelayTable::Bind(std::string_view token, const Endpoint& from) {
  return bindSide(token, from.address(), [&](Side& s) -> std::string {
    // A repeat from the same endpoint changes nothing and logs nothing, though bindSide still
    // counts it.
    if (s.bound && s.ep == from) return {};
    // The endpoint may have been bound to another end: it moves here.
    if (auto it = endpoints_.find(from); it != endpoints_.end()) unbind(*it->second);
    // Drops this side's previous endpoint or stream, so a side never has both.
    unbind(s);
    s.ep = from;
    s.bound = true;
    endpoints_[from] = &s;
    return fmt::format("relay: {} de la sesión {} vinculado desde {}", sideName(s.index),
                       s.pairing->session, HostPortText(from.address(), from.port()));
  });
}

RelayTable::BindResult RelayTable::BindStream(std::string_view token,
                                              const std::shared_ptr<RelaySink>& sink,
                                              const boost::asio::ip::address& from) {
  return bindSide(token, from, [&](Side& s) -> std::string {
    if (s.stream == sink.get()) return {};
    // A stream serves one end: binding it again elsewhere moves it.
    if (auto it = streams_.find(sink.get()); it != streams_.end()) unbind(*it->second);
    unbind(s);
    // The raw pointer is only the map key; delivery goes through the weak reference, which does
    // not keep the connection alive.
    s.stream = sink.get();
    s.sink = sink;
    streams_[sink.get()] = &s;
    return fmt::format("relay: {} de la sesión {} vinculado por TLS desde {}", sideName(s.index),
                       s.pairing->session, from.to_string());
  });
}

void RelayTable::UnbindStream(const RelaySink* sink) {
  std::lock_guard lock(mu_);
  // A stream already replaced by a later bind is not found, so its late close leaves the new
  // binding alone.
  if (auto it = streams_.find(sink); it != streams_.end()) unbind(*it->second);
}

bool RelayTable::forward(Side& s, size_t n, core::TimePoint now, RelayTarget* to) {
  // Set before the checks, so even a packet that is then dropped keeps its sender bound.
  s.lastSeen = now;
  // Index 0 gives side 1, and 1 gives side 0.
  const Side& other = s.pairing->sides[1 - s.index];
  std::shared_ptr<RelaySink> sink = other.stream ? other.sink.lock() : nullptr;
  // Tested before the byte rate, so undeliverable packets use none of the pairing's allowance.
  if (!other.bound && !sink) {
    ++stats_.Dropped;
    return false;
  }
  if (!s.pairing->bytes.Take(now, n, cfg_.PairingBytesPerSecond)) {
    ++stats_.Capped;
    return false;
  }
  // May be stale when the other end is a stream, so callers must look at sink first.
  to->ep = other.ep;
  to->sink = std::move(sink);
  ++stats_.Forwarded;
  return true;
}

bool RelayTable::Route(const Endpoint& from, size_t n, RelayTarget* to) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(from);
  if (it == endpoints_.end()) {
    ++stats_.Dropped;
    return false;
  }
  return forward(*it->second, n, clock_.Now(), to);
}

bool RelayTable::RouteStream(const RelaySink* from, size_t n, RelayTarget* to) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(from);
  if (it == streams_.end()) {
    ++stats_.Dropped;
    return false;
  }
  // Only packets that pass add to the stream counters; forward has already counted them in
  // Forwarded.
  if (!forward(*it->second, n, clock_.Now(), to)) return false;
  ++stats_.StreamForwarded;
  stats_.StreamBytes += n;
  return true;
}

void RelayTable::StreamDropped() {
  std::lock_guard lock(mu_);
  ++stats_.StreamDrops;
}

void RelayTable::Sweep() {
  std::lock_guard lock(mu_);
  core::TimePoint now = clock_.Now();
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    Side& s = *it->second;
    // At the default, an end silent for exactly 60 s is dropped. Streams are not in this map, so
    // they do not age out.
    if (now - s.lastSeen >= cfg_.SideIdle) {
      // Cleared by hand, since unbind would erase the entry under the iterator. The side keeps its
      // token and can bind again.
      s.bound = false;
      it = endpoints_.erase(it);
    } else {
      ++it;
    }
  }
  refusals_.Sweep(now);
}

RelayStats RelayTable::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

size_t RelayTable::Pairings() const {
  std::lock_guard lock(mu_);
  return pairings_.size();
}

size_t RelayTable::BoundEndpoints() const {
  std::lock_guard lock(mu_);
  // Includes silent endpoints until the next Sweep removes them.
  return endpoints_.size();
}

size_t RelayTable::BoundStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace qd::server
