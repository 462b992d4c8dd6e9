// Eight-lane (AVX) forms of the SSE convolution loops, for processors that
// report AVX. Each output value gets exactly the products and sums of the
// 4-wide loop it replaces, in the same order (a multiply, then an add: no
// fused multiply-add), so every result is bit for bit the 4-wide one; only
// how many values are computed at once changes. Every function here is
// compiled for AVX by its own target attribute and runs only after the
// caller has checked cpuHasAvx().
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "BasicLayers.h"
#include "ConvKernels.h"
#include "ConvKernelsAvx.h"

#define VQ_AVX __attribute__((target("avx")))

namespace {

VQ_AVX inline __m256 activate8(const FusedActivation& act, __m256 v) {
  const __m256 zero = _mm256_setzero_ps();
  switch (act.type) {
    case kActivationRelu:
      return _mm256_max_ps(v, zero);
    case kActivationClippedRelu:
      return _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(act.cap)), zero);
    case kActivationLeakyRelu:
      return _mm256_add_ps(_mm256_mul_ps(_mm256_min_ps(v, zero), _mm256_set1_ps(act.slope)), _mm256_max_ps(v, zero));
    default:
      return v;
  }
}

// ------------------------------------------------------------------ blocks of 8 output channels

// Strides of one blocked call over a weight in blocks of 8 output channels
// ([block][ky][kx][ic][8]).
struct Blocked8 {
  const ConvGeometry* g;
  ptrdiff_t inRow, wBlock, wRow, pixStep, tapStep;
  int32_t run, blocks;
};

inline Blocked8 blocked8Of(const ConvGeometry& g) {
  Blocked8 b;
  b.g = &g;
  b.inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  b.wBlock = static_cast<ptrdiff_t>(8) * g.kh * g.kw * g.inC;
  b.wRow = static_cast<ptrdiff_t>(8) * g.kw * g.inC;
  b.pixStep = static_cast<ptrdiff_t>(g.sw) * g.inS;
  b.tapStep = static_cast<ptrdiff_t>(g.dw) * g.inS;
  b.run = g.kw * g.inC;
  b.blocks = (g.outC + 7) / 8;
  return b;
}

// P adjacent output pixels from ox, NB channel blocks from block k, no tap
// clipped in width: every sum starts from its bias and adds the products
// of the valid kernel rows, the kernel columns and the input channels, in
// that order.
template <int P, int NB, bool Dilated>
VQ_AVX void interior8(const Blocked8& b, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox, int32_t k) {
  const ConvGeometry& g = *b.g;
  int32_t start[NB];
  const float* wb[NB];
  __m256 acc[P][NB];
  #pragma GCC unroll 16
  for (int n = 0; n < NB; ++n) {
    start[n] = blockStart(k + n, b.blocks, 8, g.outC);
    wb[n] = g.weight + (k + n) * b.wBlock;
    const __m256 bv = _mm256_loadu_ps(g.bias + start[n]);
    #pragma GCC unroll 16
    for (int p = 0; p < P; ++p) acc[p][n] = bv;
  }
  const float* base = g.in + static_cast<ptrdiff_t>(ox * g.sw - g.pl) * g.inS;
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* irow = base + static_cast<ptrdiff_t>(y0 + ky * g.dh) * b.inRow;
    const ptrdiff_t wr = ky * b.wRow;
    if (!Dilated) {
      for (int32_t j = 0; j < b.run; ++j) {
        __m256 wv[NB];
        #pragma GCC unroll 16
        for (int n = 0; n < NB; ++n) wv[n] = _mm256_load_ps(wb[n] + wr + static_cast<ptrdiff_t>(j) * 8);
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
          const __m256 x = _mm256_broadcast_ss(irow + p * b.pixStep + j);
          #pragma GCC unroll 16
          for (int n = 0; n < NB; ++n) acc[p][n] = _mm256_add_ps(acc[p][n], _mm256_mul_ps(x, wv[n]));
        }
      }
    } else {
      for (int32_t kx = 0; kx < g.kw; ++kx) {
        const float* ik = irow + kx * b.tapStep;
        const ptrdiff_t wk = wr + static_cast<ptrdiff_t>(kx) * g.inC * 8;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          __m256 wv[NB];
          #pragma GCC unroll 16
          for (int n = 0; n < NB; ++n) wv[n] = _mm256_load_ps(wb[n] + wk + static_cast<ptrdiff_t>(ic) * 8);
          #pragma GCC unroll 16
          for (int p = 0; p < P; ++p) {
            const __m256 x = _mm256_broadcast_ss(ik + p * b.pixStep + ic);
            #pragma GCC unroll 16
            for (int n = 0; n < NB; ++n) acc[p][n] = _mm256_add_ps(acc[p][n], _mm256_mul_ps(x, wv[n]));
          }
        }
      }
    }
  }
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
  #pragma GCC unroll 16
  for (int p = 0; p < P; ++p) {
    #pragma GCC unroll 16
    for (int n = 0; n < NB; ++n) _mm256_storeu_ps(o + p * g.outS + start[n], activate8(g.act, acc[p][n]));
  }
}

// P pixels from ox over every channel block: pairs of blocks, then a single.
template <int P, bool Dilated>
VQ_AVX void interiorAllBlocks8(const Blocked8& b, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  int32_t k = 0;
  for (; k + 1 < b.blocks; k += 2) interior8<P, 2, Dilated>(b, oy, y0, ky0, ky1, ox, k);
  if (k < b.blocks) interior8<P, 1, Dilated>(b, oy, y0, ky0, ky1, ox, k);
}

// One output column with every tap clipped to the input (reference order).
VQ_AVX void column8(const Blocked8& b, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  const ConvGeometry& g = *b.g;
  const int32_t x0 = ox * g.sw - g.pl;
  int32_t kx0, kx1;
  validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outS;
  for (int32_t k = 0; k < b.blocks; ++k) {
    const int32_t start = blockStart(k, b.blocks, 8, g.outC);
    const float* wb = g.weight + k * b.wBlock;
    __m256 acc = _mm256_loadu_ps(g.bias + start);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * b.inRow;
      for (int32_t kx = kx0; kx < kx1; ++kx) {
        const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * g.inS;
        const float* wp = wb + (static_cast<ptrdiff_t>(ky) * g.kw + kx) * g.inC * 8;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(ip + ic), _mm256_load_ps(wp + ic * 8)));
        }
      }
    }
    _mm256_storeu_ps(o + start, activate8(g.act, acc));
  }
}

// Two output columns whose clipped windows hold as many kernel columns
// (kx0a .. and kx0b .., n of them): each column's sums as column8 adds
// them, the two columns' chains side by side so that neither waits on the
// other's adds.
VQ_AVX void columnPair8(const Blocked8& b, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t oxa,
                        int32_t oxb) {
  const ConvGeometry& g = *b.g;
  const int32_t xa = oxa * g.sw - g.pl, xb = oxb * g.sw - g.pl;
  int32_t ka0, ka1, kb0, kb1;
  validTaps(xa, g.dw, g.kw, g.inW, &ka0, &ka1);
  validTaps(xb, g.dw, g.kw, g.inW, &kb0, &kb1);
  const int32_t n = ka1 - ka0;
  float* oa = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + oxa) * g.outS;
  float* ob = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + oxb) * g.outS;
  for (int32_t k = 0; k < b.blocks; ++k) {
    const int32_t start = blockStart(k, b.blocks, 8, g.outC);
    const float* wb = g.weight + k * b.wBlock;
    __m256 accA = _mm256_loadu_ps(g.bias + start);
    __m256 accB = accA;
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * b.inRow;
      for (int32_t t = 0; t < n; ++t) {
        const float* ipa = irow + static_cast<ptrdiff_t>(xa + (ka0 + t) * g.dw) * g.inS;
        const float* ipb = irow + static_cast<ptrdiff_t>(xb + (kb0 + t) * g.dw) * g.inS;
        const float* wpa = wb + (static_cast<ptrdiff_t>(ky) * g.kw + ka0 + t) * g.inC * 8;
        const float* wpb = wb + (static_cast<ptrdiff_t>(ky) * g.kw + kb0 + t) * g.inC * 8;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          accA = _mm256_add_ps(accA, _mm256_mul_ps(_mm256_broadcast_ss(ipa + ic), _mm256_load_ps(wpa + ic * 8)));
          accB = _mm256_add_ps(accB, _mm256_mul_ps(_mm256_broadcast_ss(ipb + ic), _mm256_load_ps(wpb + ic * 8)));
        }
      }
    }
    _mm256_storeu_ps(oa + start, activate8(g.act, accA));
    _mm256_storeu_ps(ob + start, activate8(g.act, accB));
  }
}

// The clipped columns of one output row, [0, xa) and [xb, outW): a left
// and a right one together where their windows hold as many taps.
VQ_AVX void borderColumns8(const Blocked8& b, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t xa,
                           int32_t xb) {
  const ConvGeometry& g = *b.g;
  auto taps = [&](int32_t ox) {
    int32_t k0, k1;
    validTaps(ox * g.sw - g.pl, g.dw, g.kw, g.inW, &k0, &k1);
    return k1 - k0;
  };
  int32_t l = 0, r = xb;
  for (; l < xa && r < g.outW; ++l, ++r) {
    if (taps(l) == taps(r)) {
      columnPair8(b, oy, y0, ky0, ky1, l, r);
    } else {
      column8(b, oy, y0, ky0, ky1, l);
      column8(b, oy, y0, ky0, ky1, r);
    }
  }
  for (; l < xa; ++l) column8(b, oy, y0, ky0, ky1, l);
  for (; r < g.outW; ++r) column8(b, oy, y0, ky0, ky1, r);
}

template <bool Dilated>
VQ_AVX void blockedRows8(const ConvGeometry& g) {
  const Blocked8 b = blocked8Of(g);
  // Columns whose every kernel column lies inside the input row.
  const int32_t xa = ceilDivPositive(g.pl, g.sw) < g.outW ? ceilDivPositive(g.pl, g.sw) : g.outW;
  const int64_t lastStart = static_cast<int64_t>(g.inW) - 1 + g.pl - static_cast<int64_t>(g.kw - 1) * g.dw;
  int32_t xb = lastStart < 0 ? 0 : static_cast<int32_t>(lastStart / g.sw + 1);
  if (xb > g.outW) xb = g.outW;
  if (xb < xa) xb = xa;
  // Pixels per step: 5 with pairs of blocks (10 sums, which leaves room in
  // the 16 registers for the weights and a broadcast), 12 with one block.
  const bool single = b.blocks == 1;
  const int32_t P = single ? 12 : 5;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    borderColumns8(b, oy, y0, ky0, ky1, xa, xb);
    int32_t ox = xa;
    for (; ox + P <= xb; ox += P) {
      if (single) {
        interior8<12, 1, Dilated>(b, oy, y0, ky0, ky1, ox, 0);
      } else {
        interiorAllBlocks8<5, Dilated>(b, oy, y0, ky0, ky1, ox);
      }
    }
    for (; ox + 4 <= xb; ox += 4) interiorAllBlocks8<4, Dilated>(b, oy, y0, ky0, ky1, ox);
    for (; ox + 2 <= xb; ox += 2) interiorAllBlocks8<2, Dilated>(b, oy, y0, ky0, ky1, ox);
    for (; ox < xb; ++ox) interiorAllBlocks8<1, Dilated>(b, oy, y0, ky0, ky1, ox);
  }
}

}  // namespace

namespace simd {
namespace avx {

VQ_AVX void convBlocked8(const ConvGeometry& g) {
  // A 1x1 window at stride 1 without pads over an output of the input's
  // size reads input pixel i for output pixel i: one long row.
  if (g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pl == 0 && g.pr == 0 && g.pt == 0 && g.pb == 0 &&
      g.outH == g.inH && g.outW == g.inW) {
    ConvGeometry flat = g;
    flat.inW = flat.outW = g.inH * g.inW;
    flat.inH = flat.outH = 1;
    blockedRows8<false>(flat);
    return;
  }
  // A kernel row is one run of adjacent floats only with adjacent taps over
  // a dense input.
  if (g.dw != 1 || (g.inS != g.inC && g.kw > 1)) {
    blockedRows8<true>(g);
  } else {
    blockedRows8<false>(g);
  }
}

// ------------------------------------------------------------------ channel planes of a row

VQ_AVX void rowToChannelPlanes(const float* row, int32_t W, int32_t C, int32_t step, int32_t par, int32_t lead,
                               ptrdiff_t ps, float* planes) {
  const int64_t rowEnd = static_cast<int64_t>(W - 1) * step + C;  // one past the row's last float
  const int32_t nc = C < 4 ? C : 4;
  for (int32_t p = 0; p < par && p < W; ++p) {
    const int32_t n = (W - p + par - 1) / par;  // pixels of parity p
    float* base = planes + static_cast<ptrdiff_t>(p) * C * ps + lead;
    const ptrdiff_t pixStep = static_cast<ptrdiff_t>(par) * step;
    for (int32_t q = 0; q < C; q += 4) {
      const int32_t cq = C >= 4 && q + 4 > C ? C - 4 : q;
      const float* src = row + static_cast<ptrdiff_t>(p) * step + cq;
      int32_t j = 0;
      for (; j + 4 <= n; j += 4) {
        if ((static_cast<int64_t>(p) + static_cast<int64_t>(j + 3) * par) * step + cq + 4 > rowEnd) break;
        const float* s0 = src + j * pixStep;
        __m128 r0 = _mm_loadu_ps(s0);
        __m128 r1 = _mm_loadu_ps(s0 + pixStep);
        __m128 r2 = _mm_loadu_ps(s0 + 2 * pixStep);
        __m128 r3 = _mm_loadu_ps(s0 + 3 * pixStep);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* d = base + cq * ps + j;
        _mm_storeu_ps(d, r0);
        if (nc > 1) _mm_storeu_ps(d + ps, r1);
        if (nc > 2) _mm_storeu_ps(d + 2 * ps, r2);
        if (nc > 3) _mm_storeu_ps(d + 3 * ps, r3);
      }
      for (; j < n; ++j) {
        for (int32_t c = 0; c < nc; ++c) base[(cq + c) * ps + j] = src[j * pixStep + c];
      }
    }
  }
}

// ------------------------------------------------------------------ 2 to 4 output channels: planes

// The blocked kernels' sums for 2 to 4 output channels with eight output
// pixels of one channel per register: each input row is turned once into
// channel planes (one set per column parity at width stride 2) with zero
// columns around them, and a tap of 8 pixels is one load. Every value takes
// the products of the blocked kernels in their order (valid kernel rows,
// kernel columns, input channels, each product rounded, then added); the
// taps outside the input read zero columns where the blocked kernels leave
// them out, which changes no bit for a bias without -0 and a finite weight
// (checked before this form is taken).
namespace {

constexpr int32_t kMaxPlaneTaps = 8;
constexpr int32_t kMaxPlaneSlots = 16;

struct PlaneRows {
  int32_t par = 1, lead = 0, slots = 1;
  ptrdiff_t ps = 0;
  ptrdiff_t tap[kMaxPlaneTaps] = {};  // kernel column kx of output pixel 0
};

bool planeRowsOf(const ConvGeometry& g, PlaneRows* r) {
  if (g.sw < 1 || g.sw > 2 || g.kw > kMaxPlaneTaps || g.kh < 1 || g.kw < 1 || g.outW < 8) return false;
  r->par = g.sw;
  int32_t f[kMaxPlaneTaps], p[kMaxPlaneTaps];
  int32_t fmin = 0, fmax = 0;
  for (int32_t kx = 0; kx < g.kw; ++kx) {
    const int32_t d = kx * g.dw - g.pl;
    f[kx] = d >= 0 ? d / r->par : -((-d + r->par - 1) / r->par);
    p[kx] = d - f[kx] * r->par;
    fmin = kx == 0 || f[kx] < fmin ? f[kx] : fmin;
    fmax = kx == 0 || f[kx] > fmax ? f[kx] : fmax;
  }
  r->lead = fmin < 0 ? -fmin : 0;
  const int64_t cols = (static_cast<int64_t>(g.inW) + r->par - 1) / r->par;
  const int64_t end = static_cast<int64_t>(g.outW) + fmax;
  r->ps = roundUpTo(r->lead + (cols > end ? cols : end), 8);
  for (int32_t kx = 0; kx < g.kw; ++kx) r->tap[kx] = static_cast<ptrdiff_t>(p[kx]) * g.inC * r->ps + r->lead + f[kx];
  // The rows of the output rows that read one input row.
  const int64_t reach = static_cast<int64_t>(g.kh) * ((static_cast<int64_t>(g.kh) - 1) * g.dh / g.sh + 1);
  r->slots = reach < kMaxPlaneSlots ? static_cast<int32_t>(reach) : kMaxPlaneSlots;
  return r->slots >= g.kh;
}

VQ_AVX void rowPlanes(const float* row, const ConvGeometry& g, const PlaneRows& r, float* planes) {
  rowToChannelPlanes(row, g.inW, g.inC, g.inS, r.par, r.lead, r.ps, planes);
}

template <int O, int NG>
VQ_AVX void planeSums(const ConvGeometry& g, const PlaneRows& r, const float* const* rows, int32_t ky0, int32_t ky1,
                      int32_t ox, float* orow) {
  const int32_t C = g.inC;
  const ptrdiff_t wRow = static_cast<ptrdiff_t>(4) * g.kw * C;
  __m256 acc[O][NG];
#pragma GCC unroll 4
  for (int o = 0; o < O; ++o) {
    const __m256 b = _mm256_broadcast_ss(g.bias + o);
#pragma GCC unroll 4
    for (int n = 0; n < NG; ++n) acc[o][n] = b;
  }
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* rp = rows[ky - ky0] + ox;
    const float* wr = g.weight + ky * wRow;
    for (int32_t kx = 0; kx < g.kw; ++kx) {
      const float* tp = rp + r.tap[kx];
      const float* wk = wr + static_cast<ptrdiff_t>(kx) * C * 4;
      for (int32_t ic = 0; ic < C; ++ic) {
        const float* pl = tp + ic * r.ps;
        __m256 x[NG];
#pragma GCC unroll 4
        for (int n = 0; n < NG; ++n) x[n] = _mm256_loadu_ps(pl + 8 * n);
#pragma GCC unroll 4
        for (int o = 0; o < O; ++o) {
          const __m256 w = _mm256_broadcast_ss(wk + ic * 4 + o);
#pragma GCC unroll 4
          for (int n = 0; n < NG; ++n) acc[o][n] = _mm256_add_ps(acc[o][n], _mm256_mul_ps(x[n], w));
        }
      }
    }
  }
  const __m256 zero = _mm256_setzero_ps();
  const ptrdiff_t S = g.outS;
#pragma GCC unroll 4
  for (int n = 0; n < NG; ++n) {
    __m256 a[4];
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) a[o] = o < O ? activate8(g.act, acc[o][n]) : zero;
    // u[q]: pixel q (low half) and pixel q + 4 (high half).
    const __m256 v0 = _mm256_unpacklo_ps(a[0], a[1]), v1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 v2 = _mm256_unpacklo_ps(a[2], a[3]), v3 = _mm256_unpackhi_ps(a[2], a[3]);
    const __m256 u[4] = {_mm256_shuffle_ps(v0, v2, 0x44), _mm256_shuffle_ps(v0, v2, 0xEE),
                         _mm256_shuffle_ps(v1, v3, 0x44), _mm256_shuffle_ps(v1, v3, 0xEE)};
    float* o = orow + static_cast<ptrdiff_t>(ox + 8 * n) * S;
    // Pixels in ascending order; only the layer's channels are stored.
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
      const __m128 v = p < 4 ? _mm256_castps256_ps128(u[p]) : _mm256_extractf128_ps(u[p - 4], 1);
      alignas(16) float lanes[4];
      if (O == 4) {
        _mm_storeu_ps(o + p * S, v);
      } else {
        _mm_store_ps(lanes, v);
        std::memcpy(o + p * S, lanes, sizeof(float) * O);
      }
    }
  }
}

template <int O>
VQ_AVX void planeRowsRun(const ConvGeometry& g, const PlaneRows& r, float* scratch) {
  constexpr int kGroups = O >= 4 ? 2 : O == 3 ? 3 : 4;
  const ptrdiff_t slotSize = r.ps * r.par * g.inC;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  int32_t slotRow[kMaxPlaneSlots], lastUse[kMaxPlaneSlots];
  for (int32_t s = 0; s < kMaxPlaneSlots; ++s) slotRow[s] = lastUse[s] = -1;
  std::vector<const float*> rows(static_cast<size_t>(g.kh));
  const int32_t W = g.outW;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const int32_t row = y0 + ky * g.dh;
      int32_t s = 0;
      while (s < r.slots && slotRow[s] != row) ++s;
      if (s == r.slots) {
        // The least recently used slot among those that hold none of this
        // output row's input rows.
        int32_t pick = -1;
        for (int32_t t = 0; t < r.slots; ++t) {
          bool needed = false;
          for (int32_t k = ky0; k < ky1; ++k) needed = needed || slotRow[t] == y0 + k * g.dh;
          if (!needed && (pick < 0 || lastUse[t] < lastUse[pick])) pick = t;
        }
        s = pick;
        rowPlanes(g.in + row * inRow, g, r, scratch + s * slotSize);
        slotRow[s] = row;
      }
      lastUse[s] = oy;
      rows[static_cast<size_t>(ky - ky0)] = scratch + s * slotSize;
    }
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * W * g.outS;
    int32_t ox = 0;
    while (ox < W) {
      int32_t n = (W - ox + 7) / 8;
      if (n > kGroups) n = kGroups;
      if (8 * n > W) n = W / 8;
      const int32_t at = ox + 8 * n <= W ? ox : W - 8 * n;
      switch (n) {
        case 1: planeSums<O, 1>(g, r, rows.data(), ky0, ky1, at, orow); break;
        case 2: planeSums<O, (kGroups >= 2 ? 2 : 1)>(g, r, rows.data(), ky0, ky1, at, orow); break;
        case 3: planeSums<O, (kGroups >= 3 ? 3 : 1)>(g, r, rows.data(), ky0, ky1, at, orow); break;
        default: planeSums<O, (kGroups >= 4 ? 4 : 1)>(g, r, rows.data(), ky0, ky1, at, orow); break;
      }
      ox = at + 8 * n;
    }
  }
}

}  // namespace

bool blockedPlanesFit(const ConvGeometry& g) {
  PlaneRows r;
  if (g.outC < 2 || g.outC > 4 || !planeRowsOf(g, &r)) return false;
  for (int32_t o = 0; o < g.outC; ++o) {
    if (g.bias[o] == 0.f && std::signbit(g.bias[o])) return false;
  }
  const int64_t weights = static_cast<int64_t>(4) * g.kh * g.kw * g.inC;
  for (int64_t i = 0; i < weights; ++i) {
    if (!std::isfinite(g.weight[i])) return false;
  }
  return true;
}

bool blockedPlanes(const ConvGeometry& g) {
  PlaneRows r;
  if (!planeRowsOf(g, &r)) return false;
  ScratchFloats scratch(static_cast<int64_t>(r.slots) * r.ps * r.par * g.inC);
  if (!scratch.ok()) return false;
  switch (g.outC) {
    case 2: planeRowsRun<2>(g, r, scratch.get()); break;
    case 3: planeRowsRun<3>(g, r, scratch.get()); break;
    default: planeRowsRun<4>(g, r, scratch.get()); break;
  }
  return true;
}

// ------------------------------------------------------------------ 1x1, 4 output channels

// Lanes are 8 output pixels: the inputs of 8 pixels are transposed 8
// channels at a time, so that one register holds one input channel of the 8
// pixels, and each of the 4 sums adds that channel's product with one
// broadcast weight. Every sum starts from its bias and adds the input
// channels in ascending order, as the 4-wide loop does.
VQ_AVX inline void transpose8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight pixels whose inputs start at ip + p * step, outputs at op + p * ostep.
VQ_AVX void out4Pixels8(const ConvGeometry& g, const float* ip, ptrdiff_t step, float* op, ptrdiff_t ostep) {
  __m256 a0 = _mm256_set1_ps(g.bias[0]), a1 = _mm256_set1_ps(g.bias[1]);
  __m256 a2 = _mm256_set1_ps(g.bias[2]), a3 = _mm256_set1_ps(g.bias[3]);
  const int32_t C = g.inC;
  int32_t ic = 0;
  for (; ic + 8 <= C; ic += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) r[p] = _mm256_loadu_ps(ip + p * step + ic);
    transpose8(r);
    const float* w = g.weight + static_cast<ptrdiff_t>(ic) * 4;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(r[k], _mm256_broadcast_ss(w + 4 * k)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(r[k], _mm256_broadcast_ss(w + 4 * k + 1)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(r[k], _mm256_broadcast_ss(w + 4 * k + 2)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(r[k], _mm256_broadcast_ss(w + 4 * k + 3)));
    }
  }
  for (; ic < C; ++ic) {
    const __m256 x = _mm256_set_ps(ip[7 * step + ic], ip[6 * step + ic], ip[5 * step + ic], ip[4 * step + ic],
                                   ip[3 * step + ic], ip[2 * step + ic], ip[step + ic], ip[ic]);
    const float* w = g.weight + static_cast<ptrdiff_t>(ic) * 4;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(x, _mm256_broadcast_ss(w)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(x, _mm256_broadcast_ss(w + 1)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(x, _mm256_broadcast_ss(w + 2)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(x, _mm256_broadcast_ss(w + 3)));
  }
  // Back to 4 channels per pixel: u_q holds pixel q (low half) and pixel
  // q + 4 (high half).
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  const __m256 u[4] = {activate8(g.act, _mm256_shuffle_ps(t0, t2, 0x44)), activate8(g.act, _mm256_shuffle_ps(t0, t2, 0xEE)),
                       activate8(g.act, _mm256_shuffle_ps(t1, t3, 0x44)), activate8(g.act, _mm256_shuffle_ps(t1, t3, 0xEE))};
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    _mm_storeu_ps(op + q * ostep, _mm256_castps256_ps128(u[q]));
    _mm_storeu_ps(op + (q + 4) * ostep, _mm256_extractf128_ps(u[q], 1));
  }
}

// Sixteen pixels whose inputs start at ip + p * step, outputs at op + p *
// ostep, through `cols` (16 * C_in floats, 32-byte aligned): the inputs are
// first turned into one row of 16 pixel values per input channel (4 x 4
// transposes of pixels p and p + 4 side by side), then each of the 4 x 2
// sums adds a row half times one broadcast weight per channel.
VQ_AVX void out4Pixels16(const ConvGeometry& g, const float* ip, ptrdiff_t step, float* op, ptrdiff_t ostep,
                         float* cols) {
  const int32_t C = g.inC;
  int32_t ic = 0;
  for (; ic + 4 <= C; ic += 4) {
#pragma GCC unroll 2
    for (int u = 0; u < 2; ++u) {
      const float* q = ip + 8 * u * step + ic;
      __m256 x[4];
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p) {
        x[p] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q + p * step)),
                                    _mm_loadu_ps(q + (p + 4) * step), 1);
      }
      const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]), t1 = _mm256_unpackhi_ps(x[0], x[1]);
      const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
      float* d = cols + static_cast<ptrdiff_t>(ic) * 16 + 8 * u;
      _mm256_store_ps(d, _mm256_shuffle_ps(t0, t2, 0x44));
      _mm256_store_ps(d + 16, _mm256_shuffle_ps(t0, t2, 0xEE));
      _mm256_store_ps(d + 32, _mm256_shuffle_ps(t1, t3, 0x44));
      _mm256_store_ps(d + 48, _mm256_shuffle_ps(t1, t3, 0xEE));
    }
  }
  for (; ic < C; ++ic) {
    for (int p = 0; p < 16; ++p) cols[ic * 16 + p] = ip[p * step + ic];
  }
  __m256 a[2][4];
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) a[0][o] = a[1][o] = _mm256_set1_ps(g.bias[o]);
  for (ic = 0; ic < C; ++ic) {
    const __m256 x0 = _mm256_load_ps(cols + static_cast<ptrdiff_t>(ic) * 16);
    const __m256 x1 = _mm256_load_ps(cols + static_cast<ptrdiff_t>(ic) * 16 + 8);
    const float* w = g.weight + static_cast<ptrdiff_t>(ic) * 4;
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) {
      const __m256 wv = _mm256_broadcast_ss(w + o);
      a[0][o] = _mm256_add_ps(a[0][o], _mm256_mul_ps(x0, wv));
      a[1][o] = _mm256_add_ps(a[1][o], _mm256_mul_ps(x1, wv));
    }
  }
#pragma GCC unroll 2
  for (int u = 0; u < 2; ++u) {
    // Back to 4 channels per pixel: v_q holds pixel q (low half) and pixel
    // q + 4 (high half) of the group.
    const __m256 t0 = _mm256_unpacklo_ps(a[u][0], a[u][1]), t1 = _mm256_unpackhi_ps(a[u][0], a[u][1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[u][2], a[u][3]), t3 = _mm256_unpackhi_ps(a[u][2], a[u][3]);
    const __m256 v[4] = {activate8(g.act, _mm256_shuffle_ps(t0, t2, 0x44)),
                         activate8(g.act, _mm256_shuffle_ps(t0, t2, 0xEE)),
                         activate8(g.act, _mm256_shuffle_ps(t1, t3, 0x44)),
                         activate8(g.act, _mm256_shuffle_ps(t1, t3, 0xEE))};
    float* ou = op + 8 * u * ostep;
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      _mm_storeu_ps(ou + q * ostep, _mm256_castps256_ps128(v[q]));
      _mm_storeu_ps(ou + (q + 4) * ostep, _mm256_extractf128_ps(v[q], 1));
    }
  }
}

// One pixel, four lanes: the 4-wide loop's sums.
VQ_AVX void out4Pixel(const ConvGeometry& g, const float* ip, float* op) {
  __m128 acc = _mm_loadu_ps(g.bias);
  for (int32_t ic = 0; ic < g.inC; ++ic) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_broadcast_ss(ip + ic), _mm_load_ps(g.weight + static_cast<ptrdiff_t>(ic) * 4)));
  }
  const FusedActivation& act = g.act;
  const __m128 zero = _mm_setzero_ps();
  switch (act.type) {
    case kActivationRelu: acc = _mm_max_ps(acc, zero); break;
    case kActivationClippedRelu: acc = _mm_max_ps(_mm_min_ps(acc, _mm_set1_ps(act.cap)), zero); break;
    case kActivationLeakyRelu:
      acc = _mm_add_ps(_mm_mul_ps(_mm_min_ps(acc, zero), _mm_set1_ps(act.slope)), _mm_max_ps(acc, zero));
      break;
    default: break;
  }
  _mm_storeu_ps(op, acc);
}

VQ_AVX void conv1x1Out4(const ConvGeometry& g) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inS;
  const ptrdiff_t step = static_cast<ptrdiff_t>(g.sw) * g.inS;
  // Stride 1 over an output of the input's size: one long row.
  const bool flat = g.sh == 1 && g.sw == 1 && g.outH == g.inH && g.outW == g.inW;
  const int64_t rows = flat ? 1 : g.outH;
  const int64_t width = flat ? static_cast<int64_t>(g.outH) * g.outW : g.outW;
  // The sixteen-pixel step's channel rows; without them, eight at a time.
  ScratchFloats colBuffer(16 * static_cast<int64_t>(g.inC));
  float* cols = colBuffer.ok() ? colBuffer.get() : nullptr;
  for (int64_t oy = 0; oy < rows; ++oy) {
    const float* irow = g.in + oy * g.sh * inRow;
    float* orow = g.out + oy * g.outW * g.outS;
    int64_t ox = 0;
    for (; cols && ox + 16 <= width; ox += 16) {
      out4Pixels16(g, irow + ox * step, step, orow + ox * g.outS, g.outS, cols);
    }
    for (; ox + 8 <= width; ox += 8) out4Pixels8(g, irow + ox * step, step, orow + ox * g.outS, g.outS);
    for (; ox < width; ++ox) out4Pixel(g, irow + ox * step, orow + ox * g.outS);
  }
}

// ------------------------------------------------------------------ one output channel

// Eight interior pixels of the one-output kernel. Register q holds the
// four partial sums of pixel q in its low half and of pixel q + 4 in its
// high half, so each lane adds what the 4-wide loop adds; a transpose then
// gives, per pixel, (((p0 + s) + p1) + p2) + p3.
VQ_AVX void oneOutputInterior8(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const int32_t run = g.kw * g.inC;
  const int32_t vecRun = run & ~3;
  const float b = g.bias[0];
  __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  alignas(32) float s[8] = {b, b, b, b, b, b, b, b};
  const float* base = g.in + static_cast<ptrdiff_t>(ox * g.sw - g.pl) * g.inC;
  const ptrdiff_t step = static_cast<ptrdiff_t>(g.sw) * g.inC;
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* irow = base + static_cast<ptrdiff_t>(y0 + ky) * inRow;
    const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * run;
    for (int32_t j = 0; j < vecRun; j += 4) {
      const __m128 w4 = _mm_loadu_ps(wr + j);
      const __m256 wv = _mm256_insertf128_ps(_mm256_castps128_ps256(w4), w4, 1);
      #pragma GCC unroll 16
      for (int q = 0; q < 4; ++q) {
        const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(irow + q * step + j)),
                                              _mm_loadu_ps(irow + (q + 4) * step + j), 1);
        a[q] = _mm256_add_ps(a[q], _mm256_mul_ps(x, wv));
      }
    }
    for (int32_t j = vecRun; j < run; ++j) {
      #pragma GCC unroll 16
      for (int q = 0; q < 8; ++q) s[q] += irow[q * step + j] * wr[j];
    }
  }
  const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);
  const __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);
  const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
  const __m256 l0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 l1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 l2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 l3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 r = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(l0, _mm256_load_ps(s)), l1), l2), l3);
  _mm256_storeu_ps(g.out + static_cast<ptrdiff_t>(oy) * g.outW + ox, r);
}

VQ_AVX void channelPlanes(const float* row, int32_t width, int32_t channels, float* planes, ptrdiff_t planeStride) {
  int32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* p = row + static_cast<ptrdiff_t>(x) * channels;
    for (int32_t c = 0; c < channels; c += 4) {
      __m128 r0 = _mm_loadu_ps(p + c);
      __m128 r1 = _mm_loadu_ps(p + channels + c);
      __m128 r2 = _mm_loadu_ps(p + 2 * channels + c);
      __m128 r3 = _mm_loadu_ps(p + 3 * channels + c);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      float* d = planes + c * planeStride + x;
      _mm_storeu_ps(d, r0);
      _mm_storeu_ps(d + planeStride, r1);
      _mm_storeu_ps(d + 2 * planeStride, r2);
      _mm_storeu_ps(d + 3 * planeStride, r3);
    }
  }
  for (; x < width; ++x) {
    for (int32_t c = 0; c < channels; ++c) planes[c * planeStride + x] = row[static_cast<ptrdiff_t>(x) * channels + c];
  }
}

// G groups of 8 adjacent interior pixels from ox, lanes = pixels: sum q of
// a pixel gathers the products whose position in the kernel row is q mod
// 4, which with C_in a multiple of 4 are those of the input channels
// ic = q mod 4, read from the channel planes.
template <int G>
VQ_AVX void oneOutputPlaneGroups(const ConvGeometry& g, const float* const* planes, ptrdiff_t planeStride,
                                 int32_t ky0, int32_t ky1, int32_t ox, float* out) {
  const int32_t run = g.kw * g.inC;
  const int32_t x0 = ox - g.pl;
  __m256 a[G][4];
#pragma GCC unroll 4
  for (int u = 0; u < G; ++u)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) a[u][q] = _mm256_setzero_ps();
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* rp = planes[ky - ky0];
    const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * run;
    for (int32_t kx = 0; kx < g.kw; ++kx) {
      for (int32_t ic = 0; ic < g.inC; ic += 4) {
        const float* ip = rp + ic * planeStride + x0 + kx;
        const float* wp = wr + kx * g.inC + ic;
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          const __m256 wv = _mm256_broadcast_ss(wp + q);
#pragma GCC unroll 4
          for (int u = 0; u < G; ++u) {
            a[u][q] = _mm256_add_ps(a[u][q], _mm256_mul_ps(_mm256_loadu_ps(ip + q * planeStride + 8 * u), wv));
          }
        }
      }
    }
  }
  const __m256 bv = _mm256_set1_ps(g.bias[0]);
#pragma GCC unroll 4
  for (int u = 0; u < G; ++u) {
    const __m256 r = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a[u][0], bv), a[u][1]), a[u][2]), a[u][3]);
    _mm256_storeu_ps(out + ox + 8 * u, r);
  }
}

// The same sums for 3 kernel columns over 4 input channels (the model's
// head), with every loop but the kernel rows' unrolled and up to three
// groups sharing each broadcast weight.
template <int G>
VQ_AVX void oneOutputPlanes3x4(const ConvGeometry& g, const float* const* planes, ptrdiff_t planeStride, int32_t ky0,
                               int32_t ky1, int32_t ox, float* out) {
  __m256 a[G][4];
#pragma GCC unroll 4
  for (int u = 0; u < G; ++u)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) a[u][q] = _mm256_setzero_ps();
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* rp = planes[ky - ky0] + ox - g.pl;
    const float* pq[4] = {rp, rp + planeStride, rp + 2 * planeStride, rp + 3 * planeStride};
    const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * 12;
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const __m256 wv = _mm256_broadcast_ss(wr + kx * 4 + q);
#pragma GCC unroll 4
        for (int u = 0; u < G; ++u) {
          a[u][q] = _mm256_add_ps(a[u][q], _mm256_mul_ps(_mm256_loadu_ps(pq[q] + kx + 8 * u), wv));
        }
      }
    }
  }
  const __m256 bv = _mm256_set1_ps(g.bias[0]);
#pragma GCC unroll 4
  for (int u = 0; u < G; ++u) {
    const __m256 r = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a[u][0], bv), a[u][1]), a[u][2]), a[u][3]);
    _mm256_storeu_ps(out + ox + 8 * u, r);
  }
}

VQ_AVX int32_t oneOutputPlaneRow8(const ConvGeometry& g, const float* const* planes, ptrdiff_t planeStride, int32_t oy,
                           int32_t ky0, int32_t ky1, int32_t L, int32_t X) {
  float* out = g.out + static_cast<ptrdiff_t>(oy) * g.outW;
  int32_t ox = L;
  if (g.kw == 3 && g.inC == 4) {
    for (; ox + 24 <= X; ox += 24) oneOutputPlanes3x4<3>(g, planes, planeStride, ky0, ky1, ox, out);
    for (; ox + 8 <= X; ox += 8) oneOutputPlanes3x4<1>(g, planes, planeStride, ky0, ky1, ox, out);
    return ox;
  }
  for (; ox + 16 <= X; ox += 16) oneOutputPlaneGroups<2>(g, planes, planeStride, ky0, ky1, ox, out);
  for (; ox + 8 <= X; ox += 8) oneOutputPlaneGroups<1>(g, planes, planeStride, ky0, ky1, ox, out);
  return ox;
}

// ------------------------------------------------------------------ first layer

// One output row of the stride-2 first-layer kernel, 8 output channels per
// register and 8 output pixels per step (the last step moved back to end
// at the row end); row pointers r[0..2] are input rows 2*oy - 1 .. 2*oy + 1
// (r[0] null for the first output row). The weight is in blocks of 8.
template <int CIN>
VQ_AVX void firstLayerRow8Impl(const ConvGeometry& g, const float* const* r, int32_t oy) {
  constexpr int32_t kRun = 3 * CIN;
  const int32_t blocks = g.outC / 8;
  const ptrdiff_t wBlock = 8 * 9 * CIN;
  float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * g.outS;
  for (int32_t gx = 0; gx < g.outW; gx += 8) {
    const int32_t ox0 = gx + 8 <= g.outW ? gx : g.outW - 8;
    // Pixel ox reads columns 2*ox - 1 .. 2*ox + 1; column -1 is skipped.
    const int32_t skip0 = ox0 == 0 ? CIN : 0;
    const ptrdiff_t c0 = static_cast<ptrdiff_t>(2 * ox0 - 1) * CIN;
    for (int32_t k = 0; k < blocks; ++k) {
      const float* wb = g.weight + k * wBlock;
      const __m256 bv = _mm256_loadu_ps(g.bias + 8 * k);
      __m256 acc[8];
      #pragma GCC unroll 16
      for (int p = 0; p < 8; ++p) acc[p] = bv;
      for (int kr = 0; kr < 3; ++kr) {
        if (!r[kr]) continue;
        const float* rp = r[kr];
        const float* wr = wb + kr * kRun * 8;
        for (int32_t j = 0; j < kRun; ++j) {
          const __m256 wv = _mm256_load_ps(wr + j * 8);
          const ptrdiff_t at = c0 + j;
          if (j >= skip0) acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(_mm256_broadcast_ss(rp + at), wv));
          #pragma GCC unroll 16
          for (int p = 1; p < 8; ++p) {
            acc[p] = _mm256_add_ps(acc[p], _mm256_mul_ps(_mm256_broadcast_ss(rp + at + 2 * p * CIN), wv));
          }
        }
      }
      float* o = orow + static_cast<ptrdiff_t>(ox0) * g.outS + 8 * k;
      #pragma GCC unroll 16
      for (int p = 0; p < 8; ++p) _mm256_storeu_ps(o + p * g.outS, activate8(g.act, acc[p]));
    }
  }
}

VQ_AVX void firstLayerRow8(const ConvGeometry& g, int32_t cin, const float* const* rows, int32_t oy) {
  if (cin == 3) {
    firstLayerRow8Impl<3>(g, rows, oy);
  } else {
    firstLayerRow8Impl<1>(g, rows, oy);
  }
}

// ------------------------------------------------------------------ transposed 2x2, stride 2

// One channel block of one output row: input pixels j = 0 .. W_in - 1, CIN
// input channels (0: g.inC, read at run time) whose weights wv are held in
// registers.
template <int CIN>
VQ_AVX void doublingBlock8(const DeconvGeometry& g, const float* irow, float* orow, const __m256* wv, __m256 bv,
                           const float* factor, __m256 fv, __m256 ov, bool contiguous) {
  const int32_t C = CIN ? CIN : g.inC;
  const int32_t W = g.inW;
  const int32_t outC = g.outC;
  const FusedActivation act = g.act;
  for (int32_t j = 0; j < W; ++j) {
    const float* x = irow + static_cast<ptrdiff_t>(j) * C;
    __m256 a = bv;
#pragma GCC unroll 16
    for (int32_t ic = 0; ic < C; ++ic) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(x + ic), wv[ic]));
    if (factor) a = _mm256_add_ps(_mm256_mul_ps(a, fv), ov);
    a = activate8(act, a);
    float* o = orow + static_cast<ptrdiff_t>(2 * j) * outC;
    if (contiguous) {
      _mm256_storeu_ps(o, a);
    } else {
      _mm_storeu_ps(o, _mm256_castps256_ps128(a));
      _mm_storeu_ps(o + outC, _mm256_extractf128_ps(a, 1));
    }
  }
}

VQ_AVX void deconvDoublingRow8(const DeconvGeometry& g, int32_t oy, int32_t t, int32_t sE, int32_t sO,
                               const float* factor, const float* offset) {
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(4) * g.kh * g.kw * g.inC;
  const ptrdiff_t wTap = static_cast<ptrdiff_t>(g.inC) * 4;
  const int32_t blocks = g.outC / 4;
  const bool contiguous = g.outC == 4;
  const bool held = g.inC <= 16;
  const float* irow = g.in + static_cast<ptrdiff_t>(oy / 2) * g.inW * g.inC;
  float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * g.outC;
  for (int32_t k = 0; k < blocks; ++k) {
    const float* wE = g.weight + k * wBlock + (static_cast<ptrdiff_t>(t) * g.kw + sE) * wTap;
    const float* wO = g.weight + k * wBlock + (static_cast<ptrdiff_t>(t) * g.kw + sO) * wTap;
    const __m128 b4 = _mm_loadu_ps(g.bias + 4 * k);
    const __m256 bv = _mm256_insertf128_ps(_mm256_castps128_ps256(b4), b4, 1);
    __m256 fv = _mm256_setzero_ps(), ov = _mm256_setzero_ps();
    if (factor) {
      const __m128 f4 = _mm_loadu_ps(factor + 4 * k);
      const __m128 o4 = _mm_loadu_ps(offset + 4 * k);
      fv = _mm256_insertf128_ps(_mm256_castps128_ps256(f4), f4, 1);
      ov = _mm256_insertf128_ps(_mm256_castps128_ps256(o4), o4, 1);
    }
    if (held) {
      __m256 wv[16];
      for (int32_t ic = 0; ic < g.inC; ++ic) {
        wv[ic] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(wE + ic * 4)), _mm_load_ps(wO + ic * 4), 1);
      }
      // The model's channel counts with every loop unrolled.
      float* ob = orow + 4 * k;
      if (g.inC == 4) {
        doublingBlock8<4>(g, irow, ob, wv, bv, factor, fv, ov, contiguous);
      } else if (g.inC == 8) {
        doublingBlock8<8>(g, irow, ob, wv, bv, factor, fv, ov, contiguous);
      } else {
        doublingBlock8<0>(g, irow, ob, wv, bv, factor, fv, ov, contiguous);
      }
      continue;
    }
    for (int32_t j = 0; j < g.inW; ++j) {
      const float* x = irow + static_cast<ptrdiff_t>(j) * g.inC;
      __m256 a = bv;
      for (int32_t ic = 0; ic < g.inC; ++ic) {
        const __m256 w = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(wE + ic * 4)),
                                              _mm_load_ps(wO + ic * 4), 1);
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(x + ic), w));
      }
      if (factor) a = _mm256_add_ps(_mm256_mul_ps(a, fv), ov);
      a = activate8(g.act, a);
      float* o = orow + static_cast<ptrdiff_t>(2 * j) * g.outC + 4 * k;
      if (contiguous) {
        _mm256_storeu_ps(o, a);
      } else {
        _mm_storeu_ps(o, _mm256_castps256_ps128(a));
        _mm_storeu_ps(o + g.outC, _mm256_extractf128_ps(a, 1));
      }
    }
  }
}

}  // namespace avx
}  // namespace simd
