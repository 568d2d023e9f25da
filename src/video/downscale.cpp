// The 2×2 downscale. The vector paths gather the same channel of two neighbouring pixels into
// adjacent bytes and add the pairs with one multiply-add (16-bit sums), four or eight output
// pixels per step; the portable loop averages each pixel as one 32-bit word. GCC does not
// vectorise the portable loop at -O2, where it costs half as much as compressing the halved tile.
#include "video/downscale.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QD_DOWNSCALE_X86 1
#endif

namespace qd::video {
namespace {

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Output pixels x … of the row, the odd last column (a duplicated sample) included, and the rest
// of the copy from source pixel 2x on. Bytes 0 and 2, then 1 and 3, of each pixel sit in 16-bit
// lanes where four samples plus the rounding add cannot overflow.
void finishRow(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0, uint8_t* c1,
               int x) {
  constexpr uint32_t kLanes = 0x00FF00FF;
  constexpr uint32_t kRound = 0x00020002;
  constexpr uint32_t kOpaque =
      std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
  if (c0 != nullptr && 2 * x < srcW) {
    const size_t from = 8 * static_cast<size_t>(x), bytes = 4 * static_cast<size_t>(srcW) - from;
    std::memcpy(c0 + from, r0 + from, bytes);
    if (c1 != c0) std::memcpy(c1 + from, r1 + from, bytes);
  }
  const int pairs = srcW / 2;
  for (; x < pairs; ++x) {
    const uint32_t p0 = load32(r0 + 8 * x), p1 = load32(r0 + 8 * x + 4);
    const uint32_t p2 = load32(r1 + 8 * x), p3 = load32(r1 + 8 * x + 4);
    const uint32_t lo = (p0 & kLanes) + (p1 & kLanes) + (p2 & kLanes) + (p3 & kLanes) + kRound;
    const uint32_t hi = ((p0 >> 8) & kLanes) + ((p1 >> 8) & kLanes) + ((p2 >> 8) & kLanes) +
                        ((p3 >> 8) & kLanes) + kRound;
    const uint32_t out = ((lo >> 2) & kLanes) | (((hi >> 2) & kLanes) << 8) | kOpaque;
    std::memcpy(d + 4 * x, &out, 4);
  }
  if (srcW % 2 != 0) {
    const uint8_t* a = r0 + 8 * pairs;
    const uint8_t* b = r1 + 8 * pairs;
    uint8_t* o = d + 4 * pairs;
    for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>((2 * a[k] + 2 * b[k] + 2) >> 2);
    o[3] = 255;
  }
}

void rowScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0,
               uint8_t* c1, ptrdiff_t /*ahead*/) {
  finishRow(r0, r1, d, srcW, c0, c1, 0);
}

#ifdef QD_DOWNSCALE_X86
bool aligned(const uint8_t* p, uintptr_t to) {
  return (reinterpret_cast<uintptr_t>(p) & (to - 1)) == 0;
}

// The line of each of the next two rows that lies under byte i of the current ones. Reading a
// picture that is not in the cache row pair by row pair, the processor's own prefetching does not
// keep ahead (two streams, each 7.5 KB long at 1080p and broken at every row pair), and the
// halving then waits on memory for most of its time.
inline void prefetchLine(const uint8_t* r0, const uint8_t* r1, int i, ptrdiff_t ahead) {
  __builtin_prefetch(r0 + ahead + i, 0, 3);
  __builtin_prefetch(r1 + ahead + i, 0, 3);
}

// Within each group of four pixels: R0 R1 G0 G1 B0 B1 A0 A1 of the first pair, then the second.
#define QD_PAIR_CHANNELS 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15

#define QD_SSSE3 __attribute__((target("ssse3")))
QD_SSSE3 inline __m128i ld128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QD_SSSE3 inline void st128(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
template <bool Stream>
QD_SSSE3 inline void copy128(uint8_t* p, __m128i v) {
  if constexpr (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    st128(p, v);
  }
}
// The 2×2 sums of two output pixels, one 16-bit lane per channel, plus the rounding 2, over 4.
QD_SSSE3 inline __m128i mean128(__m128i a, __m128i b) {
  const __m128i pairs = _mm_setr_epi8(QD_PAIR_CHANNELS);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, pairs), ones),
                                    _mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs), ones));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// Stream is true when both copy destinations sit on 16-byte boundaries: the copy then goes
// around the cache (non-temporal stores), since nothing reads the copy before the next picture
// and it would push out the source rows still to be read.
template <bool Stream>
QD_SSSE3 void rowSSSE3Impl(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0,
                           uint8_t* c1, ptrdiff_t ahead) {
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; 2 * (x + 4) <= srcW; x += 4) {
    if (ahead != 0 && x % 8 == 0) prefetchLine(r0, r1, 8 * x, ahead);
    const __m128i a0 = ld128(r0 + 8 * x), a1 = ld128(r0 + 8 * x + 16);
    const __m128i b0 = ld128(r1 + 8 * x), b1 = ld128(r1 + 8 * x + 16);
    if (c0 != nullptr) {
      copy128<Stream>(c0 + 8 * x, a0);
      copy128<Stream>(c0 + 8 * x + 16, a1);
      copy128<Stream>(c1 + 8 * x, b0);
      copy128<Stream>(c1 + 8 * x + 16, b1);
    }
    st128(d + 4 * x, _mm_or_si128(_mm_packus_epi16(mean128(a0, b0), mean128(a1, b1)), opaque));
  }
  finishRow(r0, r1, d, srcW, c0, c1, x);
}

QD_SSSE3 void rowSSSE3(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0,
                       uint8_t* c1, ptrdiff_t ahead) {
  if (c0 != nullptr && aligned(c0, 16) && aligned(c1, 16)) {
    rowSSSE3Impl<true>(r0, r1, d, srcW, c0, c1, ahead);
  } else {
    rowSSSE3Impl<false>(r0, r1, d, srcW, c0, c1, ahead);
  }
}

#define QD_AVX2 __attribute__((target("avx2")))
QD_AVX2 inline __m256i ld256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QD_AVX2 inline void st256(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
template <bool Stream>
QD_AVX2 inline void copy256(uint8_t* p, __m256i v) {
  if constexpr (Stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    st256(p, v);
  }
}
QD_AVX2 inline __m256i mean256(__m256i a, __m256i b) {
  const __m256i pairs = _mm256_setr_epi8(QD_PAIR_CHANNELS, QD_PAIR_CHANNELS);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
}

template <bool Stream>
QD_AVX2 void rowAVX2Impl(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0,
                         uint8_t* c1, ptrdiff_t ahead) {
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; 2 * (x + 8) <= srcW; x += 8) {
    if (ahead != 0) prefetchLine(r0, r1, 8 * x, ahead);
    const __m256i a0 = ld256(r0 + 8 * x), a1 = ld256(r0 + 8 * x + 32);
    const __m256i b0 = ld256(r1 + 8 * x), b1 = ld256(r1 + 8 * x + 32);
    if (c0 != nullptr) {
      copy256<Stream>(c0 + 8 * x, a0);
      copy256<Stream>(c0 + 8 * x + 32, a1);
      copy256<Stream>(c1 + 8 * x, b0);
      copy256<Stream>(c1 + 8 * x + 32, b1);
    }
    // The pack works within 128-bit halves: output pixels 0–1, 4–5, 2–3, 6–7 in 64-bit groups.
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(mean256(a0, b0), mean256(a1, b1)), 0xD8);
    st256(d + 4 * x, _mm256_or_si256(packed, opaque));
  }
  finishRow(r0, r1, d, srcW, c0, c1, x);
}

QD_AVX2 void rowAVX2(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int srcW, uint8_t* c0,
                     uint8_t* c1, ptrdiff_t ahead) {
  if (c0 != nullptr && aligned(c0, 32) && aligned(c1, 32)) {
    rowAVX2Impl<true>(r0, r1, d, srcW, c0, c1, ahead);
  } else {
    rowAVX2Impl<false>(r0, r1, d, srcW, c0, c1, ahead);
  }
}
// Copies n bytes from s to the 32-byte aligned d, the whole vectors around the cache.
QD_AVX2 void streamRow(const uint8_t* s, uint8_t* d, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i v0 = ld256(s + i), v1 = ld256(s + i + 32);
    const __m256i v2 = ld256(s + i + 64), v3 = ld256(s + i + 96);
    copy256<true>(d + i, v0);
    copy256<true>(d + i + 32, v1);
    copy256<true>(d + i + 64, v2);
    copy256<true>(d + i + 96, v3);
  }
  for (; i + 32 <= n; i += 32) copy256<true>(d + i, ld256(s + i));
  std::memcpy(d + i, s + i, n - i);
}
#undef QD_AVX2
#undef QD_SSSE3
#undef QD_PAIR_CHANNELS
#endif

}  // namespace

void copyFence() {
#ifdef QD_DOWNSCALE_X86
  _mm_sfence();
#endif
}

namespace {

struct Paths {
  std::array<Downscale2Path, 3> all{};
  size_t n = 0;
  Paths() {
#ifdef QD_DOWNSCALE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) all[n++] = {"avx2", rowAVX2};
    if (__builtin_cpu_supports("ssse3")) all[n++] = {"ssse3", rowSSSE3};
#endif
    all[n++] = {"scalar", rowScalar};
  }
};

const Paths& paths() {
  static const Paths p;
  return p;
}

// How far the next pair of source rows lies from output row y's pair: 0 when there is no whole
// next pair.
ptrdiff_t nextPair(const capture::RGBAView& src, int y) {
  return 2 * y + 3 < src.H ? 2 * static_cast<ptrdiff_t>(src.Stride) : 0;
}

Downscale2Row best() {
  static const Downscale2Row row = paths().all[0].Row;
  return row;
}

}  // namespace

std::span<const Downscale2Path> Downscale2Paths() { return {paths().all.data(), paths().n}; }

capture::RGBA& downscale2(capture::RGBA& scratch, const capture::RGBAView& src) {
  const int w = (src.W + 1) / 2;
  const int h = (src.H + 1) / 2;
  if (scratch.Pix() == nullptr || scratch.W() != w || scratch.H() != h) {
    scratch = capture::RGBA(w, h);
  }
  downscale2To(src, scratch.Pix(), scratch.Stride());
  return scratch;
}

void downscale2To(const capture::RGBAView& src, uint8_t* dst, int dstStride, Downscale2Row row) {
  if (row == nullptr) row = best();
  const int h = (src.H + 1) / 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* r0 = src.Row(2 * y);
    const uint8_t* r1 = src.Row(2 * y + 1 < src.H ? 2 * y + 1 : 2 * y);
    row(r0, r1, dst + static_cast<ptrdiff_t>(y) * dstStride, src.W, nullptr, nullptr,
        nextPair(src, y));
  }
}

void copyAround(const capture::RGBAView& src, uint8_t* dst, int dstStride) {
  const size_t bytes = 4 * static_cast<size_t>(src.W);
#ifdef QD_DOWNSCALE_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && aligned(dst, 32) && dstStride % 32 == 0) {
    for (int y = 0; y < src.H; ++y) {
      streamRow(src.Row(y), dst + static_cast<ptrdiff_t>(y) * dstStride, bytes);
    }
    copyFence();
    return;
  }
#endif
  for (int y = 0; y < src.H; ++y) {
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride, src.Row(y), bytes);
  }
}

void downscale2CopyTo(const capture::RGBAView& src, uint8_t* dst, int dstStride, uint8_t* copy,
                      int copyStride, Downscale2Row row) {
  if (row == nullptr) row = best();
  const int h = (src.H + 1) / 2;
  for (int y = 0; y < h; ++y) {
    const bool two = 2 * y + 1 < src.H;
    uint8_t* c0 = copy + static_cast<ptrdiff_t>(2 * y) * copyStride;
    row(src.Row(2 * y), src.Row(two ? 2 * y + 1 : 2 * y),
        dst + static_cast<ptrdiff_t>(y) * dstStride, src.W, c0, two ? c0 + copyStride : c0,
        nextPair(src, y));
  }
  copyFence();
}

}  // namespace qd::video
