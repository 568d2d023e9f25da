// BGRX to RGBA with a byte shuffle per 16 or 32 bytes. GCC leaves the scalar loop unvectorised at
// -O2 (a 1080p picture takes about four times longer), hence the explicit paths; this file is
// built with -O3 as well.
#include "capture/bgrx.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QD_BGRX_X86 1
#endif

namespace qd::capture {
namespace {

// The rows must not overlap: d[0] is written before s[0] is read, so converting in place would
// lose the blue byte.
inline void scalarRow(uint8_t* d, const uint8_t* s, int w) {
  for (int x = 0; x < w; ++x) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = 255;
    d += 4;
    s += 4;
  }
}

void convertScalar(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h) {
  // Widened before the product, so a 64-bit build does not overflow int on large pictures.
  for (int y = 0; y < h; ++y)
    scalarRow(dst + ptrdiff_t(y) * dstStride, src + ptrdiff_t(y) * srcStride, w);
}

#ifdef QD_BGRX_X86
// Uses SSSE3 instructions whatever the build flags, so it may be called only on a processor that
// passed the check in Paths.
__attribute__((target("ssse3"))) void convertSSSE3(uint8_t* dst, int dstStride, const uint8_t* src,
                                                   int srcStride, int w, int h) {
  // Each entry is the source index for that output byte: 10, 20, 30, 0 becomes 30, 20, 10, 0, and
  // alpha then turns the last into 255.
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + ptrdiff_t(y) * srcStride;
    uint8_t* d = dst + ptrdiff_t(y) * dstStride;
    int x = 0;
    // With w = 10 two groups of four are done and scalarRow takes the last 2 pixels, so no load or
    // store passes the row's end.
    for (; x + 4 <= w; x += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
      v = _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), v);
    }
    scalarRow(d + 4 * x, s + 4 * x, w - x);
  }
}

__attribute__((target("avx2"))) void convertAVX2(uint8_t* dst, int dstStride, const uint8_t* src,
                                                 int srcStride, int w, int h) {
  // The AVX2 shuffle works within each 16-byte half, hence the same indices twice; no pixel
  // straddles the halves.
  const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                           1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + ptrdiff_t(y) * srcStride;
    uint8_t* d = dst + ptrdiff_t(y) * dstStride;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
      v = _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), alpha);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), v);
    }
    scalarRow(d + 4 * x, s + 4 * x, w - x);
  }
}
#endif

struct Paths {
  std::array<BGRXPath, 3> all{};
  size_t n = 0;
  Paths() {
#ifdef QD_BGRX_X86
    __builtin_cpu_init();
    // The order decides the choice, since BGRXToRGBA takes entry 0; scalar is added
    // unconditionally, so that entry exists on every processor.
    if (__builtin_cpu_supports("avx2")) all[n++] = {"avx2", convertAVX2};
    if (__builtin_cpu_supports("ssse3")) all[n++] = {"ssse3", convertSSSE3};
#endif
    all[n++] = {"scalar", convertScalar};
  }
};

// Built on first use, once even with several threads, and kept until the program ends, so the span
// from BGRXPaths stays valid.
const Paths& paths() {
  static const Paths p;
  return p;
}

}  // namespace

std::span<const BGRXPath> BGRXPaths() { return {paths().all.data(), paths().n}; }

void BGRXToRGBA(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h) {
  static const BGRXConverter best = paths().all[0].Convert;
  best(dst, dstStride, src, srcStride, w, h);
}

}  // namespace qd::capture
