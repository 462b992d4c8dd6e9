// Bicubic (Catmull-Rom) scaling in integer fixed point: the double-size path
// with fixed weights and the general plane and packed paths. Pixels beyond an
// edge repeat the edge pixel.
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/ImageRows.h"

namespace {

// Scales 8-bit images with a four-tap filter, first across each source row and then down the
// columns. The plane and packed functions keep the last four filtered rows in a ring, so
// neighbouring output rows reuse them instead of filtering again. The double-size path uses two
// constant weight sets; the general path steps through the source in 16.16 fixed point and
// computes its column weights once per image. Vector loops handle the bulk, and scalar loops with
// the same arithmetic finish what is left.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Needs n of at least 1. With n = 5, index -2 becomes 0 and index 6 becomes 4.
inline int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// 64-byte aligned heap block, freed on scope exit.
class AlignedBlock {
 public:
  // The 63 spare bytes let get() round the address up and still leave the requested size. The
  // unrounded pointer is kept because free() needs it.
  explicit AlignedBlock(size_t bytes) : raw_(static_cast<uint8_t*>(std::malloc(bytes + 63))) {}
  ~AlignedBlock() { std::free(raw_); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  uint8_t* get() const {
    if (raw_ == nullptr) return nullptr;
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw_) + 63) & ~uintptr_t{63});
  }

 private:
  uint8_t* raw_;
};

// Ring of four horizontally filtered rows keyed by (clamped) source row.
// Rows are requested in increasing order, so the slot holding the smallest
// row is never part of the window being assembled when a new row enters.
template <typename Filter>
class RowRing {
 public:
  RowRing(uint8_t* base, ptrdiff_t rowsize, int rows, Filter filter)
      : rows_(rows), filter_(filter) {
    for (int s = 0; s < 4; ++s) {
      slot_[s] = base + s * rowsize;
      // Clamped rows are never negative, so -1 marks an empty slot and also makes it the first to
      // be replaced.
      tag_[s] = -1;
    }
  }
  const uint8_t* Row(int k) {
    // Clamping before the lookup lets repeated edge rows share a slot: a window over rows -2 to 1
    // filters just rows 0 and 1.
    k = ClampIndex(k, rows_);
    int victim = 0;
    for (int s = 0; s < 4; ++s) {
      if (tag_[s] == k) return slot_[s];
      // With rows 3, 4, 5 and 6 held, a window of 4 to 7 finds the first three and puts row 7 in
      // the slot of row 3. A returned pointer is good until its slot is replaced in this way.
      if (tag_[s] < tag_[victim]) victim = s;
    }
    filter_(k, slot_[victim]);
    tag_[victim] = k;
    return slot_[victim];
  }

 private:
  uint8_t* slot_[4];
  int tag_[4];
  int rows_;
  Filter filter_;
};

// -9, 111, 29, -3 (odd samples, s = 1/4) and -3, 29, 111, -9 (even, s = 3/4).
inline uint8_t Up2Odd(int a, int b, int c, int d) { return Clamp255((-9 * a + 111 * b + 29 * c - 3 * d + 64) >> 7); }
// Both weight sets sum to 128, so a flat area keeps its value. For 0, 0, 255, 255 this gives (111
// * 255 - 9 * 255 + 64) >> 7 = 203.
inline uint8_t Up2Even(int a, int b, int c, int d) { return Clamp255((-3 * a + 29 * b + 111 * c - 9 * d + 64) >> 7); }

// (w1 a1 + w2 a2 + 64 - w0 a0 - w3 a3) >> 7 on 16-bit lanes, with the
// positive part unsigned (it can exceed 32767) and a saturating subtraction
// so that negative results clamp to 0.
inline __m128i Up2Lanes(__m128i a, __m128i b, __m128i c, __m128i d, int wa, int wb, int wc, int wd) {
  const __m128i pos = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(static_cast<int16_t>(wb))),
                                                  _mm_mullo_epi16(c, _mm_set1_epi16(static_cast<int16_t>(wc)))),
                                    _mm_set1_epi16(64));
  const __m128i neg = _mm_add_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(static_cast<int16_t>(wa))),
                                    _mm_mullo_epi16(d, _mm_set1_epi16(static_cast<int16_t>(wd))));
  // The largest positive part is 255 * 140 + 64 = 35764, which fits 16 unsigned bits; shifted by 7
  // it is 279, and the callers' saturating pack brings that down to 255.
  return _mm_srli_epi16(_mm_subs_epu16(pos, neg), 7);
}

// Vertical double-size pass over 16 samples a step: weights (wa, wb, wc, wd)
// with wa and wd negative (given as magnitudes).
void Up2Vertical(const uint8_t* const rows[4], uint8_t* dst, int length, int wa, int wb, int wc, int wd) {
  const __m128i zero = _mm_setzero_si128();
  ptrdiff_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
    const __m128i lo = Up2Lanes(_mm_unpacklo_epi8(v[0], zero), _mm_unpacklo_epi8(v[1], zero),
                                _mm_unpacklo_epi8(v[2], zero), _mm_unpacklo_epi8(v[3], zero), wa, wb, wc, wd);
    const __m128i hi = Up2Lanes(_mm_unpackhi_epi8(v[0], zero), _mm_unpackhi_epi8(v[1], zero),
                                _mm_unpackhi_epi8(v[2], zero), _mm_unpackhi_epi8(v[3], zero), wa, wb, wc, wd);
    // The pack puts the low eight results first, undoing the split made by the unpack calls, and
    // limits values above 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < length; ++i) {
    dst[i] = Clamp255((-wa * rows[0][i] + wb * rows[1][i] + wc * rows[2][i] - wd * rows[3][i] + 64) >> 7);
  }
}

}  // namespace

// Writes 2 * width bytes and needs a width of at least 1. Each source pixel yields samples a
// quarter pixel to either side of its centre.
void BicubicUp2Row(const uint8_t* src, uint8_t* dst, int width) {
  const int w = width;
  const auto p = [&](int i) { return static_cast<int>(src[ClampIndex(i, w)]); };
  // out[0] sits at -1/4: the even formula one pixel to the left.
  dst[0] = Up2Even(p(-2), p(-1), p(0), p(1));
  // Interior: i in [1, w - 3] reads p[i - 1] .. p[i + 2] without clamping;
  // out[2i + 1] and out[2i + 2], eight values of i a step.
  const __m128i zero = _mm_setzero_si128();
  int i = 1;
  // The last of the eight positions is i + 7 and its fourth tap reads src[i + 9], which this bound
  // keeps at or below w - 1. The first width to enter the loop is 11.
  for (; i + 8 <= w - 2; i += 8) {
    const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i - 1)), zero);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)), zero);
    const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i + 1)), zero);
    const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i + 2)), zero);
    const __m128i odd = Up2Lanes(a, b, c, d, 9, 111, 29, 3);
    const __m128i even = Up2Lanes(a, b, c, d, 3, 29, 111, 9);
    const __m128i o8 = _mm_packus_epi16(odd, odd);
    const __m128i e8 = _mm_packus_epi16(even, even);
    // Interleaving gives odd, even, odd, even, which is the output order from 2i + 1 to 2i + 16.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 1), _mm_unpacklo_epi8(o8, e8));
  }
  // The rest, including the samples next to the edges that repeat pixels.
  for (int k = 0; k < w; ++k) {
    // When the vector loop did not run, i is still 1 and nothing is skipped. Pixel 0 is always
    // handled here, because its left tap needs clamping.
    if (k >= 1 && k < i) continue;  // done by the vector loop
    dst[2 * k + 1] = Up2Odd(p(k - 1), p(k), p(k + 1), p(k + 2));
    // The last pixel has no even partner: for w = 4, k = 3 writes out[7], and out[8] would be past
    // the row.
    if (2 * k + 2 < 2 * w) dst[2 * k + 2] = Up2Even(p(k - 1), p(k), p(k + 1), p(k + 2));
  }
}

void BicubicUp2RowPair(const uint8_t* const rows[4], uint8_t* dst, ptrdiff_t dst_stride, int length) {
  Up2Vertical(rows, dst, length, 9, 111, 29, 3);
  Up2Vertical(rows, dst + dst_stride, length, 3, 29, 111, 9);
}

void BicubicUp2FirstRow(const uint8_t* const rows[4], uint8_t* dst, int length) {
  Up2Vertical(rows, dst, length, 3, 29, 111, 9);
}

void BicubicUp2LastRow(const uint8_t* const rows[4], uint8_t* dst, int length) {
  Up2Vertical(rows, dst, length, 9, 111, 29, 3);
}

int32_t BicubicUp2Plane(int src_width, int src_height, ptrdiff_t src_stride, const uint8_t* src,
                        uint8_t* dst, ptrdiff_t dst_stride) {
  const int w = src_width, h = src_height, length = 2 * src_width;
  // Rounds the slot size up to a multiple of 32, so 100 bytes take 128 and all four slots start on
  // a 32-byte boundary.
  const ptrdiff_t rowsize = (static_cast<ptrdiff_t>(length) + 31) & ~ptrdiff_t{31};
  AlignedBlock block(static_cast<size_t>(rowsize) * 4);
  if (block.get() == nullptr) return -1;
  const auto filter = [&](int k, uint8_t* out) { BicubicUp2Row(src + k * src_stride, out, w); };
  RowRing<decltype(filter)> ring(block.get(), rowsize, h, filter);
  const auto window = [&](int first, const uint8_t* rows[4]) {
    for (int k = 0; k < 4; ++k) rows[k] = ring.Row(first + k);
  };
  const uint8_t* rows[4];
  // Row 0 sits at -1/4: the even formula over rows -2 .. 1.
  window(-2, rows);
  BicubicUp2FirstRow(rows, dst, length);
  // Rows 2i + 1 and 2i + 2 from source rows i - 1 .. i + 2.
  for (int i = 0; i + 1 < h; ++i) {
    // The loop covers 2(h - 1) rows, and the first and last rows complete the 2h. With h = 1 it
    // does not run, and both output rows come from source row 0.
    window(i - 1, rows);
    BicubicUp2RowPair(rows, dst + (2 * i + 1) * dst_stride, dst_stride, length);
  }
  // Row 2h - 1 from rows h - 2 .. h + 1.
  window(h - 2, rows);
  BicubicUp2LastRow(rows, dst + (2 * h - 1) * dst_stride, length);
  return 0;
}

// Evaluates the Catmull-Rom polynomials for a fraction in 0..65535. With 16384 standing for one, c
// is t, d is t squared, e is half of t cubed and h is half of t. A fraction of 32768 gives -8, 72,
// 72, -8, and 16384 gives the double-size weights -9, 111, 29, -3.
void BicubicWeights(int32_t fraction, int16_t weights[4]) {
  const int c = fraction >> 2;
  const int d = (c * c) >> 14;
  const int e = (d * c) >> 15;
  const int h = c >> 1;
  const int w0 = (d - e - h + 64) >> 7;
  const int w1 = (3 * e - 5 * (d >> 1) + 16448) >> 7;
  const int w2 = (2 * d - 3 * e + h + 64) >> 7;
  weights[0] = static_cast<int16_t>(w0);
  weights[1] = static_cast<int16_t>(w1);
  weights[2] = static_cast<int16_t>(w2);
  // Taking the remainder makes the sum exactly 128 despite rounding, so flat areas do not drift in
  // brightness.
  weights[3] = static_cast<int16_t>(128 - w0 - w1 - w2);
}

// The same polynomials scaled to a sum of 64, so that BicubicRows can add in signed 16-bit lanes.
// Half way, the weights are -4, 36, 36, -4 and the largest sum is 255 * 72 + 32 = 18392; at a
// scale of 128 it would pass 32767.
void BicubicRowWeights(int32_t fraction, int16_t weights[4]) {
  const int f = fraction >> 2;
  const int g = (f * f) >> 14;
  const int e = (g * f) >> 15;
  const int h = f >> 1;
  const int w0 = (g - e - h + 128) >> 8;
  const int w1 = (3 * e - 5 * (g >> 1) + 16512) >> 8;
  const int w2 = (2 * g - 3 * e + h + 128) >> 8;
  weights[0] = static_cast<int16_t>(w0);
  weights[1] = static_cast<int16_t>(w1);
  weights[2] = static_cast<int16_t>(w2);
  weights[3] = static_cast<int16_t>(64 - w0 - w1 - w2);
}

void BicubicColumnsPacked(const uint8_t* src, uint8_t* dst, int src_width, int dst_width,
                          const int32_t* columns, const int16_t* weights, int bpp) {
  for (ptrdiff_t i = 0; i < dst_width; ++i) {
    const int xi = columns[i];
    const int16_t* w = weights + 4 * i;
    // Each tap is clamped on its own in whole pixels, before scaling by bpp, so an edge repeats
    // the same channel: xi = 0 reads pixels 0, 0, 1 and 2.
    const uint8_t* p0 = src + static_cast<ptrdiff_t>(ClampIndex(xi - 1, src_width)) * bpp;
    const uint8_t* p1 = src + static_cast<ptrdiff_t>(ClampIndex(xi, src_width)) * bpp;
    const uint8_t* p2 = src + static_cast<ptrdiff_t>(ClampIndex(xi + 1, src_width)) * bpp;
    const uint8_t* p3 = src + static_cast<ptrdiff_t>(ClampIndex(xi + 2, src_width)) * bpp;
    for (int c = 0; c < bpp; ++c) {
      dst[i * bpp + c] = Clamp255((w[0] * p0[c] + w[1] * p1[c] + w[2] * p2[c] + w[3] * p3[c] + 64) >> 7);
    }
  }
}

void BicubicColumns(const uint8_t* src, uint8_t* dst, int src_width, int dst_width,
                    const int32_t* columns, const int16_t* weights) {
  BicubicColumnsPacked(src, dst, src_width, dst_width, columns, weights, 1);
}

void BicubicRows(const uint8_t* const rows[4], uint8_t* dst, int length, int32_t fraction) {
  int16_t w[4];
  BicubicRowWeights(fraction, w);
  const __m128i zero = _mm_setzero_si128();
  const __m128i k32 = _mm_set1_epi16(32);
  __m128i wv[4];
  for (int k = 0; k < 4; ++k) wv[k] = _mm_set1_epi16(w[k]);
  ptrdiff_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i lo = k32, hi = k32;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wv[k]));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wv[k]));
    }
    // The arithmetic shift keeps negative sums negative, so the pack turns them into 0: -100
    // becomes -2 and then 0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_srai_epi16(lo, 6), _mm_srai_epi16(hi, 6)));
  }
  for (; i < length; ++i) {
    dst[i] = Clamp255((w[0] * rows[0][i] + w[1] * rows[1][i] + w[2] * rows[2][i] + w[3] * rows[3][i] + 32) >> 6);
  }
}

bool BicubicGeneralFits(int src_width, int src_height, int dst_width, int dst_height) {
  return src_width >= 3 && src_height >= 3 && dst_width >= 2 && dst_height >= 2;
}

int32_t BicubicScalePacked(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds,
                           const uint8_t* src, uint8_t* dst, int bpp) {
  if (!BicubicGeneralFits(sw, sh, dw, dh)) return -1;
  const int32_t dx = FixedRatioEnds(sw, dw), dy = FixedRatioEnds(sh, dh);
  const ptrdiff_t length = static_cast<ptrdiff_t>(dw) * bpp;
  const ptrdiff_t rowsize = (length + 31) & ~ptrdiff_t{31};
  // Each output column takes 12 bytes, a 4-byte source index and four 2-byte weights. Ten columns
  // need 120 bytes, rounded up to 128.
  const size_t table_bytes = (static_cast<size_t>(dw) * (sizeof(int32_t) + 4 * sizeof(int16_t)) + 63) & ~size_t{63};
  AlignedBlock block(static_cast<size_t>(rowsize) * 4 + table_bytes);
  uint8_t* base = block.get();
  if (base == nullptr) return -1;
  // The table follows the four row slots in the same block. Indexes come before weights, which
  // keeps both arrays aligned for their types.
  int32_t* columns = reinterpret_cast<int32_t*>(base + rowsize * 4);
  int16_t* weights = reinterpret_cast<int16_t*>(columns + dw);
  int64_t x = 0;
  for (int i = 0; i < dw; ++i) {
    // The high bits select the source pixel and the low 16 bits the weights: x = 98304 is 1.5, so
    // column 1 with fraction 32768. The 64-bit position leaves room for the sum of many steps.
    columns[i] = static_cast<int32_t>(x >> 16);
    BicubicWeights(static_cast<int32_t>(x & 0xffff), weights + 4 * i);
    x += dx;
  }
  const auto filter = [&](int k, uint8_t* out) {
    BicubicColumnsPacked(src + k * ss, out, sw, dw, columns, weights, bpp);
  };
  RowRing<decltype(filter)> ring(base, rowsize, sh, filter);
  int64_t y = 0;
  for (int j = 0; j < dh; ++j) {
    const int yi = static_cast<int>(y >> 16);
    const uint8_t* rows[4];
    // When enlarging, successive output rows often share yi; all four lookups then hit the ring
    // and just the vertical pass runs again.
    for (int k = 0; k < 4; ++k) rows[k] = ring.Row(yi - 1 + k);
    // The length is in bytes, not pixels, since the vertical pass treats each channel as a
    // separate sample.
    BicubicRows(rows, dst + j * ds, static_cast<int>(length), static_cast<int32_t>(y & 0xffff));
    y += dy;
  }
  return 0;
}

int32_t BicubicScalePlane(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds,
                          const uint8_t* src, uint8_t* dst) {
  return BicubicScalePacked(sw, sh, dw, dh, ss, ds, src, dst, 1);
}
