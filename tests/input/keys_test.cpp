// The key table checked row by row against a second description of the same keys, written here
// in a different form: the order of the keys in each standard's own numbering, plus the rules
// that tie the standards together (set 1 make codes equal Linux key codes below 89, extended
// navigation keys reuse their keypad twin's code, X keysyms follow ASCII). A typo in any column
// of the table disagrees with this description.
#include "input/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qd::input {
namespace {

using Names = std::vector<std::string>;

// Names in numbering order from a first number; "" marks a number with no key in the table.
std::map<std::string, uint32_t> numbered(const Names& names, uint32_t first) {
  // Position alone decides the number: entry i gets first + i, so a name left out or added shifts
  // all that follow it. From 0xFF61, the list PrintScreen, blank, Insert gives 0xFF61 and 0xFF63.
  std::map<std::string, uint32_t> m;
  for (size_t i = 0; i < names.size(); ++i) {
    // A blank is skipped only after its position has been counted, which is how gaps in a
    // standard's numbering are kept.
    if (names[i].empty()) continue;
    // emplace keeps the first number of a repeated name and reports false, so a name typed twice
    // in one list fails here and is printed. The check is EXPECT because ASSERT can't be used in a
    // function that returns a value.
    EXPECT_TRUE(m.emplace(names[i], first + static_cast<uint32_t>(i)).second) << names[i];
  }
  return m;
}

// Both ends are included: seq("Digit", 1, 9) gives Digit1 to Digit9. Digit0 is listed apart by the
// callers because HID and Linux number it after Digit9. If from is above to, the result is empty.
Names seq(const std::string& prefix, int from, int to) {
  Names n;
  for (int i = from; i <= to; ++i) n.push_back(prefix + std::to_string(i));
  return n;
}

// Joins the parts in the order given. The result goes to numbered, so the length of an earlier
// part fixes the numbers of all later ones.
Names cat(std::initializer_list<Names> parts) {
  Names all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The order of the characters is the numbering order, so a keyboard row can be written as it is
// read: "QWERTYUIOP" gives KeyQ, KeyW and so on.
Names letters(const std::string& s) {
  Names n;
  for (char c : s) n.push_back(std::string("Key") + c);
  return n;
}

// USB HID Usage Tables, Keyboard/Keypad page, from usage 0x04; modifiers from 0xE0.
std::map<std::string, uint32_t> hidUsages() {
  // The unbroken run goes from KeyA at 0x04 to ContextMenu at 0x65. That is 98 positions with one
  // blank, at 0x32, hence 97 keys.
  auto m = numbered(
      cat({letters("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
           seq("Digit", 1, 9),
           {"Digit0"},
           {"Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft",
            "BracketRight", "Backslash", "" /* non-US # */, "Semicolon", "Quote", "Backquote",
            "Comma", "Period", "Slash", "CapsLock"},
           seq("F", 1, 12),
           {"PrintScreen", "ScrollLock", "Pause", "Insert", "Home", "PageUp", "Delete", "End",
            "PageDown", "ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp", "NumLock",
            "NumpadDivide", "NumpadMultiply", "NumpadSubtract", "NumpadAdd", "NumpadEnter"},
           seq("Numpad", 1, 9),
           {"Numpad0", "NumpadDecimal", "IntlBackslash", "ContextMenu"}}),
      0x04);
  // The modifiers lie far above the main run, so they are numbered on their own, 0xE0 to 0xE7,
  // instead of through a long stretch of blanks. These 8 and the 97 keys above make the 105 that
  // the table test expects.
  auto mods = numbered({"ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", "ControlRight",
                        "ShiftRight", "AltRight", "MetaRight"},
                       0xE0);
  m.insert(mods.begin(), mods.end());
  return m;
}

// Linux input event codes, from KEY_ESC = 1 to KEY_COMPOSE = 127.
std::map<std::string, uint32_t> evdevCodes() {
  // The blanks matter twice here: they keep the later Linux codes right, and scanCodes takes its
  // values from this map, so a slip in this list also shows up as wrong Windows codes. Checkpoints
  // for editing: KeyQ is 16, KeyA 30, KeyZ 44, F1 59, F12 88, NumpadEnter 96, Home 102.
  return numbered(cat({{"Escape"},
                       seq("Digit", 1, 9),
                       {"Digit0", "Minus", "Equal", "Backspace", "Tab"},
                       letters("QWERTYUIOP"),
                       {"BracketLeft", "BracketRight", "Enter", "ControlLeft"},
                       letters("ASDFGHJKL"),
                       {"Semicolon", "Quote", "Backquote", "ShiftLeft", "Backslash"},
                       letters("ZXCVBNM"),
                       {"Comma", "Period", "Slash", "ShiftRight", "NumpadMultiply", "AltLeft",
                        "Space", "CapsLock"},
                       seq("F", 1, 10),
                       {"NumLock",
                        "ScrollLock",
                        "Numpad7",
                        "Numpad8",
                        "Numpad9",
                        "NumpadSubtract",
                        "Numpad4",
                        "Numpad5",
                        "Numpad6",
                        "NumpadAdd",
                        "Numpad1",
                        "Numpad2",
                        "Numpad3",
                        "Numpad0",
                        "NumpadDecimal",
                        "",
                        "" /* zenkaku */,
                        "IntlBackslash",
                        "F11",
                        "F12",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "" /* 89-95: Japanese keys */,
                        "NumpadEnter",
                        "ControlRight",
                        "NumpadDivide",
                        "PrintScreen",
                        "AltRight",
                        "" /* linefeed */,
                        "Home",
                        "ArrowUp",
                        "PageUp",
                        "ArrowLeft",
                        "ArrowRight",
                        "End",
                        "ArrowDown",
                        "PageDown",
                        "Insert",
                        "Delete",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "" /* 112-118 */,
                        "Pause",
                        "",
                        "",
                        "",
                        "",
                        "" /* 120-124 */,
                        "MetaLeft",
                        "MetaRight",
                        "ContextMenu"}}),
                  1);
}

// Windows scan codes (set 1). Keys below Linux code 89 keep the set 1 make code as their Linux
// code; the extended navigation keys reuse the code of their keypad twin behind 0xE0.
std::map<std::string, uint32_t> scanCodes(const std::map<std::string, uint32_t>& evdev) {
  std::map<std::string, uint32_t> m;
  for (const auto& [code, ev] : evdev) {
    // F12, at 88 (0x58), is the last key copied. The 19 keys above it have Linux numbers that are
    // not scan codes; 15 of them are filled in from the twins and four by hand below.
    if (ev < 89) m[code] = ev;
  }
  // Extended key on the left, the key whose make code it shares on the right. The right-hand names
  // must be keys below 89, since only there is the Linux code also the make code.
  const std::map<std::string, std::string> twins = {
      {"NumpadEnter", "Enter"},    {"ControlRight", "ControlLeft"},
      {"NumpadDivide", "Slash"},   {"PrintScreen", "NumpadMultiply"},
      {"AltRight", "AltLeft"},     {"Home", "Numpad7"},
      {"ArrowUp", "Numpad8"},      {"PageUp", "Numpad9"},
      {"ArrowLeft", "Numpad4"},    {"ArrowRight", "Numpad6"},
      {"End", "Numpad1"},          {"ArrowDown", "Numpad2"},
      {"PageDown", "Numpad3"},     {"Insert", "Numpad0"},
      {"Delete", "NumpadDecimal"},
  };
  // The prefix goes in the high byte and the twin's code in the low one: Home takes Numpad7's 71
  // (0x47) and becomes 0xE047. The lookup uses at(), so a misspelt twin throws instead of quietly
  // giving 0xE000.
  for (const auto& [ext, twin] : twins) m[ext] = 0xE000 | evdev.at(twin);
  // The last four keys have no twin to derive from, so their codes are written out.
  m["MetaLeft"] = 0xE05B;
  m["MetaRight"] = 0xE05C;
  m["ContextMenu"] = 0xE05D;
  // Only the first two bytes of the sequence fit the 16-bit form. The E1 prefix keeps the value
  // apart from ControlLeft (0x1D) and ControlRight (0xE01D), which share its low byte.
  m["Pause"] = 0xE11D;  // the E1 1D 45 sequence
  return m;
}

// X11 keysyms: Latin-1 keys give their unshifted US character; TTY keys 0xFF00 plus their ASCII
// control code; keypad keys 0xFF80 plus their ASCII character; then the numbered blocks.
std::map<std::string, uint32_t> keysyms() {
  std::map<std::string, uint32_t> m;
  // In HID order, with the digits running 1 to 9 and then 0, so that usage - 0x04 is the index.
  // KeyA (0x04) reads index 0, Digit1 (0x1E) index 26 and Digit0 (0x27) index 35, the last
  // character.
  const std::string latin = "abcdefghijklmnopqrstuvwxyz1234567890";
  auto hid = hidUsages();
  for (const auto& [code, usage] : hid) {
    // The range test also keeps the index inside the string: Enter, at 0x28, would already be one
    // past the last character.
    if (usage >= 0x04 && usage <= 0x27) m[code] = static_cast<uint8_t>(latin[usage - 0x04]);
  }
  const std::map<std::string, char> punct = {
      {"Space", ' '},        {"Minus", '-'},      {"Equal", '='},     {"BracketLeft", '['},
      {"BracketRight", ']'}, {"Backslash", '\\'}, {"Semicolon", ';'}, {"Quote", '\''},
      {"Backquote", '`'},    {"Comma", ','},      {"Period", '.'},    {"Slash", '/'},
      {"IntlBackslash", '<'}};
  for (const auto& [code, c] : punct) m[code] = static_cast<uint8_t>(c);
  const std::map<std::string, uint32_t> tty = {{"Backspace", 0x08},  {"Tab", 0x09},
                                               {"Enter", 0x0D},      {"Pause", 0x13},
                                               {"ScrollLock", 0x14}, {"Escape", 0x1B}};
  // Enter, for example, is 0xFF00 | 0x0D = 0xFF0D.
  for (const auto& [code, c] : tty) m[code] = 0xFF00 | c;
  m["Delete"] = 0xFFFF;  // rubout sits at the very end of the block
  const std::map<std::string, char> keypad = {{"NumpadEnter", '\r'},  {"NumpadMultiply", '*'},
                                              {"NumpadAdd", '+'},     {"NumpadSubtract", '-'},
                                              {"NumpadDecimal", '.'}, {"NumpadDivide", '/'}};
  // ASCII stays below 0x80, so the OR acts as an addition: '*' (0x2A) gives 0xFFAA, and the
  // carriage return of NumpadEnter gives 0xFF8D, distinct from the 0xFF0D of the main Enter.
  for (const auto& [code, c] : keypad) m[code] = 0xFF80 | static_cast<uint8_t>(c);
  // The digits follow the same rule: Numpad7 is 0xFF80 | 0x37 = 0xFFB7.
  for (int d = 0; d <= 9; ++d) m["Numpad" + std::to_string(d)] = 0xFF80 | ('0' + d);
  // Four runs of consecutive keysyms. In the last one the three blanks cover 0xFFE6 to 0xFFE8,
  // which puts MetaLeft at 0xFFEB and MetaRight at 0xFFEC. Those are X's Super keysyms; the ones X
  // itself calls Meta, 0xFFE7 and 0xFFE8, are among the blanks.
  for (const auto& block :
       {numbered(seq("F", 1, 12), 0xFFBE),
        numbered({"Home", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "PageUp", "PageDown",
                  "End"},
                 0xFF50),
        numbered({"PrintScreen", "", "Insert", "", "", "", "ContextMenu"}, 0xFF61),
        numbered({"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "CapsLock", "", "", "",
                  "AltLeft", "AltRight", "MetaLeft", "MetaRight"},
                 0xFFE1)}) {
    // insert does not overwrite a name that is already present, so a key must be described by one
    // rule only; a second value for it would be dropped without a failure.
    m.insert(block.begin(), block.end());
  }
  // NumLock lies just below the keypad range and fits none of the rules above.
  m["NumLock"] = 0xFF7F;
  return m;
}

// macOS virtual key codes (kVK_…) from 0x00 to 0x7E. The numbering follows the ANSI key
// positions, not the alphabet; no code is taken for the context menu key.
std::map<std::string, uint32_t> macCodes() {
  // The digits are written out because they are not in sequence: Digit6 is 0x16 and Digit5 is
  // 0x17. KeyA has code 0x00, so zero is a real key here and can't stand for a missing code.
  // Checkpoints for editing: Tab is 0x30, Numpad0 0x52, F5 0x60, ArrowUp 0x7E.
  return numbered(cat({letters("ASDFHGZXCV"),
                       {"IntlBackslash"},
                       letters("BQWERYT"),
                       {"Digit1",
                        "Digit2",
                        "Digit3",
                        "Digit4",
                        "Digit6",
                        "Digit5",
                        "Equal",
                        "Digit9",
                        "Digit7",
                        "Minus",
                        "Digit8",
                        "Digit0",
                        "BracketRight",
                        "KeyO",
                        "KeyU",
                        "BracketLeft",
                        "KeyI",
                        "KeyP",
                        "Enter",
                        "KeyL",
                        "KeyJ",
                        "Quote",
                        "KeyK",
                        "Semicolon",
                        "Backslash",
                        "Comma",
                        "Slash",
                        "KeyN",
                        "KeyM",
                        "Period",
                        "Tab",
                        "Space",
                        "Backquote",
                        "Backspace",
                        "",
                        "Escape",
                        "MetaRight",
                        "MetaLeft",
                        "ShiftLeft",
                        "CapsLock",
                        "AltLeft",
                        "ControlLeft",
                        "ShiftRight",
                        "AltRight",
                        "ControlRight",
                        "" /* fn */,
                        "" /* F17 */,
                        "NumpadDecimal",
                        "",
                        "NumpadMultiply",
                        "",
                        "NumpadAdd",
                        "",
                        "NumLock" /* keypad clear */,
                        "",
                        "",
                        "" /* volume, mute */,
                        "NumpadDivide",
                        "NumpadEnter",
                        "",
                        "NumpadSubtract",
                        "",
                        "",
                        "" /* F18 F19 = */,
                        "Numpad0",
                        "Numpad1",
                        "Numpad2",
                        "Numpad3",
                        "Numpad4",
                        "Numpad5",
                        "Numpad6",
                        "Numpad7",
                        "" /* F20 */,
                        "Numpad8",
                        "Numpad9",
                        "",
                        "",
                        "" /* JIS */,
                        "F5",
                        "F6",
                        "F7",
                        "F3",
                        "F8",
                        "F9",
                        "",
                        "F11",
                        "",
                        "PrintScreen" /* F13 */,
                        "" /* F16 */,
                        "ScrollLock" /* F14 */,
                        "",
                        "F10",
                        "",
                        "F12",
                        "",
                        "Pause" /* F15 */,
                        "Insert" /* help */,
                        "Home",
                        "PageUp",
                        "Delete",
                        "F4",
                        "End",
                        "F2",
                        "PageDown",
                        "F1",
                        "ArrowLeft",
                        "ArrowRight",
                        "ArrowDown",
                        "ArrowUp"}}),
                  0x00);
}

// Walks the table once and compares its columns with the maps built above. Known names, no repeats
// and an equal count together prove that the table holds exactly the described keys, neither more
// nor fewer.
TEST(KeyTable, EveryRowAgreesWithTheStandards) {
  const auto hid = hidUsages();
  const auto evdev = evdevCodes();
  const auto win = scanCodes(evdev);
  const auto sym = keysyms();
  const auto mac = macCodes();
  // Checks the description itself before it is used as a yardstick: a name lost from or added to
  // the HID list stops the test here.
  ASSERT_EQ(hid.size(), 105u);
  std::set<std::string> codes;
  for (const Key& k : KeyTable()) {
    const std::string code(k.Code);
    SCOPED_TRACE(code);
    EXPECT_TRUE(codes.insert(code).second) << "code listed twice";
    // Fatal, because the at() calls below would throw for a name the description does not have.
    ASSERT_TRUE(hid.contains(code)) << "not a key of the table";
    EXPECT_EQ(k.HID, hid.at(code));
    EXPECT_EQ(k.Evdev, evdev.at(code));
    EXPECT_EQ(k.WinSC, win.at(code));
    EXPECT_EQ(k.Keysym, sym.at(code));
    // A key without a Mac code must say so in both fields: the flag is false and the code is
    // 0xFFFF, which lies outside the 0x00 to 0x7E of the list.
    if (mac.contains(code)) {
      EXPECT_TRUE(k.HasMac);
      EXPECT_EQ(k.Mac, mac.at(code));
    } else {
      EXPECT_FALSE(k.HasMac);
      EXPECT_EQ(k.Mac, 0xFFFF);
    }
    // Compares addresses, not contents, so k has to stay a reference; a copy would fail for a
    // correct index. Two rows with the same usage would fail here too, as one lookup can return
    // only one of them.
    EXPECT_EQ(KeyByHID(k.HID), &k) << "the index must point at the table's own row";
  }
  // The loop can't notice a missing row, since it visits only rows that exist. With repeats and
  // unknown names ruled out above, equal sizes mean that none is missing.
  EXPECT_EQ(codes.size(), hid.size());
  EXPECT_EQ(mac.size(), 104u);  // all but ContextMenu
}

// Every other usage code has no row, in particular the non-US hash key, usages past the
// application key and past the modifiers.
TEST(KeyTable, LookupMissesWhatTheTableLacks) {
  const auto hid = hidUsages();
  std::set<uint32_t> present;
  for (const auto& [code, usage] : hid) present.insert(usage);
  // The counter is wider than the 16-bit usage on purpose: a uint16_t would wrap from 0xFFFF to 0
  // and the loop would never end.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    if (!present.contains(u)) {
      // Fatal, so that a broken lookup is reported once and not for tens of thousands of codes.
      ASSERT_EQ(KeyByHID(static_cast<uint16_t>(u)), nullptr) << u;
    }
  }
  // Fixed numbers that do not depend on hidUsages: a key wrongly added there would be skipped by
  // the loop above but still caught here. 0x66 comes right after ContextMenu and 0xE8 right after
  // MetaRight.
  for (uint16_t u : {0x00, 0x32, 0x66, 0xE8}) EXPECT_EQ(KeyByHID(u), nullptr) << u;
  // One hit with its values written by hand, so the test can't pass with a lookup that finds
  // nothing at all.
  const Key* pause = KeyByHID(0x48);
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(pause->Code, "Pause");
  EXPECT_EQ(pause->WinSC, 0xE11D);
}

// Names must match whole and with exact case. The rejected ones cover wrong case, a trailing
// space, a bare prefix, an empty name and a non-ASCII letter. As with the usage lookup, a hit must
// be the table's own row and not a copy.
TEST(KeyTable, ByNameFindsEveryRowAndNothingElse) {
  for (const Key& k : KeyTable()) EXPECT_EQ(KeyByCode(k.Code), &k) << k.Code;
  for (std::string_view bad : {"", "keya", "KEYA", "KeyA ", "Key", "Ñ"}) {
    EXPECT_EQ(KeyByCode(bad), nullptr) << bad;
  }
}

}  // namespace
}  // namespace qd::input
