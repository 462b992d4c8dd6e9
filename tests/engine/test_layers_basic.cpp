// Registration, construction and shape rules of the activation,
// normalisation, elementwise and data-movement layers, and a small network
// of them run through Net.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "ActivationKernels.h"
#include "ConvLayers.h"
#include "Net.h"
#include "test_layers_basic_util.h"

using layertest::Bench;

namespace {

// ---------------------------------------------------------------------------
// Registrations

struct Registered {
  const char* typeName;
  std::function<bool(Layer*)> isClass;
  // Printed on failure, and also searched below to decide whether describe() is checked.
  const char* className;
};

// Returns a check for exactly class T: typeid compares the dynamic type, so a class derived from T
// fails where dynamic_cast would accept it. The null test must come first, as typeid on a
// dereferenced null pointer throws.
template <class T>
std::function<bool(Layer*)> exactly() {
  return [](Layer* l) { return l && typeid(*l) == typeid(T); };
}

TEST(Registrations, EveryTypeNameBuildsItsFinalClass) {
  // Several names share one class: Relu, LeakyRelu, PRelu and Activation all build
  // simd::Activation, whereas Sigmoid builds x86::Activation. Only the exact type check can tell
  // those two apart.
  const std::vector<Registered> table = {
      {"Activation", exactly<simd::Activation>(), "simd::Activation"},
      {"Add", exactly<simd::BinaryOp>(), "simd::BinaryOp"},
      {"AveragePool", exactly<simd::Pooling>(), "simd::Pooling"},
      {"BatchNormalization", exactly<simd::Batchnorm>(), "simd::Batchnorm"},
      {"BinaryOp", exactly<simd::BinaryOp>(), "simd::BinaryOp"},
      {"Concat", exactly<simd::Concat>(), "simd::Concat"},
      {"Conv", exactly<x86::Conv>(), "x86::Conv"},
      {"ConvTranspose", exactly<x86::DeConv>(), "x86::DeConv"},
      {"DepthwiseConv", exactly<x86::DepthwiseConv>(), "x86::DepthwiseConv"},
      {"GRU", exactly<simd::GRU>(), "simd::GRU"},
      {"Gemm", exactly<simd::Gemm>(), "simd::Gemm"},
      {"GlobalAveragePool", exactly<simd::Pooling>(), "simd::Pooling"},
      {"LeakyRelu", exactly<simd::Activation>(), "simd::Activation"},
      {"MMA", exactly<simd::MMA>(), "simd::MMA"},
      {"MatMul", exactly<simd::Gemm>(), "simd::Gemm"},
      {"Mattingmask", exactly<matting::Mask>(), "matting::Mask"},
      {"MaxPool", exactly<simd::Pooling>(), "simd::Pooling"},
      {"Mul", exactly<simd::BinaryOp>(), "simd::BinaryOp"},
      {"Normalize", exactly<simd::Normalize>(), "simd::Normalize"},
      {"PRelu", exactly<simd::Activation>(), "simd::Activation"},
      {"Pad", exactly<simd::Pad>(), "simd::Pad"},
      {"Relu", exactly<simd::Activation>(), "simd::Activation"},
      {"Reshape", exactly<ref::Reshape>(), "ref::Reshape"},
      {"Resize", exactly<simd::Resize>(), "simd::Resize"},
      {"Shuffle", exactly<simd::Shuffle>(), "simd::Shuffle"},
      {"ShuffleSplit2", exactly<simd::ShuffleSplit2>(), "simd::ShuffleSplit2"},
      {"Sigmoid", exactly<x86::Activation>(), "x86::Activation"},
      {"Slice", exactly<simd::Slice>(), "simd::Slice"},
      {"Softmax", exactly<simd::Softmax>(), "simd::Softmax"},
      {"Split", exactly<simd::Split>(), "simd::Split"},
      {"Squeeze", exactly<ref::Squeeze>(), "ref::Squeeze"},
      {"Upsample", exactly<simd::Resize>(), "simd::Resize"},
  };
  // Catches a row lost or added by accident; change the number together with the table.
  ASSERT_EQ(table.size(), 32u);
  for (const Registered& r : table) {
    EXPECT_TRUE(isLayerRegistered(kX86Backend, r.typeName)) << r.typeName;
    // The names must be known to the x86 backend alone, so a few other backend numbers are tried
    // as well.
    for (int backend : {0, 1, 3, 7}) EXPECT_FALSE(isLayerRegistered(backend, r.typeName)) << r.typeName;
    // A new bench per type keeps the blobs a to d from being linked to the layers of earlier rows.
    Bench bench;
    // Enough blob names for every class; weights are absent, so classes that
    // need them stay without.
    Layer* layer = bench.make(bench.record(r.typeName, {"a", "b", "c", "d"}));
    ASSERT_NE(layer, nullptr) << r.typeName;
    EXPECT_TRUE(r.isClass(layer)) << r.typeName << " should build " << r.className;
    EXPECT_EQ(layer->type, r.typeName);
    // The record takes its name from the last blob in the list.
    EXPECT_EQ(layer->name, "d");
    const std::string cls = r.className;
    // Matches on parts of the class name: Conv also covers DeConv and DepthwiseConv. For these
    // classes describe() is left unchecked; the others must return an empty string.
    const bool convFamily = cls.find("Conv") != std::string::npos || cls.find("Pool") != std::string::npos ||
                            cls.find("GRU") != std::string::npos || cls.find("Gemm") != std::string::npos;
    if (!convFamily) {
      EXPECT_EQ(layer->describe(), "") << r.typeName;
    }
  }
}

TEST(Registrations, DepthwiseCreatorSetsTheGroupCount) {
  for (int word : {0, 1, 4}) {
    Bench bench;
    auto rec = bench.record("DepthwiseConv", {"x", "y"});
    // Word 56 holds the group count.
    Bench::setInt(rec, 56, word);
    auto* dw = dynamic_cast<core::DepthwiseConv*>(bench.make(rec));
    ASSERT_NE(dw, nullptr);
    // A word of 0 counts as one group; other values are taken as they are.
    EXPECT_EQ(dw->group, word == 0 ? 1 : word);
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST(Construction, LinksBlobsAndNamesTensors) {
  Bench bench;
  Layer* concat = bench.make(bench.record("Concat", {"p", "q", "r", "out"}));
  ASSERT_EQ(concat->inputs.size(), 3u);
  ASSERT_EQ(concat->outputs.size(), 1u);
  // Layers are linked by the address of the map entry, so two records naming the same blob share
  // one tensor.
  EXPECT_EQ(concat->inputs[1], &bench.blobs["q"]);
  EXPECT_EQ(bench.blobs["q"].name, "q");
  EXPECT_EQ(bench.blobs["out"].producer, concat);
  ASSERT_EQ(bench.blobs["p"].consumers.size(), 1u);
  EXPECT_EQ(bench.blobs["p"].consumers[0], concat);
  EXPECT_TRUE(concat->isPixelwise());

  // Reads the blob that Concat produced, which chains the two layers through the shared name.
  Layer* split = bench.make(bench.record("Split", {"out", "s0", "s1", "s2"}));
  EXPECT_EQ(split->inputs.size(), 1u);
  EXPECT_EQ(split->outputs.size(), 3u);
  // Concat writes this blob and Split reads it, so only Split counts as a consumer.
  EXPECT_EQ(bench.blobs["out"].consumers.size(), 1u);

  // Four names are divided into two inputs and two outputs; the shape cases below use three names
  // for two inputs and one output.
  Layer* ss = bench.make(bench.record("ShuffleSplit2", {"s0", "s1", "t0", "t1"}));
  EXPECT_EQ(ss->inputs.size(), 2u);
  EXPECT_EQ(ss->outputs.size(), 2u);
}

TEST(Construction, RecordsTooShortForTheirClassStayUnlinked) {
  struct Case {
    const char* typeName;
    std::vector<std::string> blobNames;
  };
  // Each entry has too few names for its class, for instance three for MMA, which takes three
  // inputs and an output.
  const Case cases[] = {{"MMA", {"a", "b", "c"}}, {"Normalize", {"a"}}, {"BatchNormalization", {"a"}},
                        {"Mattingmask", {"a"}},   {"Resize", {"a"}},    {"Slice", {"a"}},
                        {"Concat", {}},           {"Split", {}},        {"ShuffleSplit2", {"a"}},
                        {"Reshape", {"a"}},       {"Squeeze", {}},      {"Pad", {"a"}}};
  for (const Case& tc : cases) {
    Bench bench;
    Layer* layer = bench.make(bench.record(tc.typeName, tc.blobNames));
    ASSERT_NE(layer, nullptr) << tc.typeName;
    // An unlinked layer lacks its inputs, its outputs or both, and that is what prepare and
    // forward must detect and refuse.
    EXPECT_TRUE(layer->outputs.empty() || layer->inputs.empty()) << tc.typeName;
    EXPECT_FALSE(bench.prepare(layer)) << tc.typeName;
    EXPECT_FALSE(bench.forward(layer)) << tc.typeName;
  }
}

TEST(Construction, ParameterWords) {
  Bench bench;
  {
    auto rec = bench.record("Normalize", {"i", "n"});
    Bench::setInt(rec, 16, 4);
    // Means sit at 80, 84 and 88, scales at 92, 96 and 100, and the fill value follows at 104. So
    // mean[2] is 10 + 2 = 12 and scale[1] is 0.5 + 1 = 1.5.
    for (int k = 0; k < 3; ++k) {
      Bench::setFloat(rec, 80 + 4 * k, 10.f + k);
      Bench::setFloat(rec, 92 + 4 * k, 0.5f + k);
    }
    Bench::setFloat(rec, 104, -0.5f);
    auto* n = dynamic_cast<core::Normalize*>(bench.make(rec));
    EXPECT_EQ(n->outChannels, 4);
    EXPECT_EQ(n->mean[2], 12.f);
    EXPECT_EQ(n->scale[1], 1.5f);
    EXPECT_EQ(n->fillValue, -0.5f);
  }
  {
    auto rec = bench.record("Pad", {"i", "p"});
    // Writes 1 to 5 into the words 16 to 32. As the values are all different, two swapped fields
    // would show.
    for (int k = 0; k < 5; ++k) Bench::setInt(rec, 16 + 4 * k, k + 1);
    Bench::setFloat(rec, 80, 3.5f);
    auto* p = dynamic_cast<core::Pad*>(bench.make(rec));
    EXPECT_EQ(p->padMode, 1);
    EXPECT_EQ(p->padLeft, 2);
    EXPECT_EQ(p->padRight, 3);
    EXPECT_EQ(p->padTop, 4);
    EXPECT_EQ(p->padBottom, 5);
    EXPECT_EQ(p->padValue, 3.5f);
  }
  {
    auto rec = bench.record("Upsample", {"i", "u"});
    Bench::setInt(rec, 16, 1);
    // Any non-zero word should switch the flag on, so 7 is used instead of 1.
    Bench::setInt(rec, 20, 7);
    // The width factor comes first, the height factor second; different values expose a mix-up.
    Bench::setFloat(rec, 80, 2.f);
    Bench::setFloat(rec, 84, 3.f);
    auto* r = dynamic_cast<core::Resize*>(bench.make(rec));
    EXPECT_EQ(r->resizeMode, 1);
    EXPECT_TRUE(r->alignCorners);
    EXPECT_EQ(r->scaleW, 2.f);
    EXPECT_EQ(r->scaleH, 3.f);
  }
  {
    auto rec = bench.record("LeakyRelu", {"i", "l"});
    Bench::setInt(rec, 16, 6);
    Bench::setFloat(rec, 80, 0.2f);
    auto* a = dynamic_cast<core::Activation*>(bench.make(rec));
    EXPECT_EQ(a->activationType, 6);
    EXPECT_EQ(a->slope, 0.2f);
    // Slope and cap are both filled from word 80, and the activation type decides which one
    // matters.
    EXPECT_EQ(a->cap, 0.2f);
    // The record names no weight, so there are no per-channel slopes.
    EXPECT_EQ(a->slopes, nullptr);
  }
  {
    // Slice groups: later groups overwrite earlier ones; a bad dimension,
    // a zero step or a -1 bound leaves the group unused.
    auto rec = bench.record("Slice", {"i", "s"});
    // Each group is begin, end, dimension, step. The first sets dimension 3 to 1..5 step 2, and
    // the second replaces that with 0..4 step 1. The third names dimension 4, which does not
    // exist, and the fourth has begin -1, so dimension 1 stays unused.
    const int groups[4][4] = {{1, 5, 3, 2}, {0, 4, 3, 1}, {2, 3, 4, 1}, {-1, 6, 1, 1}};
    for (int g = 0; g < 4; ++g)
      for (int i = 0; i < 4; ++i) Bench::setInt(rec, 16 + 16 * g + 4 * i, groups[g][i]);
    auto* s = dynamic_cast<core::Slice*>(bench.make(rec));
    EXPECT_EQ(s->ranges[3].begin, 0);
    EXPECT_EQ(s->ranges[3].end, 4);
    EXPECT_EQ(s->ranges[3].step, 1);
    // A begin of -1 marks a dimension without a range.
    EXPECT_EQ(s->ranges[1].begin, -1);
    EXPECT_EQ(s->ranges[2].begin, -1);
  }
}

TEST(Construction, BatchnormEpsilonRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only words strictly above 1e-12 are kept: 1e-12 itself gives the default 1e-5, while 2e-12
  // stays. Negative values and NaN also fall back to the default.
  const struct {
    float word;
    float epsilon;
  } cases[] = {{0.f, 1e-5f}, {1e-12f, 1e-5f}, {2e-12f, 2e-12f}, {-1.f, 1e-5f}, {nan, 1e-5f}, {1e-3f, 1e-3f}};
  for (const auto& tc : cases) {
    Bench bench;
    auto rec = bench.record("BatchNormalization", {"i", "o"});
    Bench::setFloat(rec, 80, tc.word);
    auto* bn = dynamic_cast<core::Batchnorm*>(bench.make(rec));
    EXPECT_EQ(bn->epsilon, tc.epsilon) << tc.word;
  }
}

// ---------------------------------------------------------------------------
// Shape rules

struct ShapeCase {
  const char* label;
  std::function<void(Bench&, LayerParam&)> setup;  // blobs and words
  const char* typeName;
  std::vector<std::string> blobNames;
  const char* outName;
  // The order matches the arguments of Bench::blob, so input and expected sizes can be read side
  // by side.
  std::array<int, 4> expect;  // n, h, w, c
};

TEST(ShapeRules, OutputDimensions) {
  // Worked sizes: concat adds channels, 8 + 24 = 32; pad gives height 4 + 3 + 4 = 11 and width 5 +
  // 1 + 2 = 8; reshape infers 64 / (1 * 4 * 2) = 8; the slice from 1 to 5 in steps of 2 keeps
  // channels 1 and 3. Its remaining groups are set to -1, because words left at 0 would not read
  // as unused.
  const std::vector<ShapeCase> cases = {
      {"concat", [](Bench& b, LayerParam&) { b.blob("a", 1, 14, 14, 8); b.blob("b", 1, 14, 14, 24); }, "Concat",
       {"a", "b", "y"}, "y", {1, 14, 14, 32}},
      {"resize x2", [](Bench& b, LayerParam& p) { b.blob("a", 1, 14, 14, 128); Bench::setFloat(p, 80, 2.f); Bench::setFloat(p, 84, 2.f); },
       "Resize", {"a", "y"}, "y", {1, 28, 28, 128}},
      {"resize x1.5 rounds 7.5 up", [](Bench& b, LayerParam& p) { b.blob("a", 1, 5, 5, 2); Bench::setFloat(p, 80, 1.5f); Bench::setFloat(p, 84, 1.5f); },
       "Resize", {"a", "y"}, "y", {1, 8, 8, 2}},
      {"split 10 in 3", [](Bench& b, LayerParam&) { b.blob("a", 1, 2, 2, 10); }, "Split", {"a", "y0", "y1", "y"}, "y",
       {1, 2, 2, 3}},
      {"shufflesplit2 one output", [](Bench& b, LayerParam&) { b.blob("a", 1, 3, 3, 6); b.blob("b", 1, 3, 3, 6); },
       "ShuffleSplit2", {"a", "b", "y"}, "y", {1, 3, 3, 12}},
      {"shufflesplit2 two outputs", [](Bench& b, LayerParam&) { b.blob("a", 1, 3, 3, 6); b.blob("b", 1, 3, 3, 6); },
       "ShuffleSplit2", {"a", "b", "y0", "y"}, "y", {1, 3, 3, 6}},
      {"pad", [](Bench& b, LayerParam& p) { b.blob("a", 1, 4, 5, 3); Bench::setInt(p, 20, 1); Bench::setInt(p, 24, 2); Bench::setInt(p, 28, 3); Bench::setInt(p, 32, 4); },
       "Pad", {"a", "y"}, "y", {1, 11, 8, 3}},
      {"mask", [](Bench& b, LayerParam&) { b.blob("a", 1, 6, 7, 3); }, "Mattingmask", {"a", "y"}, "y", {1, 6, 7, 1}},
      {"normalize", [](Bench& b, LayerParam& p) { b.blob("a", 1, 6, 7, 3); Bench::setInt(p, 16, 4); }, "Normalize",
       {"a", "y"}, "y", {1, 6, 7, 4}},
      {"binary max", [](Bench& b, LayerParam&) { b.blob("a", 1, 4, 1, 8); b.blob("b", 1, 1, 5, 8); }, "Add",
       {"a", "b", "y"}, "y", {1, 4, 5, 8}},
      {"mma", [](Bench& b, LayerParam&) { b.blob("a", 1, 4, 4, 16); b.blob("g", 1, 1, 1, 16); b.blob("s", 1, 4, 4, 1); },
       "MMA", {"a", "g", "s", "y"}, "y", {1, 4, 4, 16}},
      {"reshape infers", [](Bench& b, LayerParam& p) { b.blob("a", 1, 4, 4, 4); Bench::setInt(p, 16, 1); Bench::setInt(p, 20, -1); Bench::setInt(p, 24, 4); Bench::setInt(p, 28, 2); },
       "Reshape", {"a", "y"}, "y", {1, 8, 4, 2}},
      {"slice channels", [](Bench& b, LayerParam& p) { b.blob("a", 1, 4, 4, 6); Bench::setInt(p, 16, 1); Bench::setInt(p, 20, 5); Bench::setInt(p, 24, 3); Bench::setInt(p, 28, 2); Bench::setInt(p, 32, -1); Bench::setInt(p, 36, -1); Bench::setInt(p, 48, -1); Bench::setInt(p, 52, -1); Bench::setInt(p, 64, -1); Bench::setInt(p, 68, -1); },
       "Slice", {"a", "y"}, "y", {1, 4, 4, 2}},
  };
  for (const ShapeCase& tc : cases) {
    Bench bench;
    LayerParam rec = bench.record(tc.typeName, tc.blobNames);
    // Runs before make, because the classes read their parameter words when they are built.
    tc.setup(bench, rec);
    Layer* layer = bench.make(rec);
    ASSERT_TRUE(bench.prepare(layer)) << tc.label;
    const Tensor& y = bench.blobs[tc.outName];
    EXPECT_EQ((std::array<int, 4>{y.n, y.h, y.w, y.c}), tc.expect) << tc.label;
  }
}

TEST(ShapeRules, LayoutCodeIsCopiedExceptForReshapeAndSqueeze) {
  for (const char* typeName : {"Relu", "Softmax", "Shuffle", "Reshape", "Squeeze"}) {
    Bench bench;
    Tensor& a = bench.blob("a", 1, 2, 2, 4);
    // Set to the layout that Reshape and Squeeze do not produce, so that a copied code differs
    // from a fixed one.
    a.layout = kLayoutNCHW;
    auto rec = bench.record(typeName, {"a", "y"});
    // The same four words go into every record. For Reshape they mean 1 x 4 x 4 x 1, whose 16
    // elements match the 2 x 2 x 4 input.
    Bench::setInt(rec, 16, 1);
    Bench::setInt(rec, 20, 4);
    Bench::setInt(rec, 24, 4);
    Bench::setInt(rec, 28, 1);
    ASSERT_TRUE(bench.prepare(bench.make(rec))) << typeName;
    const bool plain = std::string(typeName) == "Reshape" || std::string(typeName) == "Squeeze";
    EXPECT_EQ(bench.blobs["y"].layout, plain ? kLayoutNHWC : kLayoutNCHW) << typeName;
  }
}

// ---------------------------------------------------------------------------
// A small network through Net: Normalize, BatchNormalization (half-precision
// weights), an in-place Sigmoid and the matte output.

struct TinyModel {
  // Only the first three entries are used, one per channel. The weight records point straight into
  // these arrays, so a copied model would still refer to the arrays of the original.
  alignas(128) uint16_t weight[64] = {0x4000, 0x3C00, 0x3800};  // 2, 1, 0.5
  alignas(128) uint16_t bias[64] = {0x0000, 0x3800, 0xBC00};    // 0, 0.5, -1
  // Zero mean and unit variance reduce the normalisation to almost a plain scale and shift, with
  // only epsilon left in the divisor.
  alignas(128) uint16_t mean[64] = {0, 0, 0};
  alignas(128) uint16_t var[64] = {0x3C00, 0x3C00, 0x3C00};  // 1
  std::vector<ModelWeightRecord> weights;
  std::vector<LayerParam> layers;

  // Builds a record by hand: blob names start at slot 1 and weight names at slot 9, so at most
  // eight blobs fit before the two ranges collide.
  static LayerParam rec(const char* name, const char* type, std::vector<const char*> blobs,
                        std::vector<const char*> w = {}) {
    LayerParam p;
    // Clears the record so that unused name slots are null and words not set afterwards read as 0.
    std::memset(&p, 0, sizeof p);
    p.name = name;
    p.type = type;
    for (size_t i = 0; i < blobs.size(); ++i) p.names[1 + i] = blobs[i];
    for (size_t i = 0; i < w.size(); ++i) p.names[9 + i] = w[i];
    return p;
  }

  TinyModel() {
    // The table order differs from the order in which the batchnorm record lists its weights, so
    // they have to be matched by name, not by position.
    weights.push_back({"bn.bias", {1, 1, 1, 3}, 1, 1, bias, 0});
    weights.push_back({"bn.running_mean", {1, 1, 1, 3}, 1, 1, mean, 0});
    weights.push_back({"bn.running_var", {1, 1, 1, 3}, 1, 1, var, 0});
    weights.push_back({"bn.weight", {1, 1, 1, 3}, 1, 1, weight, 0});
    LayerParam norm = rec("n", "Normalize", {"input", "n"});
    Bench::setInt(norm, 16, 3);
    const float means[3] = {114.f, 121.f, 134.f};
    for (int k = 0; k < 3; ++k) {
      Bench::setFloat(norm, 80 + 4 * k, means[k]);
      // Scales byte differences to fractions of 255; the reference in the test multiplies by the
      // same constant.
      Bench::setFloat(norm, 92 + 4 * k, 1.f / 255.f);
    }
    Bench::setFloat(norm, 104, -0.5f);
    layers.push_back(norm);
    LayerParam bn = rec("b", "BatchNormalization", {"n", "b"}, {"bn.weight", "bn.bias", "bn.running_mean", "bn.running_var"});
    Bench::setFloat(bn, 80, 1e-5f);
    layers.push_back(bn);
    LayerParam sig = rec("s", "Sigmoid", {"b", "s"});
    Bench::setInt(sig, 16, 5);
    layers.push_back(sig);
    layers.push_back(rec("mask", "Mattingmask", {"s", "mask"}));
  }
  // The result holds raw pointers into the vectors, so it is valid only while the model exists and
  // the vectors are unchanged.
  ModelTables tables() const {
    return {weights.data(), int32_t(weights.size()), layers.data(), int32_t(layers.size()), "tiny"};
  }
};

// Sigmoid as 1 / (1 + exp(-x)) with the approximate reciprocal instruction. Its result is only an
// estimate and can differ between processors, so the expected value is computed with the same
// instruction instead of being stored or derived by exact division. The clamp keeps the
// exponential within float range.
float estimateSigmoid(float x) {
  __m128 a = _mm_set1_ps(-x);
  a = _mm_min_ps(a, _mm_set1_ps(88.3762626647949f));
  a = _mm_max_ps(a, _mm_set1_ps(-88.3762626647949f));
  return _mm_cvtss_f32(_mm_rcp_ps(_mm_add_ps(expPs(a), _mm_set1_ps(1.f))));
}

TEST(TinyNet, NormalizeBatchnormSigmoidMask) {
  TinyModel model;
  std::unique_ptr<Net> net(buildNet(0, model.tables()));
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->layers.size(), 4u);
  // The graph pass made the Sigmoid run in place on the Batchnorm output.
  EXPECT_EQ(net->layers[2]->inputs[0], net->layers[2]->outputs[0]);
  // The batchnorm layer records the activation that now works on its output.
  ASSERT_EQ(net->layers[1]->inPlaceFollowers.size(), 1u);

  // 32 * 16 * 3 = 1536 values, a multiple of four, so the sigmoid reference needs only the vector
  // formula.
  const int w = 32, h = 16;
  std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  // Filled with 1 rather than 0, so a pixel left unwritten fails wherever another value is
  // expected.
  std::vector<uint8_t> mask(static_cast<size_t>(w * h), 1);
  ASSERT_EQ(net->inferMask(pixels.data(), mask.data(), w, h), 0);

  const float means[3] = {114.f, 121.f, 134.f};
  const float wv[3] = {2.f, 1.f, 0.5f}, bv[3] = {0.f, 0.5f, -1.f};
  std::vector<float> s(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int k = static_cast<int>(i % 3);
    const float x = (static_cast<float>(pixels[i]) - means[k]) * (1.f / 255.f);
    const float sd = std::sqrt(1.f + 1e-5f);
    // Scale and shift are combined per channel before x is applied. The order matters, since a
    // different rounding could push a value across an integer boundary in the mask.
    const float v = x * (wv[k] / sd) + (bv[k] - (0.f * wv[k]) / sd);
    s[i] = estimateSigmoid(v);  // 3*w*h is a multiple of 4: no scalar tail
  }
  // The matte takes the first h*w values of the three-channel blob.
  for (int i = 0; i < w * h; ++i) {
    const float v = s[i] * 255.f;
    // Values below 1 become 0, values above 255 are limited, and the rest are truncated: a sigmoid
    // of 0.5 gives 127.5 and so 127.
    const int ref = v < 1.f ? 0 : (v > 255.f ? 255 : static_cast<int>(v));
    ASSERT_EQ(mask[i], ref) << i;
  }
}

TEST(TinyNet, MatteWithoutAnOutputBufferFailsTheRun) {
  TinyModel model;
  std::unique_ptr<Net> net(buildNet(0, model.tables()));
  ASSERT_NE(net, nullptr);
  std::vector<uint8_t> pixels(16 * 16 * 3, 128);
  // Input and output are set up by hand because inferMask would supply the mask buffer whose
  // absence is tested here.
  Tensor& in = net->blobs["input"];
  in.n = 1;
  in.h = 16;
  in.w = 16;
  in.c = 3;
  in.setByteBuffer(pixels.data(), true);
  // The output gets its shape but no byte buffer.
  Tensor& out = net->blobs["mask"];
  out.n = 1;
  out.h = 16;
  out.w = 16;
  out.c = 1;
  // Preparation only needs the shapes and must succeed; the missing buffer has to surface as a
  // failed run.
  ASSERT_TRUE(net->prepare());
  EXPECT_FALSE(net->run());
}

}  // namespace
