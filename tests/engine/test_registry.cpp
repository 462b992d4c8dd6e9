/*
 * Checks the table that maps a backend number and a type name to a creator function, and the
 * helper that counts a record's usable weight names. Problems are reported on stdout, so the tests
 * capture it and compare the exact text. The table outlives a single test and nothing here removes
 * entries, so tests that register types use names of their own. The creators leave their number in
 * g_created, which shows which of them built a layer.
 */
#include <gtest/gtest.h>

#include "Layer.h"
#include "test_support.h"

namespace {

int g_created = 0;

// Does no work; it copies type and name from the record so that a test can see the record reached
// the creator.
class Marker : public virtual Layer {
 public:
  Marker(const LayerParam* p, TensorMap*, TensorMap*) {
    type = p->type;
    name = p->name;
  }
  bool prepare(core::RunEnv&) override { return true; }
  bool forward(core::RunEnv&) override { return true; }
};

Layer* firstCreator(const LayerParam* p, TensorMap* b, TensorMap* w) {
  g_created = 1;
  return new Marker(p, b, w);
}
Layer* secondCreator(const LayerParam* p, TensorMap* b, TensorMap* w) {
  g_created = 2;
  return new Marker(p, b, w);
}

}  // namespace

TEST(LayerRegistry, UnknownTypeIsReportedOnOneLine) {
  TensorMap blobs, weights;
  LayerParam p = testnet::record("a", "NoSuchType", {"x", "a"});
  ::testing::internal::CaptureStdout();
  Layer* layer = createLayer(kX86Backend, &p, &blobs, &weights);
  // The 2 in the brackets is the backend number, kX86Backend.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Implementation not exists: [2,NoSuchType]\n");
  EXPECT_EQ(layer, nullptr);
}

TEST(LayerRegistry, SecondRegistrationIsReportedAndReplacesTheFirst) {
  TensorMap blobs, weights;
  LayerParam p = testnet::record("a", "TestDuplicate", {"x", "a"});
  ::testing::internal::CaptureStdout();
  registerLayer(kX86Backend, "TestDuplicate", &firstCreator);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  registerLayer(kX86Backend, "TestDuplicate", &secondCreator);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Layer type TestDuplicate already registered.\n");
  Layer* layer = createLayer(kX86Backend, &p, &blobs, &weights);
  ASSERT_NE(layer, nullptr);
  // The later creator wins: the second registration is reported but still takes effect.
  EXPECT_EQ(g_created, 2);
  EXPECT_EQ(layer->type, "TestDuplicate");
  // The caller owns what createLayer returns.
  delete layer;
}

TEST(LayerRegistry, BackendsAreSeparate) {
  TensorMap blobs, weights;
  registerLayer(3, "TestOnlyOnThree", &firstCreator);
  LayerParam p = testnet::record("a", "TestOnlyOnThree", {"x", "a"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(createLayer(kX86Backend, &p, &blobs, &weights), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Implementation not exists: [2,TestOnlyOnThree]\n");
  Layer* layer = createLayer(3, &p, &blobs, &weights);
  EXPECT_NE(layer, nullptr);
  delete layer;
  EXPECT_TRUE(isLayerRegistered(3, "TestOnlyOnThree"));
  EXPECT_FALSE(isLayerRegistered(kX86Backend, "TestOnlyOnThree"));
  // Indices outside the table are ignored.
  registerLayer(8, "TestBad", &firstCreator);
  registerLayer(-1, "TestBad", &firstCreator);
  EXPECT_FALSE(isLayerRegistered(8, "TestBad"));
  ::testing::internal::CaptureStdout();
  // A backend number outside the table gives null. The output is captured only to keep it out of
  // the log; its text is not compared.
  EXPECT_EQ(createLayer(8, &p, &blobs, &weights), nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(createLayer(kX86Backend, nullptr, &blobs, &weights), nullptr);
}

TEST(LayerRegistry, WeightNameCountStopsAtTheFirstMissingOrEmptyName) {
  TensorMap weights;
  // Indexing the map inserts an empty tensor; the key's presence is what makes a name count.
  weights["a"];
  weights["b"];
  // Counting stops at the first gap even if good names follow, so a, zz, b gives 1. Repeated names
  // count each time, as the eight-name row shows.
  const struct {
    std::vector<const char*> names;
    int32_t count;
  } cases[] = {
      {{"a", "b"}, 2}, {{"a", "", "b"}, 1}, {{"a", "zz", "b"}, 1}, {{"zz", "a"}, 0}, {{}, 0},
      {{"a", "b", "a", "b", "a", "b", "a", "b"}, 8},
  };
  for (const auto& c : cases) {
    LayerParam p = testnet::record("l", "X", {"i", "l"}, c.names);
    EXPECT_EQ(countWeightNames(&p, &weights), c.count);
  }
  EXPECT_EQ(weights.size(), 2u);  // looking names up inserted nothing
}

TEST(LayerRegistry, TheBuiltinTypesAreRegisteredUnderBackendTwoOnly) {
  const char* names[] = {"Activation", "Add", "AveragePool", "BatchNormalization", "BinaryOp", "Concat", "Conv",
                         "ConvTranspose", "DepthwiseConv", "GRU", "Gemm", "GlobalAveragePool", "LeakyRelu", "MMA",
                         "MatMul", "Mattingmask", "MaxPool", "Mul", "Normalize", "PRelu", "Pad", "Relu", "Reshape",
                         "Resize", "Shuffle", "ShuffleSplit2", "Sigmoid", "Slice", "Softmax", "Split", "Squeeze",
                         "Upsample"};
  // Keeps the list from losing or gaining a name unnoticed.
  static_assert(sizeof(names) / sizeof(names[0]) == 32, "32 type names");
  for (const char* n : names) {
    EXPECT_TRUE(isLayerRegistered(kX86Backend, n)) << n;
    for (int b = 0; b < kLayerBackendCount; ++b)
      if (b != kX86Backend) {
        EXPECT_FALSE(isLayerRegistered(b, n)) << n << " under " << b;
      }
  }
}
