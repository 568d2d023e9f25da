// The synthetic source: exact pixels at known frames, the fake monitors, the switch between them
// and full motion.
#include "capture/synthetic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qd::capture {
namespace {

using Px = std::array<int, 4>;
constexpr Px kWindow{245, 245, 245, 255};
constexpr Px kInk{20, 20, 20, 255};
constexpr Px kBar{200, 30, 30, 255};

Px pixel(const RGBA& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Returns the source's own picture, not a copy. A later Capture may draw over the same memory, so
// a test that compares frames must take copyOf first.
const RGBA& captureOK(Synthetic& s) {
  auto r = s.Capture();
  EXPECT_TRUE(r.has_value());
  return **r;
}

// Compares as many bytes as b holds and does not look at the sizes, so a must have at least that
// many.
bool samePixels(const RGBA& a, const std::vector<uint8_t>& b) {
  return std::memcmp(a.Pix(), b.data(), b.size()) == 0;
}

std::vector<uint8_t> copyOf(const RGBA& img) {
  return {img.Pix(), img.Pix() + static_cast<size_t>(img.Stride()) * img.H()};
}

TEST(Synthetic, FirstFramePixels) {
  Synthetic s(1920, 1080);
  const RGBA& img = captureOK(s);
  ASSERT_EQ(img.W(), 1920);
  ASSERT_EQ(img.H(), 1080);
  struct Case {
    int x, y;
    Px want;
    const char* what;
  };
  // Expected values come from integer arithmetic that drops fractions. The gradient is R = 30 +
  // 60·x/1920 and G = 60 + 80·y/1080: at (230, 155) that is 30 + 7 and 60 + 11. The window runs
  // from an eighth of each side up to, but not including, the half. The square is 160 wide, starts
  // at x = 12 on frame 1 and y = 1080·2/3 - 80 = 640. Text cells are 7 pixels wide, so the glyph
  // after the blank cell at 259 starts at 266.
  const Case cases[] = {
      {0, 0, {30, 60, 140, 255}, "gradient top-left"},
      {1919, 1079, {89, 139, 140, 255}, "gradient bottom-right"},
      {960, 540, {60, 100, 140, 255}, "gradient just outside the window"},
      {230, 155, {37, 71, 140, 255}, "gradient left of the window"},
      {12, 640, {5, 200, 80, 255}, "square top-left"},
      {171, 799, {5, 200, 80, 255}, "square bottom-right"},
      {11, 640, {30, 107, 140, 255}, "left of the square"},
      {172, 799, {35, 119, 140, 255}, "right of the square"},
      {12, 800, {30, 119, 140, 255}, "below the square"},
      {240, 135, kWindow, "window top-left"},
      {959, 539, kWindow, "window bottom-right"},
      {255, 155, kWindow, "before the first text column"},
      {256, 155, kInk, "first glyph, top"},
      {256, 164, kInk, "first glyph, tenth row"},
      {256, 165, kWindow, "below the glyph"},
      {257, 155, kWindow, "gap between glyphs (x mod 7 = 5)"},
      {259, 155, kWindow, "blank cell of the first line"},
      {266, 155, kInk, "glyph after the blank cell"},
      {259, 173, kInk, "the second line has no blank there"},
      {942, 155, kInk, "last glyph column"},
      {944, 155, kWindow, "right margin"},
      {256, 510, kWindow, "no bar on frame 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pixel(img, c.x, c.y), c.want) << c.x << "," << c.y;
  }
}

TEST(Synthetic, SquareBouncesAndBarBlinks) {
  Synthetic s(1920, 1080);
  const RGBA* img = nullptr;
  // One capture per turn keeps f equal to the source's frame counter. 200 frames cover two blinks
  // of the bar, 50 frames off and then 50 on, and its disappearance on frame 200.
  for (int f = 1; f <= 200; ++f) {
    img = &captureOK(s);
    const bool bar = (f >= 50 && f <= 99) || (f >= 150 && f <= 199);
    // This and the next check take opposite corners of the bar, (256, 510) and (439, 519); x = 440
    // is the first column past it.
    ASSERT_EQ(pixel(*img, 256, 510) == kBar, bar) << "frame " << f;
    ASSERT_EQ(pixel(*img, 439, 519) == kBar, bar) << "frame " << f;
    ASSERT_NE(pixel(*img, 440, 510), kBar) << "frame " << f;
    if (f == 147) {
      // 12·147 = 1764 passes the right end (1760) by 4: the square is on its way back.
      EXPECT_EQ(pixel(*img, 1756, 640), (Px{223, 200, 80, 255}));
      EXPECT_EQ(pixel(*img, 1915, 799), (Px{223, 200, 80, 255}));
      EXPECT_NE(pixel(*img, 1755, 640), (Px{223, 200, 80, 255}));
    }
  }
}

TEST(Synthetic, NoSquareWhenMotionOffOrTooWide) {
  // Zero, a negative value, exactly the picture's width and more than it: none of them may leave a
  // moving square.
  for (int motion : {0, -5, 320, 400}) {
    SCOPED_TRACE(motion);
    Synthetic s(320, 200);
    s.SetMotion(motion);
    std::vector<uint8_t> prev = copyOf(captureOK(s));
    // Each frame is compared with the one before it, so the bar that stays on from 51 to 60 counts
    // as no change. Running on to frame 100 would meet its disappearance as a second change.
    for (int f = 2; f <= 60; ++f) {
      const RGBA& img = captureOK(s);
      // Only the bar's appearance on frame 50 changes anything.
      EXPECT_EQ(samePixels(img, prev), f != 50) << "frame " << f;
      prev = copyOf(img);
    }
  }
}

TEST(Synthetic, FullMotionChangesEveryPixel) {
  Synthetic s(640, 480);
  s.SetFullMotion(true);
  const RGBA& first = captureOK(s);
  // Frame 1 already shifts the gradient by 7: red 30 + 7, green 60 + 7.
  EXPECT_EQ(pixel(first, 0, 0), (Px{37, 67, 140, 255}));
  // Row 300: R = 30 + 7 + 300 = 337 mod 256 = 81; G = 60 + 300·80/480 + 7 = 117.
  EXPECT_EQ(pixel(first, 0, 300), (Px{81, 117, 140, 255}));
  std::vector<uint8_t> prev = copyOf(first);
  for (int f = 2; f <= 40; ++f) {
    const RGBA& img = captureOK(s);
    int same = 0;
    for (size_t i = 0; i < prev.size(); i += 4) {
      // A pixel counts as unchanged only if all four bytes match, so a change in one channel is
      // enough; blue and alpha may stay the same.
      same += std::memcmp(&prev[i], img.Pix() + i, 4) == 0;
    }
    ASSERT_EQ(same, 0) << "frame " << f;
    prev = copyOf(img);
  }
}

TEST(Synthetic, Monitors) {
  Synthetic s(1920, 1080);
  EXPECT_EQ(s.Name(), "synthetic");
  // The second monitor is 4/5 of the first, 1920·4/5 = 1536 by 1080·4/5 = 864, and starts where
  // the first ends.
  const std::vector<MonitorInfo> want = {{0, "Monitor 1", 0, 0, 1920, 1080, true},
                                         {1, "Monitor 2", 1920, 0, 1536, 864, false}};
  EXPECT_EQ(s.Monitors(), want);
  EXPECT_EQ(s.Selected(), 0);
  EXPECT_EQ(s.Origin(), (Point{0, 0}));
  ASSERT_NE(AsMultiMonitor(&s), nullptr);

  struct Case {
    int index;
    int w, h;
    Point origin;
  };
  // Index -1 is the whole desktop: 1920 + 1536 = 3456 wide and as high as the taller monitor.
  // Index 0 comes last, so the refused selections below can be seen to leave 0 selected.
  for (const Case& c :
       {Case{1, 1536, 864, {1920, 0}}, Case{-1, 3456, 1080, {0, 0}}, Case{0, 1920, 1080, {0, 0}}}) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(s.SelectMonitor(c.index));
    EXPECT_EQ(s.Selected(), c.index);
    // The origin follows the selection at once, before any capture of the new monitor.
    EXPECT_EQ(s.Origin(), c.origin);
    const RGBA& img = captureOK(s);
    EXPECT_EQ(img.W(), c.w);
    EXPECT_EQ(img.H(), c.h);
    // The gradient starts afresh at each picture's own corner, not at the monitor's place on the
    // desktop.
    EXPECT_EQ(pixel(img, 0, 0), (Px{30, 60, 140, 255}));
  }
  for (int bad : {2, -2, 100}) {
    auto r = s.SelectMonitor(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrSyntheticMonitor);
    EXPECT_EQ(r.error().Message(), "capture: monitor inexistente");
  }
  EXPECT_EQ(s.Selected(), 0);
  EXPECT_EQ(s.Monitors(), want) << "the list never changes";
}

TEST(Synthetic, SwitchKeepsFrameCounter) {
  Synthetic s(1920, 1080);
  const RGBA* first = &captureOK(s);
  ASSERT_TRUE(s.SelectMonitor(0));
  const RGBA* again = &captureOK(s);
  // Equal addresses mean the picture was drawn over in place, so first now shows frame 2 as well.
  EXPECT_EQ(first, again) << "selecting the current monitor keeps the picture";
  // Frame 2 puts the square at x = 2·12 = 24 with red 2·5 = 10. A restarted counter would give 12
  // and 5.
  EXPECT_EQ(pixel(*again, 24, 640), (Px{10, 200, 80, 255})) << "frame 2 of the same counter";
  ASSERT_TRUE(s.SelectMonitor(1));
  const RGBA& other = captureOK(s);
  // Frame 3 on 1536 × 864: x0 = 36, y0 = 576 - 80 = 496.
  EXPECT_EQ(pixel(other, 36, 496), (Px{15, 200, 80, 255}));
  EXPECT_EQ(pixel(other, 195, 655), (Px{15, 200, 80, 255}));
  EXPECT_NE(pixel(other, 35, 496), (Px{15, 200, 80, 255}));
}

// The picture handed out lives until the next Capture whatever is selected meanwhile: the sender
// encodes it outside the source's lock while another task may switch monitors.
TEST(Synthetic, PictureOutlivesMonitorSwitch) {
  Synthetic s(640, 480);
  const RGBA& img = captureOK(s);
  const std::vector<uint8_t> before = copyOf(img);
  // No capture may come between these switches, since img is only good until the next one. The
  // list passes through the original monitor again and ends on 1, which sets the size expected
  // below: 640·4/5 = 512 by 480·4/5 = 384.
  for (int index : {1, -1, 0, 1}) ASSERT_TRUE(s.SelectMonitor(index));
  EXPECT_EQ(img.W(), 640);
  EXPECT_EQ(img.H(), 480);
  EXPECT_TRUE(samePixels(img, before));
  const RGBA& next = captureOK(s);
  EXPECT_EQ(next.W(), 512) << "the next capture shows the selection";
  EXPECT_EQ(next.H(), 384);
}

}  // namespace
TEST(Synthetic, PictureOutlivesAMonitorSwitchUntilTheNextCapture) {
  // The sender reads the picture outside the capturer's lock while the dispatcher may switch
  // monitors: the switch must leave the picture handed out untouched.
  Synthetic s(640, 360);
  auto first = s.Capture();
  ASSERT_TRUE(first);
  const RGBA* pic = *first;
  std::vector<uint8_t> copy(pic->Pix(), pic->Pix() + static_cast<size_t>(pic->Stride()) * pic->H());
  // Size and pixels are checked after each switch, not just after the last, so damage that a later
  // switch would hide still fails and names its index.
  for (int index : {1, -1, 0, 1}) {
    ASSERT_TRUE(s.SelectMonitor(index));
    EXPECT_EQ(pic->W(), 640);
    EXPECT_EQ(pic->H(), 360);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), pic->Pix())) << index;
  }
  // From here pic must not be read any more; only the new picture counts.
  auto next = s.Capture();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->W(), 512);  // monitor 1: 4/5 of the first
  EXPECT_EQ((*next)->H(), 288);
}

}  // namespace qd::capture
