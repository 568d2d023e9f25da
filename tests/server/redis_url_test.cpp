// Where Redis is, from the -redis setting.
#include <gtest/gtest.h>

#include "server/redis_client.h"

namespace qd::server {
namespace {

// Runs a table of settings through ParseRedisURL and compares each accepted one field by field. A
// refused one must give an error that does not quote it.
TEST(RedisURL, FormsAndRefusals) {
  // The user ends at the first colon: ":s3cr:et@" gives an empty user and the password "s3cr:et".
  // IPv6 brackets are dropped from the host. A socket path leaves the host empty but still reports
  // port 6379, and takes its database from "?db=2".
  struct {
    std::string url;
    bool ok;
    std::string host, path, user, password;
    // Refused rows fill these with zeros that are never compared.
    int port, db;
  } cases[] = {
      {"redis://127.0.0.1", true, "127.0.0.1", "", "", "", 6379, 0},
      {"redis://cache.example:6380/3", true, "cache.example", "", "", "", 6380, 3},
      {"redis://:s3cr:et@10.0.0.2:7000/", true, "10.0.0.2", "", "", "s3cr:et", 7000, 0},
      {"redis://ana:pw@h", true, "h", "", "ana", "pw", 6379, 0},
      {"redis://[::1]:6379/1", true, "::1", "", "", "", 6379, 1},
      {"/run/redis/redis.sock", true, "", "/run/redis/redis.sock", "", "", 6379, 0},
      {"unix:///run/redis.sock?db=2", true, "", "/run/redis.sock", "", "", 6379, 2},
      {"http://h:1", false, "", "", "", "", 0, 0},
      {"redis://", false, "", "", "", "", 0, 0},
      {"redis://h:0", false, "", "", "", "", 0, 0},
      {"redis://h:70000", false, "", "", "", "", 0, 0},
      {"redis://h:port", false, "", "", "", "", 0, 0},
      {"redis://h/x", false, "", "", "", "", 0, 0},
      {"redis://nopassword@h", false, "", "", "", "", 0, 0},
      {"unix://relative.sock", false, "", "", "", "", 0, 0},
      {"unix:///s?database=1", false, "", "", "", "", 0, 0},
      {"", false, "", "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto a = ParseRedisURL(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    if (!a) {
      // The refusal never repeats the setting, which may hold a password.
      EXPECT_EQ(a.error().Message().find(c.url.empty() ? "\x01" : c.url), std::string::npos);
      continue;
    }
    EXPECT_EQ(a->Host, c.host) << c.url;
    EXPECT_EQ(a->Path, c.path) << c.url;
    EXPECT_EQ(a->User, c.user) << c.url;
    EXPECT_EQ(a->Password, c.password) << c.url;
    EXPECT_EQ(a->Port, c.port) << c.url;
    EXPECT_EQ(a->DB, c.db) << c.url;
  }
}

}  // namespace
}  // namespace qd::server
