// The pointer shape's bounds and identifier, and the conversions of the systems' cursor images:
// premultiplied ARGB, colour bitmaps with and without alpha, monochrome AND/XOR masks.
#include "capture/pointer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qd::capture {
namespace {

using Px = std::array<uint8_t, 4>;

// Rows are taken as packed, w pixels each with no padding; x and y are not checked against the
// buffer's size.
Px at(const std::vector<uint8_t>& pix, int w, int x, int y) {
  const size_t i = 4 * (static_cast<size_t>(y) * w + x);
  return {pix[i], pix[i + 1], pix[i + 2], pix[i + 3]};
}

// Each pixel carries its own source position, so a crop can be told from its first pixel. Red and
// blue hold the low and high byte of x, since x can pass 255: x = 344 gives red 88 and blue 1.
// Green holds only the low byte of y, so an expected first row must stay below 256.
std::vector<uint8_t> numbered(int w, int h) {
  std::vector<uint8_t> pix(4 * static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = 4 * (static_cast<size_t>(y) * w + x);
      pix[i] = static_cast<uint8_t>(x);
      pix[i + 1] = static_cast<uint8_t>(y);
      pix[i + 2] = static_cast<uint8_t>(x >> 8);
      pix[i + 3] = 255;
    }
  }
  return pix;
}

TEST(PointerShape, BoundsKeepTheHotspotAndTheImageAroundIt) {
  struct Case {
    const char* name;
    int w, h, hotX, hotY;
    int wantW, wantH, wantHotX, wantHotY, firstX, firstY;  // first: source pixel at (0, 0)
  };
  // A side over 256 is cut to 256, starting 128 before the hotspot but kept inside the image.
  // Width 600 with hotspot 300 starts at 300 - 128 = 172. With hotspot 500, 372 would leave too
  // few columns, so the start is 600 - 256 = 344 and the hotspot becomes 500 - 344 = 156. A
  // hotspot at 10 would start below zero and so starts at 0.
  const Case cases[] = {
      {"small kept whole", 32, 32, 5, 6, 32, 32, 5, 6, 0, 0},
      {"hotspot outside moved in", 16, 8, 40, -3, 16, 8, 15, 0, 0, 0},
      {"wide cropped around the hotspot", 600, 20, 300, 3, 256, 20, 128, 3, 172, 0},
      {"wide cropped at its end", 600, 20, 500, 3, 256, 20, 156, 3, 344, 0},
      {"tall cropped at its start", 10, 400, 2, 10, 10, 256, 2, 10, 0, 0},
      {"tall cropped at its end", 10, 400, 2, 399, 10, 256, 2, 255, 0, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerShape s = FinishPointer(c.w, c.h, c.hotX, c.hotY, numbered(c.w, c.h));
    EXPECT_EQ(s.W, c.wantW);
    EXPECT_EQ(s.H, c.wantH);
    EXPECT_EQ(s.HotX, c.wantHotX);
    EXPECT_EQ(s.HotY, c.wantHotY);
    ASSERT_EQ(s.Pix.size(), 4u * s.W * s.H);
    const Px first = at(s.Pix, s.W, 0, 0);
    EXPECT_EQ(first[0] | (first[2] << 8), c.firstX);
    EXPECT_EQ(first[1], c.firstY);
    // The identifier belongs to the finished shape: it is taken over the cropped size, the moved
    // hotspot and the remaining pixels, not over the input.
    EXPECT_EQ(s.ID, PointerID(s.W, s.H, s.HotX, s.HotY, s.Pix));
  }
}

TEST(PointerShape, MissingPixelsGiveATransparentDot) {
  // A 4 × 4 shape needs 64 bytes. The second buffer has 60, one pixel short, and its nines must
  // not show up in the dot.
  for (auto pix : {std::vector<uint8_t>{}, std::vector<uint8_t>(4 * 15, 9)}) {
    PointerShape s = FinishPointer(4, 4, 1, 1, pix);
    EXPECT_EQ(s.W, 1);
    EXPECT_EQ(s.H, 1);
    EXPECT_EQ(s.Pix, std::vector<uint8_t>(4, 0));
  }
  EXPECT_EQ(FinishPointer(0, 5, 0, 0, {}).W, 1);
}

TEST(PointerShape, TheIdentifierFollowsPixelsSizeAndHotspot) {
  const auto pix = numbered(4, 4);
  const uint64_t base = PointerID(4, 4, 1, 1, pix);
  EXPECT_EQ(base, PointerID(4, 4, 1, 1, pix));
  EXPECT_NE(base, PointerID(4, 4, 1, 2, pix));
  // 8 × 2 has the same 64 bytes as 4 × 4, so only the size can make this identifier differ.
  EXPECT_NE(base, PointerID(8, 2, 1, 1, pix));
  auto other = pix;
  // Byte 17 is the green of pixel (0, 1); one flipped bit must be enough.
  other[17] ^= 1;
  EXPECT_NE(base, PointerID(4, 4, 1, 1, other));
}

TEST(PointerConversion, PremultipliedARGBBecomesStraight) {
  // Straight colour is the stored colour × 255 / alpha, rounded: 0x40 under alpha 0x80 gives 64 ·
  // 255 / 128 = 127.5, so 0x80. Alpha 0 has no such quotient and must give all zeros.
  const std::vector<uint32_t> argb = {0xff102030, 0x80400000, 0x00000000, 0x40404040};
  const auto out = FromPremultipliedARGB(argb);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(at(out, 4, 0, 0), (Px{0x10, 0x20, 0x30, 0xff}));
  EXPECT_EQ(at(out, 4, 1, 0), (Px{0x80, 0, 0, 0x80}));
  EXPECT_EQ(at(out, 4, 2, 0), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(out, 4, 3, 0), (Px{0xff, 0xff, 0xff, 0x40}));
}

// Masks of 4 × 2 pixels, two bytes a row (Windows pads rows to 16 bits).
TEST(PointerConversion, MonochromeMasksGiveBlackWhiteTransparentAndOutlinedInversion) {
  // Row 0: AND 0 0 1 1, XOR 0 1 0 1. Row 1: AND 1 1 1 1, XOR 0 0 0 0.
  const std::vector<uint8_t> bits = {0b00110000, 0, 0b11110000, 0,   // AND
                                     0b01010000, 0, 0b00000000, 0};  // XOR
  // The AND rows come first and the XOR rows follow at byte 4 (2 bytes × 2 rows). The leftmost
  // pixel is the highest bit of its byte.
  const auto out = FromMonochrome(bits, 2, 4, 2);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(at(out, 4, 0, 0), (Px{0, 0, 0, 255})) << "AND 0 XOR 0: black";
  EXPECT_EQ(at(out, 4, 1, 0), (Px{255, 255, 255, 255})) << "AND 0 XOR 1: white";
  EXPECT_EQ(at(out, 4, 2, 0), (Px{255, 255, 255, 255}))
      << "transparent beside an inversion: outline";
  EXPECT_EQ(at(out, 4, 3, 0), (Px{0, 0, 0, 255})) << "AND 1 XOR 1: inverted, shown black";
  EXPECT_EQ(at(out, 4, 3, 1), (Px{255, 255, 255, 255})) << "below the inversion: outline";
  // The only inverted pixel is (3, 0), which does not touch this one, so no outline is drawn here.
  EXPECT_EQ(at(out, 4, 0, 1), (Px{0, 0, 0, 0})) << "AND 1 XOR 0: transparent";
  EXPECT_TRUE(FromMonochrome(std::span(bits).first(7), 2, 4, 2).empty()) << "a byte short";
  EXPECT_TRUE(FromMonochrome(bits, 0, 4, 2).empty()) << "rows narrower than the width";
}

TEST(PointerConversion, ColourCursorsTakeAlphaFromPixelsOrElseFromTheMask) {
  const std::vector<uint8_t> mask = {0b01000000, 0};  // 2 × 1: the second pixel keeps the screen
  // Without alpha in any pixel the mask decides.
  const auto masked =
      FromColorAndMask(std::vector<uint32_t>{0x00112233, 0x00445566}, mask, 2, 2, 1);
  ASSERT_EQ(masked.size(), 8u);
  EXPECT_EQ(at(masked, 2, 0, 0), (Px{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(at(masked, 2, 1, 0)[3], 0);
  // With alpha the pixels decide, and premultiplied colour becomes straight.
  const auto alpha = FromColorAndMask(std::vector<uint32_t>{0x80400000, 0xff010203}, mask, 2, 2, 1);
  EXPECT_EQ(at(alpha, 2, 0, 0), (Px{0x80, 0, 0, 0x80}));
  // This pixel's mask bit is set, yet it stays opaque: once a pixel has alpha, the mask no longer
  // counts.
  EXPECT_EQ(at(alpha, 2, 1, 0), (Px{1, 2, 3, 255}));
  EXPECT_TRUE(FromColorAndMask(std::vector<uint32_t>{1}, mask, 2, 2, 1).empty()) << "pixels short";
  EXPECT_TRUE(FromColorAndMask(std::vector<uint32_t>{1, 2}, {}, 2, 2, 1).empty()) << "mask absent";
}

}  // namespace
}  // namespace qd::capture
