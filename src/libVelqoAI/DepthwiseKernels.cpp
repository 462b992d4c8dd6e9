// Forward of "DepthwiseConv": depthwise convolution (one filter per
// channel) and grouped convolution, in 4-wide SSE arithmetic with each
// product rounded before it is added.
//
// Every path adds, for each output, its bias, then the taps of the valid
// kernel rows ascending, within a row the valid kernel columns ascending
// and (grouped) within a tap the group's input channels ascending: the
// definition's order, so all paths give identical results. Strides, pads
// and dilations are applied by every path.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "BasicLayers.h"
#include "ConvKernels.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"

// Accepts a grouped convolution only when its settings, tensor shapes and element counts agree. g
// is written only once every check has passed, so a false return leaves it as it was.
bool convShapeGrouped(const core::Conv& L, int32_t G, ConvGeometry* g) {
  const Tensor* in;
  const Tensor* out;
  if (!convTensors(L, &in, &out)) return false;
  const Tensor* w = L.weight;
  if (L.strideW < 1 || L.strideH < 1 || L.dilationW < 1 || L.dilationH < 1 || L.kernelW < 1 ||
      L.kernelH < 1 || G < 1) {
    return false;
  }
  // Both channel counts must split evenly over the groups, because the paths divide them by G with
  // integer division. With 6 inputs, 4 outputs and G = 2, each group reads 3 channels and writes
  // 2.
  if (in->c % G != 0 || out->c % G != 0) return false;
  // The weight holds one filter per output channel, and each filter covers only its own group's
  // in->c / G input channels. Plain depthwise therefore has w->c == 1.
  if (w->layoutVariant || w->n != out->c || w->h != L.kernelH || w->w != L.kernelW || w->c != in->c / G) {
    return false;
  }
  // The paths compute positions such as oy * sh - pt and y0 + ky * dh in int32_t, so this index
  // check comes before any of that arithmetic.
  if (!windowIndexFits(out->h, L.strideH, L.kernelH, L.dilationH, L.padTop, L.padBottom, in->h) ||
      !windowIndexFits(out->w, L.strideW, L.kernelW, L.dilationW, L.padLeft, L.padRight, in->w)) {
    return false;
  }
  // The output size must match the window formula exactly. For example, 5 input rows with pads 1
  // and 1, kernel 3, dilation 1 and stride 2 need 3 output rows.
  if (windowOut(in->h, L.padTop, L.padBottom, L.kernelH, L.dilationH, L.strideH) != out->h ||
      windowOut(in->w, L.padLeft, L.padRight, L.kernelW, L.dilationW, L.strideW) != out->w) {
    return false;
  }
  const int64_t inCount = elementCount3(in->h, in->w, in->c);
  const int64_t outCount = elementCount3(out->h, out->w, out->c);
  const int64_t taps = elementCount3(L.kernelH, L.kernelW, w->c);
  // A negative count stands for failure. The whole weight has four factors, so taps, already the
  // product of three, is multiplied by the output channels in a second call.
  if (inCount < 0 || outCount < 0 || taps < 0 || elementCount3(taps, out->c, 1) < 0) return false;
  // An input with too few elements is refused unless it has byteData and no floatData.
  if (in->elementCount() < inCount && (in->floatData || !in->byteData)) return false;
  if (out->elementCount() < outCount) return false;
  copyWindow(L, *in, *out, g);
  return true;
}

namespace {

bool depthwiseShape(const core::DepthwiseConv& L, ConvGeometry* g) { return convShapeGrouped(L, L.group, g); }

// One output column of a blocked path, every tap clipped. Depthwise: output
// channel c reads input channel c. Grouped: the block's group reads its v
// input channels.
template <int NV, bool Grouped>
void blockedColumn(const ConvGeometry& g, int32_t v, int32_t m, int32_t oy, int32_t ox) {
  constexpr int32_t B = 4 * NV;
  // y0 is the input row under kernel row 0 and may be negative inside the top padding. With pt = 1
  // and oy = 0 it is -1, so at dilation 1 kernel row 0 is left out by the clipped range.
  const int32_t y0 = oy * g.sh - g.pt;
  int32_t ky0, ky1;
  validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
  const int32_t x0 = ox * g.sw - g.pl;
  int32_t kx0, kx1;
  validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
  // This is the number of weight blocks per tap: one for depthwise, and one per input channel of
  // the group otherwise.
  const int32_t per = Grouped ? v : 1;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(B) * g.kh * g.kw * per;
  // The division leaves no remainder because blockedPath has already checked divisibility.
  // Leftover channels would not be written here.
  const int32_t blocks = g.outC / B;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outC;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = k * B;
    const float* wb = g.weight + k * wBlock;
    // A block must lie inside a single group, which holds because B divides m. With v = 3, m = 8
    // and B = 8, block 1 starts at output channel 8 and reads from input channel (8 / 8) * 3 = 3.
    const int32_t ic0 = Grouped ? (start / m) * v : start;
    __m128 acc[NV];
    // The bias goes in first because float addition depends on order, and the scalar paths start
    // from the bias too.
    for (int q = 0; q < NV; ++q) acc[q] = _mm_loadu_ps(g.bias + start + 4 * q);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * g.inW * g.inC;
      for (int32_t kx = kx0; kx < kx1; ++kx) {
        const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * g.inC + ic0;
        const float* wp = wb + (static_cast<ptrdiff_t>(ky) * g.kw + kx) * per * B;
        // Depthwise lanes pair input channel with output channel directly. The aligned weight
        // loads need g.weight on a 16-byte boundary, and wp moves in multiples of 4 floats, which
        // keeps it there; input and bias may be unaligned.
        if (!Grouped) {
          for (int q = 0; q < NV; ++q) {
            acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(_mm_loadu_ps(ip + 4 * q), _mm_load_ps(wp + 4 * q)));
          }
        } else {
          // One input value is spread over all B outputs of the block. Keeping j outside the lane
          // loop gives every output its input channels in ascending order.
          for (int32_t j = 0; j < v; ++j) {
            const __m128 x = _mm_set1_ps(ip[j]);
            for (int q = 0; q < NV; ++q) {
              acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(x, _mm_load_ps(wp + static_cast<ptrdiff_t>(j) * B + 4 * q)));
            }
          }
        }
      }
    }
    // The activation is applied once, to the finished sum, so g.act has to be set before any
    // blocked kernel runs.
    for (int q = 0; q < NV; ++q) _mm_storeu_ps(o + start + 4 * q, applyFusedActivation(g.act, acc[q]));
  }
}

// Four interior columns ox .. ox + 3 (windows sw columns apart, every
// kernel column inside the input), only the row taps clipped.
template <int NV, bool Grouped>
void blockedInterior(const ConvGeometry& g, int32_t v, int32_t m, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1,
                     int32_t ox) {
  constexpr int32_t B = 4 * NV;
  const int32_t x0 = ox * g.sw - g.pl;
  const int32_t per = Grouped ? v : 1;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(B) * g.kh * g.kw * per;
  const int32_t blocks = g.outC / B;
  // Distance in floats between the inputs of neighbouring output columns. With sw = 2 and inC = 8,
  // column p reads 16 * p floats further on.
  const ptrdiff_t pix = static_cast<ptrdiff_t>(g.sw) * g.inC;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outC;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = k * B;
    const float* wb = g.weight + k * wBlock;
    const int32_t ic0 = Grouped ? (start / m) * v : start;
    // Each of the four columns keeps its own sums, so they share weight loads without changing the
    // order of additions within any one output.
    __m128 acc[4][NV];
    for (int q = 0; q < NV; ++q) {
      const __m128 b = _mm_loadu_ps(g.bias + start + 4 * q);
      for (int p = 0; p < 4; ++p) acc[p][q] = b;
    }
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * g.inW * g.inC;
      // The full kernel width is walked without clipping, so the caller must pass only columns
      // whose windows, for all of ox to ox + 3, lie inside the input.
      for (int32_t kx = 0; kx < g.kw; ++kx) {
        const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * g.inC + ic0;
        const float* wp = wb + (static_cast<ptrdiff_t>(ky) * g.kw + kx) * per * B;
        if (!Grouped) {
          for (int q = 0; q < NV; ++q) {
            const __m128 w = _mm_load_ps(wp + 4 * q);
            for (int p = 0; p < 4; ++p) {
              acc[p][q] = _mm_add_ps(acc[p][q], _mm_mul_ps(_mm_loadu_ps(ip + p * pix + 4 * q), w));
            }
          }
        } else {
          for (int32_t j = 0; j < v; ++j) {
            __m128 x[4];
            for (int p = 0; p < 4; ++p) x[p] = _mm_set1_ps(ip[p * pix + j]);
            for (int q = 0; q < NV; ++q) {
              const __m128 w = _mm_load_ps(wp + static_cast<ptrdiff_t>(j) * B + 4 * q);
              for (int p = 0; p < 4; ++p) acc[p][q] = _mm_add_ps(acc[p][q], _mm_mul_ps(x[p], w));
            }
          }
        }
      }
    }
    for (int p = 0; p < 4; ++p) {
      for (int q = 0; q < NV; ++q) {
        _mm_storeu_ps(o + static_cast<ptrdiff_t>(p) * g.outC + start + 4 * q, applyFusedActivation(g.act, acc[p][q]));
      }
    }
  }
}

// Advances the caller's cursor up to limit, one clipped column at a time. A cursor already at or
// past limit does nothing, which covers an empty edge.
template <int NV, bool Grouped>
void blockedColumns(const ConvGeometry& g, int32_t v, int32_t m, int32_t oy, int32_t* cursor, int32_t limit) {
  for (; *cursor < limit; ++*cursor) blockedColumn<NV, Grouped>(g, v, m, oy, *cursor);
}

}  // namespace

const char* simd::depthwisePathName(DepthwisePath p) {
  switch (p) {
    case DepthwisePath::DepthwiseScalar: return "depthwiseScalar";
    case DepthwisePath::Depthwise4: return "depthwise4";
    case DepthwisePath::Depthwise8: return "depthwise8";
    case DepthwisePath::Grouped4: return "grouped4";
    case DepthwisePath::Grouped8: return "grouped8";
    case DepthwisePath::GroupedScalar: return "groupedScalar";
    default: return "none";
  }
}

namespace simd {

bool DepthwiseConv::forward(core::RunEnv& env) { return runPath(chosenPath(env)); }

// Despite the name, this runs the layer at once. The flag only changes which channel counts count
// as wide; the kernels are the same SSE code either way.
bool DepthwiseConv::selectAvx() { return runPath(pathForTable(true)); }
bool DepthwiseConv::selectSse() { return runPath(pathForTable(false)); }

// The wider table is used only when half precision is off and the CPU reports AVX and FMA.
DepthwisePath DepthwiseConv::chosenPath(const core::RunEnv& env) const {
  return pathForTable(!env.halfPrecision && cpuHasAvxFma());
}

// Picks a path from the channel counts alone; shapes are checked later by the path itself. With 24
// depthwise channels the SSE table gives Depthwise8 (24 % 8 == 0), while the AVX table gives
// Depthwise4, as 24 is not a multiple of 16.
DepthwisePath DepthwiseConv::pathForTable(bool avxTable) const {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !weight || group < 1) return DepthwisePath::None;
  const int32_t c = weight->n;  // output channels
  const int32_t cin = inputs[0]->c;
  const int32_t wide = avxTable ? 16 : 8;
  if (c < 1 || c % group != 0) return DepthwisePath::None;
  // Equal input and output counts are required as well as group == c. With group = c = 8 but 16
  // inputs, each output sums 2 channels, so m is 1 and GroupedScalar is chosen.
  if (group == c && cin == c) {
    if (c % wide == 0) return DepthwisePath::Depthwise8;
    if (c % 4 == 0) return DepthwisePath::Depthwise4;
    return DepthwisePath::DepthwiseScalar;
  }
  // Grouped, and depthwise layers whose input channels differ from their
  // outputs (each output then sums its group's input channels).
  const int32_t m = c / group;
  // Block width is judged per group, not on the total: 24 outputs in 2 groups give m = 12, which
  // selects Grouped4.
  if (m % wide == 0) return DepthwisePath::Grouped8;
  if (m % 4 == 0) return DepthwisePath::Grouped4;
  return DepthwisePath::GroupedScalar;
}

// None falls to the default and reports failure without touching the output.
bool DepthwiseConv::runPath(DepthwisePath p) {
  switch (p) {
    case DepthwisePath::DepthwiseScalar: return depthwiseScalar();
    case DepthwisePath::Depthwise4: return depthwise4();
    case DepthwisePath::Depthwise8: return depthwise8();
    case DepthwisePath::Grouped4: return grouped4();
    case DepthwisePath::Grouped8: return grouped8();
    case DepthwisePath::GroupedScalar: return groupedScalar();
    default: return false;
  }
}

bool DepthwiseConv::depthwiseScalar() {
  ConvGeometry g;
  // The loops use the single stride C for input, output and weight, so all three counts must be
  // equal.
  if (!depthwiseShape(*this, &g) || g.inC != g.outC || group != g.outC) return false;
  ConvBuffers buffers(*this, &g, kLayoutHWIAll, 1);
  if (!buffers.ok()) return false;
  const int32_t C = g.outC;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < g.outW; ++ox) {
      const int32_t x0 = ox * g.sw - g.pl;
      int32_t kx0, kx1;
      validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
      float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * C;
      for (int32_t c = 0; c < C; ++c) {
        float s = g.bias[c];
        for (int32_t ky = ky0; ky < ky1; ++ky) {
          for (int32_t kx = kx0; kx < kx1; ++kx) {
            const float x = g.in[(static_cast<ptrdiff_t>(y0 + ky * g.dh) * g.inW + (x0 + kx * g.dw)) * C + c];
            // The product is rounded on its own before the add. A fused multiply-add would skip
            // that rounding and could differ from the SSE paths in the last bits.
            const float p = x * g.weight[(static_cast<ptrdiff_t>(ky) * g.kw + kx) * C + c];
            s = s + p;
          }
        }
        // The plain sum is stored; this path neither takes nor applies a fused activation.
        o[c] = s;
      }
    }
  }
  return true;
}

// Groups whose output channel count is not a multiple of 4: one output
// channel at a time, from the weight in its plain order. Nothing is fused.
bool DepthwiseConv::groupedScalar() {
  ConvGeometry g;
  if (!depthwiseShape(*this, &g)) return false;
  ConvBuffers buffers(*this, &g, kLayoutNHWC, 1);
  if (!buffers.ok()) return false;
  const int32_t v = g.inC / group;
  const int32_t m = g.outC / group;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < g.outW; ++ox) {
      const int32_t x0 = ox * g.sw - g.pl;
      int32_t kx0, kx1;
      validTaps(x0, g.dw, g.kw, g.inW, &kx0, &kx1);
      float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outC;
      for (int32_t oc = 0; oc < g.outC; ++oc) {
        // Integer division finds the group. With v = 3 and m = 2, output channel 3 is in group 1
        // and reads input channels 3 to 5.
        const int32_t ic0 = (oc / m) * v;
        // The weight is ordered by output channel, kernel row, kernel column, then the group's
        // input channel, so a filter spans kh * kw * v floats.
        const float* w = g.weight + static_cast<ptrdiff_t>(oc) * g.kh * g.kw * v;
        float s = g.bias[oc];
        for (int32_t ky = ky0; ky < ky1; ++ky) {
          for (int32_t kx = kx0; kx < kx1; ++kx) {
            const float* ip = g.in + (static_cast<ptrdiff_t>(y0 + ky * g.dh) * g.inW + (x0 + kx * g.dw)) * g.inC + ic0;
            const float* wp = w + (static_cast<ptrdiff_t>(ky) * g.kw + kx) * v;
            for (int32_t j = 0; j < v; ++j) {
              const float p = ip[j] * wp[j];
              s = s + p;
            }
          }
        }
        o[oc] = s;
      }
    }
  }
  return true;
}

// Shared driver of the four blocked paths. A layer that does not fit the requested block is handed
// to a scalar path, so depthwise4 called on 6 channels still computes a result.
bool DepthwiseConv::blockedPath(int32_t block, bool grouped) {
  ConvGeometry g;
  if (!depthwiseShape(*this, &g)) return false;
  const int32_t v = g.inC / group;
  const int32_t m = g.outC / group;
  if (grouped) {
    if (m % block != 0) return groupedScalar();
  } else {
    if (g.inC != g.outC || group != g.outC) return groupedScalar();
    if (g.outC % block != 0) return depthwiseScalar();
  }
  ConvBuffers buffers(*this, &g, block == 8 ? kLayoutHWI8 : kLayoutHWI4, block);
  if (!buffers.ok()) return false;
  // Taken only after the fallbacks and the buffer check, so the scalar paths and failed calls
  // return before this method claims the activation.
  g.act = takeFusedActivation(*this);
  using Columns = void (DepthwiseConv::*)(const ConvGeometry&, int32_t, int32_t*, int32_t);
  using Interior = void (*)(const ConvGeometry&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
  const Columns columns = grouped ? (block == 8 ? &DepthwiseConv::grouped8Columns : &DepthwiseConv::grouped4Columns)
                                  : (block == 8 ? &DepthwiseConv::depthwise8Columns : &DepthwiseConv::depthwise4Columns);
  const Interior interior = grouped ? (block == 8 ? &blockedInterior<2, true> : &blockedInterior<1, true>)
                                    : (block == 8 ? &blockedInterior<2, false> : &blockedInterior<1, false>);
  int32_t L, X;
  // The second argument is the distance from the first to the last kernel column: kernel width 3
  // with dilation 2 gives 4. Columns from L up to X go to the interior kernel, the rest to the
  // clipped one.
  columnSplit(g, (g.kw - 1) * g.dw, &L, &X);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, g.kh, g.inH, &ky0, &ky1);
    int32_t cursor = 0;
    (this->*columns)(g, oy, &cursor, L);
    // Each call writes four columns, so X - L must be a multiple of 4; otherwise the last call
    // would run past X.
    for (int32_t ox = L; ox < X; ox += 4) interior(g, v, m, oy, y0, ky0, ky1, ox);
    // The interior loop does not move cursor, so it is set to X before the right edge is done.
    cursor = X;
    (this->*columns)(g, oy, &cursor, g.outW);
  }
  return true;
}

// The two 1s fill v and m, which the depthwise kernel does not use to find its channels.
void DepthwiseConv::depthwise4Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  blockedColumns<1, false>(g, 1, 1, oy, cursor, limit);
}
void DepthwiseConv::depthwise8Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  blockedColumns<2, false>(g, 1, 1, oy, cursor, limit);
}
// v and m are worked out again here because the shared Columns signature does not carry them.
void DepthwiseConv::grouped4Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  blockedColumns<1, true>(g, g.inC / group, g.outC / group, oy, cursor, limit);
}
void DepthwiseConv::grouped8Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  blockedColumns<2, true>(g, g.inC / group, g.outC / group, oy, cursor, limit);
}

bool DepthwiseConv::depthwise4() { return blockedPath(4, false); }
bool DepthwiseConv::depthwise8() { return blockedPath(8, false); }
bool DepthwiseConv::grouped4() { return blockedPath(4, true); }
bool DepthwiseConv::grouped8() { return blockedPath(8, true); }

}  // namespace simd
