// Colour-conversion rows that no conversion code uses (ConvertRowsExtra.h).
#include "image/ConvertRowsExtra.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Lets a single function use SSSE3 intrinsics without building the whole program for SSSE3. A
// function marked with it must run only on a processor that has SSSE3; elsewhere it stops with an
// illegal instruction.
#define VQ_SSSE3 __attribute__((target("ssse3")))

namespace {

// Brings out-of-range results to 0 or 255, which is what _mm_packus_epi16 does to 16-bit lanes in
// the vector rows.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The reference switch wins over the width. Otherwise a width that divides evenly gets the vector
// row and any other gets the row with a tail: for a block of 8, width 24 gives kRowVector and
// width 20 gives kRowAny. Width 0 counts as a multiple, and the vector loops then do nothing.
inline RowForm FormFor(int width, int block) {
  if (ReferenceRowsOn()) return kRowReference;
  return width % block == 0 ? kRowVector : kRowAny;
}

template <typename Fn, size_t N>
Fn Pick(const Fn (&table)[N][3], int index, RowForm form) {
  // Both index and form come from enum values used directly as subscripts, so they are checked
  // first. A value outside the table gives a null pointer, which the caller has to test for before
  // calling it.
  if (index < 0 || index >= static_cast<int>(N) || form < kRowVector || form > kRowReference) {
    return nullptr;
  }
  return table[index][form];
}

// ------------------------------------------------------ NV12 / NV21 rows

// 8 pixels a step: 4 chroma pairs, each used for two pixels. The luma term
// is added to (bias - weighted chroma) with signed saturation, as in
// YuvToPackedRow: a plain 16-bit add would wrap for bright pixels with a
// large U (B = y1 + 128 U - 17544 reaches 34092) and turn them black.
template <int Order>
VQ_SSSE3 void NvToPackedVector(const uint8_t* y, const uint8_t* uv, uint8_t* dst,
                               const YuvToRgbCoefficients* c, int width) {
  const __m128i wb = _mm_load_si128(reinterpret_cast<const __m128i*>(c->b_weights));
  const __m128i wg = _mm_load_si128(reinterpret_cast<const __m128i*>(c->g_weights));
  const __m128i wr = _mm_load_si128(reinterpret_cast<const __m128i*>(c->r_weights));
  const __m128i bias_b = _mm_load_si128(reinterpret_cast<const __m128i*>(c->b_bias));
  const __m128i bias_g = _mm_load_si128(reinterpret_cast<const __m128i*>(c->g_bias));
  const __m128i bias_r = _mm_load_si128(reinterpret_cast<const __m128i*>(c->r_bias));
  const __m128i gain = _mm_load_si128(reinterpret_cast<const __m128i*>(c->luma_gain));
  const __m128i ff = _mm_set1_epi8(-1);
  const __m128i to_uv = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  // Chroma is indexed by i as well, because 8 pixels use 4 pairs, which is 8 bytes, the same count
  // as their luma. The width must be a multiple of 8: each step writes a full 32 bytes.
  for (ptrdiff_t i = 0; i < width; i += 8) {
    __m128i pairs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + i));
    if (Order == kChromaVU) pairs = _mm_shuffle_epi8(pairs, to_uv);
    // Doubles each 16-bit pair, so that pixels 0 and 1 both see pair 0, pixels 2 and 3 see pair 1,
    // and so on.
    const __m128i uv2 = _mm_unpacklo_epi16(pairs, pairs);
    __m128i yy = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i));
    // Unpacking a byte with itself makes y * 257, which spreads 0..255 over 0..65535. The high
    // half of the product with gain is then (y * 257 * gain) >> 16, the same value as y1 in the
    // reference row.
    yy = _mm_mulhi_epu16(_mm_unpacklo_epi8(yy, yy), gain);
    // _mm_maddubs_epi16 takes its first operand as unsigned and its second as signed, so the
    // chroma bytes must come first and the weights second.
    __m128i b = _mm_sub_epi16(bias_b, _mm_maddubs_epi16(uv2, wb));
    __m128i g = _mm_sub_epi16(bias_g, _mm_maddubs_epi16(uv2, wg));
    __m128i r = _mm_sub_epi16(bias_r, _mm_maddubs_epi16(uv2, wr));
    // The sums carry 6 fractional bits. Saturation does not alter the final byte: 34092 is held at
    // 32767, which shifts to 511 and packs to 255, just as 34092 >> 6 = 532 would.
    b = _mm_srai_epi16(_mm_adds_epi16(b, yy), 6);
    g = _mm_srai_epi16(_mm_adds_epi16(g, yy), 6);
    r = _mm_srai_epi16(_mm_adds_epi16(r, yy), 6);
    // Interleaving B with G and R with 255 as bytes, then the two results as 16-bit units, yields
    // B, G, R, 255 for each pixel in order.
    const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), _mm_packus_epi16(g, g));
    const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), ff);
    uint8_t* d = dst + i * 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(bg, ra));
  }
}

template <int Order>
void NvToPackedAny(const uint8_t* y, const uint8_t* uv, uint8_t* dst, const YuvToRgbCoefficients* c,
                   int width) {
  // The mask rounds down to whole blocks and relies on the block being a power of two. With a
  // block of 8, width 21 splits into 16 direct pixels and a rest of 5.
  const int whole = width & ~(kNvToPackedBlock - 1);
  if (whole > 0) NvToPackedVector<Order>(y, uv, dst, c, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // The tail runs through the vector row on stack buffers, so nothing is read or written past the
  // ends of the caller's rows. Luma sits at offset 0 and chroma at offset 64; a rest of 5 needs 3
  // pairs, or 6 chroma bytes. Only the first rest pixels of out are copied back.
  alignas(16) uint8_t in[192] = {};
  alignas(16) uint8_t out[128];
  const int pairs = (rest + 1) / 2;
  std::memcpy(in, y + whole, static_cast<size_t>(rest));
  std::memcpy(in + 64, uv + whole, 2 * static_cast<size_t>(pairs));
  if (rest & 1) {  // the last pair once more, for the pixel after the row's end
    in[64 + 2 * pairs] = in[64 + 2 * pairs - 2];
    in[64 + 2 * pairs + 1] = in[64 + 2 * pairs - 1];
  }
  NvToPackedVector<Order>(in, in + 64, out, c, kNvToPackedBlock);
  std::memcpy(dst + static_cast<ptrdiff_t>(whole) * 4, out, static_cast<size_t>(rest) * 4);
}

// One pixel at a time in plain int arithmetic, giving the vector row's results as long as that
// row's 16-bit chroma sums and bias differences stay in range. Only the first two weights and the
// first bias and gain are read, so the arrays in c must repeat those values across the vector.
template <int Order>
void NvToPackedReference(const uint8_t* y, const uint8_t* uv, uint8_t* dst,
                         const YuvToRgbCoefficients* c, int width) {
  const int ub = c->b_weights[0], vb = c->b_weights[1];
  const int ug = c->g_weights[0], vg = c->g_weights[1];
  const int ur = c->r_weights[0], vr = c->r_weights[1];
  const int bb = c->b_bias[0], bg = c->g_bias[0], br = c->r_bias[0];
  const uint32_t gain = static_cast<uint32_t>(c->luma_gain[0]);
  for (ptrdiff_t i = 0; i < width; ++i) {
    // The integer division makes neighbours share a pair: pixels 4 and 5 both read bytes 4 and 5.
    const uint8_t* pair = uv + 2 * (i / 2);
    const int U = Order == kChromaUV ? pair[0] : pair[1];
    const int V = Order == kChromaUV ? pair[1] : pair[0];
    // The unsigned constant keeps the product in 32-bit unsigned arithmetic. y * 257 is at most
    // 65535, so a gain of up to 65535 cannot overflow it.
    const int y1 = static_cast<int>((y[i] * 257u * gain) >> 16);
    uint8_t* d = dst + i * 4;
    d[0] = Clamp255((y1 + bb - (ub * U + vb * V)) >> 6);
    d[1] = Clamp255((y1 + bg - (ug * U + vg * V)) >> 6);
    d[2] = Clamp255((y1 + br - (ur * U + vr * V)) >> 6);
    d[3] = 255;
  }
}

// ------------------------------------------------------------ RAW to RGB24

// Shuffle masks for 16 pixels (48 bytes, three vectors in, three out):
// mask[out][in] takes the bytes of output vector `out` that come from input
// vector `in`; byte j of the output is byte 3 (j / 3) + 2 - j % 3 of the input.
struct RawToRgb24Masks {
  // Each mask is 16 bytes long, so aligning the whole object to 16 also aligns each of the nine
  // for _mm_load_si128.
  int8_t m[3][3][16];
};
constexpr RawToRgb24Masks MakeRawToRgb24Masks() {
  RawToRgb24Masks t{};
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      for (int i = 0; i < 16; ++i) {
        const int j = 16 * out + i;
        const int s = 3 * (j / 3) + 2 - j % 3;
        // A negative selector makes _mm_shuffle_epi8 write zero, leaving that byte to another
        // input vector. For example, output byte 15 comes from input byte 3 * 5 + 2 - 0 = 17, so
        // only mask[0][1] has a real index there, which is 1; mask[0][0] and mask[0][2] hold -128.
        t.m[out][in][i] = static_cast<int8_t>(s / 16 == in ? s % 16 : -128);
      }
    }
  }
  return t;
}
alignas(16) constexpr RawToRgb24Masks kRawToRgb24Masks = MakeRawToRgb24Masks();

VQ_SSSE3 void RawToRgb24Vector(const uint8_t* src, uint8_t* dst, int width) {
  __m128i mask[3][3];
  for (int o = 0; o < 3; ++o) {
    for (int k = 0; k < 3; ++k) mask[o][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(kRawToRgb24Masks.m[o][k]));
  }
  for (ptrdiff_t i = 0; i < width; i += 16) {
    const uint8_t* s = src + i * 3;
    // All 48 input bytes are loaded before the first store. Pixels straddle the vector borders, so
    // this order is what lets src and dst be the same row.
    const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32))};
    uint8_t* d = dst + i * 3;
    for (int o = 0; o < 3; ++o) {
      // Each output byte is selected by exactly one of the three masks and is zero in the other
      // two, so OR merges them without mixing values.
      const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v[0], mask[o][0]), _mm_shuffle_epi8(v[1], mask[o][1])),
                                       _mm_shuffle_epi8(v[2], mask[o][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * o), out);
    }
  }
}

void RawToRgb24Any(const uint8_t* src, uint8_t* dst, int width) {
  const int whole = width & ~(kRawToRgb24Block - 1);
  if (whole > 0) RawToRgb24Vector(src, dst, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // One block reads and writes 48 bytes whatever the rest is. The zero fill gives the unused
  // pixels defined values, and their output is dropped.
  alignas(16) uint8_t in[128] = {};
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * 3, static_cast<size_t>(rest) * 3);
  RawToRgb24Vector(in, out, kRawToRgb24Block);
  std::memcpy(dst + static_cast<ptrdiff_t>(whole) * 3, out, static_cast<size_t>(rest) * 3);
}

void RawToRgb24Reference(const uint8_t* src, uint8_t* dst, int width) {
  for (ptrdiff_t i = 0; i < width; ++i) {
    const uint8_t* p = src + i * 3;
    uint8_t* d = dst + i * 3;
    // The three bytes are read before any is written, so converting a row in place works here too.
    const uint8_t a = p[0], b = p[1], c = p[2];
    d[0] = c;
    d[1] = b;
    d[2] = a;
  }
}

// ---------------------------------------- 3-byte to 4-byte, 32 pixels a step

template <int K>
VQ_SSSE3 void WidenVector(const uint8_t* src, uint8_t* dst, int width) {
  const __m128i m = K == kWidenRGB24ToARGB
                        ? _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128)
                        : _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (ptrdiff_t i = 0; i < width; i += 32) {
    const uint8_t* s = src + i * 3;
    __m128i v[6];
    for (int k = 0; k < 6; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    __m128i q[8];
    // Each half turns 48 bytes into four vectors whose low 12 bytes hold four whole pixels. They
    // start at bytes 0, 12, 24 and 36, so the middle two are joined from neighbouring loads; the
    // shuffle ignores the top 4 bytes.
    for (int h = 0; h < 2; ++h) {
      const __m128i a = v[3 * h], b = v[3 * h + 1], c = v[3 * h + 2];
      q[4 * h] = a;
      q[4 * h + 1] = _mm_alignr_epi8(b, a, 12);
      q[4 * h + 2] = _mm_alignr_epi8(c, b, 8);
      q[4 * h + 3] = _mm_srli_si128(c, 4);
    }
    uint8_t* d = dst + i * 4;
    for (int k = 0; k < 8; ++k) {
      // The shuffle leaves every fourth byte zero, so OR with alpha sets it to exactly 255 and
      // keeps the colours.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), _mm_or_si128(_mm_shuffle_epi8(q[k], m), alpha));
    }
  }
}

template <int K>
void WidenAny(const uint8_t* src, uint8_t* dst, int width) {
  const int whole = width & ~(kWidenBlock - 1);
  if (whole > 0) WidenVector<K>(src, dst, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[128] = {};
  // One 32-pixel step writes 32 * 4 = 128 bytes, which fills this buffer completely. A larger step
  // would need a larger buffer.
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * 3, static_cast<size_t>(rest) * 3);
  WidenVector<K>(in, out, kWidenBlock);
  std::memcpy(dst + static_cast<ptrdiff_t>(whole) * 4, out, static_cast<size_t>(rest) * 4);
}

template <int K>
void WidenReference(const uint8_t* src, uint8_t* dst, int width) {
  for (ptrdiff_t i = 0; i < width; ++i) {
    const uint8_t* p = src + i * 3;
    uint8_t* d = dst + i * 4;
    const uint8_t a = p[0], b = p[1], c = p[2];
    d[0] = K == kWidenRGB24ToARGB ? a : c;
    d[1] = b;
    d[2] = K == kWidenRGB24ToARGB ? c : a;
    d[3] = 255;
  }
}

// --------------------------------------- RAW to Y and U,V through B,G,R,255

constexpr int kStageChunk = 64;  // pixels staged at a time (a multiple of 16)

// Vector form: widths a multiple of 16; the RAW pixels are widened to
// B,G,R,255 on the stack, then the ARGB vector row runs on them.
void RawToYStagedVector(const uint8_t* src, uint8_t* dst_y, int width) {
  const SwizzleRowFn widen = SwizzleRowForm(kSwizzleRAWToARGB, kRowVector);
  const ToYRowFn to_y = ToYRowForm(kLayoutARGB, kRowVector);
  alignas(16) uint8_t stage[kStageChunk * 4];
  for (int i = 0; i < width; i += kStageChunk) {
    const int n = std::min(kStageChunk, width - i);
    widen(src + static_cast<ptrdiff_t>(i) * 3, stage, n);
    to_y(stage, dst_y + i, n);
  }
}

void RawToUVStagedVector(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u, uint8_t* dst_v,
                         int width) {
  const SwizzleRowFn widen = SwizzleRowForm(kSwizzleRAWToARGB, kRowVector);
  const ToUVRowFn to_uv = ToUVRowForm(kLayoutARGB, kRowVector);
  alignas(16) uint8_t stage[2][kStageChunk * 4];
  for (int i = 0; i < width; i += kStageChunk) {
    const int n = std::min(kStageChunk, width - i);
    const uint8_t* s = src + static_cast<ptrdiff_t>(i) * 3;
    widen(s, stage[0], n);
    widen(s + src_stride, stage[1], n);
    // The staged rows lie apart by the size of one stage row, not by src_stride, so their own
    // distance is passed as the stride. Chroma advances half as fast as the pixels: the chunk at
    // pixel 64 writes from sample 32.
    to_uv(stage[0], stage[1] - stage[0], dst_u + i / 2, dst_v + i / 2, n);
  }
}

void RawToYStagedAny(const uint8_t* src, uint8_t* dst_y, int width) {
  const int whole = width & ~(kRawStagedBlock - 1);
  if (whole > 0) RawToYStagedVector(src, dst_y, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[128] = {};
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * 3, static_cast<size_t>(rest) * 3);
  RawToYStagedVector(in, out, kRawStagedBlock);
  std::memcpy(dst_y + whole, out, static_cast<size_t>(rest));
}

void RawToUVStagedAny(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u, uint8_t* dst_v,
                      int width) {
  const int whole = width & ~(kRawStagedBlock - 1);
  if (whole > 0) RawToUVStagedVector(src, src_stride, dst_u, dst_v, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[2][128] = {};
  alignas(16) uint8_t out_u[16], out_v[16];
  const uint8_t* s0 = src + static_cast<ptrdiff_t>(whole) * 3;
  const size_t bytes = static_cast<size_t>(rest) * 3;
  std::memcpy(in[0], s0, bytes);
  std::memcpy(in[1], s0 + src_stride, bytes);
  // With an odd rest the last chroma sample covers one real column and one beyond the row.
  // Repeating the last pixel in both rows keeps the zero fill from being mixed into that sample.
  if (rest & 1) {
    std::memcpy(in[0] + bytes, in[0] + bytes - 3, 3);
    std::memcpy(in[1] + bytes, in[1] + bytes - 3, 3);
  }
  RawToUVStagedVector(in[0], 128, out_u, out_v, kRawStagedBlock);
  // The count rounds up so that an odd last column still gets its sample: a rest of 5 copies 3.
  // whole is a multiple of the block, so whole / 2 is exact.
  std::memcpy(dst_u + whole / 2, out_u, static_cast<size_t>((rest + 1) / 2));
  std::memcpy(dst_v + whole / 2, out_v, static_cast<size_t>((rest + 1) / 2));
}

// The reference forms are those of RAW: staging does not change the numbers.
void RawToYStagedReference(const uint8_t* src, uint8_t* dst_y, int width) {
  ToYRowForm(kLayoutRAW, kRowReference)(src, dst_y, width);
}
void RawToUVStagedReference(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u, uint8_t* dst_v,
                            int width) {
  ToUVRowForm(kLayoutRAW, kRowReference)(src, src_stride, dst_u, dst_v, width);
}

// -------------------------------------------------- caller-weighted ToYRow

inline int32_t PackWeights(const int8_t weights[4]) {
  uint32_t w = 0;
  // Going through uint8_t stops a negative weight from sign-extending over the bytes above it: {1,
  // -1, 0, 0} packs to 0x0000FF01. weights[0] ends up in the lowest byte, which lines up with byte
  // 0 of each pixel on x86.
  for (int k = 0; k < 4; ++k) w |= static_cast<uint32_t>(static_cast<uint8_t>(weights[k])) << (8 * k);
  return static_cast<int32_t>(w);
}

VQ_SSSE3 void ToYRowWeightedVector(const uint8_t* src, uint8_t* dst_y, const int8_t weights[4], int width) {
  const __m128i w = _mm_set1_epi32(PackWeights(weights));
  const __m128i k16 = _mm_set1_epi8(16);
  for (ptrdiff_t i = 0; i < width; i += 16) {
    const uint8_t* s = src + i * 4;
    __m128i q[4];
    for (int k = 0; k < 4; ++k) q[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    // _mm_maddubs_epi16 forms two saturated sums per pixel and _mm_hadd_epi16 adds them with
    // wrapping. The horizontal add keeps pixel order, with the first operand's four pixels in the
    // low half.
    __m128i lo = _mm_hadd_epi16(_mm_maddubs_epi16(q[0], w), _mm_maddubs_epi16(q[1], w));
    __m128i hi = _mm_hadd_epi16(_mm_maddubs_epi16(q[2], w), _mm_maddubs_epi16(q[3], w));
    // The shift is logical, so the sum is treated as unsigned and at most 511 reaches the pack.
    // With weights {13, 65, 33, 0} a white pixel gives 255 * 111 = 28305, then 221, and 237 after
    // the offset. Sums from 0 to 30719 keep the final byte add within 255.
    lo = _mm_srli_epi16(lo, 7);
    hi = _mm_srli_epi16(hi, 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_y + i), _mm_add_epi8(_mm_packus_epi16(lo, hi), k16));
  }
}

void ToYRowWeightedAny(const uint8_t* src, uint8_t* dst_y, const int8_t weights[4], int width) {
  const int whole = width & ~(kToYWeightedBlock - 1);
  if (whole > 0) ToYRowWeightedVector(src, dst_y, weights, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[128] = {};
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * 4, static_cast<size_t>(rest) * 4);
  ToYRowWeightedVector(in, out, weights, kToYWeightedBlock);
  std::memcpy(dst_y + whole, out, static_cast<size_t>(rest));
}

// Copies the saturation inside _mm_maddubs_epi16: two bytes of 255 with weights of 127 sum to
// 64770, which becomes 32767.
inline int SaturateInt16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

void ToYRowWeightedReference(const uint8_t* src, uint8_t* dst_y, const int8_t weights[4], int width) {
  for (ptrdiff_t i = 0; i < width; ++i) {
    const uint8_t* p = src + i * 4;
    const int pair0 = SaturateInt16(p[0] * weights[0] + p[1] * weights[1]);
    const int pair1 = SaturateInt16(p[2] * weights[2] + p[3] * weights[3]);
    const unsigned lane = static_cast<uint16_t>(pair0 + pair1);  // 16-bit lanes wrap
    const unsigned shifted = lane >> 7;
    // The cast drops anything above 8 bits, matching the wrapping _mm_add_epi8 in the vector row.
    dst_y[i] = static_cast<uint8_t>(std::min(shifted, 255u) + 16);
  }
}

// Columns follow the RowForm values and rows the NvChromaOrder values, since Pick uses both as
// subscripts. Reordering either enum or this table alone would return the wrong row without any
// error.
const NvToPackedRowFn kNvRows[2][3] = {
    {NvToPackedVector<kChromaUV>, NvToPackedAny<kChromaUV>, NvToPackedReference<kChromaUV>},
    {NvToPackedVector<kChromaVU>, NvToPackedAny<kChromaVU>, NvToPackedReference<kChromaVU>},
};
// A single-row table lets Pick do the form check for conversions that have no variants; their
// callers pass index 0.
const SwizzleRowFn kRawToRgb24Rows[1][3] = {{RawToRgb24Vector, RawToRgb24Any, RawToRgb24Reference}};
const SwizzleRowFn kWidenRows[2][3] = {
    {WidenVector<kWidenRGB24ToARGB>, WidenAny<kWidenRGB24ToARGB>, WidenReference<kWidenRGB24ToARGB>},
    {WidenVector<kWidenRAWToARGB>, WidenAny<kWidenRAWToARGB>, WidenReference<kWidenRAWToARGB>},
};
const ToYRowFn kRawToYStagedRows[1][3] = {{RawToYStagedVector, RawToYStagedAny, RawToYStagedReference}};
const ToUVRowFn kRawToUVStagedRows[1][3] = {{RawToUVStagedVector, RawToUVStagedAny, RawToUVStagedReference}};
const ToYRowWeightedFn kToYWeightedRows[1][3] = {
    {ToYRowWeightedVector, ToYRowWeightedAny, ToYRowWeightedReference}};

}  // namespace

// Here the caller chooses the form, so asking for kRowVector carries the duty to pass only widths
// that are multiples of the block.
NvToPackedRowFn NvToPackedRowForm(NvChromaOrder order, RowForm form) { return Pick(kNvRows, order, form); }
SwizzleRowFn RawToRgb24RowForm(RowForm form) { return Pick(kRawToRgb24Rows, 0, form); }
SwizzleRowFn WidenRowForm(WidenKind kind, RowForm form) { return Pick(kWidenRows, kind, form); }
ToYRowFn RawToYStagedRowForm(RowForm form) { return Pick(kRawToYStagedRows, 0, form); }
ToUVRowFn RawToUVStagedRowForm(RowForm form) { return Pick(kRawToUVStagedRows, 0, form); }
ToYRowWeightedFn ToYRowWeightedForm(RowForm form) { return Pick(kToYWeightedRows, 0, form); }

// The returned row suits the width given here. It must not be kept for another width, because a
// vector row chosen for 24 would overrun a row of 20.
NvToPackedRowFn SelectNvToPackedRow(NvChromaOrder order, int width) {
  return NvToPackedRowForm(order, FormFor(width, kNvToPackedBlock));
}
SwizzleRowFn SelectRawToRgb24Row(int width) { return RawToRgb24RowForm(FormFor(width, kRawToRgb24Block)); }
SwizzleRowFn SelectWidenRow(WidenKind kind, int width) { return WidenRowForm(kind, FormFor(width, kWidenBlock)); }
ToYRowFn SelectRawToYStagedRow(int width) { return RawToYStagedRowForm(FormFor(width, kRawStagedBlock)); }
ToUVRowFn SelectRawToUVStagedRow(int width) { return RawToUVStagedRowForm(FormFor(width, kRawStagedBlock)); }
ToYRowWeightedFn SelectToYRowWeighted(int width) {
  return ToYRowWeightedForm(FormFor(width, kToYWeightedBlock));
}
