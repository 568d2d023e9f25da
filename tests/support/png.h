// Test support: reads back an 8-bit RGB PNG as qd-tech's screenshots write it (checked CRCs,
// inflated rows with their filter bytes); the test links zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace qd::testing {

// The size in the PNG's header and its pixels, inflated.
struct PNG {
  int w = 0, h = 0;
  std::vector<uint8_t> rows;  // filter byte and RGB per row
  // The RGB of one pixel (rows written with filter 0, as qd-tech writes them).
  const uint8_t* Pixel(int x, int y) const {
    return rows.data() + static_cast<size_t>(y) * (1 + 3 * static_cast<size_t>(w)) + 1 +
           3 * static_cast<size_t>(x);
  }
};

inline std::optional<PNG> ReadPNG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 33 || !std::equal(sig, sig + 8, b.begin())) return std::nullopt;
  PNG p;
  std::vector<uint8_t> z;
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint32_t len = core::GetU32(b.data() + at);
    const std::string type(b.begin() + at + 4, b.begin() + at + 8);
    if (at + 12 + len > b.size()) return std::nullopt;
    const uint8_t* d = b.data() + at + 8;
    if (crc32(crc32(0, nullptr, 0), b.data() + at + 4, len + 4) != core::GetU32(d + len)) {
      return std::nullopt;
    }
    if (type == "IHDR") {
      p.w = static_cast<int>(core::GetU32(d));
      p.h = static_cast<int>(core::GetU32(d + 4));
      if (d[8] != 8 || d[9] != 2) return std::nullopt;  // 8-bit RGB
    }
    if (type == "IDAT") z.insert(z.end(), d, d + len);
    at += 12 + len;
  }
  uLongf n = static_cast<uLongf>(p.h) * (1 + 3 * p.w);
  p.rows.resize(n);
  if (uncompress(p.rows.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
      n != p.rows.size()) {
    return std::nullopt;
  }
  return p;
}

// A filled rectangle of one colour (0xRRGGBB), as a test draws it on the screen.
struct Rect {
  int x, y, w, h;
  uint32_t rgb;
};

// The mean absolute difference per channel between the picture and the rectangle's colour, over
// its inside less a margin (JPEG blocks and chroma subsampling blur its edges); a rectangle with
// no inside compares as far off.
inline double MeanDiff(const PNG& png, const Rect& r) {
  const int m = 8;
  double sum = 0;
  int n = 0;
  for (int y = r.y + m; y < r.y + r.h - m; ++y) {
    for (int x = r.x + m; x < r.x + r.w - m; ++x) {
      const uint8_t* p = png.Pixel(x, y);
      for (int c = 0; c < 3; ++c) {
        const int want = static_cast<int>((r.rgb >> (16 - 8 * c)) & 0xff);
        sum += std::abs(p[c] - want);
        ++n;
      }
    }
  }
  return n ? sum / n : 1e9;
}

}  // namespace qd::testing
