// Codes, leases, join budgets, relay tokens and the messages between instances, in Redis.
#include "server/redis_state.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace qd::server {
namespace {

using json = nlohmann::json;

// Lets several server instances act as one by keeping shared facts in Redis and passing messages
// over its channels. Each instance renews a short lease under its random id; a code names its
// owner by that id, and an owner without a lease counts as gone. Changes to a code are Lua
// scripts, so check and write are one step for all instances. Start() runs three threads: one
// renews leases and codes, one performs queued relay writes in order, and the subscriber's feeds
// signed messages to the hub and the relay table. Start() must come before the methods that use
// either, and Stop() ends the threads.
const std::string kAll = "qd:all";
std::string codeKey(const std::string& code) { return "qd:code:" + code; }
std::string liveKey(const std::string& id) { return "qd:live:" + id; }
std::string instChannel(const std::string& id) { return "qd:inst:" + id; }
std::string relayKey(const std::string& hash) { return "qd:relay:" + hash; }
// Cut to whole milliseconds but never below 1, because Redis rejects SET with PX 0 and PEXPIRE
// with 0 deletes the key: 400 microseconds become "1", not "0".
std::string ms(core::Duration d) {
  return std::to_string(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Every code, live or held, is also listed (with its expiry, in ms on Redis's clock) in
// qd:codes and in qd:src:<source key>, so that a claim can count the codes of the store and of
// one address; entries past their expiry are dropped by the next claim that counts them.
constexpr const char* kTrack = R"(
local function track(code, src, hold)
  local t = redis.call('TIME')
  local untilMs = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + tonumber(hold)
  redis.call('ZADD', 'qd:codes', untilMs, code)
  if src and src ~= '' then
    local k = 'qd:src:' .. src
    redis.call('ZADD', k, untilMs, code)
    if redis.call('PTTL', k) < tonumber(hold) then redis.call('PEXPIRE', k, hold) end
  end
end
local function untrack(code, src)
  redis.call('ZREM', 'qd:codes', code)
  if src and src ~= '' then redis.call('ZREM', 'qd:src:' .. src, code) end
end
-- The registration's fields (ARGV 1 to 8, the user ARGV[12]); an unattended one is listed
-- under its technician key.
local function store()
  redis.call('HSET', KEYS[1], 'owner', ARGV[1], 'reclaim', ARGV[2], 'name', ARGV[3],
             'unattended', ARGV[4], 'tech_key', ARGV[5], 'os', ARGV[6], 'src', ARGV[8],
             'user', ARGV[12] or '')
  if ARGV[4] == '1' and ARGV[5] ~= '' then
    redis.call('SADD', 'qd:dev:' .. ARGV[5], string.sub(KEYS[1], 9))
  end
end
local code = string.sub(KEYS[1], 9)
)";

// A fresh claim: only on a code nobody holds, live or held, and while the store and the source
// address have room. 1 claimed, 0 taken, 2 the store is full, 3 the address is.
const std::string kClaim = std::string(kTrack) + R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', 'qd:codes', '-inf', now)
if redis.call('ZCARD', 'qd:codes') >= tonumber(ARGV[9]) then return 2 end
local k = 'qd:src:' .. ARGV[8]
redis.call('ZREMRANGEBYSCORE', k, '-inf', now)
if redis.call('ZCARD', k) >= tonumber(ARGV[10]) then return 3 end
store()
redis.call('PEXPIRE', KEYS[1], ARGV[7])
track(code, ARGV[8], ARGV[7])
return 1)";

// A reclaim: the stored hash must match; answers the live owner it took the code from. The code
// counts against the address it comes back from.
const std::string kReclaim = std::string(kTrack) + R"(
local h = redis.call('HGET', KEYS[1], 'reclaim')
if not h or h ~= ARGV[11] then return false end
local prev = redis.call('HGET', KEYS[1], 'owner') or ''
local oldSrc = redis.call('HGET', KEYS[1], 'src')
if oldSrc and oldSrc ~= ARGV[8] then untrack(code, oldSrc) end
store()
redis.call('PEXPIRE', KEYS[1], ARGV[7])
track(code, ARGV[8], ARGV[7])
if prev ~= '' and redis.call('EXISTS', 'qd:live:' .. prev) == 0 then prev = '' end
return prev)";

// Renewal of a live code: written again if Redis lost it, refused if another instance took it.
const std::string kRenew = std::string(kTrack) + R"(
local o = redis.call('HGET', KEYS[1], 'owner')
if o and o ~= ARGV[1] then return 0 end
store()
redis.call('PEXPIRE', KEYS[1], ARGV[7])
track(code, ARGV[8], ARGV[7])
return 1)";

// Turns a live code into a held one. The owner is emptied but the rest of the hash stays, so that
// kReclaim can still match its hash until the hold ends. A code that is missing or owned by
// another instance is left alone, so a late release cannot undo a takeover.
const std::string kRelease = std::string(kTrack) + R"(
if redis.call('HGET', KEYS[1], 'owner') ~= ARGV[1] then return 0 end
local t = redis.call('TIME')
redis.call('HSET', KEYS[1], 'owner', '', 'seen', t[1])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
track(code, redis.call('HGET', KEYS[1], 'src'), ARGV[2])
return 1)";

// Ends a code at once, and only for its owner. The source address has to be read from the hash
// before DEL removes it, or the code would go on counting against that address until its entry
// expired.
const std::string kForget = std::string(kTrack) + R"(
if redis.call('HGET', KEYS[1], 'owner') ~= ARGV[1] then return 0 end
untrack(code, redis.call('HGET', KEYS[1], 'src'))
return redis.call('DEL', KEYS[1]))";

// Answers an empty string alike for an unknown code, a held one and one whose owner's lease has
// lapsed.
constexpr const char* kOwner = R"(
local o = redis.call('HGET', KEYS[1], 'owner')
if not o or o == '' then return '' end
if redis.call('EXISTS', 'qd:live:' .. o) == 0 then return '' end
return o)";

// A token bucket on Redis's own clock: burst ARGV[1], one more every ARGV[2] ms.
constexpr const char* kJoin = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local burst = tonumber(ARGV[1])
local refill = tonumber(ARGV[2])
local v = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens = tonumber(v[1]) or burst
local at = tonumber(v[2]) or now
tokens = math.min(burst, tokens + math.max(0, now - at) / refill)
local ok = 0
if tokens >= 1 then
  tokens = tokens - 1
  ok = 1
end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', tostring(now))
redis.call('PEXPIRE', KEYS[1], math.ceil(burst * refill))
return ok)";

std::vector<std::string> regArgs(const std::string& script, const std::string& self,
                                 const SharedReg& r, core::Duration hold) {
  // The order is fixed by the scripts: after the key come ARGV[1] to ARGV[8], twelve entries in
  // all. The key must keep its "qd:code:" prefix of 8 characters, since the scripts cut the code
  // out of it from the 9th.
  return {"EVAL",    script,        "1",      codeKey(r.code),
          self,      r.reclaimHash, r.name,   r.unattended ? "1" : "0",
          r.techKey, r.os,          ms(hold), r.source};
}

// The user goes last, as ARGV[12], whatever the script's own arguments before it.
std::vector<std::string> withUser(std::vector<std::string> args, const SharedReg& r) {
  // Pads with empty strings up to ARGV[11], so that the user lands on the 16th place: kRenew comes
  // with 12 entries, kClaim with 14 and kReclaim with 15. An argument beyond the 15th would be cut
  // off here.
  args.resize(15);  // EVAL, script, 1, key and ARGV[1..11]
  args.push_back(r.user);
  return args;
}

core::Error replyError(const RedisReply& r) { return core::Errorf("redis: {}", r.str); }

// What another instance's hub sends to a technician connected here.
class RemoteBox : public Outbox {
 public:
  // The flag tells the two calls apart: false carries a text, true means closed. The close code
  // and reason are not passed on.
  RemoteBox(std::function<void(std::string, bool)> send) : send_(std::move(send)) {}
  void Send(std::string text) override { send_(std::move(text), false); }
  void Close(uint16_t, std::string) override { send_({}, true); }

 private:
  std::function<void(std::string, bool)> send_;
};

}  // namespace

// The lease has to outlast several rounds of run(), which renews it about once a second; with 10 s
// a few failed rounds do not make the instance look gone.
void RedisStateConfig::defaults() {
  Options.defaults();
  if (Lease <= core::Duration::zero()) Lease = std::chrono::seconds(10);
  if (RenewCodes <= core::Duration::zero()) RenewCodes = std::chrono::seconds(60);
  if (!Log) Log = core::NopLogger();
}

// The comma operator fills in the defaults before the configuration is moved. The client is built
// from cfg_, not from the emptied parameter, so cfg_ has to be declared ahead of client_. The
// random id makes a restarted process a new instance, which does not own the codes of its earlier
// run.
RedisState::RedisState(RedisStateConfig cfg)
    : cfg_((cfg.defaults(), std::move(cfg))),
      self_(RandomHex(8)),
      client_(cfg_.Address, cfg_.Options) {}

RedisState::~RedisState() { Stop(); }

// The order matters: hub_ and relay_ are set before the subscriber can deliver a message, and sub_
// exists before run() asks it for its state.
void RedisState::Start(Hub* hub, RelayTable* relay) {
  hub_ = hub;
  relay_ = relay;
  relay_->SetLookup([this](const std::string& h) { return LookupRelay(h); });
  sub_ = std::make_unique<RedisSubscriber>(
      cfg_.Address, cfg_.Options, std::vector<std::string>{instChannel(self_), kAll},
      [this](const std::string& ch, const std::string& p) { onMessage(ch, p); },
      [this] {
        {
          std::lock_guard lock(mu_);
          // Ends the pause in run() early, so that a new subscription shows in the lease round at
          // once instead of up to a second later.
          kick_ = true;
        }
        cv_.notify_all();
      },
      cfg_.Log);
  thread_ = std::jthread([this] { run(); });
  writer_ = std::jthread([this] { write(); });
}

// For Redis work whose caller must not wait. A single thread takes the queue from the front, so
// writes keep the order in which they were queued.
void RedisState::queueWrite(std::function<void()> w) {
  {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(w));
  }
  // Both run() and write() wait on cv_ with different conditions; waking just one could wake the
  // wrong thread.
  cv_.notify_all();
}

void RedisState::write() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !writes_.empty(); });
    if (writes_.empty()) return;  // stopping, with everything written
    auto w = std::move(writes_.front());
    writes_.pop_front();
    // Run without the lock, so that a slow Redis holds up neither queueWrite() nor the other users
    // of mu_.
    lock.unlock();
    w();
    lock.lock();
  }
}

void RedisState::Stop() {
  // The destructor calls Stop() too; call_once makes a second call do nothing, and a concurrent
  // one waits for the first to finish.
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (writer_.joinable()) writer_.join();
    // Only after thread_ has ended, because run() uses sub_ in each round.
    sub_.reset();
    // Gives up the lease now, so that others need not wait for it to run out. With run() already
    // joined, nothing can set it again. Without Start() there was no lease, hence the check of
    // hub_.
    if (hub_) (void)client_.Command({"DEL", liveKey(self_)});
  });
}

// Needs both halves: the last lease write succeeded, and messages from other instances can arrive.
bool RedisState::Ready() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return leased_ && sub_ && sub_->Subscribed();
}

// Each round renews the lease, rewrites the codes if that is due, logs a change of state and then
// pauses for up to a second.
void RedisState::run() {
  uint64_t renewedGen = 0;
  auto lastRenew = core::SteadyClock::now();
  int shown = -1;  // the state last logged: 1 ready, 0 not
  for (;;) {
    auto r = client_.Command({"SET", liveKey(self_), "1", "PX", ms(cfg_.Lease)});
    bool ok = r && r->type != RedisReply::Type::kError;
    if (ok) {
      // A new connection may face a Redis that lost everything: write all codes again.
      uint64_t gen = client_.Generation();
      auto now = core::SteadyClock::now();
      // renewedGen starts at 0 and a connection makes the generation at least 1, so the first good
      // round always renews. gen was read before renew(): if the connection is lost and made again
      // during it, the numbers differ and the next round renews once more.
      if (gen != renewedGen || now - lastRenew >= cfg_.RenewCodes) {
        renew();
        renewedGen = gen;
        lastRenew = now;
      }
    }
    bool ready = ok && sub_->Subscribed();
    if (int(ready) != shown) {
      cfg_.Log(ready ? fmt::format("redis: conectado (instancia {})", self_)
                     : fmt::format("redis: sin conexión ({}); se rechazan registros y solicitudes",
                                   !ok ? (r ? r->str : r.error().Message()) : "suscripción"));
      shown = ready;
    }
    std::unique_lock lock(mu_);
    leased_ = ok;
    // A kick_ set while the round was still busy is not lost: the condition is checked before
    // sleeping.
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || kick_; });
    kick_ = false;
    if (stop_) return;
  }
}

void RedisState::renew() {
  auto regs = hub_->LiveRegistrations();
  std::vector<std::vector<std::string>> cmds;
  for (const auto& r : regs) {
    // Two renewal periods on top of the hold let a code survive a missed renewal and still keep
    // its full hold if this instance dies. With a period of 60 s and a hold of 300 s the key lives
    // 420 s; dying just before the next renewal leaves about 360 s.
    cmds.push_back(
        withUser(regArgs(kRenew, self_, r, hub_->Hold(r.unattended) + cfg_.RenewCodes * 2), r));
  }
  // Batches bound the size of one pipeline: 2500 codes go as 1000, 1000 and 500. Commands were
  // built one for each registration in the same order, so reply i of a batch belongs to regs[at +
  // i].
  for (size_t at = 0; at < cmds.size(); at += 1000) {
    std::vector<std::vector<std::string>> batch(cmds.begin() + at,
                                                cmds.begin() + std::min(cmds.size(), at + 1000));
    auto replies = client_.Pipeline(batch);
    if (!replies) return;
    for (size_t i = 0; i < replies->size(); ++i) {
      // Another instance took the code while this one was cut off: its agent here goes.
      if ((*replies)[i].type == RedisReply::Type::kInteger && (*replies)[i].integer == 0) {
        hub_->DropReplaced(regs[at + i].code);
      }
    }
  }
}

// The script's answer picks the result. Failure to reach Redis or an error reply is an error,
// never kTaken, so a caller can tell an outage from a code in use and need not try other codes.
core::Result<ClaimResult> RedisState::Claim(const SharedReg& r, core::Duration hold) {
  auto args = regArgs(kClaim, self_, r, hold + cfg_.RenewCodes * 2);
  args.push_back(std::to_string(cfg_.MaxCodes));
  args.push_back(std::to_string(cfg_.MaxCodesPerAddr));
  auto rep = client_.Command(withUser(std::move(args), r));
  if (!rep) return core::Fail(rep.error());
  if (rep->type != RedisReply::Type::kInteger) return core::Fail(replyError(*rep));
  switch (rep->integer) {
    case 1:
      return ClaimResult::kClaimed;
    case 2:
      return ClaimResult::kFull;
    case 3:
      return ClaimResult::kAddrFull;
    default:
      return ClaimResult::kTaken;
  }
}

// Three outcomes besides an error. No value: the code is unknown or the old hash does not match.
// An empty string: reclaimed, with no live former owner. Otherwise the id of the live instance it
// was taken from, which may be this one.
core::Result<std::optional<std::string>> RedisState::Reclaim(const std::string& oldHash,
                                                             const SharedReg& r,
                                                             core::Duration hold) {
  auto args = regArgs(kReclaim, self_, r, hold + cfg_.RenewCodes * 2);
  // kReclaim does not read ARGV[9] and ARGV[10], the limits of a claim; the empty strings only
  // hold their places.
  args.insert(args.end(), {"", "", oldHash});  // ARGV[11]
  auto rep = client_.Command(withUser(std::move(args), r));
  if (!rep) return core::Fail(rep.error());
  if (rep->type == RedisReply::Type::kNil) return std::optional<std::string>();
  if (rep->type != RedisReply::Type::kString) return core::Fail(replyError(*rep));
  return std::optional<std::string>(rep->str);
}

// The hold is passed without the renewal margin that Claim() adds, because nobody renews a held
// code.
void RedisState::Release(const std::string& code, core::Duration hold) {
  // Lost when Redis is down: the code then stays with this instance until its lease ends, and
  // the agent's reclaim still works anywhere.
  (void)client_.Command({"EVAL", kRelease, "1", codeKey(code), self_, ms(hold)});
}

// Leaves the code in its technician's device set; Devices() removes it when it finds the hash
// gone.
void RedisState::Forget(const std::string& code) {
  (void)client_.Command({"EVAL", kForget, "1", codeKey(code), self_});
}

core::Result<std::string> RedisState::Owner(const std::string& code) {
  auto rep = client_.Command({"EVAL", kOwner, "1", codeKey(code)});
  if (!rep) return core::Fail(rep.error());
  if (rep->type != RedisReply::Type::kString) return core::Fail(replyError(*rep));
  return rep->str;
}

// With a burst of 5 and a refill of 2000 ms, an empty bucket holds 2.5 tokens after 5 s; a join
// takes one and leaves 1.5. Refused calls also store their fraction, so frequent tries do not slow
// the refill. The key expires after 10 s, when the bucket would be full anyway, and a missing key
// counts as full. ms() gives at least 1, so the script never divides by zero.
core::Result<bool> RedisState::AllowJoin(const std::string& ip) {
  auto rep = client_.Command(
      {"EVAL", kJoin, "1", "qd:join:" + ip, std::to_string(cfg_.JoinBurst), ms(cfg_.JoinRefill)});
  if (!rep) return core::Fail(rep.error());
  if (rep->type != RedisReply::Type::kInteger) return core::Fail(replyError(*rep));
  return rep->integer == 1;
}

// Reads the technician's set, fetches all hashes in one pipeline and matches replies to members by
// position. The set can be out of date, so each hash is checked, and codes that no longer fit are
// removed at the end.
core::Result<std::vector<protocol::DeviceInfo>> RedisState::Devices(const std::string& techKey) {
  const std::string set = "qd:dev:" + techKey;
  auto members = client_.Command({"SMEMBERS", set});
  if (!members) return core::Fail(members.error());
  if (members->type != RedisReply::Type::kArray) return core::Fail(replyError(*members));
  std::vector<std::vector<std::string>> cmds;
  for (const auto& m : members->elements) {
    cmds.push_back(
        {"HMGET", codeKey(m.str), "owner", "name", "user", "os", "unattended", "tech_key", "seen"});
  }
  std::vector<protocol::DeviceInfo> out;
  if (cmds.empty()) return out;
  auto replies = client_.Pipeline(cmds);
  if (!replies) return core::Fail(replies.error());
  std::vector<std::string> gone;
  std::map<std::string, bool> alive;  // by owner
  for (size_t i = 0; i < replies->size() && i < members->elements.size(); ++i) {
    const RedisReply& r = (*replies)[i];
    const std::string& code = members->elements[i].str;
    // The number is the place in the HMGET above: 0 owner, 1 name, 2 user, 3 os, 4 unattended, 5
    // tech_key, 6 seen. The two lists must change together.
    auto field = [&](size_t n) -> std::string {
      return r.type == RedisReply::Type::kArray && n < r.elements.size() ? r.elements[n].str : "";
    };
    // The code ended, or was registered anew otherwise: no longer this technician's.
    if (field(4) != "1" || field(5) != techKey) {
      gone.push_back(code);
      continue;
    }
    const std::string owner = field(0);
    // Each owner is asked about once, however many devices it has. A failed check shows them as
    // offline.
    if (!owner.empty() && !alive.contains(owner)) {
      auto a = Alive(owner);
      alive[owner] = a && *a;
    }
    int64_t seen = 0;
    const std::string s = field(6);
    // Stays 0 for a code that was never released, since only kRelease writes the field. A reclaim
    // keeps the time of the last release.
    std::from_chars(s.data(), s.data() + s.size(), seen);
    out.push_back(protocol::DeviceInfo{.Code = code,
                                       .Name = field(1),
                                       .OS = field(3),
                                       .Since = seen,
                                       .User = field(2),
                                       .Online = !owner.empty() && alive[owner]});
  }
  if (!gone.empty()) {
    std::vector<std::string> srem = {"SREM", set};
    srem.insert(srem.end(), gone.begin(), gone.end());
    (void)client_.Command(srem);
  }
  return out;
}

core::Result<bool> RedisState::Alive(const std::string& instance) {
  // Asked before the generation is read, so that a reconnect made by this very command already
  // counts below.
  auto rep = client_.Command({"EXISTS", liveKey(instance)});
  if (!rep) return core::Fail(rep.error());
  if (rep->type != RedisReply::Type::kInteger) return core::Fail(replyError(*rep));
  {
    // A Redis that has just come back (empty, perhaps) holds no lease until every instance has
    // renewed its own: nobody is judged gone for one lease after a reconnect.
    std::lock_guard lock(mu_);
    auto now = core::SteadyClock::now();
    if (uint64_t gen = client_.Generation(); gen != aliveGen_) {
      aliveGen_ = gen;
      aliveSince_ = now;
    }
    // The period starts when this method first notices the new generation, not at the reconnect
    // itself. With a lease of 10 s, answers are true for 10 s from then, even if the key is
    // missing.
    if (now - aliveSince_ < cfg_.Lease) return true;
  }
  return rep->integer == 1;
}

// Returns how many subscribers got the message, or -1 if it could not be published. The payload is
// the signature in hex followed directly by the JSON body, the layout that onMessage() takes
// apart.
long long RedisState::publish(const std::string& channel, std::string type,
                              std::vector<std::pair<std::string, std::string>> fields) {
  json j;
  j["t"] = std::move(type);
  j["from"] = self_;
  for (auto& [k, v] : fields) j[k] = std::move(v);
  // Numbers go out in the order they are drawn, so that a receiver may drop any number it has
  // passed.
  std::lock_guard pubLock(pubMu_);
  j["seq"] = ++seq_;
  // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them.
  std::string body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // The channel is part of the signed text, so a payload copied to another channel does not verify
  // there.
  std::string payload = HmacSha256Hex(cfg_.ClusterKey, channel + "\n" + body) + body;
  // One retry on a lost connection; the receiver drops a copy it has already applied.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both attempts send the same payload with the same number, which is what lets the receiver
    // recognise a copy. pubMu_ is held until the reply: a later number sent first would make the
    // receiver drop the earlier one.
    auto rep = client_.Command({"PUBLISH", channel, payload});
    if (rep && rep->type == RedisReply::Type::kInteger) return rep->integer;
    if (rep) return -1;
  }
  return -1;
}

// True only if somebody was listening on the owner's channel, so the caller learns when the join
// reached no one.
bool RedisState::ForwardJoin(const std::string& owner, uint64_t conn, uint64_t link,
                             const std::string& ip, const std::string& peerAddr,
                             std::string_view text) {
  return publish(instChannel(owner), "msg",
                 {{"conn", std::to_string(conn)},
                  {"link", std::to_string(link)},
                  {"ip", ip},
                  {"addr", peerAddr},
                  {"text", std::string(text)}}) > 0;
}

// The same "msg" as a join but without the addresses, which reach the hub as empty strings.
void RedisState::ForwardMessage(const std::string& owner, uint64_t conn, uint64_t link,
                                std::string_view text) {
  publish(instChannel(owner), "msg",
          {{"conn", std::to_string(conn)},
           {"link", std::to_string(link)},
           {"text", std::string(text)}});
}

void RedisState::ForwardGone(const std::string& owner, uint64_t conn, uint64_t link) {
  publish(instChannel(owner), "gone",
          {{"conn", std::to_string(conn)}, {"link", std::to_string(link)}});
}

void RedisState::Replaced(const std::string& owner, const std::string& code) {
  publish(instChannel(owner), "replaced", {{"code", code}});
}

std::shared_ptr<Outbox> RedisState::RemoteOutbox(const std::string& from, uint64_t conn,
                                                 uint64_t link) {
  // The box captures this, so it must not be used after the RedisState is destroyed. A text
  // becomes "out" and a close becomes "unlink"; at the other end both arrive in FromOwner().
  return std::make_shared<RemoteBox>([this, from, conn, link](std::string text, bool unlink) {
    std::vector<std::pair<std::string, std::string>> fields = {{"conn", std::to_string(conn)},
                                                               {"link", std::to_string(link)}};
    if (!unlink) fields.emplace_back("text", std::move(text));
    publish(instChannel(from), unlink ? "unlink" : "out", std::move(fields));
  });
}

// The local relay learns the tokens first and does not wait for Redis. Redis gets only their
// hashes, with the same value under both keys, so either side's token leads another instance to
// the whole session.
void RedisState::SessionStarted(const std::string& session, const std::string& agentToken,
                                const std::string& techToken) {
  relay_->SessionStarted(session, agentToken, techToken);
  std::string a = Sha256Hex(agentToken), t = Sha256Hex(techToken);
  std::string value = session + " " + a + " " + t;
  {
    std::lock_guard lock(mu_);
    sessions_[session] = {a, t};
  }
  // A day bounds what a session that nobody ended (its instance stopped) leaves behind.
  queueWrite([this, a, t, value] {
    (void)client_.Pipeline(
        {{"SET", relayKey(a), value, "EX", "86400"}, {"SET", relayKey(t), value, "EX", "86400"}});
  });
}

void RedisState::SessionEnded(const std::string& session) {
  relay_->SessionEnded(session);
  std::pair<std::string, std::string> hashes;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    // Unknown here or already ended: nothing to delete or announce.
    if (it == sessions_.end()) return;
    hashes = it->second;
    sessions_.erase(it);
  }
  // Queued behind the session's own SET, so the keys cannot reappear after the delete. They go
  // before the announcement, so that an instance that has heard of the end does not learn the
  // session again by a lookup.
  queueWrite([this, hashes, session] {
    (void)client_.Command({"DEL", relayKey(hashes.first), relayKey(hashes.second)});
    publish(kAll, "relay_end", {{"session", session}});
  });
}

// Splits "session agentHash techHash" at its two spaces: "s1 aa bb" has them at 2 and 5 and gives
// "s1", "aa" and "bb". A missing key, a failed command and a malformed value all answer nothing.
std::optional<RelayTable::Learned> RedisState::LookupRelay(const std::string& tokenHash) {
  auto rep = client_.Command({"GET", relayKey(tokenHash)});
  if (!rep || rep->type != RedisReply::Type::kString) return std::nullopt;
  auto sp1 = rep->str.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : rep->str.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::nullopt;
  return RelayTable::Learned{rep->str.substr(0, sp1), rep->str.substr(sp1 + 1, sp2 - sp1 - 1),
                             rep->str.substr(sp2 + 1)};
}

void RedisState::onMessage(const std::string& channel, const std::string& payload) {
  // Whoever may write to Redis may publish here: only what an instance signed is read.
  constexpr size_t kSig = 64;
  // A payload with nothing after the signature gives an empty body and is rejected below.
  std::string_view body = payload.size() > kSig ? std::string_view(payload).substr(kSig) : "";
  std::string want = HmacSha256Hex(cfg_.ClusterKey, channel + "\n" + std::string(body));
  if (body.empty() || !SameSecret(want, std::string_view(payload).substr(0, kSig))) {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      // n & (n - 1) is zero only for powers of two, so lines appear at counts 1, 2, 4, 8 and so
      // on.
      n = ++forged_;
    }
    // The first and then ever fewer lines: a flood of them must not flood the log.
    if ((n & (n - 1)) == 0) {
      cfg_.Log(
          fmt::format("redis: {} mensaje(s) entre instancias sin firma válida descartado(s)", n));
    }
    return;
  }
  // With exceptions off, bad JSON yields a discarded value, which the next check turns away.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = str("t"), from = str("from");
  auto seqIt = j.find("seq");
  if (from.empty() || seqIt == j.end() || !seqIt->is_number_unsigned()) return;
  uint64_t seq = seqIt->get<uint64_t>();
  {
    std::lock_guard lock(mu_);
    // A new sender starts at 0. One counter serves all channels of a sender, so gaps are normal:
    // after 7, a 9 is applied and a second 9 is dropped.
    uint64_t& last = seen_[from];
    if (seq <= last) return;  // a retried publish, already applied
    last = seq;
  }
  if (from == self_ && channel == kAll) return;  // our own relay already knows
  // Numbers travel as strings, since publish() takes only text fields; a missing or unreadable one
  // becomes 0.
  auto number = [&](const char* k) {
    uint64_t v = 0;
    std::string t = str(k);
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  };
  uint64_t conn = number("conn"), link = number("link");
  if (type == "relay_end") {
    // Calls the relay table directly, not this class's SessionEnded(), which would announce the
    // end again.
    relay_->SessionEnded(str("session"));
  } else if (channel == kAll) {
    // On the shared channel only "relay_end" counts; the types below concern one instance and are
    // taken only from its own channel.
    return;
  } else if (type == "msg") {
    hub_->HandleRemote(from, conn, link, str("ip"), str("addr"), str("text"));
  } else if (type == "gone") {
    hub_->DetachRemote(from, conn, link);
  } else if (type == "out") {
    hub_->FromOwner(from, conn, link, str("text"), false);
  } else if (type == "unlink") {
    hub_->FromOwner(from, conn, link, {}, true);
  } else if (type == "replaced") {
    hub_->DropReplaced(str("code"));
  }
}

}  // namespace qd::server
