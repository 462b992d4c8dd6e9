// Forward of "MaxPool", "AveragePool" and "GlobalAveragePool": nine SSE
// paths that all give the values of the scalar definition.
//
// Only the taps inside the input take part. Max starts from the most
// negative finite float; average adds row by row, column by column from 0
// and multiplies by the single-precision reciprocal of the number of taps.
// An average window with no tap inside the input gives 0.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cstring>

#include "ConvKernels.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"

namespace {

// A finite start value shows in the result: a max window with no tap inside the input gives
// -FLT_MAX, and so does a window holding only minus infinity.
constexpr float kLowest = -FLT_MAX;

// Checks tensors and parameters and fills the window geometry without asking for a buffer, so a
// refused layer allocates and repacks nothing. The output's dimensions must be set beforehand;
// they are compared here, not computed.
bool poolShape(const core::Pooling& L, PoolGeometry* g) {
  if (L.inputs.empty() || L.outputs.empty()) return false;
  const Tensor* in = L.inputs[0];
  const Tensor* out = L.outputs[0];
  if (!in || !out || in == out) return false;
  if (L.kernelW < 1 || L.kernelH < 1 || L.strideW < 1 || L.strideH < 1 || L.dilationW < 1 || L.dilationH < 1) {
    return false;
  }
  if (in->n != 1 || out->n != 1 || in->h < 1 || in->w < 1 || in->c < 1 || out->c != in->c) return false;
  if (!windowIndexFits(out->h, L.strideH, L.kernelH, L.dilationH, L.padTop, L.padBottom, in->h) ||
      !windowIndexFits(out->w, L.strideW, L.kernelW, L.dilationW, L.padLeft, L.padRight, in->w)) {
    return false;
  }
  // An output of another size than the window formula gives is refused, not cropped or padded.
  if (windowOut(in->h, L.padTop, L.padBottom, L.kernelH, L.dilationH, L.strideH) != out->h ||
      windowOut(in->w, L.padLeft, L.padRight, L.kernelW, L.dilationW, L.strideW) != out->w) {
    return false;
  }
  const int64_t limit = int64_t(1) << 40;
  const int64_t inCount = static_cast<int64_t>(in->h) * in->w;
  const int64_t outCount = static_cast<int64_t>(out->h) * out->w;
  // Dividing the limit keeps the test itself from overflowing: two int32 extents can multiply to
  // nearly 2^62, and a further factor c might not fit in 64 bits. Once this passes, outCount *
  // in->c is at most 2^40.
  if (inCount > limit / in->c || outCount > limit / in->c) return false;
  if (out->elementCount() < outCount * in->c) return false;
  copyWindow(L, *in, *out, g);
  return true;
}

// Call only after poolShape succeeded: the tensor pointers are used unchecked here. data() may
// allocate or repack, and a repack rewrites allocCount, so the input's element count is tested
// after that call.
bool poolBuffers(core::Pooling& L, PoolGeometry* g) {
  Tensor* in = L.inputs[0];
  Tensor* out = L.outputs[0];
  g->in = in->data(kLayoutNHWC);
  if (!g->in || in->layout != kLayoutNHWC || in->layoutVariant ||
      in->elementCount() < static_cast<int64_t>(g->inH) * g->inW * g->inC) {
    return false;
  }
  g->out = out->data(kLayoutNHWC);
  return g->out && out->layout == kLayoutNHWC && !out->layoutVariant;
}

// A NaN in v makes the comparison false and is taken; a NaN in m is replaced by the next v.
// Swapping the operands would change both cases.
inline float maxOf(float m, float v) { return m > v ? m : v; }  // the order of _mm_max_ps(m, v)

// Multiplying by the rounded reciprocal can differ in the last bit from dividing by taps, so the
// vector overload below uses the same two steps. The test for zero taps avoids 0 times infinity,
// which is NaN.
inline float averageOf(float sum, int32_t taps) { return taps > 0 ? sum * (1.0f / static_cast<float>(taps)) : 0.f; }

inline __m128 averageOf(__m128 sum, int32_t taps) {
  return taps > 0 ? _mm_mul_ps(sum, _mm_set1_ps(1.0f / static_cast<float>(taps))) : _mm_setzero_ps();
}

// Input and output pixels g.inS and g.outS floats apart (more than the
// channel count for a slice of a concatenation) in the two kernels below.
void poolScalarKernel(const PoolGeometry& g, bool average) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    // Input row under tap 0, negative when the window starts in the padding. With stride 2, pad 1
    // and a kernel of 3, output row 0 has y0 = -1, so taps 1 and 2 are the ones inside the input.
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < g.outW; ++ox) {
      const int32_t x0 = ox * g.sw - g.pl;
      int32_t kx0, kx1;
      validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
      // Padding does not count in the divisor: a 3x3 window at a corner with pad 1 has 2 * 2 = 4
      // taps and is scaled by 1/4, not 1/9.
      const int32_t taps = (ky1 - ky0) * (kx1 - kx0);
      float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
      for (int32_t ch = 0; ch < g.inC; ++ch) {
        float acc = average ? 0.f : kLowest;
        for (int32_t ky = ky0; ky < ky1; ++ky) {
          const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow + ch;
          for (int32_t kx = kx0; kx < kx1; ++kx) {
            const float v = irow[static_cast<ptrdiff_t>(x0 + kx * g.dw) * g.inS];
            // Float sums depend on the order of the adds. The vector kernels visit rows, then
            // columns, in this same order to round alike.
            acc = average ? acc + v : maxOf(acc, v);
          }
        }
        o[ch] = average ? averageOf(acc, taps) : acc;
      }
    }
  }
}

// Folds one input pixel's 4 * NV adjacent channels into the accumulators. The accumulator stays
// the first operand of _mm_max_ps, as in maxOf, and the loads are unaligned because a pixel or a
// slice can start at any float.
template <int NV, bool Average>
inline void foldVectors(__m128 (&acc)[NV], const float* p) {
  for (int v = 0; v < NV; ++v) {
    const __m128 x = _mm_loadu_ps(p + 4 * v);
    acc[v] = Average ? _mm_add_ps(acc[v], x) : _mm_max_ps(acc[v], x);
  }
}

template <int NV, bool Average>
inline void storeVectors(float* o, __m128 (&acc)[NV], int32_t taps) {
  for (int v = 0; v < NV; ++v) _mm_storeu_ps(o + 4 * v, Average ? averageOf(acc[v], taps) : acc[v]);
}

// Blocked max/average for dilation 1: clipped border columns, unclipped
// interior groups of 4 columns.
template <int NV, bool Average>
void poolBlocked(const PoolGeometry& g) {
  // Channels advance by whole blocks with no remainder loop, so inC must be a multiple of B;
  // otherwise the last block would read and write beyond its pixel. blockedPool tests this first.
  constexpr int32_t B = 4 * NV;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  const __m128 start = Average ? _mm_setzero_ps() : _mm_set1_ps(kLowest);
  int32_t L, R;
  // Columns L to R - 1 run in fours with no horizontal clipping and no remainder loop, so R - L
  // has to be a multiple of 4 and their taps must lie inside the input row. The other columns go
  // through the lambda below.
  columnSplit(g, g.kw - 1, &L, &R);
  // Computes one output column with its taps clipped on both sides. It starts again from the pixel
  // address for each channel block, so only NV accumulators are live at a time.
  auto column = [&](int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
    const int32_t x0 = ox * g.sw - g.pl;
    int32_t kx0, kx1;
    validTaps(x0, 1, g.kw, g.inW, &kx0, &kx1);
    const int32_t taps = (ky1 - ky0) * (kx1 - kx0);
    float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
    for (int32_t ch = 0; ch < g.inC; ch += B) {
      __m128 acc[NV];
      for (auto& a : acc) a = start;
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky) * inRow + ch;
        for (int32_t kx = kx0; kx < kx1; ++kx) {
          foldVectors<NV, Average>(acc, irow + static_cast<ptrdiff_t>(x0 + kx) * g.inS);
        }
      }
      storeVectors<NV, Average>(o + ch, acc, taps);
    }
  };
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, 1, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < L; ++ox) column(oy, y0, ky0, ky1, ox);
    // Interior columns use the full kernel width, but rows can still be clipped: a 3x3 window in
    // the top row with pad 1 has 2 * 3 = 6 taps.
    const int32_t taps = (ky1 - ky0) * g.kw;
    // Distance in floats between the windows of neighbouring output columns; stride 2 over pixels
    // 16 floats apart gives 32.
    const ptrdiff_t step = static_cast<ptrdiff_t>(g.sw) * g.inS;
    for (int32_t ox = L; ox < R; ox += 4) {
      float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
      const float* base = g.in + static_cast<ptrdiff_t>(ox * g.sw - g.pl) * g.inS;
      for (int32_t ch = 0; ch < g.inC; ch += B) {
        __m128 acc[4][NV];
        for (auto& px : acc)
          for (auto& a : px) a = start;
        for (int32_t ky = ky0; ky < ky1; ++ky) {
          const float* irow = base + static_cast<ptrdiff_t>(y0 + ky) * inRow + ch;
          for (int32_t kx = 0; kx < g.kw; ++kx) {
            const float* p = irow + static_cast<ptrdiff_t>(kx) * g.inS;
            // The same tap is folded for four neighbouring columns before moving on. Each column
            // still sees its own taps row by row, so it gets the sums the border lambda would
            // give.
            foldVectors<NV, Average>(acc[0], p);
            foldVectors<NV, Average>(acc[1], p + step);
            foldVectors<NV, Average>(acc[2], p + 2 * step);
            foldVectors<NV, Average>(acc[3], p + 3 * step);
          }
        }
        for (int q = 0; q < 4; ++q) storeVectors<NV, Average>(o + static_cast<ptrdiff_t>(q) * g.outS + ch, acc[q], taps);
      }
    }
    for (int32_t ox = R; ox < g.outW; ++ox) column(oy, y0, ky0, ky1, ox);
  }
}

// Every channel's sum adds the cells in order; K vectors of 4 channels are
// summed in one pass over the cells, so that K independent sums wait on
// the adds' latency together (the channels' sums are those of one vector
// at a time).
template <int K>
void globalAverageVectors(const PoolGeometry& g, int32_t ch, int64_t cells, __m128 inv) {
  __m128 acc[K];
  for (auto& a : acc) a = _mm_setzero_ps();
  const float* p = g.in + ch;
  // Steps by inC, not inS, so the input pixels must be adjacent; globalAverage sends slices
  // elsewhere for this reason.
  for (int64_t i = 0; i < cells; ++i) foldVectors<K, true>(acc, p + i * g.inC);
  for (int v = 0; v < K; ++v) _mm_storeu_ps(g.out + ch + 4 * v, _mm_mul_ps(acc[v], inv));
}

template <int NV>
void poolGlobalAverage(const PoolGeometry& g) {
  constexpr int32_t B = 4 * NV;
  const int64_t cells = static_cast<int64_t>(g.inH) * g.inW;
  // One reciprocal serves the whole output, since the window is the entire input and nothing is
  // clipped. poolShape has made sure that both extents are at least 1, so cells is not zero.
  const __m128 inv = _mm_set1_ps(1.0f / static_cast<float>(cells));
  // The blocks of B channels, up to 32 channels per pass.
  constexpr int32_t kPass = 32;
  int32_t ch = 0;
  // With 40 channels this loop takes channels 0 to 31 and the next one takes the last 8, in one
  // block for NV = 2 or two for NV = 1. As 32 is a multiple of B, the blocks come out even.
  for (; ch + kPass <= g.inC; ch += kPass) globalAverageVectors<kPass / 4>(g, ch, cells, inv);
  for (; ch + 4 * NV <= g.inC; ch += B) globalAverageVectors<NV>(g, ch, cells, inv);
}

// 3x3 max, stride 2, pad 1: tiles of 2 output rows by 4 output columns; the
// last tile in each direction is moved back to end at the edge.
template <int NV>
void poolMax3x3s2(const PoolGeometry& g) {
  constexpr int32_t B = 4 * NV;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const __m128 low = _mm_set1_ps(kLowest);
  for (int32_t ty = 0; ty < g.outH; ty += 2) {
    // With outH = 5 the tiles start at rows 0, 2 and 3, so row 3 is written twice with equal
    // values. This needs at least 2 output rows, and likewise 4 columns for ox; max3x3s2 checks
    // both.
    const int32_t oy = ty + 2 <= g.outH ? ty : g.outH - 2;
    for (int32_t tx = 0; tx < g.outW; tx += 4) {
      const int32_t ox = tx + 4 <= g.outW ? tx : g.outW - 4;
      for (int32_t ch = 0; ch < g.inC; ch += B) {
        // Row maxima of the five input rows 2*oy-1 .. 2*oy+3 for 4 columns.
        __m128 rowMax[5][4][NV];
        // The two output rows of a tile share input row 2*oy+1, so its maxima are found once and
        // used by both.
        for (int r = 0; r < 5; ++r) {
          // Only row -1 can fall outside. The largest row is 2 * (outH - 2) + 3 = 2 * outH - 1,
          // which is inside because the caller requires 2 * outH <= inH; the same bound on the
          // width covers the right edge.
          const int32_t y = 2 * oy - 1 + r;
          for (int q = 0; q < 4; ++q) {
            for (int v = 0; v < NV; ++v) rowMax[r][q][v] = low;
            if (y < 0) continue;
            const int32_t x0 = 2 * (ox + q) - 1;
            const float* irow = g.in + static_cast<ptrdiff_t>(y) * inRow + ch;
            // Only output column 0 has x0 = -1; its first tap is skipped, leaving input columns 0
            // and 1.
            for (int32_t kx = x0 < 0 ? 1 : 0; kx < 3; ++kx) {
              foldVectors<NV, false>(rowMax[r][q], irow + static_cast<ptrdiff_t>(x0 + kx) * g.inC);
            }
          }
        }
        for (int a = 0; a < 2; ++a) {
          float* o = g.out + (static_cast<ptrdiff_t>(oy + a) * g.outW + ox) * g.inC + ch;
          for (int q = 0; q < 4; ++q) {
            for (int v = 0; v < NV; ++v) {
              __m128 m = low;
              // Output row a takes row maxima 2a to 2a + 2: entries 0, 1, 2 for the upper row and
              // 2, 3, 4 for the lower.
              m = _mm_max_ps(m, rowMax[2 * a][q][v]);
              m = _mm_max_ps(m, rowMax[2 * a + 1][q][v]);
              m = _mm_max_ps(m, rowMax[2 * a + 2][q][v]);
              _mm_storeu_ps(o + static_cast<ptrdiff_t>(q) * g.inC + 4 * v, m);
            }
          }
        }
      }
    }
  }
}

}  // namespace

const char* simd::poolPathName(PoolPath p) {
  switch (p) {
    case PoolPath::ScalarAverage: return "poolScalar(average)";
    case PoolPath::ScalarMax: return "poolScalar(max)";
    case PoolPath::Average4: return "average4";
    case PoolPath::Average8: return "average8";
    case PoolPath::Max4: return "max4";
    case PoolPath::Max8: return "max8";
    case PoolPath::GlobalAverage4: return "globalAverage4";
    case PoolPath::GlobalAverage8: return "globalAverage8";
    case PoolPath::Max3x3s2By4: return "max3x3s2By4";
    case PoolPath::Max3x3s2By8: return "max3x3s2By8";
    default: return "none";
  }
}

namespace simd {

bool Pooling::isAverage() const { return type == "AveragePool" || type == "GlobalAveragePool"; }

// The processor test does not switch to AVX code here; it only selects the table that asks for 16
// channels instead of 8 before taking a By8 or 8-channel path.
bool Pooling::forward(core::RunEnv& env) {
  const bool avx = cpuHasAvxFma() && !env.halfPrecision;
  if (isAverage()) return avx ? selectAverageAvx() : selectAverageSse();
  return avx ? selectMaxAvx() : selectMaxSse();
}

// Repeats the condition in forward, and the two must stay in step. The answer is the table's
// choice; the method behind it may still fall back to a more general kernel.
PoolPath Pooling::chosenPath(const core::RunEnv& env) const {
  return pathForTable(cpuHasAvxFma() && !env.halfPrecision);
}

PoolPath Pooling::pathForTable(bool avxTable) const {
  if (outputs.empty() || inputs.empty()) return PoolPath::None;
  const int32_t c = outputs[0]->c;
  // With 24 channels the SSE table picks the 8-channel paths, while the AVX table finds 24 % 16 =
  // 8 and settles for the 4-channel ones.
  const int32_t wide = avxTable ? 16 : 8;
  if (isAverage()) {
    if (type == "GlobalAveragePool") {
      if (c % wide == 0) return PoolPath::GlobalAverage8;
      if (c % 4 == 0) return PoolPath::GlobalAverage4;
    }
    if (c % wide == 0) return PoolPath::Average8;
    if (c % 4 == 0) return PoolPath::Average4;
    return PoolPath::ScalarAverage;
  }
  // A coarse test: height stride, top pad, dilation and sizes are left to max3x3s2, which hands
  // layers that do not fit to blockedPool.
  if (kernelH == 3 && kernelW == 3 && strideW == 2 && padLeft == 1) {
    if (c % wide == 0) return PoolPath::Max3x3s2By8;
    if (c % 4 == 0) return PoolPath::Max3x3s2By4;
  }
  if (c % wide == 0) return PoolPath::Max8;
  if (c % 4 == 0) return PoolPath::Max4;
  return PoolPath::ScalarMax;
}

bool Pooling::runPath(PoolPath p) {
  switch (p) {
    case PoolPath::ScalarAverage: return poolScalar(true);
    case PoolPath::ScalarMax: return poolScalar(false);
    case PoolPath::Average4: return average4();
    case PoolPath::Average8: return average8();
    case PoolPath::Max4: return max4();
    case PoolPath::Max8: return max8();
    case PoolPath::GlobalAverage4: return globalAverage4();
    case PoolPath::GlobalAverage8: return globalAverage8();
    case PoolPath::Max3x3s2By4: return max3x3s2By4();
    case PoolPath::Max3x3s2By8: return max3x3s2By8();
    default: return false;
  }
}

bool Pooling::selectAverageAvx() { return runPath(pathForTable(true)); }
bool Pooling::selectMaxAvx() { return runPath(pathForTable(true)); }
bool Pooling::selectAverageSse() { return runPath(pathForTable(false)); }
bool Pooling::selectMaxSse() { return runPath(pathForTable(false)); }

bool Pooling::poolScalar(bool average) {
  PoolGeometry g;
  if (!poolShape(*this, &g) || !poolBuffers(*this, &g)) return false;
  poolScalarKernel(g, average);
  return true;
}

// Takes a block of 8 or 4 channels, run as two or one SSE vectors. Buffers are fetched only once
// the blocked kernel is certain to run, because poolScalar repeats the shape check and fetches its
// own.
bool Pooling::blockedPool(int32_t block, bool average) {
  PoolGeometry g;
  if (!poolShape(*this, &g)) return false;
  // Whole channel blocks, adjacent taps and pads that start inside the
  // window; anything else takes the scalar path.
  if (g.inC % block != 0 || g.dh != 1 || g.dw != 1 || g.pl < 0 || g.pt < 0) return poolScalar(average);
  if (!poolBuffers(*this, &g)) return false;
  if (block == 8) {
    if (average) {
      poolBlocked<2, true>(g);
    } else {
      poolBlocked<2, false>(g);
    }
  } else {
    if (average) {
      poolBlocked<1, true>(g);
    } else {
      poolBlocked<1, false>(g);
    }
  }
  return true;
}

bool Pooling::average4() { return blockedPool(4, true); }
bool Pooling::average8() { return blockedPool(8, true); }
bool Pooling::max4() { return blockedPool(4, false); }
bool Pooling::max8() { return blockedPool(8, false); }

bool Pooling::globalAverage(int32_t block) {
  PoolGeometry g;
  if (!poolShape(*this, &g)) return false;
  // The kernel must cover the input exactly. Type GlobalAveragePool alone does not prove that,
  // since the window comes from the layer's parameters.
  const bool whole = g.kh == g.inH && g.kw == g.inW && g.outH == 1 && g.outW == 1 && g.pl == 0 && g.pt == 0 &&
                     g.dh == 1 && g.dw == 1;
  // A slice is averaged by the blocked path, which adds the cells in the
  // same order.
  if (!whole || g.inC % block != 0 || g.inS != g.inC) return blockedPool(block, true);
  if (!poolBuffers(*this, &g)) return false;
  if (block == 8) {
    poolGlobalAverage<2>(g);
  } else {
    poolGlobalAverage<1>(g);
  }
  return true;
}

bool Pooling::globalAverage4() { return globalAverage(4); }
bool Pooling::globalAverage8() { return globalAverage(8); }

bool Pooling::max3x3s2(int32_t block) {
  PoolGeometry g;
  if (!poolShape(*this, &g)) return false;
  // These are the assumptions poolMax3x3s2 does not check itself. The products are formed in 64
  // bits so that a large output extent cannot overflow before the comparison.
  const bool fits = g.kh == 3 && g.kw == 3 && g.sh == 2 && g.sw == 2 && g.pl == 1 && g.pt == 1 && g.dh == 1 &&
                    g.dw == 1 && g.outH >= 2 && g.outW >= 4 && 2 * static_cast<int64_t>(g.outH) <= g.inH &&
                    2 * static_cast<int64_t>(g.outW) <= g.inW && g.inC % block == 0;
  // Dense input and output only: the planned slices (Net) leave this path's
  // layers alone.
  if (!fits || g.inS != g.inC || g.outS != g.outC) return blockedPool(block, false);
  if (!poolBuffers(*this, &g)) return false;
  if (block == 8) {
    poolMax3x3s2<2>(g);
  } else {
    poolMax3x3s2<1>(g);
  }
  return true;
}

bool Pooling::max3x3s2By4() { return max3x3s2(4); }
bool Pooling::max3x3s2By8() { return max3x3s2(8); }

}  // namespace simd
