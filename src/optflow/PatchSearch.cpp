// Patch inverse search of the DIS optical flow: per-patch gradient sums, the
// patch distance kernels and the search over the patch grid with spatial
// propagation and inverse-compositional gradient descent.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "optflow/DISOpticalFlowImpl.h"

namespace OptFlowDIS {

namespace {

// Starting value for the previous cost in the descent loop, meant to exceed a real patch cost so
// that the first iteration doesn't stop the loop. With 8-bit pixels a difference is at most 255,
// so an 8x8 patch costs at most 64 x 65025 = 4161600.
constexpr float kInf = 1e10f;
constexpr float kEps = 0.001f;

// memcpy makes the read legal at an unaligned address and touches exactly four bytes, so a load at
// the end of a row doesn't run past the pixels asked for.
inline __m128 load4u8f(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  const __m128i b = _mm_cvtsi32_si128(v);
  const __m128i z = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, z), z));
}

inline __m128 load4s16f(const int16_t* p) {
  // Doubling a 16-bit value puts it in the upper half of its 32-bit lane, and the arithmetic shift
  // brings it back down with its sign: -2 becomes 0xFFFEFFFE, then -2. Zero extension, as for the
  // pixels, would turn negative gradients into large positive ones.
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

// d = ((w00*a + w01*b) + w10*c) + w11*e - i0 for four pixels.
inline __m128 diff4(const uint8_t* I0, const uint8_t* I1, int stride1, __m128 w00, __m128 w01,
                    __m128 w10, __m128 w11) {
  // The right and lower neighbours are read as well, so a patch of psz x psz pixels needs psz + 1
  // readable columns and rows in I1, even where their weights are 0.
  const __m128 a = load4u8f(I1), b = load4u8f(I1 + 1);
  const __m128 c = load4u8f(I1 + stride1), e = load4u8f(I1 + stride1 + 1);
  // The terms are added in the same order as in diff1. Float addition isn't associative, so
  // regrouping them could change the low bits of the result.
  __m128 s = _mm_add_ps(_mm_mul_ps(w00, a), _mm_mul_ps(w01, b));
  s = _mm_add_ps(s, _mm_mul_ps(w10, c));
  s = _mm_add_ps(s, _mm_mul_ps(w11, e));
  return _mm_sub_ps(s, load4u8f(I0));
}

inline float diff1(const uint8_t* I0, const uint8_t* I1, int stride1, float w00, float w01,
                   float w10, float w11) {
  return (((w00 * float(I1[0]) + w01 * float(I1[1])) + w10 * float(I1[stride1])) +
          w11 * float(I1[stride1 + 1])) -
         float(I0[0]);
}

// Adds the four pixels of (a, b) to lanes 0 and 1 of acc, one pixel after
// the other: lane 0 accumulates a, lane 1 accumulates b, in pixel order.
inline __m128 accumulatePairs(__m128 acc, __m128 a, __m128 b) {
  // lo holds a0 b0 a1 b1 and hi holds a2 b2 a3 b3; movehl then brings the second pair down to
  // lanes 0 and 1. Lanes 2 and 3 of acc pick up sums without meaning and must not be read.
  const __m128 lo = _mm_unpacklo_ps(a, b);
  const __m128 hi = _mm_unpackhi_ps(a, b);
  acc = _mm_add_ps(acc, lo);
  acc = _mm_add_ps(acc, _mm_movehl_ps(lo, lo));
  acc = _mm_add_ps(acc, hi);
  return _mm_add_ps(acc, _mm_movehl_ps(hi, hi));
}

// Adds the four pixels of (a, b, c, d) to the four lanes of acc in order.
inline __m128 accumulateQuads(__m128 acc, __m128 a, __m128 b, __m128 c, __m128 d) {
  // After the transpose a holds a0 b0 c0 d0, that is, all four terms of the first pixel, so adding
  // the four rows in turn follows pixel order.
  _MM_TRANSPOSE4_PS(a, b, c, d);
  acc = _mm_add_ps(acc, a);
  acc = _mm_add_ps(acc, b);
  acc = _mm_add_ps(acc, c);
  return _mm_add_ps(acc, d);
}

inline float lane(__m128 v, int i) {
  // _mm_store_ps requires a 16-byte-aligned target, hence the alignas.
  alignas(16) float t[4];
  _mm_store_ps(t, v);
  return t[i];
}

// Sum of d^2 and sum of d over the patch.
void patchSums2(const uint8_t* I0, const uint8_t* I1, int stride0, int stride1, float w00,
                float w01, float w10, float w11, int psz, float* sumSq, float* sum) {
  // Four-pixel steps fit a row only when psz is a multiple of 4; other sizes take the scalar loop
  // below, which adds the pixels in the same row-by-row order.
  if ((psz & 3) == 0) {
    const __m128 v00 = _mm_set1_ps(w00), v01 = _mm_set1_ps(w01);
    const __m128 v10 = _mm_set1_ps(w10), v11 = _mm_set1_ps(w11);
    __m128 acc = _mm_setzero_ps();
    for (int r = 0; r < psz; ++r) {
      const uint8_t* p0 = I0 + static_cast<ptrdiff_t>(r) * stride0;
      const uint8_t* p1 = I1 + static_cast<ptrdiff_t>(r) * stride1;
      for (int c = 0; c < psz; c += 4) {
        const __m128 d = diff4(p0 + c, p1 + c, stride1, v00, v01, v10, v11);
        acc = accumulatePairs(acc, _mm_mul_ps(d, d), d);
      }
    }
    *sumSq = lane(acc, 0);
    *sum = lane(acc, 1);
    return;
  }
  float sq = 0.0f, s = 0.0f;
  for (int r = 0; r < psz; ++r) {
    const uint8_t* p0 = I0 + static_cast<ptrdiff_t>(r) * stride0;
    const uint8_t* p1 = I1 + static_cast<ptrdiff_t>(r) * stride1;
    for (int c = 0; c < psz; ++c) {
      const float d = diff1(p0 + c, p1 + c, stride1, w00, w01, w10, w11);
      sq += d * d;
      s += d;
    }
  }
  *sumSq = sq;
  *sum = s;
}

// Sums of d^2, d, Ix*d and Iy*d over the patch.
void patchSums4(const uint8_t* I0, const uint8_t* I1, const int16_t* Ix, const int16_t* Iy,
                int stride0, int stride1, float w00, float w01, float w10, float w11, int psz,
                float* out) {
  if ((psz & 3) == 0) {
    const __m128 v00 = _mm_set1_ps(w00), v01 = _mm_set1_ps(w01);
    const __m128 v10 = _mm_set1_ps(w10), v11 = _mm_set1_ps(w11);
    __m128 acc = _mm_setzero_ps();
    for (int r = 0; r < psz; ++r) {
      const ptrdiff_t o0 = static_cast<ptrdiff_t>(r) * stride0;
      const uint8_t* p0 = I0 + o0;
      const uint8_t* p1 = I1 + static_cast<ptrdiff_t>(r) * stride1;
      for (int c = 0; c < psz; c += 4) {
        const __m128 d = diff4(p0 + c, p1 + c, stride1, v00, v01, v10, v11);
        // The gradients are addressed with I0's offset, so they must have the same row length as
        // I0, counted in elements and not in bytes.
        const __m128 gx = load4s16f(Ix + o0 + c);
        const __m128 gy = load4s16f(Iy + o0 + c);
        acc = accumulateQuads(acc, _mm_mul_ps(d, d), d, _mm_mul_ps(gx, d), _mm_mul_ps(gy, d));
      }
    }
    // The lane order fixed by the accumulateQuads call must match out[0] to out[3] of the scalar
    // path, because callers pick the sums by index.
    _mm_storeu_ps(out, acc);
    return;
  }
  float sq = 0.0f, s = 0.0f, sx = 0.0f, sy = 0.0f;
  for (int r = 0; r < psz; ++r) {
    const ptrdiff_t o0 = static_cast<ptrdiff_t>(r) * stride0;
    const uint8_t* p0 = I0 + o0;
    const uint8_t* p1 = I1 + static_cast<ptrdiff_t>(r) * stride1;
    for (int c = 0; c < psz; ++c) {
      const float d = diff1(p0 + c, p1 + c, stride1, w00, w01, w10, w11);
      sq += d * d;
      s += d;
      sx += float(Ix[o0 + c]) * d;
      sy += float(Iy[o0 + c]) * d;
    }
  }
  out[0] = sq;
  out[1] = s;
  out[2] = sx;
  out[3] = sy;
}

}  // namespace

float plainPatchSSD(const uint8_t* I0, const uint8_t* I1, int stride0, int stride1, float w00,
                    float w01, float w10, float w11, int psz) {
  float sq, s;
  patchSums2(I0, I1, stride0, stride1, w00, w01, w10, w11, psz, &sq, &s);
  return sq;
}

float computeSSDMeanNorm(const uint8_t* I0, const uint8_t* I1, int stride0, int stride1,
                         float w00, float w01, float w10, float w11, int psz) {
  float sq, s;
  patchSums2(I0, I1, stride0, stride1, w00, w01, w10, w11, psz, &sq, &s);
  const float n = float(psz) * float(psz);
  // Equals the sum of squared deviations of d from its mean, so a uniform brightness change
  // between the patches costs nothing. With psz 2 and all four differences 3: sq = 36, s = 12, n =
  // 4, and 36 - 144 / 4 = 0.
  return sq - (s * s) / n;
}

float processPatch(float& dUx, float& dUy, const uint8_t* I0, const uint8_t* I1,
                   const int16_t* Ix, const int16_t* Iy, int stride0, int stride1, float w00,
                   float w01, float w10, float w11, int psz) {
  float sums[4];
  patchSums4(I0, I1, Ix, Iy, stride0, stride1, w00, w01, w10, w11, psz, sums);
  // These are gradient-weighted error sums, not a displacement; the caller still has to multiply
  // them by the inverse of the structure tensor.
  dUx = sums[2];
  dUy = sums[3];
  return sums[0];
}

float processPatchMeanNorm(float& dUx, float& dUy, const uint8_t* I0, const uint8_t* I1,
                           const int16_t* Ix, const int16_t* Iy, int stride0, int stride1,
                           float w00, float w01, float w10, float w11, int psz,
                           float xGradSum, float yGradSum) {
  float sums[4];
  patchSums4(I0, I1, Ix, Iy, stride0, stride1, w00, w01, w10, w11, psz, sums);
  const float n = float(psz) * float(psz);
  const float S = sums[1];
  // Removes the mean of d from the gradient-weighted sum without a second walk over the patch.
  // xGradSum and yGradSum must therefore be the plain gradient sums of this same patch.
  dUx = sums[2] - (S * xGradSum) / n;
  dUy = sums[3] - (S * yGradSum) / n;
  return sums[0] - (S * S) / n;
}

// ---------------------------------------------------------------------------

void DISOpticalFlowImpl::precomputeStructureTensor(Mat& dst_I0xx, Mat& dst_I0yy, Mat& dst_I0xy,
                                                   Mat& dst_I0x, Mat& dst_I0y, const Mat& I0x,
                                                   const Mat& I0y) {
  const int psz = patchSize, stride = patchStride;
  // The size of the first output is used to clear all five, so the others must hold at least as
  // many floats.
  const size_t gridFloats = dst_I0xx.total();
  std::memset(dst_I0xx.data, 0, gridFloats * sizeof(float));
  std::memset(dst_I0yy.data, 0, gridFloats * sizeof(float));
  std::memset(dst_I0xy.data, 0, gridFloats * sizeof(float));
  std::memset(dst_I0x.data, 0, gridFloats * sizeof(float));
  std::memset(dst_I0y.data, 0, gridFloats * sizeof(float));

  float* rXX = rowXX.ptr();
  float* rYY = rowYY.ptr();
  float* rXY = rowXY.ptr();
  float* rX = rowX.ptr();
  float* rY = rowY.ptr();

  // Row pass: running sums over psz columns, stored every stride columns.
  for (int r = 0; r < h; ++r) {
    const int16_t* gx = I0x.rowData<int16_t>(r);
    const int16_t* gy = I0y.rowData<int16_t>(r);
    float sXX = 0.0f, sYY = 0.0f, sXY = 0.0f, sX = 0.0f, sY = 0.0f;
    // The first window is summed in full, which needs w >= psz; the later ones are derived from it
    // by adding the entering column and subtracting the leaving one.
    for (int c = 0; c < psz; ++c) {
      const int ix = gx[c], iy = gy[c];
      sXX += float(ix * ix);
      sYY += float(iy * iy);
      sXY += float(ix * iy);
      sX += float(ix);
      sY += float(iy);
    }
    size_t o = static_cast<size_t>(r) * static_cast<size_t>(ws);
    rXX[o] = sXX;
    rYY[o] = sYY;
    rXY[o] = sXY;
    rX[o] = sX;
    rY[o] = sY;
    ++o;
    for (int c = psz; c < w; ++c) {
      const int ix = gx[c], iy = gy[c];
      const int jx = gx[c - psz], jy = gy[c - psz];
      // The subtraction is done in int, where the products of 16-bit gradients and their
      // difference fit, so rounding can occur only when the finished difference becomes a float
      // and when it is added.
      sXX += float(ix * ix - jx * jx);
      sYY += float(iy * iy - jy * jy);
      sXY += float(ix * iy - jx * jy);
      sX += float(ix - jx);
      sY += float(iy - jy);
      // c is the last column of the window, so c - psz + 1 is its first. With psz 8 and stride 4,
      // c = 11 stores the window starting at column 4 as grid column 1. The stores in a row must
      // number ws, or o would run into the next row's slots.
      if ((c - psz + 1) % stride == 0) {
        rXX[o] = sXX;
        rYY[o] = sYY;
        rXY[o] = sXY;
        rX[o] = sX;
        rY[o] = sY;
        ++o;
      }
    }
  }

  // Column pass over the row sums.
  float* acc = colSums.ptr();
  // colSums is one buffer cut into five runs of ws floats, so it must hold 5 * ws of them. It is
  // cleared below because the first psz rows are added onto it.
  float* aXX = acc;
  float* aYY = acc + ws;
  float* aXY = acc + 2 * ws;
  float* aX = acc + 3 * ws;
  float* aY = acc + 4 * ws;
  std::memset(acc, 0, static_cast<size_t>(5 * ws) * sizeof(float));
  for (int r = 0; r < psz; ++r) {
    const size_t o = static_cast<size_t>(r) * static_cast<size_t>(ws);
    for (int js = 0; js < ws; ++js) {
      aXX[js] += rXX[o + js];
      aYY[js] += rYY[o + js];
      aXY[js] += rXY[o + js];
      aX[js] += rX[o + js];
      aY[js] += rY[o + js];
    }
  }
  float* gXX = dst_I0xx.rowData<float>(0);
  float* gYY = dst_I0yy.rowData<float>(0);
  float* gXY = dst_I0xy.rowData<float>(0);
  float* gX = dst_I0x.rowData<float>(0);
  float* gY = dst_I0y.rowData<float>(0);
  // Writes the current column sums as one grid row. The offset is * ws assumes outputs with
  // continuous rows of ws floats.
  auto storeRow = [&](int is) {
    const size_t o = static_cast<size_t>(is) * static_cast<size_t>(ws);
    const size_t bytes = static_cast<size_t>(ws) * sizeof(float);
    std::memcpy(gXX + o, aXX, bytes);
    std::memcpy(gYY + o, aYY, bytes);
    std::memcpy(gXY + o, aXY, bytes);
    std::memcpy(gX + o, aX, bytes);
    std::memcpy(gY + o, aY, bytes);
  };
  storeRow(0);
  int is = 1;
  // Slides the window down one image row at a time: row r enters and row r - psz leaves. All h
  // rows of row sums must therefore have been stored before this pass.
  for (int r = psz; r < h; ++r) {
    const size_t o = static_cast<size_t>(r) * static_cast<size_t>(ws);
    const size_t q = static_cast<size_t>(r - psz) * static_cast<size_t>(ws);
    for (int js = 0; js < ws; ++js) {
      aXX[js] += rXX[o + js] - rXX[q + js];
      aYY[js] += rYY[o + js] - rYY[q + js];
      aXY[js] += rXY[o + js] - rXY[q + js];
      aX[js] += rX[o + js] - rX[q + js];
      aY[js] += rY[o + js] - rY[q + js];
    }
    // The window now starts at row r - psz + 1. With psz 8 and stride 4, r = 11 gives start row 4,
    // stored as grid row 1.
    if ((r - psz + 1) % stride == 0) storeRow(is++);
  }
}

// ---------------------------------------------------------------------------

DISOpticalFlowImpl::PatchInverseSearch_ParBody::PatchInverseSearch_ParBody(
    DISOpticalFlowImpl& dis, int nstripes, int hs_, Mat& dst_Sx, Mat& dst_Sy, const Mat& src_Ux,
    const Mat& src_Uy, const Mat& I0, const Mat& I1Ext, const Mat& I0x, const Mat& I0y,
    int num_iter, int pyr_level)
    : owner(&dis),
      stripeCount(nstripes),
      stripeRows(nstripes > 1 ? static_cast<int>(std::ceil(hs_ * 0.125)) : hs_),
      gridRows(hs_),
      sparseX(&dst_Sx),
      sparseY(&dst_Sy),
      denseX(&src_Ux),
      denseY(&src_Uy),
      level0(&I0),
      level1Ext(&I1Ext),
      gradX(&I0x),
      gradY(&I0y),
      passCount(num_iter),
      level(pyr_level) {}

// Searches stripes start to end - 1 and writes the resulting displacements to the sparse grids.
// With propagation on, a range of several stripes is split into one call per stripe, so neighbours
// are taken only from within a stripe and the result doesn't depend on how stripes were grouped
// into calls.
void DISOpticalFlowImpl::PatchInverseSearch_ParBody::operator()(int start, int end) const {
  const DISOpticalFlowImpl& d = *owner;
  if (d.useSpatialPropagation && end - start > 1) {
    for (int n = start; n < end; ++n) (*this)(n, n + 1);
    return;
  }
  const int psz = d.patchSize;
  const int psz2 = psz / 2;
  const int stride = d.patchStride;
  const int B = d.borderSize;
  const int w = d.w, h = d.h, ws = d.ws;
  const int hs = gridRows;
  const int wExt = w + 2 * B;
  // The iteration budget is shared evenly among the passes and rounded down: 16 iterations over 3
  // passes give 5 each. When m is 0 the descent is skipped and the candidate stays as it is.
  const int m = static_cast<int>(
      std::floor(static_cast<float>(d.gradientDescentIterations) / static_cast<float>(passCount)));
  const bool meanNorm = d.useMeanNormalization;
  const bool propagate = d.useSpatialPropagation;

  float* Sx = sparseX->rowData<float>(0);
  float* Sy = sparseY->rowData<float>(0);
  const float* gXX = d.patchXX.ptr();
  const float* gYY = d.patchYY.ptr();
  const float* gXY = d.patchXY.ptr();
  const float* gX = d.patchX.ptr();
  const float* gY = d.patchY.ptr();
  // Patches are addressed below with a row length of exactly w for I0 and the gradients, and wExt
  // for the extended image, so these matrices must have continuous rows.
  const uint8_t* I0 = level0->data;
  const uint8_t* I1 = level1Ext->data;
  const int16_t* Ix = gradX->rowData<int16_t>(0);
  const int16_t* Iy = gradY->rowData<int16_t>(0);

  // Limits of the patch origin in extended-image coordinates, leaving at least one patch row and
  // column on the real image. With B 16, psz 8 and h 100, y runs from 9 to 115; the farthest row
  // read is 115 + 8 = 123 of 132. The border must be at least psz wide for this to hold.
  const float lower = float(B - psz) + 1.0f;
  const float yUpper = float(h + B) - 1.0f;
  const float xUpper = float(w + B) - 1.0f;

  struct Sample {
    const uint8_t* p;
    float w00, w01, w10, w11;
  };
  auto sampleAt = [&](int i, int j, float u, float v) {
    float y1 = (float(i) + v) + float(B);
    float x1 = (float(j) + u) + float(B);
    // Clamping has to come before the int casts, since converting NaN or a value out of range is
    // undefined. Only the sampling position is limited; u and v themselves stay unchanged.
    if (!(y1 >= lower)) y1 = lower;  // also catches NaN
    if (y1 > yUpper) y1 = yUpper;
    if (!(x1 >= lower)) x1 = lower;
    if (x1 > xUpper) x1 = xUpper;
    const float fy = std::floor(y1), fx = std::floor(x1);
    const float dx = x1 - fx, dy = y1 - fy;
    const float ex = (fx + 1.0f) - x1, ey = (fy + 1.0f) - y1;
    Sample s;
    // Bilinear weights, which add up to 1. For y1 = 10.25 and x1 = 20.5: ey 0.75, dy 0.25, ex and
    // dx 0.5, giving 0.375, 0.375, 0.125 and 0.125.
    s.w00 = ey * ex;
    s.w01 = ey * dx;
    s.w10 = dy * ex;
    s.w11 = dy * dx;
    s.p = I1 + static_cast<ptrdiff_t>(static_cast<int>(y1)) * wExt + static_cast<int>(x1);
    return s;
  };
  auto distance = [&](int i, int j, float u, float v) {
    const Sample s = sampleAt(i, j, u, v);
    const uint8_t* p0 = I0 + static_cast<ptrdiff_t>(i) * w + j;
    return meanNorm ? computeSSDMeanNorm(p0, s.p, w, wExt, s.w00, s.w01, s.w10, s.w11, psz)
                    : plainPatchSSD(p0, s.p, w, wExt, s.w00, s.w01, s.w10, s.w11, psz);
  };

  // Clamping to hs shortens the last stripes or leaves them empty. With 20 grid rows and stripes
  // of 3, stripe 6 covers rows 18 and 19, and stripe 7 none.
  const int rowBegin = start * stripeRows < hs ? start * stripeRows : hs;
  const int rowEnd = end * stripeRows < hs ? end * stripeRows : hs;

  for (int pass = 0; pass < passCount; ++pass) {
    // Even passes scan from the top left, odd ones from the bottom right, so good displacements
    // can spread in both directions. For an empty stripe first and stop coincide either way and
    // the row loop doesn't run.
    const bool forward = (pass & 1) == 0;
    const int dir = forward ? 1 : -1;
    const int isFirst = forward ? rowBegin : rowEnd - 1;
    const int isStop = forward ? rowEnd : rowBegin - 1;
    const int jsFirst = forward ? 0 : ws - 1;
    const int jsStop = forward ? ws : -1;
    for (int is = isFirst; is != isStop; is += dir) {
      for (int js = jsFirst; js != jsStop; js += dir) {
        const int i = is * stride, j = js * stride;
        const size_t idx = static_cast<size_t>(is) * static_cast<size_t>(ws) + static_cast<size_t>(js);
        // The first pass seeds each cell from the dense flow at the patch centre: with psz 8, an
        // origin of (8, 12) reads row 12, column 16. Seeding during the scan is enough, because
        // this pass looks only at the left and upper neighbours, which were visited before.
        if (pass == 0) {
          Sx[idx] = denseX->rowData<float>(i + psz2)[j + psz2];
          Sy[idx] = denseY->rowData<float>(i + psz2)[j + psz2];
        }
        if (propagate) {
          float minSSD = distance(i, j, Sx[idx], Sy[idx]);
          // The neighbour is the cell just visited in this row, left or right depending on
          // direction. The first cell has none: idx - dir would land in another row. On a tie the
          // cell keeps its own displacement.
          if (js != jsFirst) {
            const size_t n = static_cast<size_t>(static_cast<ptrdiff_t>(idx) - dir);
            const float ssd = distance(i, j, Sx[n], Sy[n]);
            if (ssd < minSSD) {
              Sx[idx] = Sx[n];
              Sy[idx] = Sy[n];
              minSSD = ssd;
            }
          }
          // Skipping the first row of the scan keeps the vertical neighbour inside this stripe, so
          // cells that another stripe may be writing aren't read.
          if (is != isFirst) {
            const size_t n = dir > 0 ? idx - static_cast<size_t>(ws) : idx + static_cast<size_t>(ws);
            const float ssd = distance(i, j, Sx[n], Sy[n]);
            if (ssd < minSSD) {
              Sx[idx] = Sx[n];
              Sy[idx] = Sy[n];
            }
          }
        }

        // Inverse-compositional gradient descent from the candidate.
        float det = gXX[idx] * gYY[idx] - gXY[idx] * gXY[idx];
        // Keeps the division finite on patches with little texture. For a flat patch all tensor
        // sums are 0, so the three factors come out as 0 and the displacement doesn't move.
        if (std::fabs(det) < kEps) det = kEps;
        // Inverse of the symmetric matrix (gXX, gXY; gXY, gYY). With 8, 0 and 2 the determinant is
        // 16, k11 = 2 / 16 = 0.125 and k22 = 8 / 16 = 0.5. It depends only on the first image, so
        // one inverse serves all iterations.
        const float k11 = gYY[idx] / det;
        const float k12 = -(gXY[idx] / det);
        const float k22 = gXX[idx] / det;
        float u = Sx[idx], v = Sy[idx];
        float prev = kInf;
        const ptrdiff_t o0 = static_cast<ptrdiff_t>(i) * w + j;
        for (int t = 0; t < m; ++t) {
          const Sample s = sampleAt(i, j, u, v);
          float dUx, dUy, ssd;
          if (meanNorm)
            ssd = processPatchMeanNorm(dUx, dUy, I0 + o0, s.p, Ix + o0, Iy + o0, w, wExt, s.w00,
                                       s.w01, s.w10, s.w11, psz, gX[idx], gY[idx]);
          else
            ssd = processPatch(dUx, dUy, I0 + o0, s.p, Ix + o0, Iy + o0, w, wExt, s.w00, s.w01,
                               s.w10, s.w11, psz);
          u = u - (dUy * k12 + dUx * k11);
          v = v - (dUy * k22 + dUx * k12);
          // ssd was measured before the step just taken, so that step is kept even when the loop
          // ends here. An unchanged cost also ends it.
          if (ssd >= prev) break;
          prev = ssd;
        }
        const float du = u - Sx[idx], dv = v - Sy[idx];
        // A descent that ends more than psz pixels from its candidate is dropped and the candidate
        // stays. With psz 8 a move of (6, 5), length 7.8, is kept and (6, 6), length 8.5, is not.
        // A NaN fails the comparison and is dropped too.
        if (std::sqrt(dv * dv + du * du) <= float(psz)) {
          Sx[idx] = u;
          Sy[idx] = v;
        }
      }
    }
  }
}

}  // namespace OptFlowDIS
