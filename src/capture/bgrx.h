// Conversion of 32-bit B,G,R,X pixels (what X servers and GDI hand out) into the RGBA picture, with
// vector code paths chosen once at run time from what the processor offers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qd::capture {

// A conversion routine: h rows of w pixels from src (srcStride bytes per row, 4 bytes per pixel in
// the order B, G, R, ignored) into dst (dstStride bytes per row, R, G, B, 255).
using BGRXConverter = void (*)(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride,
                               int w, int h);

struct BGRXPath {
  std::string_view Name;  // "avx2", "ssse3", "scalar"
  BGRXConverter Convert;
};

// The paths this processor can run, fastest first; the last is always the portable one.
std::span<const BGRXPath> BGRXPaths();

// Converts with the fastest path available here.
void BGRXToRGBA(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h);

}  // namespace qd::capture
