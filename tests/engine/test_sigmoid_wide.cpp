// The Sigmoid layer's eight-lane form (processors with AVX2) against its
// 4-lane loop, bit for bit: the same approximation lane by lane, the same
// reciprocal estimate, and the exact formula for the same last n mod 4
// values, over special values (zeros, subnormals, the clamp limits,
// infinities, NaN), a spread of float bit patterns and lengths that leave
// every kind of tail.
#include <cmath>
#include <cstring>
#include <limits>

#include "test_conv_support.h"

using namespace convtest;

namespace {

// Runs a Sigmoid layer on `x` (one row of n values), into a separate output
// or in place, on the route that hides `hidden`.
std::vector<float> sigmoidOf(const std::vector<float>& x, bool inPlace, uint32_t hidden) {
  CpuRoute route(hidden);
  TensorMap blobs;
  fillTensor(blobs["x"], 1, 1, static_cast<int32_t>(x.size()), 1, kLayoutNHWC, x);
  const char* out = inPlace ? "x" : "y";
  Record r("s", "Sigmoid", {"x", out}, {});
  r.setInt(16, kActivationSigmoid);
  x86::Activation layer(&r.param, &blobs, nullptr);
  QuietEnv env;
  EXPECT_TRUE(layer.prepare(env));
  EXPECT_TRUE(layer.forward(env));
  return tensorValues(blobs[out]);
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && bad++ == 0) first = i;
  }
  EXPECT_EQ(bad, 0u) << what << ": first at " << first << " got " << got[first] << " want " << want[first];
}

float bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

TEST(SigmoidWide, EightLanesGiveTheFourLaneBits) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor: only the 4-lane loop exists here";
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> special = {0.f,       -0.f,      bits(1),   bits(0x80000001u), 1e-30f,  -1e-30f, 0.5f,
                                -0.5f,     1.f,       -1.f,      16.f,              -16.f,   88.f,    -88.f,
                                88.3762626647949f,    -88.3762626647949f,         88.38f,  -88.38f, 89.f,
                                -89.f,     100.f,     -100.f,    1e30f,             -1e30f,  inf,     -inf,
                                std::numeric_limits<float>::quiet_NaN(), bits(0x7fa00000u)};
  // A spread of bit patterns over every exponent, and ordinary activations.
  std::vector<float> spread;
  for (uint64_t u = 0; u <= 0xffffffffull; u += 4099) spread.push_back(bits(static_cast<uint32_t>(u)));
  const std::vector<float> act = randomFloats(4099, 12, -20.f, 20.f);
  struct Case {
    const char* what;
    const std::vector<float>* values;
  };
  const Case cases[] = {{"special values", &special}, {"bit patterns", &spread}, {"activations", &act}};
  for (const Case& c : cases) {
    for (bool inPlace : {false, true}) {
      const std::string what = std::string(c.what) + (inPlace ? " in place" : "");
      expectSameBits(sigmoidOf(*c.values, inPlace, 0), sigmoidOf(*c.values, inPlace, kCpuFeatureAvx2), what);
    }
  }
  // Every length up to 40: whole steps of 16, single vectors of 4 and
  // tails of 1 to 3 values through the exact formula.
  for (size_t n = 1; n <= 40; ++n) {
    const std::vector<float> x(act.begin(), act.begin() + static_cast<ptrdiff_t>(n));
    expectSameBits(sigmoidOf(x, false, 0), sigmoidOf(x, false, kCpuFeatureAvx2), "length " + std::to_string(n));
  }
}

}  // namespace
