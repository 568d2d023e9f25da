// The BGRX to RGBA conversion: every code path this processor runs against a plain reference,
// over widths that leave vector tails and rows with padding on both sides.
#include "capture/bgrx.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qd::capture {
namespace {

TEST(BGRX, EveryPathMatchesTheReference) {
  ASSERT_EQ(BGRXPaths().back().Name, "scalar");
  std::mt19937 rng(7);
  for (const BGRXPath& path : BGRXPaths()) {
    for (int w : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 67}) {
      const int h = 5, srcStride = 4 * w + 12, dstStride = 4 * w + 8;
      std::vector<uint8_t> src(size_t(srcStride) * h);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> dst(size_t(dstStride) * h, 0xAB);
      path.Convert(dst.data(), dstStride, src.data(), srcStride, w, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* s = &src[size_t(y) * srcStride + 4 * x];
          const uint8_t* d = &dst[size_t(y) * dstStride + 4 * x];
          ASSERT_EQ(d[0], s[2]) << path.Name << " w=" << w << " x=" << x << " y=" << y;
          ASSERT_EQ(d[1], s[1]) << path.Name << " w=" << w;
          ASSERT_EQ(d[2], s[0]) << path.Name << " w=" << w;
          ASSERT_EQ(d[3], 255) << path.Name << " w=" << w;
        }
        // The row padding of the destination is left alone.
        for (int i = 4 * w; i < dstStride; ++i) {
          ASSERT_EQ(dst[size_t(y) * dstStride + i], 0xAB) << path.Name << " w=" << w;
        }
      }
    }
  }
}

TEST(BGRX, PureRedReadsAsRed) {
  const uint8_t src[4] = {0, 0, 255, 0};
  uint8_t dst[4] = {};
  BGRXToRGBA(dst, 4, src, 4, 1, 1);
  EXPECT_EQ(dst[0], 255);
  EXPECT_EQ(dst[1], 0);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 255);
}

}  // namespace
}  // namespace qd::capture
