// The RGBA picture shared by the capturers and the tile encoder: four bytes per pixel in the order
// R, G, B, A, rows from the top, bounds starting at (0, 0), with a row stride in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd::capture {

// A rectangle of pixels in memory owned elsewhere (a picture or a sub-image of one). Copying a view
// copies the handle, never the pixels; it is valid while the memory it points into lives.
struct RGBAView {
  const uint8_t* Pix = nullptr;
  int W = 0;
  int H = 0;
  int Stride = 0;  // bytes from one row to the next, at least 4·W

  const uint8_t* Row(int y) const { return Pix + static_cast<ptrdiff_t>(y) * Stride; }
  // The rectangle (x, y)–(x + w, y + h), which the caller keeps inside the bounds; shares pixels.
  RGBAView SubImage(int x, int y, int w, int h) const {
    return {Pix + static_cast<ptrdiff_t>(y) * Stride + 4 * static_cast<ptrdiff_t>(x), w, h, Stride};
  }
};

// A picture that owns its pixels (allocated once, zeroed, stride 4·W, the first pixel on a 64-byte
// boundary so that rows whose offset is a multiple of 64 suit aligned vector stores). Moves keep
// the pixel memory, so views taken earlier stay valid; it is not copyable, because pictures are
// big.
class RGBA {
 public:
  static constexpr size_t kAlign = 64;

  RGBA() = default;
  RGBA(int w, int h);
  RGBA(RGBA&&) noexcept = default;
  RGBA& operator=(RGBA&&) noexcept = default;

  int W() const { return w_; }
  int H() const { return h_; }
  int Stride() const { return 4 * w_; }
  uint8_t* Pix() { return pix_.get(); }
  const uint8_t* Pix() const { return pix_.get(); }
  uint8_t* Row(int y) { return pix_.get() + static_cast<ptrdiff_t>(y) * Stride(); }
  const uint8_t* Row(int y) const { return pix_.get() + static_cast<ptrdiff_t>(y) * Stride(); }
  uint8_t* At(int x, int y) { return Row(y) + 4 * static_cast<ptrdiff_t>(x); }
  const uint8_t* At(int x, int y) const { return Row(y) + 4 * static_cast<ptrdiff_t>(x); }

  RGBAView View() const { return {pix_.get(), w_, h_, Stride()}; }
  RGBAView SubImage(int x, int y, int w, int h) const { return View().SubImage(x, y, w, h); }

  // Paints the rectangle (x0, y0)–(x1, y1), clipped to the picture, in one colour.
  void Fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

 private:
  struct FreeAligned {
    void operator()(uint8_t* p) const;
  };
  int w_ = 0;
  int h_ = 0;
  std::unique_ptr<uint8_t[], FreeAligned> pix_;
};

}  // namespace qd::capture
