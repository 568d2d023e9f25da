// Relay control packets.
#include "relay/packets.h"

#include <gtest/gtest.h>

namespace qd::relay {
namespace {

// Checks relay control packets byte for byte: QDR1, one code byte, then a token or reason that may
// be empty.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayPackets, BindAndControl) {
  // The explicit lengths keep the zero byte inside the token: 4 + 1 + 3 makes 8.
  EXPECT_EQ(BuildBind(std::string_view("t\0k", 3)), bytes(std::string_view("QDR1\x01t\0k", 8)));
  EXPECT_EQ(BuildBind(""), bytes("QDR1\x01"));
  // A bare QDR1 lacks the code byte, so it is not control.
  struct Case {
    std::string packet;
    bool control;
  } cases[] = {{"QDR1", false}, {"QDR1\x02", true}, {"QDR1\x03no", true},
               {"QDP1\x06xxxxxxxx", false}, {"qdr1\x02", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(IsControl(bytes(c.packet)), c.control) << c.packet;
  auto refused = parseControl(bytes("QDR1\x03token caducado"));
  EXPECT_EQ(refused.code, kCodeRefused);
  EXPECT_EQ(refused.rest, "token caducado");
  EXPECT_EQ(parseControl(bytes("QDR1\x03")).rest, "");
}

}  // namespace
}  // namespace qd::relay
