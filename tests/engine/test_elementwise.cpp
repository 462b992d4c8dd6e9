// The matte output, MMA and BinaryOp against scalar references, their
// fused activations and their refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "test_layers_basic_util.h"

using layertest::Bench;
using layertest::floatBits;

namespace {

// ---------------------------------------------------------------------------
// Mattingmask

TEST(MaskConversion, EdgeValuesGiveTheListedBytes) {
  // NaN is listed because it fails ordered comparisons: a clamp written another way could let it
  // through to the integer conversion. It must give 0 here, like negative input.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {0.f, 0.002f, 0.004f, 0.5f, 0.999f, 1.f, 1.5f, -0.2f,
                                 inf, -inf,   nan,    1e20f, -1e20f, 3e9f, 0.9999f, 254.5f / 255.f};
  // The product with 255 is truncated, not rounded: 0.002 gives 0.51 and so 0, 0.004 gives 1.02
  // and so 1, and 0.9999 gives 254.97 and so 254. Values above the range, infinity included, stop
  // at 255.
  const std::vector<uint8_t> expect = {0, 0, 1, 127, 254, 255, 255, 0, 255, 0, 0, 255, 0, 255, 254, 254};
  // Every offset and length, so each value goes through the 16-lane, the
  // 4-lane and the one-by-one parts.
  for (size_t shift = 0; shift < in.size(); ++shift) {
    std::vector<float> rotated(in.size());
    std::vector<uint8_t> want(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      // Input and expected bytes rotate together, so the value at index i of the list also turns
      // up at each other index and meets each lane position.
      rotated[i] = in[(i + shift) % in.size()];
      want[i] = expect[(i + shift) % in.size()];
    }
    for (size_t n = 1; n <= rotated.size(); ++n) {
      // The fill 77 is not among the expected bytes, so an output left unwritten fails the
      // comparison instead of passing by chance.
      std::vector<uint8_t> out(n, 77);
      ASSERT_TRUE(maskFromFloat(rotated.data(), out.data(), static_cast<int32_t>(n), 1));
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], want[i]) << "value " << rotated[i] << " n " << n;
    }
  }
}

TEST(MaskConversion, MatchesTruncationOverTheWholeRange) {
  std::vector<float> xs;
  // The values run from about -0.0012 to 1.17 in steps of 1/256000, roughly 1004 steps per output
  // byte, so both sides of each byte boundary are sampled closely. The 300301 values are 13 more
  // than a multiple of 16, which leaves a tail as well.
  for (int i = -300; i <= 300000; ++i) xs.push_back(static_cast<float>(i) / 256000.f);
  std::vector<uint8_t> out(xs.size());
  ASSERT_TRUE(maskFromFloat(xs.data(), out.data(), static_cast<int32_t>(xs.size()), 1));
  for (size_t i = 0; i < xs.size(); ++i) {
    // The reference multiplies in single precision before truncating. Near a boundary that
    // rounding can decide the byte, so a conversion that multiplies with another precision may
    // differ by one here.
    const float v = xs[i] * 255.f;
    // Testing for less than 1 first sends the negative values to 0 as well, so the cast sees only
    // values from 1 to 255.
    const int ref = v < 1.f ? 0 : (v > 255.f ? 255 : static_cast<int>(v));
    ASSERT_EQ(out[i], ref) << xs[i];
  }
}

TEST(MaskConversion, RefusesBadArguments) {
  float v[4] = {};
  uint8_t b[4] = {};
  EXPECT_FALSE(maskFromFloat(nullptr, b, 2, 2));
  EXPECT_FALSE(maskFromFloat(v, nullptr, 2, 2));
  EXPECT_FALSE(maskFromFloat(v, b, -1, 2));
  // An empty size is not an error: with valid pointers the call succeeds and has nothing to
  // convert. Only null pointers and a negative size are refused above.
  EXPECT_TRUE(maskFromFloat(v, b, 0, 0));
}

TEST(MaskLayer, WritesTheCallersBufferAndFailsWithoutOne) {
  Bench bench;
  bench.blob("m", 1, 2, 3, 1, {0.f, 0.5f, 1.f, -1.f, 0.25f, 2.f});
  Layer* layer = bench.make(bench.record("Mattingmask", {"m", "mask"}));
  ASSERT_TRUE(bench.prepare(layer));
  EXPECT_EQ(bench.blobs["mask"].h, 2);
  EXPECT_EQ(bench.blobs["mask"].w, 3);
  EXPECT_EQ(bench.blobs["mask"].c, 1);
  // Preparing sets the output's shape but provides no byte storage, so the forward pass has to
  // report failure until the caller attaches a buffer.
  EXPECT_FALSE(bench.forward(layer));  // no 8-bit buffer yet
  // The layer writes straight into this vector, so it must stay alive and keep its size through
  // the forward call. The fill 9 differs from each expected byte, which shows that all six are
  // written.
  std::vector<uint8_t> mask(6, 9);
  bench.blobs["mask"].setByteBuffer(mask.data(), true);
  ASSERT_TRUE(bench.forward(layer));
  // Worked values: 0.5 gives 127.5 and so 127, 0.25 gives 63.75 and so 63, while -1 and 2 are
  // clamped to 0 and 255.
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 127, 255, 0, 63, 255}));
}

TEST(MaskLayer, RefusesAnOutputOfAnotherSize) {
  Bench bench;
  bench.blob("m", 1, 4, 4, 1, std::vector<float>(16, 1.f));
  Layer* layer = bench.make(bench.record("Mattingmask", {"m", "mask"}));
  Tensor& out = bench.blobs["mask"];
  // The buffer holds 4 bytes while the input has 16 values. The size check must therefore come
  // before the first write, and since an input of 1 would store 255, the zeros checked at the end
  // show that nothing was written.
  std::vector<uint8_t> small(4, 0);
  out.h = 2;
  out.w = 2;
  out.setByteBuffer(small.data(), true);
  EXPECT_FALSE(bench.forward(layer));
  EXPECT_EQ(small, (std::vector<uint8_t>(4, 0)));
}

// ---------------------------------------------------------------------------
// MMA

Layer* makeMma(Bench& bench, const char* first, const char* second) {
  // The gate names are passed by slot, not by role, so a test can swap the channel gate and the
  // spatial gate and expect the same result.
  return bench.make(bench.record("MMA", {"x", first, second, "y"}));
}

TEST(Mma, ChannelAndSpatialGatesCombine) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (bool swapped : {false, true}) {
    Bench bench;
    bench.blob("x", 1, 2, 2, 3, x);
    bench.blob("gc", 1, 1, 1, 3, {0.5f, 0.f, 1.f});
    // One value per position in row order: position 2 is row 1, column 0 with gate 0, and position
    // 3 is row 1, column 1 with gate 1. Each is added to the channel gate before the product with
    // x.
    bench.blob("gs", 1, 2, 2, 1, {0.5f, 0.5f, 0.f, 1.f});
    Layer* layer = swapped ? makeMma(bench, "gs", "gc") : makeMma(bench, "gc", "gs");
    ASSERT_TRUE(bench.run(layer));
    const auto y = bench.values("y");
    ASSERT_EQ(y.size(), 12u);
    // Position 2: X * (0.5, 0, 1); position 3: X * (1.5, 1, 2).
    EXPECT_EQ(y[6], 7.f * 0.5f);
    EXPECT_EQ(y[7], 0.f);
    EXPECT_EQ(y[8], 9.f);
    EXPECT_EQ(y[9], 10.f * 1.5f);
    EXPECT_EQ(y[10], 11.f);
    EXPECT_EQ(y[11], 24.f);
  }
}

TEST(Mma, EveryChannelCountMatchesTheReference) {
  // The counts include ones below 4, exact multiples of 4 and 8, and 5 and 13, which leave a
  // remainder after whole groups of lanes.
  for (int c : {1, 3, 4, 5, 8, 13, 16}) {
    Bench bench;
    const int h = 3, w = 5;
    const auto x = layertest::randomValues(static_cast<size_t>(h * w * c), -2.f, 2.f, 3u + c);
    const auto gc = layertest::randomValues(static_cast<size_t>(c), 0.f, 1.f, 4u + c);
    const auto gs = layertest::randomValues(static_cast<size_t>(h * w), 0.f, 1.f, 5u + c);
    bench.blob("x", 1, h, w, c, x);
    bench.blob("gc", 1, 1, 1, c, gc);
    bench.blob("gs", 1, h, w, 1, gs);
    ASSERT_TRUE(bench.run(makeMma(bench, "gc", "gs")));
    const auto y = bench.values("y");
    for (int p = 0; p < h * w; ++p) {
      for (int k = 0; k < c; ++k) {
        // The gates are added first and the sum is multiplied once. Multiplying x by each gate and
        // adding the products is equal on paper but rounds differently, and comparing bits would
        // catch it, as it would a zero of the wrong sign.
        ASSERT_EQ(floatBits(y[p * c + k]), floatBits((gc[k] + gs[p]) * x[p * c + k])) << c << " " << p << " " << k;
      }
    }
  }
}

TEST(Mma, OneByOneMapTellsTheGatesApartByChannels) {
  // Both gates are 1 x 1 here: the one with C channels is the channel gate,
  // whichever slot it is in.
  for (bool swapped : {false, true}) {
    Bench bench;
    bench.blob("x", 1, 1, 1, 4, {1.f, 2.f, 3.f, 4.f});
    bench.blob("gc", 1, 1, 1, 4, {0.f, 1.f, 2.f, 3.f});
    bench.blob("gs", 1, 1, 1, 1, {10.f});
    Layer* layer = swapped ? makeMma(bench, "gs", "gc") : makeMma(bench, "gc", "gs");
    ASSERT_TRUE(bench.run(layer));
    // Each result is (channel gate + 10) * x: 10 * 1, 11 * 2, 12 * 3 and 13 * 4.
    EXPECT_EQ(bench.values("y"), (std::vector<float>{10.f, 22.f, 36.f, 52.f}));
  }
}

TEST(Mma, GatesOfTheWrongShapeAreRefused) {
  struct Case {
    const char* label;
    // Height, width and channels of each gate. For the 2x2x4 input below, gates that fit are 1x1x4
    // and 2x2x1, and each case departs from that pair in one gate.
    int gcH, gcW, gcC, gsH, gsW, gsC;
  };
  const Case cases[] = {
      {"channel gate too short", 1, 1, 2, 2, 2, 1},
      {"spatial gate of another size", 1, 1, 4, 1, 2, 1},
      {"spatial gate with channels", 1, 1, 4, 2, 2, 4},
      {"two channel gates", 1, 1, 4, 1, 1, 4},
  };
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("x", 1, 2, 2, 4, std::vector<float>(16, 1.f));
    bench.blob("gc", 1, tc.gcH, tc.gcW, tc.gcC, std::vector<float>(tc.gcH * tc.gcW * tc.gcC, 1.f));
    bench.blob("gs", 1, tc.gsH, tc.gsW, tc.gsC, std::vector<float>(tc.gsH * tc.gsW * tc.gsC, 1.f));
    Layer* layer = makeMma(bench, "gc", "gs");
    // A wrong gate shape is not caught here: preparing succeeds and the forward pass does the
    // refusing.
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer)) << tc.label;
    // With inputs and gates all 1, a computed element would be (1 + 1) * 1 = 2, so zeros mean the
    // refusal came before any output was stored.
    for (float v : bench.values("y")) EXPECT_EQ(v, 0.f) << tc.label;
  }
}

TEST(Mma, FusesAFollowingReluAndMarksIt) {
  Bench bench;
  bench.blob("x", 1, 1, 2, 2, {1.f, -1.f, -2.f, 2.f});
  bench.blob("gc", 1, 1, 1, 2, {1.f, 1.f});
  bench.blob("gs", 1, 1, 2, 1, {0.f, 1.f});
  Layer* mma = makeMma(bench, "gc", "gs");
  auto rec = bench.record("Relu", {"y", "y"});
  Bench::setInt(rec, 16, 1);
  Layer* relu = bench.make(rec);
  // Building the in-place Relu is enough to register it with the layer that produces y, before
  // anything is prepared.
  ASSERT_EQ(mma->inPlaceFollowers.size(), 1u);
  // Only the MMA layer runs, so the zeros in y come from its own stores. The gate sums are 1 and
  // 2, giving 1, -1, -4 and 4 before the activation.
  ASSERT_TRUE(bench.run(mma));
  EXPECT_TRUE(relu->fused);
  EXPECT_EQ(bench.values("y"), (std::vector<float>{1.f, 0.f, 0.f, 4.f}));
}

// ---------------------------------------------------------------------------
// BinaryOp

struct OpShape {
  int h, w, c;
};

// Reference of the general broadcast rule, which every path must match.
std::vector<float> referenceOp(bool add, const std::vector<float>& a, OpShape sa, const std::vector<float>& b,
                               OpShape sb) {
  // The output takes the larger extent in each dimension, so neither operand need have the full
  // shape: 1x4x3 with 5x1x3 gives 5x4x3.
  const int H = std::max(sa.h, sb.h), W = std::max(sa.w, sb.w), C = std::max(sa.c, sb.c);
  std::vector<float> out(static_cast<size_t>(H * W * C));
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      for (int k = 0; k < C; ++k) {
        // An index past an operand's extent is held at its last row, column or channel; it does
        // not wrap round. For output row 3, column 3 and a 2x2x8 operand this reads (1 * 2 + 1) *
        // 8 + k, the last position.
        const float va = a[(std::min(y, sa.h - 1) * sa.w + std::min(x, sa.w - 1)) * sa.c + std::min(k, sa.c - 1)];
        const float vb = b[(std::min(y, sb.h - 1) * sb.w + std::min(x, sb.w - 1)) * sb.c + std::min(k, sb.c - 1)];
        out[(y * W + x) * C + k] = add ? va + vb : va * vb;
      }
    }
  }
  return out;
}

struct BinCase {
  const char* label;
  OpShape a, b;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of BinCase. Without it a failing parameter is shown as raw bytes.
void PrintTo(const BinCase& tc, std::ostream* os) {
  *os << tc.a.h << "x" << tc.a.w << "x" << tc.a.c << " with " << tc.b.h << "x" << tc.b.w << "x" << tc.b.c;
}

class BinaryShapes : public ::testing::TestWithParam<BinCase> {};

// The operation word is left unset, so "Add" is checked here with the record's default. The
// operands use different seeds, so equal shapes still hold different values and reading one
// operand twice would show.
TEST_P(BinaryShapes, AddAndMulMatchTheReference) {
  const BinCase& tc = GetParam();
  for (const char* typeName : {"Add", "Mul"}) {
    Bench bench;
    const auto a = layertest::randomValues(static_cast<size_t>(tc.a.h * tc.a.w * tc.a.c), -3.f, 3.f, 1u);
    const auto b = layertest::randomValues(static_cast<size_t>(tc.b.h * tc.b.w * tc.b.c), -3.f, 3.f, 2u);
    bench.blob("a", 1, tc.a.h, tc.a.w, tc.a.c, a);
    bench.blob("b", 1, tc.b.h, tc.b.w, tc.b.c, b);
    ASSERT_TRUE(bench.run(bench.make(bench.record(typeName, {"a", "b", "y"})))) << tc.label << " " << typeName;
    const auto got = bench.values("y");
    const auto ref = referenceOp(std::string(typeName) == "Add", a, tc.a, b, tc.b);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(floatBits(got[i]), floatBits(ref[i])) << tc.label << " " << i;
  }
}

// The labels become test names, so they must be unique and made of letters, digits and
// underscores. The cases cover equal shapes, one value per position, one value per channel with
// the small operand on either side, and mixed shapes. The odd case has 105 elements, one past a
// multiple of 8.
INSTANTIATE_TEST_SUITE_P(Paths, BinaryShapes,
                         ::testing::Values(BinCase{"elementwise", {4, 4, 8}, {4, 4, 8}},
                                           BinCase{"elementwise_odd", {3, 5, 7}, {3, 5, 7}},
                                           BinCase{"position_b", {4, 4, 8}, {4, 4, 1}},
                                           BinCase{"position_a", {3, 3, 1}, {3, 3, 6}},
                                           BinCase{"channel_b", {4, 4, 8}, {1, 1, 8}},
                                           BinCase{"channel_a", {1, 1, 5}, {2, 3, 5}},
                                           BinCase{"general_last_row", {4, 4, 8}, {2, 2, 8}},
                                           BinCase{"general_mixed", {1, 4, 3}, {5, 1, 3}},
                                           BinCase{"general_channels", {2, 2, 1}, {1, 1, 3}}),
                         [](const ::testing::TestParamInfo<BinCase>& info) { return info.param.label; });

TEST(BinaryOp, RecordTypeDecidesTheOperation) {
  struct Case {
    const char* typeName;
    int32_t word;
    bool ok;
    float expect;  // 3 op 4
  };
  // "Mul" always multiplies; "Add" and "BinaryOp" read the word: 0 adds,
  // 2 multiplies, anything else builds and prepares but fails the forward.
  const Case cases[] = {
      {"Mul", 0, true, 12.f},      {"Mul", 1, true, 12.f},       {"Mul", 7, true, 12.f},
      {"Add", 0, true, 7.f},       {"Add", 2, true, 12.f},       {"Add", 1, false, 0.f},
      {"Add", -1, false, 0.f},     {"BinaryOp", 0, true, 7.f},   {"BinaryOp", 2, true, 12.f},
      {"BinaryOp", 1, false, 0.f}, {"BinaryOp", 3, false, 0.f},
  };
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("a", 1, 1, 1, 1, {3.f});
    bench.blob("b", 1, 1, 1, 1, {4.f});
    auto rec = bench.record(tc.typeName, {"a", "b", "y"});
    Bench::setInt(rec, 16, tc.word);
    Layer* layer = bench.make(rec);
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_EQ(bench.forward(layer), tc.ok) << tc.typeName << " " << tc.word;
    // The output is read after a refused forward too: it must still be 0, neither the sum 7 nor
    // the product 12.
    EXPECT_EQ(bench.values("y")[0], tc.expect) << tc.typeName << " " << tc.word;
  }
}

TEST(BinaryOp, FailingOpcodeFailsOnEveryPath) {
  // One pair per kind of broadcast: equal shapes, one value per position, one value per channel,
  // and a 1x2x4 operand that is none of these. A bad word must be refused in each, before any
  // output is written.
  const OpShape shapes[][2] = {{{2, 2, 4}, {2, 2, 4}}, {{2, 2, 4}, {2, 2, 1}}, {{2, 2, 4}, {1, 1, 4}},
                               {{2, 2, 4}, {1, 2, 4}}};
  for (const char* typeName : {"Add", "BinaryOp"}) {
    for (const auto& s : shapes) {
      Bench bench;
      bench.blob("a", 1, s[0].h, s[0].w, s[0].c, std::vector<float>(s[0].h * s[0].w * s[0].c, 1.f));
      bench.blob("b", 1, s[1].h, s[1].w, s[1].c, std::vector<float>(s[1].h * s[1].w * s[1].c, 1.f));
      auto rec = bench.record(typeName, {"a", "b", "y"});
      Bench::setInt(rec, 16, 1);
      Layer* layer = bench.make(rec);
      ASSERT_TRUE(bench.prepare(layer)) << typeName;
      EXPECT_FALSE(bench.forward(layer)) << typeName;
      for (float v : bench.values("y")) EXPECT_EQ(v, 0.f) << typeName;
    }
  }
}

// Clamping to the last index, which serves for rows and columns, does not extend to channels:
// these must be equal or one side must have a single channel.
TEST(BinaryOp, ChannelCountsThatCannotBroadcastAreRefused) {
  // Same height and width, 4 and 8 channels: neither is a per-position
  // operand, and reading 8 channels from the 4-channel one would overrun.
  Bench bench;
  bench.blob("a", 1, 2, 2, 4, std::vector<float>(16, 1.f));
  bench.blob("b", 1, 2, 2, 8, std::vector<float>(32, 1.f));
  Layer* layer = bench.make(bench.record("Add", {"a", "b", "y"}));
  ASSERT_TRUE(bench.prepare(layer));
  EXPECT_FALSE(bench.forward(layer));
}

TEST(BinaryOp, FewerThanTwoOperandsFail) {
  Bench bench;
  bench.blob("a", 1, 1, 1, 2, {1.f, 2.f});
  Layer* layer = bench.make(bench.record("Add", {"a", "y"}));
  EXPECT_FALSE(bench.prepare(layer));
  // Running the layer after its failed preparation must also return false instead of reaching for
  // a second operand.
  EXPECT_FALSE(bench.forward(layer));
}

TEST(BinaryOp, ConstantWeightOperand) {
  Bench bench;
  bench.blob("a", 1, 2, 1, 3, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
  bench.weightVector("k", {10.f, 20.f, 30.f});
  Layer* layer = bench.make(bench.record("Mul", {"a", "y"}, {"k"}));
  // The weight is appended to the layer's inputs as the second operand, yet the layer is not
  // listed among that tensor's consumers.
  ASSERT_EQ(layer->inputs.size(), 2u);
  EXPECT_TRUE(bench.weights["k"].consumers.empty());
  ASSERT_TRUE(bench.run(layer));
  // The three constants act per channel and repeat at both positions: 1, 2, 3 and then 4, 5, 6 are
  // each multiplied by 10, 20, 30.
  EXPECT_EQ(bench.values("y"), (std::vector<float>{10.f, 40.f, 90.f, 40.f, 100.f, 180.f}));
}

TEST(BinaryOp, OnlyAdditionFusesItsFollower) {
  struct Case {
    const char* typeName;
    int32_t word;
    bool add;
  };
  // The operation counts, not the record's type name: "Add" with word 2 multiplies and so must
  // leave its follower alone.
  const Case cases[] = {{"Add", 0, true}, {"BinaryOp", 0, true}, {"Mul", 0, false}, {"Add", 2, false}};
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("a", 1, 1, 1, 4, {1.f, -2.f, 3.f, -4.f});
    bench.blob("b", 1, 1, 1, 4, {1.f, 1.f, 1.f, 1.f});
    auto opRec = bench.record(tc.typeName, {"a", "b", "y"});
    Bench::setInt(opRec, 16, tc.word);
    Layer* op = bench.make(opRec);
    auto rec = bench.record("Relu", {"y", "y"});
    Bench::setInt(rec, 16, 1);
    Layer* relu = bench.make(rec);
    ASSERT_TRUE(bench.run(op));
    EXPECT_EQ(relu->fused, tc.add) << tc.typeName << " " << tc.word;
    if (tc.add) {
      EXPECT_EQ(bench.values("y"), (std::vector<float>{2.f, 0.f, 4.f, 0.f})) << tc.typeName;
    } else {
      // Relu itself is never run here, so the negative products remain in y and its unset mark
      // means it still has to run.
      EXPECT_EQ(bench.values("y"), (std::vector<float>{1.f, -2.f, 3.f, -4.f})) << tc.typeName << " " << tc.word;
    }
  }
}

}  // namespace
