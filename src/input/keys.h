// The key table: one row per supported physical key, found by its USB HID usage code, with the
// key's codes on each desktop platform. Fixed at build time; read-only, so any task may use it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qd::input {

struct Key {
  std::string_view Code;  // W3C UI Events key code name (KeyA, ArrowLeft, NumpadEnter)
  uint16_t HID;           // USB HID usage ID, Keyboard/Keypad page (0x07)
  uint16_t WinSC;         // Windows set 1 make code; 0xE0 in the high byte for extended keys,
                          // 0xE11D for Pause
  uint16_t Evdev;         // Linux input event key code
  uint32_t Keysym;        // X11 keysym
  uint16_t Mac;           // macOS virtual key code (0 is a real code: KeyA)
  bool HasMac;            // whether Mac holds a real code
};

// The whole table, in its order; the rows live for the whole program.
std::span<const Key> KeyTable();

// The row with this HID usage code, or null when the table has none. The pointer stays valid for
// the whole program; callers hold it, never a changed copy.
const Key* KeyByHID(uint16_t hid);

// The row whose key code name is exactly code ("KeyA", "ShiftLeft"), or null.
const Key* KeyByCode(std::string_view code);

}  // namespace qd::input
