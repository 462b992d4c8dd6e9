// Fusion of the new and the tracked matte, 3x3 smoothing, contrast stretch,
// the output cut-off and 5x5 blur, and the histogram median filter.
#include <emmintrin.h>

#include <cstring>

#include "matting/MaskOps.h"

namespace VelqoMatting {

namespace {

inline void CopyPlane(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (src != dst) std::memmove(dst, src, static_cast<size_t>(width) * height);
}

// Reflect-101 index (-1 -> 1, -2 -> 2, n -> n - 2, n + 1 -> n - 3); valid for
// offsets of at most two outside a range of at least three entries, and of
// one outside a range of at least two.
inline int32_t Reflect101(int32_t i, int32_t n) {
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

// ---- 3x3 smoothing ------------------------------------------------------

void SmoothRowScalar(const uint8_t* x, int16_t* hrow, int32_t width, int32_t from, int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    const int32_t l = x[Reflect101(c - 1, width)];
    const int32_t r = x[Reflect101(c + 1, width)];
    hrow[c] = static_cast<int16_t>(l + 2 * x[c] + r);
  }
}

void SmoothRowSimd(const uint8_t* x, int16_t* hrow, int32_t width) {
  const __m128i zero = _mm_setzero_si128();
  SmoothRowScalar(x, hrow, width, 0, 1);
  int32_t c = 1;
  // Loads reach x[c + 16], which must be inside the row.
  for (; c + 17 <= width; c += 16) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c - 1));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c + 1));
    const __m128i lo = _mm_add_epi16(
        _mm_add_epi16(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(r, zero)),
        _mm_slli_epi16(_mm_unpacklo_epi8(m, zero), 1));
    const __m128i hi = _mm_add_epi16(
        _mm_add_epi16(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(r, zero)),
        _mm_slli_epi16(_mm_unpackhi_epi8(m, zero), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hrow + c), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hrow + c + 8), hi);
  }
  SmoothRowScalar(x, hrow, width, c, width);
}

void SmoothColumnScalar(const int16_t* a, const int16_t* b, const int16_t* d, uint8_t* out,
                        int32_t from, int32_t width) {
  for (int32_t c = from; c < width; ++c)
    out[c] = static_cast<uint8_t>((a[c] + 2 * b[c] + d[c] + 8) >> 4);
}

void SmoothColumnSimd(const int16_t* a, const int16_t* b, const int16_t* d, uint8_t* out,
                      int32_t width) {
  const __m128i round = _mm_set1_epi16(8);
  int32_t c = 0;
  for (; c + 8 <= width; c += 8) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + c));
    __m128i s = _mm_add_epi16(_mm_add_epi16(va, vd), _mm_slli_epi16(vb, 1));
    s = _mm_srli_epi16(_mm_add_epi16(s, round), 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(s, s));
  }
  SmoothColumnScalar(a, b, d, out, c, width);
}

// The ring keeps the horizontal passes of three consecutive source rows, row k
// in slot k % 3. Each source row is filtered before any output row that could
// overwrite it, so src may equal dst.
template <bool kSimd>
void SmoothMaskImpl(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                    int32_t height) {
  if (width <= 0 || height <= 0) return;
  if (width < 2 || height < 2) {
    CopyPlane(src, dst, width, height);
    return;
  }
  const size_t w = static_cast<size_t>(width);
  auto slot = [&](int32_t row) { return ring + static_cast<size_t>(row % 3) * w; };
  auto filter = [&](int32_t row) {
    if (kSimd)
      SmoothRowSimd(src + row * w, slot(row), width);
    else
      SmoothRowScalar(src + row * w, slot(row), width, 0, width);
  };
  filter(0);
  filter(1);
  for (int32_t r = 0; r < height; ++r) {
    if (r >= 1 && r + 1 < height) filter(r + 1);
    const int16_t* up = slot(Reflect101(r - 1, height));
    const int16_t* mid = slot(r);
    const int16_t* down = slot(Reflect101(r + 1, height));
    if (kSimd)
      SmoothColumnSimd(up, mid, down, dst + r * w, width);
    else
      SmoothColumnScalar(up, mid, down, dst + r * w, 0, width);
  }
}

// ---- 5x5 blur -----------------------------------------------------------

void BlurRowScalar(const uint8_t* x, int16_t* hrow, int32_t width, int32_t from, int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    const int32_t v = x[Reflect101(c - 2, width)] + 4 * x[Reflect101(c - 1, width)] + 6 * x[c] +
                      4 * x[Reflect101(c + 1, width)] + x[Reflect101(c + 2, width)];
    hrow[c] = static_cast<int16_t>(v);
  }
}

inline __m128i BlurTaps(__m128i a, __m128i b, __m128i m, __m128i d, __m128i e) {
  // a + e + 4 (b + d) + 6 m, all below 4081.
  const __m128i outer = _mm_add_epi16(a, e);
  const __m128i inner = _mm_slli_epi16(_mm_add_epi16(b, d), 2);
  const __m128i centre = _mm_add_epi16(_mm_slli_epi16(m, 2), _mm_slli_epi16(m, 1));
  return _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
}

void BlurRowSimd(const uint8_t* x, int16_t* hrow, int32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t head = width < 2 ? width : 2;
  BlurRowScalar(x, hrow, width, 0, head);
  int32_t c = 2;
  // Loads reach x[c + 17], which must be inside the row.
  for (; c + 18 <= width; c += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c - 2));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c - 1));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c + 1));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c + 2));
    const __m128i lo = BlurTaps(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                _mm_unpacklo_epi8(m, zero), _mm_unpacklo_epi8(d, zero),
                                _mm_unpacklo_epi8(e, zero));
    const __m128i hi = BlurTaps(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                _mm_unpackhi_epi8(m, zero), _mm_unpackhi_epi8(d, zero),
                                _mm_unpackhi_epi8(e, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hrow + c), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hrow + c + 8), hi);
  }
  if (c < width) BlurRowScalar(x, hrow, width, c, width);
}

void BlurColumnScalar(const int16_t* const* rows, uint8_t* out, int32_t from, int32_t width) {
  for (int32_t c = from; c < width; ++c) {
    const int32_t v = rows[0][c] + 4 * rows[1][c] + 6 * rows[2][c] + 4 * rows[3][c] + rows[4][c];
    out[c] = static_cast<uint8_t>((v + 128) >> 8);
  }
}

void BlurColumnSimd(const int16_t* const* rows, uint8_t* out, int32_t width) {
  // The weighted sum reaches 65280 + 128: it wraps as a signed 16-bit value
  // but is exact as an unsigned one, and the logical shift reads it so.
  const __m128i round = _mm_set1_epi16(128);
  int32_t c = 0;
  for (; c + 8 <= width; c += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + c));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + c));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + c));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + c));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[4] + c));
    __m128i s = _mm_add_epi16(BlurTaps(a, b, m, d, e), round);
    s = _mm_srli_epi16(s, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(s, s));
  }
  BlurColumnScalar(rows, out, c, width);
}

// Five-slot ring, source row k in slot k % 5. Output row r needs the passes of
// rows r - 2 .. r + 2 (reflected), all of which are filtered before row r is
// written, so src may equal dst.
template <bool kSimd>
void GaussianBlurImpl(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                      int32_t height) {
  if (width <= 0 || height <= 0) return;
  if (width < 4 || height < 3) {
    CopyPlane(src, dst, width, height);
    return;
  }
  const size_t w = static_cast<size_t>(width);
  auto slot = [&](int32_t row) { return ring + static_cast<size_t>(row % 5) * w; };
  auto filter = [&](int32_t row) {
    if (kSimd)
      BlurRowSimd(src + row * w, slot(row), width);
    else
      BlurRowScalar(src + row * w, slot(row), width, 0, width);
  };
  filter(0);
  filter(1);
  filter(2);
  int32_t filtered = 3;
  for (int32_t r = 0; r < height; ++r) {
    while (filtered < height && filtered <= r + 2) filter(filtered++);
    const int16_t* rows[5];
    for (int32_t k = 0; k < 5; ++k) rows[k] = slot(Reflect101(r - 2 + k, height));
    if (kSimd)
      BlurColumnSimd(rows, dst + r * w, width);
    else
      BlurColumnScalar(rows, dst + r * w, 0, width);
  }
}

// ---- Median -------------------------------------------------------------

// Up to four output columns with coarse and fine histograms over their
// window x window neighbourhoods. The four columns' counts of one bin sit in
// the four 16-bit lanes of one 64-bit word (lane j = column j of the group),
// so a source value is counted into every column whose window holds it with
// one addition per histogram. Counts stay within 0 .. 255 * 255 and a value
// is only ever removed from lanes it was added to, so no lane carries or
// borrows into the next.
struct MedianGroup {
  uint64_t coarse[16];
  uint64_t fine[256];
  // lanes[t]: one in the lane of every column whose window holds the value at
  // offset t of a source row (relative to the group's first column).
  uint64_t lanes[4 + 255];
  int32_t span;  // offsets 0 .. span - 1 are read from each row
};

void MedianGroupSetup(MedianGroup& g, int32_t columns, int32_t window) {
  std::memset(g.coarse, 0, sizeof(g.coarse));
  std::memset(g.fine, 0, sizeof(g.fine));
  g.span = columns + window - 1;
  for (int32_t t = 0; t < g.span; ++t) {
    uint64_t m = 0;
    for (int32_t j = 0; j < columns; ++j)
      if (t >= j && t < j + window) m |= uint64_t{1} << (16 * j);
    g.lanes[t] = m;
  }
}

inline void MedianAddRow(MedianGroup& g, const uint8_t* row) {
  for (int32_t t = 0; t < g.span; ++t) {
    const uint8_t v = row[t];
    g.coarse[v >> 4] += g.lanes[t];
    g.fine[v] += g.lanes[t];
  }
}

// Slides every column of the group down (or up) by one row: the values of
// `leaving` go out and those of `entering` come in. Equal pairs cancel and
// are skipped, which in the flat areas of a matte is most of them.
inline void MedianMoveRow(MedianGroup& g, const uint8_t* leaving, const uint8_t* entering) {
  if (leaving == entering) return;
  for (int32_t t = 0; t < g.span; ++t) {
    const uint8_t a = leaving[t], b = entering[t];
    if (a == b) continue;
    const uint64_t m = g.lanes[t];
    g.coarse[a >> 4] -= m;
    g.fine[a] -= m;
    g.coarse[b >> 4] += m;
    g.fine[b] += m;
  }
}

// Medians of all the group's columns. The coarse bins are scanned for the
// four columns at once: a column's bin is the number of whole bins whose
// running count stays at or below the rank, found without a branch; the fine
// bins of that bin are then scanned column by column.
inline void MedianFind(const MedianGroup& g, int32_t columns, int32_t rank, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rankv = _mm_set1_epi16(static_cast<int16_t>(rank));
  __m128i cum = zero, below = zero, bins = zero;
  for (int32_t bin = 0; bin < 15; ++bin) {
    const __m128i k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.coarse + bin));
    cum = _mm_add_epi16(cum, k);  // at most 255 * 255: no lane wraps
    const __m128i whole = _mm_cmpeq_epi16(_mm_subs_epu16(cum, rankv), zero);  // cum <= rank
    bins = _mm_sub_epi16(bins, whole);
    below = _mm_add_epi16(below, _mm_and_si128(whole, k));
  }
  alignas(16) uint16_t binOf[8], countBelow[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(binOf), bins);
  _mm_store_si128(reinterpret_cast<__m128i*>(countBelow), below);
  for (int32_t j = 0; j < columns; ++j) {
    const int32_t shift = 16 * j;
    const int32_t bin = binOf[j];
    const uint64_t* fine = g.fine + bin * 16;
    int32_t count = countBelow[j];
    int32_t v = 0;
    for (; v < 15; ++v) {
      count += static_cast<int32_t>((fine[v] >> shift) & 0xFFFF);
      if (count > rank) break;
    }
    out[j] = static_cast<uint8_t>(bin * 16 + v);
  }
}

inline int32_t ClampRow(int32_t r, int32_t height) {
  return r < 0 ? 0 : (r >= height ? height - 1 : r);
}

// One group of `columns` output columns starting at column c0, walked from
// the top (down = true) or from the bottom.
void MedianGroupRun(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                    int32_t width, int32_t height, int32_t c0, int32_t columns, bool down) {
  const int32_t n = window / 2;
  const int32_t rank = window * window / 2;
  MedianGroup g;
  MedianGroupSetup(g, columns, window);
  const uint8_t* base = src + c0;
  auto row = [&](int32_t r) { return base + static_cast<int64_t>(ClampRow(r, height)) * srcStride; };
  const int32_t step = down ? 1 : -1;
  int32_t r = down ? 0 : height - 1;
  for (int32_t d = -n; d <= n; ++d) MedianAddRow(g, row(r + d));
  for (;;) {
    uint8_t* out = dst + static_cast<int64_t>(r) * width + c0;
    MedianFind(g, columns, rank, out);
    const int32_t next = r + step;
    if (next < 0 || next >= height) break;
    MedianMoveRow(g, row(r - step * n), row(next + step * n));
    r = next;
  }
}

bool MedianWindowOk(int32_t window) { return window >= 1 && window <= 255 && (window & 1); }

void MedianCopyCentre(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                      int32_t width, int32_t height) {
  const int32_t n = window > 0 ? window / 2 : 0;
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(dst + static_cast<int64_t>(r) * width, src + static_cast<int64_t>(r) * srcStride + n,
                static_cast<size_t>(width));
}

}  // namespace

namespace {

// t * kt + n * kc in double precision, kt, kc = 0.7, 0.3 where the weight is
// below 0.1 and 0.1, 0.9 elsewhere; truncated. The same products and sum in
// the same order as the vector path below, so both give the same bytes.
inline uint8_t FuseOne(uint8_t n, uint8_t t, uint8_t valid, float weight) {
  const bool still = static_cast<double>(weight) < 0.1;
  const double kt = still ? 0.7 : 0.1;
  const double kc = still ? 0.3 : 0.9;
  const double v = static_cast<double>(t) * kt + static_cast<double>(n) * kc;
  return valid ? static_cast<uint8_t>(v) : n;
}

inline __m128d Select(__m128d mask, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}

// Two pixels: t and n as doubles, w their widened weights; the truncated
// results in the two low int32 lanes.
inline __m128i FusePair(__m128d t, __m128d n, __m128d w) {
  const __m128d still = _mm_cmplt_pd(w, _mm_set1_pd(0.1));
  const __m128d kt = Select(still, _mm_set1_pd(0.7), _mm_set1_pd(0.1));
  const __m128d kc = Select(still, _mm_set1_pd(0.3), _mm_set1_pd(0.9));
  return _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(t, kt), _mm_mul_pd(n, kc)));
}

}  // namespace

void FuseMaskScalar(const uint8_t* cur, const uint8_t* tracked, const uint8_t* valid,
                    const float* weights, uint8_t* out, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) out[i] = FuseOne(cur[i], tracked[i], valid[i], weights[i]);
}

void FuseMask(const uint8_t* cur, const uint8_t* tracked, const uint8_t* valid,
              const float* weights, uint8_t* out, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  const __m128i zero = _mm_setzero_si128();
  int64_t i = 0;
  // Four pixels a step.
  for (; i + 4 <= n; i += 4) {
    int32_t c4, t4, v4;
    std::memcpy(&c4, cur + i, 4);
    std::memcpy(&t4, tracked + i, 4);
    std::memcpy(&v4, valid + i, 4);
    const __m128i c32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(c4), zero), zero);
    const __m128i t32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(t4), zero), zero);
    const __m128 w = _mm_loadu_ps(weights + i);
    const __m128i lo = FusePair(_mm_cvtepi32_pd(t32), _mm_cvtepi32_pd(c32), _mm_cvtps_pd(w));
    const __m128i hi = FusePair(_mm_cvtepi32_pd(_mm_srli_si128(t32, 8)),
                                _mm_cvtepi32_pd(_mm_srli_si128(c32, 8)),
                                _mm_cvtps_pd(_mm_movehl_ps(w, w)));
    const __m128i fused32 = _mm_unpacklo_epi64(lo, hi);
    // Where valid is 0 the new matte stays.
    const __m128i invalid =
        _mm_cmpeq_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero), zero),
                        zero);
    const __m128i r32 = _mm_or_si128(_mm_and_si128(invalid, c32), _mm_andnot_si128(invalid, fused32));
    const __m128i r16 = _mm_packs_epi32(r32, r32);
    const int32_t r = _mm_cvtsi128_si32(_mm_packus_epi16(r16, r16));
    std::memcpy(out + i, &r, 4);
  }
  for (; i < n; ++i) out[i] = FuseOne(cur[i], tracked[i], valid[i], weights[i]);
}

void SmoothMask(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width, int32_t height) {
  SmoothMaskImpl<true>(src, dst, ring, width, height);
}

void SmoothMaskScalar(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                      int32_t height) {
  SmoothMaskImpl<false>(src, dst, ring, width, height);
}

namespace {

struct StretchCoefficients {
  float scale;
  float offset;
};

StretchCoefficients StretchSetup(float low, float high) {
  const float d = high - low;
  StretchCoefficients k;
  k.scale = static_cast<float>(1.0 / static_cast<double>(d));
  const float q = low / d;
  k.offset = static_cast<float>(static_cast<double>(q) * -255.0);
  return k;
}

// y = x * scale + offset, each step rounded to single precision, then
// truncated and saturated; NaN gives 0, like the vector path's max with 0.
inline uint8_t StretchOne(uint8_t x, StretchCoefficients k) {
  const float p = static_cast<float>(x) * k.scale;
  float y = p + k.offset;
  if (!(y > 0.0f)) return 0;
  if (y > 255.0f) y = 255.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(y));
}

}  // namespace

void StretchMaskScalar(const uint8_t* src, uint8_t* dst, float low, float high, int32_t width,
                       int32_t height) {
  if (width <= 0 || height <= 0) return;
  const StretchCoefficients k = StretchSetup(low, high);
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) dst[i] = StretchOne(src[i], k);
}

static inline __m128i StretchQuad(__m128i words, bool high, __m128 scale, __m128 offset) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i dwords = high ? _mm_unpackhi_epi16(words, zero) : _mm_unpacklo_epi16(words, zero);
  __m128 y = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(dwords), scale), offset);
  y = _mm_min_ps(_mm_max_ps(y, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(y);
}

void StretchMask(const uint8_t* src, uint8_t* dst, float low, float high, int32_t width,
                 int32_t height) {
  if (width <= 0 || height <= 0) return;
  const StretchCoefficients k = StretchSetup(low, high);
  const __m128 scale = _mm_set1_ps(k.scale);
  const __m128 offset = _mm_set1_ps(k.offset);
  const __m128i zero = _mm_setzero_si128();
  const int64_t n = static_cast<int64_t>(width) * height;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_unpacklo_epi8(x, zero);
    const __m128i hi = _mm_unpackhi_epi8(x, zero);
    const __m128i w0 = _mm_packs_epi32(StretchQuad(lo, false, scale, offset),
                                       StretchQuad(lo, true, scale, offset));
    const __m128i w1 = _mm_packs_epi32(StretchQuad(hi, false, scale, offset),
                                       StretchQuad(hi, true, scale, offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(w0, w1));
  }
  for (; i < n; ++i) dst[i] = StretchOne(src[i], k);
}

void ZeroBelowScalar(uint8_t* mask, int32_t threshold, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (mask[i] <= threshold) mask[i] = 0;
}

void ZeroBelow(uint8_t* mask, int32_t threshold, int32_t count) {
  if (count <= 0 || threshold < 0) return;
  if (threshold >= 255) {
    std::memset(mask, 0, static_cast<size_t>(count));
    return;
  }
  // x <= t exactly where max(x, t) == t.
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  int32_t i = 0;
  for (; i + 64 <= count; i += 64) {
    __m128i* p = reinterpret_cast<__m128i*>(mask + i);
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(p + k);
      const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, t), t);
      _mm_storeu_si128(p + k, _mm_andnot_si128(low, x));
    }
  }
  ZeroBelowScalar(mask + i, threshold, count - i);
}

void GaussianBlur5x5(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                     int32_t height) {
  GaussianBlurImpl<true>(src, dst, ring, width, height);
}

void GaussianBlur5x5Scalar(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                           int32_t height) {
  GaussianBlurImpl<false>(src, dst, ring, width, height);
}

void MedianBlur(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  if (!MedianWindowOk(window)) {
    MedianCopyCentre(src, dst, window, srcStride, width, height);
    return;
  }
  bool down = true;
  for (int32_t c0 = 0; c0 < width; c0 += 4) {
    const int32_t columns = width - c0 < 4 ? width - c0 : 4;
    MedianGroupRun(src, dst, window, srcStride, width, height, c0, columns, down);
    down = !down;
  }
}

void MedianBlurColumns(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                       int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  if (!MedianWindowOk(window)) {
    MedianCopyCentre(src, dst, window, srcStride, width, height);
    return;
  }
  for (int32_t c = 0; c < width; ++c)
    MedianGroupRun(src, dst, window, srcStride, width, height, c, 1, (c & 1) == 0);
}

void PadColumns(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t n) {
  if (width <= 0 || height <= 0 || n < 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t stride = w + 2 * static_cast<size_t>(n);
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * w;
    uint8_t* d = dst + r * stride;
    std::memset(d, s[0], static_cast<size_t>(n));
    std::memcpy(d + n, s, w);
    std::memset(d + n + w, s[w - 1], static_cast<size_t>(n));
  }
}

void ClearAndPad(uint8_t* plane, uint8_t* padded, int32_t width, int32_t height, int32_t padX,
                 int32_t padY) {
  if (width <= 0 || height <= 0 || padX < 0 || padY < 0) return;
  ZeroBelow(plane, 191, width * height);
  const size_t stride = static_cast<size_t>(width) + 2 * static_cast<size_t>(padX);
  PadColumns(plane, padded + static_cast<size_t>(padY) * stride, width, height, padX);
  const uint8_t* first = padded + static_cast<size_t>(padY) * stride;
  const uint8_t* last = padded + static_cast<size_t>(padY + height - 1) * stride;
  for (int32_t k = 0; k < padY; ++k) {
    std::memcpy(padded + static_cast<size_t>(k) * stride, first, stride);
    std::memcpy(padded + static_cast<size_t>(padY + height + k) * stride, last, stride);
  }
}

}  // namespace VelqoMatting
