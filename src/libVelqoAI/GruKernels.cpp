// Forward of "GRU": a single-direction gated recurrent unit over the input
// sequence, gate blocks in the order z (update), r (reset), n (new).
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "ConvLayers.h"
#include "common/CpuInfo.h"

namespace simd {

namespace {

// Multiplies n rows of k values by x. Rows shorter than S are summed in order from the bias.
// Longer rows add the bias to lane 0, then the other lanes, then the leftover products: for k = 10
// and S = 4 the lanes hold 0 to 7, and 8 and 9 come last. Reordering these sums can change the
// last bits.
template <int NV>
void matVecLanes(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out) {
  constexpr int64_t S = 4 * NV;
  const int64_t full = k - k % S;
  for (int64_t j = 0; j < n; ++j) {
    const float* row = m + j * k;
    const float b = bias ? bias[j] : 0.f;
    float r;
    if (k < S) {
      r = b;
      for (int64_t c = 0; c < k; ++c) {
        const float p = row[c] * x[c];
        r = r + p;
      }
      out[j] = r;
      continue;
    }
    __m128 acc[NV];
    for (int q = 0; q < NV; ++q) acc[q] = _mm_setzero_ps();
    for (int64_t c = 0; c < full; c += S) {
      for (int q = 0; q < NV; ++q) {
        acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(_mm_loadu_ps(row + c + 4 * q), _mm_loadu_ps(x + c + 4 * q)));
      }
    }
    float lanes[S];
    for (int q = 0; q < NV; ++q) _mm_storeu_ps(lanes + 4 * q, acc[q]);
    r = lanes[0] + b;
    for (int l = 1; l < S; ++l) r = r + lanes[l];
    for (int64_t c = full; c < k; ++c) {
      const float p = row[c] * x[c];
      r = r + p;
    }
    out[j] = r;
  }
}

}  // namespace

void gruMatVec4(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out) {
  matVecLanes<1>(m, x, bias, k, n, out);
}

void gruMatVec8(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out) {
  matVecLanes<2>(m, x, bias, k, n, out);
}

float gruHardSigmoid(float v) {
  if (v < -2.5f) return 0.f;
  if (v > 2.5f) return 1.f;
  const float t = v * 0.2f;
  return t + 0.5f;
}

float gruSigmoid(float v) {
  // For a strongly negative v, such as -100, the float exponential overflows to infinity and the
  // division then yields 0, so no clamp is needed.
  const float e = std::exp(-v);
  return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}

// Approximates tanh by an odd polynomial divided by an even one, both evaluated in powers of v *
// v. For v = 1 this is 152839 / 200683, about 0.7616. The denominator is never below 135135, so it
// cannot divide by zero.
float gruTanh(float v) {
  if (v > 5.f) return 1.f;
  if (v <= -5.f) return -1.f;
  const float s = v * v;
  float num = s + 378.f;
  num = num * s;
  num = num + 17325.f;
  num = num * s;
  num = num + 135135.f;
  num = v * num;
  float den = 28.f * s;
  den = den + 3150.f;
  den = den * s;
  den = den + 62370.f;
  den = den * s;
  den = den + 135135.f;
  return num / den;
}

bool GRU::forward(core::RunEnv& env) {
  // Half precision forces the eight-lane route even when the processor has AVX and FMA.
  const bool avx = !env.halfPrecision && cpuHasAvxFma();
  return avx ? runAvx(env.gruMode) : runSse(env.gruMode);
}

bool GRU::runAvx(int32_t mode) { return run(mode, true); }
bool GRU::runSse(int32_t mode) { return run(mode, false); }

// Advances h by one time step in place. xw receives the input projections, hr those of the state
// and g the gates, each as three blocks of H values. Nothing is checked here, so run must have
// verified all sizes first.
void GRU::step(const float* x, float* h, int32_t mode, bool avxOrder) {
  auto matVec = avxOrder ? &gruMatVec4 : &gruMatVec8;
  const int64_t H = hiddenSize;
  const int64_t I = inputs[0]->c;
  const float* W = inputWeights->floatData;
  const float* R = recurrentWeights->floatData;
  const float* Wb = gateBiases->floatData;
  // The bias tensor holds 3 * H biases for the input followed by 3 * H for the state.
  const float* Rb = Wb + 3 * H;
  float* xw = inputProjections();
  float* hr = hiddenProjections();
  float* g = gateValues();
  auto gate = [&](float v) { return hardSigmoidGates ? gruHardSigmoid(v) : gruSigmoid(v); };
  matVec(W, x, Wb, I, 3 * H, xw);
  // Only the z and r blocks are projected here; the n block is handled below, where r may be
  // needed first. Mode 2 skips this and uses what hr already holds, such as the projections left
  // by a mode 1 run.
  if (mode != 2) matVec(R, h, Rb, H, 2 * H, hr);
  for (int64_t j = 0; j < 2 * H; ++j) g[j] = gate(xw[j] + hr[j]);
  const float* r = g + H;
  float* gn = g + 2 * H;
  // This variant applies r after the recurrent product. The other one resets the state first and
  // multiplies afterwards, so its product cannot be prepared before r is known.
  if (gruVariant) {
    if (mode != 2) matVec(R + 2 * H * H, h, Rb + 2 * H, H, H, hr + 2 * H);
    for (int64_t j = 0; j < H; ++j) {
      const float t = hr[2 * H + j] * r[j];
      gn[j] = t + xw[2 * H + j];
    }
  } else {
    // The third block of hr serves as scratch for the reset state, which the following product
    // reads while it writes to gn.
    for (int64_t j = 0; j < H; ++j) hr[2 * H + j] = r[j] * h[j];
    matVec(R + 2 * H * H, hr + 2 * H, Rb + 2 * H, H, H, gn);
    for (int64_t j = 0; j < H; ++j) gn[j] = xw[2 * H + j] + gn[j];
  }
  // Blends the new value with the old state, where z is the share that is kept. With z = 0.25, n =
  // 0.8 and h[j] = 0.4 the result is 0.6 + 0.1 = 0.7. Overwriting h is possible only now that all
  // products using the old state are done.
  for (int64_t j = 0; j < H; ++j) {
    const float n = gruTanh(gn[j]);
    const float z = g[j];
    const float a = (1.f - z) * n;
    const float b = z * h[j];
    h[j] = a + b;
  }
}

// Mode 0 runs the whole sequence, mode 1 only fills the state projections, and mode 2 runs the
// sequence on projections that are already there.
bool GRU::run(int32_t mode, bool avxOrder) {
  if (inputs.size() < 2 || outputs.size() < 2 || !inputs[0] || !inputs[1] || !outputs[0]) return false;
  if (!inputWeights || !recurrentWeights || !gateBiases || hiddenSize < 1) return false;
  if (!gateBuffer || !recurrentBuffer || !stateBuffer) return false;
  const int64_t H = hiddenSize;
  Tensor* xt = inputs[0];
  Tensor* st = inputs[1];
  Tensor* yt = outputs[0];
  const int64_t I = xt->c;
  const int64_t T = yt->w;
  // Sizes the step reads; the weights are read in their stored order.
  if (I < 1 || T < 1 || st->elementCount() < H || yt->elementCount() < (sequenceOutput ? T * H : H) ||
      xt->elementCount() < T * I || inputWeights->elementCount() < 3 * H * I ||
      recurrentWeights->elementCount() < 3 * H * H || gateBiases->elementCount() < 6 * H) {
    return false;
  }
  if (!inputWeights->floatData || !recurrentWeights->floatData || !gateBiases->floatData) return false;
  const float* x = xt->data(kLayoutNHWC);
  // The state is updated in the second input's data, so that tensor's starting values do not
  // survive a run of the sequence.
  float* h = st->data(kLayoutNHWC);
  float* y = yt->data(kLayoutNHWC);
  if (!x || !h || !y || y == h || y == x) return false;
  const size_t bytes = sizeof(float) * static_cast<size_t>(3 * H);
  std::memset(inputProjections(), 0, bytes);
  std::memset(gateValues(), 0, bytes);
  // Clearing this buffer in mode 2 would wipe the projections that step is about to use.
  if (mode != 2) std::memset(hiddenProjections(), 0, bytes);
  if (mode == 1) {
    (avxOrder ? &gruMatVec4 : &gruMatVec8)(recurrentWeights->floatData, h, gateBiases->floatData + 3 * H, H, 3 * H,
                                           hiddenProjections());
    return true;
  }
  // Any other mode stops here, with the scratch buffers cleared and no output written.
  if (mode != 0 && mode != 2) return true;
  for (int64_t t = 0; t < T; ++t) {
    step(x + t * I, h, mode, avxOrder);
    // h is overwritten by the next step, so a sequence output has to copy it now; otherwise only
    // the last state is copied after the loop.
    if (sequenceOutput) std::memcpy(y + t * H, h, sizeof(float) * static_cast<size_t>(H));
  }
  if (!sequenceOutput) std::memcpy(y, h, sizeof(float) * static_cast<size_t>(H));
  return true;
}

}  // namespace simd
