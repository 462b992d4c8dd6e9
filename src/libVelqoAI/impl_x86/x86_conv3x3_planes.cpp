// x86_conv3x3_oc4 for 2 to 4 output channels with eight pixels per lane
// set: each 8-float register holds one output channel of 8 adjacent output
// pixels, so every lane does work (the six-pixel form leaves 4 - C_out of
// its 4 lanes idle and broadcasts every input value).
//
// Each input row is turned once into C_in channel planes with a zero column
// on each side; a tap kx of the 8 pixels from ox is then one load at
// column ox - 1 + kx of a plane. Every output value takes the fused
// multiply-adds of the six-pixel form in its order (valid kernel rows
// ascending, input channels ascending, kx = 0, 1, 2), except that the first
// tap of a row's first pixel and the last tap of its last pixel read the
// zero columns where the six-pixel form leaves them out. fma(0, w, s) is s
// for every finite w and every s but -0, and a sum can only be -0 while it
// still is a bias of -0: the form is taken only for a bias without -0 and
// a finite weight, so the results are bit for bit those of the six-pixel
// form.
#include <cmath>
#include <cstring>

#include "X86Vec.h"

namespace x86 {
namespace {

// Input row `row` (W pixels of C floats) as C planes `ps` floats apart:
// plane c holds row[x * C + c] at 1 + x; its columns 0 and W + 1 are left
// as they are (zero).
VQ_AVX_FMA void rowToPlanes(const float* row, int32_t W, int32_t C, float* planes, ptrdiff_t ps) {
  int32_t x = 0;
  if (C % 4 == 0) {
    for (; x + 4 <= W; x += 4) {
      const float* p = row + static_cast<ptrdiff_t>(x) * C;
      for (int32_t c = 0; c < C; c += 4) {
        __m128 r0 = _mm_loadu_ps(p + c);
        __m128 r1 = _mm_loadu_ps(p + C + c);
        __m128 r2 = _mm_loadu_ps(p + 2 * C + c);
        __m128 r3 = _mm_loadu_ps(p + 3 * C + c);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* d = planes + c * ps + 1 + x;
        _mm_storeu_ps(d, r0);
        _mm_storeu_ps(d + ps, r1);
        _mm_storeu_ps(d + 2 * ps, r2);
        _mm_storeu_ps(d + 3 * ps, r3);
      }
    }
  }
  for (; x < W; ++x) {
    for (int32_t c = 0; c < C; ++c) planes[c * ps + 1 + x] = row[static_cast<ptrdiff_t>(x) * C + c];
  }
}

// NG groups of 8 output pixels from ox of one output row, O channels:
// rows[ky] are the planes of the input row of kernel row ky (ky0 <= ky <
// ky1). S: floats from one output pixel to the next (O, or more for a
// slice of a concatenation, whose channels past O are not written).
template <int O, int NG, bool Relu, bool Strided>
VQ_AVX_FMA void planeGroups(const ConvGeometry& g, const float* const* rows, int32_t ky0, int32_t ky1,
                            ptrdiff_t ps, int32_t ox, float* orow) {
  const int32_t C = g.inC;
  __m256 acc[O][NG];
#pragma GCC unroll 4
  for (int o = 0; o < O; ++o) {
    const __m256 b = _mm256_broadcast_ss(g.bias + o);
#pragma GCC unroll 4
    for (int n = 0; n < NG; ++n) acc[o][n] = b;
  }
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    // Plane column ox + kx is input column ox - 1 + kx.
    const float* rp = rows[ky] + ox;
    const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * 3 * C * 4;
    for (int32_t ic = 0; ic < C; ++ic) {
      const float* pl = rp + ic * ps;
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        const float* wp = wr + (static_cast<ptrdiff_t>(kx) * C + ic) * 4;
        __m256 x[NG];
#pragma GCC unroll 4
        for (int n = 0; n < NG; ++n) x[n] = _mm256_loadu_ps(pl + kx + 8 * n);
#pragma GCC unroll 4
        for (int o = 0; o < O; ++o) {
          const __m256 w = _mm256_broadcast_ss(wp + o);
#pragma GCC unroll 4
          for (int n = 0; n < NG; ++n) acc[o][n] = _mm256_fmadd_ps(x[n], w, acc[o][n]);
        }
      }
    }
  }
  const __m256 zero = _mm256_setzero_ps();
  const ptrdiff_t S = Strided ? g.outS : O;
#pragma GCC unroll 4
  for (int n = 0; n < NG; ++n) {
    __m256 a[4];
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) a[o] = o < O ? (Relu ? _mm256_max_ps(acc[o][n], zero) : acc[o][n]) : zero;
    // Back to channels per pixel: u[q] holds pixel q (low half) and pixel
    // q + 4 (high half).
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
    const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                         _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
    float* o = orow + static_cast<ptrdiff_t>(ox + 8 * n) * S;
    if (!Strided && O == 4) {
      _mm256_storeu_ps(o, _mm256_permute2f128_ps(u[0], u[1], 0x20));
      _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(u[2], u[3], 0x20));
      _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(u[0], u[1], 0x31));
      _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u[2], u[3], 0x31));
      continue;
    }
    // Pixels in ascending order: with S == O < 4 each store's floats past
    // the pixel's last channel land on the next pixel, stored after it.
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
      const __m128 v = p < 4 ? _mm256_castps256_ps128(u[p]) : _mm256_extractf128_ps(u[p - 4], 1);
      if (Strided) {
        storeFirst(o + p * S, v, O);
      } else {
        _mm_storeu_ps(o + p * S, v);
      }
    }
  }
}

template <int O, bool Relu, bool Strided>
struct PlaneSteps {
  // Up to NG groups of 8 pixels per step, as many as the O x NG sums and
  // the broadcasts leave registers for.
  static constexpr int kGroups = O >= 4 ? 2 : O == 3 ? 3 : 4;

  VQ_AVX_FMA static void step(int32_t n, const ConvGeometry& g, const float* const* rows, int32_t ky0,
                              int32_t ky1, ptrdiff_t ps, int32_t ox, float* orow) {
    switch (n) {
      case 1: planeGroups<O, 1, Relu, Strided>(g, rows, ky0, ky1, ps, ox, orow); break;
      case 2: planeGroups<O, (kGroups >= 2 ? 2 : 1), Relu, Strided>(g, rows, ky0, ky1, ps, ox, orow); break;
      case 3: planeGroups<O, (kGroups >= 3 ? 3 : 1), Relu, Strided>(g, rows, ky0, ky1, ps, ox, orow); break;
      default: planeGroups<O, (kGroups >= 4 ? 4 : 1), Relu, Strided>(g, rows, ky0, ky1, ps, ox, orow); break;
    }
  }

  static void run(const ConvGeometry& g, float* scratch, ptrdiff_t ps) {
    const ptrdiff_t slotSize = ps * g.inC;
    const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
    const ptrdiff_t S = Strided ? g.outS : O;
    const int32_t W = g.outW;
    int32_t slotRow[3] = {-1, -1, -1};
    for (int32_t oy = 0; oy < g.outH; ++oy) {
      const int32_t y0 = oy * g.sh - g.pt;
      int32_t ky0, ky1;
      validTaps(y0, 1, 3, g.inH, &ky0, &ky1);
      const float* rows[3] = {nullptr, nullptr, nullptr};
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        // Any three consecutive input rows sit in three different slots.
        const int32_t r = y0 + ky;
        const int32_t s = r % 3;
        float* planes = scratch + s * slotSize;
        if (slotRow[s] != r) {
          rowToPlanes(g.in + r * inRow, g.inW, g.inC, planes, ps);
          slotRow[s] = r;
        }
        rows[ky] = planes;
      }
      float* orow = g.out + static_cast<ptrdiff_t>(oy) * W * S;
      // Steps of up to kGroups groups; the last one moved back to end at
      // the row end (overlapping the one before, whose values it repeats).
      int32_t ox = 0;
      while (ox < W) {
        int32_t n = (W - ox + 7) / 8;
        if (n > kGroups) n = kGroups;
        if (8 * n > W) n = W / 8;
        const int32_t at = ox + 8 * n <= W ? ox : W - 8 * n;
        step(n, g, rows, ky0, ky1, ps, at, orow);
        ox = at + 8 * n;
      }
    }
  }
};

template <int O>
void runPlanes(const ConvGeometry& g, bool relu, float* scratch, ptrdiff_t ps) {
  const bool strided = g.outS != g.outC;
  if (relu) {
    strided ? PlaneSteps<O, true, true>::run(g, scratch, ps) : PlaneSteps<O, true, false>::run(g, scratch, ps);
  } else {
    strided ? PlaneSteps<O, false, true>::run(g, scratch, ps) : PlaneSteps<O, false, false>::run(g, scratch, ps);
  }
}

}  // namespace

bool conv3x3PlanesFit(const ConvGeometry& g) {
  if (g.outC < 2 || g.outC > 4 || g.outW < 8 || g.inS != g.inC) return false;
  // The zero columns stand for the taps the six-pixel form leaves out.
  for (int32_t o = 0; o < g.outC; ++o) {
    if (g.bias[o] == 0.f && std::signbit(g.bias[o])) return false;
  }
  const int64_t weights = static_cast<int64_t>(9) * g.inC * 4;
  for (int64_t i = 0; i < weights; ++i) {
    if (!std::isfinite(g.weight[i])) return false;
  }
  return true;
}

bool conv3x3Planes(const ConvGeometry& g, bool relu) {
  // Plane columns 0 .. inW + 1; the loads of a group end at outW + 1.
  const ptrdiff_t ps = roundUpTo(static_cast<int64_t>(g.inW) + 2, 8);
  ScratchFloats scratch(3 * ps * g.inC);
  if (!scratch.ok()) return false;
  switch (g.outC) {
    case 2: runPlanes<2>(g, relu, scratch.get(), ps); break;
    case 3: runPlanes<3>(g, relu, scratch.get(), ps); break;
    default: runPlanes<4>(g, relu, scratch.get(), ps); break;
  }
  return true;
}

}  // namespace x86
