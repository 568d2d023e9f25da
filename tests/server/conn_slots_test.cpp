// The connection slot table: the per-address cap, the server's cap, and giving slots back.
#include "server/conn_slots.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qd::server
