// The registry of payload kinds: one value per kind, none taken by the link probes' first byte.
#include "core/payload_kinds.h"

#include <gtest/gtest.h>

#include <set>

namespace qd::core {
namespace {

TEST(PayloadKinds, EveryKindHasItsOwnByte) {
  std::set<uint8_t> seen;
  for (uint8_t k : kinds::All) {
    EXPECT_TRUE(seen.insert(k).second) << "kind " << int(k) << " is given twice";
    EXPECT_NE(k, static_cast<uint8_t>(kinds::Ping[0])) << "kind " << int(k);
  }
  EXPECT_EQ(kinds::Ping[0], kinds::Pong[0]);  // the probes share one first byte
}

}  // namespace
}  // namespace qd::core
