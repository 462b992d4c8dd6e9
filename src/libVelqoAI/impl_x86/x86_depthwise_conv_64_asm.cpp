// Hand-scheduled 3x3 depthwise convolution over multiples of 16 channels:
// x86_depthwise_conv3x3 (4 pixels per interior step, interior code for
// width strides 1 and 2) and x86_depthwise_conv3x3_s1_wide (5 pixels per
// step, width stride 1, rows of at least 56 outputs), behind
// x86_depthwise_conv_select.
//
// out[oy][ox][c] = bias[c] + sum of in[oy*sh - pt + ky][ox*sw - pl + kx][c] *
// w[c][ky][kx] over the taps inside the input. Border columns clip their
// taps and multiply, then add, in four 4-float vectors per 16 channels; the
// interior adds with FMA in two 8-float vectors per pixel, kernel rows
// ascending and kx = 0, 1, 2. Both kernels need as many input as output
// channels: the dispatcher never sends them a layer that breaks it.
#include "BasicLayers.h"
#include "common/CpuInfo.h"
#include "X86Vec.h"

namespace x86 {

const char* handDepthwiseKernelName(HandDepthwiseKernel k) {
  switch (k) {
    case HandDepthwiseKernel::Conv3x3: return "x86_depthwise_conv3x3";
    case HandDepthwiseKernel::Conv3x3S1Wide: return "x86_depthwise_conv3x3_s1_wide";
    default: return "none";
  }
}

namespace {

// The layer's geometry, when it is a depthwise layer these kernels compute:
// "out_channel == in_channel", one 3x3 filter per channel, no dilation.
bool depthwiseGeometry(const core::DepthwiseConv& L, ConvGeometry* g) {
  if (!convShapeGrouped(L, L.group, g)) return false;
  return g->inC == g->outC && L.group == g->outC && g->kh == 3 && g->kw == 3 && g->dw == 1 && g->dh == 1 &&
         g->pl == 1 && g->outC % 16 == 0;
}

template <bool Relu>
VQ_AVX_FMA void borderColumn(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  const int32_t C = g.outC;
  const int32_t x0 = ox * g.sw - g.pl;
  int32_t kx0, kx1;
  validTaps(x0, 1, 3, g.inW, &kx0, &kx1);
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * C;
  for (int32_t c = 0; c < C; c += 16) {
    const float* wb = g.weight + static_cast<ptrdiff_t>(c) * 9;
    __m128 acc[4];
    for (int v = 0; v < 4; ++v) acc[v] = _mm_loadu_ps(g.bias + c + 4 * v);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      for (int32_t kx = kx0; kx < kx1; ++kx) {
        const float* ip = g.in + (static_cast<ptrdiff_t>(y0 + ky) * g.inW + (x0 + kx)) * C + c;
        const float* wp = wb + (ky * 3 + kx) * 16;
        for (int v = 0; v < 4; ++v) {
          acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(_mm_loadu_ps(ip + 4 * v), _mm_loadu_ps(wp + 4 * v)));
        }
      }
    }
    for (int v = 0; v < 4; ++v) _mm_storeu_ps(o + c + 4 * v, Relu ? _mm_max_ps(acc[v], _mm_setzero_ps()) : acc[v]);
  }
}

// P interior pixels ox .. ox + P - 1 whose windows start SW columns apart.
template <int P, int SW, bool Relu>
VQ_AVX_FMA void interior(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  using V = Lanes8;
  const int32_t C = g.outC;
  const int32_t x0 = ox * SW - g.pl;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * C;
  for (int32_t c = 0; c < C; c += 16) {
    const float* wb = g.weight + static_cast<ptrdiff_t>(c) * 9;
    V::T acc[P][2];
    const V::T b0 = V::load(g.bias + c), b1 = V::load(g.bias + c + 8);
    for (int p = 0; p < P; ++p) {
      acc[p][0] = b0;
      acc[p][1] = b1;
    }
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + (static_cast<ptrdiff_t>(y0 + ky) * g.inW + x0) * C + c;
      for (int kx = 0; kx < 3; ++kx) {
        const V::T w0 = V::load(wb + (ky * 3 + kx) * 16);
        const V::T w1 = V::load(wb + (ky * 3 + kx) * 16 + 8);
        for (int p = 0; p < P; ++p) {
          const float* ip = irow + static_cast<ptrdiff_t>(p * SW + kx) * C;
          acc[p][0] = V::fma(V::load(ip), w0, acc[p][0]);
          acc[p][1] = V::fma(V::load(ip + 8), w1, acc[p][1]);
        }
      }
    }
    for (int p = 0; p < P; ++p) {
      for (int v = 0; v < 2; ++v) {
        V::store(o + static_cast<ptrdiff_t>(p) * C + c + 8 * v, Relu ? V::max(acc[p][v], V::zero()) : acc[p][v]);
      }
    }
  }
}

// Left border [0, L), interior [L, X) in steps of P, right part [X, W_out);
// the interior shrinks by whole steps until all its taps are inside.
void split(const ConvGeometry& g, int32_t P, int32_t* L, int32_t* X) {
  int32_t l = ceilDivPositive(g.pl, g.sw);
  if (l > g.outW) l = g.outW;
  const int32_t r = ceilDivPositive(g.pr, g.sw);
  int32_t x = l + P * ((g.outW - l - r) / P);
  if (x < l) x = l;
  while (x > l) {
    const int64_t first = static_cast<int64_t>(l) * g.sw - g.pl;
    const int64_t last = static_cast<int64_t>(x - 1) * g.sw - g.pl + 2;
    if (first >= 0 && last <= g.inW - 1) break;
    x -= P;
  }
  *L = l;
  *X = x < l ? l : x;
}

template <int P, bool Relu>
void run(const ConvGeometry& g) {
  int32_t L, X;
  // Interior code exists for width strides 1 and 2; other strides go
  // through the border columns alone.
  const bool hasInterior = g.sw == 1 || (P == 4 && g.sw == 2);
  split(g, P, &L, &X);
  if (!hasInterior) X = L;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, 1, 3, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < L; ++ox) borderColumn<Relu>(g, oy, y0, ky0, ky1, ox);
    for (int32_t ox = L; ox < X; ox += P) {
      if (g.sw == 1) {
        interior<P, 1, Relu>(g, oy, y0, ky0, ky1, ox);
      } else {
        interior<P, 2, Relu>(g, oy, y0, ky0, ky1, ox);
      }
    }
    for (int32_t ox = X; ox < g.outW; ++ox) borderColumn<Relu>(g, oy, y0, ky0, ky1, ox);
  }
}

template <int P>
bool runKernel(core::DepthwiseConv& layer) {
  ConvGeometry g;
  if (!depthwiseGeometry(layer, &g)) return false;
  if (P == 5 && g.sw != 1) return false;
  ConvBuffers buffers(layer, &g, kLayoutHWI16, 16);
  if (!buffers.ok()) return false;
  const bool relu = takeFusedActivation(layer, true).type == kActivationRelu;
  if (relu) {
    run<P, true>(g);
  } else {
    run<P, false>(g);
  }
  return true;
}

}  // namespace

HandDepthwiseKernel handDepthwiseChoice(const core::DepthwiseConv& L) {
  if (!cpuHasAvxFma()) return HandDepthwiseKernel::None;
  if (L.inputs.empty() || L.outputs.empty() || !L.weight) return HandDepthwiseKernel::None;
  if (L.kernelW != 3 || L.kernelH != 3 || L.padLeft != 1 || L.weight->n % 16 != 0) return HandDepthwiseKernel::None;
  ConvGeometry g;
  if (!depthwiseGeometry(L, &g)) return HandDepthwiseKernel::None;
  const int32_t stored = L.weight->layout;
  if (stored != kLayoutNHWC && stored != kLayoutNCHW && stored != kLayoutHWI16) return HandDepthwiseKernel::None;
  return g.sw == 1 && g.outW >= 56 ? HandDepthwiseKernel::Conv3x3S1Wide : HandDepthwiseKernel::Conv3x3;
}

bool runHandDepthwiseKernel(core::DepthwiseConv& layer, HandDepthwiseKernel k) {
  switch (k) {
    case HandDepthwiseKernel::Conv3x3: return x86_depthwise_conv3x3(layer);
    case HandDepthwiseKernel::Conv3x3S1Wide: return x86_depthwise_conv3x3_s1_wide(layer);
    default: return false;
  }
}

bool x86_depthwise_conv_select(core::DepthwiseConv& layer) {
  const HandDepthwiseKernel k = handDepthwiseChoice(layer);
  if (k == HandDepthwiseKernel::None) return false;
  runHandDepthwiseKernel(layer, k);
  return true;
}

bool x86_depthwise_conv3x3(core::DepthwiseConv& layer) { return runKernel<4>(layer); }
bool x86_depthwise_conv3x3_s1_wide(core::DepthwiseConv& layer) { return runKernel<5>(layer); }

}  // namespace x86
