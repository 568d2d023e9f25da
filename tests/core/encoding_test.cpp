// Base64 and hex: RFC 4648 vectors and strict refusal of non-canonical text.
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace qd::core {
namespace {

// Runs the Base64 and hex codecs both ways over fixed tables. This helper turns a literal into the
// byte vector they take and return, one element per char.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Encoding, Base64Vectors) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  // The last row reaches the symbol for 63: bits 111111 111111 111011 111101 are 63, 63, 59, 61,
  // hence //79.
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(bytes(c.plain)), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, bytes(c.plain));
  }
}

TEST(Encoding, Base64RefusesNonCanonical) {
  // Padding must be complete and final, and the unused bits zero: h in Zh== is 33, or 100001, with
  // a low bit set, while g is 32.
  for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v!A==",
                               "Zm 9", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Encoding, Hex) {
  const std::vector<uint8_t> b = {0x00, 0x7f, 0xA5, 0xff};
  EXPECT_EQ(HexEncode(b), "007fa5ff");
  EXPECT_EQ(HexDecode("007FA5ff"), b);
  EXPECT_EQ(HexDecode(""), std::vector<uint8_t>{});
  for (std::string_view bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

}  // namespace
}  // namespace qd::core
