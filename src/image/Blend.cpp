// I420 alpha blend: d = (a*s0 + (255 - a)*s1 + 255) >> 8, 255 selecting the
// first image and 0 the second.
#include <immintrin.h>

#include <algorithm>
#include <climits>

#include "common/CpuInfo.h"
#include "image/ImageDesc.h"
#include "image/ImageRows.h"

// Blends two images under a per-pixel alpha plane, as single rows, single planes or a whole I420
// picture. The plane and picture functions check pointers, sizes and strides first, then pick a
// row function through cpuHasAvx2() and run it down the rows. The AVX2 rows do blocks of 32 and
// pass what is left to the SSSE3 rows, which do blocks of 16 and finish sample by sample; the
// split does not change the resulting bytes. Chroma has half the resolution of the alpha plane, so
// it reads the odd bytes of every second alpha row, with a clamped step for an odd luma width.
#define VQ_SSSE3 __attribute__((target("ssse3")))
// The attribute enables the instruction set for one function, whatever flags the file is built
// with. A function marked VQ_AVX2 must therefore be reached only behind cpuHasAvx2(), which
// FullAlphaRow, HalfAlphaRow and ImageBlendI420 ask.
#define VQ_AVX2 __attribute__((target("avx2")))

namespace {

// Adding 255 before the shift keeps full weight exact: with a = 255 and s0 = 100, (25500 + 255) >>
// 8 is 100, while 25500 >> 8 would be 99. The largest sum is 255 * 255 + 255 = 65280, which gives
// 255, so the cast loses nothing.
inline uint8_t BlendSample(int s0, int s1, int a) {
  return static_cast<uint8_t>((a * s0 + (255 - a) * s1 + 255) >> 8);
}

// a (s0 - 128) + (255 - a)(s1 - 128) + 32895, then >> 8: the same number as
// the formula above, with a signed 16-bit multiply-add.
VQ_SSSE3 inline __m128i Blend16(__m128i s0, __m128i s1, __m128i a) {
  // The byte 0x80; subtracting it with wraparound maps a sample 0..255 to -128..127, so 200
  // becomes 72 and 0 becomes -128.
  const __m128i k80 = _mm_set1_epi8(-128);
  const __m128i ff = _mm_set1_epi8(-1);
  // 32895 is 128 * 255, which undoes the shift of both samples since the weights add up to 255,
  // plus the 255 of the formula. In 16 bits it is stored as -32641, which is harmless because the
  // additions below wrap.
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(32895));
  // Flipping all bits of a byte gives 255 - a.
  const __m128i ia = _mm_xor_si128(a, ff);
  const __m128i p0 = _mm_sub_epi8(s0, k80);
  const __m128i p1 = _mm_sub_epi8(s1, k80);
  // The multiply-add takes its first operand as unsigned and its second as signed, so the weights
  // must come first. The pair sum lies between -128 * 255 = -32640 and 127 * 255 = 32385, so its
  // signed saturation never sets in.
  __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, ia), _mm_unpacklo_epi8(p0, p1));
  __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, ia), _mm_unpackhi_epi8(p0, p1));
  // The biased sum is 255..65280, so the shift must be the logical one. For a = 64, s0 = 200, s1 =
  // 100: 64 * 72 + 191 * -28 = -740, plus 32895 is 32155, and >> 8 gives 125, as in BlendSample.
  lo = _mm_srli_epi16(_mm_add_epi16(lo, bias), 8);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, bias), 8);
  return _mm_packus_epi16(lo, hi);
}

// Blend16 on two 128-bit lanes. Unpack and pack both work within a lane, so the samples come back
// in their original order and no permute is needed.
VQ_AVX2 inline __m256i Blend32(__m256i s0, __m256i s1, __m256i a) {
  const __m256i k80 = _mm256_set1_epi8(-128);
  const __m256i ff = _mm256_set1_epi8(-1);
  const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(32895));
  const __m256i ia = _mm256_xor_si256(a, ff);
  const __m256i p0 = _mm256_sub_epi8(s0, k80);
  const __m256i p1 = _mm256_sub_epi8(s1, k80);
  __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, ia), _mm256_unpacklo_epi8(p0, p1));
  __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, ia), _mm256_unpackhi_epi8(p0, p1));
  lo = _mm256_srli_epi16(_mm256_add_epi16(lo, bias), 8);
  hi = _mm256_srli_epi16(_mm256_add_epi16(hi, bias), 8);
  return _mm256_packus_epi16(lo, hi);
}

// 32 samples a step; returns the count done.
VQ_AVX2 int BlendRowAvx2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst,
                         int width) {
  // Rounds down to a multiple of 32: a width of 70 gives 64, and the caller must finish the other
  // 6.
  const int whole = width & ~31;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0 + i));
    const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1 + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + i));
    // Both sources are loaded before this store, so dst may be the very same row as src0 or src1.
    // No pointer needs alignment.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), Blend32(s0, s1, a));
  }
  return whole;
}

// Alpha has two bytes per output sample, so the row must hold 2 * width alpha bytes. Returns the
// number of output samples done, not of alpha bytes.
VQ_AVX2 int BlendRowHalfAlphaAvx2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                                  uint8_t* dst, int width) {
  const int whole = width & ~31;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0 + i));
    const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1 + i));
    // Shifting each 16-bit pair right by 8 leaves its high byte, which in memory order is the odd
    // one.
    const __m256i a0 = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i)), 8);
    const __m256i a1 = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i + 32)), 8);
    // The pack works by lane and leaves the 64-bit quarters as a0 low, a1 low, a0 high, a1 high.
    // 0xD8 picks quarters 0, 2, 1, 3 and so restores the sample order; without it the middle 16
    // alphas would meet the wrong samples.
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packus_epi16(a0, a1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), Blend32(s0, s1, a));
  }
  return whole;
}

VQ_SSSE3 void BlendRowVector(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                             uint8_t* dst, int width) {
  ptrdiff_t i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src0 + i));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Blend16(s0, s1, a));
  }
  // At most 15 samples remain, and rows shorter than 16 are done here entirely. A width of 0
  // writes nothing.
  for (; i < width; ++i) dst[i] = BlendSample(src0[i], src1[i], alpha[i]);
}

VQ_SSSE3 void BlendRowHalfAlphaVector(const uint8_t* src0, const uint8_t* src1,
                                      const uint8_t* alpha, uint8_t* dst, int width) {
  ptrdiff_t i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src0 + i));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + i));
    // Odd bytes of 32 alpha samples.
    const __m128i a0 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i)), 8);
    const __m128i a1 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i + 16)), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Blend16(s0, s1, _mm_packus_epi16(a0, a1)));
  }
  for (; i < width; ++i) dst[i] = BlendSample(src0[i], src1[i], alpha[2 * i + 1]);
}

// A width of 60 goes as 32 samples here, then 16 by SSSE3 and 12 one at a time.
VQ_AVX2 void BlendRowVectorAvx2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                                uint8_t* dst, int width) {
  const int done = BlendRowAvx2(src0, src1, alpha, dst, width);
  if (done < width) BlendRowVector(src0 + done, src1 + done, alpha + done, dst + done, width - done);
}

VQ_AVX2 void BlendRowHalfAlphaVectorAvx2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                                         uint8_t* dst, int width) {
  const int done = BlendRowHalfAlphaAvx2(src0, src1, alpha, dst, width);
  // Alpha moves on by two bytes for each sample done, the other rows by one.
  if (done < width) BlendRowHalfAlphaVector(src0 + done, src1 + done, alpha + 2 * done, dst + done, width - done);
}

// U and V rows of one chroma row under the same alpha row: the odd alpha
// bytes are gathered once for both planes.
using ChromaPairFn = void (*)(const uint8_t* u0, const uint8_t* u1, const uint8_t* v0, const uint8_t* v1,
                              const uint8_t* alpha, uint8_t* du, uint8_t* dv, int width);

// The U block is stored before the V block is loaded, so du must not overlap v0 or v1. Writing a
// plane over its own source works.
VQ_SSSE3 void BlendChromaPairVector(const uint8_t* u0, const uint8_t* u1, const uint8_t* v0, const uint8_t* v1,
                                    const uint8_t* alpha, uint8_t* du, uint8_t* dv, int width) {
  ptrdiff_t i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i a0 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i)), 8);
    const __m128i a1 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i + 16)), 8);
    const __m128i a = _mm_packus_epi16(a0, a1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(du + i),
                     Blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u0 + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1 + i)), a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dv + i),
                     Blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v0 + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(v1 + i)), a));
  }
  for (; i < width; ++i) {
    du[i] = BlendSample(u0[i], u1[i], alpha[2 * i + 1]);
    dv[i] = BlendSample(v0[i], v1[i], alpha[2 * i + 1]);
  }
}

VQ_AVX2 void BlendChromaPairVectorAvx2(const uint8_t* u0, const uint8_t* u1, const uint8_t* v0, const uint8_t* v1,
                                       const uint8_t* alpha, uint8_t* du, uint8_t* dv, int width) {
  const int whole = width & ~31;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i a0 = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i)), 8);
    const __m256i a1 = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i + 32)), 8);
    // Same reordering as in BlendRowHalfAlphaAvx2; the result serves both planes.
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packus_epi16(a0, a1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(du + i),
                        Blend32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u0 + i)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u1 + i)), a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dv + i),
                        Blend32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v0 + i)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v1 + i)), a));
  }
  if (whole < width) {
    BlendChromaPairVector(u0 + whole, u1 + whole, v0 + whole, v1 + whole, alpha + 2 * static_cast<ptrdiff_t>(whole),
                          du + whole, dv + whole, width - whole);
  }
}

// The processor test is asked on each call, so a change of the hidden-feature mask takes effect at
// the next call.
BlendRowFn FullAlphaRow() { return cpuHasAvx2() ? BlendRowVectorAvx2 : BlendRowVector; }
BlendRowFn HalfAlphaRow() { return cpuHasAvx2() ? BlendRowHalfAlphaVectorAvx2 : BlendRowHalfAlphaVector; }

// Checks the upper bound only; the caller passes a product of two positive sizes.
inline bool FitsInt(int64_t v) { return v <= INT_MAX; }

}  // namespace

void ImageBlendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst,
                   int width) {
  FullAlphaRow()(src0, src1, alpha, dst, width);
}

void ImageBlendRowHalfAlpha(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                            uint8_t* dst, int width) {
  HalfAlphaRow()(src0, src1, alpha, dst, width);
}

// Plain scalar form of ImageBlendRow, which must agree with it byte for byte; useful as the
// yardstick when a vector row is changed.
void ImageBlendRowReference(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                            uint8_t* dst, int width) {
  for (ptrdiff_t i = 0; i < width; ++i) dst[i] = BlendSample(src0[i], src1[i], alpha[i]);
}

void ImageBlendRowHalfAlphaReference(const uint8_t* src0, const uint8_t* src1,
                                     const uint8_t* alpha, uint8_t* dst, int width) {
  for (ptrdiff_t i = 0; i < width; ++i) dst[i] = BlendSample(src0[i], src1[i], alpha[2 * i + 1]);
}

// Returns the dispatching functions rather than a fixed vector row, so a stored pointer still
// chooses its route at every call. Any nonzero value selects half alpha.
BlendRowFn SelectImageBlendRow(int half) { return half != 0 ? ImageBlendRowHalfAlpha : ImageBlendRow; }

int32_t ImageBlendPlane(const uint8_t* src0, int32_t stride0, const uint8_t* src1,
                        int32_t stride1, const uint8_t* alpha, int32_t alpha_stride,
                        uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  // Strides below the width are refused, and with them negative strides, so bottom-up images are
  // not accepted. A refused call writes nothing.
  if (!src0 || !src1 || !alpha || !dst || width <= 0 || height <= 0 || width >= kImageMaxSide ||
      height >= kImageMaxSide || stride0 < width || stride1 < width || alpha_stride < width ||
      dst_stride < width) {
    return -1;
  }
  int w = width, h = height;
  // Without padding in any of the four planes the picture is one long row, which leaves a single
  // tail instead of one per row. The product is tested in 64 bits before it is computed as an int.
  if (stride0 == width && stride1 == width && alpha_stride == width && dst_stride == width &&
      FitsInt(int64_t{width} * height)) {
    w = width * height;
    h = 1;
  }
  // Widened so that row times stride is computed in pointer width and cannot overflow an int.
  const ptrdiff_t s0 = stride0, s1 = stride1, sa = alpha_stride, sd = dst_stride;
  const BlendRowFn row = FullAlphaRow();
  for (int r = 0; r < h; ++r) row(src0 + r * s0, src1 + r * s1, alpha + r * sa, dst + r * sd, w);
  return 0;
}

int32_t ImageBlendChromaPlane(const uint8_t* src0, int32_t stride0, const uint8_t* src1,
                              int32_t stride1, const uint8_t* alpha, int32_t alpha_stride,
                              uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                              int32_t luma_width, int32_t luma_height) {
  // The chroma size may be at most half the luma size rounded up, and the alpha stride is measured
  // against the luma width because alpha has luma resolution.
  if (!src0 || !src1 || !alpha || !dst || width <= 0 || height <= 0 || luma_width <= 0 ||
      luma_height <= 0 || luma_width >= kImageMaxSide || luma_height >= kImageMaxSide ||
      width > (luma_width + 1) / 2 || height > (luma_height + 1) / 2 || stride0 < width ||
      stride1 < width || dst_stride < width || alpha_stride < luma_width) {
    return -1;
  }
  // Chroma sample i reads alpha byte 2i + 1 of alpha row 2j; for an odd
  // luma width the last sample's odd column lies outside and is clamped.
  const int inside = std::min(width, luma_width / 2);
  const ptrdiff_t s0 = stride0, s1 = stride1, sa = alpha_stride, sd = dst_stride;
  const BlendRowFn row = HalfAlphaRow();
  for (int j = 0; j < height; ++j) {
    // With a luma height of 5, the three chroma rows use alpha rows 0, 2 and 4.
    const uint8_t* a = alpha + std::min(2 * j, luma_height - 1) * sa;
    const uint8_t* r0 = src0 + j * s0;
    const uint8_t* r1 = src1 + j * s1;
    uint8_t* d = dst + j * sd;
    // A luma width of 1 makes this count 0, and the row function then does nothing.
    row(r0, r1, a, d, inside);
    // Runs for at most one sample. With luma width 5 and width 3, samples 0 and 1 read alpha bytes
    // 1 and 3 above, and sample 2 reads byte 4 instead of 5.
    for (int i = inside; i < width; ++i) d[i] = BlendSample(r0[i], r1[i], a[std::min(2 * i + 1, luma_width - 1)]);
  }
  return 0;
}

int32_t ImageBlendI420(const uint8_t* src_y0, int32_t stride_y0, const uint8_t* src_u0,
                       int32_t stride_u0, const uint8_t* src_v0, int32_t stride_v0,
                       const uint8_t* src_y1, int32_t stride_y1, const uint8_t* src_u1,
                       int32_t stride_u1, const uint8_t* src_v1, int32_t stride_v1,
                       const uint8_t* alpha, int32_t alpha_stride, uint8_t* dst_y,
                       int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u,
                       uint8_t* dst_v, int32_t dst_stride_v, int32_t width, int32_t height) {
  if (!src_y0 || !src_u0 || !src_v0 || !src_y1 || !src_u1 || !src_v1 || !alpha || !dst_y ||
      !dst_u || !dst_v || width <= 0 || height <= 0 || width >= kImageMaxSide ||
      height >= kImageMaxSide) {
    return -1;
  }
  // Rounded up, so an odd last column or row still has its chroma sample: 5 x 3 luma has 3 x 2
  // chroma.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  // All planes are checked before the first write, so a return of -1 leaves the whole destination
  // untouched.
  if (stride_y0 < width || stride_y1 < width || dst_stride_y < width || alpha_stride < width ||
      stride_u0 < cw || stride_v0 < cw || stride_u1 < cw || stride_v1 < cw || dst_stride_u < cw ||
      dst_stride_v < cw) {
    return -1;
  }
  // The result can be ignored, since the checks above cover each condition this call tests.
  ImageBlendPlane(src_y0, stride_y0, src_y1, stride_y1, alpha, alpha_stride, dst_y, dst_stride_y,
                  width, height);
  // U and V row by row under a shared alpha row (the same numbers as two
  // ImageBlendChromaPlane passes).
  const ChromaPairFn pair = cpuHasAvx2() ? BlendChromaPairVectorAvx2 : BlendChromaPairVector;
  // Number of chroma samples whose odd alpha column exists; the vector rows read both alpha bytes
  // of a pair and must stop there.
  const int inside = std::min(cw, width / 2);
  for (int j = 0; j < ch; ++j) {
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(std::min(2 * j, height - 1)) * alpha_stride;
    const uint8_t* u0 = src_u0 + static_cast<ptrdiff_t>(j) * stride_u0;
    const uint8_t* u1 = src_u1 + static_cast<ptrdiff_t>(j) * stride_u1;
    const uint8_t* v0 = src_v0 + static_cast<ptrdiff_t>(j) * stride_v0;
    const uint8_t* v1 = src_v1 + static_cast<ptrdiff_t>(j) * stride_v1;
    uint8_t* du = dst_u + static_cast<ptrdiff_t>(j) * dst_stride_u;
    uint8_t* dv = dst_v + static_cast<ptrdiff_t>(j) * dst_stride_v;
    pair(u0, u1, v0, v1, a, du, dv, inside);
    // The last column of an odd width takes the final alpha byte of the row, for U and V alike.
    for (int i = inside; i < cw; ++i) {
      const int av = a[std::min(2 * i + 1, width - 1)];
      du[i] = BlendSample(u0[i], u1[i], av);
      dv[i] = BlendSample(v0[i], v1[i], av);
    }
  }
  return 0;
}
