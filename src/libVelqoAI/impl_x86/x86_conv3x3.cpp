// 3x3 convolution, stride 1, left pad 1, taps one pixel and one row apart:
// x86_conv3x3_oc24 (3 pixels x 24 channels, 9 sums of 8), x86_conv3x3_oc16
// (4 x 16, 8 sums of 8) and x86_conv3x3_oc4 (6 x 4, six 4-float sums).
//
// With stride 1 and pad 1 only the first tap of a row's first pixel and the
// last tap of its last pixel can lie outside the input, so there are no
// border loops: a row goes in groups of P pixels from 0 (the last group
// moved back to end at the row end, overlapping the one before), and those
// two taps count as zero. For each block the sums start from the bias and
// take, per valid kernel row, input channel ascending and kx = 0, 1, 2,
// input x weight with FMA; then the fused ReLU and the stores in order.
#include <cstring>

#include "X86Vec.h"

namespace x86 {
namespace {

// Strided: output pixels g.outS > g.outC floats apart (a slice of a
// concatenation): a block's floats past the last channel are not stored.
template <class V, int NV, int P, bool Relu, bool Left, bool Right, bool Strided>
VQ_AVX_FMA void group3x3(const ConvGeometry& g, int32_t ox, int32_t y0, int32_t ky0, int32_t ky1, float* orow) {
  constexpr int32_t B = V::kWidth * NV;
  const int32_t C = g.inC;
  const int32_t O = g.outC;
  const int32_t blocks = (O + B - 1) / B;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * C;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(9) * C * B;
  const ptrdiff_t wRow = static_cast<ptrdiff_t>(3) * C * B;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = blockStart(k, blocks, B, O);
    const float* wb = g.weight + k * wBlock;
    typename V::T acc[P][NV];
    for (int v = 0; v < NV; ++v) {
      const typename V::T b = V::load(g.bias + start + V::kWidth * v);
      for (int p = 0; p < P; ++p) acc[p][v] = b;
    }
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      // Pixel p, tap kx reads input column ox + p - 1 + kx.
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky) * inRow + static_cast<ptrdiff_t>(ox) * C;
      const float* wr = wb + ky * wRow;
      for (int32_t ic = 0; ic < C; ++ic) {
        for (int kx = 0; kx < 3; ++kx) {
          const float* wp = wr + (static_cast<ptrdiff_t>(kx) * C + ic) * B;
          typename V::T w[NV];
          for (int v = 0; v < NV; ++v) w[v] = V::load(wp + V::kWidth * v);
          for (int p = 0; p < P; ++p) {
            if (Left && p == 0 && kx == 0) continue;
            if (Right && p == P - 1 && kx == 2) continue;
            const typename V::T x = V::broadcast(irow + static_cast<ptrdiff_t>(p + kx - 1) * C + ic);
            for (int v = 0; v < NV; ++v) acc[p][v] = V::fma(x, w[v], acc[p][v]);
          }
        }
      }
    }
    const ptrdiff_t S = Strided ? g.outS : O;
    if (!Strided || O - start >= B) {
      for (int p = 0; p < P; ++p) {
        float* o = orow + static_cast<ptrdiff_t>(ox + p) * S + start;
        for (int v = 0; v < NV; ++v) V::store(o + V::kWidth * v, Relu ? V::max(acc[p][v], V::zero()) : acc[p][v]);
      }
    } else {
      // A block past the last channel of a slice: the whole block into a
      // buffer, then the channels the pixel has (clipped stores would keep
      // the sums out of the registers).
      alignas(32) float res[P][B];
      for (int p = 0; p < P; ++p) {
        for (int v = 0; v < NV; ++v) V::store(&res[p][V::kWidth * v], Relu ? V::max(acc[p][v], V::zero()) : acc[p][v]);
      }
      for (int p = 0; p < P; ++p) {
        std::memcpy(orow + static_cast<ptrdiff_t>(ox + p) * S + start, res[p], sizeof(float) * static_cast<size_t>(O - start));
      }
    }
  }
}

template <class V, int NV, int P, bool Relu, bool Strided>
void conv3x3s1(const ConvGeometry& g) {
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, 1, 3, g.inH, &ky0, &ky1);
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * (Strided ? g.outS : g.outC);
    for (int32_t gx = 0; gx < g.outW; gx += P) {
      const int32_t ox = gx + P <= g.outW ? gx : g.outW - P;
      const bool left = ox == 0;
      const bool right = (ox + P - 1) * g.sw - g.pl + 3 > g.inW;
      if (left && right) {
        group3x3<V, NV, P, Relu, true, true, Strided>(g, ox, y0, ky0, ky1, orow);
      } else if (left) {
        group3x3<V, NV, P, Relu, true, false, Strided>(g, ox, y0, ky0, ky1, orow);
      } else if (right) {
        group3x3<V, NV, P, Relu, false, true, Strided>(g, ox, y0, ky0, ky1, orow);
      } else {
        group3x3<V, NV, P, Relu, false, false, Strided>(g, ox, y0, ky0, ky1, orow);
      }
    }
  }
}

template <class V, int NV, int P>
void run3x3s1(const HandConvCall& call) {
  const bool strided = call.g.outS != call.g.outC;
  if (call.relu) {
    strided ? conv3x3s1<V, NV, P, true, true>(call.g) : conv3x3s1<V, NV, P, true, false>(call.g);
  } else {
    strided ? conv3x3s1<V, NV, P, false, true>(call.g) : conv3x3s1<V, NV, P, false, false>(call.g);
  }
}

template <class V, int NV, int P>
bool run3x3s1(core::Conv& layer, HandConvKernel k) {
  HandConvCall call(layer, k);
  if (!call.ok()) return false;
  run3x3s1<V, NV, P>(call);
  return true;
}

// The six-pixel form: 8 output channels as one block of 8 lanes (the
// weight in blocks of 8), other counts in blocks of 4.
void oc4SixPixels(const HandConvCall& call) {
  if (call.g.outC == 8) {
    run3x3s1<Lanes8, 1, 6>(call);
  } else {
    run3x3s1<Lanes4, 1, 6>(call);
  }
}

}  // namespace

bool x86_conv3x3_oc24(core::Conv& layer) { return run3x3s1<Lanes8, 3, 3>(layer, HandConvKernel::Conv3x3Oc24); }
bool x86_conv3x3_oc16(core::Conv& layer) { return run3x3s1<Lanes8, 2, 4>(layer, HandConvKernel::Conv3x3Oc16); }

bool x86_conv3x3_oc4(core::Conv& layer) {
  HandConvCall call(layer, HandConvKernel::Conv3x3Oc4);
  if (!call.ok()) return false;
  if (conv3x3PlanesFit(HandConvKernel::Conv3x3Oc4, call.g) &&
      conv3x3Planes(HandConvKernel::Conv3x3Oc4, call.g, call.relu)) {
    return true;
  }
  oc4SixPixels(call);
  return true;
}

bool x86_conv3x3_oc4_six_pixels(core::Conv& layer) {
  HandConvCall call(layer, HandConvKernel::Conv3x3Oc4);
  if (!call.ok()) return false;
  oc4SixPixels(call);
  return true;
}

bool handConvTakesPlanes(core::Conv& layer) {
  const HandConvKernel k = handConvChoice(layer);
  if (k != HandConvKernel::Conv3x3Oc4 && k != HandConvKernel::Conv3x3S2d2Oc4 && k != HandConvKernel::Conv3x3Oc4General) {
    return false;
  }
  ConvGeometry g;
  if (!convShape(layer, &g) || g.outC > 4) return false;
  ScratchFloats bias(8);
  if (!bias.ok() || !copyBias(layer.bias, bias.get(), g.outC)) return false;
  g.bias = bias.get();
  g.weight = layer.weight->data(kLayoutHWI4);
  return g.weight && layer.weight->layout == kLayoutHWI4 && conv3x3PlanesFit(k, g);
}

}  // namespace x86
