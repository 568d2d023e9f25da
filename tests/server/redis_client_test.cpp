// The Redis client against a real redis-server: binary-safe arguments, authentication, the
// connection coming back after a restart, and a subscription that resumes by itself.
#include "server/redis_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cluster_fixture.h"
#include "core/event.h"

namespace qd::server::testing {
namespace {

// Drives RedisClient and RedisSubscriber against the fixture's server, which two of the tests kill
// and start again. Every client takes its address from the fixture's URL with a password put in,
// so one helper serves both the right and the wrong login. After a restart the tests wait on
// events or retry a bounded number of times.
class RedisClientTest : public ClusterFixture {
 protected:
  RedisAddress address(const std::string& password = kPassword) {
    auto a = ParseRedisURL(redis_->URL());
    EXPECT_TRUE(a.has_value());
    a->Password = password;
    return *a;
  }
};

TEST_F(RedisClientTest, ArgumentsAreBinarySafeAndAWrongPasswordIsRefused) {
  RedisClient c(address(), {});
  // Length 11 takes the ten written characters and the literal's closing NUL. Without a length the
  // string would stop at "a".
  std::string value("a\0b\r\nc \"d\"", 11);
  auto set = c.Command({"SET", std::string("k\0ey", 4), value});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->str, "OK");
  auto got = c.Command({"GET", std::string("k\0ey", 4)});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, RedisReply::Type::kString);
  EXPECT_EQ(got->str, value);
  // Replies come in command order: n counts 1, then 2, so index 1 holds 2. The HGET lacks its
  // field, yet the pipeline as a whole succeeds.
  auto replies = c.Pipeline({{"INCR", "n"}, {"INCR", "n"}, {"GET", "missing"}, {"HGET", "k"}});
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_TRUE((*replies)[2].IsNil());
  EXPECT_EQ((*replies)[3].type, RedisReply::Type::kError);  // wrong arity: a reply, not a failure

  RedisClient wrong(address("otra"), {});
  auto refused = wrong.Command({"PING"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().find("otra"), std::string::npos);
}

TEST_F(RedisClientTest, CommandsComeBackAfterARestartAndFailFastMeanwhile) {
  RedisClient c(address(), RedisOptions{.Timeout = std::chrono::seconds(2),
                                        .RetryAfter = std::chrono::milliseconds(100)});
  ASSERT_TRUE(c.Command({"PING"}).has_value());
  uint64_t gen = c.Generation();
  redis_->Kill();
  EXPECT_FALSE(c.Command({"PING"}).has_value());
  EXPECT_FALSE(c.Command({"PING"}).has_value());
  ASSERT_TRUE(redis_->Start());
  // The pause after a failed dial is short; a bounded number of tries reaches the new server.
  core::Result<RedisReply> r = core::Fail(core::Errorf("none"));
  // r starts as a failure so the loop runs at least once. The sleeps add up to at most 200 x 20 ms
  // = 4 s, against a RetryAfter of 100 ms.
  for (int i = 0; i < 200 && !r; ++i) {
    r = c.Command({"PING"});
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->str, "PONG");
  EXPECT_GT(c.Generation(), gen);
}

TEST_F(RedisClientTest, SubscriptionResumesAfterARestart) {
  // Guards got and subscribed. All that the callbacks capture is declared before sub, so it is
  // destroyed after it.
  std::mutex mu;
  std::vector<std::string> got;
  int subscribed = 0;
  core::Event first, second, received, receivedAgain;
  RedisSubscriber sub(
      address(), {}, {"canal"},
      [&](const std::string& ch, const std::string& payload) {
        std::lock_guard lock(mu);
        got.push_back(ch + "=" + payload);
        (got.size() == 1 ? received : receivedAgain).Fire();
      },
      [&] {
        std::lock_guard lock(mu);
        (++subscribed == 1 ? first : second).Fire();
      },
      nullptr);
  // Redis keeps no published message for later subscribers, so publishing must wait for the
  // subscription. PUBLISH answers with the number of receivers, here 1.
  ASSERT_TRUE(first.WaitFor(std::chrono::seconds(10)));
  RedisClient pub(address(), {});
  ASSERT_EQ(pub.Command({"PUBLISH", "canal", std::string("uno\0", 4)})->integer, 1);
  ASSERT_TRUE(received.WaitFor(std::chrono::seconds(10)));

  redis_->Kill();
  ASSERT_TRUE(redis_->Start());
  ASSERT_TRUE(second.WaitFor(std::chrono::seconds(20)));
  core::Result<RedisReply> r = core::Fail(core::Errorf("none"));
  // Stops at the first publish that reached a receiver, so "dos" is delivered once and the exact
  // comparison below holds.
  for (int i = 0; i < 200 && !(r && r->integer == 1); ++i) {
    r = pub.Command({"PUBLISH", "canal", "dos"});
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(receivedAgain.WaitFor(std::chrono::seconds(10)));
  // Declared last, so the mutex is released before sub is destroyed.
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{std::string("canal=uno\0", 10), "canal=dos"}));
}

}  // namespace
}  // namespace qd::server::testing
