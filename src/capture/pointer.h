// The pointer's shape: its image (straight RGBA), hotspot and identifier, the source that reports
// when the shape changes (one factory per platform), and the conversions of the systems' cursor
// images into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/chan.h"
#include "core/error.h"

namespace qd::capture {

// Sides beyond this are cropped: a shape is at most 256 × 256 pixels.
inline constexpr int kMaxPointerSide = 256;

// Pix holds W·H pixels of R, G, B, A (not premultiplied), rows from the top. The hotspot lies
// inside the image. ID is a hash of the size, hotspot and pixels: the same shape has the same ID.
struct PointerShape {
  uint64_t ID = 0;
  int W = 0;
  int H = 0;
  int HotX = 0;
  int HotY = 0;
  std::vector<uint8_t> Pix;
};

// The hash that PointerShape.ID holds (64-bit FNV-1a over the size, hotspot and pixels).
uint64_t PointerID(int w, int h, int hotX, int hotY, std::span<const uint8_t> pix);

// Crops the image to kMaxPointerSide around the hotspot, moves the hotspot inside the image and
// sets ID. An empty image (or pixels missing for its size) becomes a 1 × 1 transparent shape.
PointerShape FinishPointer(int w, int h, int hotX, int hotY, std::vector<uint8_t> pix);

// Pixels as 32-bit ARGB words with premultiplied alpha (X11's cursor images) to straight RGBA.
std::vector<uint8_t> FromPremultipliedARGB(std::span<const uint32_t> argb);

// Masks are one bit a pixel, the most significant bit first, rows from the top, maskStride bytes
// from one row to the next.
//
// A colour cursor of w·h 32-bit BGRA words (Windows' colour bitmap, rows from the top) with its AND
// mask (1 keeps the screen). When no pixel has alpha the mask gives it: 0 opaque, 1 transparent.
// Missing bytes give an empty result.
std::vector<uint8_t> FromColorAndMask(std::span<const uint32_t> bgra, std::span<const uint8_t> mask,
                                      int maskStride, int w, int h);

// A monochrome cursor: a mask of 2·h rows, the AND mask above the XOR mask. AND 0 XOR 0 black,
// AND 0 XOR 1 white, AND 1 XOR 0 transparent, AND 1 XOR 1 inverts the screen: shown black with a
// white outline one pixel wide, so that it reads on any background. Missing bytes give an empty
// result.
std::vector<uint8_t> FromMonochrome(std::span<const uint8_t> bits, int maskStride, int w, int h);

// Reports the pointer's shape when it changes. Called by one task; Close ends the use of the
// system's resources.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // The current shape when it differs from the one the previous call saw (the first call always
  // returns one), else nothing. An error when the system no longer answers.
  virtual core::Result<std::optional<PointerShape>> Changed() = 0;
};

// Change events, answered by sources that the system tells when the shape changes (find it with
// AsPointerEvents): their watcher may sleep until a value arrives instead of asking at a beat.
class PointerEvents {
 public:
  virtual ~PointerEvents() = default;
  // Receives a value when Changed may have something new (or an error to report); values merge,
  // and one may come for a change a call already returned. Any task may wait on it.
  virtual core::Chan<bool>& Changes() = 0;
};

// The source's PointerEvents side, or null when it has none.
inline PointerEvents* AsPointerEvents(PointerSource* s) { return dynamic_cast<PointerEvents*>(s); }

// The platform's pointer source (XFixes on the X display named by DISPLAY; the cursor of the
// input desktop on Windows). Fails where the platform has none.
core::Result<std::unique_ptr<PointerSource>> NewPointerSource();

}  // namespace qd::capture
