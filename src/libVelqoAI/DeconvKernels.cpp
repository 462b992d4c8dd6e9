// Forward of "ConvTranspose": six SSE paths over a weight repacked (with the
// variant flag) into an ordinary convolution weight over output channels,
// its window turned by 180 degrees.
//
// Every path computes the gather form: output row oy takes, for t = 0 ..
// kh-1, the input row iy = q / sh with q = oy + pt - (kh-1) + t when q lies
// in [0, H_in*sh) and is a multiple of sh; columns likewise. The general,
// stride-2 blocked and 5x5 scalar paths add in the same order (bias, then t,
// s and input channels ascending) and give identical results; the
// two-output and 5x5 by-input paths keep partial sums by input channel
// modulo 4 and the 5x5 by-output path adds channel-major within a neighbour
// row, so they may differ in the last bits.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>
#include <limits>

#include "BasicLayers.h"
#include "ConvKernels.h"
#include "ConvKernelsAvx.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"

namespace {

// Checks tensors and parameters; touches no buffer. The weight is either in
// its stored order (C_in, kh, kw, C_out) or already repacked by a path
// (C_out, kh, kw, C_in).
bool deconvShape(const core::DeConv& L, DeconvGeometry* g) {
  const Tensor* in;
  const Tensor* out;
  if (!convTensors(L, &in, &out)) return false;
  const Tensor* w = L.weight;
  if (L.strideW < 1 || L.strideH < 1 || L.kernelW < 1 || L.kernelH < 1) return false;
  // Repacking swaps the outer dimensions: a stored weight has n = C_in and c = C_out, a repacked
  // one the reverse. Choosing by the flag lets a later forward validate a weight that an earlier
  // one has already converted.
  const int32_t wIn = w->layoutVariant ? w->c : w->n;
  const int32_t wOut = w->layoutVariant ? w->n : w->c;
  if (wIn != in->c || wOut != out->c || w->h != L.kernelH || w->w != L.kernelW) return false;
  if (elementCount3(in->h, in->w, in->c) < 0 || elementCount3(out->h, out->w, out->c) < 0 ||
      elementCount3(static_cast<int64_t>(L.kernelH) * L.kernelW, in->c, out->c) < 0 ||
      elementCount3(in->h, L.strideH, 1) < 0 || elementCount3(in->w, L.strideW, 1) < 0) {
    return false;
  }
  if (static_cast<int64_t>(in->h) * L.strideH > std::numeric_limits<int32_t>::max() / 2 ||
      static_cast<int64_t>(in->w) * L.strideW > std::numeric_limits<int32_t>::max() / 2) {
    return false;
  }
  // Taps are gathered from output positions: in*stride, pads, kernel and the
  // output extent must all stay inside 32-bit index arithmetic.
  if (!windowIndexFits(in->h, L.strideH, L.kernelH, 1, L.padTop, L.padBottom, out->h) ||
      !windowIndexFits(in->w, L.strideW, L.kernelW, 1, L.padLeft, L.padRight, out->w)) {
    return false;
  }
  if (out->elementCount() < static_cast<int64_t>(out->h) * out->w * out->c) return false;
  // g is filled only after the checks have passed, so on a false return the caller must not read
  // it.
  copyWindow(L, *in, *out, g);
  // The transposed kernels take adjacent taps whatever the dilation words say.
  g->dh = g->dw = 1;
  return true;
}

// Input, weight (in `code`, variant), padded bias copy and output.
class DeconvBuffers {
 public:
  // The copy is rounded up to a multiple of 8 floats because the blocked kernels load the bias 4
  // at a time: with outC = 3 the load at index 0 reads one float beyond the real values and needs
  // that padding.
  DeconvBuffers(core::DeConv& L, DeconvGeometry* g, int32_t code) : bias_(roundUpTo(g->outC, 8)) {
    ok_ = acquire(L, g, code);
  }
  bool ok() const { return ok_; }

 private:
  bool acquire(core::DeConv& L, DeconvGeometry* g, int32_t code) {
    if (!bias_.ok()) return false;
    Tensor* in = L.inputs[0];
    Tensor* w = L.weight;
    // A weight repacked for another path cannot be read back.
    if (w->layoutVariant && w->layout != code) return false;
    g->in = in->data(kLayoutNHWC);
    if (!g->in || in->layout != kLayoutNHWC || in->layoutVariant ||
        in->elementCount() < static_cast<int64_t>(g->inH) * g->inW * g->inC) {
      return false;
    }
    g->weight = w->data(code, true);
    if (!g->weight || w->layout != code || !w->layoutVariant || w->n != g->outC || w->c != g->inC) return false;
    if (!copyBias(L.bias, bias_.get(), g->outC)) return false;
    // g borrows bias_, so this object must stay alive until the kernel has returned; in the
    // forward methods it is a local that outlives the kernel call.
    g->bias = bias_.get();
    Tensor* out = L.outputs[0];
    g->out = out->data(kLayoutNHWC);
    return g->out && out->layout == kLayoutNHWC && !out->layoutVariant;
  }

  ScratchFloats bias_;
  bool ok_ = false;
};

// ------------------------------------------------------------------ general

void deconvGeneral(const DeconvGeometry& g) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wPerOut = static_cast<ptrdiff_t>(g.kh) * g.kw * g.inC;
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    for (int32_t ox = 0; ox < g.outW; ++ox) {
      float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outC;
      for (int32_t oc = 0; oc < g.outC; ++oc) {
        float sum = g.bias[oc];
        const float* wo = g.weight + oc * wPerOut;
        for (int32_t t = 0; t < g.kh; ++t) {
          // With kh = 3, pt = 1 and sh = 2, output row 3 gives qy = 2 + t: t = 0 reads input row
          // 1, t = 1 gives 3 and is skipped, t = 2 reads input row 2.
          const int64_t qy = static_cast<int64_t>(oy) + g.pt - (g.kh - 1) + t;
          // The sign is tested first, so the remainder is taken of non-negative values only. A
          // skipped tap falls outside the input or between two upsampled rows, where the value
          // would be zero; an output left with no tap keeps just its bias.
          if (qy < 0 || qy >= static_cast<int64_t>(g.inH) * g.sh || qy % g.sh != 0) continue;
          const float* irow = g.in + static_cast<ptrdiff_t>(qy / g.sh) * inRow;
          for (int32_t s = 0; s < g.kw; ++s) {
            const int64_t qx = static_cast<int64_t>(ox) + g.pl - (g.kw - 1) + s;
            if (qx < 0 || qx >= static_cast<int64_t>(g.inW) * g.sw || qx % g.sw != 0) continue;
            const float* ip = irow + static_cast<ptrdiff_t>(qx / g.sw) * g.inC;
            const float* wp = wo + (static_cast<ptrdiff_t>(t) * g.kw + s) * g.inC;
            for (int32_t ic = 0; ic < g.inC; ++ic) sum += ip[ic] * wp[ic];
          }
        }
        o[oc] = sum;
      }
    }
  }
}

// ------------------------------------------------------------------ stride 2

// Row or column taps of output coordinate o at stride 2, with offset
// base = kernel - pad - 1: t of the parity of (o - base), iy = (o - base + t)/2.
void stride2Taps(int32_t o, int32_t base, int32_t kernel, int32_t inExtent, int32_t* first, int32_t* end) {
  // The smallest t that makes o - base + t non-negative, raised by one if that sum is odd. With
  // kernel 4 and pad 1, base is 2: o = 0 starts at t = 2 and reads input 0; o = 1 uses t = 1 and 3
  // and reads inputs 0 and 1.
  int32_t t = base - o > 0 ? base - o : 0;
  if (((t - base + o) & 1) != 0) ++t;
  // iy < inExtent means t < 2 * inExtent + base - o. With 8 inputs, kernel 4, base 2 and o = 15
  // the limit is 3, so only t = 1 (input 7) remains. If first ends up at or past end, the callers'
  // loops do nothing and the output is its bias.
  const int64_t lim = static_cast<int64_t>(2) * inExtent + base - o;
  int32_t e = kernel;
  if (lim < e) e = lim < 0 ? 0 : static_cast<int32_t>(lim);
  *first = t;
  *end = e;
}

// The interior [A, end) of a stride-2 row in groups of 4 columns; shrunk
// until no group reads past the input row.
void stride2Split(DeconvGeometry* g) {
  // Both values are the base that stride2Taps expects. A is also the output column whose tap 0
  // lands on input column 0, so from there on no tap is clipped on the left.
  g->A = g->kw - g->pl - 1;
  g->Bt = g->kh - g->pt - 1;
  int32_t a = g->A < g->outW ? g->A : g->outW;
  // The right border takes kw - pr - 1 columns and the space between the borders is rounded down
  // to groups of 4. For kw = 4, pads of 1, inW = 8 and outW = 16: A = 2 and x = 2 + 4 * (12 / 4) =
  // 14, which leaves columns 0, 1, 14 and 15 to the column worker.
  int64_t x = a + 4 * ((static_cast<int64_t>(g->outW) - (g->kw - g->pr - 1) - a) / 4);
  if (x <= a) x = a;
  if (x > g->outW) x = a + 4 * ((g->outW - a) / 4);
  // In that example the last group starts at output 10, which is input column (10 - 2) / 2 = 4,
  // and reaches 4 + 3 = 7, exactly the last input column, so nothing is cut off.
  const int32_t reach = g->kw / 2 + 1;  // furthest input column a group reads past its first
  while (x > a && (x - 4 - g->A) / 2 + reach > g->inW - 1) x -= 4;
  // From here A is clamped to the output width, so for a very narrow output it no longer equals kw
  // - pl - 1. Kernel offsets must be computed from the window again, as stride2 and the column
  // methods do.
  g->A = a;
  g->interiorEnd = static_cast<int32_t>(x);
}

// One output column with both tap ranges clipped, so it is valid at the borders and inside.
// TwoOutputs reads the weight as [2][kh][kw][inC] and needs inC to be a multiple of 4; the other
// form reads blocks of [kh][kw][inC][4] and takes any channel counts.
template <bool TwoOutputs>
void stride2Column(const DeconvGeometry& g, int32_t oy, int32_t ox, int32_t base) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  int32_t t0, t1, s0, s1;
  stride2Taps(oy, g.Bt, g.kh, g.inH, &t0, &t1);
  stride2Taps(ox, base, g.kw, g.inW, &s0, &s1);
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * g.outC;
  if (TwoOutputs) {
    for (int32_t oc = 0; oc < 2; ++oc) {
      const float* wo = g.weight + static_cast<ptrdiff_t>(oc) * g.kh * g.kw * g.inC;
      __m128 p = _mm_setzero_ps();
      for (int32_t t = t0; t < t1; t += 2) {
        const float* irow = g.in + static_cast<ptrdiff_t>((oy - g.Bt + t) / 2) * inRow;
        for (int32_t s = s0; s < s1; s += 2) {
          const float* ip = irow + static_cast<ptrdiff_t>((ox - base + s) / 2) * g.inC;
          const float* wp = wo + (static_cast<ptrdiff_t>(t) * g.kw + s) * g.inC;
          for (int32_t ic = 0; ic < g.inC; ic += 4) p = _mm_add_ps(p, _mm_mul_ps(_mm_loadu_ps(ip + ic), _mm_loadu_ps(wp + ic)));
        }
      }
      alignas(16) float l[4];
      _mm_store_ps(l, p);
      // The bias goes in with lane 0 and the lanes are folded in a fixed order. twoOutputInterior
      // must fold the same way, or the last bits of a pixel would depend on whether it fell in the
      // border or the interior.
      o[oc] = (((l[0] + g.bias[oc]) + l[1]) + l[2]) + l[3];
    }
    return;
  }
  const int32_t blocks = (g.outC + 3) / 4;
  // From 4 channels up, each block stores 4 lanes, the last one included. With outC = 6 there are
  // 2 blocks, so the second must start no later than channel 2 for its store to stay inside the
  // pixel.
  const int32_t lanes = g.outC < 4 ? g.outC : 4;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(4) * g.kh * g.kw * g.inC;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = blockStart(k, blocks, 4, g.outC);
    const float* wb = g.weight + k * wBlock;
    __m128 acc = _mm_loadu_ps(g.bias + start);
    for (int32_t t = t0; t < t1; t += 2) {
      const float* irow = g.in + static_cast<ptrdiff_t>((oy - g.Bt + t) / 2) * inRow;
      for (int32_t s = s0; s < s1; s += 2) {
        const float* ip = irow + static_cast<ptrdiff_t>((ox - base + s) / 2) * g.inC;
        const float* wp = wb + (static_cast<ptrdiff_t>(t) * g.kw + s) * g.inC * 4;
        // The weight loads of the blocked path are aligned ones and need a 16-byte aligned buffer;
        // every offset added to it is a multiple of 4 floats, which preserves that alignment.
        for (int32_t ic = 0; ic < g.inC; ++ic) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(ip[ic]), _mm_load_ps(wp + ic * 4)));
      }
    }
    storePartial(o + start, acc, lanes);
  }
}

// Four interior columns ox0 .. ox0+3 of the stride-2 blocked path.
void stride2Interior(const DeconvGeometry& g, int32_t oy, int32_t t0, int32_t t1, int32_t ox0, int32_t base) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const int32_t blocks = (g.outC + 3) / 4;
  const int32_t lanes = g.outC < 4 ? g.outC : 4;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(4) * g.kh * g.kw * g.inC;
  const ptrdiff_t wTap = static_cast<ptrdiff_t>(g.inC) * 4;
  const int32_t pairs = g.kw / 2;
  // ox0 is base plus a multiple of 4, so the division is exact. Columns 0 and 2 of the group
  // therefore use the even kernel columns, and columns 1 and 3 the odd ones.
  const int32_t j0 = (ox0 - base) / 2;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox0) * g.outC;
  for (int32_t k = 0; k < blocks; ++k) {
    const int32_t start = blockStart(k, blocks, 4, g.outC);
    const float* wb = g.weight + k * wBlock;
    const __m128 bv = _mm_loadu_ps(g.bias + start);
    __m128 a0 = bv, a1 = bv, a2 = bv, a3 = bv;
    for (int32_t t = t0; t < t1; t += 2) {
      const float* irow = g.in + static_cast<ptrdiff_t>((oy - g.Bt + t) / 2) * inRow;
      const float* wr = wb + static_cast<ptrdiff_t>(t) * g.kw * wTap;
      for (int32_t p = 0; p < pairs; ++p) {
        // For kernel columns 2p and 2p + 1 the four outputs share three neighbouring inputs:
        // column 0 takes x0 * we, column 1 x1 * wo, column 2 x1 * we and column 3 x2 * wo.
        const float* x0 = irow + static_cast<ptrdiff_t>(j0 + p) * g.inC;
        const float* x1 = x0 + g.inC;
        const float* x2 = x1 + g.inC;
        const float* w0 = wr + static_cast<ptrdiff_t>(2 * p) * wTap;
        const float* w1 = w0 + wTap;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          const __m128 we = _mm_load_ps(w0 + ic * 4);
          const __m128 wo = _mm_load_ps(w1 + ic * 4);
          const __m128 v1 = _mm_set1_ps(x1[ic]);
          a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(x0[ic]), we));
          a1 = _mm_add_ps(a1, _mm_mul_ps(v1, wo));
          a2 = _mm_add_ps(a2, _mm_mul_ps(v1, we));
          a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(x2[ic]), wo));
        }
      }
      // An odd kernel has one column left over. Its index kw - 1 is even, so it contributes to
      // columns 0 and 2 only.
      if (g.kw & 1) {
        const float* x0 = irow + static_cast<ptrdiff_t>(j0 + pairs) * g.inC;
        const float* x1 = x0 + g.inC;
        const float* ws = wr + static_cast<ptrdiff_t>(g.kw - 1) * wTap;
        for (int32_t ic = 0; ic < g.inC; ++ic) {
          const __m128 wv = _mm_load_ps(ws + ic * 4);
          a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(x0[ic]), wv));
          a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(x1[ic]), wv));
        }
      }
    }
    // Storing only the wanted lanes matters below 4 channels: a full store for the fourth column
    // would run into the next pixel or, at the end of the output, past the buffer.
    storePartial(o + start, a0, lanes);
    storePartial(o + g.outC + start, a1, lanes);
    storePartial(o + 2 * g.outC + start, a2, lanes);
    storePartial(o + 3 * g.outC + start, a3, lanes);
  }
}

// Four interior columns of the two-output path: partial sums by input
// channel modulo 4 for each of the 8 outputs.
void twoOutputInterior(const DeconvGeometry& g, int32_t oy, int32_t t0, int32_t t1, int32_t ox0, int32_t base) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wPerOut = static_cast<ptrdiff_t>(g.kh) * g.kw * g.inC;
  const int32_t pairs = g.kw / 2;
  const int32_t j0 = (ox0 - base) / 2;
  __m128 acc[4][2];
  // The sums start at zero, unlike those of the blocked path, because the bias joins when the
  // lanes are folded; starting each lane from the bias would count it four times.
  for (auto& col : acc) col[0] = col[1] = _mm_setzero_ps();
  for (int32_t t = t0; t < t1; t += 2) {
    const float* irow = g.in + static_cast<ptrdiff_t>((oy - g.Bt + t) / 2) * inRow;
    for (int32_t p = 0; p < pairs; ++p) {
      const float* x0 = irow + static_cast<ptrdiff_t>(j0 + p) * g.inC;
      const float* x1 = x0 + g.inC;
      const float* x2 = x1 + g.inC;
      for (int32_t oc = 0; oc < 2; ++oc) {
        const float* we = g.weight + oc * wPerOut + (static_cast<ptrdiff_t>(t) * g.kw + 2 * p) * g.inC;
        const float* wo = we + g.inC;
        for (int32_t ic = 0; ic < g.inC; ic += 4) {
          const __m128 vwe = _mm_loadu_ps(we + ic);
          const __m128 vwo = _mm_loadu_ps(wo + ic);
          const __m128 v1 = _mm_loadu_ps(x1 + ic);
          acc[0][oc] = _mm_add_ps(acc[0][oc], _mm_mul_ps(_mm_loadu_ps(x0 + ic), vwe));
          acc[1][oc] = _mm_add_ps(acc[1][oc], _mm_mul_ps(v1, vwo));
          acc[2][oc] = _mm_add_ps(acc[2][oc], _mm_mul_ps(v1, vwe));
          acc[3][oc] = _mm_add_ps(acc[3][oc], _mm_mul_ps(_mm_loadu_ps(x2 + ic), vwo));
        }
      }
    }
    if (g.kw & 1) {
      const float* x0 = irow + static_cast<ptrdiff_t>(j0 + pairs) * g.inC;
      const float* x1 = x0 + g.inC;
      for (int32_t oc = 0; oc < 2; ++oc) {
        const float* ws = g.weight + oc * wPerOut + (static_cast<ptrdiff_t>(t) * g.kw + g.kw - 1) * g.inC;
        for (int32_t ic = 0; ic < g.inC; ic += 4) {
          const __m128 wv = _mm_loadu_ps(ws + ic);
          acc[0][oc] = _mm_add_ps(acc[0][oc], _mm_mul_ps(_mm_loadu_ps(x0 + ic), wv));
          acc[2][oc] = _mm_add_ps(acc[2][oc], _mm_mul_ps(_mm_loadu_ps(x1 + ic), wv));
        }
      }
    }
  }
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox0) * 2;
  for (int q = 0; q < 4; ++q) {
    for (int oc = 0; oc < 2; ++oc) {
      alignas(16) float l[4];
      _mm_store_ps(l, acc[q][oc]);
      o[q * 2 + oc] = (((l[0] + g.bias[oc]) + l[1]) + l[2]) + l[3];
    }
  }
}

// ------------------------------------------------------------------ 5x5 upsampling

// Kernel index of neighbour d (0: i-1, 1: i, 2: i+1) for output parity a,
// or -1 when that neighbour gives no tap.
constexpr int32_t kTap5[2][3] = {{1, 3, -1}, {0, 2, 4}};

// Tests what kTap5 takes for granted. With pad 1 the offset is 5 - 1 - 1 = 3, so output 2i reads q
// = 2i - 3 + t: t = 1 gives input i - 1 and t = 3 input i. Output 2i + 1 uses t = 0, 2 and 4 for i
// - 1, i and i + 1. Right and bottom pads need no test, since the kernels work from the output
// extent.
bool fits5x5(const DeconvGeometry& g) {
  return g.kh == 5 && g.kw == 5 && g.sh == 2 && g.sw == 2 && g.pl == 1 && g.pt == 1 &&
         static_cast<int64_t>(g.outH) == 2 * static_cast<int64_t>(g.inH) &&
         static_cast<int64_t>(g.outW) == 2 * static_cast<int64_t>(g.inW);
}

// Walks input pixels rather than outputs: pixel (i, j) yields the 2x2 outputs at rows 2i, 2i + 1
// and columns 2j, 2j + 1. Because the output is exactly twice the input both ways, each output is
// written once and none is missed.
void deconv5x5Scalar(const DeconvGeometry& g) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wPerOut = static_cast<ptrdiff_t>(25) * g.inC;
  for (int32_t i = 0; i < g.inH; ++i) {
    for (int32_t j = 0; j < g.inW; ++j) {
      for (int32_t oc = 0; oc < g.outC; ++oc) {
        const float* wo = g.weight + oc * wPerOut;
        float sum[2][2] = {{g.bias[oc], g.bias[oc]}, {g.bias[oc], g.bias[oc]}};
        for (int32_t dr = 0; dr < 3; ++dr) {
          const int32_t r = i - 1 + dr;
          if (r < 0 || r >= g.inH) continue;
          for (int32_t dc = 0; dc < 3; ++dc) {
            const int32_t c = j - 1 + dc;
            if (c < 0 || c >= g.inW) continue;
            const float* ip = g.in + r * inRow + static_cast<ptrdiff_t>(c) * g.inC;
            for (int a = 0; a < 2; ++a) {
              const int32_t t = kTap5[a][dr];
              if (t < 0) continue;
              for (int b = 0; b < 2; ++b) {
                const int32_t s = kTap5[b][dc];
                if (s < 0) continue;
                const float* wp = wo + (t * 5 + s) * static_cast<ptrdiff_t>(g.inC);
                // Each of the four sums meets its taps by neighbour row, then column, then input
                // channel. Exchanging the dr and dc loops, or moving ic outwards, would break the
                // exact agreement with deconvGeneral.
                float acc = sum[a][b];
                for (int32_t ic = 0; ic < g.inC; ++ic) acc += ip[ic] * wp[ic];
                sum[a][b] = acc;
              }
            }
          }
        }
        for (int a = 0; a < 2; ++a) {
          float* o = g.out + ((static_cast<ptrdiff_t>(2 * i + a) * g.outW) + 2 * j) * g.outC + oc;
          o[0] = sum[a][0];
          o[g.outC] = sum[a][1];
        }
      }
    }
  }
}

// Column neighbour index dc (0..3 for columns j-1 .. j+2 of a pair j, j+1)
// to the kernel index of output column q (0..3: 2j .. 2j+3), or -1.
inline int32_t pairColumnTap(int32_t q, int32_t dc) {
  // For q = 2, the even column of pixel j + 1, dc = 1 is input column j: d = 0 and the tap is
  // kTap5[0][0] = 1. With dc = 0, d is -1: column j - 1 is too far away to contribute.
  const int32_t d = dc - (q >> 1);  // neighbour relative to the pixel of q
  if (d < 0 || d > 2) return -1;
  return kTap5[q & 1][d];
}

// Takes two input pixels per step, hence four output columns in two rows. An odd inW would make
// the last step write two columns beyond the row, and an inC not divisible by 4 would make the
// loads run into the next pixel; forward5x5ByInput diverts both cases.
void deconv5x5ByInput(const DeconvGeometry& g) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wPerOut = static_cast<ptrdiff_t>(25) * g.inC;
  for (int32_t i = 0; i < g.inH; ++i) {
    for (int32_t j = 0; j < g.inW; j += 2) {
      for (int32_t oc = 0; oc < g.outC; ++oc) {
        const float* wo = g.weight + oc * wPerOut;
        __m128 acc[2][4];
        for (auto& row : acc)
          for (auto& v : row) v = _mm_setzero_ps();
        for (int32_t dr = 0; dr < 3; ++dr) {
          const int32_t r = i - 1 + dr;
          if (r < 0 || r >= g.inH) continue;
          for (int32_t dc = 0; dc < 4; ++dc) {
            const int32_t c = j - 1 + dc;
            if (c < 0 || c >= g.inW) continue;
            const float* ip = g.in + r * inRow + static_cast<ptrdiff_t>(c) * g.inC;
            for (int a = 0; a < 2; ++a) {
              const int32_t t = kTap5[a][dr];
              if (t < 0) continue;
              for (int q = 0; q < 4; ++q) {
                const int32_t s = pairColumnTap(q, dc);
                if (s < 0) continue;
                const float* wp = wo + (t * 5 + s) * static_cast<ptrdiff_t>(g.inC);
                __m128 v = acc[a][q];
                for (int32_t ic = 0; ic < g.inC; ic += 4) v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(ip + ic), _mm_loadu_ps(wp + ic)));
                acc[a][q] = v;
              }
            }
          }
        }
        for (int a = 0; a < 2; ++a) {
          float* o = g.out + ((static_cast<ptrdiff_t>(2 * i + a) * g.outW) + 2 * j) * g.outC + oc;
          for (int q = 0; q < 4; ++q) {
            alignas(16) float l[4];
            _mm_store_ps(l, acc[a][q]);
            o[static_cast<ptrdiff_t>(q) * g.outC] = (((l[0] + g.bias[oc]) + l[1]) + l[2]) + l[3];
          }
        }
      }
    }
  }
}

// Reads the weight as [outC / 4][ic][5][5][4], so one input value is broadcast against the four
// output channels of a block. It needs an even inW, like the by-input kernel, and outC divisible
// by 4, since a remainder would be left unwritten.
void deconv5x5ByOutput(const DeconvGeometry& g) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(4) * g.inC * 25;
  const int32_t blocks = g.outC / 4;
  for (int32_t i = 0; i < g.inH; ++i) {
    for (int32_t j = 0; j < g.inW; j += 2) {
      for (int32_t k = 0; k < blocks; ++k) {
        const float* wb = g.weight + k * wBlock;
        const __m128 bv = _mm_loadu_ps(g.bias + 4 * k);
        __m128 acc[2][4];
        for (auto& row : acc)
          for (auto& v : row) v = bv;
        for (int32_t dr = 0; dr < 3; ++dr) {
          const int32_t r = i - 1 + dr;
          if (r < 0 || r >= g.inH) continue;
          const float* irow = g.in + r * inRow;
          for (int32_t ic = 0; ic < g.inC; ++ic) {
            const float* wc = wb + static_cast<ptrdiff_t>(ic) * 100;  // [ic][t][s][4]
            for (int32_t dc = 0; dc < 4; ++dc) {
              const int32_t c = j - 1 + dc;
              if (c < 0 || c >= g.inW) continue;
              const __m128 xv = _mm_set1_ps(irow[static_cast<ptrdiff_t>(c) * g.inC + ic]);
              for (int a = 0; a < 2; ++a) {
                const int32_t t = kTap5[a][dr];
                if (t < 0) continue;
                for (int q = 0; q < 4; ++q) {
                  const int32_t s = pairColumnTap(q, dc);
                  if (s < 0) continue;
                  acc[a][q] = _mm_add_ps(acc[a][q], _mm_mul_ps(xv, _mm_load_ps(wc + (t * 5 + s) * 4)));
                }
              }
            }
          }
        }
        for (int a = 0; a < 2; ++a) {
          float* o = g.out + ((static_cast<ptrdiff_t>(2 * i + a) * g.outW) + 2 * j) * g.outC + 4 * k;
          // The activation acts on the finished sum, after the bias and the last tap. Among the
          // deconvolution kernels this is the only one that reads g.act.
          for (int q = 0; q < 4; ++q) _mm_storeu_ps(o + static_cast<ptrdiff_t>(q) * g.outC, applyFusedActivation(g.act, acc[a][q]));
        }
      }
    }
  }
}

}  // namespace

const char* simd::deconvPathName(DeconvPath p) {
  switch (p) {
    case DeconvPath::General: return "forwardGeneral";
    case DeconvPath::Stride2: return "forwardStride2";
    case DeconvPath::Stride2TwoOutputs: return "forwardStride2TwoOutputs";
    case DeconvPath::Scalar5x5: return "forward5x5Scalar";
    case DeconvPath::ByInput5x5: return "forward5x5ByInput";
    case DeconvPath::ByOutput5x5: return "forward5x5ByOutput";
    default: return "none";
  }
}

namespace simd {

bool DeConv::forward(core::RunEnv& env) {
  if (cpuHasAvxFma() && !env.halfPrecision) return selectAvx();
  return selectSse();
}

// Both selectors consult the same table, so the path depends on the layer alone and the processor
// test in forward does not change the result.
bool DeConv::selectAvx() { return runPath(pathForLayer()); }
bool DeConv::selectSse() { return runPath(pathForLayer()); }

DeconvPath DeConv::pathForLayer() const {
  if (inputs.empty() || outputs.empty() || !weight) return DeconvPath::None;
  const int32_t cin = inputs[0]->c;
  const int32_t cout = outputs[0]->c;
  const int32_t win = inputs[0]->w;
  const int32_t wout = outputs[0]->w;
  // Only a first screen: kernelH and padTop are not looked at. The forward5x5 methods check the
  // full geometry with fits5x5 and fall back, so a loose match here still ends in a kernel that
  // suits the layer.
  if (kernelW == 5 && strideW == 2 && strideH == 2 && padLeft == 1 && padRight == 2) {
    if (win % 2 != 0) return DeconvPath::Scalar5x5;
    // Output blocking wins when both channel counts are multiples of 4. When neither is, the layer
    // drops through to the stride-2 test: 8 input columns, 16 output columns and 3 channels each
    // way give Stride2.
    if (cout % 4 == 0) return DeconvPath::ByOutput5x5;
    if (cin % 4 == 0) return DeconvPath::ByInput5x5;
  }
  // The width condition is a preference of this table, not a need of the kernels: stride2 hands
  // whatever does not fill a group of 4 to the column worker.
  if (strideW == 2 && strideH == 2 && wout % 4 == 0) {
    if (cout == 2 && cin % 4 == 0) return DeconvPath::Stride2TwoOutputs;
    return DeconvPath::Stride2;
  }
  return DeconvPath::General;
}

bool DeConv::runPath(DeconvPath p) {
  switch (p) {
    case DeconvPath::General: return forwardGeneral();
    case DeconvPath::Stride2: return forwardStride2();
    case DeconvPath::Stride2TwoOutputs: return forwardStride2TwoOutputs();
    case DeconvPath::Scalar5x5: return forward5x5Scalar();
    case DeconvPath::ByInput5x5: return forward5x5ByInput();
    case DeconvPath::ByOutput5x5: return forward5x5ByOutput();
    default: return false;
  }
}

bool DeConv::forwardGeneral() {
  DeconvGeometry g;
  if (!deconvShape(*this, &g)) return false;
  DeconvBuffers buffers(*this, &g, kLayoutNHWC);
  if (!buffers.ok()) return false;
  deconvGeneral(g);
  return true;
}

void DeConv::stride2Columns(const DeconvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  const int32_t base = g.kw - g.pl - 1;
  for (; *cursor < limit; ++*cursor) stride2Column<false>(g, oy, *cursor, base);
}

void DeConv::twoOutputColumns(const DeconvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  const int32_t base = g.kw - g.pl - 1;
  for (; *cursor < limit; ++*cursor) stride2Column<true>(g, oy, *cursor, base);
}

bool DeConv::forwardStride2() { return stride2(false); }
bool DeConv::forwardStride2TwoOutputs() { return stride2(true); }

// ------------------------------------------------------------------ 2x2, stride 2, no pads

// A 2x2 window at stride 2 without pads that doubles the input: every
// output takes exactly one tap, input pixel (oy / 2, ox / 2), so the two
// output pixels 2j and 2j + 1 of a row read the same input pixel. Each
// value is bias + the products of the input channels in ascending order,
// as in the stride-2 path; with `factor` the value then becomes
// value * factor[oc] + offset[oc] (a following batch normalisation), and
// the fused activation is applied before the store.
bool doublesInput(const DeconvGeometry& g) {
  return g.kh == 2 && g.kw == 2 && g.sh == 2 && g.sw == 2 && g.pl == 0 && g.pr == 0 && g.pt == 0 && g.pb == 0 &&
         g.outH == 2 * g.inH && g.outW == 2 * g.inW && g.outC % 4 == 0;
}

// The weight tap (t, s) that output row parity / column parity reads.
void doublingTaps(const DeconvGeometry& g, int32_t oy, int32_t* t, int32_t* sEven, int32_t* sOdd) {
  int32_t e;
  stride2Taps(oy, g.Bt, g.kh, g.inH, t, &e);
  stride2Taps(0, g.kw - g.pl - 1, g.kw, g.inW, sEven, &e);
  stride2Taps(1, g.kw - g.pl - 1, g.kw, g.inW, sOdd, &e);
}

void doublingRow(const DeconvGeometry& g, int32_t oy, int32_t t, int32_t sE, int32_t sO, const float* factor,
                 const float* offset) {
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * g.inC;
  const ptrdiff_t wBlock = static_cast<ptrdiff_t>(4) * g.kh * g.kw * g.inC;
  const ptrdiff_t wTap = static_cast<ptrdiff_t>(g.inC) * 4;
  const int32_t blocks = g.outC / 4;
  const float* irow = g.in + static_cast<ptrdiff_t>(oy / 2) * inRow;
  float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * g.outC;
  for (int32_t k = 0; k < blocks; ++k) {
    const float* wE = g.weight + k * wBlock + (static_cast<ptrdiff_t>(t) * g.kw + sE) * wTap;
    const float* wO = g.weight + k * wBlock + (static_cast<ptrdiff_t>(t) * g.kw + sO) * wTap;
    const __m128 bv = _mm_loadu_ps(g.bias + 4 * k);
    const __m128 fv = factor ? _mm_loadu_ps(factor + 4 * k) : _mm_setzero_ps();
    const __m128 ov = factor ? _mm_loadu_ps(offset + 4 * k) : _mm_setzero_ps();
    for (int32_t j = 0; j < g.inW; ++j) {
      const float* x = irow + static_cast<ptrdiff_t>(j) * g.inC;
      __m128 a = bv, b = bv;
      for (int32_t ic = 0; ic < g.inC; ++ic) {
        const __m128 xv = _mm_set1_ps(x[ic]);
        a = _mm_add_ps(a, _mm_mul_ps(xv, _mm_load_ps(wE + ic * 4)));
        b = _mm_add_ps(b, _mm_mul_ps(xv, _mm_load_ps(wO + ic * 4)));
      }
      if (factor) {
        a = _mm_add_ps(_mm_mul_ps(a, fv), ov);
        b = _mm_add_ps(_mm_mul_ps(b, fv), ov);
      }
      float* o = orow + static_cast<ptrdiff_t>(2 * j) * g.outC + 4 * k;
      _mm_storeu_ps(o, applyFusedActivation(g.act, a));
      _mm_storeu_ps(o + g.outC, applyFusedActivation(g.act, b));
    }
  }
}

// Both stride-2 paths walk a row the same way: the border columns through
// the column worker, the interior in groups of 4 columns.
bool DeConv::stride2(bool twoOutputs) {
  DeconvGeometry g;
  if (!deconvShape(*this, &g)) return false;
  // Two outputs over whole groups of 4 input channels, or the blocked path.
  if (twoOutputs && (g.outC != 2 || g.inC % 4 != 0)) return stride2(false);
  // The index arithmetic needs stride 2 and a left pad inside the window.
  if (g.sh != 2 || g.sw != 2 || g.pl > g.kw - 1) return forwardGeneral();
  if (!twoOutputs && doublesInput(g)) return doubling(g);
  DeconvBuffers buffers(*this, &g, twoOutputs ? kLayoutNHWC : kLayoutHWI4);
  if (!buffers.ok()) return false;
  using Columns = void (DeConv::*)(const DeconvGeometry&, int32_t, int32_t*, int32_t);
  using Interior = void (*)(const DeconvGeometry&, int32_t, int32_t, int32_t, int32_t, int32_t);
  const Columns columns = twoOutputs ? &DeConv::twoOutputColumns : &DeConv::stride2Columns;
  const Interior interior = twoOutputs ? &twoOutputInterior : &stride2Interior;
  const int32_t base = g.kw - g.pl - 1;
  stride2Split(&g);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    int32_t t0, t1;
    stride2Taps(oy, g.Bt, g.kh, g.inH, &t0, &t1);
    int32_t cursor = 0;
    (this->*columns)(g, oy, &cursor, g.A);
    for (int32_t ox = g.A; ox < g.interiorEnd; ox += 4) interior(g, oy, t0, t1, ox, base);
    cursor = g.interiorEnd;
    (this->*columns)(g, oy, &cursor, g.outW);
  }
  return true;
}

simd::Batchnorm* DeConv::foldableNorm() const {
  if (outputs.empty() || !outputs[0] || outputs[0]->consumers.size() != 1) return nullptr;
  Tensor* out = outputs[0];
  auto* bn = dynamic_cast<simd::Batchnorm*>(out->consumers[0]);
  if (!bn || bn->inputs.size() != 1 || bn->inputs[0] != out || bn->outputs.size() != 1) return nullptr;
  const Tensor* y = bn->outputs[0];
  if (!y || y == out || y->viewOf || y->n != out->n || y->h != out->h || y->w != out->w || y->c != out->c) {
    return nullptr;
  }
  if (!bn->weight || !bn->bias || !bn->runningMean || !bn->runningVar) return nullptr;
  return bn;
}

// The doubling path; a batch normalisation that is the output's only
// consumer is applied while storing, into its own output, together with
// the normalisation's fused activation, and marked fused (the run skips
// it). The transposed convolution's own output is then left unwritten.
bool DeConv::doubling(DeconvGeometry& g) {
  simd::Batchnorm* bn = foldableNorm();
  ScratchFloats fold(bn ? 2 * roundUpTo(g.outC, 8) : 1);
  if (!fold.ok()) return false;
  float* factor = bn ? fold.get() : nullptr;
  float* offset = bn ? fold.get() + roundUpTo(g.outC, 8) : nullptr;
  if (bn && !bn->factors(g.outC, factor, offset)) {
    bn->fused = false;
    bn = nullptr;
    factor = offset = nullptr;
  }
  DeconvBuffers buffers(*this, &g, kLayoutHWI4);
  if (!buffers.ok()) {
    if (bn) bn->fused = false;
    return false;
  }
  stride2Split(&g);
  g.act = FusedActivation();
  if (bn) {
    Tensor* y = bn->outputs[0];
    g.out = y->data(kLayoutNHWC);
    if (!g.out || y->layout != kLayoutNHWC || y->layoutVariant) {
      bn->fused = false;
      return false;
    }
    g.act = takeFusedActivation(*bn);
    bn->fused = true;
  }
  foldedNorm = bn != nullptr;
  const bool wide = cpuHasAvx();
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    int32_t t, sE, sO;
    doublingTaps(g, oy, &t, &sE, &sO);
    if (wide) {
      avx::deconvDoublingRow8(g, oy, t, sE, sO, factor, offset);
    } else {
      doublingRow(g, oy, t, sE, sO, factor, offset);
    }
  }
  return true;
}

bool DeConv::forward5x5Scalar() {
  DeconvGeometry g;
  if (!deconvShape(*this, &g)) return false;
  if (!fits5x5(g)) return forwardGeneral();
  DeconvBuffers buffers(*this, &g, kLayoutNHWC);
  if (!buffers.ok()) return false;
  deconv5x5Scalar(g);
  return true;
}

bool DeConv::forward5x5ByInput() {
  DeconvGeometry g;
  if (!deconvShape(*this, &g)) return false;
  // A miss goes to the scalar 5x5 method, which asks only for fits5x5, so a layer with 6 input
  // channels still gets a 5x5 kernel. If fits5x5 itself failed, that method passes the call on to
  // forwardGeneral.
  if (!fits5x5(g) || g.inW % 2 != 0 || g.inC % 4 != 0) return forward5x5Scalar();
  DeconvBuffers buffers(*this, &g, kLayoutNHWC);
  if (!buffers.ok()) return false;
  deconv5x5ByInput(g);
  return true;
}

bool DeConv::forward5x5ByOutput() {
  DeconvGeometry g;
  if (!deconvShape(*this, &g)) return false;
  if (!fits5x5(g) || g.inW % 2 != 0 || g.outC % 4 != 0) return forward5x5Scalar();
  DeconvBuffers buffers(*this, &g, kLayoutIHW4);
  if (!buffers.ok()) return false;
  // Fetched after the last early return, so neither a fallback nor a buffer failure gets as far as
  // taking the activation.
  g.act = takeFusedActivation(*this);
  deconv5x5ByOutput(g);
  return true;
}

}  // namespace simd
