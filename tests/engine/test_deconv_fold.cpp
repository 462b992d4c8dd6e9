// The 2x2 stride-2 transposed convolution that doubles its input: its own
// path (4 and 8 lanes) against the general path bit for bit, and the batch
// normalisation (with its in-place activation) that it applies while
// storing, against the normalisation and activation run as their own
// layers.
#include "test_conv_support.h"

using namespace convtest;
using simd::DeconvPath;

namespace {

struct FoldShape {
  int32_t inH, inW, inC, outC;
  bool hasBias;
};

// A transposed convolution "y" from "x", a batch normalisation "z" from "y"
// (when withNorm) with a ReLU in place on "z", and optionally a second
// reader of "y".
struct FoldRig {
  TensorMap blobs, weights;
  std::unique_ptr<x86::DeConv> deconv;
  std::unique_ptr<simd::Batchnorm> bn, secondReader;
  std::unique_ptr<Follower> relu;
  std::vector<std::unique_ptr<Record>> records;
  QuietEnv env;
  bool prepared = false;

  FoldRig(const FoldShape& s, uint32_t seed, bool withNorm, bool twoReaders) {
    addZeroBias(weights);
    fillTensor(weights["w"], s.inC, 2, 2, s.outC, kLayoutNCHW, randomFloats(size_t(s.inC) * s.outC * 4, seed, -0.5f, 0.5f));
    std::vector<std::string> names = {"w"};
    if (s.hasBias) addBias(weights, names, randomFloats(size_t(s.outC), seed + 1, -2.f, 2.f));
    records.emplace_back(new Record("y", "ConvTranspose", {"x", "y"}, names));
    records.back()->setWindowWords(2, 2, 0, 0, 0, 0, 2, 2);
    fillTensor(blobs["x"], 1, s.inH, s.inW, s.inC, kLayoutNHWC, randomFloats(size_t(s.inH) * s.inW * s.inC, seed + 2));
    deconv.reset(new x86::DeConv(&records.back()->param, &blobs, &weights));
    prepared = deconv->prepare(env);
    if (withNorm) {
      fillTensor(weights["g"], 1, 1, 1, s.outC, kLayoutNCHW, randomFloats(size_t(s.outC), seed + 3, 0.5f, 2.f));
      fillTensor(weights["beta"], 1, 1, 1, s.outC, kLayoutNCHW, randomFloats(size_t(s.outC), seed + 4));
      fillTensor(weights["mean"], 1, 1, 1, s.outC, kLayoutNCHW, randomFloats(size_t(s.outC), seed + 5));
      fillTensor(weights["var"], 1, 1, 1, s.outC, kLayoutNCHW, randomFloats(size_t(s.outC), seed + 6, 0.1f, 3.f));
      records.emplace_back(new Record("z", "BatchNormalization", {"y", "z"}, {"g", "beta", "mean", "var"}));
      records.back()->setFloat(80, 1e-5f);
      bn.reset(new simd::Batchnorm(&records.back()->param, &blobs, &weights));
      prepared = prepared && bn->prepare(env);
      relu.reset(new Follower(blobs, "z", "Relu", 1));
    }
    if (twoReaders) {
      records.emplace_back(new Record("z2", "BatchNormalization", {"y", "z2"}, {"g", "beta", "mean", "var"}));
      records.back()->setFloat(80, 1e-5f);
      secondReader.reset(new simd::Batchnorm(&records.back()->param, &blobs, &weights));
      prepared = prepared && secondReader->prepare(env);
    }
  }
};

// Even input widths (the output width a multiple of 4: the stride-2 path
// that forward() takes) and odd ones (reached through forwardStride2).
const FoldShape kShapes[] = {
    {4, 6, 4, 4, true},  {3, 8, 8, 4, true},  {5, 2, 1, 8, true},  {2, 10, 3, 12, false},
    {6, 6, 13, 4, true}, {7, 4, 17, 8, true}, {4, 5, 4, 4, true},  {1, 1, 4, 4, true},
    {3, 7, 8, 8, true},
};

struct Route2 {
  const char* name;
  uint32_t hidden;
};
const Route2 kRoutes2[] = {{"sse", kCpuFeatureAvx | kCpuFeatureFma}, {"avx", kCpuFeatureFma}};

}  // namespace

TEST(DeconvDoubling, MatchesTheGeneralPathOnEveryRoute) {
  for (const Route2& r : kRoutes2) {
    CpuRoute route(r.hidden);
    for (const FoldShape& s : kShapes) {
      SCOPED_TRACE(std::string(r.name) + " in " + std::to_string(s.inH) + "x" + std::to_string(s.inW) + "x" +
                   std::to_string(s.inC) + " out c " + std::to_string(s.outC));
      FoldRig general(s, 5, false, false), doubling(s, 5, false, false);
      ASSERT_TRUE(general.prepared && doubling.prepared);
      ASSERT_TRUE(general.deconv->forwardGeneral());
      ASSERT_TRUE(doubling.deconv->forwardStride2());
      EXPECT_FALSE(doubling.deconv->foldedNorm);
      EXPECT_TRUE(bitEqual(tensorValues(doubling.blobs["y"]), tensorValues(general.blobs["y"])));
    }
  }
}

TEST(DeconvDoubling, AppliesItsOnlyReadersNormalisationAndActivationAsThoseLayersWould) {
  int forwardRuns = 0;
  for (const Route2& r : kRoutes2) {
    CpuRoute route(r.hidden);
    for (const FoldShape& s : kShapes) {
      SCOPED_TRACE(std::string(r.name) + " in " + std::to_string(s.inH) + "x" + std::to_string(s.inW) + "x" +
                   std::to_string(s.inC) + " out c " + std::to_string(s.outC));
      // Layer by layer: the general path, then the normalisation, then ReLU.
      FoldRig apart(s, 9, true, false);
      ASSERT_TRUE(apart.prepared);
      ASSERT_TRUE(apart.deconv->forwardGeneral());
      ASSERT_TRUE(apart.bn->forward(apart.env));
      ASSERT_TRUE(apart.relu->layer->forward(apart.env));
      // Folded: one pass writes "z"; both later layers are marked to skip.
      FoldRig folded(s, 9, true, false);
      ASSERT_TRUE(folded.prepared);
      ASSERT_EQ(folded.deconv->foldableNorm(), folded.bn.get());
      const bool viaForward = folded.deconv->pathForLayer() == DeconvPath::Stride2;
      ASSERT_TRUE(viaForward ? folded.deconv->forward(folded.env) : folded.deconv->forwardStride2());
      forwardRuns += viaForward;
      EXPECT_TRUE(folded.deconv->foldedNorm);
      EXPECT_TRUE(folded.bn->fused);
      EXPECT_TRUE(folded.relu->layer->fused);
      const std::vector<float> z = tensorValues(folded.blobs["z"]);
      EXPECT_TRUE(bitEqual(z, tensorValues(apart.blobs["z"])));
      bool someNegativeBeforeRelu = false;
      for (float v : tensorValues(apart.blobs["y"])) someNegativeBeforeRelu |= v < 0.f;
      EXPECT_TRUE(someNegativeBeforeRelu) << "the activation had nothing to do";
    }
  }
  EXPECT_GE(forwardRuns, 10);
}

TEST(DeconvDoubling, OutputWithASecondReaderIsWrittenAndNothingIsFolded) {
  const FoldShape s{4, 6, 4, 4, true};
  FoldRig rig(s, 13, true, true);
  ASSERT_TRUE(rig.prepared);
  EXPECT_EQ(rig.deconv->foldableNorm(), nullptr);
  ASSERT_TRUE(rig.deconv->forwardStride2());
  EXPECT_FALSE(rig.deconv->foldedNorm);
  EXPECT_FALSE(rig.bn->fused);
  FoldRig general(s, 13, false, false);
  ASSERT_TRUE(general.deconv->forwardGeneral());
  EXPECT_TRUE(bitEqual(tensorValues(rig.blobs["y"]), tensorValues(general.blobs["y"])));
}
