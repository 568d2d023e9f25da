// Building SendInput records: coordinate scaling, buttons, wheel, keys and text.
#include "input/win/win_injector_records.h"

#include "core/utf8.h"

namespace qd::input::win {

// Turns pointer moves, buttons, wheel amounts, keys and text into INPUT records without sending
// them. The two small builders zero a record and fill in its mouse or keyboard part; the other
// functions choose flags and values and go through them. Nothing is kept between calls, so the
// result depends on the arguments alone.
static_assert(sizeof(INPUT) == 40, "SendInput is called with records of 40 bytes");

int32_t normalize(int64_t v, int64_t size) {
  // Also keeps the divisor below from being zero.
  if (size <= 1) return 0;
  // Adding half the divisor rounds to nearest. With size 1920, v = 960 gives 62914559 / 1919 =
  // 32785, and v = 1919 gives exactly 65535. The 64-bit product leaves room for wide desktops.
  return static_cast<int32_t>((v * 65535 + (size - 1) / 2) / (size - 1));
}

INPUT mouseIn(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT keyIn(uint16_t vk, uint16_t scan, uint32_t flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

INPUT moveRecord(int32_t x, int32_t y, int32_t w, int32_t h) {
  // Without MOUSEEVENTF_VIRTUALDESK the absolute range would cover only the primary monitor.
  return mouseIn(normalize(x, w), normalize(y, h), 0,
                 MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

core::Result<INPUT> buttonRecord(Button b, bool down) {
  switch (b) {
    case ButtonLeft:
      return mouseIn(0, 0, 0, pick(down, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP));
    case ButtonMiddle:
      return mouseIn(0, 0, 0, pick(down, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP));
    case ButtonRight:
      return mouseIn(0, 0, 0, pick(down, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP));
    case ButtonBack:
      // Both side buttons share the XDOWN and XUP flags; the data field tells which one is meant.
      return mouseIn(0, 0, XBUTTON1, pick(down, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP));
    case ButtonForward:
      return mouseIn(0, 0, XBUTTON2, pick(down, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP));
    default:
      return core::Fail(core::Errorf("input: botón {} desconocido", static_cast<int>(b)));
  }
}

// Windows counts a positive vertical amount as away from the user, so dy is negated: 120 becomes
// −120, carried as 0xFFFFFF88. Widening first keeps the negation from overflowing. Positive dx
// already means right.
std::vector<INPUT> scrollRecords(int32_t dx, int32_t dy) {
  std::vector<INPUT> out;
  // The wheel's amount is a signed value carried in an unsigned field.
  if (dy != 0) out.push_back(mouseIn(0, 0, static_cast<uint32_t>(-int64_t(dy)), MOUSEEVENTF_WHEEL));
  if (dx != 0) out.push_back(mouseIn(0, 0, static_cast<uint32_t>(dx), MOUSEEVENTF_HWHEEL));
  return out;
}

INPUT keyRecord(const Key& k, bool down, uint16_t vk) {
  // Pause has an 0xE1 prefix, which the extended-key flag, standing for 0xE0, can't express.
  if (k.WinSC == 0xE11D) return keyIn(VK_PAUSE, 0, pick(down, 0, KEYEVENTF_KEYUP));
  // The prefix moves into a flag: 0xE01D becomes scan code 0x1D with KEYEVENTF_EXTENDEDKEY, while
  // plain 0x1D goes without it.
  uint16_t scan = k.WinSC & 0xFF;
  uint32_t flags = KEYEVENTF_SCANCODE | pick(down, 0, KEYEVENTF_KEYUP);
  if ((k.WinSC >> 8) == 0xE0) flags |= KEYEVENTF_EXTENDEDKEY;
  return keyIn(vk, scan, flags);
}

std::vector<INPUT> textRecords(std::string_view text) {
  std::vector<INPUT> out;
  auto pair = [&](uint16_t vk, uint16_t scan, uint32_t flags) {
    out.push_back(keyIn(vk, scan, flags));
    out.push_back(keyIn(vk, scan, flags | KEYEVENTF_KEYUP));
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t r = 0;
    pos += core::DecodeRune(text, pos, r);
    switch (r) {
      case 8:
        pair(VK_BACK, 0, 0);
        break;
      case 9:
        pair(VK_TAB, 0, 0);
        break;
      case 10:
      case 13:
        pair(VK_RETURN, 0, 0);
        break;
      default:
        if (r >= 0x10000) {
          // Splits the character into surrogates: U+1F600 leaves 0xF600, whose top bits give
          // 0xD83D and low ten bits 0xDE00.
          char32_t v = r - 0x10000;
          pair(0, static_cast<uint16_t>(0xD800 + (v >> 10)), KEYEVENTF_UNICODE);
          pair(0, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), KEYEVENTF_UNICODE);
        } else {
          pair(0, static_cast<uint16_t>(r), KEYEVENTF_UNICODE);
        }
    }
  }
  return out;
}

}  // namespace qd::input::win
