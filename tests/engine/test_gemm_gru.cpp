// Gemm / MatMul and GRU: the cases of the matrix product with both lane
// orders (replayed bit for bit), the factors alpha and beta, refused
// shapes; the GRU step against a double-precision replay of its
// definition and, bit for bit, against a single-precision replay in every
// mode; its lane orders, variant, gate functions, the rational tanh bit for
// bit, and the state carried between calls.
#include <cmath>

#include "test_conv_support.h"

using namespace convtest;

namespace {

// ------------------------------------------------------------ Gemm

struct GemmRig {
  // The layer gets pointers to both maps, so they are declared before it and outlive it: members
  // are destroyed in reverse order.
  TensorMap blobs, weights;
  std::unique_ptr<simd::Gemm> layer;
  QuietEnv env;
  // Kept as a flag rather than checked in the constructor, so that a test can also expect a
  // refusal.
  bool prepared = false;
  // Builds a one-layer setup: A is the blob x, B the weight w, and the optional bias the weight b.
  // A null bias leaves b out of the record's weight names. The record is filled in before the
  // layer is built from it, and prepare runs last, when the tensors exist.
  GemmRig(const char* type, int32_t aRows, int32_t aCols, int32_t bRows, int32_t bCols, bool transA, bool transB,
          const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>* bias, float alpha = 1.f,
          float beta = 1.f) {
    fillTensor(blobs["x"], 1, 1, aRows, aCols, kLayoutNHWC, a);
    fillTensor(weights["w"], 1, bRows, bCols, 1, kLayoutNCHW, b);  // layout 1: bRows x bCols
    std::vector<std::string> names = {"w"};
    if (bias) {
      fillTensor(weights["b"], 1, 1, 1, int32_t(bias->size()), kLayoutNHWC, *bias);
      names.push_back("b");
    }
    Record r("y", type, {"x", "y"}, names);
    r.setInt(16, transA ? 1 : 0);
    r.setInt(20, transB ? 1 : 0);
    // Only a Gemm record carries the two factors; for a MatMul rig the alpha and beta arguments
    // are ignored.
    if (std::string(type) == "Gemm") {
      r.setFloat(80, alpha);
      r.setFloat(84, beta);
    }
    layer.reset(new simd::Gemm(&r.param, &blobs, &weights));
    prepared = layer->prepare(env);
  }
  std::vector<float> output() { return tensorValues(blobs["y"]); }
};

// The two row-dot orders, written out.
float dotAvxOrder(const float* a, const float* b, int k, float bias) {
  // Below one full group of four there are no lanes: the sum starts from the bias and takes the
  // products in order.
  if (k < 4) {
    float x = bias;
    for (int i = 0; i < k; ++i) x = x + a[i] * b[i];
    return x;
  }
  float lane[4] = {0, 0, 0, 0};
  // Largest multiple of four not above k. For k = 10 it is 8: lane 0 sums products 0 and 4, lane 1
  // sums 1 and 5, and products 8 and 9 are left over.
  const int full = k - k % 4;
  for (int i = 0; i < full; ++i) lane[i % 4] = lane[i % 4] + a[i] * b[i];
  // The leftover products are added onto the bias first, so bias and tail enter the total as one
  // number.
  float x = bias;
  for (int i = full; i < k; ++i) x = x + a[i] * b[i];
  // Float addition is not associative, so this bracketing is part of the expected value: tail plus
  // bias joins lane 0, then lanes 1, 2 and 3 follow. Reordering it would break the exact
  // comparisons below.
  return (((lane[0] + x) + lane[1]) + lane[2]) + lane[3];
}

// Same scheme with eight lanes. For k = 10 each lane holds a single product and two are left over;
// for k = 13 five are left over. Below eight the result equals a plain running sum from the bias.
float dotSseOrder(const float* a, const float* b, int k, float bias) {
  if (k < 8) {
    float x = bias;
    for (int i = 0; i < k; ++i) x = x + a[i] * b[i];
    return x;
  }
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int full = k - k % 8;
  for (int i = 0; i < full; ++i) lane[i % 8] = lane[i % 8] + a[i] * b[i];
  float x = bias;
  for (int i = full; i < k; ++i) x = x + a[i] * b[i];
  float r = lane[0] + x;
  for (int l = 1; l < 8; ++l) r = r + lane[l];
  return r;
}

TEST(Gemm, RowTimesTransposedMatrixInBothLaneOrders) {
  // M = 1, K = 10, N = 3, B transposed (3 x 10).
  const std::vector<float> a = randomFloats(10, 1), b = randomFloats(30, 2), c = randomFloats(3, 3);
  // A new rig for each kernel, so the output of one run cannot stand in for a missing write of the
  // other.
  for (bool avx : {true, false}) {
    GemmRig rig("Gemm", 1, 10, 3, 10, false, true, a, b, &c);
    ASSERT_TRUE(rig.prepared);
    ASSERT_TRUE(avx ? rig.layer->runAvx() : rig.layer->runSse());
    const std::vector<float> y = rig.output();
    ASSERT_EQ(y.size(), 3u);
    for (int n = 0; n < 3; ++n) {
      // With B transposed, each output is the dot product of one stored row of B with A, so row n
      // starts at b[n * 10]. Swapping the factors of a product does not change its bits; only the
      // order of the additions matters.
      const float want = avx ? dotAvxOrder(&b[n * 10], a.data(), 10, c[n]) : dotSseOrder(&b[n * 10], a.data(), 10, c[n]);
      EXPECT_EQ(y[n], want) << (avx ? "runAvx " : "runSse ") << n;
      EXPECT_NEAR(y[n], want, 1e-5);
    }
  }
}

// Covers the two ways the product collapses to a vector. With N = 1 the rows of A are contiguous
// and the lane-order helpers apply; with M = 1 and B not transposed the reference walks down the
// columns of B instead.
TEST(Gemm, MatrixTimesColumnAndVectorTimesMatrix) {
  // N = 1, A not transposed, 5 rows of 13: Y[i] = A[i] . B + C[i].
  const std::vector<float> a = randomFloats(65, 4), b = randomFloats(13, 5), c = randomFloats(5, 6);
  for (bool avx : {true, false}) {
    GemmRig rig("Gemm", 5, 13, 13, 1, false, false, a, b, &c);
    ASSERT_TRUE(rig.prepared);
    ASSERT_TRUE(avx ? rig.layer->runAvx() : rig.layer->runSse());
    const std::vector<float> y = rig.output();
    ASSERT_EQ(y.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(y[i], avx ? dotAvxOrder(&a[i * 13], b.data(), 13, c[i]) : dotSseOrder(&a[i * 13], b.data(), 13, c[i]));
    }
  }
  // M = 1 without transposition: Y[n] = sum_k A[k] B[k][n] + C[n], k
  // ascending, the same on both kernels (8 or 16 outputs per step and the
  // rest one at a time).
  const int K = 7, N = 37;
  // N = 37 is 4 * 8 + 5 and also 2 * 16 + 5, so with either step width five outputs remain for the
  // one-at-a-time part.
  const std::vector<float> v = randomFloats(K, 7), m = randomFloats(K * N, 8), bias = randomFloats(N, 9);
  std::vector<float> want(N);
  for (int n = 0; n < N; ++n) {
    // The sum starts from the bias instead of adding it at the end; the bitwise comparison depends
    // on that.
    float s = bias[n];
    // Consecutive k are N floats apart, because m is stored row by row.
    for (int k = 0; k < K; ++k) s = s + v[k] * m[k * N + n];
    want[n] = s;
  }
  for (bool avx : {true, false}) {
    GemmRig rig("MatMul", 1, K, K, N, false, false, v, m, &bias);
    ASSERT_TRUE(rig.prepared);
    ASSERT_TRUE(avx ? rig.layer->runAvx() : rig.layer->runSse());
    EXPECT_TRUE(bitEqual(rig.output(), want)) << (avx ? "runAvx" : "runSse");
  }
}

TEST(Gemm, AlphaAndBetaScaleProductAndBias) {
  const std::vector<float> a = randomFloats(12, 10), b = randomFloats(36, 11), c = randomFloats(3, 12);
  GemmRig rig("Gemm", 1, 12, 3, 12, false, true, a, b, &c, 2.f, -0.5f);
  ASSERT_TRUE(rig.prepared);
  QuietEnv env;
  // Goes through forward, not a named kernel, so the test assumes no lane order and compares with
  // a tolerance.
  ASSERT_TRUE(rig.layer->forward(env));
  const std::vector<float> y = rig.output();
  for (int n = 0; n < 3; ++n) {
    double dot = 0;
    // Summed in double so that the reference adds practically no rounding error of its own.
    for (int k = 0; k < 12; ++k) dot += double(a[k]) * b[n * 12 + k];
    EXPECT_NEAR(y[n], 2.0 * dot - 0.5 * c[n], 1e-5) << n;
  }
  // A record with factors 0 gives 0 (ONNX semantics); a MatMul record has
  // no factors.
  GemmRig zero("Gemm", 1, 12, 3, 12, false, true, a, b, &c, 0.f, 0.f);
  ASSERT_TRUE(zero.layer->forward(env));
  // Comparing with == lets a negative zero pass, which a factor of 0 times a negative number can
  // produce.
  for (float v : zero.output()) EXPECT_EQ(v, 0.f);
}

TEST(Gemm, NoBiasAddsZeroAndTwoSidedShapesAreRefused) {
  const std::vector<float> a = randomFloats(10, 13), b = randomFloats(30, 14);
  GemmRig rig("Gemm", 1, 10, 3, 10, false, true, a, b, nullptr);
  ASSERT_TRUE(rig.prepared);
  ASSERT_TRUE(rig.layer->runAvx());
  // With no bias weight the expected sum starts from 0.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(rig.output()[n], dotAvxOrder(&b[n * 10], a.data(), 10, 0.f));
  // A of 2 rows and B of 2 columns: M > 1 and N > 1.
  GemmRig two("Gemm", 2, 3, 3, 2, false, false, randomFloats(6, 15), randomFloats(6, 16), nullptr);
  // Neither side is a single row or column, so prepare has to refuse this shape.
  EXPECT_FALSE(two.prepared);
  // The output is sized and filled by hand, since prepare refused; any write by a kernel would
  // then disturb the nines.
  fillTensor(two.blobs["y"], 1, 1, 1, 4, kLayoutNHWC, std::vector<float>(4, 9.f));
  // Both kernels must refuse on their own too, even when called directly after a failed prepare.
  EXPECT_FALSE(two.layer->runAvx());
  EXPECT_FALSE(two.layer->runSse());
  for (float v : two.output()) EXPECT_EQ(v, 9.f);
}

// ------------------------------------------------------------ GRU

// One row of the GRU matrix-vector kernels: `lanes` lane sums over the first
// lanes * floor(k / lanes) columns, folded as ((lane0 + bias) + lane1) + ...,
// then the other columns in order; below `lanes` columns, bias plus every
// product in order.
float gruRow(const float* row, const float* x, int64_t k, float bias, int lanes) {
  if (k < lanes) {
    float r = bias;
    for (int64_t c = 0; c < k; ++c) r = r + row[c] * x[c];
    return r;
  }
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int64_t full = k - k % lanes;
  for (int64_t c = 0; c < full; ++c) lane[c % lanes] = lane[c % lanes] + row[c] * x[c];
  float r = lane[0] + bias;
  for (int l = 1; l < lanes; ++l) r = r + lane[l];
  for (int64_t c = full; c < k; ++c) r = r + row[c] * x[c];
  return r;
}

// The constants of the rational tanh, in the order they appear:
// v * (((s + a) * s + b) * s + c) / (((d * s + e) * s + f) * s + g).
struct TanhConstants {
  float a = 378.f, b = 17325.f, c = 135135.f, d = 28.f, e = 3150.f, f = 62370.f, g = 135135.f;
};

// The rational tanh, each operation in single precision in the order written.
float rationalTanh(float v, const TanhConstants& k = TanhConstants()) {
  if (v > 5.f) return 1.f;
  if (v <= -5.f) return -1.f;
  const float s = v * v;
  const float num = v * (((s + k.a) * s + k.b) * s + k.c);
  const float den = ((k.d * s + k.e) * s + k.f) * s + k.g;
  return num / den;
}

uint32_t floatBitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float gateHard(float v) {
  if (v < -2.5f) return 0.f;
  if (v > 2.5f) return 1.f;
  return v * 0.2f + 0.5f;
}

// exp in single precision, then 1 / (e + 1) in double, rounded to single.
float gateSigmoid(float v) {
  const float e = std::exp(-v);
  return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}

// The GRU written out in single precision, carrying the hidden state and the
// hidden projections hr from one call to the next as the layer does.
struct GruReplay {
  int32_t H, I;
  const std::vector<float>& W;
  const std::vector<float>& R;
  const std::vector<float>& B;
  bool hard, variant;
  int lanes;  // 4: runAvx, 8: runSse
  std::vector<float> h, hr;

  GruReplay(int32_t hidden, int32_t inputSize, const std::vector<float>& w, const std::vector<float>& r,
            const std::vector<float>& b, bool hardGates, bool linearBeforeReset, int laneCount)
      : H(hidden), I(inputSize), W(w), R(r), B(b), hard(hardGates), variant(linearBeforeReset), lanes(laneCount),
        h(size_t(hidden), 0.f), hr(size_t(3) * hidden, 0.f) {}

  void matVec(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out) const {
    for (int64_t j = 0; j < n; ++j) out[j] = gruRow(m + j * k, x, k, bias[j], lanes);
  }
  float gate(float v) const { return hard ? gateHard(v) : gateSigmoid(v); }

  // One step on input x; `reuse` (mode 2) keeps the hidden projections.
  void step(const float* x, bool reuse) {
    const float* Rb = B.data() + 3 * H;
    const size_t n = static_cast<size_t>(H);
    std::vector<float> xw(3 * n), z(n), r(n), gn(n);
    matVec(W.data(), x, B.data(), I, 3 * H, xw.data());
    if (!reuse) matVec(R.data(), h.data(), Rb, H, 2 * H, hr.data());
    for (int32_t j = 0; j < H; ++j) {
      z[j] = gate(xw[j] + hr[j]);
      r[j] = gate(xw[H + j] + hr[H + j]);
    }
    if (variant) {
      if (!reuse) matVec(R.data() + size_t(2) * H * H, h.data(), Rb + 2 * H, H, H, hr.data() + 2 * H);
      for (int32_t j = 0; j < H; ++j) gn[j] = hr[2 * H + j] * r[j] + xw[2 * H + j];
    } else {
      for (int32_t j = 0; j < H; ++j) hr[2 * H + j] = r[j] * h[j];
      matVec(R.data() + size_t(2) * H * H, hr.data() + 2 * H, Rb + 2 * H, H, H, gn.data());
      for (int32_t j = 0; j < H; ++j) gn[j] = xw[2 * H + j] + gn[j];
    }
    for (int32_t j = 0; j < H; ++j) {
      const float t = rationalTanh(gn[j]);
      h[j] = (1.f - z[j]) * t + z[j] * h[j];
    }
  }

  // One forward call in `mode` over T inputs; returns the T rows of states.
  std::vector<float> call(int32_t mode, const std::vector<float>& x, int32_t T) {
    std::vector<float> rows;
    if (mode != 2) std::fill(hr.begin(), hr.end(), 0.f);
    if (mode == 1) {
      matVec(R.data(), h.data(), B.data() + 3 * H, H, 3 * H, hr.data());
      return rows;
    }
    for (int32_t t = 0; t < T; ++t) {
      step(&x[size_t(t) * I], mode == 2);
      rows.insert(rows.end(), h.begin(), h.end());
    }
    return rows;
  }
};

struct GruRig {
  TensorMap blobs, weights;
  std::unique_ptr<simd::GRU> layer;
  QuietEnv env;
  int32_t H, I, T;
  // Plain copies of what went into the tensors, read by reference(). Changing them later does not
  // change what the layer sees.
  std::vector<float> x, W, R, B;
  bool prepared = false;
  GruRig(int32_t hidden, int32_t inputSize, int32_t steps, bool sequence, bool hard, bool variant, uint32_t seed)
      : H(hidden), I(inputSize), T(steps) {
    x = randomFloats(size_t(T) * I, seed, -2.f, 2.f);
    // Three blocks of H rows, used by reference() in the order update gate, reset gate, candidate;
    // R has the same block order.
    W = randomFloats(size_t(3) * H * I, seed + 1);
    R = randomFloats(size_t(3) * H * H, seed + 2);
    // The first 3H values are added to the input projections, the last 3H to the state
    // projections.
    B = randomFloats(size_t(6) * H, seed + 3);
    fillTensor(blobs["x"], 1, 1, T, I, kLayoutNHWC, x);
    fillTensor(weights["wi"], 1, 1, 1, int32_t(W.size()), kLayoutNHWC, W);
    fillTensor(weights["wr"], 1, 1, 1, int32_t(R.size()), kLayoutNHWC, R);
    fillTensor(weights["wb"], 1, 1, 1, int32_t(B.size()), kLayoutNHWC, B);
    // The third blob, s, holds the state that the layer reads and updates.
    Record r("y", "GRU", {"x", "y", "s"}, {"wi", "wr", "wb"});
    r.setInt(16, H);
    r.setInt(20, sequence ? 1 : 0);
    r.setInt(24, hard ? 1 : 0);
    r.setInt(28, variant ? 1 : 0);
    layer.reset(new simd::GRU(&r.param, &blobs, &weights));
    prepared = layer->prepare(env);
  }
  std::vector<float> state() { return tensorValues(blobs["s"]); }
  std::vector<float> output() { return tensorValues(blobs["y"]); }

  // The definition in double precision (gates as the engine's functions).
  std::vector<double> reference(std::vector<double> h, bool hard, bool variant, std::vector<double>* rows) const {
    // The hard gate calls the engine's own function, so its values are not checked independently
    // here; GateFunctions pins them. The soft gate is computed from the exact formula.
    auto gate = [&](double v) { return hard ? double(simd::gruHardSigmoid(float(v))) : 1.0 / (1.0 + std::exp(-v)); };
    for (int32_t t = 0; t < T; ++t) {
      std::vector<double> xw(3 * H), hr(3 * H);
      // j runs over all three blocks at once. For H = 6, rows 0 to 5 serve the update gate, 6 to
      // 11 the reset gate and 12 to 17 the candidate.
      for (int32_t j = 0; j < 3 * H; ++j) {
        xw[j] = B[j];
        for (int32_t c = 0; c < I; ++c) xw[j] += double(W[size_t(j) * I + c]) * x[size_t(t) * I + c];
        hr[j] = B[3 * H + j];
        for (int32_t c = 0; c < H; ++c) hr[j] += double(R[size_t(j) * H + c]) * h[c];
      }
      std::vector<double> nh(H);
      for (int32_t j = 0; j < H; ++j) {
        const double z = gate(xw[j] + hr[j]), r = gate(xw[H + j] + hr[H + j]);
        double gn;
        // The variant applies the reset gate after the matrix product, so the gate also scales the
        // recurrent bias already contained in hr. The other form gates the old state before
        // multiplying by R and adds that bias unscaled.
        if (variant) {
          gn = hr[2 * H + j] * r + xw[2 * H + j];
        } else {
          gn = B[3 * H + 2 * H + j];
          for (int32_t c = 0; c < H; ++c) {
            // The gate belongs to column c, the state element being read, not to the output row j.
            const double rc = gate(xw[H + c] + hr[H + c]);
            gn += double(R[size_t(2 * H + j) * H + c]) * rc * h[c];
          }
          gn += xw[2 * H + j];
        }
        // z is the share of the old state that is kept: z = 1 leaves h[j] unchanged and z = 0
        // takes the candidate alone.
        nh[j] = (1 - z) * std::tanh(gn) + z * h[j];
      }
      // Replaced only after the whole row is done, because every nh[j] reads the complete old
      // state.
      h = nh;
      if (rows) rows->insert(rows->end(), h.begin(), h.end());
    }
    return h;
  }
};

TEST(Gru, SequenceOutputHoldsTheStateAfterEachStep) {
  for (bool variant : {false, true}) {
    for (bool hard : {false, true}) {
      for (bool avx : {true, false}) {
        GruRig rig(6, 5, 3, true, hard, variant, 20);
        ASSERT_TRUE(rig.prepared);
        ASSERT_TRUE(avx ? rig.layer->runAvx(0) : rig.layer->runSse(0));
        std::vector<double> rows;
        // The reference starts from zeros, so this also requires a freshly prepared layer to hold
        // a zero state.
        const std::vector<double> last = rig.reference(std::vector<double>(6, 0.0), hard, variant, &rows);
        const std::vector<float> y = rig.output(), h = rig.state();
        ASSERT_EQ(y.size(), 18u);
        // The tanh approximation differs from tanh by up to about 1e-4.
        for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], rows[i], 5e-4) << i;
        for (int j = 0; j < 6; ++j) {
          // Row 2 starts at 2 * 6 = 12. The state and the last output row must be identical, hence
          // no tolerance here.
          EXPECT_EQ(h[j], y[12 + j]);
          EXPECT_NEAR(h[j], last[j], 5e-4);
        }
      }
    }
  }
}

TEST(Gru, FinalStateOnlyAndStateCarriedBetweenCalls) {
  GruRig once(5, 4, 2, false, false, false, 40);
  ASSERT_TRUE(once.prepared);
  ASSERT_TRUE(once.layer->runAvx(0));
  const std::vector<float> y = once.output(), h = once.state();
  // The output keeps the sequence's shape; only its first row is written.
  ASSERT_EQ(y.size(), 10u);
  EXPECT_TRUE(bitEqual(std::vector<float>(y.begin(), y.begin() + 5), h));
  // Relies on the rows that are not written reading as zero in a new output.
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(y[i], 0.f);
  // The same two steps as two calls of one step each.
  GruRig first(5, 4, 1, false, false, false, 40);
  // Same weights, sequence split in two halves.
  first.W = once.W;
  // With four inputs per step, the first four floats are step 0 and the rest step 1.
  std::vector<float> x0(once.x.begin(), once.x.begin() + 4), x1(once.x.begin() + 4, once.x.end());
  std::copy(x0.begin(), x0.end(), first.blobs["x"].floatData);
  // The layer reads the tensors, not the rig's vectors, so the weights are copied into the tensors
  // themselves.
  std::copy(once.W.begin(), once.W.end(), first.weights["wi"].floatData);
  std::copy(once.R.begin(), once.R.end(), first.weights["wr"].floatData);
  std::copy(once.B.begin(), once.B.end(), first.weights["wb"].floatData);
  ASSERT_TRUE(first.prepared);
  ASSERT_TRUE(first.layer->runAvx(0));
  // Only the input is replaced. The state blob keeps what the first call left, and the second call
  // has to continue from it.
  std::copy(x1.begin(), x1.end(), first.blobs["x"].floatData);
  ASSERT_TRUE(first.layer->runAvx(0));
  EXPECT_TRUE(bitEqual(first.state(), h));
}

TEST(Gru, MatVecLaneOrders) {
  // Hidden size 5 with gruMatVec4: columns 0 to 3 through the lanes, column
  // 4 added last; gruMatVec8 with 11 columns likewise.
  const std::vector<float> m = randomFloats(3 * 11, 50), x = randomFloats(11, 51), b = randomFloats(3, 52);
  for (int k : {3, 5, 11}) {
    float o4[3], o8[3];
    simd::gruMatVec4(m.data(), x.data(), b.data(), k, 3, o4);
    simd::gruMatVec8(m.data(), x.data(), b.data(), k, 3, o8);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(o4[j], gruRow(&m[j * k], x.data(), k, b[j], 4)) << k << " " << j;
      EXPECT_EQ(o8[j], gruRow(&m[j * k], x.data(), k, b[j], 8)) << k << " " << j;
    }
  }
}

TEST(Gru, GateFunctions) {
  EXPECT_EQ(simd::gruHardSigmoid(2.5f), 1.0f);
  EXPECT_EQ(simd::gruHardSigmoid(3.f), 1.f);
  EXPECT_EQ(simd::gruHardSigmoid(-3.f), 0.f);
  EXPECT_EQ(simd::gruHardSigmoid(0.f), 0.5f);
  EXPECT_EQ(simd::gruTanh(6.f), 1.f);
  EXPECT_EQ(simd::gruTanh(-5.f), -1.f);
  EXPECT_EQ(simd::gruTanh(0.f), 0.f);
  EXPECT_NEAR(simd::gruSigmoid(0.f), 0.5f, 0.f);
  // The rational form stays close to tanh over (-5, 5]; it passes 1 in
  // magnitude by about 1e-5 just below 5, where it is taken as it is.
  for (float v = -5.f; v <= 5.f; v += 1.f / 1024) EXPECT_NEAR(simd::gruTanh(v), std::tanh(v), 2e-4) << v;
  EXPECT_GT(simd::gruTanh(4.99f), 1.f);
}

// The rational tanh replayed bit for bit over (-5, 5], on points where any of
// its constants one off shows.
TEST(Gru, TanhIsTheRationalFormBitForBit) {
  std::vector<float> points;
  for (int i = -1279; i <= 1280; ++i) points.push_back(static_cast<float>(i) / 256.f);  // -5 < v <= 5
  for (float v : {1e-3f, -0.3f, 0.7f, 1.1f, -2.2f, 3.3f, -4.4f, 4.9f}) points.push_back(v);
  float TanhConstants::*fields[] = {&TanhConstants::a, &TanhConstants::b, &TanhConstants::c, &TanhConstants::d,
                                    &TanhConstants::e, &TanhConstants::f, &TanhConstants::g};
  for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
    for (float delta : {-1.f, 1.f}) {
      TanhConstants changed;
      changed.*fields[f] += delta;
      int differing = 0;
      for (float v : points) differing += floatBitsOf(rationalTanh(v, changed)) != floatBitsOf(rationalTanh(v));
      ASSERT_GT(differing, 0) << "constant " << f << " changed by " << delta << " is not told apart";
    }
  }
  for (float v : points) {
    ASSERT_EQ(floatBitsOf(simd::gruTanh(v)), floatBitsOf(rationalTanh(v)))
        << "tanh(" << v << ") = " << simd::gruTanh(v) << ", the rational form gives " << rationalTanh(v);
  }
  // Outside (-5, 5] the limits.
  for (float v : {5.0001f, 6.f, 1e30f}) EXPECT_EQ(simd::gruTanh(v), 1.f) << v;
  for (float v : {-5.f, -6.f, -1e30f}) EXPECT_EQ(simd::gruTanh(v), -1.f) << v;
}

// Whole forward calls in every mode sequence, replayed bit for bit in single
// precision: mode 0 recomputes the hidden projections at every step, mode 1
// only computes them, mode 2 steps on the projections a previous call left.
TEST(Gru, StepsInEveryModeMatchASinglePrecisionReplay) {
  struct Calls {
    const char* what;
    std::vector<int32_t> modes;
  };
  const Calls sequences[] = {
      {"normal", {0}},
      {"normal twice", {0, 0}},
      {"projection, then reuse", {1, 2}},
      {"normal, then reuse twice", {0, 2, 2}},
  };
  const int32_t H = 9, I = 5, T = 3;
  for (const Calls& seq : sequences) {
    for (bool variant : {false, true}) {
      for (bool hard : {false, true}) {
        for (bool avx : {true, false}) {
          GruRig rig(H, I, T, true, hard, variant, 90);
          ASSERT_TRUE(rig.prepared);
          GruReplay replay(H, I, rig.W, rig.R, rig.B, hard, variant, avx ? 4 : 8);
          float* y0 = rig.blobs["y"].data(kLayoutNHWC);
          std::fill(y0, y0 + T * H, 7.f);  // mode 1 leaves the output alone
          for (size_t call = 0; call < seq.modes.size(); ++call) {
            const int32_t mode = seq.modes[call];
            const std::string where = std::string(seq.what) + (variant ? ", linear before reset" : "") +
                                      (hard ? ", hard gates" : "") + (avx ? ", runAvx" : ", runSse") + ", call " +
                                      std::to_string(call) + " (mode " + std::to_string(mode) + ")";
            const std::vector<float> yBefore = rig.output();
            ASSERT_TRUE(avx ? rig.layer->runAvx(mode) : rig.layer->runSse(mode)) << where;
            const std::vector<float> rows = replay.call(mode, rig.x, T);
            const std::vector<float> y = rig.output(), h = rig.state();
            EXPECT_TRUE(bitEqual(h, replay.h)) << where << ": state";
            EXPECT_TRUE(bitEqual(y, mode == 1 ? yBefore : rows)) << where << ": output";
            const float* hr = rig.layer->hiddenProjections();
            EXPECT_TRUE(bitEqual(std::vector<float>(hr, hr + 3 * H), replay.hr)) << where << ": hidden projections";
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

TEST(Gru, ProjectionOnlyAndReuseModes) {
  // Four state values and two steps give 8 outputs and 3 * 4 = 12 projections.
  GruRig rig(4, 3, 2, true, false, true, 60);
  ASSERT_TRUE(rig.prepared);
  // Mode 1: hr = R h + Rb over all 3H rows; y untouched.
  float* h = rig.blobs["s"].data(kLayoutNHWC);
  for (int j = 0; j < 4; ++j) h[j] = 0.25f * float(j + 1);
  rig.blobs["y"].data(kLayoutNHWC);
  // Sevens mark the output, so a write in mode 1 would show.
  std::fill(rig.blobs["y"].floatData, rig.blobs["y"].floatData + 8, 7.f);
  ASSERT_TRUE(rig.layer->runAvx(1));
  for (float v : rig.output()) EXPECT_EQ(v, 7.f);
  std::vector<float> want(12);
  // B + 12 skips the 3H input biases and lands on the recurrent ones.
  simd::gruMatVec4(rig.R.data(), h, rig.B.data() + 12, 4, 12, want.data());
  for (int j = 0; j < 12; ++j) EXPECT_EQ(rig.layer->hiddenProjections()[j], want[j]);
  // Mode 2 reuses those projections for every step instead of recomputing
  // them: with the variant, each step's gates see the same hr.
  ASSERT_TRUE(rig.layer->runAvx(2));
  // The state moves on over the two steps, yet the projections still equal those of mode 1, so
  // they were not recomputed.
  for (int j = 0; j < 12; ++j) EXPECT_EQ(rig.layer->hiddenProjections()[j], want[j]);
  // Any other mode clears the scratch and does nothing else.
  const std::vector<float> before = rig.state();
  ASSERT_TRUE(rig.layer->runAvx(5));
  EXPECT_TRUE(bitEqual(rig.state(), before));
  for (int j = 0; j < 12; ++j) EXPECT_EQ(rig.layer->hiddenProjections()[j], 0.f);
}

}  // namespace
