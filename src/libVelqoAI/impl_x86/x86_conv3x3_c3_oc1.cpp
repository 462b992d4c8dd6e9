// x86_conv3x3_c3_oc1: 3x3 convolution from 3 input channels to 1 output
// channel, stride 1 and pads 1 on every side.
//
// Three buffered input rows, each turned from channel-last into three
// channel planes of W_in + 2 floats with a zero at each end, rotate down the
// image; per tap one load then reads the plane values of 8 neighbouring
// outputs. Output columns go in groups of 48 (six vectors of 8), the last
// group moved back to end at the row end. Each output starts from the bias
// and adds, per kernel row, channel plane ascending and kx = 0, 1, 2, plane
// value x weight with FMA.
#include <cstring>

#include "X86Vec.h"

namespace x86 {
namespace {

// Input row `y` (or zeros outside the input) into the three planes at dst.
void fillPlanes(const ConvGeometry& g, int32_t y, float* dst) {
  const ptrdiff_t plane = g.inW + 2;
  if (y < 0 || y >= g.inH) {
    std::memset(dst, 0, sizeof(float) * 3 * static_cast<size_t>(plane));
    return;
  }
  const float* src = g.in + static_cast<ptrdiff_t>(y) * g.inW * 3;
  for (int ic = 0; ic < 3; ++ic) {
    float* d = dst + ic * plane;
    d[0] = 0.f;
    d[g.inW + 1] = 0.f;
    for (int32_t x = 0; x < g.inW; ++x) d[x + 1] = src[static_cast<ptrdiff_t>(x) * 3 + ic];
  }
}

template <bool Relu>
VQ_AVX_FMA void c3oc1Row(const ConvGeometry& g, const float* const rows[3], const float* w, float* orow) {
  using V = Lanes8;
  const ptrdiff_t plane = g.inW + 2;
  const V::T bias = _mm256_broadcast_ss(g.bias);
  for (int32_t gx = 0; gx < g.outW; gx += 48) {
    const int32_t ox = gx + 48 <= g.outW ? gx : g.outW - 48;
    V::T acc[6];
    for (int v = 0; v < 6; ++v) acc[v] = bias;
    for (int ky = 0; ky < 3; ++ky) {
      for (int ic = 0; ic < 3; ++ic) {
        const float* pl = rows[ky] + ic * plane + ox;
        for (int kx = 0; kx < 3; ++kx) {
          const V::T wv = V::broadcast(w + (ky * 3 + ic) * 3 + kx);
          for (int v = 0; v < 6; ++v) acc[v] = V::fma(V::load(pl + 8 * v + kx), wv, acc[v]);
        }
      }
    }
    for (int v = 0; v < 6; ++v) V::store(orow + ox + 8 * v, Relu ? V::max(acc[v], V::zero()) : acc[v]);
  }
}

template <bool Relu>
bool c3oc1(const ConvGeometry& g) {
  const ptrdiff_t rowFloats = 3 * static_cast<ptrdiff_t>(g.inW + 2);
  ScratchFloats scratch(3 * rowFloats);
  if (!scratch.ok()) return false;
  float* slot[3] = {scratch.get(), scratch.get() + rowFloats, scratch.get() + 2 * rowFloats};
  fillPlanes(g, -1, slot[0]);
  fillPlanes(g, 0, slot[1]);
  fillPlanes(g, 1, slot[2]);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    if (oy > 0) {
      float* reuse = slot[0];
      slot[0] = slot[1];
      slot[1] = slot[2];
      slot[2] = reuse;
      fillPlanes(g, oy + 1, slot[2]);
    }
    const float* rows[3] = {slot[0], slot[1], slot[2]};
    c3oc1Row<Relu>(g, rows, g.weight, g.out + static_cast<ptrdiff_t>(oy) * g.outW);
  }
  return true;
}

}  // namespace

bool x86_conv3x3_c3_oc1(core::Conv& layer) {
  HandConvCall call(layer, HandConvKernel::Conv3x3C3Oc1);
  if (!call.ok()) return false;
  return call.relu ? c3oc1<true>(call.g) : c3oc1<false>(call.g);
}

}  // namespace x86
