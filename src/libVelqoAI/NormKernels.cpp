// Forward operations of Normalize, BatchNormalization and Softmax.
#include <cmath>
#include <cstring>

#include "BasicLayers.h"
#include "common/CpuInfo.h"
#include "MovementKernels.h"

namespace {

// (byte - mean[i mod k]) * scale[i mod k] over `count` interleaved values
// of k channels (k = 1, 2 or 3), 16 positions per step.
void normalizeInterleaved(const uint8_t* src, float* dst, int64_t count, int k, const float* mean,
                          const float* scale) {
  // Lane j of vector v holds channel (4v + j) mod k; the pattern repeats
  // every k vectors, and a step of 16 positions is 4k vectors.
  __m128 vm[3], vs[3];
  // Entry r is the channel pattern of every vector whose number is r modulo k. For k = 3 the lanes
  // hold channels 0,1,2,0, then 1,2,0,1, then 2,0,1,2. The arrays have three entries, so k must
  // not exceed 3.
  for (int r = 0; r < k; ++r) {
    float m[4], s[4];
    for (int j = 0; j < 4; ++j) {
      m[j] = mean[(4 * r + j) % k];
      s[j] = scale[(4 * r + j) % k];
    }
    vm[r] = _mm_loadu_ps(m);
    vs[r] = _mm_loadu_ps(s);
  }
  // A step is a multiple of both 16 bytes and k, so each one begins at channel 0 and the patterns
  // line up again without carrying a phase. For k = 3 that is 48 bytes, or 12 vectors.
  const int64_t step = 16 * k;
  int64_t i = 0;
  for (; i + step <= count; i += step) {
    for (int chunk = 0; chunk < k; ++chunk) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16 * chunk));
      // Interleaving with zero widens the bytes as unsigned values, first to 16 and then to 32
      // bits, so 255 stays 255 when converted to float.
      const __m128i lo = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
      const __m128i hi = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
      const __m128 f[4] = {
          _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, _mm_setzero_si128())),
          _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, _mm_setzero_si128())),
          _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, _mm_setzero_si128())),
          _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, _mm_setzero_si128())),
      };
      for (int q = 0; q < 4; ++q) {
        const int v = 4 * chunk + q;
        // For k = 3, chunk 1 and q = 2 give v = 6 and r = 0: the vector starts at value 24, which
        // is channel 0.
        const int r = v % k;
        _mm_storeu_ps(dst + i + 4 * v, _mm_mul_ps(_mm_sub_ps(f[q], vm[r]), vs[r]));
      }
    }
  }
  // Handles what is left after the last full step. With 20 pixels of 3 channels, 48 of the 60
  // values are done above and 12 here; i % k is still the channel because i counts from the first
  // pixel.
  for (; i < count; ++i) {
    const int ch = static_cast<int>(i % k);
    dst[i] = (static_cast<float>(src[i]) - mean[ch]) * scale[ch];
  }
}

}  // namespace

namespace simd {

// ---------------------------------------------------------------------------
// Normalize

bool Normalize::forward(core::RunEnv&) { return compute(); }

bool Normalize::compute() {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0]) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  if (!xt->byteData) return false;
  const int32_t cin = xt->c;
  const int32_t cout = yt->c;
  // Three bytes per pixel at most, and an output of those values alone or,
  // for three channels, followed by the fill value: anything else would
  // misread the pixels or leave output values unwritten.
  if (cin < 1 || cin > 3) return false;
  const bool withFill = cin == 3 && cout == 4;
  if (cout != cin && !withFill) return false;
  if (!kernels::sameSpatial(xt, yt)) return false;
  const int64_t positions = kernels::positionsOf(xt);
  if (positions <= 0) return false;
  float* y = kernels::floatsOf(yt, positions * cout);
  if (!y) return false;
  const uint8_t* src = xt->byteData;
  // With equal channel counts the output keeps the interleaving of the input, so the whole image
  // is one flat run of values.
  if (!withFill) {
    normalizeInterleaved(src, y, positions * cin, cin, mean, scale);
    return true;
  }
  const __m128 vm = _mm_setr_ps(mean[0], mean[1], mean[2], 0.f);
  const __m128 vs = _mm_setr_ps(scale[0], scale[1], scale[2], 0.f);
  const __m128 fillLane = _mm_setr_ps(0.f, 0.f, 0.f, fillValue);
  // The mask clears lane 3 of the result, and fillLane is zero in the other three lanes, so the OR
  // below joins the two without altering the bits of either.
  const __m128 keep3 = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  for (int64_t p = 0; p < positions; ++p) {
    const uint8_t* px = src + 3 * p;
    // The three bytes are read one by one: a four-byte load would run past the end of the input at
    // the last pixel.
    const __m128 f = _mm_setr_ps(px[0], px[1], px[2], 0.f);
    const __m128 v = _mm_mul_ps(_mm_sub_ps(f, vm), vs);
    _mm_storeu_ps(y + 4 * p, _mm_or_ps(_mm_and_ps(v, keep3), fillLane));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Batchnorm

bool Batchnorm::forward(core::RunEnv&) {
  // Every processor route runs the same SSE loop.
  return compute();
}

// Folds (x - mean) / s * weight + bias into x * factor + offset, with s = sqrt(variance +
// epsilon). For weight 2, bias 1, mean 3 and s = 2, the factor is 1 and the offset -2, so x = 5
// gives 3 either way. Fills just the first `channels` entries of both arrays.
bool Batchnorm::factors(int64_t channels, float* factor, float* offset) {
  if (!weight || !bias || !runningMean || !runningVar || channels <= 0) return false;
  const float* w = kernels::floatsOf(weight, channels);
  const float* b = kernels::floatsOf(bias, channels);
  const float* m = kernels::floatsOf(runningMean, channels);
  const float* v = kernels::floatsOf(runningVar, channels);
  if (!w || !b || !m || !v) return false;
  for (int64_t k = 0; k < channels; ++k) {
    const float s = std::sqrt(v[k] + epsilon);
    factor[k] = w[k] / s;
    offset[k] = b[k] - (m[k] * w[k]) / s;
  }
  return true;
}

bool Batchnorm::compute() {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0]) return false;
  if (!weight || !bias || !runningMean || !runningVar) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int64_t channels = xt->c;
  const int64_t positions = kernels::positionsOf(xt);
  if (channels <= 0 || positions <= 0) return false;
  if (yt->c != xt->c || !kernels::sameSpatial(xt, yt)) return false;
  const int64_t total = positions * channels;
  const float* x = kernels::floatsOf(xt, total);
  float* y = kernels::floatsOf(yt, total);
  if (!x || !y) return false;
  // Both loops below step through x as packed pixels, `channels` values apart, which does not hold
  // for an input that is itself a slice.
  if (xt->viewOf) return false;
  if (yt->viewOf) {
    // The output is a slice of a concatenation's channels: pixel by pixel,
    // each value x * factor + offset as below.
    float* factor = allocFloats(channels);
    float* offset = allocFloats(channels);
    // The short circuit keeps factors from writing through a null array; each outcome then reaches
    // the two frees below.
    const bool ok = factor && offset && factors(channels, factor, offset);
    if (ok) {
      // Input pixels are `channels` apart but output pixels a full stride apart, and the values
      // between belong to the other inputs of the concatenation.
      const int64_t step = yt->stride();
      for (int64_t p = 0; p < positions; ++p) {
        const float* xp = x + p * channels;
        float* yp = y + p * step;
        int64_t k = 0;
        for (; k + 4 <= channels; k += 4) {
          _mm_storeu_ps(yp + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(xp + k), _mm_load_ps(factor + k)),
                                           _mm_load_ps(offset + k)));
        }
        // The last one to three channels go one at a time, since a four-wide store would overwrite
        // the neighbouring slice's channels.
        for (; k < channels; ++k) yp[k] = xp[k] * factor[k] + offset[k];
      }
    }
    alignedFree(factor);
    alignedFree(offset);
    return ok;
  }

  // The factors repeat with the channel count; laid out over a period that
  // is also a multiple of 4, the pixels become one flat vector loop.
  const int64_t period = channels % 4 == 0 ? channels : (channels % 2 == 0 ? 2 * channels : 4 * channels);
  // Six channels give a period of 12, three also give 12, and eight stay at 8.
  float* factor = allocFloats(period);
  float* offset = allocFloats(period);
  if (!factor || !offset) {
    alignedFree(factor);
    alignedFree(offset);
    return false;
  }
  if (!factors(channels, factor, offset)) {
    alignedFree(factor);
    alignedFree(offset);
    return false;
  }
  // Copies forward from entries already filled, so one pass is enough even for four repeats: with
  // 3 channels, entry 6 comes from entry 3, which came from entry 0.
  for (int64_t k = channels; k < period; ++k) {
    factor[k] = factor[k - channels];
    offset[k] = offset[k - channels];
  }
  int64_t i = 0;
  if (period <= total) {
    for (; i + period <= total; i += period) {
      for (int64_t j = 0; j < period; j += 4) {
        const __m128 xv = _mm_loadu_ps(x + i + j);
        // The aligned loads rely on j being a multiple of 4 within the allocated arrays; x and y
        // are accessed unaligned.
        _mm_storeu_ps(y + i + j, _mm_add_ps(_mm_mul_ps(xv, _mm_load_ps(factor + j)), _mm_load_ps(offset + j)));
      }
    }
  }
  // Takes the pixels after the last whole period, or the whole image if it is shorter than one.
  // Five pixels of 6 channels make 30 values: 24 above, 6 here.
  for (; i < total; ++i) {
    const int64_t j = i % period;
    y[i] = x[i] * factor[j] + offset[j];
  }
  alignedFree(factor);
  alignedFree(offset);
  return true;
}

// ---------------------------------------------------------------------------
// Softmax

bool Softmax::forward(core::RunEnv&) {
  return compute();
}

// Subtracting each pixel's maximum before the exponential leaves the ratios unchanged, but makes
// the largest term 1, so finite inputs neither overflow nor give a zero sum. Inputs 1000 and 1001
// become exp(-1) and 1, giving about 0.269 and 0.731.
bool Softmax::compute() {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0]) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int64_t c = xt->c;
  const int64_t positions = kernels::positionsOf(xt);
  if (c <= 0 || positions <= 0 || yt->c != xt->c || !kernels::sameSpatial(xt, yt)) return false;
  const float* x = kernels::floatsOf(xt, positions * c);
  float* y = kernels::floatsOf(yt, positions * c);
  if (!x || !y) return false;
  for (int64_t p = 0; p < positions; ++p) {
    const float* xp = x + p * c;
    float* yp = y + p * c;
    if (c == 3) {
      const float x0 = xp[0], x1 = xp[1], x2 = xp[2];
      float m = x0 > x1 ? x0 : x1;
      if (x2 > m) m = x2;
      const float e0 = std::exp(x0 - m), e1 = std::exp(x1 - m), e2 = std::exp(x2 - m);
      // The order of this sum and the multiplication by a reciprocal affect the last bits of the
      // result; the general branch divides instead.
      const float r = 1.f / ((e1 + e0) + e2);
      yp[0] = r * e0;
      yp[1] = r * e1;
      yp[2] = r * e2;
    } else if (c == 2) {
      const float x0 = xp[0], x1 = xp[1];
      const float m = x0 > x1 ? x0 : x1;
      const float e0 = std::exp(x0 - m), e1 = std::exp(x1 - m);
      const float r = 1.f / (e1 + e0);
      yp[0] = r * e0;
      yp[1] = r * e1;
    } else {
      float m = xp[0];
      for (int64_t k = 1; k < c; ++k) m = xp[k] > m ? xp[k] : m;
      float s = 0.f;
      for (int64_t k = 0; k < c; ++k) {
        const float e = std::exp(xp[k] - m);
        // The output holds the unscaled exponentials until the sum is complete, hence the second
        // pass. A single channel ends as 1.
        yp[k] = e;
        s += e;
      }
      for (int64_t k = 0; k < c; ++k) yp[k] = yp[k] / s;
    }
  }
  return true;
}

}  // namespace simd
