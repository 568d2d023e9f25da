// A small client for Redis on hiredis: an address from a URL, commands with binary-safe
// arguments on one connection that comes back by itself after a failure, and a subscription on a
// connection and thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

struct redisContext;

namespace qd::server {

// Where Redis is: "redis://[[user]:password@]host[:port][/db]" or a Unix socket, given as a path
// ("/run/redis.sock") or "unix:///run/redis.sock[?db=N]".
struct RedisAddress {
  std::string Host;  // empty for a Unix socket
  int Port = 6379;
  std::string Path;  // the Unix socket
  std::string User, Password;
  int DB = 0;
};
core::Result<RedisAddress> ParseRedisURL(std::string_view url);

// One reply, copied out of hiredis.
struct RedisReply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // string, status and error text
  int64_t integer = 0;
  std::vector<RedisReply> elements;
  bool IsNil() const { return type == Type::kNil; }
};

struct RedisOptions {
  core::Duration Timeout{};  // connect, and each command's reply; default 2s
  // After a failed connect, commands fail at once for this long instead of dialling again, so
  // that a Redis that is down costs nothing per request; default 500ms.
  core::Duration RetryAfter{};
  void defaults();
};

// Thread-safe: one mutex guards the connection for each whole command.
class RedisClient {
 public:
  RedisClient(RedisAddress addr, RedisOptions opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command and waits for its reply. A Redis error reply is returned as a reply of
  // type kError; a connection that fails is an error and is dialled again on the next command.
  core::Result<RedisReply> Command(const std::vector<std::string>& args);
  // Several commands written at once, their replies in order.
  core::Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& cmds);

  // Grows by one with each successful connect: a caller sees that Redis may have lost state.
  uint64_t Generation() const { return generation_.load(); }

 private:
  core::Status ensure();
  void drop();

  RedisAddress addr_;
  RedisOptions opts_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;
  core::TimePoint nextDial_{};
  std::atomic<uint64_t> generation_{0};
};

// Listens on channels from a thread of its own; after a loss it dials again (with a growing
// pause, up to 1 s) and subscribes again. onMessage runs on that thread; onSubscribed after each
// (re)subscription, so that a caller can catch up with what it may have missed.
class RedisSubscriber {
 public:
  using MessageFn = std::function<void(const std::string& channel, const std::string& payload)>;
  RedisSubscriber(RedisAddress addr, RedisOptions opts, std::vector<std::string> channels,
                  MessageFn onMessage, std::function<void()> onSubscribed, core::LogFn log);
  ~RedisSubscriber();  // stops and joins the thread
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  bool Subscribed() const { return subscribed_.load(); }

 private:
  void run();

  RedisAddress addr_;
  RedisOptions opts_;
  std::vector<std::string> channels_;
  MessageFn onMessage_;
  std::function<void()> onSubscribed_;
  core::LogFn log_;
  std::mutex mu_;  // guards ctx_ against the stopping thread's shutdown, and stop_
  std::condition_variable cv_;
  redisContext* ctx_ = nullptr;
  bool stop_ = false;
  std::atomic<bool> subscribed_{false};
  std::jthread thread_;
};

}  // namespace qd::server
