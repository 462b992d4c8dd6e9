// Nearest resizing that applies the batch normalisation after it while it
// copies: the normalisation's output (dense, or a slice of a
// concatenation) must hold the bytes of the two layers run one after the
// other, and a resize output that another layer also reads is left alone.
#include "test_conv_support.h"

using namespace convtest;

namespace {

// x (h x w x c) -> Resize (nearest, aligned corners, doubling) "u" -> BN
// "b"; with `concat`, "cat" = [b, s]; with `secondReader`, a second BN "b2"
// also reads "u".
struct ResizeGraph {
  std::vector<std::unique_ptr<Record>> records;
  QuietEnv* env = new QuietEnv;
  Net* net = new Net(env);
  simd::Resize* resize = nullptr;
  simd::Batchnorm* bn = nullptr;

  ResizeGraph(int32_t h, int32_t w, int32_t c, bool concat, bool secondReader) {
    TensorMap& blobs = net->blobs;
    TensorMap& weights = net->weights;
    fillTensor(blobs["x"], 1, h, w, c, kLayoutNHWC, randomFloats(size_t(h) * w * c, 3));
    records.emplace_back(new Record("u", "Resize", {"x", "u"}, {}));
    records.back()->setInt(16, 0);
    records.back()->setInt(20, 1);
    records.back()->setFloat(80, 2.f);
    records.back()->setFloat(84, 2.f);
    resize = new simd::Resize(&records.back()->param, &blobs, &weights);
    net->layers.push_back(resize);
    uint32_t seed = 10;
    for (const char* v : {"g", "beta", "mean", "var"}) {
      fillTensor(weights[v], 1, 1, 1, c, kLayoutNCHW, randomFloats(size_t(c), seed++, 0.25f, 2.f));
    }
    bn = addNorm("b");
    if (secondReader) addNorm("b2");
    if (concat) {
      fillTensor(blobs["s"], 1, 2 * h, 2 * w, 3, kLayoutNHWC, randomFloats(size_t(4) * h * w * 3, 4));
      records.emplace_back(new Record("cat", "Concat", {"b", "s", "cat"}, {}));
      net->layers.push_back(new simd::Concat(&records.back()->param, &blobs, nullptr));
      net->addOutputName("cat");
    } else {
      net->addOutputName("b");
    }
    net->inputNames.push_back("x");
  }
  ~ResizeGraph() { destroyNet(net); }
  simd::Batchnorm* addNorm(const char* out) {
    records.emplace_back(new Record(out, "BatchNormalization", {"u", out}, {"g", "beta", "mean", "var"}));
    records.back()->setFloat(80, 1e-5f);
    auto* layer = new simd::Batchnorm(&records.back()->param, &net->blobs, &net->weights);
    net->layers.push_back(layer);
    return layer;
  }
  std::vector<float> values(const char* name) {
    Tensor& t = net->blobs[name];
    const float* p = t.data(kLayoutNHWC);
    std::vector<float> v;
    for (int64_t i = 0; i < int64_t(t.h) * t.w; ++i)
      for (int32_t k = 0; k < t.c; ++k) v.push_back(p[i * t.stride() + k]);
    return v;
  }
  // Layer by layer, without planning.
  void runApart() {
    for (Layer* l : net->layers) ASSERT_TRUE(l->prepare(*env));
    ASSERT_TRUE(resize->compute());
    for (size_t i = 1; i < net->layers.size(); ++i) ASSERT_TRUE(net->layers[i]->forward(*env));
  }
};

}  // namespace

TEST(ResizeFold, NearestResizeAppliesItsOnlyReadersNormalisation) {
  const struct {
    int32_t h, w, c;
    bool concat;
  } cases[] = {{3, 5, 8, false}, {4, 4, 6, false}, {3, 5, 8, true}, {2, 7, 5, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.h) + "x" + std::to_string(tc.w) + "x" + std::to_string(tc.c) +
                 (tc.concat ? " into a concatenation" : ""));
    // The reference: a second reader of the resize output keeps every layer
    // on its own.
    ResizeGraph apart(tc.h, tc.w, tc.c, tc.concat, true);
    apart.runApart();
    ASSERT_FALSE(apart.resize->foldedNorm);
    ResizeGraph folded(tc.h, tc.w, tc.c, tc.concat, false);
    ASSERT_TRUE(folded.net->prepare());
    EXPECT_EQ(folded.resize->foldableNorm(), folded.bn);
    EXPECT_EQ(folded.net->blobs["b"].viewOf != nullptr, tc.concat);
    ASSERT_TRUE(folded.net->run());
    EXPECT_TRUE(folded.resize->foldedNorm);
    EXPECT_TRUE(folded.bn->fused);
    EXPECT_EQ(folded.net->blobs["u"].floatData, nullptr) << "the resize's own output is never written";
    EXPECT_TRUE(bitEqual(folded.values("b"), apart.values("b")));
    if (tc.concat) {
      EXPECT_TRUE(bitEqual(folded.values("cat"), apart.values("cat")));
    }
  }
}

TEST(ResizeFold, AResizeOutputWithASecondReaderIsWrittenAndNothingIsFolded) {
  ResizeGraph apart(3, 5, 8, false, true);
  apart.runApart();
  ResizeGraph g(3, 5, 8, false, true);
  ASSERT_TRUE(g.net->prepare());
  EXPECT_EQ(g.resize->foldableNorm(), nullptr);
  ASSERT_TRUE(g.net->run());
  EXPECT_FALSE(g.resize->foldedNorm);
  EXPECT_FALSE(g.bn->fused);
  EXPECT_TRUE(bitEqual(g.values("u"), apart.values("u")));
  EXPECT_TRUE(bitEqual(g.values("b"), apart.values("b")));
  EXPECT_TRUE(bitEqual(g.values("b2"), apart.values("b2")));
}
