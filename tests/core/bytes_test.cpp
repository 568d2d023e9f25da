// Big-endian helpers: layouts and the reader's bounds.
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace qd::core {
namespace {

TEST(Bytes, WriterLayoutAndReaderRoundTrip) {
  std::vector<uint8_t> b;
  // The values are picked so that the stored bytes count up: 0x10, then 1 to 14, then the two
  // letters. A swapped byte order or a wrong width in any call breaks the run.
  ByteWriter(b).U8(0x10).U16(0x0102).U32(0x03040506).U64(0x0708090A0B0C0D0EULL).Text("QD");
  const std::vector<uint8_t> want = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 'Q', 'D'};
  EXPECT_EQ(b, want);
  ByteReader r(b);
  EXPECT_EQ(r.U8(), 0x10);
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U32(), 0x03040506u);
  EXPECT_EQ(r.U64(), 0x0708090A0B0C0D0EULL);
  // 1 + 2 + 4 + 8 = 15 of the 17 bytes are read, which leaves the two letters.
  EXPECT_EQ(r.Remaining(), 2u);
  EXPECT_TRUE(r.Ok());
}

TEST(Bytes, ReaderPastEndFailsForGood) {
  const uint8_t b[3] = {0xFF, 0xEE, 0xDD};
  ByteReader r(b);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Pos(), 0u) << "a failed read consumes nothing";
  EXPECT_EQ(r.U8(), 0) << "after a failure every read fails";
  EXPECT_TRUE(r.Bytes(1).empty());
  // A new reader is needed because r stays failed.
  ByteReader r2(b);
  EXPECT_EQ(r2.Bytes(3).size(), 3u);
  EXPECT_EQ(r2.Bytes(1).size(), 0u);
  EXPECT_FALSE(r2.Ok());
  uint8_t p[8];
  PutU64(p, 0x8000000000000001ULL);
  EXPECT_EQ(GetU64(p), 0x8000000000000001ULL);
  // The round trip above would also pass with both helpers little-endian; this pins the order.
  EXPECT_EQ(p[0], 0x80);
}

}  // namespace
}  // namespace qd::core
