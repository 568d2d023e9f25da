// The owning RGBA picture.
#include "capture/image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qd::capture {

RGBA::RGBA(int w, int h) : w_(std::max(w, 0)), h_(std::max(h, 0)) {
  // Widened to size_t before the product: 30000 by 20000 pixels need 2,400,000,000 bytes, more
  // than a 32-bit int holds.
  const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_) * 4;
  // Memory from the aligned new must go back through the aligned delete in FreeAligned.
  pix_.reset(static_cast<uint8_t*>(::operator new[](n, std::align_val_t{kAlign})));
  std::memset(pix_.get(), 0, n);
}

void RGBA::FreeAligned::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{kAlign});
}

// x1 and y1 are exclusive and the rectangle is clipped: on a picture 10 wide, x0 = -3 and x1 = 4
// fill columns 0 to 3. An empty or inverted rectangle draws nothing.
void RGBA::Fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, w_);
  y1 = std::min(y1, h_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = At(x0, y);
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = a;
    }
  }
}

}  // namespace qd::capture
