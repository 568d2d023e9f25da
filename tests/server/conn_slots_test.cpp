// The connection slot table: the per-address cap, the server's cap, and giving slots back; the
// key under which every per-address limit counts a source.
#include "server/conn_slots.h"

#include <gtest/gtest.h>

#include "server/source_key.h"

namespace qd::server {
namespace {

TEST(ConnSlots, CapsEachAddressAndTheWhole) {
  ConnSlots s(5, 2);
  EXPECT_TRUE(s.Acquire("10.0.0.1"));
  EXPECT_TRUE(s.Acquire("10.0.0.1"));
  EXPECT_FALSE(s.Acquire("10.0.0.1"));  // that address is full
  EXPECT_TRUE(s.Acquire("10.0.0.2"));
  EXPECT_TRUE(s.Acquire("10.0.0.2"));
  EXPECT_TRUE(s.Acquire("10.0.0.3"));
  EXPECT_FALSE(s.Acquire("10.0.0.4"));  // the server is full, whoever asks
  EXPECT_EQ(s.Total(), 5);
  EXPECT_EQ(s.Of("10.0.0.1"), 2);
  EXPECT_EQ(s.Of("10.0.0.4"), 0);

  s.Release("10.0.0.1");
  EXPECT_EQ(s.Of("10.0.0.1"), 1);
  EXPECT_TRUE(s.Acquire("10.0.0.4"));  // a freed slot serves any address under its cap
  EXPECT_FALSE(s.Acquire("10.0.0.1"));
}

TEST(ConnSlots, ReleaseOfAnAddressWithoutSlotsChangesNothing) {
  ConnSlots s(2, 2);
  ASSERT_TRUE(s.Acquire("10.0.0.1"));
  s.Release("10.0.0.1");
  s.Release("10.0.0.1");
  s.Release("10.0.0.9");
  EXPECT_EQ(s.Total(), 0);
  EXPECT_EQ(s.Of("10.0.0.1"), 0);
  EXPECT_TRUE(s.Acquire("10.0.0.1"));
  EXPECT_TRUE(s.Acquire("10.0.0.1"));
  EXPECT_FALSE(s.Acquire("10.0.0.1"));
}

TEST(SourceKey, IPv4AsItselfIPv6ByIts64) {
  struct Case {
    const char* addr;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client of a dual-stack socket
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceKey(boost::asio::ip::make_address(c.addr)), c.key) << c.addr;
  }
}

}  // namespace
}  // namespace qd::server
