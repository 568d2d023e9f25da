// Alpha blending of a pointer shape onto a picture.
#include "pointer/draw.h"

#include <algorithm>

namespace qd::pointer {

// Clips the shape to the picture and blends each visible pixel by its straight alpha, leaving the
// picture's own alpha byte as it was; a shape with too few pixel bytes for its sides draws
// nothing.
void DrawPointer(capture::RGBA& pic, const capture::PointerShape& s, int x, int y) {
  if (s.Pix.size() < 4 * static_cast<size_t>(s.W) * static_cast<size_t>(s.H)) return;
  const int left = x - s.HotX, top = y - s.HotY;
  const int x0 = std::max(0, -left), x1 = std::min(s.W, pic.W() - left);
  const int y0 = std::max(0, -top), y1 = std::min(s.H, pic.H() - top);
  for (int sy = y0; sy < y1; ++sy) {
    for (int sx = x0; sx < x1; ++sx) {
      const uint8_t* src = s.Pix.data() + 4 * (static_cast<size_t>(sy) * s.W + sx);
      uint8_t* dst = pic.At(left + sx, top + sy);
      const unsigned a = src[3];
      for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to the nearest: src 201, a 129 and dst 0 give 25929 / 255 = 101.7,
        // stored as 102.
        dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
      }
    }
  }
}

}  // namespace qd::pointer
