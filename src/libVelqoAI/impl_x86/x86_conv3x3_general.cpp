// 3x3 convolutions with pads, strides or dilations the stride-1 kernels do
// not take: x86_conv3x3_oc16_general (stride 1, any pads and dilations, 16
// channels per block), x86_conv3x3_s2d2_oc4 (width stride 2, width dilation
// 2, left pad 2, 4 channels per block) and x86_conv3x3_oc4_general (any
// strides, pads and dilations, 4 channels per block) with its column worker
// x86_conv3x3_oc4_columns.
//
// Interiors add input x weight with FMA per valid kernel row, input channel
// ascending and kx = 0, 1, 2; border columns clip every tap and multiply,
// then add, per valid kernel row, valid kernel column and input channel.
#include "X86Vec.h"

namespace x86 {
namespace {

// ------------------------------------------------------------ oc16_general

// One border column: 16 sums per block in four 4-float vectors.
// Strided (in every kernel below): output pixels g.outS > g.outC floats
// apart (a slice of a concatenation): a block's floats past the last
// channel are not stored.
template <bool Relu, bool Strided>
VQ_AVX_FMA void oc16Border(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  const int32_t C = g.inC;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * C;
  // Input column that tap 0 reads. It is negative at the left border: pl = 1 and ox = 0 give x0 =
  // -1 at stride 1, so x0 must not be turned into a pointer before the taps are clipped.
  const int32_t x0 = ox * g.sw - g.pl;
  int32_t kx0, kx1;
  validTaps(x0, g.dw, 3, g.inW, &kx0, &kx1);
  // Blocks start at 16 * k and the last one is not moved back, so weights and bias are read in
  // whole blocks. For outC = 24 there are 2 blocks and the bias is read up to float 32, so the
  // array behind g.bias has to reach that far.
  const int32_t blocks = (g.outC + 15) / 16;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * (Strided ? g.outS : g.outC);
  for (int32_t k = 0; k < blocks; ++k) {
    const float* wb = g.weight + static_cast<ptrdiff_t>(k) * 9 * C * 16;
    __m128 acc[4];
    for (int v = 0; v < 4; ++v) acc[v] = _mm_loadu_ps(g.bias + 16 * k + 4 * v);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow;
      for (int32_t kx = kx0; kx < kx1; ++kx) {
        const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * C;
        // Weights lie by block, kernel row, kernel column, input channel, then the 16 output
        // channels. With C = 3 a tap takes 48 floats, so ky = 1, kx = 2 starts 240 floats into its
        // block.
        const float* wp = wb + static_cast<ptrdiff_t>(ky * 3 + kx) * C * 16;
        for (int32_t ic = 0; ic < C; ++ic) {
          const __m128 x = _mm_set1_ps(ip[ic]);
          for (int v = 0; v < 4; ++v) {
            // The order of these additions is part of the result, as float sums round at each
            // step. The interior runs ic outside kx and fuses the multiply and add, so the same
            // column can differ in its last bits between the two paths.
            acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(x, _mm_loadu_ps(wp + static_cast<ptrdiff_t>(ic) * 16 + 4 * v)));
          }
        }
      }
    }
    for (int v = 0; v < 4; ++v) {
      const __m128 r = Relu ? _mm_max_ps(acc[v], _mm_setzero_ps()) : acc[v];
      if (Strided) {
        // The count left may be zero or negative, and then nothing is stored. For outC = 24 and k
        // = 1 the four vectors get 8, 4, 0 and -4: two whole stores, then none.
        storeClipped<Lanes4>(o + 16 * k + 4 * v, r, g.outC - 16 * k - 4 * v);
      } else {
        _mm_storeu_ps(o + 16 * k + 4 * v, r);
      }
    }
  }
}

// Four interior pixels ox .. ox + 3: 4 x 16 sums in eight 8-float vectors.
template <bool Relu, bool Strided>
VQ_AVX_FMA void oc16Interior(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox) {
  using V = Lanes8;
  const int32_t C = g.inC;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * C;
  // All three taps of all four pixels must lie inside the input row, because nothing is clipped
  // here. The caller keeps to this by sending only columns from its interior range.
  const int32_t x0 = ox * g.sw - g.pl;
  const int32_t blocks = (g.outC + 15) / 16;
  const ptrdiff_t S = Strided ? g.outS : g.outC;
  float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * S;
  for (int32_t k = 0; k < blocks; ++k) {
    const float* wb = g.weight + static_cast<ptrdiff_t>(k) * 9 * C * 16;
    // Eight sums, two weight vectors and one broadcast input make 11 vectors, which fit the 16
    // vector registers of x86-64. More pixels per group would soon push sums out to memory.
    V::T acc[4][2];
    for (int v = 0; v < 2; ++v) {
      const V::T b = V::load(g.bias + 16 * k + 8 * v);
      for (int p = 0; p < 4; ++p) acc[p][v] = b;
    }
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow + static_cast<ptrdiff_t>(x0) * C;
      for (int32_t ic = 0; ic < C; ++ic) {
        for (int kx = 0; kx < 3; ++kx) {
          const float* wp = wb + (static_cast<ptrdiff_t>(ky * 3 + kx) * C + ic) * 16;
          const V::T w0 = V::load(wp);
          const V::T w1 = V::load(wp + 8);
          for (int p = 0; p < 4; ++p) {
            // Neighbouring outputs read inputs one column apart, so this form holds for width
            // stride 1 only; the dilation spreads just the taps. With dw = 2, pixel 3 at tap 2
            // reads column x0 + 3 + 4 = x0 + 7.
            const V::T x = V::broadcast(irow + static_cast<ptrdiff_t>(p + kx * g.dw) * C + ic);
            acc[p][0] = V::fma(x, w0, acc[p][0]);
            acc[p][1] = V::fma(x, w1, acc[p][1]);
          }
        }
      }
    }
    for (int p = 0; p < 4; ++p) {
      for (int v = 0; v < 2; ++v) {
        const V::T r = Relu ? V::max(acc[p][v], V::zero()) : acc[p][v];
        if (Strided) {
          // Pixels lie S floats apart but own only outC of them, so the count is taken from outC.
          // For outC = 24 and k = 1, v = 0 stores 8 floats and v = 1 stores none.
          storeClipped<V>(o + static_cast<ptrdiff_t>(p) * S + 16 * k + 8 * v, r, g.outC - 16 * k - 8 * v);
        } else {
          V::store(o + static_cast<ptrdiff_t>(p) * S + 16 * k + 8 * v, r);
        }
      }
    }
  }
}

template <bool Relu, bool Strided>
void oc16General(const ConvGeometry& g) {
  int32_t L, X;
  // L and X bound the interior columns. The second argument, 2 * dw, is the distance in columns
  // from a pixel's first tap to its last.
  columnSplit(g, 2 * g.dw, &L, &X);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    // The rows are clipped once per output row and shared by border and interior. If no kernel row
    // is valid, the sums stay at the bias and are still activated and stored.
    validTaps(y0, g.dh, 3, g.inH, &ky0, &ky1);
    for (int32_t ox = 0; ox < L; ++ox) oc16Border<Relu, Strided>(g, oy, y0, ky0, ky1, ox);
    // There is no remainder step, so X - L has to be a multiple of 4. Otherwise the last group
    // would reach past X and read taps that were never checked.
    for (int32_t ox = L; ox < X; ox += 4) oc16Interior<Relu, Strided>(g, oy, y0, ky0, ky1, ox);
    for (int32_t ox = X; ox < g.outW; ++ox) oc16Border<Relu, Strided>(g, oy, y0, ky0, ky1, ox);
  }
}

// ------------------------------------------------------------ 6 pixels x 4 channels

// Six pixels of one row whose tap kx of pixel p reads input column
// x0 + p * step + kx * tapStep; with Left the first tap of pixel 0 and with
// Right the last tap of pixel 5 count as zero.
template <bool Relu, bool Left, bool Right, bool Strided>
VQ_AVX_FMA void six4(const ConvGeometry& g, int32_t ox, int32_t x0, int32_t step, int32_t tapStep, int32_t y0,
                     int32_t ky0, int32_t ky1, float* orow) {
  const int32_t C = g.inC;
  const int32_t O = g.outC;
  const int32_t blocks = (O + 3) / 4;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * C;
  const ptrdiff_t pix = static_cast<ptrdiff_t>(step) * C;
  const ptrdiff_t tap = static_cast<ptrdiff_t>(tapStep) * C;
  for (int32_t k = 0; k < blocks; ++k) {
    // Bias and output are addressed by start, but the weights by k. The packed weight block k must
    // therefore hold the channels from start on, and a change to how start is chosen has to be
    // matched in the packing.
    const int32_t start = blockStart(k, blocks, 4, O);
    const float* wb = g.weight + static_cast<ptrdiff_t>(k) * 9 * C * 4;
    __m128 a0, a1, a2, a3, a4, a5;
    a0 = a1 = a2 = a3 = a4 = a5 = _mm_loadu_ps(g.bias + start);
    for (int32_t ky = ky0; ky < ky1; ++ky) {
      // Tap kx of pixel p: row + p * pix + kx * tap.
      const float* r0 = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow + static_cast<ptrdiff_t>(x0) * C;
      // Each pixel gets its own row pointer, pix floats after the one before. With step = 2 and
      // tapStep = 2, pixel 1 at tap 0 reads the same column as pixel 0 at tap 1, namely x0 + 2.
      const float* r1 = r0 + pix;
      const float* r2 = r1 + pix;
      const float* r3 = r2 + pix;
      const float* r4 = r3 + pix;
      const float* r5 = r4 + pix;
      const float* wr = wb + static_cast<ptrdiff_t>(ky) * 3 * C * 4;
      for (int32_t ic = 0; ic < C; ++ic) {
        const __m128 w0 = _mm_loadu_ps(wr + static_cast<ptrdiff_t>(ic) * 4);
        const __m128 w1 = _mm_loadu_ps(wr + (static_cast<ptrdiff_t>(C) + ic) * 4);
        const __m128 w2 = _mm_loadu_ps(wr + (static_cast<ptrdiff_t>(2 * C) + ic) * 4);
        // kx = 0
        if (!Left) a0 = _mm_fmadd_ps(_mm_broadcast_ss(r0 + ic), w0, a0);
        a1 = _mm_fmadd_ps(_mm_broadcast_ss(r1 + ic), w0, a1);
        a2 = _mm_fmadd_ps(_mm_broadcast_ss(r2 + ic), w0, a2);
        a3 = _mm_fmadd_ps(_mm_broadcast_ss(r3 + ic), w0, a3);
        a4 = _mm_fmadd_ps(_mm_broadcast_ss(r4 + ic), w0, a4);
        a5 = _mm_fmadd_ps(_mm_broadcast_ss(r5 + ic), w0, a5);
        // kx = 1
        a0 = _mm_fmadd_ps(_mm_broadcast_ss(r0 + tap + ic), w1, a0);
        a1 = _mm_fmadd_ps(_mm_broadcast_ss(r1 + tap + ic), w1, a1);
        a2 = _mm_fmadd_ps(_mm_broadcast_ss(r2 + tap + ic), w1, a2);
        a3 = _mm_fmadd_ps(_mm_broadcast_ss(r3 + tap + ic), w1, a3);
        a4 = _mm_fmadd_ps(_mm_broadcast_ss(r4 + tap + ic), w1, a4);
        a5 = _mm_fmadd_ps(_mm_broadcast_ss(r5 + tap + ic), w1, a5);
        // kx = 2
        a0 = _mm_fmadd_ps(_mm_broadcast_ss(r0 + 2 * tap + ic), w2, a0);
        a1 = _mm_fmadd_ps(_mm_broadcast_ss(r1 + 2 * tap + ic), w2, a1);
        a2 = _mm_fmadd_ps(_mm_broadcast_ss(r2 + 2 * tap + ic), w2, a2);
        a3 = _mm_fmadd_ps(_mm_broadcast_ss(r3 + 2 * tap + ic), w2, a3);
        a4 = _mm_fmadd_ps(_mm_broadcast_ss(r4 + 2 * tap + ic), w2, a4);
        // Left and Right are template constants, so the tests cost nothing in the loop. Each drops
        // a single tap: the middle tap of the end pixels, and all taps of the other four, must
        // still lie inside the row.
        if (!Right) a5 = _mm_fmadd_ps(_mm_broadcast_ss(r5 + 2 * tap + ic), w2, a5);
      }
    }
    const __m128 acc[6] = {a0, a1, a2, a3, a4, a5};
    for (int p = 0; p < 6; ++p) {
      const __m128 r = Relu ? _mm_max_ps(acc[p], _mm_setzero_ps()) : acc[p];
      if (Strided) {
        storeClipped<Lanes4>(orow + static_cast<ptrdiff_t>(ox + p) * g.outS + start, r, O - start);
      } else {
        // Stores all four floats even when O is smaller. With O = 3 the fourth lands on the first
        // channel of the next pixel, so pixels have to be stored in rising order for the right
        // value to end up there.
        _mm_storeu_ps(orow + static_cast<ptrdiff_t>(ox + p) * O + start, r);
      }
    }
  }
}

template <bool Relu, bool Strided>
void s2d2(const ConvGeometry& g) {
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, 3, g.inH, &ky0, &ky1);
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * (Strided ? g.outS : g.outC);
    for (int32_t gx = 0; gx < g.outW; gx += 6) {
      // For outW = 20 the groups start at 0, 6, 12 and then 14, so columns 14 to 17 are computed
      // twice with the same inputs. A row needs at least 6 output columns, or ox would be
      // negative.
      const int32_t ox = gx + 6 <= g.outW ? gx : g.outW - 6;
      // Pixel p reads input columns 2 (ox + p) - 2 + 2 kx.
      const int32_t x0 = 2 * ox - 2;
      // At ox = 0, x0 is -2: tap 0 of pixel 0 lies outside, while its tap 1 and tap 0 of pixel 1
      // both read column 0.
      const bool left = ox == 0;
      // Pixel 5's last tap reads column 2 * ox + 12. With inW = 40, ox = 12 gives 36, which is
      // inside, and ox = 14 gives 40, which is not. The next tap inwards, 2 * ox + 10 = 38, still
      // is.
      const bool right = (ox + 5) * g.sw + g.dw * 2 - g.pl >= g.inW;
      if (left && right) {
        six4<Relu, true, true, Strided>(g, ox, x0, 2, 2, y0, ky0, ky1, orow);
      } else if (left) {
        six4<Relu, true, false, Strided>(g, ox, x0, 2, 2, y0, ky0, ky1, orow);
      } else if (right) {
        six4<Relu, false, true, Strided>(g, ox, x0, 2, 2, y0, ky0, ky1, orow);
      } else {
        six4<Relu, false, false, Strided>(g, ox, x0, 2, 2, y0, ky0, ky1, orow);
      }
    }
  }
}

// Computes output columns from *cursor up to limit in row oy, one at a time with every tap
// clipped, so it is correct for any column but slower than six4.
template <bool Relu, bool Strided>
VQ_AVX_FMA void oc4Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  const int32_t C = g.inC;
  const int32_t O = g.outC;
  const int32_t blocks = (O + 3) / 4;
  const ptrdiff_t inRow = static_cast<ptrdiff_t>(g.inW) * C;
  const int32_t y0 = oy * g.sh - g.pt;
  int32_t ky0, ky1;
  validTaps(y0, g.dh, 3, g.inH, &ky0, &ky1);
  // The cursor is the caller's variable and advances after each finished column, so it equals
  // limit on return. If it starts at or past limit, nothing is computed and it stays as it was.
  for (; *cursor < limit; ++*cursor) {
    const int32_t ox = *cursor;
    const int32_t x0 = ox * g.sw - g.pl;
    int32_t kx0, kx1;
    validTaps(x0, g.dw, 3, g.inW, &kx0, &kx1);
    float* o = g.out + (static_cast<ptrdiff_t>(oy) * g.outW + ox) * (Strided ? g.outS : O);
    for (int32_t k = 0; k < blocks; ++k) {
      const int32_t start = blockStart(k, blocks, 4, O);
      const float* wb = g.weight + static_cast<ptrdiff_t>(k) * 9 * C * 4;
      __m128 acc = _mm_loadu_ps(g.bias + start);
      for (int32_t ky = ky0; ky < ky1; ++ky) {
        const float* irow = g.in + static_cast<ptrdiff_t>(y0 + ky * g.dh) * inRow;
        for (int32_t kx = kx0; kx < kx1; ++kx) {
          const float* ip = irow + static_cast<ptrdiff_t>(x0 + kx * g.dw) * C;
          const float* wp = wb + static_cast<ptrdiff_t>(ky * 3 + kx) * C * 4;
          for (int32_t ic = 0; ic < C; ++ic) {
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(ip[ic]), _mm_loadu_ps(wp + static_cast<ptrdiff_t>(ic) * 4)));
          }
        }
      }
      const __m128 r = Relu ? _mm_max_ps(acc, _mm_setzero_ps()) : acc;
      if (Strided) {
        storeClipped<Lanes4>(o + start, r, O - start);
      } else {
        _mm_storeu_ps(o + start, r);
      }
    }
  }
}

}  // namespace

// The interior of x86_conv3x3_oc4_general: [L, L + count), count a multiple
// of 6, shrunk by whole groups until every tap of it lies inside the input.
void x86_conv3x3_oc4_interior(const ConvGeometry& g, int32_t* L, int32_t* count) {
  // First column whose tap 0 is not left of the input: pl = 1 and sw = 2 give l = 1, which reads
  // from column 1. r leaves out the columns at the right end in the same way.
  const int32_t l = ceilDivPositive(g.pl, g.sw);
  const int32_t r = ceilDivPositive(g.pr, g.sw);
  const int32_t k = g.outW - l - r;
  // Rounds down to whole groups of six. With outW = 20 and one column off each side, k = 18 and n
  // = 18; with outW = 18, k = 16 and n = 12, and the four columns left over go to the clipped
  // path.
  int32_t n = k > 0 ? k - k % 6 : 0;
  while (n > 0) {
    const int64_t first = static_cast<int64_t>(l) * g.sw - g.pl;
    // Column of the last tap of the last interior pixel, in 64 bits so that large strides or
    // dilations do not overflow the product.
    const int64_t last = static_cast<int64_t>(l + n - 1) * g.sw - g.pl + 2 * static_cast<int64_t>(g.dw);
    if (first >= 0 && last <= g.inW - 1 && l + n <= g.outW) break;
    n -= 6;
  }
  *L = l < g.outW ? l : g.outW;
  *count = n > 0 ? n : 0;
}

namespace {

template <bool Relu, bool Strided>
void oc4General(const ConvGeometry& g) {
  int32_t L, count;
  x86_conv3x3_oc4_interior(g, &L, &count);
  for (int32_t oy = 0; oy < g.outH; ++oy) {
    const int32_t y0 = oy * g.sh - g.pt;
    int32_t ky0, ky1;
    validTaps(y0, g.dh, 3, g.inH, &ky0, &ky1);
    float* orow = g.out + static_cast<ptrdiff_t>(oy) * g.outW * (Strided ? g.outS : g.outC);
    int32_t cursor = 0;
    // Left columns, interior and right columns run in rising order, which the whole-vector stores
    // rely on when outC is not a multiple of 4. When count is 0 the two column runs cover the
    // whole row between them.
    oc4Columns<Relu, Strided>(g, oy, &cursor, L);
    for (int32_t ox = L; ox < L + count; ox += 6) {
      six4<Relu, false, false, Strided>(g, ox, ox * g.sw - g.pl, g.sw, g.dw, y0, ky0, ky1, orow);
    }
    // six4 does not move the cursor, which still stands at L. Without this step the right-hand run
    // would compute the whole interior again.
    cursor = L + count;
    oc4Columns<Relu, Strided>(g, oy, &cursor, g.outW);
  }
}

// `planes`: the planes form where it applies, else the six-pixel form.
template <template <bool, bool> class K>
bool runWith(core::Conv& layer, HandConvKernel k, bool planes = false) {
  HandConvCall call(layer, k);
  // Returning false here leaves the output untouched, so the caller can still run the layer
  // another way.
  if (!call.ok()) return false;
  // The planes form may also decline by returning false, and control then falls through to the
  // kernel K.
  if (planes && conv3x3PlanesFit(k, call.g) && conv3x3Planes(k, call.g, call.relu)) return true;
  const bool strided = call.g.outS != call.g.outC;
  if (call.relu) {
    strided ? K<true, true>::run(call.g) : K<true, false>::run(call.g);
  } else {
    strided ? K<false, true>::run(call.g) : K<false, false>::run(call.g);
  }
  return true;
}

// A function template cannot be passed as a template template argument, so each kernel is wrapped
// in a struct whose run() lets runWith choose the Relu and Strided variant.
template <bool Relu, bool Strided>
struct Oc16GeneralKernel {
  static void run(const ConvGeometry& g) { oc16General<Relu, Strided>(g); }
};
template <bool Relu, bool Strided>
struct S2d2Kernel {
  static void run(const ConvGeometry& g) { s2d2<Relu, Strided>(g); }
};
template <bool Relu, bool Strided>
struct Oc4GeneralKernel {
  static void run(const ConvGeometry& g) { oc4General<Relu, Strided>(g); }
};

}  // namespace

bool x86_conv3x3_oc16_general(core::Conv& layer) {
  return runWith<Oc16GeneralKernel>(layer, HandConvKernel::Conv3x3Oc16General);
}

bool x86_conv3x3_s2d2_oc4(core::Conv& layer) {
  return runWith<S2d2Kernel>(layer, HandConvKernel::Conv3x3S2d2Oc4, true);
}

bool x86_conv3x3_s2d2_oc4_six_pixels(core::Conv& layer) {
  return runWith<S2d2Kernel>(layer, HandConvKernel::Conv3x3S2d2Oc4);
}

bool x86_conv3x3_oc4_general(core::Conv& layer) {
  return runWith<Oc4GeneralKernel>(layer, HandConvKernel::Conv3x3Oc4General, true);
}

bool x86_conv3x3_oc4_general_six_pixels(core::Conv& layer) {
  return runWith<Oc4GeneralKernel>(layer, HandConvKernel::Conv3x3Oc4General);
}

// Entry for a caller that holds a ConvGeometry and its own cursor. The activation is read from
// g.act here, not from a HandConvCall; for any type other than ReLU the plain sums are stored.
void x86_conv3x3_oc4_columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit) {
  const bool strided = g.outS != g.outC;
  if (g.act.type == kActivationRelu) {
    strided ? oc4Columns<true, true>(g, oy, cursor, limit) : oc4Columns<true, false>(g, oy, cursor, limit);
  } else {
    strided ? oc4Columns<false, true>(g, oy, cursor, limit) : oc4Columns<false, false>(g, oy, cursor, limit);
  }
}

}  // namespace x86
