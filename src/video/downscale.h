// The 2×2 downscale of the reduced-resolution mode: each output pixel is the rounded mean of a
// 2×2 block of the source. Vector code paths are chosen once at run time from what the processor
// offers; every path gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "capture/image.h"

namespace qd::video {

// One output row of (srcW+1)/2 pixels from the source rows r0 and r1 (the same row twice for the
// last row of an odd height). When c0 is not null, r0 and r1 are also copied, unchanged, to c0 and
// c1 (4·srcW bytes each; c1 may equal c0 when r1 equals r0). The vector paths copy with
// non-temporal stores when c0 and c1 are aligned to their vector size: call copyFence before the
// copy is read by another thread (downscale2CopyTo does). When ahead is not 0, the vector paths
// also ask for the rows at r0 + ahead and r1 + ahead (the next rows to be read, which must lie in
// the same picture) to be brought into the cache, a line for each line they read: a picture that
// is not in the cache then streams in while the current rows are worked on.
using Downscale2Row = void (*)(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int srcW,
                               uint8_t* c0, uint8_t* c1, ptrdiff_t ahead);

struct Downscale2Path {
  std::string_view Name;  // "avx2", "ssse3", "scalar"
  Downscale2Row Row;
};

// The paths this processor can run, fastest first; the last is always the portable one.
std::span<const Downscale2Path> Downscale2Paths();

// Halves a picture in both directions into scratch (reused when it already has the output size
// ((w+1)/2) × ((h+1)/2)): each output pixel is the rounded mean of a 2×2 block, the last column
// and row reusing the edge samples when the source side is odd; A = 255.
capture::RGBA& downscale2(capture::RGBA& scratch, const capture::RGBAView& src);
// The same into memory the caller provides: ((h+1)/2) rows of ((w+1)/2) pixels, dstStride apart.
// row chooses the code path (null: the fastest).
void downscale2To(const capture::RGBAView& src, uint8_t* dst, int dstStride,
                  Downscale2Row row = nullptr);
// Orders the non-temporal stores of this thread's earlier copies before its later stores (an
// sfence on x86; nothing elsewhere).
void copyFence();

// Copies src into dst (src.H rows of 4·src.W bytes, dstStride apart, not overlapping src), around
// the cache when the processor and dst's alignment allow it, for a copy that is not read soon.
void copyAround(const capture::RGBAView& src, uint8_t* dst, int dstStride);

// downscale2To that also copies src, unchanged, into copy (src.H rows of src.W pixels, copyStride
// apart, not overlapping src): one pass over the source instead of two.
void downscale2CopyTo(const capture::RGBAView& src, uint8_t* dst, int dstStride, uint8_t* copy,
                      int copyStride, Downscale2Row row = nullptr);

}  // namespace qd::video
