// The 2×2 downscale: rounded block means with duplicated edge samples, every code path against a
// plain per-channel formula, and the copy made on the way.
#include "video/downscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace qd::video {
namespace {

using capture::RGBA;

TEST(Downscale2, AveragesBlocksAndDuplicatesEdges) {
  RGBA src(3, 3);
  const uint8_t red[3][3] = {{0, 1, 10}, {2, 4, 20}, {100, 200, 255}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      src.At(x, y)[0] = red[y][x];
      src.At(x, y)[3] = 7;
    }
  }
  RGBA out;
  downscale2(out, src.View());
  ASSERT_EQ(out.W(), 2);
  ASSERT_EQ(out.H(), 2);
  EXPECT_EQ(out.At(0, 0)[0], (0 + 1 + 2 + 4 + 2) / 4);          // 2: rounded 1.75
  EXPECT_EQ(out.At(1, 0)[0], (10 + 10 + 20 + 20 + 2) / 4);      // 15: last column duplicated
  EXPECT_EQ(out.At(0, 1)[0], (100 + 200 + 100 + 200 + 2) / 4);  // 150: last row duplicated
  EXPECT_EQ(out.At(1, 1)[0], 255);
  EXPECT_EQ(out.At(1, 1)[3], 255) << "alpha is opaque";
  // The scratch picture is reused when the size matches, replaced otherwise.
  const uint8_t* before = out.Pix();
  downscale2(out, src.View());
  EXPECT_EQ(out.Pix(), before);
  RGBA edge(75, 37);
  downscale2(out, edge.View());
  EXPECT_EQ(out.W(), 38);
  EXPECT_EQ(out.H(), 19);
}

// The mean of the 2×2 block at output (x, y), computed sample by sample.
uint8_t expectedSample(const RGBA& src, int x, int y, int c) {
  const int x1 = std::min(2 * x + 1, src.W() - 1), y1 = std::min(2 * y + 1, src.H() - 1);
  const int sum =
      src.At(2 * x, 2 * y)[c] + src.At(x1, 2 * y)[c] + src.At(2 * x, y1)[c] + src.At(x1, y1)[c];
  return static_cast<uint8_t>((sum + 2) / 4);
}

// Widths around the vector steps (4 and 8 output pixels), odd and even heights, random bytes
// (the extremes 0 and 255 included), a source inside a wider picture, and a copy whose rows
// are followed by bytes that must stay untouched.
TEST(Downscale2, EveryPathMatchesTheBlockMeanAndCopiesTheSource) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const Downscale2Path& path : Downscale2Paths()) {
    for (int w : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 127, 128}) {
      for (int h : {1, 2, 5, 128}) {
        SCOPED_TRACE(::testing::Message() << path.Name << " " << w << "x" << h);
        RGBA big(w + 5, h);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w + 5; ++x) {
            for (int c = 0; c < 4; ++c) big.At(x, y)[c] = static_cast<uint8_t>(byte(rng));
          }
        }
        big.At(0, 0)[0] = 255;
        const capture::RGBAView src = big.SubImage(3, 0, w, h);
        RGBA ref(w, h);
        for (int y = 0; y < h; ++y) std::memcpy(ref.Row(y), src.Row(y), 4 * size_t(w));

        const int ow = (w + 1) / 2, oh = (h + 1) / 2;
        RGBA plain(ow, oh);
        downscale2To(src, plain.Pix(), plain.Stride(), path.Row);
        for (int y = 0; y < oh; ++y) {
          for (int x = 0; x < ow; ++x) {
            for (int c = 0; c < 3; ++c) {
              ASSERT_EQ(plain.At(x, y)[c], expectedSample(ref, x, y, c)) << x << "," << y;
            }
            ASSERT_EQ(plain.At(x, y)[3], 255);
          }
        }
        // The copy into rows of any alignment (stride 4·w + 8 from a vector), and into rows
        // that all start on a 64-byte boundary, where the vector paths stream around the cache.
        const int looseStride = 4 * w + 8, alignedStride = (looseStride + 63) / 64 * 64;
        std::vector<uint8_t> loose(size_t(looseStride) * h + 4);
        RGBA aligned(alignedStride / 4, h);
        struct Dest {
          uint8_t* rows;
          int stride;
        };
        for (const Dest& d :
             {Dest{loose.data() + 4, looseStride}, Dest{aligned.Pix(), alignedStride}}) {
          SCOPED_TRACE(d.stride == alignedStride ? "aligned copy" : "loose copy");
          std::memset(d.rows, 0xAB, size_t(d.stride) * h);
          RGBA copied(ow, oh);
          downscale2CopyTo(src, copied.Pix(), copied.Stride(), d.rows, d.stride, path.Row);
          for (int y = 0; y < oh; ++y) {
            ASSERT_EQ(std::memcmp(plain.Row(y), copied.Row(y), 4 * size_t(ow)), 0) << "row " << y;
          }
          for (int y = 0; y < h; ++y) {
            const uint8_t* row = d.rows + size_t(y) * d.stride;
            ASSERT_EQ(std::memcmp(row, ref.Row(y), 4 * size_t(w)), 0) << "copied row " << y;
            for (int k = 4 * w; k < d.stride; ++k) ASSERT_EQ(row[k], 0xAB) << "row " << y;
          }
        }
      }
    }
  }
}

// copyAround gives the source's bytes whatever the destination's alignment and the width
// (whole vectors, a remainder, less than one vector), and touches nothing beyond each row.
TEST(CopyAround, CopiesRowsExactly) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int w : {1, 7, 8, 9, 33, 40, 128, 333}) {
    for (int offset : {0, 4, 16, 32}) {
      SCOPED_TRACE(::testing::Message() << w << " pixels, destination offset " << offset);
      const int h = 5;
      RGBA src(w + 3, h);
      for (int i = 0; i < src.Stride() * h; ++i) src.Pix()[i] = static_cast<uint8_t>(byte(rng));
      const int stride = (4 * w + 64 + 63) / 64 * 64;
      RGBA dst(stride / 4 + 16, h);  // 64-byte aligned rows; the offset moves them off it
      std::memset(dst.Pix(), 0xCD, size_t(dst.Stride()) * h);
      copyAround(src.SubImage(1, 0, w, h), dst.Pix() + offset, stride);
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = dst.Pix() + offset + size_t(y) * stride;
        ASSERT_EQ(std::memcmp(row, src.At(1, y), 4 * size_t(w)), 0) << "row " << y;
        for (int k = 4 * w; k < stride; ++k) ASSERT_EQ(row[k], 0xCD) << "row " << y;
      }
      for (int k = 0; k < offset; ++k) ASSERT_EQ(dst.Pix()[k], 0xCD);
    }
  }
}

}  // namespace
}  // namespace qd::video
