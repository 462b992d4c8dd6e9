// I420 alpha blend rows and planes.
#include "modules/segment/AlphaBlend.h"

#include <immintrin.h>

#include <climits>
#include <cstddef>

#include "common/CpuInfo.h"

// Mixes a foreground and a background byte plane under a matte of alpha bytes, one row at a time,
// for luma and for chroma at half the matte's resolution. The plane functions check their
// arguments, ask the processor record which row set fits, and walk the rows by stride with the
// chosen function pointer. Rows come as plain C, SSSE3 and AVX2 versions; a wider one does whole
// blocks and hands the remainder down, ending in AlphaBlendPixel. The vector arithmetic must stay
// equal to AlphaBlendPixel, or a pixel's value would depend on its position in the row and on the
// processor.
#define VQ_SSSE3 __attribute__((target("ssse3")))
// The attribute lets single functions use the instruction set while the rest of the file keeps the
// build's baseline. Such a function must run only after the processor check in WidestRows, since
// an unsupported instruction ends in a fault.
#define VQ_AVX2 __attribute__((target("avx2")))

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// a (f - 128) + (255 - a)(b - 128) + 32895, shifted right by 8: the same
// number as the formula. The pairs (a, 255 - a) are unsigned and the pairs
// (f - 128, b - 128) signed, so one multiply-add per 8 outputs gives the sum,
// which lies in [-32640, 32640] and, with the bias, in [255, 65535]: a
// logical shift and an unsigned pack finish it.
VQ_SSSE3 inline __m128i Blend16(__m128i f, __m128i b, __m128i a) {
  const __m128i k80 = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  // 0x807F is 32895, negative as a short, but the 16-bit addition wraps, so the bits are those of
  // the unsigned sum. Of the 32895, 32640 undoes the two -128 shifts (255 * 128) and the other 255
  // makes the ends exact: alpha 255 returns f and alpha 0 returns b.
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x807F));
  // Flipping all bits of a byte gives 255 - a without a subtraction.
  const __m128i ia = _mm_xor_si128(a, ones);
  // Flipping the top bit turns 0..255 into the signed bytes -128..127, that is f - 128; the
  // multiply-add needs its second operand signed.
  const __m128i fs = _mm_xor_si128(f, k80);
  const __m128i bs = _mm_xor_si128(b, k80);
  // Interleaving puts a next to 255 - a and f next to b, so each 16-bit result is one complete
  // pixel. With f = 200, b = 100, a = 64: 64 * 72 + 191 * -28 = -740, plus 32895 is 32155, and
  // shifted right by 8 gives 125.
  __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, ia), _mm_unpacklo_epi8(fs, bs));
  __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, ia), _mm_unpackhi_epi8(fs, bs));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, bias), 8);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, bias), 8);
  return _mm_packus_epi16(lo, hi);
}

// The same on 32 bytes; unpacking and packing both work per 128-bit lane,
// so the bytes come out in their order.
VQ_AVX2 inline __m256i Blend32(__m256i f, __m256i b, __m256i a) {
  const __m256i k80 = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x807F));
  const __m256i ia = _mm256_xor_si256(a, ones);
  const __m256i fs = _mm256_xor_si256(f, k80);
  const __m256i bs = _mm256_xor_si256(b, k80);
  __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, ia), _mm256_unpacklo_epi8(fs, bs));
  __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, ia), _mm256_unpackhi_epi8(fs, bs));
  lo = _mm256_srli_epi16(_mm256_add_epi16(lo, bias), 8);
  hi = _mm256_srli_epi16(_mm256_add_epi16(hi, bias), 8);
  return _mm256_packus_epi16(lo, hi);
}

// Takes absolute indices, so callers pass the unshifted row pointers and the count already done in
// from. Nothing happens when from >= n.
inline void BlendTail(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst,
                      ptrdiff_t from, ptrdiff_t n) {
  for (ptrdiff_t i = from; i < n; ++i) dst[i] = AlphaBlendPixel(fg[i], bg[i], alpha[i]);
}

inline void BlendTailHalf(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                          uint8_t* dst, ptrdiff_t from, ptrdiff_t n) {
  // Sample i covers matte columns 2i and 2i + 1 and takes the second: sample 3 reads column 7. The
  // row must therefore have 2n matte bytes.
  for (ptrdiff_t i = from; i < n; ++i) dst[i] = AlphaBlendPixel(fg[i], bg[i], alpha[2 * i + 1]);
}

// The widest rows the processor record reports, chosen at every call so that
// its test override reaches them. The AVX2 rows finish with the SSSE3 rows,
// so they need both features.
enum class RowSet { kC, kSsse3, kAvx2 };

RowSet WidestRows() {
  // SSSE3 is asked first, so a record with AVX2 but without SSSE3 still gives the C rows.
  if (!cpuHasSsse3()) return RowSet::kC;
  return cpuHasAvx2() ? RowSet::kAvx2 : RowSet::kSsse3;
}

// Both rows have the same signature but not the same appetite for alpha: for n outputs full reads
// n matte bytes, half reads 2n.
struct RowTable {
  AlphaBlendRowFn full;
  AlphaBlendRowFn half;
};

RowTable Rows() {
  switch (WidestRows()) {
    case RowSet::kAvx2: return {AlphaBlendRow_AVX2, AlphaBlendRowHalfAlpha_AVX2};
    case RowSet::kSsse3: return {AlphaBlendRow_SSSE3, AlphaBlendRowHalfAlpha_SSSE3};
    case RowSet::kC: break;
  }
  return {AlphaBlendRow_C, AlphaBlendRowHalfAlpha_C};
}

AlphaBlendPairRowFn PairRow() {
  switch (WidestRows()) {
    case RowSet::kAvx2: return AlphaBlendRowPairHalfAlpha_AVX2;
    case RowSet::kSsse3: return AlphaBlendRowPairHalfAlpha_SSSE3;
    case RowSet::kC: break;
  }
  return AlphaBlendRowPairHalfAlpha_C;
}

bool PlaneArgsValid(const void* fg, const void* bg, const void* alpha, const void* dst, int width,
                    int height) {
  // Strides are not looked at. They are only multiplied as signed offsets, so a negative stride
  // walks a plane upwards from the row its pointer names.
  return fg && bg && alpha && dst && width > 0 && height > 0;
}

// Chroma rows of a matte `luma_width` columns wide: the first luma_width / 2
// samples take the odd matte columns; an odd luma width leaves one more
// sample, whose 2 x 2 block has only the last matte column.
void BlendChroma(const uint8_t* fg, int fg_stride, const uint8_t* bg, int bg_stride,
                 const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                 int chroma_width, int chroma_height, int luma_width) {
  // Chosen once for the plane, so all its rows run the same code and the processor record is not
  // read for every row.
  const AlphaBlendRowFn half = Rows().half;
  // The smaller of the two limits keeps the row inside both the matte and the chroma plane. A luma
  // width of 5 with 3 chroma samples gives 2 paired samples, which take columns 1 and 3.
  const int paired = luma_width / 2 < chroma_width ? luma_width / 2 : chroma_width;
  for (int j = 0; j < chroma_height; ++j) {
    const uint8_t* f = fg + static_cast<ptrdiff_t>(j) * fg_stride;
    const uint8_t* b = bg + static_cast<ptrdiff_t>(j) * bg_stride;
    // Of the two matte rows a chroma row covers, the upper one is used; chroma row 3 reads matte
    // row 6.
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(2 * j) * alpha_stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(j) * dst_stride;
    if (paired > 0) half(f, b, a, d, paired);
    // Continuing the example of width 5, sample 2 would need column 5, which is past the row's
    // end, so it takes column 4.
    for (int i = paired; i < chroma_width; ++i) d[i] = AlphaBlendPixel(f[i], b[i], a[luma_width - 1]);
  }
}

}  // namespace

// U and V of one chroma row together: the matte bytes are loaded and picked
// once for both planes.
void AlphaBlendRowPairHalfAlpha_C(const uint8_t* fu, const uint8_t* bu, uint8_t* du, const uint8_t* fv,
               const uint8_t* bv, uint8_t* dv, const uint8_t* alpha, int n) {
  BlendTailHalf(fu, bu, alpha, du, 0, n);
  BlendTailHalf(fv, bv, alpha, dv, 0, n);
}

VQ_SSSE3 void AlphaBlendRowPairHalfAlpha_SSSE3(const uint8_t* fu, const uint8_t* bu, uint8_t* du, const uint8_t* fv,
                            const uint8_t* bv, uint8_t* dv, const uint8_t* alpha, int n) {
  // Rounds n down to a multiple of 16: 37 gives 32 and leaves 5 for the tail. The test for n > 0
  // matters because -5 & ~15 is -16, and the tail loop would then run from -16 and write in front
  // of the buffers.
  const ptrdiff_t whole = n > 0 ? (n & ~15) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 16) {
    // In little-endian order the odd matte column is the high byte of each 16-bit word, so the
    // shift leaves just that byte, as a value of at most 255.
    const __m128i a0 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i)), 8);
    const __m128i a1 =
        _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i + 16)), 8);
    // No word exceeds 255, so the pack's saturation changes nothing; a0 supplies the alphas of
    // samples 0 to 7 of the block and a1 those of 8 to 15.
    const __m128i a = _mm_packus_epi16(a0, a1);
    const __m128i u = Blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fu + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(bu + i)), a);
    const __m128i v = Blend16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fv + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(bv + i)), a);
    // Both results are computed before either is stored, so a destination may be the very same row
    // as its foreground or background. A destination shifted against a source would overwrite
    // bytes still to be read.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(du + i), u);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dv + i), v);
  }
  BlendTailHalf(fu, bu, alpha, du, whole, n);
  BlendTailHalf(fv, bv, alpha, dv, whole, n);
}

VQ_AVX2 void AlphaBlendRowPairHalfAlpha_AVX2(const uint8_t* fu, const uint8_t* bu, uint8_t* du, const uint8_t* fv,
                          const uint8_t* bv, uint8_t* dv, const uint8_t* alpha, int n) {
  const ptrdiff_t whole = n > 0 ? (n & ~31) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i a0 =
        _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i)), 8);
    const __m256i a1 =
        _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i + 32)), 8);
    // The pack leaves the alphas in the order 0-7, 16-23, 8-15, 24-31, because it works per
    // 128-bit lane. Without the permutation, samples 8 to 15 would be blended with the alphas of
    // samples 16 to 23.
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packus_epi16(a0, a1), 0xD8);
    const __m256i u = Blend32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fu + i)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bu + i)), a);
    const __m256i v = Blend32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fv + i)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bv + i)), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(du + i), u);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dv + i), v);
  }
  // At most 31 samples are left. For n = 60 the loop does 32, the SSSE3 row 16 and the formula 12.
  if (n > whole) {
    // The plane pointers move by whole but the matte by twice that, as each sample uses two matte
    // bytes.
    AlphaBlendRowPairHalfAlpha_SSSE3(fu + whole, bu + whole, du + whole, fv + whole, bv + whole, dv + whole,
                  alpha + 2 * whole, n - static_cast<int>(whole));
  }
}

void AlphaBlendRowPairHalfAlpha(const uint8_t* fu, const uint8_t* bu, uint8_t* du,
                                const uint8_t* fv, const uint8_t* bv, uint8_t* dv,
                                const uint8_t* alpha, int n) {
  // The first call picks the row function and the second runs it. The choice is repeated for each
  // row, which is why AlphaBlendI420 fetches the pointer itself before its loop.
  if (n > 0) PairRow()(fu, bu, du, fv, bv, dv, alpha, n);
}

void AlphaBlendRow_C(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst,
                     int n) {
  BlendTail(fg, bg, alpha, dst, 0, n);
}

void AlphaBlendRowHalfAlpha_C(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                              uint8_t* dst, int n) {
  BlendTailHalf(fg, bg, alpha, dst, 0, n);
}

VQ_SSSE3 void AlphaBlendRow_SSSE3(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                  uint8_t* dst, int n) {
  const ptrdiff_t whole = n > 0 ? (n & ~15) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 16) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fg + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bg + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Blend16(f, b, a));
  }
  // The tail starts at whole with the original pointers; moving them as well would skip pixels.
  BlendTail(fg, bg, alpha, dst, whole, n);
}

VQ_SSSE3 void AlphaBlendRowHalfAlpha_SSSE3(const uint8_t* fg, const uint8_t* bg,
                                           const uint8_t* alpha, uint8_t* dst, int n) {
  const ptrdiff_t whole = n > 0 ? (n & ~15) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 16) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fg + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bg + i));
    // The odd bytes of 32 matte bytes: the high byte of each 16-bit pair.
    const __m128i a0 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i)), 8);
    const __m128i a1 =
        _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 2 * i + 16)), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Blend16(f, b, _mm_packus_epi16(a0, a1)));
  }
  BlendTailHalf(fg, bg, alpha, dst, whole, n);
}

// 32 bytes a step, then one SSSE3 step of 16 when it fits, then the formula.
VQ_AVX2 void AlphaBlendRow_AVX2(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                uint8_t* dst, int n) {
  // The guard against negative n serves the same purpose as in the SSSE3 rows, here with blocks of
  // 32.
  const ptrdiff_t whole = n > 0 ? (n & ~31) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fg + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bg + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), Blend32(f, b, a));
  }
  // For n = 50 the loop does 32 pixels and passes on 18, which become one step of 16 and 2 single
  // pixels.
  if (n > whole) AlphaBlendRow_SSSE3(fg + whole, bg + whole, alpha + whole, dst + whole, n - static_cast<int>(whole));
}

VQ_AVX2 void AlphaBlendRowHalfAlpha_AVX2(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                         uint8_t* dst, int n) {
  const ptrdiff_t whole = n > 0 ? (n & ~31) : 0;
  for (ptrdiff_t i = 0; i < whole; i += 32) {
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fg + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bg + i));
    const __m256i a0 =
        _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i)), 8);
    const __m256i a1 =
        _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + 2 * i + 32)), 8);
    // packus works per lane: 64-bit quarters 0, 2, 1, 3 put them in order.
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packus_epi16(a0, a1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), Blend32(f, b, a));
  }
  if (n > whole) {
    // The matte pointer advances two bytes for each finished sample, which keeps sample i on
    // column 2i + 1 in the handed-over part.
    AlphaBlendRowHalfAlpha_SSSE3(fg + whole, bg + whole, alpha + 2 * whole, dst + whole,
                                 n - static_cast<int>(whole));
  }
}

void AlphaBlendRow(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst, int n) {
  if (n > 0) Rows().full(fg, bg, alpha, dst, n);
}

void AlphaBlendRowHalfAlpha(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                            uint8_t* dst, int n) {
  if (n > 0) Rows().half(fg, bg, alpha, dst, n);
}

// Any non-zero half selects the half-alpha row. A caller that keeps the pointer also keeps the
// choice: a later change of the processor record does not reach it.
AlphaBlendRowFn SelectAlphaBlendRow(int half) { return half ? Rows().half : Rows().full; }

int AlphaBlendPlane(const uint8_t* fg, int fg_stride, const uint8_t* bg, int bg_stride,
                    const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride, int width,
                    int height) {
  if (!PlaneArgsValid(fg, bg, alpha, dst, width, height)) return -1;
  const AlphaBlendRowFn row = Rows().full;
  // When all four planes have no padding, the plane is one long row, so there is a single call and
  // at most one tail. The product is formed in 64 bits because the row length is an int; a larger
  // plane goes through the loop below, row by row.
  if (fg_stride == width && bg_stride == width && alpha_stride == width && dst_stride == width &&
      static_cast<int64_t>(width) * height <= INT_MAX) {
    row(fg, bg, alpha, dst, width * height);
    return 0;
  }
  for (int r = 0; r < height; ++r) {
    // Offsets are computed as ptrdiff_t, since row times stride can exceed an int in a large
    // plane. Bytes between width and the stride are neither read nor written.
    row(fg + static_cast<ptrdiff_t>(r) * fg_stride, bg + static_cast<ptrdiff_t>(r) * bg_stride,
        alpha + static_cast<ptrdiff_t>(r) * alpha_stride,
        dst + static_cast<ptrdiff_t>(r) * dst_stride, width);
  }
  return 0;
}

int AlphaBlendChromaPlane(const uint8_t* fg, int fg_stride, const uint8_t* bg, int bg_stride,
                          const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                          int width, int height) {
  if (!PlaneArgsValid(fg, bg, alpha, dst, width, height)) return -1;
  // Here width counts chroma samples, and the matte width passed on is twice that, which must
  // still fit an int.
  if (width > INT_MAX / 2) return -1;
  // With a matte of exactly 2 * width columns, every sample has its own odd column. The matte
  // needs rows up to 2 * (height - 1).
  BlendChroma(fg, fg_stride, bg, bg_stride, alpha, alpha_stride, dst, dst_stride, width, height,
              2 * width);
  return 0;
}

int AlphaBlendI420(const uint8_t* fg_y, int fg_stride_y, const uint8_t* fg_u, int fg_stride_u,
                   const uint8_t* fg_v, int fg_stride_v, const uint8_t* bg_y, int bg_stride_y,
                   const uint8_t* bg_u, int bg_stride_u, const uint8_t* bg_v, int bg_stride_v,
                   const uint8_t* alpha, int alpha_stride, uint8_t* dst_y, int dst_stride_y,
                   uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                   int height) {
  // All ten pointers and both sizes are checked before the first write, so a refused call leaves
  // the destination untouched.
  if (!fg_y || !fg_u || !fg_v || !bg_y || !bg_u || !bg_v || !alpha || !dst_y || !dst_u || !dst_v ||
      width <= 0 || height <= 0) {
    return -1;
  }
  // The result can be ignored: the plane function refuses only null pointers and sizes that were
  // ruled out just above.
  AlphaBlendPlane(fg_y, fg_stride_y, bg_y, bg_stride_y, alpha, alpha_stride, dst_y, dst_stride_y,
                  width, height);
  // Chroma: (width + 1) / 2 x (height + 1) / 2 samples of U and V, row by
  // row together; sample i takes matte column 2i + 1 of row 2j, and the last
  // sample of an odd width the last matte column.
  const int cw = width / 2 + (width & 1);
  // Written this way because height + 1 would overflow at the largest int. A height of 5 gives 3
  // chroma rows, the last one reading matte row 4, so the matte is never read below its last row.
  const int ch = height / 2 + (height & 1);
  const int paired = width / 2;
  const AlphaBlendPairRowFn pair = PairRow();
  for (int j = 0; j < ch; ++j) {
    const uint8_t* fu = fg_u + static_cast<ptrdiff_t>(j) * fg_stride_u;
    const uint8_t* bu = bg_u + static_cast<ptrdiff_t>(j) * bg_stride_u;
    uint8_t* du = dst_u + static_cast<ptrdiff_t>(j) * dst_stride_u;
    const uint8_t* fv = fg_v + static_cast<ptrdiff_t>(j) * fg_stride_v;
    const uint8_t* bv = bg_v + static_cast<ptrdiff_t>(j) * bg_stride_v;
    uint8_t* dv = dst_v + static_cast<ptrdiff_t>(j) * dst_stride_v;
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(2 * j) * alpha_stride;
    // A width of 1 has no pair at all, and its single chroma sample is handled below with matte
    // column 0.
    if (paired > 0) pair(fu, bu, du, fv, bv, dv, a, paired);
    // True just for an odd width, and then exactly one sample is left. At width 5 it is sample 2,
    // which takes matte column 4 for both U and V.
    if (cw > paired) {
      du[paired] = AlphaBlendPixel(fu[paired], bu[paired], a[width - 1]);
      dv[paired] = AlphaBlendPixel(fv[paired], bv[paired], a[width - 1]);
    }
  }
  return 0;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
