// Vector helpers of the hand-scheduled kernels: one 8-float (AVX) and one
// 4-float (SSE registers, AVX encoding, FMA) lane type with the same
// operations, so a kernel can be written once for both widths.
#pragma once

#include <immintrin.h>

#include "X86Conv.h"

namespace x86 {

struct Lanes8 {
  using T = __m256;
  static constexpr int kWidth = 8;
  VQ_AVX_FMA static inline T zero() { return _mm256_setzero_ps(); }
  VQ_AVX_FMA static inline T load(const float* p) { return _mm256_loadu_ps(p); }
  VQ_AVX_FMA static inline T broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  VQ_AVX_FMA static inline T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  VQ_AVX_FMA static inline T max(T a, T b) { return _mm256_max_ps(a, b); }
  VQ_AVX_FMA static inline void store(float* p, T v) { _mm256_storeu_ps(p, v); }
};

struct Lanes4 {
  using T = __m128;
  static constexpr int kWidth = 4;
  VQ_AVX_FMA static inline T zero() { return _mm_setzero_ps(); }
  VQ_AVX_FMA static inline T load(const float* p) { return _mm_loadu_ps(p); }
  VQ_AVX_FMA static inline T broadcast(const float* p) { return _mm_broadcast_ss(p); }
  VQ_AVX_FMA static inline T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  VQ_AVX_FMA static inline T max(T a, T b) { return _mm_max_ps(a, b); }
  VQ_AVX_FMA static inline void store(float* p, T v) { _mm_storeu_ps(p, v); }
};

// Stores vector v at p, or only its first `keep` floats when keep is below
// the vector width: a channel block that passes the last output channel of
// a pixel whose next floats belong to another tensor (an output that is a
// slice of a concatenation, pixels outS > outC floats apart; with outS ==
// outC the kernels store whole vectors, and what passes the last channel
// lands on the next pixel, which is stored later). keep >= width stores the
// whole vector.
VQ_AVX_FMA inline void storeFirst(float* p, __m128 v, int32_t keep) {
  if (keep >= 4) {
    _mm_storeu_ps(p, v);
  } else if (keep >= 2) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    if (keep == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
  } else if (keep == 1) {
    _mm_store_ss(p, v);
  }
}

VQ_AVX_FMA inline void storeFirst(float* p, __m256 v, int32_t keep) {
  if (keep >= 8) {
    _mm256_storeu_ps(p, v);
  } else if (keep >= 4) {
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    storeFirst(p + 4, _mm256_extractf128_ps(v, 1), keep - 4);
  } else {
    storeFirst(p, _mm256_castps256_ps128(v), keep);
  }
}

template <class V>
VQ_AVX_FMA inline void storeClipped(float* p, typename V::T v, int32_t keep) {
  storeFirst(p, v, keep);
}

}  // namespace x86
