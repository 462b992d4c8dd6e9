// Scaling rows: vertical row blend, column filters, point and double columns,
// and the halving rows, each with its vector, any-width and reference forms.
#include <immintrin.h>

#include <cstring>

#include "common/CpuInfo.h"
#include "image/ImageRows.h"

// Builds one destination row at a time for image scaling, working on raw bytes with no state of
// its own. A caller asks a selector for a function pointer by width, pixel size and filter, then
// runs that pointer on each row. The selectors look at the reference switch and at divisibility by
// the block, then go through the form functions, which hold the tables of rows. Vector rows step
// in whole blocks and need a width that is a multiple of the block, while the any-width rows split
// off the remainder. Column positions are 16.16 fixed point, with the source pixel in the upper
// bits and the blend fraction in the lower 16.
#define VQ_SSSE3 __attribute__((target("ssse3")))
// The target attribute applies per function, so the rest of the file is built without AVX2.
// Functions marked with it are reached only through the cpuHasAvx2 branch of HalveRowForm; keep
// that route when adding one.
#define VQ_AVX2 __attribute__((target("avx2")))

namespace {

// The loads go through memcpy because source pixels have no alignment. On little-endian x86 the
// pixel at the lower address lands in the low byte, which the weight order in the column filters
// relies on.
inline uint16_t Load2(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline int64_t Load8(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Reads exactly two 3-byte pixels and leaves the top two bytes zero. An 8-byte load would touch
// two bytes beyond the second pixel, which may lie past the end of the row.
inline int64_t Load6(const uint8_t* p) {
  int64_t v = 0;
  std::memcpy(&v, p, 6);
  return v;
}

// ----------------------------------------------------------- BlendRowPair

VQ_SSSE3 void BlendRowPairVector(uint8_t* dst, const uint8_t* src, ptrdiff_t src_stride, int width,
                                 int fraction) {
  // Fraction 0 has to leave before the general path: its weight 256 does not fit in a byte. It
  // also means the row below is not read, so a caller may stand on the last source row.
  if (fraction == 0) {
    for (ptrdiff_t i = 0; i < width; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    }
    return;
  }
  const uint8_t* src1 = src + src_stride;
  // With f = 128 the general formula reduces to (a + b + 1) >> 1, which is what the byte average
  // computes, so this shortcut gives the same numbers.
  if (fraction == 128) {
    for (ptrdiff_t i = 0; i < width; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_avg_epu8(a, b));
    }
    return;
  }
  // (a - 128)(256 - f) + (b - 128) f + 0x8080 = a (256 - f) + b f + 128.
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>((fraction << 8) | (256 - fraction)));
  const __m128i k80 = _mm_set1_epi8(-128);
  const __m128i k8080 = _mm_set1_epi16(static_cast<int16_t>(0x8080));
  // Each step reads and writes 16 whole bytes, so a width of 20 would write 32. BlendRowPairAny
  // exists to handle such widths.
  for (ptrdiff_t i = 0; i < width; i += 16) {
    const __m128i a = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), k80);
    const __m128i b = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + i)), k80);
    // The weights are the unsigned operand, as they reach 255, so the pixels are shifted by 128 to
    // fit the signed one. The sum lies in -32768..32512 and cannot saturate. For a = 10, b = 20, f
    // = 64: -118 * 192 - 108 * 64 = -29568, plus 0x8080 gives 3328, and 3328 >> 8 = 13.
    __m128i lo = _mm_maddubs_epi16(w, _mm_unpacklo_epi8(a, b));
    __m128i hi = _mm_maddubs_epi16(w, _mm_unpackhi_epi8(a, b));
    // The sum is meant as unsigned once the bias is added, hence the logical shift; an arithmetic
    // one would turn results of 128 and more negative, and the pack would clamp them to 0.
    lo = _mm_srli_epi16(_mm_add_epi16(lo, k8080), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, k8080), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
  }
}

// Gives the same bytes as the vector form for each fraction in 0..255, so the two can be mixed
// within an image without a visible change.
void BlendRowPairReference(uint8_t* dst, const uint8_t* src, ptrdiff_t src_stride, int width,
                           int fraction) {
  if (fraction == 0) {
    std::memcpy(dst, src, static_cast<size_t>(width));
    return;
  }
  const uint8_t* src1 = src + src_stride;
  if (fraction == 128) {
    for (ptrdiff_t i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>((src[i] + src1[i] + 1) >> 1);
    return;
  }
  for (ptrdiff_t i = 0; i < width; ++i) {
    dst[i] = static_cast<uint8_t>((src[i] * (256 - fraction) + src1[i] * fraction + 128) >> 8);
  }
}

// Runs the vector row over the multiple of 16, then once more over a padded copy of the remainder.
// A width of 37 gives 32 bytes in place and 5 through the buffers, so nothing beyond 37 bytes is
// read or written in the caller's rows.
void BlendRowPairAny(uint8_t* dst, const uint8_t* src, ptrdiff_t src_stride, int width,
                     int fraction) {
  const int whole = width & ~15;
  if (whole > 0) BlendRowPairVector(dst, src, src_stride, whole, fraction);
  const int rest = width - whole;
  if (rest == 0) return;
  // The two 64-byte halves stand for two rows with a stride of 64, which is the stride passed
  // below. Zeroing gives the padding bytes defined values; their results stay in the output
  // buffer.
  alignas(16) uint8_t buf[2][64] = {};
  alignas(16) uint8_t out[64];
  std::memcpy(buf[0], src + whole, static_cast<size_t>(rest));
  // Keeps the promise of the vector row that the row below is not touched for fraction 0.
  if (fraction != 0) std::memcpy(buf[1], src + src_stride + whole, static_cast<size_t>(rest));
  BlendRowPairVector(out, buf[0], 64, 16, fraction);
  std::memcpy(dst + whole, out, static_cast<size_t>(rest));
}

// ---------------------------------------------------------- FilterColumns

// 1 byte: (a (128 - f7) + b f7 + 64) >> 7, 8 pixels a step.
VQ_SSSE3 void FilterColumns1Vector(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                                   int32_t dx) {
  const __m128i k80 = _mm_set1_epi8(-128);
  const __m128i k4040 = _mm_set1_epi16(0x4040);
  const __m128i k127 = _mm_set1_epi32(127);
  const __m128i k128 = _mm_set1_epi16(128);
  const uint32_t udx = static_cast<uint32_t>(dx);
  const __m128i steps = _mm_setr_epi32(0, static_cast<int32_t>(udx), static_cast<int32_t>(2 * udx),
                                       static_cast<int32_t>(3 * udx));
  // The running position is 64 bits wide so that stepping past the last pixel cannot overflow,
  // even where the 16.16 value is near the int32 limit.
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; i += 8) {
    // Only bits 9 to 15 of these lanes are used, so truncation to 32 bits and wrapping in the lane
    // additions do no harm. The source index is taken from the 64-bit position instead.
    const int32_t p0 = static_cast<int32_t>(pos);
    const int32_t p4 = static_cast<int32_t>(pos + 4 * int64_t{dx});
    const __m128i x0 = _mm_add_epi32(_mm_set1_epi32(p0), steps);
    const __m128i x1 = _mm_add_epi32(_mm_set1_epi32(p4), steps);
    const __m128i f = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(x0, 9), k127),
                                      _mm_and_si128(_mm_srli_epi32(x1, 9), k127));
    // Each 16-bit lane holds 128 - f in the low byte and f in the high byte, matching the order of
    // the pixel pair. The weight 128 for f = 0 fits because maddubs reads this operand as
    // unsigned.
    const __m128i w = _mm_or_si128(_mm_slli_epi16(f, 8), _mm_sub_epi16(k128, f));
    __m128i px = _mm_setzero_si128();
    int64_t q = pos;
    // Both src[x] and src[x + 1] are loaded even when the fraction is 0, so the pixel after the
    // last position must be readable.
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 0); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 1); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 2); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 3); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 4); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 5); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 6); q += dx;
    px = _mm_insert_epi16(px, Load2(src + (q >> 16)), 7);
    __m128i r = _mm_maddubs_epi16(w, _mm_sub_epi8(px, k80));
    // Shifting the pixels by 128 lowered the sum by 128 * 128 = 0x4000; the constant puts that
    // back together with the rounding 64.
    r = _mm_srli_epi16(_mm_add_epi16(r, k4040), 7);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(r, r));
    pos += 8 * int64_t{dx};
  }
}

// Uses all 16 fraction bits and rounds down, so it can differ from the vector row. Halfway between
// 0 and 255 this gives (255 * 32768) >> 16 = 127, the vector row (255 * 64 + 64) >> 7 = 128.
void FilterColumns1Reference(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                             int32_t dx) {
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; ++i) {
    const int64_t xi = pos >> 16;
    const int a = src[xi], b = src[xi + 1];
    dst[i] = static_cast<uint8_t>(a + (((b - a) * static_cast<int>(pos & 0xffff)) >> 16));
    pos += dx;
  }
}

// The last one to seven pixels come from the reference row and carry its rounding, so results near
// the right edge depend on where the multiple of 8 ends. The tail restarts at x + whole * dx,
// computed in 64 bits, while src stays the row start because positions are absolute.
void FilterColumns1Any(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x, int32_t dx) {
  const int whole = dst_width & ~7;
  if (whole > 0) FilterColumns1Vector(dst, src, whole, x, dx);
  if (whole < dst_width) {
    FilterColumns1Reference(dst + whole, src, dst_width - whole,
                            static_cast<int32_t>(x + int64_t{whole} * dx), dx);
  }
}

// 3 bytes, one function for every width: pairs with 6-bit fractions, the
// last one or two pixels with 7-bit fractions.
VQ_SSSE3 void FilterColumns3(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                             int32_t dx) {
  // At least one pixel is held back from the paired loop, because that loop stores 8 bytes for 6
  // bytes of output. The two surplus bytes fall on the next pixel, which is written afterwards.
  // Width 5 gives two pairs and a tail of 1; width 6 gives two pairs and a tail of 2.
  const int tail = dst_width <= 2 ? dst_width : ((dst_width & 1) ? 1 : 2);
  const int paired = dst_width - tail;
  // Puts each channel of a pixel next to the same channel of its right neighbour; index -128
  // yields zero, so the fourth lane of each half stays empty.
  const __m128i pairs = _mm_setr_epi8(0, 3, 1, 4, 2, 5, -128, -128, 8, 11, 9, 12, 10, 13, -128, -128);
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i k32 = _mm_set1_epi16(32);
  int64_t pos = x;
  ptrdiff_t i = 0;
  for (; i < paired; i += 2) {
    const int64_t q = pos + dx;
    const int f0 = static_cast<int>((pos & 0xffff) >> 10);
    const int f1 = static_cast<int>((q & 0xffff) >> 10);
    const __m128i px = _mm_shuffle_epi8(
        _mm_set_epi64x(Load6(src + (q >> 16) * 3), Load6(src + (pos >> 16) * 3)), pairs);
    // Here the pixels are the unsigned operand and the weights the signed one. With 6-bit
    // fractions the largest weight is 64, which fits a signed byte; a 7-bit weight of 128 would
    // not. The sum peaks at 255 * 64 + 32 = 16352.
    const int16_t w0 = static_cast<int16_t>((f0 << 8) | (64 - f0));
    const int16_t w1 = static_cast<int16_t>((f1 << 8) | (64 - f1));
    const __m128i w = _mm_setr_epi16(w0, w0, w0, 0, w1, w1, w1, 0);
    __m128i r = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(px, w), k32), 6);
    r = _mm_shuffle_epi8(_mm_packus_epi16(r, r), pack);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * 3), r);
    pos += 2 * int64_t{dx};
  }
  // The rounding is that of (a * (128 - f7) + b * f7 + 64) >> 7, and exactly three bytes are
  // written per pixel, so the row ends where it should.
  for (; i < dst_width; ++i) {
    const uint8_t* a = src + (pos >> 16) * 3;
    const int f7 = static_cast<int>((pos >> 9) & 127);
    for (int c = 0; c < 3; ++c) {
      dst[i * 3 + c] = static_cast<uint8_t>(a[c] + (((a[c + 3] - a[c]) * f7 + 64) >> 7));
    }
    pos += dx;
  }
}

// Has 16-bit fractions and no rounding term, so its numbers can differ from both parts of
// FilterColumns3.
void FilterColumns3Reference(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                             int32_t dx) {
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; ++i) {
    const uint8_t* a = src + (pos >> 16) * 3;
    const int f = static_cast<int>(pos & 0xffff);
    for (int c = 0; c < 3; ++c) {
      dst[i * 3 + c] = static_cast<uint8_t>(a[c] + (((a[c + 3] - a[c]) * f) >> 16));
    }
    pos += dx;
  }
}

// 4 bytes: (a (128 - f7) + b f7 + 64) >> 7 per channel, 4 pixels a step.
VQ_SSSE3 void FilterColumns4Vector(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                                   int32_t dx) {
  // Each 8-byte load brings two neighbouring 4-byte pixels; the shuffle pairs their channels so
  // that one multiply-add blends all four channels of two output pixels.
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i k80 = _mm_set1_epi8(-128);
  const __m128i k4040 = _mm_set1_epi16(0x4040);
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; i += 4) {
    int64_t p[4];
    int16_t w[4];
    // Four positions are worked out in scalar code because each output pixel needs its own source
    // address; the weights are then repeated over the four channel lanes.
    for (int k = 0; k < 4; ++k) {
      p[k] = pos;
      const int f = static_cast<int>((pos >> 9) & 127);
      w[k] = static_cast<int16_t>((f << 8) | (128 - f));
      pos += dx;
    }
    const __m128i a = _mm_shuffle_epi8(
        _mm_set_epi64x(Load8(src + (p[1] >> 16) * 4), Load8(src + (p[0] >> 16) * 4)), pairs);
    const __m128i b = _mm_shuffle_epi8(
        _mm_set_epi64x(Load8(src + (p[3] >> 16) * 4), Load8(src + (p[2] >> 16) * 4)), pairs);
    const __m128i wa = _mm_setr_epi16(w[0], w[0], w[0], w[0], w[1], w[1], w[1], w[1]);
    const __m128i wb = _mm_setr_epi16(w[2], w[2], w[2], w[2], w[3], w[3], w[3], w[3]);
    __m128i ra = _mm_maddubs_epi16(wa, _mm_sub_epi8(a, k80));
    __m128i rb = _mm_maddubs_epi16(wb, _mm_sub_epi8(b, k80));
    ra = _mm_srli_epi16(_mm_add_epi16(ra, k4040), 7);
    rb = _mm_srli_epi16(_mm_add_epi16(rb, k4040), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_packus_epi16(ra, rb));
  }
}

// Same 7-bit fraction and rounding as the vector row, unlike the 1-byte reference.
void FilterColumns4Reference(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                             int32_t dx) {
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; ++i) {
    const uint8_t* a = src + (pos >> 16) * 4;
    const int f7 = static_cast<int>((pos >> 9) & 127);
    for (int c = 0; c < 4; ++c) {
      dst[i * 4 + c] = static_cast<uint8_t>((a[c] * (128 - f7) + a[c + 4] * f7 + 64) >> 7);
    }
    pos += dx;
  }
}

// Since the tail uses identical arithmetic, the split point does not show in the output.
void FilterColumns4Any(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x, int32_t dx) {
  const int whole = dst_width & ~3;
  if (whole > 0) FilterColumns4Vector(dst, src, whole, x, dx);
  if (whole < dst_width) {
    FilterColumns4Reference(dst + static_cast<ptrdiff_t>(whole) * 4, src, dst_width - whole,
                            static_cast<int32_t>(x + int64_t{whole} * dx), dx);
  }
}

// The position is floored, not rounded: with x = 0 and dx = 0x18000 the source pixels are 0, 1, 3,
// 4. Any centring has to be in x already.
template <int BPP>
void PointColumns(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x, int32_t dx) {
  int64_t pos = x;
  for (ptrdiff_t i = 0; i < dst_width; ++i) {
    std::memcpy(dst + i * BPP, src + (pos >> 16) * BPP, BPP);
    pos += dx;
  }
}

// ---------------------------------------------------------------- HalveRow

template <int BPP>
void HalvePointReference(const uint8_t* src, ptrdiff_t, uint8_t* dst, int dst_width) {
  // Takes the second pixel of each pair, so output 0 comes from source 1 and output 1 from source
  // 3. The stride is accepted only to share the HalveRowFn signature.
  for (ptrdiff_t i = 0; i < dst_width; ++i) std::memcpy(dst + i * BPP, src + (2 * i + 1) * BPP, BPP);
}

// i counts bytes, not pixels: it advances by one output pixel, and 2 * i is then the first byte of
// the matching source pair. A tie rounds up, so 1 and 2 give 2.
template <int BPP>
void HalveLinearReference(const uint8_t* src, ptrdiff_t, uint8_t* dst, int dst_width) {
  for (ptrdiff_t i = 0; i < dst_width * BPP; i += BPP) {
    for (int c = 0; c < BPP; ++c) dst[i + c] = static_cast<uint8_t>((src[2 * i + c] + src[2 * i + BPP + c] + 1) >> 1);
  }
}

// Sums all four samples before the one rounding, which makes this the exact form against which the
// packed vector boxes can be off by one.
template <int BPP>
void HalveBoxReference(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const uint8_t* s1 = src + src_stride;
  for (ptrdiff_t i = 0; i < dst_width * BPP; i += BPP) {
    for (int c = 0; c < BPP; ++c) {
      dst[i + c] = static_cast<uint8_t>(
          (src[2 * i + c] + src[2 * i + BPP + c] + s1[2 * i + c] + s1[2 * i + BPP + c] + 2) >> 2);
    }
  }
}

VQ_SSSE3 void HalvePoint1Vector(const uint8_t* src, ptrdiff_t, uint8_t* dst, int dst_width) {
  for (ptrdiff_t i = 0; i < dst_width; i += 16) {
    // Shifting each 16-bit lane right by 8 keeps the odd byte, the same choice as the reference
    // row. The values are at most 255, so the pack does not clamp.
    const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)), 8);
    const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16)), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
  }
}

// 32 pixels a step; returns the count done.
VQ_AVX2 int HalveBox1Avx2(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i k2 = _mm256_set1_epi16(2);
  const uint8_t* s1 = src + src_stride;
  const int whole = dst_width & ~31;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 2 * i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 2 * i + 32));
    // Multiplying by ones adds horizontal neighbours into 16-bit lanes; four samples reach at most
    // 1020, well inside the lane.
    __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(a0, ones), _mm256_maddubs_epi16(b0, ones));
    __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(a1, ones), _mm256_maddubs_epi16(b1, ones));
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, k2), 2);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, k2), 2);
    // The 256-bit pack works within each 128-bit half and leaves the quadwords as lo, hi, lo, hi.
    // The permutation 0xD8 picks 0, 2, 1, 3 and restores pixel order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
  }
  return whole;
}

// (p + q + r + s + 2) >> 2, 16 pixels a step.
VQ_SSSE3 void HalveBox1Vector(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i k2 = _mm_set1_epi16(2);
  const uint8_t* s1 = src + src_stride;
  for (ptrdiff_t i = 0; i < dst_width; i += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 2 * i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 2 * i + 16));
    __m128i lo = _mm_add_epi16(_mm_maddubs_epi16(a0, ones), _mm_maddubs_epi16(b0, ones));
    __m128i hi = _mm_add_epi16(_mm_maddubs_epi16(a1, ones), _mm_maddubs_epi16(b1, ones));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, k2), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, k2), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
  }
}

// The same row with its bulk 32 pixels a step on AVX2.
VQ_AVX2 void HalveBox1VectorAvx2(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  // After the 32-pixel steps a width that is a multiple of 16 leaves either nothing or 16 pixels,
  // which the SSSE3 row accepts. A width of 48 runs as 32 + 16; the source moves on by two pixels
  // per output pixel.
  const int done = HalveBox1Avx2(src, src_stride, dst, dst_width);
  if (done < dst_width) HalveBox1Vector(src + 2 * static_cast<ptrdiff_t>(done), src_stride, dst + done, dst_width - done);
}

// Average of the even and odd 4-byte pixels of two vertically averaged vectors.
VQ_SSSE3 inline __m128i HalvePairs4(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  // Mask 0x88 collects pixels 0 and 2 of both inputs and 0xdd pixels 1 and 3, so the average pairs
  // each even pixel with its right neighbour.
  return _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(fa, fb, 0x88)),
                      _mm_castps_si128(_mm_shuffle_ps(fa, fb, 0xdd)));
}

// 4 bytes, vector box: avg(avg(p, r), avg(q, s)), 4 pixels a step.
VQ_SSSE3 void HalveBox4Vector(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const uint8_t* s1 = src + src_stride;
  for (ptrdiff_t i = 0; i < dst_width; i += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 8 * i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 8 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i),
                     HalvePairs4(_mm_avg_epu8(a0, b0), _mm_avg_epu8(a1, b1)));
  }
}

// 3 bytes, vector box: pixels spread to 4 bytes, averaged as above, packed
// back to 3 bytes; 16 pixels a step.
VQ_SSSE3 void HalveBox3Vector(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  const uint8_t* s1 = src + src_stride;
  for (ptrdiff_t i = 0; i < dst_width; i += 16) {
    __m128i avg[8];
    for (int half = 0; half < 2; ++half) {
      // One step takes 96 source bytes, 32 pixels, in two halves of 48 bytes; each half yields 8
      // output pixels.
      const ptrdiff_t o = 6 * i + 48 * half;
      const __m128i a0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + o)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + o)));
      const __m128i a1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + o + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + o + 16)));
      const __m128i a2 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + o + 32)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + o + 32)));
      avg[4 * half + 0] = _mm_shuffle_epi8(a0, spread);
      // Groups of four pixels start at bytes 0, 12, 24 and 36 of the 48, so the middle two
      // straddle registers and are joined by alignr before spreading. The last group is shifted
      // down by 4 within its own register.
      avg[4 * half + 1] = _mm_shuffle_epi8(_mm_alignr_epi8(a1, a0, 12), spread);
      avg[4 * half + 2] = _mm_shuffle_epi8(_mm_alignr_epi8(a2, a1, 8), spread);
      avg[4 * half + 3] = _mm_shuffle_epi8(_mm_srli_si128(a2, 4), spread);
    }
    const __m128i q0 = _mm_shuffle_epi8(HalvePairs4(avg[0], avg[1]), pack);
    const __m128i q1 = _mm_shuffle_epi8(HalvePairs4(avg[2], avg[3]), pack);
    const __m128i q2 = _mm_shuffle_epi8(HalvePairs4(avg[4], avg[5]), pack);
    const __m128i q3 = _mm_shuffle_epi8(HalvePairs4(avg[6], avg[7]), pack);
    uint8_t* d = dst + 3 * i;
    // Each q holds 12 pixel bytes and four zero bytes, so shifted neighbours can be merged with
    // OR. The three stores carry 12 + 4, 8 + 8 and 4 + 12 bytes, exactly 48 for 16 pixels.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
  }
}

// Vector bulk, reference rest.
template <HalveRowFn Vector, HalveRowFn Reference, int Block, int BPP>
void HalveAny(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int dst_width) {
  const int whole = dst_width - dst_width % Block;
  if (whole > 0) Vector(src, src_stride, dst, whole);
  if (whole < dst_width) {
    Reference(src + 2 * static_cast<ptrdiff_t>(whole) * BPP, src_stride,
              dst + static_cast<ptrdiff_t>(whole) * BPP, dst_width - whole);
  }
}

bool Supported(int bpp) { return bpp == 1 || bpp == 3 || bpp == 4; }

}  // namespace

// Repeats each 1-byte sample twice and ignores the position and step, which are there to fit
// FilterColumnsFn. An odd width ends with a single copy: width 5 reads samples 0, 0, 1, 1, 2.
void DoubleColumns(uint8_t* dst, const uint8_t* src, int dst_width, int32_t, int32_t) {
  ptrdiff_t j = 0;
  for (; j + 1 < dst_width; j += 2) dst[j] = dst[j + 1] = src[j / 2];
  if (j < dst_width) dst[j] = src[j / 2];
}

// A form outside the enum yields null, so a caller with an unchecked value has to test the result.
BlendRowPairFn BlendRowPairForm(RowForm form) {
  switch (form) {
    case kRowVector: return BlendRowPairVector;
    case kRowAny: return BlendRowPairAny;
    case kRowReference: return BlendRowPairReference;
  }
  return nullptr;
}

FilterColumnsFn FilterColumnsForm(int bpp, RowForm form) {
  // The form indexes the tables below directly, so the range test must come first and the table
  // order must follow the values of RowForm.
  if (form < kRowVector || form > kRowReference) return nullptr;
  switch (bpp) {
    case 1: {
      const FilterColumnsFn t[3] = {FilterColumns1Vector, FilterColumns1Any, FilterColumns1Reference};
      return t[form];
    }
    case 3: return form == kRowReference ? FilterColumns3Reference : FilterColumns3;
    case 4: {
      const FilterColumnsFn t[3] = {FilterColumns4Vector, FilterColumns4Any, FilterColumns4Reference};
      return t[form];
    }
    default: return nullptr;
  }
}

FilterColumnsFn PointColumnsRow(int bpp) {
  switch (bpp) {
    case 1: return PointColumns<1>;
    case 3: return PointColumns<3>;
    case 4: return PointColumns<4>;
    default: return nullptr;
  }
}

// Picks a row by pixel size, kind and form; an unsupported pixel size, kind or form gives null.
// Linear halving and point halving of 3- and 4-byte pixels have only a reference row, which is
// returned whatever the form.
HalveRowFn HalveRowForm(int bpp, HalveKind kind, RowForm form) {
  if (!Supported(bpp) || form < kRowVector || form > kRowReference) return nullptr;
  if (kind == kHalvePoint) {
    if (bpp == 1) {
      const HalveRowFn t[3] = {HalvePoint1Vector,
                               HalveAny<HalvePoint1Vector, HalvePointReference<1>, 16, 1>,
                               HalvePointReference<1>};
      return t[form];
    }
    return bpp == 3 ? HalvePointReference<3> : HalvePointReference<4>;
  }
  if (kind == kHalveLinear) {
    return bpp == 1 ? HalveLinearReference<1> : (bpp == 3 ? HalveLinearReference<3> : HalveLinearReference<4>);
  }
  if (kind != kHalveBox) return nullptr;
  switch (bpp) {
    case 1: {
      // The processor is asked on each call, so a pointer kept by a caller does not follow a later
      // change. The any-width row keeps block 16 here because the AVX2 row finishes a remainder of
      // 16 itself.
      if (cpuHasAvx2()) {
        const HalveRowFn t[3] = {HalveBox1VectorAvx2, HalveAny<HalveBox1VectorAvx2, HalveBoxReference<1>, 16, 1>,
                                 HalveBoxReference<1>};
        return t[form];
      }
      const HalveRowFn t[3] = {HalveBox1Vector, HalveAny<HalveBox1Vector, HalveBoxReference<1>, 16, 1>,
                               HalveBoxReference<1>};
      return t[form];
    }
    case 3: {
      const HalveRowFn t[3] = {HalveBox3Vector, HalveAny<HalveBox3Vector, HalveBoxReference<3>, 16, 3>,
                               HalveBoxReference<3>};
      return t[form];
    }
    default: {
      const HalveRowFn t[3] = {HalveBox4Vector, HalveAny<HalveBox4Vector, HalveBoxReference<4>, 4, 4>,
                               HalveBoxReference<4>};
      return t[form];
    }
  }
}

BlendRowPairFn SelectBlendRowPair(int width, int bpp, int) {
  if (ReferenceRowsOn()) return BlendRowPairReference;
  // The rows count bytes, so the test is on width times bpp: 20 pixels of 4 bytes make 80 and take
  // the vector row, 20 of 3 bytes make 60 and take the any-width row. The returned row must be
  // given that byte count as its width.
  return (static_cast<int64_t>(width) * bpp) % 16 == 0 ? BlendRowPairVector : BlendRowPairAny;
}

FilterColumnsFn SelectFilterColumns(int dst_width, int bpp, int filter) {
  // Point sampling is settled before the reference switch because it has a single form. Pixel
  // sizes other than 1 and 3 are treated as 4 here, whereas the interpolating path returns null
  // for unsupported ones.
  if (filter == kScalePoint) return PointColumnsRow(bpp == 3 ? 3 : (bpp == 1 ? 1 : 4));
  if (ReferenceRowsOn()) return FilterColumnsForm(bpp, kRowReference);
  // These blocks must agree with the step of each vector row. Block 1 for 3-byte pixels makes the
  // test always succeed, as FilterColumns3 takes every width.
  const int block = bpp == 1 ? 8 : (bpp == 4 ? 4 : 1);
  return FilterColumnsForm(bpp, dst_width % block == 0 ? kRowVector : kRowAny);
}

HalveRowFn SelectHalveRow(int dst_width, int bpp, int filter) {
  // Any filter other than point and linear ends up as box, bilinear and bicubic included.
  const HalveKind kind = filter == kScalePoint ? kHalvePoint : (filter == kScaleLinear ? kHalveLinear : kHalveBox);
  if (ReferenceRowsOn()) return HalveRowForm(bpp, kind, kRowReference);
  // Must match the block given to HalveAny in HalveRowForm: 4 for 4-byte pixels, 16 for the
  // others. A smaller value here would send widths to a vector row that writes past their end.
  const int block = bpp == 4 ? 4 : 16;
  return HalveRowForm(bpp, kind, dst_width % block == 0 ? kRowVector : kRowAny);
}
