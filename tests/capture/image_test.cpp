// The owning picture: zeroed pixels on a 64-byte boundary (which the vector copies rely on to
// use aligned stores), moves that keep the pixel memory.
#include "capture/image.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qd::capture {
namespace {

TEST(RGBA, PixelsAreZeroedAndAligned) {
  for (auto [w, h] : {std::pair{1, 1}, {3, 7}, {333, 259}, {1920, 1080}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    RGBA pic(w, h);
    ASSERT_NE(pic.Pix(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pic.Pix()) % RGBA::kAlign, 0u);
    EXPECT_EQ(pic.Stride(), 4 * w);
    for (int i = 0; i < pic.Stride() * h; ++i) ASSERT_EQ(pic.Pix()[i], 0) << "byte " << i;
    pic.Fill(0, 0, w, h, 1, 2, 3);
    const uint8_t* before = pic.Pix();
    RGBA moved = std::move(pic);
    EXPECT_EQ(moved.Pix(), before);
    EXPECT_EQ(moved.At(w - 1, h - 1)[2], 3);
  }
}

}  // namespace
}  // namespace qd::capture
