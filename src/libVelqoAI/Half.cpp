/*
 * Converts between 16-bit half floats and 32-bit floats, turns bytes into normalized floats or
 * 16-bit integers, and doubles the width and height of byte images. The half conversions and the
 * image doubling ask the processor for its features first, run vector code over whole blocks, and
 * leave the remaining values to scalar code. The functions keep no state between calls, and the
 * ones that return nothing quietly do nothing when given a null pointer.
 */
#include "Half.h"

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "common/CpuInfo.h"

namespace {

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Uses AVX and F16C instructions, so callers must check cpuHasF16c first. groups counts blocks of
// eight values, not single values.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const uint16_t* src, float* dst, size_t groups) {
  for (size_t g = 0; g < groups; ++g) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * g));
    _mm256_storeu_ps(dst + 8 * g, _mm256_cvtph_ps(h));
  }
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* src, uint16_t* dst, size_t groups) {
  for (size_t g = 0; g < groups; ++g) {
    const __m256 f = _mm256_loadu_ps(src + 8 * g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * g), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
  }
}

// Float to int16 truncating toward zero, saturating instead of overflowing.
int16_t truncToInt16(float v) {
  // NaN would fail both range tests below and reach the cast, whose result is undefined for it.
  if (!(v == v)) return 0;
  if (v >= 32767.f) return 32767;
  if (v <= -32768.f) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

float halfBitsToFloat(uint16_t h) {
  const uint32_t s = h >> 15;
  const uint32_t e = (h >> 10) & 0x1F;
  const uint32_t m = h & 0x3FF;
  if (e == 31) {
    // Sign and payload are dropped, so every half NaN becomes the same quiet NaN.
    if (m != 0) return bitsFloat(0x7FC00000u);
    return s ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (e == 0) {
    // Zeros and subnormals have no implied leading bit, so the value is simply m steps of 2^-24.
    // 0x0001 gives 2^-24 and 0x8000 gives -0.
    const float v = static_cast<float>(m) * 5.9604644775390625e-8f;  // 2^-24
    return s ? -v : v;
  }
  // Moves the exponent from bias 15 to bias 127 and aligns the 10 mantissa bits with the 23 of a
  // float. 0x3C00 has e = 15, which becomes 127, so the result is 1.
  return bitsFloat((s << 31) | ((e - 15 + 127) << 23) | (m << 13));
}

// Tests the bits without their sign, because as integers they sort in the same order as the
// magnitudes. The sign is moved to bit 15 and joined again at the end.
uint16_t floatToHalfBits(float f) {
  const uint32_t bits = floatBits(f);
  const uint32_t a = bits & 0x7FFFFFFFu;
  const uint16_t s = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  if (a > 0x7F800000u) return 0x7FFF;
  if (a == 0x7F800000u) return s ? 0xFC00 : 0x7C00;
  if (a > 0x477FE000u) return static_cast<uint16_t>(0x7FFF | s);  // beyond 65504
  if (a < 0x38800000u) {                                         // below 2^-14
    // Subnormal halves need the leading bit written out and shifted by the missing exponent. For
    // 2^-15 the exponent field is 112, so k = 1 and the shifts turn 0x800000 into 0x200, which is
    // 512 steps of 2^-24.
    const int k = 113 - static_cast<int>(a >> 23);
    // From 24 on no mantissa bit would survive, and a shift by 32 or more would be undefined, so
    // only the signed zero remains.
    if (k >= 24) return s;
    const uint32_t mant = (1u << 23) | (a & 0x7FFFFFu);
    return static_cast<uint16_t>(s | ((mant >> k) >> 13));
  }
  // Subtracting 112 from the exponent changes bias 127 to 15, and the shift then drops the low 13
  // mantissa bits. For 1.0, 0x3F800000 becomes 0x07800000 and then 0x3C00.
  return static_cast<uint16_t>(s | ((a - (112u << 23)) >> 13));
}

void halfToFloat(const uint16_t* src, float* dst, size_t count) {
  if (!src || !dst) return;
  size_t done = 0;
  if (cpuHasF16c()) {
    // For a count of 20, two groups cover 16 values and the scalar loop converts the last 4.
    const size_t groups = count / 8;
    halfToFloatF16c(src, dst, groups);
    done = groups * 8;
  }
  for (size_t i = done; i < count; ++i) dst[i] = halfBitsToFloat(src[i]);
}

void floatToHalf(const float* src, uint16_t* dst, size_t count) {
  if (!src || !dst) return;
  size_t done = 0;
  if (cpuHasF16c()) {
    const size_t groups = count / 8;
    floatToHalfF16c(src, dst, groups);
    done = groups * 8;
  }
  for (size_t i = done; i < count; ++i) dst[i] = floatToHalfBits(src[i]);
}

// Has no scalar fallback: false means that nothing was converted and the caller needs another
// route. Both buffers must hold 8 * groups values.
bool halfToFloat8(float* dst, const uint16_t* src, size_t groups) {
  if (!cpuHasF16c() || !dst || !src) return false;
  halfToFloatF16c(src, dst, groups);
  return true;
}

bool floatToHalf8(uint16_t* dst, const float* src, size_t groups) {
  if (!cpuHasF16c() || !dst || !src) return false;
  floatToHalfF16c(src, dst, groups);
  return true;
}

// Computes (byte - mean) * scale, subtracting first in the vector loop and the tail alike. With
// mean 128 and scale 0.5, a byte of 200 gives 36.
void normalizeU8(const uint8_t* src, float* dst, size_t count, float mean, float scale) {
  if (!src || !dst) return;
  size_t i = 0;
  const __m128 vm = _mm_set1_ps(mean);
  const __m128 vs = _mm_set1_ps(scale);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Interleaving with zero widens the unsigned bytes to 16 and then 32 bits while keeping their
    // order, so the signed conversion to float sees only 0 to 255.
    const __m128i lo = _mm_unpacklo_epi8(b, zero);
    const __m128i hi = _mm_unpackhi_epi8(b, zero);
    const __m128i q[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                          _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int k = 0; k < 4; ++k) {
      const __m128 f = _mm_cvtepi32_ps(q[k]);
      _mm_storeu_ps(dst + i + 4 * k, _mm_mul_ps(_mm_sub_ps(f, vm), vs));
    }
  }
  for (; i < count; ++i) dst[i] = (static_cast<float>(src[i]) - mean) * scale;
}

void normalizeU8ToInt16(const uint8_t* src, int16_t* dst, size_t count, float mean, float scale) {
  if (!src || !dst) return;
  for (size_t i = 0; i < count; ++i) dst[i] = truncToInt16((static_cast<float>(src[i]) - mean) * scale);
}

// Splits a row of interleaved three-byte pixels into three planes, each with a zero before and
// after its values. For width 4 a plane takes 6 floats, so the second one has its zeros at dst[6]
// and dst[11] and its values in between. dst must hold 3 * (width + 2) values.
void splitNormalizeU8(const uint8_t* src, float* dst, int32_t width, float mean, float scale) {
  if (!src || !dst || width <= 0) return;
  const size_t row = static_cast<size_t>(width) + 2;
  for (int k = 0; k < 3; ++k) {
    float* out = dst + k * row;
    out[0] = 0.f;
    out[row - 1] = 0.f;
    for (int32_t i = 0; i < width; ++i) out[1 + i] = (static_cast<float>(src[3 * i + k]) - mean) * scale;
  }
}

// Uses the same padded plane layout as splitNormalizeU8, but truncates each result toward zero and
// saturates it to the int16 range.
void splitNormalizeU8ToInt16(const uint8_t* src, int16_t* dst, int32_t width, float mean, float scale) {
  if (!src || !dst || width <= 0) return;
  const size_t row = static_cast<size_t>(width) + 2;
  for (int k = 0; k < 3; ++k) {
    int16_t* out = dst + k * row;
    out[0] = 0;
    out[row - 1] = 0;
    for (int32_t i = 0; i < width; ++i) {
      out[1 + i] = truncToInt16((static_cast<float>(src[3 * i + k]) - mean) * scale);
    }
  }
}

namespace {

// Scalar rules for columns [from, width) of one source row pair.
void upsamplePairScalar(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* o0, uint8_t* o1,
                        uint8_t* o2, uint8_t* o3, int32_t from, int32_t width) {
  for (int32_t j = from; j < width; ++j) {
    // The last column has no right neighbour, so it serves as its own and the row end is repeated.
    const int32_t j1 = j + 1 < width ? j + 1 : j;
    const int A = r0[j], B = r0[j1], C = r1[j], D = r1[j1], E = r2[j], F = r2[j1];
    o0[2 * j] = static_cast<uint8_t>(A);
    o0[2 * j + 1] = static_cast<uint8_t>((A + B + 1) >> 1);
    o1[2 * j] = static_cast<uint8_t>((A + C + 1) >> 1);
    // Adding 3 before the shift rounds the average of four up: 10, 13, 20 and 21 sum to 64, and 67
    // >> 2 is 16.
    o1[2 * j + 1] = static_cast<uint8_t>((A + B + C + D + 3) >> 2);
    o2[2 * j] = static_cast<uint8_t>(C);
    o2[2 * j + 1] = static_cast<uint8_t>((C + D + 1) >> 1);
    o3[2 * j] = static_cast<uint8_t>((C + E + 1) >> 1);
    o3[2 * j + 1] = static_cast<uint8_t>((C + D + E + F + 3) >> 2);
  }
}

__attribute__((target("avx2"))) void storeInterleaved(uint8_t* out, __m256i even, __m256i odd) {
  const __m256i lo = _mm256_unpacklo_epi8(even, odd);
  const __m256i hi = _mm256_unpackhi_epi8(even, odd);
  // The unpack instructions work within each 128-bit half, so the halves must be regrouped: 0x20
  // joins the two low halves and 0x31 the two high ones, which puts the 64 bytes in column order.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Columns [0, blocks*32): byte averages that round up.
__attribute__((target("avx2"))) void upsamplePairAvx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                                                      uint8_t* o0, uint8_t* o1, uint8_t* o2, uint8_t* o3,
                                                      int32_t blocks) {
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t j = 32 * b;
    const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + j));
    // The right neighbours are loaded one byte further on, so a block reads 33 source bytes and
    // the caller must keep one column beyond the last block.
    const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + j + 1));
    const __m256i C = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + j));
    const __m256i D = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + j + 1));
    const __m256i E = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r2 + j));
    const __m256i F = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r2 + j + 1));
    const __m256i ab = _mm256_avg_epu8(A, B);
    const __m256i cd = _mm256_avg_epu8(C, D);
    const __m256i ef = _mm256_avg_epu8(E, F);
    storeInterleaved(o0 + 2 * j, A, ab);
    storeInterleaved(o1 + 2 * j, _mm256_avg_epu8(A, C), _mm256_avg_epu8(ab, cd));
    storeInterleaved(o2 + 2 * j, C, cd);
    storeInterleaved(o3 + 2 * j, _mm256_avg_epu8(C, E), _mm256_avg_epu8(cd, ef));
  }
}

}  // namespace

// Works on pairs of source rows and writes four output rows for each: the two rows themselves and,
// below each, its average with the next one. An odd height is refused, since the last row would
// lack a partner.
void upsample2xU8(const uint8_t* src, uint8_t* dst, int32_t srcStride, int32_t dstStride, int32_t width,
                  int32_t height) {
  if (!src || !dst || width <= 0 || height <= 0 || (height & 1) || srcStride < width ||
      dstStride < 2 * static_cast<int64_t>(width)) {
    return;
  }
  // The - 1 reserves the extra column that the vector code reads. Width 64 gives one block and
  // leaves 32 columns to the scalar code, while width 65 gives two blocks.
  const int32_t blocks = cpuHasAvx2() ? (width - 1) / 32 : 0;
  for (int32_t i = 0; i < height; i += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(i) * srcStride;
    const uint8_t* r1 = r0 + srcStride;
    // The last pair has no row below it, so its own second row stands in and the bottom output row
    // repeats the one above.
    const uint8_t* r2 = i + 2 < height ? r1 + srcStride : r1;
    uint8_t* o0 = dst + static_cast<ptrdiff_t>(2 * i) * dstStride;
    uint8_t* o1 = o0 + dstStride;
    uint8_t* o2 = o1 + dstStride;
    uint8_t* o3 = o2 + dstStride;
    if (blocks > 0) upsamplePairAvx2(r0, r1, r2, o0, o1, o2, o3, blocks);
    upsamplePairScalar(r0, r1, r2, o0, o1, o2, o3, 32 * blocks, width);
  }
}
