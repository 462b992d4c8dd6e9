// Shared pieces of the convolution, transposed-convolution and pooling
// kernels: the window geometry each kernel works on, the checks that fill it
// and the column split over it, scratch buffers and vector stores of partial
// channel blocks.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "BasicLayers.h"
#include "ConvLayers.h"
#include "Tensor.h"

// One call's scratch block: zero-filled, 64-byte aligned, released on scope
// exit. ok() is false when the heap refused.
class ScratchFloats {
 public:
  explicit ScratchFloats(int64_t count) : p_(allocFloats(count < 1 ? 1 : count)) {}
  ~ScratchFloats() { alignedFree(p_); }
  ScratchFloats(const ScratchFloats&) = delete;
  ScratchFloats& operator=(const ScratchFloats&) = delete;
  bool ok() const { return p_ != nullptr; }
  float* get() const { return p_; }

 private:
  float* p_;
};

// Rounds up to a multiple of `block`.
inline int64_t roundUpTo(int64_t v, int64_t block) { return (v + block - 1) / block * block; }

// Start channel of block k of width B (the last one shifted back so that it
// ends at the last channel, unless it is the only one).
inline int32_t blockStart(int32_t k, int32_t blocks, int32_t B, int32_t outC) {
  const int32_t s = k * B;
  if (k == blocks - 1 && s + B > outC) return outC - B > 0 ? outC - B : 0;
  return s;
}

// Copies up to `count` bias values into `dst` (which holds at least `count`
// zero floats); a bias shorter than `count` leaves the rest zero. A null
// bias adds zero. False when the bias cannot be read.
bool copyBias(Tensor* bias, float* dst, int32_t count);

// Stores the first `lanes` (1..4) floats of v.
inline void storePartial(float* dst, __m128 v, int32_t lanes) {
  if (lanes >= 4) {
    _mm_storeu_ps(dst, v);
    return;
  }
  alignas(16) float tmp[4];
  _mm_store_ps(tmp, v);
  std::memcpy(dst, tmp, sizeof(float) * static_cast<size_t>(lanes));
}

// The window a kernel works on: extents, kernel, pads, strides and
// dilations, and the input and output buffers, checked against the layer's
// parameters before any buffer is touched. Pooling has outC == inC.
struct WindowGeometry {
  int32_t inH = 0, inW = 0, inC = 0;
  int32_t outH = 0, outW = 0, outC = 0;
  int32_t kh = 0, kw = 0;
  int32_t pl = 0, pr = 0, pt = 0, pb = 0;
  int32_t sh = 1, sw = 1, dh = 1, dw = 1;
  // Floats from one output (input) pixel to the next: outC (inC), or more
  // when the tensor is a slice of a concatenation's channels.
  int32_t outS = 0, inS = 0;
  const float* in = nullptr;
  float* out = nullptr;
};

// Copies the extents of `in` and `out` and the window of `L` into `g`.
inline void copyWindow(const core::WindowParams& L, const Tensor& in, const Tensor& out, WindowGeometry* g) {
  g->inH = in.h;
  g->inW = in.w;
  g->inC = in.c;
  g->outH = out.h;
  g->outW = out.w;
  g->outC = out.c;
  g->outS = out.stride();
  g->inS = in.stride();
  g->kh = L.kernelH;
  g->kw = L.kernelW;
  g->pl = L.padLeft;
  g->pr = L.padRight;
  g->pt = L.padTop;
  g->pb = L.padBottom;
  g->sh = L.strideH;
  g->sw = L.strideW;
  g->dh = L.dilationH;
  g->dw = L.dilationW;
}

// A convolution window with its weight, bias and fused activation.
struct ConvGeometry : WindowGeometry {
  const float* weight = nullptr;
  const float* bias = nullptr;  // padded copy: at least roundUpTo(outC, 8) floats
  FusedActivation act;
};

// Transposed convolution: the weight is the repacked (variant) one, over
// output channels; the taps are always adjacent (dh = dw = 1).
struct DeconvGeometry : ConvGeometry {
  // Stride-2 paths: the column split.
  int32_t A = 0, Bt = 0, interiorEnd = 0;
};

struct PoolGeometry : WindowGeometry {};

// The first input and output of a convolution-type layer: present,
// distinct from each other and from the weight (which must be there), one
// image each with every extent at least 1. False otherwise.
inline bool convTensors(const core::Conv& L, const Tensor** in, const Tensor** out) {
  if (L.inputs.empty() || L.outputs.empty() || !L.weight) return false;
  const Tensor* i = L.inputs[0];
  const Tensor* o = L.outputs[0];
  const Tensor* w = L.weight;
  if (!i || !o || i == o || w == i || w == o) return false;
  if (i->n != 1 || o->n != 1 || i->h < 1 || i->w < 1 || i->c < 1 || o->h < 1 || o->w < 1 || o->c < 1) return false;
  *in = i;
  *out = o;
  return true;
}

// a*b*c, or -1 when a factor is negative or a factor or a partial product
// passes 2^40 elements.
inline int64_t elementCount3(int64_t a, int64_t b, int64_t c) {
  constexpr int64_t kMaxElements = int64_t(1) << 40;
  if (a < 0 || b < 0 || c < 0) return -1;
  if (a > kMaxElements || b > kMaxElements || c > kMaxElements) return -1;
  const int64_t ab = a * b;
  if (ab > kMaxElements) return -1;
  if (c != 0 && ab > kMaxElements / c) return -1;
  return ab * c;
}

// Output extent of a window over `in` with pads, kernel, dilation and
// stride, or -1 when the padded input is shorter than the window.
inline int64_t windowOut(int32_t in, int32_t padA, int32_t padB, int32_t k, int32_t d, int32_t s) {
  const int64_t span = static_cast<int64_t>(in) + padA + padB - static_cast<int64_t>(k - 1) * d - 1;
  if (span < 0) return -1;
  return span / s + 1;
}

// Valid kernel taps of a window that starts at `origin` with `dilation`
// over an input of `extent`: k in [*first, *last).
inline void validTaps(int32_t origin, int32_t dilation, int32_t kernel, int32_t extent, int32_t* first,
                      int32_t* last) {
  int32_t f = 0;
  if (origin < 0) f = (-origin + dilation - 1) / dilation;
  int32_t l = kernel;
  // First k with origin + k*dilation >= extent.
  const int64_t room = static_cast<int64_t>(extent) - origin;
  if (room <= 0) {
    l = 0;
  } else {
    const int64_t lim = (room + dilation - 1) / dilation;
    if (lim < l) l = static_cast<int32_t>(lim);
  }
  if (l < f) l = f;
  *first = f;
  *last = l;
}

// The index arithmetic of the kernels runs in 32 bits: every coordinate a
// window can reach (output positions times stride, kernel extent, pads and
// the input extent) must stay well inside that range.
inline bool windowIndexFits(int64_t out, int64_t stride, int64_t kernel, int64_t dilation, int64_t padA,
                            int64_t padB, int64_t in) {
  const int64_t limit = int64_t(1) << 30;
  auto mag = [](int64_t v) { return v < 0 ? -v : v; };
  return out >= 0 && stride >= 0 && kernel >= 0 && dilation >= 0 && in >= 0 && out < limit && stride < limit &&
         kernel < limit && dilation < limit && mag(padA) < limit && mag(padB) < limit && in < limit &&
         out * stride + kernel * dilation + mag(padA) + mag(padB) + in < limit;
}

inline int32_t ceilDivPositive(int32_t a, int32_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// Left border [0, L), interior [L, X) in steps of 4, right part [X, outW)
// of an output row whose windows reach `tapSpan` input columns past their
// first. The interior is shrunk (by whole groups) until none of its taps
// leaves the input, so odd shapes never read outside it.
inline void columnSplit(const WindowGeometry& g, int32_t tapSpan, int32_t* L, int32_t* X) {
  int32_t l = ceilDivPositive(g.pl, g.sw);
  if (l > g.outW) l = g.outW;
  const int32_t r = ceilDivPositive(g.pr, g.sw);
  int32_t x = l + 4 * ((g.outW - r - l) / 4);
  if (x <= l) x = l;
  while (x > l) {
    const int64_t first = static_cast<int64_t>(l) * g.sw - g.pl;
    const int64_t last = static_cast<int64_t>(x - 1) * g.sw - g.pl + tapSpan;
    if (first >= 0 && last <= g.inW - 1) break;
    x -= 4;
  }
  if (x < l) x = l;
  *L = l;
  *X = x;
}

// Checks a convolution layer's tensors and parameters against each other
// (present, one image each, weight and output extents that match the input
// and the window, index arithmetic that fits 32 bits) and fills the window
// of `g`; touches no buffer.
bool convShape(const core::Conv& L, ConvGeometry* g);

// The same for a convolution whose channels are split into G groups: the
// weight holds (C_out, kh, kw, C_in / G) and G divides both channel counts.
bool convShapeGrouped(const core::Conv& L, int32_t G, ConvGeometry* g);

// Buffers of one convolution call: the input (converted from 8-bit when it
// has no float buffer), the weight in `weightCode`, a bias copy padded to a
// whole number of blocks of `block` (at least 8) floats, and the output.
class ConvBuffers {
 public:
  ConvBuffers(core::Conv& L, ConvGeometry* g, int32_t weightCode, int32_t block)
      : bias_(roundUpTo(g->outC, block < 8 ? 8 : block)) {
    ok_ = acquire(L, g, weightCode);
  }
  ~ConvBuffers() { delete input_; }
  ConvBuffers(const ConvBuffers&) = delete;
  ConvBuffers& operator=(const ConvBuffers&) = delete;
  bool ok() const { return ok_; }

 private:
  bool acquire(core::Conv& L, ConvGeometry* g, int32_t weightCode);
  ScratchFloats bias_;
  ScratchFloats* input_ = nullptr;
  bool ok_ = false;
};
