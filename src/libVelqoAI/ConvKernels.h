// Shared pieces of the convolution, transposed-convolution and pooling
// kernels: the checked geometry each kernel works on, scratch buffers and
// vector stores of partial channel blocks.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "BasicLayers.h"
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

// Everything a convolution kernel reads, checked against the layer's
// parameters before any buffer is touched.
struct ConvGeometry {
  int32_t inH = 0, inW = 0, inC = 0;
  int32_t outH = 0, outW = 0, outC = 0;
  int32_t kh = 0, kw = 0;
  int32_t pl = 0, pr = 0, pt = 0, pb = 0;
  int32_t sh = 1, sw = 1, dh = 1, dw = 1;
  const float* in = nullptr;
  float* out = nullptr;
  const float* weight = nullptr;
  const float* bias = nullptr;  // padded copy: at least roundUpTo(outC, 8) floats
  FusedActivation act;
};

// Transposed convolution: the same fields; the weight is the repacked
// (variant) one, over output channels.
struct DeconvGeometry {
  int32_t inH = 0, inW = 0, inC = 0;
  int32_t outH = 0, outW = 0, outC = 0;
  int32_t kh = 0, kw = 0;
  int32_t pl = 0, pr = 0, pt = 0, pb = 0;
  int32_t sh = 1, sw = 1;
  const float* in = nullptr;
  float* out = nullptr;
  const float* weight = nullptr;
  const float* bias = nullptr;  // padded copy: at least roundUpTo(outC, 4) floats
  FusedActivation act;
  // Stride-2 paths: the column split.
  int32_t A = 0, Bt = 0, interiorEnd = 0;
};

struct PoolGeometry {
  int32_t inH = 0, inW = 0, c = 0;
  int32_t outH = 0, outW = 0;
  int32_t kh = 0, kw = 0;
  int32_t pl = 0, pr = 0, pt = 0, pb = 0;
  int32_t sh = 1, sw = 1, dh = 1, dw = 1;
  const float* in = nullptr;
  float* out = nullptr;
};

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
