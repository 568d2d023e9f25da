// The X11 pointer shape on a private Xvfb: another client's pixmap cursor comes back with its
// colours, transparency and hotspot; a font cursor is a new shape; nothing is reported while the
// shape stays.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "capture/x11/pointer_source.h"
#include "support/x11/xvfb.h"

namespace qd::capture::x11 {
namespace {

using namespace std::chrono_literals;
using Px = std::array<int, 4>;

Px at(const PointerShape& s, int x, int y) {
  const uint8_t* p = s.Pix.data() + 4 * (static_cast<size_t>(y) * s.W + x);
  return {p[0], p[1], p[2], p[3]};
}

// The next shape the source reports, within a bound (the server tells of the change by an event).
std::optional<PointerShape> next(PointerSource& src) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto s = src.Changed();
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return std::nullopt;
    }
    if (*s) return std::move(**s);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(X11Pointer, ReportsEachShapeAnotherClientGivesTheRootWindow) {
  testing::Xvfb x(320, 240);
  testing::Painter painter(x.Display());
  auto src = OpenPointerSource(x.Display());
  ASSERT_TRUE(src) << src.error().Message();
  auto first = (*src)->Changed();
  ASSERT_TRUE(first && first->has_value()) << "the first ask reports the shape shown";

  painter.PixmapCursor(0xff0000, 0x0000ff);
  auto pix = next(**src);
  ASSERT_TRUE(pix);
  EXPECT_EQ(pix->W, 16);
  EXPECT_EQ(pix->H, 16);
  EXPECT_EQ(pix->HotX, 3);
  EXPECT_EQ(pix->HotY, 4);
  EXPECT_EQ(at(*pix, 2, 2), (Px{255, 0, 0, 255}));
  EXPECT_EQ(at(*pix, 12, 2), (Px{0, 0, 255, 255}));
  EXPECT_EQ(at(*pix, 2, 14)[3], 0);
  EXPECT_NE(pix->ID, (**first).ID);
  auto still = (*src)->Changed();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "no change, no report";

  painter.FontCursor(152);
  auto beam = next(**src);
  ASSERT_TRUE(beam);
  EXPECT_NE(beam->ID, pix->ID);
  int opaque = 0;
  for (size_t i = 3; i < beam->Pix.size(); i += 4) opaque += beam->Pix[i] == 255;
  EXPECT_GT(opaque, 5);

  // The display going away is an error, not a crash.
  x.Kill();
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !(*src)->Changed();
    if (!failed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qd::capture::x11
