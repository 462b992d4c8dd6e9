// Forward operations of the activation layers.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "ActivationKernels.h"
#include "BasicLayers.h"
#include "common/CpuInfo.h"
#include "MovementKernels.h"

namespace {

// y = f(x) over n values: vf 16 and then 4 lanes at a time, sf on the rest
// one by one. Where sf makes the same comparisons as vf, every grouping
// gives the same bits.
template <class Vec, class Scalar>
void mapValues(const float* x, float* y, int64_t n, Vec vf, Scalar sf) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128 a = _mm_loadu_ps(x + i);
    const __m128 b = _mm_loadu_ps(x + i + 4);
    const __m128 c = _mm_loadu_ps(x + i + 8);
    const __m128 d = _mm_loadu_ps(x + i + 12);
    _mm_storeu_ps(y + i, vf(a));
    _mm_storeu_ps(y + i + 4, vf(b));
    _mm_storeu_ps(y + i + 8, vf(c));
    _mm_storeu_ps(y + i + 12, vf(d));
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, vf(_mm_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = sf(x[i]);
}

// The exact logistic function, for values outside whole vectors.
inline float sigmoidExact(float v) { return 1.f / (1.f + std::exp(-v)); }

// The input and output of an activation: n values each (the output may be
// the input). False when either is missing or the counts differ.
bool activationBuffers(Layer& layer, Tensor** xt, const float** x, float** y, int64_t* n) {
  if (layer.inputs.empty() || layer.outputs.empty() || !layer.inputs[0] || !layer.outputs[0]) return false;
  *xt = layer.inputs[0];
  Tensor* yt = layer.outputs[0];
  *n = (*xt)->elementCount();
  if (*n <= 0) return false;
  if (yt != *xt && yt->elementCount() != *n) return false;
  *x = (*xt)->data(kLayoutNHWC);
  *y = yt->data(kLayoutNHWC);
  return *x && *y;
}

// ReLU, the clipped ReLU and LeakyRelu over n values; false for any other
// type. Their vector and scalar forms agree, so any grouping of the values
// gives the same bits.
bool mapRectifier(int32_t type, float cap, float slope, const float* x, float* y, int64_t n) {
  const __m128 zero = _mm_setzero_ps();
  switch (type) {
    case kActivationRelu:
      mapValues(
          x, y, n, [&](__m128 v) { return _mm_max_ps(v, zero); }, [](float v) { return v > 0.f ? v : 0.f; });
      return true;
    case kActivationClippedRelu: {
      const float c = cap;
      const __m128 vc = _mm_set1_ps(c);
      mapValues(
          x, y, n, [&](__m128 v) { return _mm_max_ps(_mm_min_ps(v, vc), zero); },
          [c](float v) {
            const float t = v < c ? v : c;
            return t > 0.f ? t : 0.f;
          });
      return true;
    }
    case kActivationLeakyRelu: {
      const float s = slope;
      const __m128 vs = _mm_set1_ps(s);
      mapValues(
          x, y, n, [&](__m128 v) { return _mm_add_ps(_mm_mul_ps(_mm_min_ps(v, zero), vs), _mm_max_ps(v, zero)); },
          [s](float v) { return (v < 0.f ? v : 0.f) * s + (v > 0.f ? v : 0.f); });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

namespace simd {

bool Activation::skipFused() {
  if (!inputs.empty() && !outputs.empty() && inputs[0] == outputs[0] && fused) {
    fused = false;
    return true;
  }
  return false;
}

bool Activation::forward(core::RunEnv&) {
  if (skipFused()) return true;
  // The processor record is consulted, but every route runs these SSE loops.
  return compute();
}

bool Activation::compute() {
  Tensor* xt;
  const float* x;
  float* y;
  int64_t n;
  if (!activationBuffers(*this, &xt, &x, &y, &n)) return false;
  if (xt->viewOf) {
    // A slice of a concatenation's channels, in place: each pixel's
    // channels in turn (the rectifiers only).
    const int64_t channels = xt->c, step = xt->stride();
    if (y != x || channels <= 0) return false;
    const int64_t positions = n / channels;
    if (channels < 4) {
      // A few channels per pixel: the scalar forms, which give the bits of
      // the vector ones.
      const float c = cap, s = slope;
      for (int64_t p = 0; p < positions; ++p) {
        float* v = y + p * step;
        for (int64_t k = 0; k < channels; ++k) {
          const float a = v[k];
          switch (activationType) {
            case kActivationRelu: v[k] = a > 0.f ? a : 0.f; break;
            case kActivationClippedRelu: {
              const float t = a < c ? a : c;
              v[k] = t > 0.f ? t : 0.f;
              break;
            }
            case kActivationLeakyRelu: v[k] = (a < 0.f ? a : 0.f) * s + (a > 0.f ? a : 0.f); break;
            default: return false;
          }
        }
      }
      return true;
    }
    for (int64_t p = 0; p < positions; ++p) {
      if (!mapRectifier(activationType, cap, slope, x + p * step, y + p * step, channels)) return false;
    }
    return true;
  }

  const __m128 zero = _mm_setzero_ps();
  switch (activationType) {
    case kActivationRelu:
    case kActivationClippedRelu:
    case kActivationLeakyRelu:
      return mapRectifier(activationType, cap, slope, x, y, n);
    case kActivationPRelu: {
      // Per-channel slopes over positions of C channels (layout 0).
      const int64_t channels = xt->c;
      if (!slopes || channels <= 0 || kernels::valuesOf(xt) * (xt->n > 0 ? xt->n : 0) != n) return false;
      const float* s = kernels::floatsOf(slopes, channels);
      if (!s) return false;
      const int64_t positions = n / channels;
      for (int64_t p = 0; p < positions; ++p) {
        const float* xp = x + p * channels;
        float* yp = y + p * channels;
        int64_t k = 0;
        for (; k + 4 <= channels; k += 4) {
          const __m128 v = _mm_loadu_ps(xp + k);
          const __m128 neg = _mm_cmplt_ps(v, zero);
          const __m128 m = _mm_mul_ps(v, _mm_loadu_ps(s + k));
          _mm_storeu_ps(yp + k, _mm_or_ps(_mm_and_ps(neg, m), _mm_andnot_ps(neg, v)));
        }
        for (; k < channels; ++k) yp[k] = xp[k] < 0.f ? xp[k] * s[k] : xp[k];
      }
      return true;
    }
    case kActivationTanh:
      for (int64_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
      return true;
    case kActivationSigmoid:
      for (int64_t i = 0; i < n; ++i) y[i] = sigmoidExact(x[i]);
      return true;
    default:
      if (x != y) std::memmove(y, x, static_cast<size_t>(n) * sizeof(float));
      return true;
  }
}

}  // namespace simd

namespace x86 {

bool Activation::forward(core::RunEnv& env) {
  if (skipFused()) return true;
  if (activationType == kActivationSigmoid) return sigmoid();
  return simd::Activation::forward(env);
}

namespace {

inline __m128 sigmoidLanes(__m128 x) {
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
  __m128 a = _mm_xor_ps(x, sign);
  a = _mm_min_ps(a, _mm_set1_ps(vqmath::kExpHi));
  a = _mm_max_ps(a, _mm_set1_ps(vqmath::kExpLo));
  const __m128 e = vqmath::expClampedPs(a);
  return _mm_rcp_ps(_mm_add_ps(e, _mm_set1_ps(1.f)));
}

#if defined(__GNUC__)
#define VQ_AVX2 __attribute__((target("avx2")))
#else
#define VQ_AVX2
#endif

// sigmoidLanes over eight lanes: the same operations lane by lane (AVX2 for
// the exponent bits), and the reciprocal estimate of each half by the
// 4-lane instruction, so every lane gets the 4-lane bits.
VQ_AVX2 inline __m256 sigmoidLanes8(__m256 x) {
  using namespace vqmath;
  const __m256 one = _mm256_set1_ps(1.f);
  __m256 a = _mm256_xor_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))));
  a = _mm256_min_ps(a, _mm256_set1_ps(kExpHi));
  a = _mm256_max_ps(a, _mm256_set1_ps(kExpLo));
  __m256 fx = _mm256_add_ps(_mm256_mul_ps(a, _mm256_set1_ps(kLog2e)), _mm256_set1_ps(0.5f));
  const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(fx));
  fx = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, fx, _CMP_GT_OS), one));
  a = _mm256_sub_ps(a, _mm256_mul_ps(fx, _mm256_set1_ps(kExpC1)));
  a = _mm256_sub_ps(a, _mm256_mul_ps(fx, _mm256_set1_ps(kExpC2)));
  const __m256 z = _mm256_mul_ps(a, a);
  __m256 y = _mm256_set1_ps(kExpP0);
  y = _mm256_add_ps(_mm256_mul_ps(y, a), _mm256_set1_ps(kExpP1));
  y = _mm256_add_ps(_mm256_mul_ps(y, a), _mm256_set1_ps(kExpP2));
  y = _mm256_add_ps(_mm256_mul_ps(y, a), _mm256_set1_ps(kExpP3));
  y = _mm256_add_ps(_mm256_mul_ps(y, a), _mm256_set1_ps(kExpP4));
  y = _mm256_add_ps(_mm256_mul_ps(y, a), _mm256_set1_ps(kExpP5));
  y = _mm256_add_ps(_mm256_mul_ps(y, z), a);
  y = _mm256_add_ps(y, one);
  __m256i k = _mm256_cvttps_epi32(fx);
  k = _mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(0x7f)), 23);
  const __m256 d = _mm256_add_ps(_mm256_mul_ps(y, _mm256_castsi256_ps(k)), one);
  const __m128 lo = _mm_rcp_ps(_mm256_castps256_ps128(d));
  const __m128 hi = _mm_rcp_ps(_mm256_extractf128_ps(d, 1));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// mapValues(x, y, n, sigmoidLanes, sigmoidExact) eight lanes at a time:
// the same values go through the lanes and the same last n mod 4 through
// the exact formula.
VQ_AVX2 void sigmoidValues8(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a = _mm256_loadu_ps(x + i);
    const __m256 b = _mm256_loadu_ps(x + i + 8);
    _mm256_storeu_ps(y + i, sigmoidLanes8(a));
    _mm256_storeu_ps(y + i + 8, sigmoidLanes8(b));
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, sigmoidLanes(_mm_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = sigmoidExact(x[i]);
}

}  // namespace

bool Activation::sigmoid() {
  Tensor* xt;
  const float* x;
  float* y;
  int64_t n;
  if (!activationBuffers(*this, &xt, &x, &y, &n)) return false;
  // The split into vectors and the rest depends on the layout: a slice of a
  // concatenation's channels would change it.
  if (xt->viewOf) return false;
  // Whole vectors through the approximation, the last n mod 4 values through
  // the exact formula.
  if (cpuHasAvx2()) {
    sigmoidValues8(x, y, n);
  } else {
    mapValues(x, y, n, sigmoidLanes, sigmoidExact);
  }
  return true;
}

}  // namespace x86
