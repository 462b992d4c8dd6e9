// Helpers shared by the activation, normalisation, elementwise and
// data-movement kernels: size checks and short float copies.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "Tensor.h"

namespace kernels {

// h*w of a tensor (its positions; n is not iterated), or -1 for a negative
// or absurd size.
inline int64_t positionsOf(const Tensor* t) {
  if (!t || t->h < 0 || t->w < 0) return -1;
  return int64_t(t->h) * t->w;
}

// h*w*c, or -1 for a negative size.
inline int64_t valuesOf(const Tensor* t) {
  if (!t || t->h < 0 || t->w < 0 || t->c < 0) return -1;
  return int64_t(t->h) * t->w * t->c;
}

// The tensor's float buffer in layout 0 when it holds at least `count`
// values (allocated on first use), else null.
inline float* floatsOf(Tensor* t, int64_t count) {
  if (!t || count < 0 || t->elementCount() < count) return nullptr;
  return t->data(kLayoutNHWC);
}

inline bool sameSpatial(const Tensor* a, const Tensor* b) { return a->h == b->h && a->w == b->w; }

// Copies n floats; short runs (the usual few channels of one pixel) stay
// inline instead of calling memcpy.
inline void copyFloats(float* dst, const float* src, int64_t n) {
  if (n >= 64) {
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(src + i);
    const __m128 b = _mm_loadu_ps(src + i + 4);
    _mm_storeu_ps(dst + i, a);
    _mm_storeu_ps(dst + i + 4, b);
  }
  if (i + 4 <= n) {
    _mm_storeu_ps(dst + i, _mm_loadu_ps(src + i));
    i += 4;
  }
  for (; i < n; ++i) dst[i] = src[i];
}

inline void fillFloats(float* dst, float v, int64_t n) {
  const __m128 vv = _mm_set1_ps(v);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, vv);
  for (; i < n; ++i) dst[i] = v;
}

}  // namespace kernels
