// Activation layers: every activation type against a scalar reference,
// in place and out of place, PReLU slopes, the fused-flag guard and the
// fusion helper shared by the fusing kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_layers_basic_util.h"

using layertest::Bench;
using layertest::floatBits;

namespace {

// One row of the table: typeName becomes the record's type, activationType its word 16 and word80
// its word 80. in and out must have the same length, since the test compares the sizes before the
// values.
struct ActCase {
  const char* label;
  const char* typeName;
  int32_t activationType;
  // Cap for type 2 and slope of the negative side for type 6; the rows of other types leave it at
  // 0.
  float word80;
  std::vector<float> in;
  std::vector<float> out;
};

// Names the case in test listings (the default printer dumps its bytes).
void PrintTo(const ActCase& tc, std::ostream* os) {
  *os << tc.typeName << " record, activation type " << tc.activationType << ", " << tc.in.size() << " values";
}

class ActivationCases : public ::testing::TestWithParam<ActCase> {};

TEST_P(ActivationCases, GivesTheListedValues) {
  const ActCase& tc = GetParam();
  for (bool inPlace : {false, true}) {
    Bench bench;
    const int n = static_cast<int>(tc.in.size());
    bench.blob("x", 1, 1, n, 1, tc.in);
    // Naming x twice makes the layer in place, so its results replace the input; a fresh Bench per
    // mode keeps the second run from starting with the first run's output.
    auto rec = bench.record(tc.typeName, {"x", inPlace ? "x" : "y"});
    Bench::setInt(rec, 16, tc.activationType);
    Bench::setFloat(rec, 80, tc.word80);
    Layer* layer = bench.make(rec);
    ASSERT_TRUE(bench.run(layer));
    const auto got = bench.values(inPlace ? "x" : "y");
    ASSERT_EQ(got.size(), tc.out.size());
    // EXPECT_FLOAT_EQ tolerates 4 ULPs, so the tanh and sigmoid rows need not match the standard
    // library to the last bit.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], tc.out[i]) << tc.label << " #" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ActivationCases,
    ::testing::Values(ActCase{"relu", "Relu", 1, 0.f, {-1.f, 0.f, 2.f}, {0.f, 0.f, 2.f}},
                      ActCase{"clipped", "Activation", 2, 6.f, {-1.f, 3.f, 7.f}, {0.f, 3.f, 6.f}},
                      ActCase{"leaky", "LeakyRelu", 6, 0.1f, {-2.f, 0.f, 3.f}, {-0.2f, 0.f, 3.f}},
                      ActCase{"copy", "Activation", 0, 0.f, {-2.f, 0.5f, 3.f}, {-2.f, 0.5f, 3.f}},
                      ActCase{"unknown copies", "Activation", 9, 0.f, {-2.f, 0.5f}, {-2.f, 0.5f}},
                      ActCase{"tanh", "Activation", 4, 0.f, {-1.f, 0.f, 0.5f}, {std::tanh(-1.f), 0.f, std::tanh(0.5f)}},
                      ActCase{"sigmoid exact", "Activation", 5, 0.f, {0.f, 2.f, -3.f, 1.f, 4.f},
                              {0.5f, 1.f / (1.f + std::exp(-2.f)), 1.f / (1.f + std::exp(3.f)),
                               1.f / (1.f + std::exp(-1.f)), 1.f / (1.f + std::exp(-4.f))}},
                      // The kind comes from word +16, not from the type name.
                      ActCase{"relu word on Sigmoid", "Sigmoid", 1, 0.f, {-1.f, 4.f}, {0.f, 4.f}}),
    [](const ::testing::TestParamInfo<ActCase>& info) {
      // gtest accepts only letters, digits and underscores here, and names must be unique within
      // the suite: "sigmoid exact" becomes "sigmoid_exact", so two labels that differ only in
      // punctuation would collide.
      std::string s = info.param.label;
      for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

// Scalar reference of the piecewise-linear types.
float reference(int type, float x, float param) {
  switch (type) {
    case 1:
      // The comparison is false for -0 and NaN, so both give +0.
      return x > 0.f ? x : 0.f;
    case 2: {
      // Cap first, then floor: with a cap of 6, 7 becomes 6 and -1 passes the cap and ends as 0. A
      // NaN fails the first comparison and becomes the cap.
      const float t = x < param ? x : param;
      return t > 0.f ? t : 0.f;
    }
    case 6:
      // Sum of the two halves, one of which is zero: with slope 0.125, -2 gives -0.25 + 0 and 3
      // gives 0 + 3.
      return std::fmin(x, 0.f) * param + std::fmax(x, 0.f);
    default:
      return x;
  }
}

TEST(Activation, EveryLengthMatchesTheScalarReferenceBitForBit) {
  for (int type : {1, 2, 6, 0}) {
    // The lengths sit on and beside multiples of four, so full vectors and leftover values both
    // meet the reference.
    for (int n : {1, 3, 4, 5, 15, 16, 17, 31, 33, 100}) {
      Bench bench;
      // Each type and length pair has its own fixed seed: type 1 ends at 200 with n = 100 and type
      // 2 starts at 201, so a failure can be repeated.
      const auto xs = layertest::randomValues(static_cast<size_t>(n), -8.f, 8.f, 100u * type + n);
      bench.blob("x", 1, 1, 1, n, xs);
      auto rec = bench.record("Activation", {"x", "y"});
      Bench::setInt(rec, 16, type);
      // The cap of 2.5 lies inside the input range, so values fall on both sides of it. The slope
      // 0.125 is a power of two, so the product is exact and rounding cannot upset the bit
      // comparison.
      Bench::setFloat(rec, 80, type == 2 ? 2.5f : 0.125f);
      Layer* layer = bench.make(rec);
      ASSERT_TRUE(bench.run(layer));
      const auto ys = bench.values("y");
      ASSERT_EQ(ys.size(), xs.size());
      for (int i = 0; i < n; ++i) {
        // Comparing bits also tells -0 from +0, which == treats as equal.
        EXPECT_EQ(floatBits(ys[i]), floatBits(reference(type, xs[i], type == 2 ? 2.5f : 0.125f)))
            << "type " << type << " n " << n << " i " << i;
      }
    }
  }
}

TEST(Activation, PReluScalesNegativeValuesPerChannel) {
  Bench bench;
  // Two positions of three channels, channels fastest. The first position gives -2 * 0.5 = -1, -2
  // * 1 = -2 and -2 * 2 = -4; the second is positive and passes unscaled.
  bench.blob("x", 1, 1, 2, 3, {-2.f, -2.f, -2.f, 4.f, 4.f, 4.f});
  bench.weightVector("s", {0.5f, 1.f, 2.f});
  auto rec = bench.record("PRelu", {"x", "y"}, {"s"});
  Bench::setInt(rec, 16, 3);
  Layer* layer = bench.make(rec);
  ASSERT_TRUE(bench.run(layer));
  EXPECT_EQ(bench.values("y"), (std::vector<float>{-1.f, -2.f, -4.f, 4.f, 4.f, 4.f}));
}

TEST(Activation, PReluOverManyChannelsMatchesTheReference) {
  for (int c : {1, 4, 5, 9}) {
    Bench bench;
    const int positions = 7;
    const auto xs = layertest::randomValues(static_cast<size_t>(positions * c), -3.f, 3.f, 9u + c);
    const auto slopes = layertest::randomValues(static_cast<size_t>(c), 0.f, 1.f, 90u + c);
    bench.blob("x", 1, 1, positions, c, xs);
    bench.weightVector("s", slopes);
    auto rec = bench.record("PRelu", {"x", "x"}, {"s"});
    Bench::setInt(rec, 16, 3);
    ASSERT_TRUE(bench.run(bench.make(rec)));
    const auto ys = bench.values("x");
    for (int p = 0; p < positions; ++p) {
      for (int k = 0; k < c; ++k) {
        // xs still holds the inputs after the in-place run. With c = 5, position 2 and channel 3
        // read element 13 and slope 3.
        const float x = xs[p * c + k];
        EXPECT_EQ(ys[p * c + k], x < 0.f ? x * slopes[k] : x);
      }
    }
  }
}

TEST(Activation, PReluWithoutSlopesFailsAndWritesNothing) {
  Bench bench;
  bench.blob("x", 1, 1, 1, 3, {-1.f, 2.f, -3.f});
  bench.blob("y", 1, 1, 1, 3, {9.f, 9.f, 9.f});
  auto rec = bench.record("PRelu", {"x", "y"});
  Bench::setInt(rec, 16, 3);
  Layer* layer = bench.make(rec);
  // Missing slopes do not stop prepare; it is forward that reports them, and the 9s set in y above
  // show that nothing was written first.
  ASSERT_TRUE(bench.prepare(layer));
  EXPECT_FALSE(bench.forward(layer));
  EXPECT_EQ(bench.values("y"), (std::vector<float>{9.f, 9.f, 9.f}));
}

TEST(Activation, UnlinkedOrMismatchedLayersFail) {
  Bench bench;
  // One blob name only: nothing is linked, nothing can run.
  auto shortRec = bench.record("Relu", {"x"});
  Layer* unlinked = bench.make(shortRec);
  EXPECT_TRUE(unlinked->inputs.empty());
  EXPECT_FALSE(bench.prepare(unlinked));
  EXPECT_FALSE(bench.forward(unlinked));
  // An output smaller than the input (shape never inferred) is refused.
  bench.blob("a", 1, 2, 2, 2, std::vector<float>(8, -1.f));
  bench.blob("b", 1, 1, 1, 2, {5.f, 5.f});
  auto rec = bench.record("Relu", {"a", "b"});
  Bench::setInt(rec, 16, 1);
  Layer* layer = bench.make(rec);
  // Called without prepare, so b keeps its two values against the eight of a.
  EXPECT_FALSE(bench.forward(layer));
  EXPECT_EQ(bench.values("b"), (std::vector<float>{5.f, 5.f}));
}

// A producer layer for the fusion tests: writes nothing itself.
class Producer : public virtual Layer {
 public:
  bool forward(core::RunEnv&) override { return true; }
  bool prepare(core::RunEnv&) override { return true; }
};

TEST(Activation, InPlaceRecordAttachesToTheProducerAndHonoursTheFusedFlag) {
  Bench bench;
  Producer producer;
  Tensor& t = bench.blob("t", 1, 1, 1, 4, {-1.f, 2.f, -3.f, 4.f});
  // Must be set before the layer is made: construction finds the producer through the tensor and
  // joins its inPlaceFollowers, leaving the tensor's producer and consumers as they were.
  t.producer = &producer;
  auto rec = bench.record("Relu", {"t", "t"});
  Bench::setInt(rec, 16, 1);
  Layer* relu = bench.make(rec);
  ASSERT_EQ(producer.inPlaceFollowers.size(), 1u);
  EXPECT_EQ(producer.inPlaceFollowers[0], relu);
  EXPECT_TRUE(t.consumers.empty());
  EXPECT_EQ(t.producer, &producer);

  // Fused: the forward only clears the flag.
  relu->fused = true;
  EXPECT_TRUE(bench.forward(relu));
  EXPECT_FALSE(relu->fused);
  EXPECT_EQ(bench.values("t"), (std::vector<float>{-1.f, 2.f, -3.f, 4.f}));
  // Not fused: it computes in place.
  EXPECT_TRUE(bench.forward(relu));
  EXPECT_EQ(bench.values("t"), (std::vector<float>{0.f, 2.f, 0.f, 4.f}));
}

TEST(Activation, FusedFlagOnAnOutOfPlaceLayerDoesNotSkipIt) {
  Bench bench;
  bench.blob("x", 1, 1, 1, 2, {-1.f, 1.f});
  auto rec = bench.record("Sigmoid", {"x", "y"});
  Bench::setInt(rec, 16, 1);
  Layer* layer = bench.make(rec);
  ASSERT_TRUE(bench.prepare(layer));
  // The flag counts only for an in-place layer. Skipping this one would leave y without its
  // results, so the values below show that it ran.
  layer->fused = true;
  EXPECT_TRUE(bench.forward(layer));
  EXPECT_EQ(bench.values("y"), (std::vector<float>{0.f, 1.f}));
}

TEST(FusedActivation, TakesOnlyReluClippedAndLeakyFollowers) {
  struct Case {
    int type;
    bool reluOnly;
    bool takes;
  };
  // Without reluOnly, types 1, 2 and 6 are taken; with it, only type 1.
  const Case cases[] = {{1, false, true}, {2, false, true}, {6, false, true}, {3, false, false},
                        {4, false, false}, {5, false, false}, {0, false, false}, {1, true, true},
                        {2, true, false}, {6, true, false}};
  for (const Case& tc : cases) {
    Bench bench;
    Producer producer;
    Tensor& t = bench.blob("t", 1, 1, 1, 1, {0.f});
    t.producer = &producer;
    auto rec = bench.record("Activation", {"t", "t"});
    Bench::setInt(rec, 16, tc.type);
    Bench::setFloat(rec, 80, 0.25f);
    Layer* act = bench.make(rec);
    // Taking a follower also sets its fused flag, so that its own forward does not apply the
    // activation again; a refused one keeps the flag clear and yields type 0.
    const FusedActivation f = takeFusedActivation(producer, tc.reluOnly);
    EXPECT_EQ(f.type, tc.takes ? tc.type : 0) << tc.type;
    EXPECT_EQ(act->fused, tc.takes) << tc.type;
    if (tc.takes) {
      // Word 80 fills both fields whatever the type.
      EXPECT_EQ(f.cap, 0.25f);
      EXPECT_EQ(f.slope, 0.25f);
    }
  }
  // A producer with no followers yields type 0, the plain copy.
  Producer alone;
  EXPECT_EQ(takeFusedActivation(alone).type, 0);
}

TEST(FusedActivation, VectorAndScalarFormsAgree) {
  // Two vectors of four, with negatives, zero, the cap of 2 itself and values beyond it.
  const float xs[8] = {-3.f, -0.5f, 0.f, 0.25f, 1.f, 2.f, 5.f, 100.f};
  for (int type : {0, 1, 2, 6}) {
    FusedActivation act;
    act.type = type;
    act.cap = 2.f;
    act.slope = 0.1f;
    for (int i = 0; i < 8; i += 4) {
      float out[4];
      _mm_storeu_ps(out, applyFusedActivation(act, _mm_loadu_ps(xs + i)));
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(floatBits(out[j]), floatBits(applyFusedActivation(act, xs[i + j])));
        // Ties both forms to the reference, since they could agree with each other and still be
        // wrong.
        EXPECT_EQ(out[j], reference(type, xs[i + j], type == 2 ? 2.f : 0.1f));
      }
    }
  }
}

}  // namespace
