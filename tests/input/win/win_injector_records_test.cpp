// The SendInput records of each operation, checked field by field without calling the system.
#include "input/win/win_injector_records.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::input::win {
namespace {

// Compares the INPUT records built for pointer moves, buttons, wheel, keys and text with expected
// values written out as numbers. Each test passes the builders' results to expectRecords, which
// flattens every INPUT through fields into this struct and compares it with the expected entry at
// the same index. Mouse and keyboard records share the one struct, and whatever a kind does not
// use stays 0. Order matters as much as content, since a press must come before its release and
// one operation can yield several records.
struct Rec {
  DWORD type;
  LONG dx = 0, dy = 0;
  // Wheel distance for scrolling, or which extra button (1 back, 2 forward) for the X-button
  // flags.
  DWORD data = 0;
  WORD vk = 0, scan = 0;
  // Read according to type: 0x0002 is a left press in a mouse record but a key release in a
  // keyboard one.
  DWORD flags = 0;
};

// The fields that matter of one record, and that time and extra information are 0.
Rec fields(const INPUT& in) {
  // INPUT holds its variants in a union, so type decides whether mi or ki may be read.
  if (in.type == INPUT_MOUSE) {
    EXPECT_EQ(in.mi.time, 0u);
    EXPECT_EQ(in.mi.dwExtraInfo, 0u);
    return {in.type, in.mi.dx, in.mi.dy, in.mi.mouseData, 0, 0, in.mi.dwFlags};
  }
  EXPECT_EQ(in.ki.time, 0u);
  EXPECT_EQ(in.ki.dwExtraInfo, 0u);
  return {in.type, 0, 0, 0, in.ki.wVk, in.ki.wScan, in.ki.dwFlags};
}

void expectRecords(const std::vector<INPUT>& got, const std::vector<Rec>& want) {
  // Stops the helper on a length mismatch, since the loop indexes want by got's size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Adds the record's index to a failure, as the loop's expectations don't say which record
    // differed.
    SCOPED_TRACE(i);
    Rec g = fields(got[i]);
    EXPECT_EQ(g.type, want[i].type);
    EXPECT_EQ(g.dx, want[i].dx);
    EXPECT_EQ(g.dy, want[i].dy);
    EXPECT_EQ(g.data, want[i].data);
    EXPECT_EQ(g.vk, want[i].vk);
    EXPECT_EQ(g.scan, want[i].scan);
    EXPECT_EQ(g.flags, want[i].flags);
  }
}

// The last pixel, not the size, maps to 65535, so the divisor is size - 1 and the result is
// rounded: 540 of 1080 is 540 * 65535 / 1079 = 32797.87, giving 32798. Sizes of 1 or less give 0,
// which also avoids dividing by zero.
TEST(WinInjectRecords, NormalizeMapsEndsOntoTheAbsoluteRange) {
  struct Case {
    int64_t v, size;
    int32_t want;
  } cases[] = {
      {0, 3840, 0}, {3839, 3840, 65535}, {1920, 3840, 32776}, {1, 2, 65535},      {500, 1, 0},
      {500, 0, 0},  {5, -7, 0},          {1079, 1080, 65535}, {540, 1080, 32798},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize(c.v, c.size), c.want) << c.v << " of " << c.size;
  }
}

// 0xC001 combines move (0x0001), virtual desktop (0x4000) and absolute (0x8000). Without the
// virtual desktop bit Windows would map the coordinates onto the primary monitor only.
TEST(WinInjectRecords, MoveIsAbsoluteOverTheVirtualDesktop) {
  expectRecords({moveRecord(1920, 1079, 3840, 1080)},
                {{INPUT_MOUSE, 32776, 65535, 0, 0, 0, 0xC001}});
  // A failing metric (0) or a desktop one pixel wide puts every x at 0.
  expectRecords({moveRecord(700, 0, 1, 0)}, {{INPUT_MOUSE, 0, 0, 0, 0, 0, 0xC001}});
}

// No button record carries the move flag, so its dx and dy of 0 leave the pointer in place. Back
// and forward share the flags 0x0080 and 0x0100 and differ only in data.
TEST(WinInjectRecords, ButtonsPressAndReleaseWherePointerIs) {
  struct Case {
    Button b;
    DWORD press, release, data;
  } cases[] = {
      {ButtonLeft, 0x0002, 0x0004, 0},    {ButtonMiddle, 0x0020, 0x0040, 0},
      {ButtonRight, 0x0008, 0x0010, 0},   {ButtonBack, 0x0080, 0x0100, 1},
      {ButtonForward, 0x0080, 0x0100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.b));
    auto down = buttonRecord(c.b, true);
    auto up = buttonRecord(c.b, false);
    // Both results are dereferenced below, so the test must stop here if either holds an error.
    ASSERT_TRUE(down && up);
    expectRecords({*down, *up}, {{INPUT_MOUSE, 0, 0, c.data, 0, 0, c.press},
                                 {INPUT_MOUSE, 0, 0, c.data, 0, 0, c.release}});
  }
  for (Button b : {Button(0), Button(6), Button(255)}) {
    auto r = buttonRecord(b, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "input: botón " + std::to_string(b) + " desconocido");
  }
}

// The vertical sign is flipped, as a positive dy scrolls down while a positive Windows wheel delta
// scrolls up: 120 becomes -120, stored as its unsigned DWORD equivalent. The horizontal sign is
// kept, and an axis at 0 adds no record.
TEST(WinInjectRecords, ScrollVerticalThenHorizontalInWheelUnits) {
  expectRecords(scrollRecords(0, 120), {{INPUT_MOUSE, 0, 0, DWORD(-120), 0, 0, 0x0800}});
  expectRecords(scrollRecords(-120, 0), {{INPUT_MOUSE, 0, 0, DWORD(-120), 0, 0, 0x1000}});
  expectRecords(scrollRecords(30, -240),
                {{INPUT_MOUSE, 0, 0, 240, 0, 0, 0x0800}, {INPUT_MOUSE, 0, 0, 30, 0, 0, 0x1000}});
  EXPECT_TRUE(scrollRecords(0, 0).empty());
}

// Flags add up from 0x0008 (scan code), 0x0002 (release) and 0x0001 (extended key), so releasing
// ArrowLeft gives 0x000B. A virtual key of 0 is passed through and the scan code still identifies
// the key.
TEST(WinInjectRecords, KeysByScanCodeWithVirtualKeyFilledAndPauseByVirtualKey) {
  const Key* left = KeyByCode("ArrowLeft");
  const Key* a = KeyByCode("KeyA");
  const Key* pause = KeyByCode("Pause");
  ASSERT_TRUE(left && a && pause);
  expectRecords({keyRecord(*left, true, VK_LEFT), keyRecord(*left, false, VK_LEFT)},
                {{INPUT_KEYBOARD, 0, 0, 0, VK_LEFT, 0x4B, 0x0009},
                 {INPUT_KEYBOARD, 0, 0, 0, VK_LEFT, 0x4B, 0x000B}});
  expectRecords(
      {keyRecord(*a, true, 'A'), keyRecord(*a, false, 0)},
      {{INPUT_KEYBOARD, 0, 0, 0, 'A', 0x1E, 0x0008}, {INPUT_KEYBOARD, 0, 0, 0, 0, 0x1E, 0x000A}});
  // Pause ignores the mapped code: its virtual key and no scan code.
  expectRecords(
      {keyRecord(*pause, true, 0x45), keyRecord(*pause, false, 0x45)},
      {{INPUT_KEYBOARD, 0, 0, 0, 0x13, 0, 0}, {INPUT_KEYBOARD, 0, 0, 0, 0x13, 0, 0x0002}});
}

TEST(WinInjectRecords, TextAsUnicodeUnitsWithEnterForLineEnds) {
  // A typed character puts its UTF-16 unit in scan with vk 0; 0x4 marks it as Unicode and 0x6 adds
  // the release bit.
  const Rec aDown{INPUT_KEYBOARD, 0, 0, 0, 0, 'a', 0x4}, aUp{INPUT_KEYBOARD, 0, 0, 0, 0, 'a', 0x6};
  const Rec enterDown{INPUT_KEYBOARD, 0, 0, 0, 0x0D, 0, 0},
      enterUp{INPUT_KEYBOARD, 0, 0, 0, 0x0D, 0, 2};
  const Rec bDown{INPUT_KEYBOARD, 0, 0, 0, 0, 'b', 0x4}, bUp{INPUT_KEYBOARD, 0, 0, 0, 0, 'b', 0x6};
  // CR and LF each become an Enter press and release, so the pair "\r\n" gives two Enters.
  expectRecords(textRecords("a\r\nb"),
                {aDown, aUp, enterDown, enterUp, enterDown, enterUp, bDown, bUp});
  // U+1F600 is the pair D83D DE00; ñ one unit; backspace and tab their virtual keys.
  expectRecords(textRecords("\xF0\x9F\x98\x80ñ\b\t"), {{INPUT_KEYBOARD, 0, 0, 0, 0, 0xD83D, 0x4},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0, 0xD83D, 0x6},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0, 0xDE00, 0x4},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0, 0xDE00, 0x6},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0, 0xF1, 0x4},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0, 0xF1, 0x6},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0x08, 0, 0},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0x08, 0, 2},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0x09, 0, 0},
                                                       {INPUT_KEYBOARD, 0, 0, 0, 0x09, 0, 2}});
  // Each invalid byte is one replacement character.
  expectRecords(textRecords("\xFF\xC3"), {{INPUT_KEYBOARD, 0, 0, 0, 0, 0xFFFD, 0x4},
                                          {INPUT_KEYBOARD, 0, 0, 0, 0, 0xFFFD, 0x6},
                                          {INPUT_KEYBOARD, 0, 0, 0, 0, 0xFFFD, 0x4},
                                          {INPUT_KEYBOARD, 0, 0, 0, 0, 0xFFFD, 0x6}});
  EXPECT_TRUE(textRecords("").empty());
}

}  // namespace
}  // namespace qd::input::win
