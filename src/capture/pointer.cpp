// The pointer shape's identifier, bounds and the conversions of cursor images to straight RGBA.
#include "capture/pointer.h"

#include <algorithm>

namespace qd::capture {

namespace {

// Converts cursor images from the systems' layouts to straight RGBA and packs them into shapes
// identified by a hash. The converters return tightly packed rows of 4·w bytes; the two that read
// masks return an empty vector when bytes are missing. FinishPointer accepts such a vector and
// turns an empty one into its transparent 1 × 1 shape, so a failed conversion still ends in a
// valid shape. It hashes last, because the ID covers the cropped size and the moved hotspot.
// Nothing here keeps state between calls.
uint64_t fnv(uint64_t h, uint8_t b) { return (h ^ b) * 0x100000001b3ULL; }

// The most significant byte goes in first, so the hash does not depend on the machine's byte
// order.
uint64_t fnvU32(uint64_t h, uint32_t v) {
  for (int i = 3; i >= 0; --i) h = fnv(h, static_cast<uint8_t>(v >> (8 * i)));
  return h;
}

// No bounds check: masksFit must have accepted the mask first. For x = 10 the bit is in byte 1 of
// the row, shifted right by 5.
bool bit(std::span<const uint8_t> bits, int stride, int x, int y) {
  return (bits[static_cast<size_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
}

// Since w is positive, the stride test also rejects a zero or negative stride before it is cast to
// size_t.
bool masksFit(std::span<const uint8_t> bits, int stride, int w, int rows) {
  return w > 0 && rows > 0 && stride * 8 >= w &&
         bits.size() >= static_cast<size_t>(stride) * static_cast<size_t>(rows);
}

void put(std::vector<uint8_t>& out, size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  out[4 * i] = r;
  out[4 * i + 1] = g;
  out[4 * i + 2] = b;
  out[4 * i + 3] = a;
}

}  // namespace

uint64_t PointerID(int w, int h, int hotX, int hotY, std::span<const uint8_t> pix) {
  uint64_t id = 0xcbf29ce484222325ULL;
  // Hashing the size before the pixels keeps a 2 × 8 and a 4 × 4 image with equal bytes apart.
  for (int v : {w, h, hotX, hotY}) id = fnvU32(id, static_cast<uint32_t>(v));
  for (uint8_t b : pix) id = fnv(id, b);
  return id;
}

PointerShape FinishPointer(int w, int h, int hotX, int hotY, std::vector<uint8_t> pix) {
  PointerShape s;
  // The signs are tested first, since a negative side cast to size_t would become huge.
  if (w <= 0 || h <= 0 || pix.size() < 4 * static_cast<size_t>(w) * static_cast<size_t>(h)) {
    s.W = s.H = 1;
    s.Pix.assign(4, 0);
    s.ID = PointerID(1, 1, 0, 0, s.Pix);
    return s;
  }
  hotX = std::clamp(hotX, 0, w - 1);
  hotY = std::clamp(hotY, 0, h - 1);
  // The crop keeps the hotspot and as much of the image around it as fits.
  s.W = std::min(w, kMaxPointerSide);
  s.H = std::min(h, kMaxPointerSide);
  // Centres the crop on the hotspot, then pushes it back inside the image. With w = 300 and hotX =
  // 290, 290 - 128 = 162 is clamped to 44, and HotX becomes 246.
  const int x0 = std::clamp(hotX - s.W / 2, 0, w - s.W);
  const int y0 = std::clamp(hotY - s.H / 2, 0, h - s.H);
  s.HotX = hotX - x0;
  s.HotY = hotY - y0;
  if (s.W == w && s.H == h) {
    // Drops bytes beyond the image, which would otherwise change the ID.
    pix.resize(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
    s.Pix = std::move(pix);
  } else {
    s.Pix.resize(4 * static_cast<size_t>(s.W) * static_cast<size_t>(s.H));
    for (int y = 0; y < s.H; ++y) {
      const auto from = pix.begin() + 4 * (static_cast<ptrdiff_t>(y0 + y) * w + x0);
      std::copy(from, from + 4 * s.W, s.Pix.begin() + 4 * static_cast<ptrdiff_t>(y) * s.W);
    }
  }
  s.ID = PointerID(s.W, s.H, s.HotX, s.HotY, s.Pix);
  return s;
}

std::vector<uint8_t> FromPremultipliedARGB(std::span<const uint32_t> argb) {
  std::vector<uint8_t> out(4 * argb.size());
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    // Divides by alpha, rounding to nearest: c = 64 with a = 128 gives 16384 / 128 = 128. The cap
    // handles a colour larger than its alpha, which would overflow the byte.
    auto un = [a](uint32_t c) -> uint8_t {
      if (a == 0) return 0;
      return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
    };
    put(out, i, un((p >> 16) & 0xff), un((p >> 8) & 0xff), un(p & 0xff), static_cast<uint8_t>(a));
  }
  return out;
}

std::vector<uint8_t> FromColorAndMask(std::span<const uint32_t> bgra, std::span<const uint8_t> mask,
                                      int maskStride, int w, int h) {
  if (w <= 0 || h <= 0 || bgra.size() < static_cast<size_t>(w) * static_cast<size_t>(h)) return {};
  // One pixel with alpha is enough for the whole image to use its own alpha; the mask is then
  // neither read nor checked.
  const bool hasAlpha = std::any_of(bgra.begin(), bgra.begin() + static_cast<ptrdiff_t>(w) * h,
                                    [](uint32_t p) { return (p >> 24) != 0; });
  if (!hasAlpha && !masksFit(mask, maskStride, w, h)) return {};
  std::vector<uint8_t> out(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const uint32_t p = bgra[i];
      uint8_t a = static_cast<uint8_t>(p >> 24);
      if (!hasAlpha) a = bit(mask, maskStride, x, y) ? 0 : 255;
      put(out, i, static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
          static_cast<uint8_t>(p), a);
    }
  }
  // Windows' colour bitmaps with alpha are premultiplied as its alpha blending expects.
  if (hasAlpha) {
    for (size_t i = 0; i < out.size(); i += 4) {
      const uint32_t a = out[i + 3];
      for (size_t c = 0; c < 3; ++c) {
        out[i + c] =
            a == 0 ? 0
                   : static_cast<uint8_t>(std::min<uint32_t>(255, (out[i + c] * 255u + a / 2) / a));
      }
    }
  }
  return out;
}

std::vector<uint8_t> FromMonochrome(std::span<const uint8_t> bits, int maskStride, int w, int h) {
  if (h <= 0 || !masksFit(bits, maskStride, w, 2 * h)) return {};
  std::vector<uint8_t> out(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
  // The range test comes before the reads: without y < h, row h would take XOR bits for AND bits.
  auto inverted = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && bit(bits, maskStride, x, y) &&
           bit(bits, maskStride, x, y + h);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const bool andBit = bit(bits, maskStride, x, y);
      const bool xorBit = bit(bits, maskStride, x, y + h);
      if (!andBit) {
        const uint8_t v = xorBit ? 255 : 0;
        put(out, i, v, v, v, 255);
      } else if (xorBit) {
        put(out, i, 0, 0, 0, 255);
      } else if (inverted(x - 1, y) || inverted(x + 1, y) || inverted(x, y - 1) ||
                 inverted(x, y + 1)) {
        // Only the four direct neighbours count, not diagonals. Pixels that reach no branch keep
        // the vector's zeros and stay transparent.
        put(out, i, 255, 255, 255, 255);
      }
    }
  }
  return out;
}

}  // namespace qd::capture
