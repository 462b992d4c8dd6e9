// Densification of the patch grid's flow, and the bilinear flow resizers that
// carry a level's flow to the next finer level and to the int16 output.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "optflow/DISOpticalFlowImpl.h"

namespace OptFlowDIS {

// Keeps pointers only, so dis and the matrices must outlive the body. A stripe is the whole level
// high: the range 0 to 1 covers every row, and a range starting at 1 is empty.
DISOpticalFlowImpl::Densification_ParBody::Densification_ParBody(
    DISOpticalFlowImpl& dis, int nstripes, int h_, Mat& dst_Ux, Mat& dst_Uy, const Mat& src_Sx,
    const Mat& src_Sy, const Mat& I0, const Mat& I1)
    : owner(&dis),
      stripeCount(nstripes),
      stripeRows(h_),
      levelRows(h_),
      denseX(&dst_Ux),
      denseY(&dst_Uy),
      sparseX(&src_Sx),
      sparseY(&src_Sy),
      level0(&I0),
      level1(&I1) {}

// Computes each pixel's flow as a weighted mean of the flows of the patches over it. A patch
// weighs 1 / max(1, |difference|), comparing the pixel with the second image sampled where the
// patch's flow leads. Flows 2 and 6 at differences 0.5 and 4 get weights 1 and 0.25, giving 3.5 /
// 1.25 = 2.8. The level must hold at least one patch in both directions, as an empty window would
// divide 0 by 0.
void DISOpticalFlowImpl::Densification_ParBody::operator()(int start, int end) const {
  const DISOpticalFlowImpl& d = *owner;
  const int psz = d.patchSize, stride = d.patchStride;
  const int w = d.w, h = levelRows, ws = d.ws;
  const int rowBegin = start * stripeRows < h ? start * stripeRows : h;
  const int rowEnd = end * stripeRows < h ? end * stripeRows : h;
  // The sparse flow is indexed from its first row as is * ws + js, so both sparse matrices must be
  // stored without gaps between rows, ws values to a row.
  const float* Sx = sparseX->rowData<float>(0);
  const float* Sy = sparseY->rowData<float>(0);
  // Sample positions stay below the last column and row, so that the
  // bilinear neighbour (xl + 1, yl + 1) exists. A level of a single column or
  // row has no such neighbour: there the position is 0 and the neighbour is
  // read from the same column or row, with weight 0.
  const float xMax = w > 1 ? float(w) - 1.0f - 0.001f : 0.0f;
  const float yMax = h > 1 ? float(h) - 1.0f - 0.001f : 0.0f;
  const int lastCol = w - 1, lastRow = h - 1;

  // Column windows of the patches covering each column; the same for every
  // row. Kept in a small stack array for typical widths.
  constexpr int kStackCols = 1024;
  int32_t stackWin[2 * kStackCols];
  int32_t* win = stackWin;
  void* heapWin = nullptr;
  if (w > kStackCols) {
    heapWin = fastMalloc(static_cast<size_t>(w) * 2 * sizeof(int32_t));
    if (heapWin == nullptr) return;
    win = static_cast<int32_t*>(heapWin);
  }
  {
    // Both ends move right by at most one patch per column. With patch size 8, stride 4 and width
    // 16 the patches start at 0, 4 and 8; column 0 gets patches 0 to 0, column 4 gets 0 to 1,
    // column 8 gets 1 to 2 and column 12 gets 2 to 2.
    int jsStart = 0, jsEnd = -1;
    for (int c = 0; c < w; ++c) {
      if (c % stride == 0 && c + psz <= w) ++jsEnd;
      // The test jsStart < jsEnd keeps the last patch for columns beyond its right edge. With
      // width 18 in the example above, columns 16 and 17 still use patch 2, so their weight sum is
      // not zero.
      if (c - psz >= 0 && (c - psz) % stride == 0 && jsStart < jsEnd) ++jsStart;
      win[2 * c] = jsStart;
      win[2 * c + 1] = jsEnd;
    }
  }

  const __m128 vxMax = _mm_set1_ps(xMax);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 lane = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);

  // The row window follows the same rule but is advanced as the loop runs. The loop therefore
  // starts at row 0: rows before rowBegin are skipped only after they have moved the window.
  int isStart = 0, isEnd = -1;
  for (int r = 0; r < rowEnd; ++r) {
    if (r % stride == 0 && r + psz <= h) ++isEnd;
    if (r - psz >= 0 && (r - psz) % stride == 0 && isStart < isEnd) ++isStart;
    if (r < rowBegin) continue;

    const uint8_t* i0 = level0->rowData<uint8_t>(r);
    float* ux = denseX->rowData<float>(r);
    float* uy = denseY->rowData<float>(r);

    // Four columns a step. Each lane sums over its own patches in the same
    // order as the scalar loop below; patches of the union window that do
    // not cover a lane's column add exact zeros to it.
    int c = 0;
    for (; c + 4 <= w; c += 4) {
      // The window ends never decrease from left to right, so the first lane's start and the last
      // lane's end span the windows of all four lanes.
      const int js0 = win[2 * c];
      const int js1 = win[2 * (c + 3) + 1];
      const __m128i lo = _mm_setr_epi32(win[2 * c], win[2 * c + 2], win[2 * c + 4], win[2 * c + 6]);
      const __m128i hi = _mm_setr_epi32(win[2 * c + 1], win[2 * c + 3], win[2 * c + 5], win[2 * c + 7]);
      int32_t i0bytes;
      std::memcpy(&i0bytes, i0 + c, 4);
      const __m128i zi = _mm_setzero_si128();
      const __m128 i0v = _mm_cvtepi32_ps(
          _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(i0bytes), zi), zi));
      const __m128 cx = _mm_add_ps(_mm_set1_ps(float(c)), lane);
      __m128 sumX = _mm_setzero_ps(), sumY = _mm_setzero_ps(), sumCoef = _mm_setzero_ps();
      for (int is = isStart; is <= isEnd; ++is) {
        for (int js = js0; js <= js1; ++js) {
          const size_t idx = static_cast<size_t>(is) * static_cast<size_t>(ws) + static_cast<size_t>(js);
          const float u = Sx[idx], v = Sy[idx];
          const __m128i jv = _mm_set1_epi32(js);
          const __m128 active = _mm_castsi128_ps(
              _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi32(lo, jv), _mm_cmpgt_epi32(jv, hi)),
                               _mm_set1_epi32(-1)));
          // All four columns share the row, so y is computed once per patch. The negated
          // comparison also sends NaN to 0.
          float y = float(r) + v;
          if (!(y >= 0.0f)) y = 0.0f;
          if (y > yMax) y = yMax;
          const int yl = static_cast<int>(y);
          const float fyl = float(yl), fyu = float(yl + 1);
          const __m128 ylo = _mm_set1_ps(y - fyl), yhi = _mm_set1_ps(fyu - y);
          __m128 x = _mm_add_ps(cx, _mm_set1_ps(u));
          x = _mm_and_ps(x, _mm_cmpge_ps(x, _mm_setzero_ps()));  // below 0 (or NaN) -> 0
          // This limit must precede the integer conversion, because xs indexes the image without
          // the column clamp of the scalar loop. With 640 columns x stops near 638.999, so xl is
          // at most 638 and xl + 1 is the last column.
          x = _mm_min_ps(x, vxMax);
          const __m128i xl = _mm_cvttps_epi32(x);
          const __m128 fxl = _mm_cvtepi32_ps(xl);
          const __m128 fxu = _mm_add_ps(fxl, one);
          alignas(16) int32_t xs[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(xs), xl);
          const uint8_t* rl = level1->rowData<uint8_t>(yl);
          const uint8_t* ru = level1->rowData<uint8_t>(yl < lastRow ? yl + 1 : lastRow);
          const __m128 pll = _mm_setr_ps(rl[xs[0]], rl[xs[1]], rl[xs[2]], rl[xs[3]]);
          const __m128 plu = _mm_setr_ps(rl[xs[0] + 1], rl[xs[1] + 1], rl[xs[2] + 1], rl[xs[3] + 1]);
          const __m128 pul = _mm_setr_ps(ru[xs[0]], ru[xs[1]], ru[xs[2]], ru[xs[3]]);
          const __m128 puu = _mm_setr_ps(ru[xs[0] + 1], ru[xs[1] + 1], ru[xs[2] + 1], ru[xs[3] + 1]);
          const __m128 xlo = _mm_sub_ps(x, fxl), xhi = _mm_sub_ps(fxu, x);
          // The four products are added in the same order as in the scalar loop. Float addition
          // depends on the order, so changing it in one loop could make a pixel's result depend on
          // which loop handled it.
          __m128 diff = _mm_add_ps(_mm_mul_ps(puu, _mm_mul_ps(xlo, ylo)), _mm_mul_ps(pul, _mm_mul_ps(xhi, ylo)));
          diff = _mm_add_ps(diff, _mm_mul_ps(plu, _mm_mul_ps(yhi, xlo)));
          diff = _mm_add_ps(diff, _mm_mul_ps(pll, _mm_mul_ps(yhi, xhi)));
          diff = _mm_sub_ps(diff, i0v);
          // The maximum with 1 caps the weight at 1 and rules out a division by zero; the mask
          // then zeroes the lanes this patch does not cover.
          const __m128 coef =
              _mm_and_ps(_mm_div_ps(one, _mm_max_ps(_mm_and_ps(diff, absMask), one)), active);
          sumX = _mm_add_ps(sumX, _mm_mul_ps(_mm_set1_ps(u), coef));
          sumY = _mm_add_ps(sumY, _mm_mul_ps(_mm_set1_ps(v), coef));
          sumCoef = _mm_add_ps(sumCoef, coef);
        }
      }
      _mm_storeu_ps(ux + c, _mm_div_ps(sumX, sumCoef));
      _mm_storeu_ps(uy + c, _mm_div_ps(sumY, sumCoef));
    }

    // Handles the last w % 4 columns, or all of them when the level is narrower than four; hence
    // the clamp in xr for a single column.
    for (; c < w; ++c) {
      const int jsStart = win[2 * c], jsEnd = win[2 * c + 1];
      const float i0v = float(i0[c]);
      float sumX = 0.0f, sumY = 0.0f, sumCoef = 0.0f;
      for (int is = isStart; is <= isEnd; ++is) {
        for (int js = jsStart; js <= jsEnd; ++js) {
          const size_t idx = static_cast<size_t>(is) * static_cast<size_t>(ws) + static_cast<size_t>(js);
          const float u = Sx[idx], v = Sy[idx];
          float x = float(c) + u;
          float y = float(r) + v;
          if (!(x >= 0.0f)) x = 0.0f;  // also catches NaN
          if (x > xMax) x = xMax;
          if (!(y >= 0.0f)) y = 0.0f;
          if (y > yMax) y = yMax;
          const int xl = static_cast<int>(x), yl = static_cast<int>(y);
          const int xu = xl + 1, yu = yl + 1;
          const float fxl = float(xl), fyl = float(yl), fxu = float(xu), fyu = float(yu);
          const uint8_t* rl = level1->rowData<uint8_t>(yl);
          const uint8_t* ru = level1->rowData<uint8_t>(yu <= lastRow ? yu : lastRow);
          const int xr = xu <= lastCol ? xu : lastCol;  // column read for xu
          const float diff = (((float(ru[xr]) * ((x - fxl) * (y - fyl)) +
                                float(ru[xl]) * ((fxu - x) * (y - fyl))) +
                               float(rl[xr]) * ((fyu - y) * (x - fxl))) +
                              float(rl[xl]) * ((fyu - y) * (fxu - x))) -
                             i0v;
          const float a = std::fabs(diff);
          const float coef = 1.0f / (a > 1.0f ? a : 1.0f);
          sumX += u * coef;
          sumY += v * coef;
          sumCoef += coef;
        }
      }
      ux[c] = sumX / sumCoef;
      uy[c] = sumY / sumCoef;
    }
  }
  fastFree(heapWin);
}

// ---------------------------------------------------------------------------
// Flow resizing

FlowResizeScratch::~FlowResizeScratch() { release(); }

void FlowResizeScratch::release() {
  fastFree(block_);
  block_ = nullptr;
  capacity_ = 0;
  xofs = yofs = nullptr;
  xw = yw = rows = nullptr;
  rowStride = 0;
}

// Lays everything out in one block: four rows, the weight pairs, then the offsets. For 100 x 50
// the row stride is 128 and the block takes 512 + 300 + 150 + 64 = 1026 floats. The pointers move
// with dw and dh even without growth, so the tables must be filled again after each call.
bool FlowResizeScratch::reserve(int dw, int dh) {
  if (dw <= 0 || dh <= 0) return false;
  const size_t stride = (static_cast<size_t>(dw) + 31) & ~static_cast<size_t>(31);
  const size_t floats = stride * 4 + static_cast<size_t>(dw) * 3 + static_cast<size_t>(dh) * 3 + 64;
  const size_t bytes = floats * sizeof(float);
  if (bytes > capacity_) {
    // The new block is obtained before the old one is freed, so a refusal leaves the scratch as it
    // was.
    void* b = fastMalloc(bytes);
    if (b == nullptr) return false;
    fastFree(block_);
    block_ = b;
    capacity_ = bytes;
  }
  float* base = static_cast<float*>(block_);
  rows = base;  // 64-byte aligned
  rowStride = static_cast<int>(stride);
  float* p = base + stride * 4;
  xw = p;
  p += 2 * static_cast<size_t>(dw);
  yw = p;
  p += 2 * static_cast<size_t>(dh);
  xofs = reinterpret_cast<int32_t*>(p);
  p += dw;
  yofs = reinterpret_cast<int32_t*>(p);
  return true;
}

// Ties go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4. The
// limits come first because an out-of-range cast is undefined.
int16_t roundNearestEvenS16(float v) {
  if (!(v == v)) return 0;
  if (v <= -32768.0f) return -32768;
  if (v >= 32767.0f) return 32767;
  return static_cast<int16_t>(std::nearbyint(v));
}

// Ties go up: 2.5 gives 3 and -2.5 gives -2. The sum is formed in double, since in float
// 0.49999997 + 0.5 would round to 1 and the result would be 1 instead of 0.
int16_t roundHalfUpS16(float v) {
  if (!(v == v)) return 0;
  const double r = std::floor(static_cast<double>(v) + 0.5);
  if (r <= -32768.0) return -32768;
  if (r >= 32767.0) return 32767;
  return static_cast<int16_t>(r);
}

// The right neighbour is clamped to the last table entry because the source width is not passed
// in. dw must be at least 1, as that entry is read before the loop.
void resizeRowHorizontal(float* dst, const float* src, int dw, const int32_t* xofs,
                         const float* xw) {
  const int32_t last = xofs[dw - 1];
  for (int x = 0; x < dw; ++x) {
    const int32_t x0 = xofs[x];
    const int32_t x1 = x0 + 1 < last ? x0 + 1 : last;
    dst[x] = src[x0] * xw[2 * x] + src[x1] * xw[2 * x + 1];
  }
}

void resizeRowPairHorizontal(float* dstX, float* dstY, const float* srcX, const float* srcY,
                             int dw, const int32_t* xofs, const float* xw) {
  const int32_t last = xofs[dw - 1];
  int x = 0;
  for (; x + 4 <= dw; x += 4) {
    alignas(16) float a0[4], a1[4], b0[4], b1[4];
    for (int k = 0; k < 4; ++k) {
      const int32_t x0 = xofs[x + k];
      const int32_t x1 = x0 + 1 < last ? x0 + 1 : last;
      a0[k] = srcX[x0];
      a1[k] = srcX[x1];
      b0[k] = srcY[x0];
      b1[k] = srcY[x1];
    }
    // Weights are stored as (w0, w1) pairs per column.
    const __m128 p0 = _mm_loadu_ps(xw + 2 * x), p1 = _mm_loadu_ps(xw + 2 * x + 4);
    const __m128 w0 = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 w1 = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(dstX + x, _mm_add_ps(_mm_mul_ps(_mm_load_ps(a0), w0), _mm_mul_ps(_mm_load_ps(a1), w1)));
    _mm_storeu_ps(dstY + x, _mm_add_ps(_mm_mul_ps(_mm_load_ps(b0), w0), _mm_mul_ps(_mm_load_ps(b1), w1)));
  }
  for (; x < dw; ++x) {
    const int32_t x0 = xofs[x];
    const int32_t x1 = x0 + 1 < last ? x0 + 1 : last;
    dstX[x] = srcX[x0] * xw[2 * x] + srcX[x1] * xw[2 * x + 1];
    dstY[x] = srcY[x0] * xw[2 * x] + srcY[x1] * xw[2 * x + 1];
  }
}

namespace {

// Rounds 8 floats to int16 with ties to even, NaN as 0, saturated.
inline __m128i roundSaturate8(__m128 a, __m128 b) {
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
  b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
  // Clamping comes before the conversion: a float above the int32 range converts to the smallest
  // int32, which the pack would turn into -32768 instead of 32767.
  a = _mm_min_ps(_mm_max_ps(a, lo), hi);
  b = _mm_min_ps(_mm_max_ps(b, lo), hi);
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

}  // namespace

// The vector loop steps by 8 but stops at a multiple of 16. With width 40, columns 32 to 39 take
// the scalar path, so 2.5 gives 2 in column 31 and 3 in column 32; moving that border changes the
// output. secondOffset is negative when the second row lies before the first in the ring.
void blendRowsToInt16(int16_t* dst, const float* first, ptrdiff_t secondOffset, int width,
                      float w1, float w0) {
  const float* second = first + secondOffset;
  const int n16 = width - width % 16;
  const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1);
  int x = 0;
  for (; x < n16; x += 8) {
    const __m128 a = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(second + x), v1),
                                _mm_mul_ps(_mm_loadu_ps(first + x), v0));
    const __m128 b = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(second + x + 4), v1),
                                _mm_mul_ps(_mm_loadu_ps(first + x + 4), v0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), roundSaturate8(a, b));
  }
  for (; x < width; ++x) dst[x] = roundHalfUpS16(second[x] * w1 + first[x] * w0);
}

void blendRowsFloat(float* dst, const float* first, ptrdiff_t secondOffset, int width, float w1,
                    float w0) {
  const float* second = first + secondOffset;
  const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1);
  int x = 0;
  for (; x + 4 <= width; x += 4)
    _mm_storeu_ps(dst + x, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(second + x), v1),
                                      _mm_mul_ps(_mm_loadu_ps(first + x), v0)));
  for (; x < width; ++x) dst[x] = second[x] * w1 + first[x] * w0;
}

// The split at a multiple of 16 must match blendRowsToInt16, or the copied rows at the bottom of
// an output would round differently from the blended rows above.
void roundRowToInt16(const float* src, int16_t* dst, int width) {
  const int n16 = width - width % 16;
  int x = 0;
  for (; x < n16; x += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                     roundSaturate8(_mm_loadu_ps(src + x), _mm_loadu_ps(src + x + 4)));
  for (; x < width; ++x) dst[x] = roundHalfUpS16(src[x]);
}

namespace {

// Maps destination centres to source centres. From 2 to 4 samples the positions are -0.25, 0.25,
// 0.75 and 1.25; the outer two are pinned to the edge samples. With factor 2 the weight pairs are
// (2, 0), (1.5, 0.5), (0.5, 1.5) and (2, 0). The offsets never decrease, which resizeFlow relies
// on.
void buildTable(int srcSize, int dstSize, float factor, int32_t* ofs, float* wts) {
  const float ratio = float(srcSize) / float(dstSize);
  for (int x = 0; x < dstSize; ++x) {
    const float f = static_cast<float>((static_cast<double>(x) + 0.5) * static_cast<double>(ratio) - 0.5);
    int x0 = static_cast<int>(std::floor(f));
    float frac = f - float(x0);
    if (x0 < 0) {
      x0 = 0;
      frac = 0.0f;
    }
    if (x0 >= srcSize - 1) {
      x0 = srcSize - 1;
      frac = 0.0f;
    }
    ofs[x] = x0;
    wts[2 * x] = (1.0f - frac) * factor;
    wts[2 * x + 1] = frac * factor;
  }
}

template <typename Out> struct RowWriter;

template <> struct RowWriter<float> {
  static void blend(float* dst, const float* first, ptrdiff_t off, int w, float w1, float w0) {
    blendRowsFloat(dst, first, off, w, w1, w0);
  }
  static void copy(float* dst, const float* src, int w) {
    std::memcpy(dst, src, static_cast<size_t>(w) * sizeof(float));
  }
};

template <> struct RowWriter<int16_t> {
  static void blend(int16_t* dst, const float* first, ptrdiff_t off, int w, float w1, float w0) {
    blendRowsToInt16(dst, first, off, w, w1, w0);
  }
  static void copy(int16_t* dst, const float* src, int w) { roundRowToInt16(src, dst, w); }
};

// Resizes source rows horizontally into a ring of two and blends the ring vertically, so
// consecutive output rows share the horizontal work. Source rows must follow each other without
// gaps. The source is still read while output is written, so the planes must not overlap.
template <typename Out>
bool resizeFlow(int sw, int sh, int dw, int dh, float s, const float* srcX, const float* srcY,
                Out* dstX, Out* dstY, FlowResizeScratch* scratch) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || !srcX || !srcY || !dstX || !dstY) return false;
  FlowResizeScratch local;
  FlowResizeScratch& sc = scratch != nullptr ? *scratch : local;
  if (!sc.reserve(dw, dh)) return false;
  buildTable(sw, dw, s, sc.xofs, sc.xw);
  // Only the column weights carry s; putting it into the row weights as well would apply it twice.
  buildTable(sh, dh, 1.0f, sc.yofs, sc.yw);

  const size_t rs = static_cast<size_t>(sc.rowStride);
  // Ring of two resized rows per plane: buffer k of plane x at rows + k*rs,
  // of plane y at rows + (2 + k)*rs.
  float* ring = sc.rows;
  const ptrdiff_t yPlane = static_cast<ptrdiff_t>(2 * rs);
  auto resizeInto = [&](int buf, int srcRow) {
    const size_t o = static_cast<size_t>(srcRow) * static_cast<size_t>(sw);
    resizeRowPairHorizontal(ring + buf * rs, ring + buf * rs + yPlane, srcX + o, srcY + o, dw,
                            sc.xofs, sc.xw);
  };

  int firstBuf = 0;           // buffer holding row `cur`
  int cur = sc.yofs[0];       // source row in the first buffer
  const int nextRow = cur + 1 < sh ? cur + 1 : sh - 1;
  resizeInto(0, cur);
  resizeInto(1, nextRow);
  int secondRow = nextRow;

  int y = 0;
  for (; y < dh; ++y) {
    const int y0 = sc.yofs[y];
    // From here on row y0 + 1 would lie past the source. The offsets never decrease, so all
    // remaining rows need the last source row alone.
    if (y0 >= sh - 1) break;
    if (y0 != cur) {
      // One step down: the second buffer already holds row y0, so only y0 + 1 is resized, over the
      // old first row, and the buffers swap roles. A larger jump refills both.
      if (y0 == cur + 1) {
        resizeInto(firstBuf, y0 + 1);
        firstBuf ^= 1;
      } else {
        resizeInto(firstBuf, y0);
        resizeInto(firstBuf ^ 1, y0 + 1);
      }
      cur = y0;
      secondRow = y0 + 1;
    }
    const float* first = ring + static_cast<size_t>(firstBuf) * rs;
    const ptrdiff_t off = (firstBuf == 0) ? static_cast<ptrdiff_t>(rs) : -static_cast<ptrdiff_t>(rs);
    const float w0 = sc.yw[2 * y], w1 = sc.yw[2 * y + 1];
    const size_t d = static_cast<size_t>(y) * static_cast<size_t>(dw);
    RowWriter<Out>::blend(dstX + d, first, off, dw, w1, w0);
    RowWriter<Out>::blend(dstY + d, first + yPlane, off, dw, w1, w0);
  }
  if (y < dh) {
    // The remaining rows repeat the resized last source row.
    int lastBuf;
    if (secondRow == sh - 1)
      lastBuf = firstBuf ^ 1;
    else if (cur == sh - 1)
      lastBuf = firstBuf;
    else {
      lastBuf = firstBuf;
      resizeInto(lastBuf, sh - 1);
    }
    const float* lx = ring + static_cast<size_t>(lastBuf) * rs;
    const float* ly = lx + yPlane;
    for (; y < dh; ++y) {
      const size_t d = static_cast<size_t>(y) * static_cast<size_t>(dw);
      RowWriter<Out>::copy(dstX + d, lx, dw);
      RowWriter<Out>::copy(dstY + d, ly, dw);
    }
  }
  return true;
}

}  // namespace

bool upscaleFlowLevel(int sw, int sh, int dw, int dh, float s, const float* srcX,
                      const float* srcY, float* dstX, float* dstY, FlowResizeScratch* scratch) {
  return resizeFlow<float>(sw, sh, dw, dh, s, srcX, srcY, dstX, dstY, scratch);
}

bool upscaleFlowToOutput(int sw, int sh, int dw, int dh, float s, const float* srcX,
                         const float* srcY, int16_t* dstX, int16_t* dstY,
                         FlowResizeScratch* scratch) {
  return resizeFlow<int16_t>(sw, sh, dw, dh, s, srcX, srcY, dstX, dstY, scratch);
}

}  // namespace OptFlowDIS
