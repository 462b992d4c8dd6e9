// Forward of "Conv": the two selection tables and the ten SSE kernels.
//
// Every kernel adds products in single precision with each product rounded
// (a multiply, then an add). The general kernel, the 1x1 kernels, the
// blocked kernels with their column workers, the first-layer kernels and the
// border columns of the one-output kernel all add in the reference order
// (bias, then kernel rows, kernel columns and input channels ascending), so
// they give identical results; the one-output interior keeps four partial
// sums and may differ in the last bits.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>
#include <limits>
#include <vector>

#include "BasicLayers.h"
#include "ConvKernels.h"
#include "ConvKernelsAvx.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"
#include "Half.h"

// Copies as many bias values as both sides have, so a tensor of 4 values for a count of 6 fills
// dst[0..3] and leaves dst[4..5] as they were. A missing or empty bias counts as success and
// touches nothing, so the caller's buffer must already hold the values wanted for channels without
// a bias. The one failure is a bias that has elements but yields no data.
bool copyBias(Tensor* bias, float* dst, int32_t count) {
  if (!bias) return true;
  const int64_t have = bias->elementCount();
  if (have <= 0) return true;
  const float* b = bias->data(kLayoutNHWC);
  if (!b) return false;
  const int64_t n = have < count ? have : count;
  std::memcpy(dst, b, sizeof(float) * static_cast<size_t>(n));
  return true;
}

bool convShape(const core::Conv& L, ConvGeometry* g) {
  // One group: every input channel feeds every output channel.
  return convShapeGrouped(L, 1, g);
}

// Fills the in, weight, bias and out pointers of g for one kernel call; weightCode is the weight
// order that kernel reads. Scratch copies made here belong to this object, so g must not be used
// after it is gone. On false, g may be partly filled and no kernel may run on it.
bool ConvBuffers::acquire(core::Conv& L, ConvGeometry* g, int32_t weightCode) {
  Tensor* in = L.inputs[0];
  Tensor* out = L.outputs[0];
  if (!bias_.ok()) return false;
  const int64_t inCount = static_cast<int64_t>(g->inH) * g->inW * g->inC;
  // Float data wins when both forms are present. Bytes are converted afresh into scratch on each
  // call, with the first mean and scale used for all channels.
  if (!in->floatData && in->byteData) {
    input_ = new ScratchFloats(inCount);
    if (!input_->ok()) return false;
    normalizeU8(in->byteData, input_->get(), static_cast<size_t>(inCount), in->mean[0], in->scale[0]);
    g->in = input_->get();
  } else {
    g->in = in->data(kLayoutNHWC);
    // The layout is read back after data(), because the kernels index the buffer directly and a
    // tensor left in another order would give wrong sums or reads outside it.
    if (!g->in || in->layout != kLayoutNHWC || in->layoutVariant || in->elementCount() < inCount) {
      return false;
    }
  }
  g->weight = L.weight->data(weightCode);
  if (!g->weight || L.weight->layout != weightCode || L.weight->layoutVariant) return false;
  if (!copyBias(L.bias, bias_.get(), g->outC)) return false;
  g->bias = bias_.get();
  g->out = out->data(kLayoutNHWC);
  if (!g->out || out->layout != kLayoutNHWC || out->layoutVariant) return false;
  return true;
}

namespace {

// ------------------------------------------------------------------ one output channel

// `wide`: interior pixels go eight at a time through the AVX form where
// eight are left, else four at a time.
// With stride 1 in width and C_in a multiple of 4 (and a kernel wider than
// one column, or at most 16 channels) the wide interior reads channel
// planes of the input rows (`planes`: scratch of kh rows of C_in planes,
// made once per input row), else the rows themselves; both add the same
// partial sums.
void convOneOutput(const ConvGeometry& g, bool wide, float* planes) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const int32_t run = g.kw * g.inC;
  const int32_t vecRun = run & ~3;
  const float b = g.bias[0];
  int32_t L, X;
  columnSplit(g, g.kw - 1, &L, &X);
  const ptrdiff_t planeStride = roundUpTo(g.inW, 8);
  const ptrdiff_t slotSize = planeStride * g.inC;
  std::vector<int32_t> slotRow(planes ? static_cast<size_t>(g.kh) : 0, -1);
  auto border = [&](int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
    const int32_t x0 = ox * g.sw - g.pl;
    int32_t c0, c1;
    validTaps(x0, 1, g.kw, g.inW, &c0, &c1);
    float s = b;
    const int32_t len = (c1 - c0) * g.inC;
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* ip = g.in + static_cast<ptrdiff_t>(y0 + ky) * inRow + static_cast<ptrdiff_t>(x0 + c0) * g.inC;
      const float* wp = g.weight + static_cast<ptrdiff_t>(ky) * run + static_cast<ptrdiff_t>(c0) * g.inC;
      for (int32_t j = 0; j < len; ++j) s += ip[j] * wp[j];
    }
    g.out[(static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS] = s;
  };
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, 1, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < L; ++ox) border(oy, y0, ky0, ky1, ox);
    int32_t first = L;
    if (planes && ky1 > ky0) {
      const float* rows[16];
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        const int32_t r = y0 + ky;
        const int32_t slot = r % g.kh;
        float* dst = planes + slot * slotSize;
        if (slotRow[slot] != r) {
          simd::avx::channelPlanes(g.in + r * inRow, g.inW, g.inC, dst, planeStride);
          slotRow[slot] = r;
        }
        rows[ky - ky0] = dst;
      }
      first = simd::avx::oneOutputPlaneRow8(g, rows, planeStride, oy, ky0, ky1, L, X);
    }
    for (int32_t ox = first; ox < X; ox += 4) {
      if (wide && !planes && ox + 8 <= X) {
        simd::avx::oneOutputInterior8(g, oy, y0, ky0, ky1, ox);
        ox += 4;
        continue;
      }
      __m128 p[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
      float s[4] = {b, b, b, b};
      const float* base = g.in + static_cast<ptrdiff_t>(ox * g.sw - g.pl) * g.inC;
      const ptrdiff_t step = static_cast<ptrdiff_t>(g.sw) * g.inC;
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        const float* irow = base + static_cast<ptrdiff_t>(y0 + ky) * inRow;
        const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * run;
        for (int32_t j = 0; j < vecRun; j += 4) {
          const __m128 wv = _mm_loadu_ps(wr + j);
          for (int q = 0; q < 4; ++q) p[q] = _mm_add_ps(p[q], _mm_mul_ps(_mm_loadu_ps(irow + q * step + j), wv));
        }
        for (int32_t j = vecRun; j < run; ++j) {
          for (int q = 0; q < 4; ++q) s[q] += irow[q * step + j] * wr[j];
        }
      }
      for (int q = 0; q < 4; ++q) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, p[q]);
        g.out[(static_cast<ptrdiff_t>(oy) * g.outW + ox + q) * g.outS] = (((lanes[0] + s[q]) + lanes[1]) + lanes[2]) + lanes[3];
      }
    }
    for (int32_t ox = X; ox < g.outW; ++ox) border(oy, y0, ky0, ky1, ox);
  }
}

// ------------------------------------------------------------------ channel blocks

template <int NV>
inline void storeBlock(float* dst, __m128 (&acc)[NV], const FusedActivation& act, int32_t lanes) {
  // The activation runs on the accumulators and not on values read back from dst. Channels covered
  // by two overlapping blocks are therefore stored twice with the same value and are not activated
  // twice.
  for (int v = 0; v < NV; ++v) {
    const __m128 r = applyFusedActivation(act, acc[v]);
    // lanes is the number of real channels in the block. With 6 channels in a block of 8, the
    // first vector is stored whole and the second has left = 2; a full store there would overwrite
    // the next pixel or run past the end of the output.
    const int32_t left = lanes - 4 * v;
    if (left >= 4) {
      _mm_storeu_ps(dst + 4 * v, r);
    } else if (left > 0) {
      storePartial(dst + 4 * v, r, left);
    }
  }
}

// Starts the accumulators of four output pixels from the bias of one block.
template <int NV>
inline void loadBias4(__m128 (&acc)[4][NV], const float* bias) {
  for (int v = 0; v < NV; ++v) {
    // An unaligned load, since a block shifted back can start at any channel. It reads 4 * NV
    // values even when the layer has fewer channels, so the bias buffer must be readable for a
    // whole block.
    const __m128 bv = _mm_loadu_ps(bias + 4 * v);
    for (int p = 0; p < 4; ++p) acc[p][v] = bv;
  }
}

// Adds one input value of each of four output pixels (x0 .. x3) times the
// block's weights at wp to their accumulators.
template <int NV>
inline void addFourPixels(__m128 (&acc)[4][NV], float x0, float x1, float x2, float x3, const float* wp) {
  const __m128 v0 = _mm_set1_ps(x0);
  const __m128 v1 = _mm_set1_ps(x1);
  const __m128 v2 = _mm_set1_ps(x2);
  const __m128 v3 = _mm_set1_ps(x3);
  for (int v = 0; v < NV; ++v) {
    // The aligned load requires the weight base to lie on a 16-byte boundary; every offset used by
    // the callers is a multiple of 4 floats, which keeps that alignment.
    const __m128 wv = _mm_load_ps(wp + 4 * v);
    acc[0][v] = _mm_add_ps(acc[0][v], _mm_mul_ps(v0, wv));
    acc[1][v] = _mm_add_ps(acc[1][v], _mm_mul_ps(v1, wv));
    acc[2][v] = _mm_add_ps(acc[2][v], _mm_mul_ps(v2, wv));
    acc[3][v] = _mm_add_ps(acc[3][v], _mm_mul_ps(v3, wv));
  }
}

// Two blocks of 4 channels side by side: the four pixels' values are
// broadcast once for both (the sums are those of two addFourPixels<1>).
inline void addFourPixelsPair(__m128 (&acc)[4][2], float x0, float x1, float x2, float x3, const float* wp0,
                              const float* wp1) {
  const __m128 v0 = _mm_set1_ps(x0);
  const __m128 v1 = _mm_set1_ps(x1);
  const __m128 v2 = _mm_set1_ps(x2);
  const __m128 v3 = _mm_set1_ps(x3);
  const __m128 w0 = _mm_load_ps(wp0);
  const __m128 w1 = _mm_load_ps(wp1);
  // Eight accumulators, four broadcast inputs and two weight vectors come to 14 values, which fit
  // the 16 vector registers of x86-64. Each accumulator still receives its products one tap at a
  // time, so the reference order holds.
  acc[0][0] = _mm_add_ps(acc[0][0], _mm_mul_ps(v0, w0));
  acc[1][0] = _mm_add_ps(acc[1][0], _mm_mul_ps(v1, w0));
  acc[2][0] = _mm_add_ps(acc[2][0], _mm_mul_ps(v2, w0));
  acc[3][0] = _mm_add_ps(acc[3][0], _mm_mul_ps(v3, w0));
  acc[0][1] = _mm_add_ps(acc[0][1], _mm_mul_ps(v0, w1));
  acc[1][1] = _mm_add_ps(acc[1][1], _mm_mul_ps(v1, w1));
  acc[2][1] = _mm_add_ps(acc[2][1], _mm_mul_ps(v2, w1));
  acc[3][1] = _mm_add_ps(acc[3][1], _mm_mul_ps(v3, w1));
}

// Bias counterpart of addFourPixelsPair: index 0 of each pixel is the first block and index 1 the
// second. The two ranges may overlap when the second block is the shifted last one.
inline void loadBiasPair(__m128 (&acc)[4][2], const float* bias0, const float* bias1) {
  const __m128 b0 = _mm_loadu_ps(bias0);
  const __m128 b1 = _mm_loadu_ps(bias1);
  for (int p = 0; p < 4; ++p) {
    acc[p][0] = b0;
    acc[p][1] = b1;
  }
}

// Stores full vectors with no lane count, which is correct because a pair exists only when there
// are at least two blocks, that is, more than 4 output channels. pixel is the distance in floats
// between output pixels. With 6 channels o1 is o0 + 2, and the shared channels get equal values
// from both stores.
inline void storePair(float* o0, float* o1, ptrdiff_t pixel, __m128 (&acc)[4][2], const FusedActivation& act) {
  for (int p = 0; p < 4; ++p) {
    _mm_storeu_ps(o0 + p * pixel, applyFusedActivation(act, acc[p][0]));
    _mm_storeu_ps(o1 + p * pixel, applyFusedActivation(act, acc[p][1]));
  }
}

// One output column of a blocked kernel, every tap clipped (reference order).
template <int NV>
void blockedColumn(const ConvGeometry& g, int32_t oy, int32_t ox) {
  constexpr int32_t B = 4 * NV;
  const int32_t y0 = oy * g.sh - g.pt;
  int32_t ky0, ky1;
  validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
  const int32_t x0 = ox * g.sw - g.pl;
  int32_t kx0, kx1;
  validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(B) * g.kh * g.kw * g.inC;
  const int32_t blocks = (g.outC + B - 1) / B;
  const int32_t lanes = g.outC < B ? g.outC : B;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = blockStart(k, blocks, B, g.outC);
    const float* wb = g.weight + k * wBlock;
    __m128 acc[NV];
    for (int v = 0; v < NV; ++v) acc[v] = _mm_loadu_ps(g.bias + start + 4 * v);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow;
      for (int32_t kx = kx0; kx < kx1; ++kx) {
        const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * g.inS;
        const float* wp = wb + (static_cast<ptrdiff_t>(ky) * g.kw + kx) * g.inC * B;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          const __m128 xv = _mm_set1_ps(ip[ic]);
          for (int v = 0; v < NV; ++v) acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(xv, _mm_load_ps(wp + ic * B + 4 * v)));
        }
      }
    }
    storeBlock<NV>(o + start, acc, g.act, lanes);
  }
}

// Four interior output columns ox .. ox+3 of a blocked kernel: no tap is
// clipped in width. Input pixels g.inS floats apart; the undilated form
// reads a kernel row as one run of adjacent floats, so it needs a dense
// input (g.inS == g.inC).
template <int NV, bool Dilated>
void blockedInterior(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  constexpr int32_t B = 4 * NV;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(B) * g.kh * g.kw * g.inC;
  const ptrdiff_t wRow = static_cast<ptrdiff_t>(B) * g.kw * g.inC;
  const int32_t blocks = (g.outC + B - 1) / B;
  const int32_t lanes = g.outC < B ? g.outC : B;
  const ptrdiff_t pixStep = static_cast<ptrdiff_t>(g.sw) * g.inS;
  const float* base = g.in + static_cast<ptrdiff_t>(ox * g.sw - g.pl) * g.inS;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
  const int32_t run = g.kw * g.inC;
  int32_t k = 0;
  // Blocks of 4 go in pairs, which share the broadcasts of the inputs.
  for (; NV == 1 && k + 1 < blocks; k += 2) {
    const int32_t s0 = blockStart(k, blocks, B, g.outC);
    const int32_t s1 = blockStart(k + 1, blocks, B, g.outC);
    const float* wb0 = g.weight + k * wBlock;
    const float* wb1 = wb0 + wBlock;
    __m128 acc[4][2];
    loadBiasPair(acc, g.bias + s0, g.bias + s1);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* i0 = base + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow;
      const float* i1 = i0 + pixStep;
      const float* i2 = i1 + pixStep;
      const float* i3 = i2 + pixStep;
      const ptrdiff_t wr = ky * wRow;
      if (!Dilated) {
        for (int32_t j = 0; j < run; ++j) {
          const ptrdiff_t at = wr + static_cast<ptrdiff_t>(j) * B;
          addFourPixelsPair(acc, i0[j], i1[j], i2[j], i3[j], wb0 + at, wb1 + at);
        }
      } else {
        const ptrdiff_t tapStep = static_cast<ptrdiff_t>(g.dw) * g.inS;
        for (int32_t kx = 0; kx < g.kw; ++kx) {
          const ptrdiff_t off = kx * tapStep;
          const ptrdiff_t wk = wr + static_cast<ptrdiff_t>(kx) * g.inC * B;
          for (int32_t ic = 0; ic < g.inC; ++ic) {
            const ptrdiff_t at = wk + static_cast<ptrdiff_t>(ic) * B;
            addFourPixelsPair(acc, i0[off + ic], i1[off + ic], i2[off + ic], i3[off + ic], wb0 + at, wb1 + at);
          }
        }
      }
    }
    storePair(o + s0, o + s1, g.outS, acc, g.act);
  }
  for (; k < blocks; ++k) {
    const int32_t start = blockStart(k, blocks, B, g.outC);
    const float* wb = g.weight + k * wBlock;
    __m128 acc[4][NV];
    loadBias4<NV>(acc, g.bias + start);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* i0 = base + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow;
      const float* i1 = i0 + pixStep;
      const float* i2 = i1 + pixStep;
      const float* i3 = i2 + pixStep;
      const float* wr = wb + ky * wRow;
      if (!Dilated) {
        for (int32_t j = 0; j < run; ++j) {
          addFourPixels<NV>(acc, i0[j], i1[j], i2[j], i3[j], wr + static_cast<ptrdiff_t>(j) * B);
        }
      } else {
        const ptrdiff_t tapStep = static_cast<ptrdiff_t>(g.dw) * g.inS;
        for (int32_t kx = 0; kx < g.kw; ++kx) {
          const ptrdiff_t off = kx * tapStep;
          const float* wk = wr + static_cast<ptrdiff_t>(kx) * g.inC * B;
          for (int32_t ic = 0; ic < g.inC; ++ic) {
            addFourPixels<NV>(acc, i0[off + ic], i1[off + ic], i2[off + ic], i3[off + ic],
                              wk + static_cast<ptrdiff_t>(ic) * B);
          }
        }
      }
    }
    for (int p = 0; p < 4; ++p) storeBlock<NV>(o + static_cast<ptrdiff_t>(p) * g.outS + start, acc[p], g.act, lanes);
  }
}

// ------------------------------------------------------------------ 1x1

// Four pixels' input values, each spread over a 4-float vector, channel by
// channel: spread[(ic * 4 + p) * 4 .. + 3] = pixel p's value of channel ic.
// Made once per group of pixels when several channel blocks read them.
inline void spreadFour(const float* i0, const float* i1, const float* i2, const float* i3, int32_t inC,
                       float* spread) {
  for (int32_t ic = 0; ic < inC; ++ic) {
    float* d = spread + static_cast<ptrdiff_t>(ic) * 16;
    // The stores are aligned, so spread must start on a 16-byte boundary. Each channel takes 16
    // floats, 4 pixels of 4 equal lanes, which gives the 16 * inC floats that the caller must
    // provide.
    _mm_store_ps(d, _mm_set1_ps(i0[ic]));
    _mm_store_ps(d + 4, _mm_set1_ps(i1[ic]));
    _mm_store_ps(d + 8, _mm_set1_ps(i2[ic]));
    _mm_store_ps(d + 12, _mm_set1_ps(i3[ic]));
  }
}

// The same sums as addFourPixels over every input channel, from spread
// values (no per-block broadcast).
template <int NV>
inline void addSpreadPixels(__m128 (&acc)[4][NV], const float* spread, const float* wb, int32_t inC) {
  constexpr int32_t B = 4 * NV;
  for (int32_t ic = 0; ic < inC; ++ic) {
    const float* xs = spread + static_cast<ptrdiff_t>(ic) * 16;
    const __m128 v0 = _mm_load_ps(xs);
    const __m128 v1 = _mm_load_ps(xs + 4);
    const __m128 v2 = _mm_load_ps(xs + 8);
    const __m128 v3 = _mm_load_ps(xs + 12);
    const float* wp = wb + static_cast<ptrdiff_t>(ic) * B;
    // Both vectors of a block reuse the four loaded inputs, and channels are visited in ascending
    // order, so the result equals that of the addFourPixels path bit for bit.
    for (int v = 0; v < NV; ++v) {
      const __m128 wv = _mm_load_ps(wp + 4 * v);
      acc[0][v] = _mm_add_ps(acc[0][v], _mm_mul_ps(v0, wv));
      acc[1][v] = _mm_add_ps(acc[1][v], _mm_mul_ps(v1, wv));
      acc[2][v] = _mm_add_ps(acc[2][v], _mm_mul_ps(v2, wv));
      acc[3][v] = _mm_add_ps(acc[3][v], _mm_mul_ps(v3, wv));
    }
  }
}

// `spread`: scratch of 16 * inC floats (64-byte aligned) for layers of
// several channel blocks, or null.
template <int NV>
void conv1x1(const ConvGeometry& g, float* spread) {
  constexpr int32_t B = 4 * NV;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(B) * g.inC;
  const int32_t blocks = (g.outC + B - 1) / B;
  const int32_t lanes = g.outC < B ? g.outC : B;
  const ptrdiff_t pixStep = static_cast<ptrdiff_t>(g.sw) * g.inS;
  const int32_t groupEnd = g.outW & ~3;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const float* irow = g.in + static_cast<ptrdiff_t>(oy) * g.sh * inRow;
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * g.outS;
    int32_t ox = 0;
    // A single block of 4 channels: two groups of 4 pixels side by side, so
    // that eight independent sums hide the latency of the adds.
    for (; NV == 1 && blocks == 1 && ox + 8 <= groupEnd; ox += 8) {
      const float* ip = irow + ox * pixStep;
      __m128 acc[8];
      const __m128 bv = _mm_loadu_ps(g.bias);
      for (int p = 0; p < 8; ++p) acc[p] = bv;
      for (int32_t ic = 0; ic < g.inC; ++ic) {
        const __m128 wv = _mm_load_ps(g.weight + static_cast<ptrdiff_t>(ic) * 4);
        for (int p = 0; p < 8; ++p) {
          acc[p] = _mm_add_ps(acc[p], _mm_mul_ps(_mm_set1_ps(ip[p * pixStep + ic]), wv));
        }
      }
      float* o = orow + static_cast<ptrdiff_t>(ox) * g.outS;
      for (int p = 0; p < 8; ++p) {
        __m128 one[1] = {acc[p]};
        storeBlock<1>(o + static_cast<ptrdiff_t>(p) * g.outS, one, g.act, lanes);
      }
    }
    for (; ox < groupEnd; ox += 4) {
      const float* i0 = irow + ox * pixStep;
      const float* i1 = i0 + pixStep;
      const float* i2 = i1 + pixStep;
      const float* i3 = i2 + pixStep;
      float* o = orow + static_cast<ptrdiff_t>(ox) * g.outS;
      const bool spreadOnce = spread && blocks > 1 && NV > 1;
      if (spreadOnce) spreadFour(i0, i1, i2, i3, g.inC, spread);
      int32_t k = 0;
      // Blocks of 4 go in pairs, which share the broadcasts of the inputs.
      for (; NV == 1 && k + 1 < blocks; k += 2) {
        const int32_t s0 = blockStart(k, blocks, B, g.outC);
        const int32_t s1 = blockStart(k + 1, blocks, B, g.outC);
        const float* wb0 = g.weight + k * wBlock;
        const float* wb1 = wb0 + wBlock;
        __m128 acc[4][2];
        loadBiasPair(acc, g.bias + s0, g.bias + s1);
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          const ptrdiff_t at = static_cast<ptrdiff_t>(ic) * B;
          addFourPixelsPair(acc, i0[ic], i1[ic], i2[ic], i3[ic], wb0 + at, wb1 + at);
        }
        storePair(o + s0, o + s1, g.outS, acc, g.act);
      }
      for (; k < blocks; ++k) {
        const int32_t start = blockStart(k, blocks, B, g.outC);
        const float* wb = g.weight + k * wBlock;
        __m128 acc[4][NV];
        loadBias4<NV>(acc, g.bias + start);
        if (spreadOnce) {
          addSpreadPixels<NV>(acc, spread, wb, g.inC);
        } else {
          for (int32_t ic = 0; ic < g.inC; ++ic) {
            addFourPixels<NV>(acc, i0[ic], i1[ic], i2[ic], i3[ic], wb + static_cast<ptrdiff_t>(ic) * B);
          }
        }
        for (int p = 0; p < 4; ++p) storeBlock<NV>(o + static_cast<ptrdiff_t>(p) * g.outS + start, acc[p], g.act, lanes);
      }
    }
    for (int32_t ox = groupEnd; ox < g.outW; ++ox) {
      const float* ip = irow + ox * pixStep;
      float* o = orow + static_cast<ptrdiff_t>(ox) * g.outS;
      for (int32_t k = 0; k < blocks; ++k) {
        const int32_t start = blockStart(k, blocks, B, g.outC);
        const float* wb = g.weight + k * wBlock;
        __m128 acc[NV];
        for (int v = 0; v < NV; ++v) acc[v] = _mm_loadu_ps(g.bias + start + 4 * v);
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          const __m128 xv = _mm_set1_ps(ip[ic]);
          for (int v = 0; v < NV; ++v) {
            acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(xv, _mm_load_ps(wb + static_cast<ptrdiff_t>(ic) * B + 4 * v)));
          }
        }
        storeBlock<NV>(o + start, acc, g.act, lanes);
      }
    }
  }
}

// ------------------------------------------------------------------ first layer

// Source rows of the first-layer kernels: float rows in place, or 8-bit rows
// converted three at a time into a ring.
class FirstLayerRows {
 public:
  // When floats is given the rows are read where they lie and the ring shrinks to one element;
  // otherwise the ring holds three converted rows. One mean and one scale serve all channels.
  // Neither source is copied or owned, so both must outlive this object.
  FirstLayerRows(const float* floats, const uint8_t* bytes, int32_t width, int32_t channels, float mean,
                 float scale)
      : floats_(floats),
        bytes_(bytes),
        rowLen_(static_cast<ptrdiff_t>(width) * channels),
        mean_(mean),
        scale_(scale),
        ring_(floats ? 1 : 3 * static_cast<int64_t>(width) * channels) {}
  // Must be checked before the first advance, which writes to the ring without testing it.
  bool ok() const { return floats_ || (bytes_ && ring_.ok()); }
  // Makes rows 2*oy - 1 .. 2*oy + 1 available (row -1 is absent).
  void advance(int32_t oy) {
    if (floats_) return;
    // Converts only the two new rows; row 2*oy - 1 is still in the ring from the previous call.
    // For oy = 1, rows 2 and 3 go to slots 2 and 0, row 1 stays in slot 1 and row 0 is
    // overwritten. Calls must therefore go up from oy = 0 without gaps, and row 2*oy + 1 must
    // exist in the input.
    for (int32_t r = 2 * oy; r <= 2 * oy + 1; ++r) {
      normalizeU8(bytes_ + r * rowLen_, slot(r), static_cast<size_t>(rowLen_), mean_, scale_);
    }
  }
  // Returns null for the row above the image, which the kernel skips as zero padding. In the 8-bit
  // case a pointer is good only until a later advance reuses its slot.
  const float* row(int32_t r) const {
    if (r < 0) return nullptr;
    if (floats_) return floats_ + r * rowLen_;
    return slot(r);
  }

 private:
  // Row r lives in slot r modulo 3, so any three consecutive rows occupy different slots.
  float* slot(int32_t r) const { return ring_.get() + ((r + 3) % 3) * rowLen_; }
  const float* floats_;
  const uint8_t* bytes_;
  ptrdiff_t rowLen_;
  float mean_, scale_;
  ScratchFloats ring_;
};

// `wide`: each row through the AVX form (weight in blocks of 8).
template <int CIN>
void convFirstLayer(const ConvGeometry& g, FirstLayerRows& rows, bool wide) {
  constexpr int32_t kRun = 3 * CIN;
  const int32_t blocks = g.outC / 4;
  const ptrdiff_t wBlock = 4 * 9 * CIN;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    rows.advance(oy);
    const float* r[3] = {rows.row(2 * oy - 1), rows.row(2 * oy), rows.row(2 * oy + 1)};
    if (wide) {
      simd::avx::firstLayerRow8(g, CIN, r, oy);
      continue;
    }
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * g.outS;
    for (int32_t gx = 0; gx < g.outW; gx += 4) {
      const int32_t ox0 = gx + 4 <= g.outW ? gx : g.outW - 4;
      // Pixel ox reads columns 2*ox - 1 .. 2*ox + 1; column -1 is skipped.
      const int32_t skip0 = ox0 == 0 ? CIN : 0;
      const ptrdiff_t c0 = static_cast<ptrdiff_t>(2 * ox0 - 1) * CIN;
      int32_t k = 0;
      // Two blocks at a time share the broadcasts of the input values.
      for (; k + 1 < blocks; k += 2) {
        const float* wb = g.weight + k * wBlock;
        const __m128 bv0 = _mm_loadu_ps(g.bias + 4 * k);
        const __m128 bv1 = _mm_loadu_ps(g.bias + 4 * k + 4);
        __m128 a0 = bv0, a1 = bv0, a2 = bv0, a3 = bv0;
        __m128 b0 = bv1, b1 = bv1, b2 = bv1, b3 = bv1;
        for (int kr = 0; kr < 3; ++kr) {
          if (!r[kr]) continue;
          const float* rp = r[kr];
          const float* wr = wb + kr * kRun * 4;
          for (int32_t j = 0; j < kRun; ++j) {
            const __m128 w0 = _mm_load_ps(wr + j * 4);
            const __m128 w1 = _mm_load_ps(wr + wBlock + j * 4);
            const ptrdiff_t at = c0 + j;
            if (j >= skip0) {
              const __m128 x0 = _mm_set1_ps(rp[at]);
              a0 = _mm_add_ps(a0, _mm_mul_ps(x0, w0));
              b0 = _mm_add_ps(b0, _mm_mul_ps(x0, w1));
            }
            const __m128 x1 = _mm_set1_ps(rp[at + 2 * CIN]);
            const __m128 x2 = _mm_set1_ps(rp[at + 4 * CIN]);
            const __m128 x3 = _mm_set1_ps(rp[at + 6 * CIN]);
            a1 = _mm_add_ps(a1, _mm_mul_ps(x1, w0));
            a2 = _mm_add_ps(a2, _mm_mul_ps(x2, w0));
            a3 = _mm_add_ps(a3, _mm_mul_ps(x3, w0));
            b1 = _mm_add_ps(b1, _mm_mul_ps(x1, w1));
            b2 = _mm_add_ps(b2, _mm_mul_ps(x2, w1));
            b3 = _mm_add_ps(b3, _mm_mul_ps(x3, w1));
          }
        }
        float* o = orow + static_cast<ptrdiff_t>(ox0) * g.outS + 4 * k;
        _mm_storeu_ps(o, applyFusedActivation(g.act, a0));
        _mm_storeu_ps(o + g.outS, applyFusedActivation(g.act, a1));
        _mm_storeu_ps(o + 2 * g.outS, applyFusedActivation(g.act, a2));
        _mm_storeu_ps(o + 3 * g.outS, applyFusedActivation(g.act, a3));
        _mm_storeu_ps(o + 4, applyFusedActivation(g.act, b0));
        _mm_storeu_ps(o + g.outS + 4, applyFusedActivation(g.act, b1));
        _mm_storeu_ps(o + 2 * g.outS + 4, applyFusedActivation(g.act, b2));
        _mm_storeu_ps(o + 3 * g.outS + 4, applyFusedActivation(g.act, b3));
      }
      for (; k < blocks; ++k) {
        const float* wb = g.weight + k * wBlock;
        const __m128 bv = _mm_loadu_ps(g.bias + 4 * k);
        __m128 a0 = bv, a1 = bv, a2 = bv, a3 = bv;
        for (int kr = 0; kr < 3; ++kr) {
          if (!r[kr]) continue;
          const float* rp = r[kr];
          const float* wr = wb + kr * kRun * 4;
          for (int32_t j = 0; j < kRun; ++j) {
            const __m128 wv = _mm_load_ps(wr + j * 4);
            const ptrdiff_t at = c0 + j;
            if (j >= skip0) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(rp[at]), wv));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(rp[at + 2 * CIN]), wv));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(rp[at + 4 * CIN]), wv));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(rp[at + 6 * CIN]), wv));
          }
        }
        float* o = orow + static_cast<ptrdiff_t>(ox0) * g.outS + 4 * k;
        _mm_storeu_ps(o, applyFusedActivation(g.act, a0));
        _mm_storeu_ps(o + g.outS, applyFusedActivation(g.act, a1));
        _mm_storeu_ps(o + 2 * g.outS, applyFusedActivation(g.act, a2));
        _mm_storeu_ps(o + 3 * g.outS, applyFusedActivation(g.act, a3));
      }
    }
  }
}

}  // namespace

// Each name is that of the member function which runKernel calls for the same value, so a new
// kernel has to be added in both switches and in the selection table.
const char* simd::convKernelName(ConvKernel k) {
  switch (k) {
    case ConvKernel::General: return "forwardGeneral";
    case ConvKernel::OneOutput: return "forwardOneOutput";
    case ConvKernel::OneByOneBy4: return "forward1x1By4";
    case ConvKernel::OneByOneBy8: return "forward1x1By8";
    case ConvKernel::By4: return "forwardBy4";
    case ConvKernel::By8: return "forwardBy8";
    case ConvKernel::DilatedBy4: return "forwardDilatedBy4";
    case ConvKernel::DilatedBy8: return "forwardDilatedBy8";
    case ConvKernel::FirstLayerC3: return "forwardFirstLayerC3";
    case ConvKernel::FirstLayerC1: return "forwardFirstLayerC1";
    default: return "none";
  }
}

namespace simd {

bool Conv::forward(core::RunEnv& env) { return runKernel(chosenKernel(env)); }

// Half precision pins the choice to the 8-wide table whatever the CPU. Missing inputs or weight
// give zero channel counts here, which fall through to the table; it answers None and the forward
// returns false.
ConvKernel Conv::chosenKernel(const core::RunEnv& env) const {
  if (env.halfPrecision) return kernelForTable(false);
  const int32_t cin = inputs.empty() ? 0 : inputs[0]->c;
  const int32_t cout = weight ? weight->n : 0;
  if (cin == 2 && cout == 1 && dilationH == 1 && dilationW == 1) return ConvKernel::OneOutput;
  return kernelForTable(cpuHasAvxFma());
}

// Picks a kernel from the layer's parameters; the tests run from the most special shape to the
// fallback, so their order matters. The flag changes only the channel width that counts as wide:
// 24 output channels get By8 from the 8-wide table but By4 from the 16-wide one, as 24 is not a
// multiple of 16.
ConvKernel Conv::kernelForTable(bool avxTable) const {
  if (inputs.empty() || outputs.empty() || !weight) return ConvKernel::None;
  const int32_t cin = inputs[0]->c;
  const int32_t cout = weight->n;
  const int32_t wide = avxTable ? 16 : 8;
  // Dilation comes first because the first-layer and one-output kernels read adjacent taps. Here
  // channel counts that are not a multiple of 4, such as 6, go to the general kernel.
  if (dilationH > 1 || dilationW > 1) {
    if (cout % wide == 0) return ConvKernel::DilatedBy8;
    if (cout % 4 == 0) return ConvKernel::DilatedBy4;
    return ConvKernel::General;
  }
  // A coarse test on a few parameters; firstLayer checks the top pad, sizes and channel counts
  // again and falls back to the general kernel when they do not fit.
  if (kernelH == 3 && kernelW == 3 && strideH == 2 && strideW == 2 && padLeft == 1) {
    if (cin == 3) return ConvKernel::FirstLayerC3;
    if (cin == 1) return ConvKernel::FirstLayerC1;
  }
  if (cout == 1) return ConvKernel::OneOutput;
  if (kernelH == 1 && kernelW == 1) {
    // The 1x1 kernels need only a full block, not a multiple of it: 20 channels in blocks of 8
    // start at 0, 8 and 12. With 2 or 3 channels the layer goes on to By4, which stores partial
    // vectors.
    if (cout >= wide) return ConvKernel::OneByOneBy8;
    if (cout >= 4) return ConvKernel::OneByOneBy4;
  }
  return cout % wide == 0 ? ConvKernel::By8 : ConvKernel::By4;
}

// The kernels check shapes and buffers themselves, so any value may be passed for any layer; one
// that does not suit its kernel fails or is rerouted there. None returns false.
bool Conv::runKernel(ConvKernel k) {
  switch (k) {
    case ConvKernel::General: return forwardGeneral();
    case ConvKernel::OneOutput: return forwardOneOutput();
    case ConvKernel::OneByOneBy4: return forward1x1By4();
    case ConvKernel::OneByOneBy8: return forward1x1By8();
    case ConvKernel::By4: return forwardBy4();
    case ConvKernel::By8: return forwardBy8();
    case ConvKernel::DilatedBy4: return forwardDilatedBy4();
    case ConvKernel::DilatedBy8: return forwardDilatedBy8();
    case ConvKernel::FirstLayerC3: return forwardFirstLayerC3();
    case ConvKernel::FirstLayerC1: return forwardFirstLayerC1();
    default: return false;
  }
}

// Both run the choice of a fixed table, without asking the CPU or looking at the half-precision
// setting. The tables differ in channel thresholds, not in the set of kernels they name.
bool Conv::selectAvx() { return runKernel(kernelForTable(true)); }
bool Conv::selectSse() { return runKernel(kernelForTable(false)); }

// Every output element starts from its bias and adds the products of its
// valid taps in the reference order; four (eight with AVX) output channels
// are computed side by side in the lanes of one vector, from the weight in
// blocks of 4 (8), which the tensor repacks once, at the first call; with
// AVX, 2 to 4 output channels take eight pixels per register instead
// (avx::blockedPlanes), where that form applies. Nothing is fused.
bool Conv::forwardGeneral() {
  eightWide = false;
  ConvGeometry g;
  if (!convShape(*this, &g)) return false;
  const bool wide = cpuHasAvx() && g.outC >= 8;
  ConvBuffers buffers(*this, &g, wide ? kLayoutHWI8 : kLayoutHWI4, wide ? 8 : 4);
  if (!buffers.ok()) return false;
  g.act = FusedActivation();
  if (wide) {
    eightWide = true;
    avx::convBlocked8(g);
  } else if (cpuHasAvx() && avx::blockedPlanesFit(g) && avx::blockedPlanes(g)) {
    eightWide = true;
  } else {
    // The dilated loops (the same order) also read an input that is a slice
    // of a concatenation.
    blockedRows(g, 4, g.dh > 1 || g.dw > 1 || g.inS != g.inC);
  }
  return true;
}

bool Conv::forwardOneOutput() {
  eightWide = false;
  ConvGeometry g;
  if (!convShape(*this, &g) || g.inS != g.inC) return false;
  // Taps one pixel apart and one output channel, or the general kernel.
  if (g.outC != 1 || g.dh != 1 || g.dw != 1) return forwardGeneral();
  ConvBuffers buffers(*this, &g, kLayoutNHWC, 1);
  if (!buffers.ok()) return false;
  // The eight-lane interior stores eight adjacent outputs at once.
  eightWide = cpuHasAvx() && g.outS == 1;
  // Planes pay where each plane value serves several taps, or a few
  // channels; a 1x1 layer over many channels reads its pixels' runs as
  // they are.
  const bool byPlanes = eightWide && g.sw == 1 && g.inC % 4 == 0 && g.kh <= 16 && (g.kw > 1 || g.inC <= 16);
  ScratchFloats planes(byPlanes ? g.kh * roundUpTo(g.inW, 8) * g.inC : 1);
  if (!planes.ok()) return false;
  convOneOutput(g, eightWide, byPlanes ? planes.get() : nullptr);
  return true;
}

bool Conv::oneByOne(int32_t block) {
  eightWide = false;
  ConvGeometry g;
  if (!convShape(*this, &g)) return false;
  // Pads are not applied by the 1x1 loops; dilation is meaningless for one tap.
  if (g.kh != 1 || g.kw != 1 || g.pl != 0 || g.pr != 0 || g.pt != 0 || g.pb != 0) {
    return blocked(block, g.dh > 1 || g.dw > 1);
  }
  if (cpuHasAvx() && g.outC >= 8) {
    ConvBuffers wideBuffers(*this, &g, kLayoutHWI8, 8);
    if (!wideBuffers.ok()) return false;
    g.act = takeFusedActivation(*this);
    eightWide = true;
    avx::convBlocked8(g);
    return true;
  }
  ConvBuffers buffers(*this, &g, block == 8 ? kLayoutHWI8 : kLayoutHWI4, block);
  if (!buffers.ok()) return false;
  if (cpuHasAvx() && g.outC == 4 && block == 4) {
    g.act = takeFusedActivation(*this);
    eightWide = true;
    avx::conv1x1Out4(g);
    return true;
  }
  // Layers of several channel blocks spread each group's inputs once.
  const bool several = block == 8 && g.outC > block;
  ScratchFloats spread(several ? 16 * static_cast<int64_t>(g.inC) : 1);
  if (!spread.ok()) return false;
  g.act = takeFusedActivation(*this);
  if (block == 8) {
    conv1x1<2>(g, several ? spread.get() : nullptr);
  } else {
    conv1x1<1>(g, several ? spread.get() : nullptr);
  }
  return true;
}

bool Conv::forward1x1By4() { return oneByOne(4); }
bool Conv::forward1x1By8() { return oneByOne(8); }

bool Conv::blocked(int32_t block, bool dilated) {
  eightWide = false;
  ConvGeometry g;
  if (!convShape(*this, &g)) return false;
  // The undilated loops read a kernel row as one run of adjacent taps; the
  // dilated ones, which add in the same order, take every other layer, an
  // input that is a slice of a concatenation too.
  if (!dilated && (g.dh != 1 || g.dw != 1 || g.inS != g.inC)) dilated = true;
  const bool wide = cpuHasAvx() && g.outC >= 8;
  if (wide) block = 8;
  ConvBuffers buffers(*this, &g, block == 8 ? kLayoutHWI8 : kLayoutHWI4, block);
  if (!buffers.ok()) return false;
  g.act = takeFusedActivation(*this);
  if (wide) {
    eightWide = true;
    avx::convBlocked8(g);
  } else if (block == 4 && cpuHasAvx() && avx::blockedPlanesFit(g) && avx::blockedPlanes(g)) {
    eightWide = true;
  } else {
    blockedRows(g, block, dilated);
  }
  return true;
}

// Drives the blocked kernels over all output rows. Each row is cut into left border columns, an
// interior in groups of four and the columns after it; the first and last part use the clipping
// column worker, the middle one the unclipped interior function. The weight must already be in
// blocks of the given size.
void Conv::blockedRows(const ConvGeometry& g, int32_t block, bool dilated) {
  using Columns = void (Conv::*)(const ConvGeometry&, int32_t, int32_t*, int32_t);
  using Interior = void (*)(const ConvGeometry&, int32_t, int32_t, int32_t, int32_t, int32_t);
  const Columns columns = block == 8 ? &Conv::columnsBy8 : &Conv::columnsBy4;
  const Interior interior = block == 8 ? (dilated ? &blockedInterior<2, true> : &blockedInterior<2, false>)
                                       : (dilated ? &blockedInterior<1, true> : &blockedInterior<1, false>);
  int32_t L, X;
  // The reach of the kernel beyond its first tap, in input columns: kw = 3 with dw = 2 spans 4
  // further columns. Too small a value here would let the interior read outside the row.
  columnSplit(g, (g.kw - 1) * g.dw, &L, &X);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    int32_t cursor = 0;
    (this->*columns)(g, oy, &cursor, L);
    for (int32_t ox = L; ox < X; ox += 4) interior(g, oy, y0, ky0, ky1, ox);
    // The interior loop does not move the cursor, so it is set by hand to the first column after
    // the groups. This last part also takes unclipped columns that did not fill a group of four.
    cursor = X;
    (this->*columns)(g, oy, &cursor, g.outW);
  }
}

// Computes columns from *cursor up to limit and leaves the cursor at limit; if it is already
// there, nothing is written. The signature must match that of columnsBy8, since blockedRows calls
// either through one member pointer.
void Conv::columnsBy4(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  for (; *cursor < limit; ++*cursor) blockedColumn<1>(g, oy, *cursor);
}

void Conv::columnsBy8(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  for (; *cursor < limit; ++*cursor) blockedColumn<2>(g, oy, *cursor);
}

bool Conv::forwardBy4() { return blocked(4, false); }
bool Conv::forwardBy8() { return blocked(8, false); }
bool Conv::forwardDilatedBy4() { return blocked(4, true); }
bool Conv::forwardDilatedBy8() { return blocked(8, true); }

// The row and column walk of the first-layer kernels assumes a 3x3 window
// at stride 2 with top and left pads of 1 over an even-sized input, whole
// blocks of 4 output channels and at least one group of 4 output columns;
// anything else is computed by the general kernel.
bool firstLayerFits(const ConvGeometry& g, int32_t cin) {
  return g.kh == 3 && g.kw == 3 && g.sh == 2 && g.sw == 2 && g.dh == 1 && g.dw == 1 && g.pl == 1 && g.pt == 1 &&
         g.inC == cin && g.outC % 4 == 0 && g.outW >= 4 && g.inH % 2 == 0 && g.inW % 2 == 0 &&
         2 * static_cast<int64_t>(g.outH) <= g.inH && 2 * static_cast<int64_t>(g.outW) <= g.inW;
}

bool Conv::fusesRectifier(const core::RunEnv& env) const {
  ConvGeometry g;
  if (!convShape(*this, &g)) return false;
  switch (chosenKernel(env)) {
    case ConvKernel::General:
    case ConvKernel::OneOutput:
      return false;
    case ConvKernel::FirstLayerC3:
      return firstLayerFits(g, 3);
    case ConvKernel::FirstLayerC1:
      return firstLayerFits(g, 1);
    case ConvKernel::None:
      return false;
    default:
      return true;
  }
}

bool Conv::firstLayer(int32_t cin) {
  eightWide = false;
  ConvGeometry g;
  if (!convShape(*this, &g) || g.inS != g.inC) return false;
  Tensor* in = inputs[0];
  if (!firstLayerFits(g, cin)) return forwardGeneral();
  if (!in->floatData && !in->byteData) return false;
  const float* floats = nullptr;
  if (in->floatData) {
    floats = in->data(kLayoutNHWC);
    if (!floats || in->layout != kLayoutNHWC || in->layoutVariant) return false;
  }
  FirstLayerRows rows(floats, in->byteData, g.inW, g.inC, in->mean[0], in->scale[0]);
  if (!rows.ok()) return false;
  ScratchFloats biasCopy(roundUpTo(g.outC, 8));
  if (!biasCopy.ok() || !copyBias(bias, biasCopy.get(), g.outC)) return false;
  g.bias = biasCopy.get();
  const bool wide = cpuHasAvx() && g.outC % 8 == 0 && g.outW >= 8;
  const int32_t code = wide ? kLayoutHWI8 : kLayoutHWI4;
  g.weight = weight->data(code);
  if (!g.weight || weight->layout != code) return false;
  g.out = outputs[0]->data(kLayoutNHWC);
  if (!g.out || outputs[0]->layout != kLayoutNHWC) return false;
  g.act = takeFusedActivation(*this);
  eightWide = wide;
  if (cin == 3) {
    convFirstLayer<3>(g, rows, wide);
  } else {
    convFirstLayer<1>(g, rows, wide);
  }
  return true;
}

// The argument must equal the layer's real input channel count, because it fixes the pixel width
// compiled into the loops; on a mismatch firstLayer uses the general kernel.
bool Conv::forwardFirstLayerC3() { return firstLayer(3); }
bool Conv::forwardFirstLayerC1() { return firstLayer(1); }

}  // namespace simd
