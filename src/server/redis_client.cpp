// The Redis client on hiredis's blocking API.
#include "server/redis_client.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <charconv>

namespace qd::server {
namespace {

// Talks to Redis over blocking hiredis connections, in two ways. RedisClient sends commands over
// one connection guarded by a mutex, dialing when it is needed and dropping it after a failure.
// RedisSubscriber owns a thread that keeps a subscription open, passes messages to a callback and
// reconnects with growing pauses. Both open connections through dial, which authenticates and
// selects the database before handing over the context, and the receiver must free it.
// ParseRedisURL produces the address that dial uses.
timeval toTimeval(core::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Accepts only a whole number within lo and hi: "12x", "" and an out-of-range value fail, and *out
// is then left as it was, so a caller's default survives.
bool parseInt(std::string_view s, int* out, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Makes a deep copy, recursing into arrays, so the caller can free the hiredis reply straight
// afterwards.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    // Other reply types, nil among them, keep the type a new RedisReply starts with.
    default:
      break;
  }
  return out;
}

void appendArgs(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Explicit lengths let arguments hold spaces or zero bytes. hiredis copies them into its output
  // buffer here, so argv need not outlive the call; the data is sent when a reply is requested.
  redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
}

// Dials, authenticates and selects the database. The password never enters an error text.
core::Result<redisContext*> dial(const RedisAddress& a, core::Duration timeout) {
  timeval tv = toTimeval(timeout);
  redisContext* c = a.Path.empty() ? redisConnectWithTimeout(a.Host.c_str(), a.Port, tv)
                                   : redisConnectUnixWithTimeout(a.Path.c_str(), tv);
  std::string where = a.Path.empty() ? fmt::format("{}:{}", a.Host, a.Port) : a.Path;
  if (!c) return core::Fail(core::Errorf("redis: sin memoria para conectar con {}", where));
  // On a connection error hiredis still returns a context, which holds the error text and must be
  // freed. The message is built first because errstr lives inside it.
  if (c->err) {
    auto err = core::Errorf("redis: no se puede conectar con {}: {}", where, c->errstr);
    redisFree(c);
    return core::Fail(err);
  }
  // The connect timeout covers only connecting; this one bounds the later reads and writes,
  // starting with AUTH and SELECT.
  redisSetTimeout(c, tv);
  if (a.Path.empty()) redisEnableKeepAlive(c);
  auto run = [&](std::vector<std::string> args, const char* what) -> core::Status {
    appendArgs(c, args);
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
      return core::Fail(core::Errorf("redis: {} en {}: {}", what, where, c->errstr));
    }
    auto* r = static_cast<redisReply*>(raw);
    std::string err = r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    if (!err.empty()) return core::Fail(core::Errorf("redis: {} en {}: {}", what, where, err));
    return {};
  };
  core::Status st;
  if (!a.Password.empty()) {
    st = a.User.empty() ? run({"AUTH", a.Password}, "autenticación")
                        : run({"AUTH", a.User, a.Password}, "autenticación");
  }
  // SELECT follows AUTH because a server that requires a password refuses other commands until
  // then. A new connection already uses database 0, so that case needs no command.
  if (st && a.DB != 0) st = run({"SELECT", std::to_string(a.DB)}, "selección de base");
  if (!st) {
    redisFree(c);
    return core::Fail(st.error());
  }
  return c;
}

}  // namespace

core::Result<RedisAddress> ParseRedisURL(std::string_view url) {
  RedisAddress a;
  // The message names the option instead of echoing the URL, which may contain the password.
  auto bad = [&] { return core::Fail(core::Errorf("redis: dirección no válida: {}", "-redis")); };
  if (url.starts_with("/")) {
    a.Path = std::string(url);
    return a;
  }
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=") || !parseInt(query.substr(3), &a.DB, 0, 1 << 20)) return bad();
    }
    if (!rest.starts_with("/")) return bad();
    a.Path = std::string(rest);
    return a;
  }
  if (!url.starts_with("redis://")) return bad();
  std::string_view rest = url.substr(8);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && !parseInt(db, &a.DB, 0, 1 << 20)) return bad();
  }
  // Searching from the right lets the password contain '@': ":p@ss@h" splits into credentials
  // ":p@ss" and host "h", giving an empty user and the password "p@ss".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    if (colon == std::string_view::npos) return bad();
    a.User = std::string(cred.substr(0, colon));
    a.Password = std::string(cred.substr(colon + 1));
  }
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives host
  // "::1" and port "6380". Only a colon or nothing may follow the bracket.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    a.Host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(":"))
      port = rest.substr(1);
    else if (!rest.empty())
      return bad();
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.Host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    a.Host = std::string(rest);
  }
  if (a.Host.empty()) return bad();
  // With no port given, a.Port keeps the default of RedisAddress.
  if (!port.empty() && !parseInt(port, &a.Port, 1, 65535)) return bad();
  return a;
}

void RedisOptions::defaults() {
  if (Timeout <= core::Duration::zero()) Timeout = std::chrono::seconds(2);
  if (RetryAfter <= core::Duration::zero()) RetryAfter = std::chrono::milliseconds(500);
}

RedisClient::RedisClient(RedisAddress addr, RedisOptions opts)
    : addr_(std::move(addr)), opts_(opts) {
  opts_.defaults();
}

RedisClient::~RedisClient() { drop(); }

void RedisClient::drop() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

// Must be called with mu_ held, as Pipeline does, since it reads and replaces ctx_ and nextDial_.
core::Status RedisClient::ensure() {
  if (ctx_) return {};
  auto now = core::SteadyClock::now();
  // After a failed dial, calls fail immediately until nextDial_ instead of dialing again. The
  // interval counts from the start of that attempt.
  if (now < nextDial_) return core::Fail(core::Errorf("redis: sin conexión"));
  auto c = dial(addr_, opts_.Timeout);
  if (!c) {
    nextDial_ = now + opts_.RetryAfter;
    return core::Fail(c.error());
  }
  ctx_ = *c;
  // Counts successful dials, so a changed number means a new connection.
  generation_.fetch_add(1);
  return {};
}

core::Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
  auto r = Pipeline({args});
  if (!r) return core::Fail(r.error());
  // Pipeline returns one reply per command on success, so front exists here.
  return std::move(r->front());
}

core::Result<std::vector<RedisReply>> RedisClient::Pipeline(
    const std::vector<std::vector<std::string>>& cmds) {
  std::lock_guard lock(mu_);
  if (auto st = ensure(); !st) return core::Fail(st.error());
  // All commands are queued before the first reply is read, so they share a round trip; replies
  // arrive in command order. The lock is held throughout, which keeps other callers' replies from
  // mixing in.
  for (const auto& args : cmds) appendArgs(ctx_, args);
  std::vector<RedisReply> out;
  out.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || !raw) {
      // The connection is in an unknown state: the next command dials afresh.
      auto err = core::Errorf("redis: conexión perdida: {}", ctx_->errstr);
      drop();
      // Replies already read are discarded, yet Redis may have executed some of the commands, so a
      // failure does not mean that nothing happened. An error reply from Redis is different: it
      // comes back as an element of kind kError.
      return core::Fail(err);
    }
    out.push_back(copyReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return out;
}

RedisSubscriber::RedisSubscriber(RedisAddress addr, RedisOptions opts,
                                 std::vector<std::string> channels, MessageFn onMessage,
                                 std::function<void()> onSubscribed, core::LogFn log)
    : addr_(std::move(addr)),
      opts_(opts),
      channels_(std::move(channels)),
      onMessage_(std::move(onMessage)),
      onSubscribed_(std::move(onSubscribed)),
      log_(log ? std::move(log) : core::NopLogger()) {
  opts_.defaults();
  // The thread starts last because run uses the members set above.
  thread_ = std::jthread([this] { run(); });
}

RedisSubscriber::~RedisSubscriber() {
  {
    std::lock_guard lock(mu_);
    // stop_ and ctx_ share mu_ with run, which frees the context under the same lock, so the
    // descriptor shut down here is still the subscriber's own.
    stop_ = true;
    // Closing a descriptor does not wake a blocked reader; shutting the socket down does.
    if (ctx_) ::shutdown(ctx_->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  thread_.join();
}

void RedisSubscriber::run() {
  auto pause = std::chrono::milliseconds(50);
  bool reported = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    auto c = dial(addr_, opts_.Timeout);
    if (c) {
      // Subscribed connections wait for messages without a time limit.
      redisSetTimeout(*c, timeval{0, 0});
      std::vector<std::string> args = {"SUBSCRIBE"};
      args.insert(args.end(), channels_.begin(), channels_.end());
      appendArgs(*c, args);
      bool ok = true;
      // Redis confirms each channel with its own reply, and these must be consumed before messages
      // are read.
      for (size_t i = 0; i < channels_.size() && ok; ++i) {
        void* raw = nullptr;
        ok = redisGetReply(*c, &raw) == REDIS_OK && raw;
        if (raw) freeReplyObject(raw);
      }
      if (ok) {
        {
          // The destructor may have run while ctx_ was still null and so had no socket to shut
          // down. Checking stop_ under the lock that publishes ctx_ keeps this thread from then
          // blocking in a read that nobody would wake.
          std::lock_guard lock(mu_);
          if (stop_) {
            redisFree(*c);
            return;
          }
          ctx_ = *c;
        }
        subscribed_ = true;
        pause = std::chrono::milliseconds(50);
        if (reported) log_("redis: suscripción recuperada");
        reported = false;
        // Runs on this thread after each successful subscription, reconnections included, and
        // before the message loop starts.
        if (onSubscribed_) onSubscribed_();
        for (;;) {
          void* raw = nullptr;
          if (redisGetReply(ctx_, &raw) != REDIS_OK || !raw) break;
          auto* r = static_cast<redisReply*>(raw);
          if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
              r->element[0]->type == REDIS_REPLY_STRING &&
              std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
              r->element[1]->type == REDIS_REPLY_STRING &&
              r->element[2]->type == REDIS_REPLY_STRING) {
            // Both strings are copied out because the reply is freed before the callback runs.
            std::string channel(r->element[1]->str, r->element[1]->len);
            std::string payload(r->element[2]->str, r->element[2]->len);
            freeReplyObject(r);
            onMessage_(channel, payload);
          } else {
            freeReplyObject(r);
          }
        }
        subscribed_ = false;
        std::lock_guard lock(mu_);
        redisFree(ctx_);
        ctx_ = nullptr;
        if (stop_) return;
      } else {
        redisFree(*c);
      }
    }
    // One line is logged per outage; reported is cleared on the next successful subscription.
    if (!reported) {
      log_(c ? "redis: suscripción perdida; reintentando"
             : fmt::format("{}; reintentando", c.error().Message()));
      reported = true;
    }
    std::unique_lock lock(mu_);
    // The predicate ends the pause as soon as the destructor sets stop_, and also if it was set
    // before the wait began.
    cv_.wait_for(lock, pause, [&] { return stop_; });
    if (stop_) return;
    // Successive failures wait 50, 100, 200, 400, 800 and then 1000 ms; a successful subscription
    // resets the pause to 50.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
  }
}

}  // namespace qd::server
