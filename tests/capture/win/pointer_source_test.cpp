// The Windows pointer shape on the real system (under Wine in CI): a monochrome cursor made from
// AND/XOR masks, a colour cursor with alpha, a system cursor, and the source's first report.
#include "capture/win/pointer_source.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <vector>

namespace qd::capture::win {
namespace {

using Px = std::array<uint8_t, 4>;

Px at(const PointerShape& s, int x, int y) {
  const size_t i = 4 * (static_cast<size_t>(y) * s.W + x);
  return {s.Pix[i], s.Pix[i + 1], s.Pix[i + 2], s.Pix[i + 3]};
}

TEST(WinPointer, MonochromeCursorKeepsItsFourKindsOfPixel) {
  // 32 × 32, rows of 4 bytes. Row 0: black at 0, white at 1, inverted at 3, the rest transparent.
  std::vector<uint8_t> andBits(32 * 4, 0xff), xorBits(32 * 4, 0);
  andBits[0] = 0b00111111;  // pixels 0 and 1 opaque
  xorBits[0] = 0b01010000;  // 1 white, 3 inverted
  HCURSOR c = CreateCursor(GetModuleHandleW(nullptr), 3, 0, 32, 32, andBits.data(), xorBits.data());
  ASSERT_NE(c, nullptr);
  auto s = ShapeOfCursor(c);
  DestroyCursor(c);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->W, 32);
  EXPECT_EQ(s->H, 32);
  EXPECT_EQ(s->HotX, 3);
  EXPECT_EQ(s->HotY, 0);
  EXPECT_EQ(at(*s, 0, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(at(*s, 1, 0), (Px{255, 255, 255, 255}));
  EXPECT_EQ(at(*s, 3, 0), (Px{0, 0, 0, 255})) << "inverted: black";
  EXPECT_EQ(at(*s, 4, 0), (Px{255, 255, 255, 255})) << "beside an inversion: white outline";
  EXPECT_EQ(at(*s, 10, 10)[3], 0);
}

TEST(WinPointer, ColourCursorWithAlphaComesBackStraight) {
  constexpr int kSide = 16;
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof(bi);
  bi.bV5Width = kSide;
  bi.bV5Height = -kSide;
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00ff0000;
  bi.bV5GreenMask = 0x0000ff00;
  bi.bV5BlueMask = 0x000000ff;
  bi.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  ASSERT_NE(colour, nullptr);
  auto* px = static_cast<uint32_t*>(bits);
  for (int i = 0; i < kSide * kSide; ++i) px[i] = 0;
  px[0] = 0xff2040c0;  // opaque blue-ish
  px[1] = 0x80400000;  // half-transparent red, premultiplied
  std::vector<uint8_t> maskBits(kSide * 2, 0);
  HBITMAP mask = CreateBitmap(kSide, kSide, 1, 1, maskBits.data());
  ICONINFO ii{};
  ii.fIcon = FALSE;
  ii.xHotspot = 5;
  ii.yHotspot = 6;
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HCURSOR c = CreateIconIndirect(&ii);
  DeleteObject(colour);
  DeleteObject(mask);
  ASSERT_NE(c, nullptr);
  auto s = ShapeOfCursor(c);
  DestroyIcon(c);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->W, kSide);
  EXPECT_EQ(s->HotX, 5);
  EXPECT_EQ(s->HotY, 6);
  EXPECT_EQ(at(*s, 0, 0), (Px{0x20, 0x40, 0xc0, 0xff}));
  EXPECT_EQ(at(*s, 1, 0), (Px{0x80, 0, 0, 0x80}));
  EXPECT_EQ(at(*s, 5, 5)[3], 0);
}

TEST(WinPointer, SystemCursorsHaveVisiblePixelsAndDistinctIdentifiers) {
  auto arrow = ShapeOfCursor(LoadCursorA(nullptr, IDC_ARROW));
  auto beam = ShapeOfCursor(LoadCursorA(nullptr, IDC_IBEAM));
  ASSERT_TRUE(arrow) << arrow.error().Message();
  ASSERT_TRUE(beam) << beam.error().Message();
  int opaque = 0;
  for (size_t i = 3; i < arrow->Pix.size(); i += 4) opaque += arrow->Pix[i] != 0;
  EXPECT_GT(opaque, 10);
  EXPECT_NE(arrow->ID, beam->ID);
  // The source reports a shape at its first ask, and nothing new while it stays.
  auto src = NewPointerSource();
  ASSERT_TRUE(src);
  auto first = (*src)->Changed();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->has_value());
  auto again = (*src)->Changed();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace qd::capture::win
