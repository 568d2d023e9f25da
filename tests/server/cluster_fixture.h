// Fixture of the tests of several qd-server instances: a real redis-server on a free loopback
// port (restartable on the same port) and qd-server processes that share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "server/redis_client.h"
#include "support/process.h"

namespace qd::server::testing {

using namespace std::chrono_literals;

inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// redis-server without persistence: a restart starts empty, as after a lost machine.
class RedisServer {
 public:
  RedisServer(std::string dir, std::string password)
      : dir_(std::move(dir)), password_(std::move(password)) {}
  // Starts it; the first start picks a free port, later ones reuse it.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ == 0 || attempt > 0) {
        if (started_) return false;  // a restart must keep its port
        port_ = FreeLoopbackPort();
      }
      std::vector<std::string> args = {
          "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
          "",       "--appendonly",        "no",     "--dir",     dir_};
      if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
      proc_ = std::make_unique<qd::testing::Process>("/usr/bin/redis-server", args);
      if (proc_->WaitForOutput("Ready to accept connections", 20s)) {
        started_ = true;
        return true;
      }
      proc_.reset();
    }
    return false;
  }
  // SIGSTOP makes it a Redis that answers nothing until SIGCONT.
  void Signal(int sig) {
    if (proc_) proc_->Signal(sig);
  }
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    proc_->Wait(10s);
    proc_.reset();
  }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_, password_;
  uint16_t port_ = 0;
  bool started_ = false;
  std::unique_ptr<qd::testing::Process> proc_;
};

// One qd-server process on free ports, sharing Redis.
struct Instance {
  std::unique_ptr<qd::testing::Process> proc;
  uint16_t port = 0, udpPort = 0;
  size_t logAt = 0;  // where the next WaitLog looks from
  // Waits for text in its log after what was already waited for.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return proc->WaitForOutputFrom(&logAt, text, limit, true);
  }
};

class ClusterFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::ofstream(dir_ + "/redis-password") << kPassword << "\n";
    std::ofstream(dir_ + "/cluster-key") << kClusterKey << "\n";
    redis_ = std::make_unique<RedisServer>(dir_, kPassword);
    ASSERT_TRUE(redis_->Start());
  }
  void TearDown() override {
    instances_.clear();
    redis_.reset();
    ServerFixture::TearDown();
  }

  // Starts an instance and waits until it serves and holds its lease; extra options appended.
  Instance* StartInstance(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-listen",
                                     "127.0.0.1:0",
                                     "-udp",
                                     "127.0.0.1:0",
                                     "-data",
                                     dir_ + "/data",
                                     "-redis",
                                     redisURL_.empty() ? redis_->URL() : redisURL_,
                                     "-redis-password-file",
                                     dir_ + "/redis-password",
                                     "-cluster-key-file",
                                     dir_ + "/cluster-key"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto in = std::make_unique<Instance>();
    in->proc = std::make_unique<qd::testing::Process>(QD_SERVER_BIN, args);
    EXPECT_TRUE(in->proc->WaitForOutput("/ws\n", 20s, true)) << in->proc->Stderr();
    EXPECT_TRUE(in->WaitLog("redis: conectado")) << in->proc->Stderr();
    std::smatch m;
    std::string err = in->proc->Stderr();
    if (std::regex_search(err, m, std::regex("wss://127\\.0\\.0\\.1:([0-9]+)/ws"))) {
      in->port = static_cast<uint16_t>(std::stoi(m[1]));
    }
    if (std::regex_search(err, m, std::regex("udp://127\\.0\\.0\\.1:([0-9]+) "))) {
      in->udpPort = static_cast<uint16_t>(std::stoi(m[1]));
    }
    EXPECT_NE(in->port, 0) << err;
    ca_ = dir_ + "/data/ca.pem";
    instances_.push_back(std::move(in));
    return instances_.back().get();
  }

  // Instances started from now on log in as the Redis user of docs/scaling.md, which may touch
  // only the server's keys and channels and run only the commands it uses.
  void UseLimitedRedisUser() {
    auto addr = ParseRedisURL(redis_->URL());
    ASSERT_TRUE(addr);
    addr->Password = kPassword;
    RedisClient admin(*addr, {});
    std::vector<std::string> acl = {
        "ACL",   "SETUSER",       "qd",    "on",   ">clave-del-usuario-qd", "resetkeys",
        "~qd:*", "resetchannels", "&qd:*", "-@all"};
    for (const char* c : {"auth", "select", "set", "get", "del", "exists", "eval", "publish",
                          "subscribe", "hget", "hmget", "hset", "pexpire", "pttl", "time", "zadd",
                          "zcard", "zrem", "zremrangebyscore", "sadd", "smembers", "srem"}) {
      acl.push_back(std::string("+") + c);
    }
    auto made = admin.Command(acl);
    ASSERT_TRUE(made && made->type == RedisReply::Type::kStatus) << (made ? made->str : "");
    std::ofstream(dir_ + "/redis-password") << "clave-del-usuario-qd\n";
    redisURL_ = "redis://qd:@127.0.0.1:" + std::to_string(redis_->Port()) + "/0";
  }

  // The fixture's clients go to this instance from now on.
  void On(const Instance* in) { port_ = in->port; }

  // A register_client on the current instance; the answer.
  std::optional<protocol::Message> Register(WsClient& c, const protocol::Message& m) {
    if (!c.Send(m)) return std::nullopt;
    return c.Next();
  }

  std::string redisURL_;  // the instances' -redis when set (a URL naming a user)
  static constexpr const char* kPassword = "contraseña-de-prueba-7f3a";
  static constexpr const char* kClusterKey = "clave-del-grupo-de-prueba-91c2e4";
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

}  // namespace qd::server::testing
