// The SendInput records of the technician's events, built without calling the system, so that
// what reaches SendInput can be checked record by record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "input/keys.h"
#include "input/proto.h"

namespace qd::input::win {

// v in 0 … size−1 onto the absolute range 0 … 65535, rounding to nearest; 0 when size < 2.
int32_t normalize(int64_t v, int64_t size);

// The press or the release flag.
inline uint32_t pick(bool down, uint32_t press, uint32_t release) { return down ? press : release; }

// One mouse record and one keyboard record (time and extra information 0).
INPUT mouseIn(int32_t dx, int32_t dy, uint32_t data, uint32_t flags);
INPUT keyIn(uint16_t vk, uint16_t scan, uint32_t flags);

// An absolute move to (x, y), relative coordinates, on a virtual desktop of w × h.
INPUT moveRecord(int32_t x, int32_t y, int32_t w, int32_t h);
// The press or release of button 1 … 5 where the pointer is; "input: botón %d desconocido" for
// any other.
core::Result<INPUT> buttonRecord(Button b, bool down);
// Vertical wheel first (positive dy scrolls down), then horizontal; none when both are 0.
std::vector<INPUT> scrollRecords(int32_t dx, int32_t dy);
// One record for the physical key: Pause as its virtual key, every other key by scan code with vk
// as its virtual-key code (the injector maps the scan code with MapVirtualKeyW, MAPVK_VSC_TO_VK_EX:
// Windows ignores the virtual-key code of a scan-code record, but other implementations of the
// API deliver scan-code records only when it is filled).
INPUT keyRecord(const Key& k, bool down, uint16_t vk);
// Press and release of each character: Enter for CR and LF, backspace and tab as their virtual
// keys, everything else as UTF-16 code units (a character above U+FFFF gives two pairs).
std::vector<INPUT> textRecords(std::string_view text);

}  // namespace qd::input::win
