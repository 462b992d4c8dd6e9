// Normalize, BatchNormalization and Softmax against scalar references
// written from their formulas, with their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_layers_basic_util.h"

using layertest::Bench;
using layertest::floatBits;

namespace {

// The references multiply by this reciprocal instead of dividing by 255. The two can differ in the
// last bit, and most Normalize checks compare bits.
constexpr float kInv255 = 1.f / 255.f;

// Builds a Normalize record by byte offset: output channels at 16, three means from 80, three
// scales from 92 and the fill value at 104. A wrong offset would silently set another parameter.
LayerParam normalizeRecord(Bench& bench, int outChannels, float fill = -0.5f) {
  auto rec = bench.record("Normalize", {"input", "y"});
  Bench::setInt(rec, 16, outChannels);
  const float means[3] = {114.f, 121.f, 134.f};
  for (int k = 0; k < 3; ++k) {
    Bench::setFloat(rec, 80 + 4 * k, means[k]);
    Bench::setFloat(rec, 92 + 4 * k, kInv255);
  }
  Bench::setFloat(rec, 104, fill);
  return rec;
}

// An 8-bit input of `positions` pixels of `channels` bytes, borrowed from
// `bytes` (sized exactly, so a read past the end shows under ASan).
void byteInput(Bench& bench, std::vector<uint8_t>& bytes, int h, int w, int channels) {
  Tensor& t = bench.blob("input", 1, h, w, channels);
  t.setByteBuffer(bytes.data(), true);
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed;
  for (auto& b : v) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform.
    s = s * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

TEST(Normalize, ModelSettingsOnEveryPixelCountMatchTheFormula) {
  const float means[3] = {114.f, 121.f, 134.f};
  // With three rows the pixel counts are 3, 6, 15, 45, 48, 51, 99 and 672. Some are multiples of
  // 16 and others leave a remainder, so block code and its leftover handling are both reached.
  for (int w : {1, 2, 5, 15, 16, 17, 33, 224}) {
    Bench bench;
    auto bytes = randomBytes(static_cast<size_t>(3 * w * 3), 5u + w);
    byteInput(bench, bytes, 3, w, 3);
    Layer* layer = bench.make(normalizeRecord(bench, 3));
    ASSERT_TRUE(bench.run(layer));
    const Tensor& y = bench.blobs["y"];
    EXPECT_EQ(y.c, 3);
    EXPECT_EQ(y.h, 3);
    EXPECT_EQ(y.w, w);
    const auto got = bench.values("y");
    ASSERT_EQ(got.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      const float ref = (static_cast<float>(bytes[i]) - means[i % 3]) * kInv255;
      // Comparing bit patterns allows no rounding difference at all, and also tells 0 from -0.
      ASSERT_EQ(floatBits(got[i]), floatBits(ref)) << "w " << w << " i " << i;
    }
  }
}

TEST(Normalize, KnownPixelValues) {
  Bench bench;
  // One byte below, one equal to and one above its channel's mean: 0 - 114 = -114, 121 - 121 = 0
  // and 255 - 134 = 121, each then scaled by 1/255.
  std::vector<uint8_t> bytes = {0, 121, 255};
  byteInput(bench, bytes, 1, 1, 3);
  ASSERT_TRUE(bench.run(bench.make(normalizeRecord(bench, 3))));
  const auto y = bench.values("y");
  EXPECT_NEAR(y[0], -114.f / 255.f, 1e-6f);
  // Exact, since a zero difference stays zero under any finite scale. The other two need a
  // tolerance because they are written here as divisions.
  EXPECT_EQ(y[1], 0.f);
  EXPECT_NEAR(y[2], 121.f / 255.f, 1e-6f);
}

TEST(Normalize, ThreeToFourChannelsAppendsTheFillValue) {
  Bench bench;
  auto bytes = randomBytes(3 * 7, 3u);
  byteInput(bench, bytes, 1, 7, 3);
  ASSERT_TRUE(bench.run(bench.make(normalizeRecord(bench, 4, -0.5f))));
  const auto y = bench.values("y");
  // Seven pixels grow from 3 to 4 values each, so 21 bytes give 28 floats.
  ASSERT_EQ(y.size(), 28u);
  const float means[3] = {114.f, 121.f, 134.f};
  for (int p = 0; p < 7; ++p) {
    for (int k = 0; k < 3; ++k) {
      // Input and output advance at different steps: pixel 2 reads bytes 6 to 8 and writes floats
      // 8 to 10, with the fill value in float 11.
      EXPECT_EQ(floatBits(y[4 * p + k]), floatBits((static_cast<float>(bytes[3 * p + k]) - means[k]) * kInv255));
    }
    EXPECT_EQ(y[4 * p + 3], -0.5f);
  }
}

TEST(Normalize, OneAndTwoChannelInputsUseTheirOwnMeans) {
  const float means[3] = {114.f, 121.f, 134.f};
  for (int c : {1, 2}) {
    for (int w : {3, 16, 21}) {
      Bench bench;
      auto bytes = randomBytes(static_cast<size_t>(c * w), 11u * c + w);
      byteInput(bench, bytes, 1, w, c);
      ASSERT_TRUE(bench.run(bench.make(normalizeRecord(bench, c))));
      const auto y = bench.values("y");
      ASSERT_EQ(y.size(), bytes.size());
      for (size_t i = 0; i < y.size(); ++i) {
        // The mean index wraps at c, not at 3: one channel uses 114 throughout, and two channels
        // alternate between 114 and 121.
        EXPECT_EQ(floatBits(y[i]), floatBits((static_cast<float>(bytes[i]) - means[i % c]) * kInv255));
      }
    }
  }
}

TEST(Normalize, RefusesWhatItCannotReadOrFill) {
  struct Case {
    const char* label;
    int inChannels;
    int outChannels;
    bool withBytes;
  };
  const Case cases[] = {
      {"no byte buffer", 3, 3, false},
      {"four input channels would be misread", 4, 4, true},
      {"output narrower than input", 3, 2, true},
      {"one channel to four leaves values unwritten", 1, 4, true},
      {"three to five", 3, 5, true},
  };
  for (const Case& tc : cases) {
    Bench bench;
    // Four pixels for a 2x2 input, so the buffer has the right size and the refusal has to come
    // from the channel counts.
    std::vector<uint8_t> bytes(static_cast<size_t>(4 * tc.inChannels), 7);
    Tensor& in = bench.blob("input", 1, 2, 2, tc.inChannels);
    if (tc.withBytes) in.setByteBuffer(bytes.data(), true);
    Layer* layer = bench.make(normalizeRecord(bench, tc.outChannels));
    // Preparation accepts these records. The refusal belongs to forward, which is where the byte
    // buffer and the channel counts are judged.
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer)) << tc.label;
    // A refused forward must not leave a partly written output behind.
    for (float v : bench.values("y")) EXPECT_EQ(v, 0.f) << tc.label;
  }
}

// ---------------------------------------------------------------------------
// BatchNormalization

struct BnStats {
  // One entry per channel in each vector. The tests fill this by position, so changing the order
  // of the fields would silently swap statistics.
  std::vector<float> weight, bias, mean, var;
};

LayerParam batchnormRecord(Bench& bench, const BnStats& s, float epsilon) {
  // The four vectors are registered under the same names that the record lists below, in the order
  // weight, bias, mean, variance.
  bench.weightVector("bn.weight", s.weight);
  bench.weightVector("bn.bias", s.bias);
  bench.weightVector("bn.running_mean", s.mean);
  bench.weightVector("bn.running_var", s.var);
  auto rec = bench.record("BatchNormalization", {"x", "y"},
                          {"bn.weight", "bn.bias", "bn.running_mean", "bn.running_var"});
  Bench::setFloat(rec, 80, epsilon);
  return rec;
}

TEST(Batchnorm, KnownValuesWithTheDefaultEpsilon) {
  Bench bench;
  bench.blob("x", 1, 1, 1, 1, {3.f});
  // An epsilon of 0 in the record selects the default of 1e-5, as the check on the layer shows.
  Layer* layer = bench.make(batchnormRecord(bench, {{2.f}, {1.f}, {3.f}, {4.f}}, 0.f));
  auto* bn = dynamic_cast<core::Batchnorm*>(layer);
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(bn->epsilon, 1e-5f);
  ASSERT_TRUE(bench.run(layer));
  // The input equals the mean, so only the bias of 1 remains. In factor and offset form: the
  // factor is about 2 / 2 = 1, the offset 1 - 3 * 2 / 2 = -2, and 3 * 1 - 2 = 1.
  EXPECT_NEAR(bench.values("y")[0], 1.f, 1e-6f);
}

TEST(Batchnorm, EveryChannelCountMatchesTheScalarFormula) {
  // The counts lie on and around 4, 8 and 16, so full vector blocks, partial ones and purely
  // scalar tails all get compared.
  for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 16, 17, 31, 128}) {
    for (int positions : {1, 3, 9}) {
      Bench bench;
      BnStats s{layertest::randomValues(c, 0.5f, 2.f, 1u + c), layertest::randomValues(c, -1.f, 1.f, 2u + c),
                layertest::randomValues(c, -0.5f, 0.5f, 3u + c), layertest::randomValues(c, 0.1f, 3.f, 4u + c)};
      const auto xs = layertest::randomValues(static_cast<size_t>(c * positions), -4.f, 4.f, 5u + c + positions);
      bench.blob("x", 1, 1, positions, c, xs);
      Layer* layer = bench.make(batchnormRecord(bench, s, 1e-5f));
      ASSERT_TRUE(bench.run(layer));
      const auto ys = bench.values("y");
      ASSERT_EQ(ys.size(), xs.size());
      for (int p = 0; p < positions; ++p) {
        for (int k = 0; k < c; ++k) {
          const float sd = std::sqrt(s.var[k] + 1e-5f);
          const float factor = s.weight[k] / sd;
          // The grouping matters for a bitwise match: mean times weight is formed first and then
          // divided. Using mean * factor is equal on paper but can round differently.
          const float offset = s.bias[k] - (s.mean[k] * s.weight[k]) / sd;
          const float ref = xs[p * c + k] * factor + offset;
          ASSERT_EQ(floatBits(ys[p * c + k]), floatBits(ref)) << "c " << c << " p " << p << " k " << k;
        }
      }
    }
  }
}

TEST(Batchnorm, MissingOrShortStatisticsFail) {
  {
    // Three of the four weight names: no statistics at all.
    Bench bench;
    bench.blob("x", 1, 1, 2, 2, {1.f, 2.f, 3.f, 4.f});
    bench.weightVector("w", {1.f, 1.f});
    bench.weightVector("b", {0.f, 0.f});
    bench.weightVector("m", {0.f, 0.f});
    // The name v is listed, but no vector was registered for it.
    auto rec = bench.record("BatchNormalization", {"x", "y"}, {"w", "b", "m", "v"});
    Layer* layer = bench.make(rec);
    auto* bn = dynamic_cast<core::Batchnorm*>(layer);
    // The vector w does exist, yet its pointer stays null too: the statistics are taken all
    // together or not at all.
    EXPECT_EQ(bn->weight, nullptr);
    EXPECT_EQ(bn->runningVar, nullptr);
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer));
  }
  {
    // Statistics for fewer channels than the input has.
    Bench bench;
    // Four channels against vectors of two entries, so going ahead would read past the end of the
    // statistics.
    bench.blob("x", 1, 1, 1, 4, {1.f, 2.f, 3.f, 4.f});
    Layer* layer = bench.make(batchnormRecord(bench, {{1.f, 1.f}, {0.f, 0.f}, {0.f, 0.f}, {1.f, 1.f}}, 1e-5f));
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer));
  }
}

// ---------------------------------------------------------------------------
// Softmax

std::vector<float> softmax(Bench& bench, int positions, int c, const std::vector<float>& xs) {
  // Each position is a separate row of c values, and softmax normalizes within a row.
  bench.blob("x", 1, 1, positions, c, xs);
  Layer* layer = bench.make(bench.record("Softmax", {"x", "y"}));
  EXPECT_TRUE(bench.run(layer));
  return bench.values("y");
}

TEST(Softmax, KnownValues) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
    // A tolerance of 0 turns the comparison into an exact one.
    float tol;
  };
  const Case cases[] = {
      {{1.f, 2.f, 3.f}, {0.0900306f, 0.2447285f, 0.6652410f}, 1e-6f},
      {{1000.f, 1000.f}, {0.5f, 0.5f}, 0.f},
      {{-1000.f, -1000.f, -1000.f, -1000.f}, {0.25f, 0.25f, 0.25f, 0.25f}, 0.f},
      {{0.f, -200.f, -200.f}, {1.f, 0.f, 0.f}, 0.f},
      {{5.f}, {1.f}, 0.f},
  };
  // The cases with 1000 and -1000 need the maximum subtracted before the exponential. Taken
  // directly, exp(1000) overflows a float and exp(-1000) becomes 0, which would end in 0 / 0.
  // After the subtraction each term is exp(0) = 1, giving exactly 1/2 or 1/4. With -200 the term
  // underflows to 0, so the first output is exactly 1.
  for (const Case& tc : cases) {
    Bench bench;
    const auto y = softmax(bench, 1, static_cast<int>(tc.in.size()), tc.in);
    ASSERT_EQ(y.size(), tc.out.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], tc.out[i], tc.tol) << i;
  }
}

TEST(Softmax, EachChannelCountFollowsItsFormula) {
  // Two and three channels follow formulas of their own, while 4 and 7 go through the general one.
  for (int c : {2, 3, 4, 7}) {
    Bench bench;
    const int positions = 5;
    const auto xs = layertest::randomValues(static_cast<size_t>(c * positions), -10.f, 10.f, 77u + c);
    const auto ys = softmax(bench, positions, c, xs);
    for (int p = 0; p < positions; ++p) {
      const float* x = xs.data() + p * c;
      std::vector<float> ref(c);
      if (c == 3) {
        float m = x[0] > x[1] ? x[0] : x[1];
        if (x[2] > m) m = x[2];
        const float e0 = std::exp(x[0] - m), e1 = std::exp(x[1] - m), e2 = std::exp(x[2] - m);
        // The order of the additions is part of the expected result, since float addition is not
        // associative. Adding e2 to e0 first could change the last bit.
        const float r = 1.f / ((e1 + e0) + e2);
        ref = {r * e0, r * e1, r * e2};
      } else if (c == 2) {
        const float m = x[0] > x[1] ? x[0] : x[1];
        const float e0 = std::exp(x[0] - m), e1 = std::exp(x[1] - m);
        // Multiplying by a rounded reciprocal can differ in the last bit from the division used in
        // the general case, so the branches cannot be merged.
        const float r = 1.f / (e1 + e0);
        ref = {r * e0, r * e1};
      } else {
        float m = x[0];
        for (int k = 1; k < c; ++k) m = std::max(m, x[k]);
        float s = 0.f;
        for (int k = 0; k < c; ++k) s += std::exp(x[k] - m);
        // The general case divides each term by the sum, which was added up in channel order.
        for (int k = 0; k < c; ++k) ref[k] = std::exp(x[k] - m) / s;
      }
      float sum = 0.f;
      for (int k = 0; k < c; ++k) {
        EXPECT_EQ(floatBits(ys[p * c + k]), floatBits(ref[k])) << "c " << c << " p " << p << " k " << k;
        sum += ys[p * c + k];
      }
      // A check that does not rely on the reference formulas: each row must sum to 1, within the
      // rounding of up to seven terms.
      EXPECT_NEAR(sum, 1.f, 1e-5f);
    }
  }
}

}  // namespace
