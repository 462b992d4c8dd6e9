// 1x1 convolution, stride 1, no pads: x86_conv1x1_oc32 (3 pixels x 32
// channels, 12 sums of 8), x86_conv1x1_oc24 (3 x 24, 9 sums) and
// x86_conv1x1_oc16 (4 x 16, 8 sums).
//
// The output is one flat list of pixels, and output pixel i reads input
// pixel i. Pixels go in groups of P from the start, the last few one at a
// time; for each group and each block of B channels the sums start from the
// bias, take input x weight with FMA for the input channels in ascending
// order, then the fused ReLU and the stores of the P pixels in order.
#include <cstring>

#include "X86Vec.h"

namespace x86 {
namespace {

// Strided: output pixels g.outS > g.outC floats apart (a slice of a
// concatenation): a block's floats past the last channel are not stored.
template <int NV, int P, bool Relu, bool Strided>
VQ_AVX_FMA void conv1x1Pixels(const ConvGeometry& g, int64_t first, int64_t last) {
  using V = Lanes8;
  constexpr int32_t B = 8 * NV;
  const int32_t C = g.inC;
  const int32_t O = g.outC;
  const int32_t blocks = (O + B - 1) / B;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(C) * B;
  for (int64_t i = first; i + P <= last; i += P) {
    const float* ip = g.in + i * C;
    float* op = g.out + i * (Strided ? g.outS : O);
    for (int32_t k = 0; k < blocks; ++k) {
      const int32_t start = blockStart(k, blocks, B, O);
      const float* wb = g.weight + k * wBlock;
      V::T acc[P][NV];
      for (int v = 0; v < NV; ++v) {
        const V::T b = V::load(g.bias + start + 8 * v);
        for (int p = 0; p < P; ++p) acc[p][v] = b;
      }
      for (int32_t ic = 0; ic < C; ++ic) {
        V::T x[P];
        for (int p = 0; p < P; ++p) x[p] = V::broadcast(ip + static_cast<ptrdiff_t>(p) * C + ic);
        const float* wp = wb + static_cast<ptrdiff_t>(ic) * B;
        for (int v = 0; v < NV; ++v) {
          const V::T w = V::load(wp + 8 * v);
          for (int p = 0; p < P; ++p) acc[p][v] = V::fma(x[p], w, acc[p][v]);
        }
      }
      const ptrdiff_t S = Strided ? g.outS : O;
      if (!Strided || O - start >= B) {
        for (int p = 0; p < P; ++p) {
          float* o = op + static_cast<ptrdiff_t>(p) * S + start;
          for (int v = 0; v < NV; ++v) V::store(o + 8 * v, Relu ? V::max(acc[p][v], V::zero()) : acc[p][v]);
        }
      } else {
        // A block past the last channel of a slice: the whole block into a
        // buffer, then the channels the pixel has (clipped stores would keep
        // the sums out of the registers).
        alignas(32) float res[P][B];
        for (int p = 0; p < P; ++p) {
          for (int v = 0; v < NV; ++v) V::store(&res[p][8 * v], Relu ? V::max(acc[p][v], V::zero()) : acc[p][v]);
        }
        for (int p = 0; p < P; ++p) {
          std::memcpy(op + static_cast<ptrdiff_t>(p) * S + start, res[p], sizeof(float) * static_cast<size_t>(O - start));
        }
      }
    }
  }
}

template <int NV, int P, bool Relu, bool Strided>
void conv1x1(const ConvGeometry& g) {
  const int64_t pixels = static_cast<int64_t>(g.outH) * g.outW;
  const int64_t grouped = pixels - pixels % P;
  conv1x1Pixels<NV, P, Relu, Strided>(g, 0, grouped);
  conv1x1Pixels<NV, 1, Relu, Strided>(g, grouped, pixels);
}

template <int NV, int P>
bool run1x1(core::Conv& layer, HandConvKernel k) {
  HandConvCall call(layer, k);
  if (!call.ok()) return false;
  const bool strided = call.g.outS != call.g.outC;
  if (call.relu) {
    strided ? conv1x1<NV, P, true, true>(call.g) : conv1x1<NV, P, true, false>(call.g);
  } else {
    strided ? conv1x1<NV, P, false, true>(call.g) : conv1x1<NV, P, false, false>(call.g);
  }
  return true;
}

}  // namespace

bool x86_conv1x1_oc32(core::Conv& layer) { return run1x1<4, 3>(layer, HandConvKernel::Conv1x1Oc32); }
bool x86_conv1x1_oc24(core::Conv& layer) { return run1x1<3, 3>(layer, HandConvKernel::Conv1x1Oc24); }
bool x86_conv1x1_oc16(core::Conv& layer) { return run1x1<2, 4>(layer, HandConvKernel::Conv1x1Oc16); }

}  // namespace x86
