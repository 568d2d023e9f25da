// Windows pointer shapes: the cursor handle is compared at every ask, and only a new handle has its
// bitmaps read (a handle names one image for as long as it lives).
#include "capture/win/pointer_source.h"

#include <array>
#include <vector>

namespace qd::capture::win {

namespace {

// Turns the cursor now on screen into a shape of pixels and hotspot, and hands it over only when
// it differs from the last one reported. Changed passes a new handle to ShapeOfCursor, which reads
// the bitmaps through readBits, converts them by kind and lets FinishPointer build the result.
// What was last seen lives in the source object; ShapeOfCursor itself keeps no state.
const core::Error ErrCursorInfo("capture: GetCursorInfo falló");
const core::Error ErrIconInfo("capture: GetIconInfo falló");
const core::Error ErrCursorBits("capture: no se pudieron leer los bits del cursor");

// The bitmaps GetIconInfo hands over, deleted with it.
struct iconBitmaps {
  ICONINFO info{};
  ~iconBitmaps() {
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (info.hbmColor) DeleteObject(info.hbmColor);
  }
};

// Rows from the top at the given depth (1 or 32 bits), as GetDIBits writes them: rows padded to
// 32 bits.
bool readBits(HBITMAP bmp, int w, int h, int bits, std::vector<uint8_t>& out) {
  // BITMAPINFO has room for one palette entry, but a 1-bit read makes GetDIBits write two after
  // the header.
  struct {
    BITMAPINFOHEADER head;
    std::array<RGBQUAD, 2> colours;
  } bi{};
  bi.head.biSize = sizeof(BITMAPINFOHEADER);
  bi.head.biWidth = w;
  // A negative height asks for the top row first.
  bi.head.biHeight = -h;
  bi.head.biPlanes = 1;
  bi.head.biBitCount = static_cast<WORD>(bits);
  bi.head.biCompression = BI_RGB;
  // Bits per row rounded up to whole 32-bit words: 33 pixels take 8 bytes at 1 bit and 132 at 32
  // bits.
  const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  out.assign(stride * static_cast<size_t>(h), 0);
  HDC dc = GetDC(nullptr);
  if (!dc) return false;
  const int rows = GetDIBits(dc, bmp, 0, static_cast<UINT>(h), out.data(),
                             reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // A partial read counts as failure.
  return rows == h;
}

class cursorPointer final : public PointerSource {
 public:
  core::Result<std::optional<PointerShape>> Changed() override {
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (!GetCursorInfo(&ci)) return core::Fail(ErrCursorInfo);
    const HCURSOR shown = (ci.flags & CURSOR_SHOWING) ? ci.hCursor : nullptr;
    // A hidden cursor is null, just like the initial last_, so without asked_ a cursor hidden at
    // the first call would never be reported.
    if (asked_ && shown == last_) return std::nullopt;
    auto s = ShapeOfCursor(shown);
    if (!s) return core::Fail(s.error());
    // Set only after a successful read, so a failed one is tried again at the next call.
    asked_ = true;
    last_ = shown;
    // Another handle can give the same ID; last_ has then moved on, but there is nothing new to
    // report.
    if (lastID_ && *lastID_ == s->ID) return std::nullopt;
    lastID_ = s->ID;
    return std::optional<PointerShape>(std::move(*s));
  }

 private:
  bool asked_ = false;
  HCURSOR last_ = nullptr;
  std::optional<uint64_t> lastID_;
};

}  // namespace

core::Result<PointerShape> ShapeOfCursor(HCURSOR cursor) {
  if (!cursor) return FinishPointer(0, 0, 0, 0, {});
  iconBitmaps ib;
  if (!GetIconInfo(cursor, &ib.info)) return core::Fail(ErrIconInfo);
  BITMAP mask{};
  if (!ib.info.hbmMask || !GetObject(ib.info.hbmMask, sizeof(mask), &mask)) {
    return core::Fail(ErrCursorBits);
  }
  const int w = mask.bmWidth;
  // Must equal the stride readBits computes for 1 bit, since the converters step through maskBits
  // with it.
  const int maskStride = ((w + 31) / 32) * 4;
  std::vector<uint8_t> maskBits;
  std::vector<uint8_t> rgba;
  int h = 0;
  if (ib.info.hbmColor) {
    BITMAP colour{};
    if (!GetObject(ib.info.hbmColor, sizeof(colour), &colour)) return core::Fail(ErrCursorBits);
    h = colour.bmHeight;
    std::vector<uint8_t> bgra;
    if (!readBits(ib.info.hbmColor, w, h, 32, bgra) ||
        !readBits(ib.info.hbmMask, w, h, 1, maskBits)) {
      return core::Fail(ErrCursorBits);
    }
    std::vector<uint32_t> words(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (size_t i = 0; i < words.size(); ++i) {
      // Bytes B, G, R, A become 0xAARRGGBB: 10 20 30 FF in hex gives 0xFF302010.
      words[i] = static_cast<uint32_t>(bgra[4 * i]) |
                 (static_cast<uint32_t>(bgra[4 * i + 1]) << 8) |
                 (static_cast<uint32_t>(bgra[4 * i + 2]) << 16) |
                 (static_cast<uint32_t>(bgra[4 * i + 3]) << 24);
    }
    rgba = FromColorAndMask(words, maskBits, maskStride, w, h);
  } else {
    // Monochrome: the mask bitmap holds the AND mask above the XOR mask.
    h = mask.bmHeight / 2;
    // Both halves are read in one go: a 32x64 mask yields a 32x32 cursor.
    if (!readBits(ib.info.hbmMask, w, 2 * h, 1, maskBits)) return core::Fail(ErrCursorBits);
    rgba = FromMonochrome(maskBits, maskStride, w, h);
  }
  return FinishPointer(w, h, static_cast<int>(ib.info.xHotspot), static_cast<int>(ib.info.yHotspot),
                       std::move(rgba));
}

}  // namespace qd::capture::win

namespace qd::capture {

core::Result<std::unique_ptr<PointerSource>> NewPointerSource() {
  return std::unique_ptr<PointerSource>(new win::cursorPointer());
}

}  // namespace qd::capture
