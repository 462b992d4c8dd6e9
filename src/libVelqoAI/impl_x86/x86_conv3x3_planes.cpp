// 3x3 kernels with 4-channel blocks over channel planes, for 2 to 4 output
// channels: each 8-float register holds one output channel of 8 adjacent
// output pixels, so every lane does work (the six-pixel forms leave
// 4 - C_out of their 4 lanes idle and broadcast every input value).
//
// Each input row is turned once into channel planes, one set per column
// parity when the width stride is 2 (plane column j of parity p is input
// column 2j + p), with zero columns around them; the taps kx of 8 pixels
// from ox are then one load each. Every output value takes the fused
// multiply-adds of the six-pixel form in its order (valid kernel rows
// ascending, input channels ascending, kx = 0, 1, 2):
// - x86_conv3x3_oc4 (stride 1, pad 1, dilation 1) and x86_conv3x3_s2d2_oc4
//   (width stride 2, dilation 2, left pad 2) compute whole rows; the taps
//   that the six-pixel forms leave out (the first of a row's first pixel,
//   the last of its last) read zero columns here. fma(0, w, s) is s for
//   every finite w and every s but -0, and a sum can only be -0 while it
//   still is a bias of -0: these two are taken only for a bias without -0
//   and a finite weight.
// - x86_conv3x3_oc4_general (width stride 1 or 2) computes its interior
//   columns, whose taps all lie inside the input, from the planes, and its
//   border columns with its column worker, as before.
// So the results are bit for bit those of the six-pixel forms.
#include <cmath>
#include <cstring>

#include "ConvKernelsAvx.h"
#include "X86Vec.h"

namespace x86 {
namespace {

// Where the taps of a layer's rows lie in the planes.
struct PlaneLayout {
  int32_t par = 1;       // column parities (the width stride)
  int32_t lead = 0;      // zero columns before plane column 0
  ptrdiff_t ps = 0;      // floats per plane
  ptrdiff_t tap[3] = {};  // tap kx of output pixel 0 from the row's planes
  int32_t x0 = 0, x1 = 0;  // output columns computed from the planes
  int32_t slots = 3;       // converted rows kept
};

// Converted input rows kept: 3 when the kernel rows are adjacent (each new
// output row needs at most one more), else the rows of the output rows
// that read one input row (2 dh / sh + 1 of them, 3 rows each): dilated
// rows are read again a few output rows later.
constexpr int32_t kPlaneSlots = 16;

// Input row `row` (W pixels of C floats) as the layout's planes.
inline void rowToPlanes(const float* row, int32_t W, int32_t C, const PlaneLayout& lay, float* planes) {
  simd::avx::rowToChannelPlanes(row, W, C, C, lay.par, lay.lead, lay.ps, planes);
}

// NG groups of 8 output pixels from ox of one output row, O channels:
// rows[ky] are the planes of the input row of kernel row ky (ky0 <= ky <
// ky1). S: floats from one output pixel to the next (O, or more for a
// slice of a concatenation, whose channels past O are not written).
template <int O, int NG, bool Relu, bool Strided>
VQ_AVX_FMA void planeGroups(const ConvGeometry& g, const PlaneLayout& lay, const float* const* rows, int32_t ky0,
                            int32_t ky1, int32_t ox, float* orow) {
  const int32_t C = g.inC;
  const ptrdiff_t ps = lay.ps;
  const ptrdiff_t t0 = lay.tap[0] + ox, t1 = lay.tap[1] + ox, t2 = lay.tap[2] + ox;
  __m256 acc[O][NG];
#pragma GCC unroll 4
  for (int o = 0; o < O; ++o) {
    const __m256 b = _mm256_broadcast_ss(g.bias + o);
#pragma GCC unroll 4
    for (int n = 0; n < NG; ++n) acc[o][n] = b;
  }
  for (int32_t ky = ky0; ky < ky1; ++ky) {
    const float* rp = rows[ky];
    const float* wr = g.weight + static_cast<ptrdiff_t>(ky) * 3 * C * 4;
    for (int32_t ic = 0; ic < C; ++ic) {
      const float* pl = rp + ic * ps;
      const ptrdiff_t at[3] = {t0, t1, t2};
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        const float* wp = wr + (static_cast<ptrdiff_t>(kx) * C + ic) * 4;
        __m256 x[NG];
#pragma GCC unroll 4
        for (int n = 0; n < NG; ++n) x[n] = _mm256_loadu_ps(pl + at[kx] + 8 * n);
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
    const __m256 v0 = _mm256_unpacklo_ps(a[0], a[1]), v1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 v2 = _mm256_unpacklo_ps(a[2], a[3]), v3 = _mm256_unpackhi_ps(a[2], a[3]);
    const __m256 u[4] = {_mm256_shuffle_ps(v0, v2, 0x44), _mm256_shuffle_ps(v0, v2, 0xEE),
                         _mm256_shuffle_ps(v1, v3, 0x44), _mm256_shuffle_ps(v1, v3, 0xEE)};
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
  // Up to kGroups groups of 8 pixels per step, as many as the O x NG sums
  // and the broadcasts leave registers for.
  static constexpr int kGroups = O >= 4 ? 2 : O == 3 ? 3 : 4;

  static void step(int32_t n, const ConvGeometry& g, const PlaneLayout& lay, const float* const* rows, int32_t ky0,
                   int32_t ky1, int32_t ox, float* orow) {
    switch (n) {
      case 1: planeGroups<O, 1, Relu, Strided>(g, lay, rows, ky0, ky1, ox, orow); break;
      case 2: planeGroups<O, (kGroups >= 2 ? 2 : 1), Relu, Strided>(g, lay, rows, ky0, ky1, ox, orow); break;
      case 3: planeGroups<O, (kGroups >= 3 ? 3 : 1), Relu, Strided>(g, lay, rows, ky0, ky1, ox, orow); break;
      default: planeGroups<O, (kGroups >= 4 ? 4 : 1), Relu, Strided>(g, lay, rows, ky0, ky1, ox, orow); break;
    }
  }

  // Output columns [lay.x0, lay.x1) of every row from the planes; with
  // `borders`, the columns outside them by the column worker of
  // x86_conv3x3_oc4_general (before and after, as that kernel does).
  static void run(const ConvGeometry& g, const PlaneLayout& lay, float* scratch, bool borders) {
    const ptrdiff_t slotSize = lay.ps * lay.par * g.inC;
    const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
    const ptrdiff_t S = Strided ? g.outS : O;
    int32_t slotRow[kPlaneSlots], lastUse[kPlaneSlots];
    for (int32_t s = 0; s < kPlaneSlots; ++s) slotRow[s] = lastUse[s] = -1;
    const int32_t slots = lay.slots;
    for (int32_t oy = 0; oy < g.outH; ++oy) {
      const int32_t y0 = oy * g.sh - g.pt;
      int32_t ky0, ky1;
      validTaps(y0, g.dh, 3, g.inH, &ky0, &ky1);
      const float* rows[3] = {nullptr, nullptr, nullptr};
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        const int32_t r = y0 + ky * g.dh;
        int32_t s = 0;
        while (s < slots && slotRow[s] != r) ++s;
        if (s == slots) {
          // The least recently used slot among those that hold none of
          // this output row's input rows.
          int32_t pick = -1;
          for (int32_t t = 0; t < slots; ++t) {
            bool needed = false;
            for (int32_t k = ky0; k < ky1; ++k) needed = needed || slotRow[t] == y0 + k * g.dh;
            if (!needed && (pick < 0 || lastUse[t] < lastUse[pick])) pick = t;
          }
          s = pick;
          rowToPlanes(g.in + r * inRow, g.inW, g.inC, lay, scratch + s * slotSize);
          slotRow[s] = r;
        }
        lastUse[s] = oy;
        rows[ky] = scratch + s * slotSize;
      }
      float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * S;
      int32_t cursor = 0;
      if (borders) x86_conv3x3_oc4_columns(g, oy, &cursor, lay.x0);
      // Steps of up to kGroups groups; the last one moved back to end at
      // x1 (overlapping the one before, whose values it repeats).
      const int32_t span = lay.x1 - lay.x0;
      int32_t ox = lay.x0;
      while (ox < lay.x1) {
        int32_t n = (lay.x1 - ox + 7) / 8;
        if (n > kGroups) n = kGroups;
        if (8 * n > span) n = span / 8;
        const int32_t at = ox + 8 * n <= lay.x1 ? ox : lay.x1 - 8 * n;
        step(n, g, lay, rows, ky0, ky1, at, orow);
        ox = at + 8 * n;
      }
      cursor = lay.x1;
      if (borders) x86_conv3x3_oc4_columns(g, oy, &cursor, g.outW);
    }
  }
};

template <int O>
void runPlanes(const ConvGeometry& g, const PlaneLayout& lay, bool relu, float* scratch, bool borders) {
  const bool strided = g.outS != g.outC;
  if (relu) {
    strided ? PlaneSteps<O, true, true>::run(g, lay, scratch, borders)
            : PlaneSteps<O, true, false>::run(g, lay, scratch, borders);
  } else {
    strided ? PlaneSteps<O, false, true>::run(g, lay, scratch, borders)
            : PlaneSteps<O, false, false>::run(g, lay, scratch, borders);
  }
}

// Zero columns may stand for left-out taps: no bias of -0, finite weights.
bool zeroTapsNeutral(const ConvGeometry& g) {
  for (int32_t o = 0; o < g.outC; ++o) {
    if (g.bias[o] == 0.f && std::signbit(g.bias[o])) return false;
  }
  const int64_t weights = static_cast<int64_t>(9) * g.inC * 4;
  for (int64_t i = 0; i < weights; ++i) {
    if (!std::isfinite(g.weight[i])) return false;
  }
  return true;
}

// The plane layout of kernel k for the layer, false where the planes form
// does not apply.
bool layoutOf(HandConvKernel k, const ConvGeometry& g, PlaneLayout* lay) {
  if (g.outC < 2 || g.outC > 4 || g.inS != g.inC || g.kh != 3 || g.kw != 3) return false;
  switch (k) {
    case HandConvKernel::Conv3x3Oc4:
    case HandConvKernel::Conv3x3S2d2Oc4:
      lay->x0 = 0;
      lay->x1 = g.outW;
      break;
    case HandConvKernel::Conv3x3Oc4General: {
      int32_t L, count;
      x86_conv3x3_oc4_interior(g, &L, &count);
      lay->x0 = L;
      lay->x1 = L + count;
      break;
    }
    default:
      return false;
  }
  if (g.sw < 1 || g.sw > 2 || lay->x1 - lay->x0 < 8) return false;
  lay->par = g.sw;
  const int32_t reach = 3 * (2 * g.dh / g.sh + 1);
  lay->slots = g.dh == 1 ? 3 : reach < kPlaneSlots ? reach : kPlaneSlots;
  // Tap kx of output pixel ox reads input column ox * par + d, d = kx * dw
  // - pl = par * f + p: plane column ox + f of parity p.
  int32_t f[3], p[3];
  int32_t fmin = 0, fmax = 0;
  for (int kx = 0; kx < 3; ++kx) {
    const int32_t d = kx * g.dw - g.pl;
    f[kx] = d >= 0 ? d / lay->par : -((-d + lay->par - 1) / lay->par);
    p[kx] = d - f[kx] * lay->par;
    fmin = kx == 0 || f[kx] < fmin ? f[kx] : fmin;
    fmax = kx == 0 || f[kx] > fmax ? f[kx] : fmax;
  }
  lay->lead = lay->x0 + fmin < 0 ? -(lay->x0 + fmin) : 0;
  const int64_t cols = (static_cast<int64_t>(g.inW) + lay->par - 1) / lay->par;
  const int64_t end = static_cast<int64_t>(lay->x1) + fmax;  // last column read, plus one
  lay->ps = roundUpTo(lay->lead + (cols > end ? cols : end), 8);
  for (int kx = 0; kx < 3; ++kx) lay->tap[kx] = static_cast<ptrdiff_t>(p[kx]) * g.inC * lay->ps + lay->lead + f[kx];
  return true;
}

}  // namespace

bool conv3x3PlanesFit(HandConvKernel k, const ConvGeometry& g) {
  PlaneLayout lay;
  if (!layoutOf(k, g, &lay)) return false;
  // The interior of the general kernel reads no column outside the input.
  return k == HandConvKernel::Conv3x3Oc4General || zeroTapsNeutral(g);
}

bool conv3x3Planes(HandConvKernel k, const ConvGeometry& g, bool relu) {
  PlaneLayout lay;
  if (!layoutOf(k, g, &lay)) return false;
  ScratchFloats scratch(lay.slots * lay.ps * lay.par * g.inC);
  if (!scratch.ok()) return false;
  const bool borders = k == HandConvKernel::Conv3x3Oc4General;
  switch (g.outC) {
    case 2: runPlanes<2>(g, lay, relu, scratch.get(), borders); break;
    case 3: runPlanes<3>(g, lay, relu, scratch.get(), borders); break;
    default: runPlanes<4>(g, lay, relu, scratch.get(), borders); break;
  }
  return true;
}

}  // namespace x86
