// Four-lane math functions against the standard library, and the x86
// sigmoid kernel: its polynomial lanes, its reciprocal estimate and its
// exact scalar tail.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "ActivationKernels.h"
#include "test_layers_basic_util.h"

using layertest::Bench;
using layertest::ulpDistance;

namespace {

std::vector<float> lanes(__m128 v) {
  float out[4];
  _mm_storeu_ps(out, v);
  return {out[0], out[1], out[2], out[3]};
}

// Runs f over xs four at a time.
template <class F>
std::vector<float> map4(const std::vector<float>& xs, F f) {
  // Starts as zeros, and a remainder of fewer than four values stays zero, so callers pass sizes
  // divisible by 4.
  std::vector<float> out(xs.size());
  for (size_t i = 0; i + 4 <= xs.size(); i += 4) _mm_storeu_ps(out.data() + i, f(_mm_loadu_ps(xs.data() + i)));
  return out;
}

std::vector<float> sweep(float lo, float hi, int count) {
  std::vector<float> xs(static_cast<size_t>(count));
  // Both ends are included: sweep(0, 1, 5) gives 0, 0.25, 0.5, 0.75 and 1. count has to be at
  // least 2 for the divisor.
  for (int i = 0; i < count; ++i) xs[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(count - 1);
  return xs;
}

TEST(FourLaneMath, ExpIsWithinTwoUlpOverTheNormalRange) {
  // Results stay normal floats here: exp(-87.3) is about 1.2e-38, just above FLT_MIN, and the
  // upper end lies below the clamp at 88.376.
  const auto xs = sweep(-87.3f, 88.3f, 400000);
  const auto ys = map4(xs, expPs);
  int64_t worst = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    // Computed in double and rounded once, so the reference adds almost no error of its own to the
    // count.
    const float ref = static_cast<float>(std::exp(static_cast<double>(xs[i])));
    worst = std::max(worst, ulpDistance(ys[i], ref));
  }
  EXPECT_LE(worst, 2);
}

TEST(FourLaneMath, ExpClampsItsArgument) {
  const auto big = lanes(expPs(_mm_setr_ps(88.3762626647949f, 200.f, INFINITY, 1000.f)));
  for (float v : big) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(v / 2.4061e38f, 1.f, 1e-3f);
  }
  const auto small = lanes(expPs(_mm_setr_ps(-88.3762626647949f, -200.f, -INFINITY, -1000.f)));
  for (float v : small) {
    EXPECT_GE(v, 0.f);
    // exp(-88.376) is about 4e-39, below the smallest normal float, so both a subnormal and a
    // flushed zero are accepted.
    EXPECT_LT(v, FLT_MIN);
  }
  // exp(0) and exp(1) exactly as the standard function rounds them.
  const auto simple = lanes(expPs(_mm_setr_ps(0.f, 1.f, -1.f, 10.f)));
  EXPECT_EQ(simple[0], 1.f);
  EXPECT_LE(ulpDistance(simple[1], std::exp(1.f)), 1);
  EXPECT_LE(ulpDistance(simple[2], std::exp(-1.f)), 1);
  EXPECT_LE(ulpDistance(simple[3], std::exp(10.f)), 1);
}

TEST(FourLaneMath, LogIsWithinTwoUlpForPositiveNormals) {
  std::vector<float> xs;
  // Every exponent of the normal floats, each with 512 evenly spaced mantissas that are exact in
  // float.
  for (int e = -126; e <= 127; ++e) {
    for (int m = 0; m < 512; ++m) xs.push_back(std::ldexp(1.f + static_cast<float>(m) / 512.f, e));
  }
  while (xs.size() % 4) xs.push_back(1.f);
  const auto ys = map4(xs, logPs);
  int64_t worst = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const float ref = static_cast<float>(std::log(static_cast<double>(xs[i])));
    worst = std::max(worst, ulpDistance(ys[i], ref));
  }
  EXPECT_LE(worst, 2);
}

TEST(FourLaneMath, LogOfZeroNegativeOrNanIsNan) {
  // Zero yields NaN here, unlike std::log, which returns minus infinity.
  for (float v : lanes(logPs(_mm_setr_ps(0.f, -1.f, -INFINITY, NAN)))) EXPECT_TRUE(std::isnan(v));
  const auto one = lanes(logPs(_mm_setr_ps(1.f, 2.f, 0.5f, 10.f)));
  EXPECT_EQ(one[0], 0.f);
  EXPECT_LE(ulpDistance(one[1], std::log(2.f)), 1);
  EXPECT_LE(ulpDistance(one[2], std::log(0.5f)), 1);
  EXPECT_LE(ulpDistance(one[3], std::log(10.f)), 1);
}

TEST(FourLaneMath, SineAndCosineAreWithinTwoToTheMinus23Absolute) {
  const auto xs = sweep(-8192.f, 8192.f, 400000);
  const auto s = map4(xs, sinPs);
  const auto c = map4(xs, cosPs);
  double worstS = 0, worstC = 0;
  int64_t worstUlp = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double rs = std::sin(static_cast<double>(xs[i]));
    const double rc = std::cos(static_cast<double>(xs[i]));
    worstS = std::max(worstS, std::fabs(s[i] - rs));
    worstC = std::max(worstC, std::fabs(c[i] - rc));
    // Near a zero crossing a tiny absolute error spans many ULP, so ULP are counted where the
    // result exceeds 0.01 in size and the argument is below 100; the absolute bound 2^-23, about
    // 1.2e-7, covers the whole sweep.
    if (std::fabs(xs[i]) < 100.f) {
      if (std::fabs(rs) > 0.01) worstUlp = std::max(worstUlp, ulpDistance(s[i], static_cast<float>(rs)));
      if (std::fabs(rc) > 0.01) worstUlp = std::max(worstUlp, ulpDistance(c[i], static_cast<float>(rc)));
    }
  }
  EXPECT_LE(worstS, std::ldexp(1.0, -23));
  EXPECT_LE(worstC, std::ldexp(1.0, -23));
  EXPECT_LE(worstUlp, 2);
}

TEST(FourLaneMath, SincosMatchesSinAndCosLaneForLane) {
  const auto xs = sweep(-50.f, 50.f, 4096);
  for (size_t i = 0; i < xs.size(); i += 4) {
    const __m128 x = _mm_loadu_ps(xs.data() + i);
    __m128 s, c;
    sincosPs(x, &s, &c);
    const auto ls = lanes(s), lc = lanes(c), rs = lanes(sinPs(x)), rc = lanes(cosPs(x));
    for (int j = 0; j < 4; ++j) {
      // Bit equality lets callers swap two separate calls for one sincosPs without changing
      // results.
      EXPECT_EQ(layertest::floatBits(ls[j]), layertest::floatBits(rs[j]));
      EXPECT_EQ(layertest::floatBits(lc[j]), layertest::floatBits(rc[j]));
    }
  }
  // Odd sine, even cosine, and the quadrant signs.
  const auto s = lanes(sinPs(_mm_setr_ps(0.5f, -0.5f, 2.f, -2.f)));
  EXPECT_EQ(s[0], -s[1]);
  EXPECT_EQ(s[2], -s[3]);
  EXPECT_GT(s[2], 0.f);
  const auto c = lanes(cosPs(_mm_setr_ps(0.5f, -0.5f, 2.f, 4.f)));
  EXPECT_EQ(c[0], c[1]);
  EXPECT_LT(c[2], 0.f);
  EXPECT_LT(c[3], 0.f);
}

// ---------------------------------------------------------------------------
// The x86 sigmoid kernel.

float exactSigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// The lane the kernel is specified to compute: clamp -x, the exp
// polynomial, then the reciprocal estimate.
float estimateSigmoid(float x) {
  __m128 a = _mm_set1_ps(-x);
  a = _mm_min_ps(a, _mm_set1_ps(88.3762626647949f));
  a = _mm_max_ps(a, _mm_set1_ps(-88.3762626647949f));
  // The estimate has a relative error of up to 1.5 * 2^-12 and its bits vary between processors,
  // so the expected value is made with the same instruction at run time instead of being stored.
  return _mm_cvtss_f32(_mm_rcp_ps(_mm_add_ps(expPs(a), _mm_set1_ps(1.f))));
}

std::vector<float> runSigmoid(const std::vector<float>& xs, bool inPlace) {
  Bench bench;
  const int n = static_cast<int>(xs.size());
  bench.blob("x", 1, 1, n, 1, xs);
  auto rec = bench.record("Sigmoid", {"x", inPlace ? "x" : "y"});
  Bench::setInt(rec, 16, kActivationSigmoid);
  Layer* layer = bench.make(rec);
  // Makes sure the record was built as the x86 kernel; another implementation would make the tests
  // below meaningless. EXPECT is used since ASSERT cannot return from a function with a result.
  EXPECT_NE(dynamic_cast<x86::Activation*>(layer), nullptr);
  EXPECT_TRUE(bench.run(layer));
  return bench.values(inPlace ? "x" : "y");
}

TEST(X86Sigmoid, FiveValuesTakeFourEstimatesAndOneExactTail) {
  // Zero stands both in the first lane and in the tail: the estimate may miss 0.5 by about 1.8e-4,
  // the exact formula must hit it.
  const std::vector<float> xs = {0.f, 1.f, -2.f, 3.5f, 0.f};
  const auto ys = runSigmoid(xs, false);
  ASSERT_EQ(ys.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(layertest::floatBits(ys[i]), layertest::floatBits(estimateSigmoid(xs[i]))) << i;
    EXPECT_NEAR(ys[i] / exactSigmoid(xs[i]), 1.f, 1.5f * std::ldexp(1.f, -12) * 1.01f) << i;
  }
  EXPECT_EQ(ys[4], 0.5f);  // the exact formula
  EXPECT_NEAR(ys[0], 0.5f, 0.5f * 1.5f * std::ldexp(1.f, -12));
}

TEST(X86Sigmoid, TailIsBitExactForEveryRemainder) {
  for (int n : {1, 2, 3, 5, 6, 7, 9, 17, 33, 63}) {
    const auto xs = layertest::randomValues(static_cast<size_t>(n), -12.f, 12.f, 40u + n);
    const auto ys = runSigmoid(xs, n % 2 == 0);
    ASSERT_EQ(ys.size(), xs.size());
    // Rounds down to a multiple of four: n = 7 gives 4, so elements 0 to 3 are estimates and 4 to
    // 6 exact; n below 4 is all tail.
    const int vec = n & ~3;
    for (int i = 0; i < n; ++i) {
      const float expect = i < vec ? estimateSigmoid(xs[i]) : exactSigmoid(xs[i]);
      EXPECT_EQ(layertest::floatBits(ys[i]), layertest::floatBits(expect)) << "n=" << n << " i=" << i;
    }
  }
}

TEST(X86Sigmoid, ExtremeInputsStayFinite) {
  // The fifth value sends -100 through the scalar tail, where exp(100) overflows to infinity and
  // the result is exactly 0. The first four meet the clamp.
  const std::vector<float> xs = {-100.f, 100.f, -1e30f, 1e30f, -100.f};
  const auto ys = runSigmoid(xs, false);
  for (int i : {0, 2}) {
    EXPECT_FALSE(std::isnan(ys[i]));
    EXPECT_GE(ys[i], 0.f);
    EXPECT_LT(ys[i], FLT_MIN);
  }
  for (int i : {1, 3}) EXPECT_NEAR(ys[i], 1.f, 1.5f * std::ldexp(1.f, -12));
  EXPECT_EQ(ys[4], exactSigmoid(-100.f));
}

TEST(X86Sigmoid, LargeTensorAgreesWithTheFormula) {
  // 4099 values: 1024 vector groups and three tail elements.
  const auto xs = layertest::randomValues(4096 + 3, -20.f, 20.f, 7u);
  const auto ys = runSigmoid(xs, true);
  for (size_t i = 0; i < xs.size(); ++i) {
    const float ref = exactSigmoid(xs[i]);
    // A relative tolerance, since results go down to about 2e-9 at -20; 1e-30 is negligible beside
    // that.
    EXPECT_NEAR(ys[i], ref, ref * 1.5f * std::ldexp(1.f, -12) * 1.01f + 1e-30f) << xs[i];
  }
}

}  // namespace
