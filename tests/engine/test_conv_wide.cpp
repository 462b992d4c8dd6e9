// The eight-lane (AVX) forms of the convolution kernels against their 4-wide
// loops: on a processor with AVX every kernel is run once with AVX hidden
// (the 4-wide loops) and once with it (the eight-lane forms where they
// apply), and the outputs must be equal bit for bit, over odd widths,
// channel counts that leave shifted last blocks, strides, pads, dilations
// and the fused activations; the form over channel planes for 2 to 4
// output channels stands aside for a bias of -0 or an infinite weight. Each case also says whether the eight-lane form
// must have run, so a form that silently falls back is caught.
#include "test_conv_support.h"

using namespace convtest;
using simd::ConvKernel;

namespace {

struct WideRun {
  std::vector<float> out;
  bool ok = false;
  bool eightWide = false;
  bool fused = false;
};

// Runs kernel k on a fresh layer, with an in-place follower of activation
// type actType (0: none), on the route that hides `hidden`.
WideRun runOn(uint32_t hidden, const ConvShape& s, const ConvData& d, ConvKernel k, int32_t actType, float param) {
  CpuRoute route(hidden);
  ConvRig rig(s, d);
  EXPECT_TRUE(rig.prepared) << describeShape(s);
  std::unique_ptr<Follower> f;
  if (actType) f.reset(new Follower(rig.blobs, "y", actType == 1 ? "Relu" : actType == 2 ? "Clip" : "LeakyRelu",
                                    actType, param));
  WideRun r;
  r.ok = rig.layer->runKernel(k);
  r.eightWide = rig.layer->eightWide;
  r.fused = f && f->layer->fused;
  r.out = rig.output();
  return r;
}

// Whether the eight-lane form of k must run for shape s (AVX present).
bool wideExpected(ConvKernel k, const ConvShape& s) {
  const int32_t ow = convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw);
  // The general kernel and the blocked ones in blocks of 4 take 2 to 4
  // output channels eight pixels at a time (the seeded biases hold no -0).
  const bool planes = s.outC >= 2 && s.outC <= 4 && ow >= 8 && s.kw <= 8 && s.sw <= 2;
  const bool general = s.outC >= 8 || planes;
  const bool pads = s.pt != 0 || s.pb != 0 || s.pl != 0 || s.pr != 0;
  switch (k) {
    case ConvKernel::OneOutput:
      // Other layers go to the general kernel.
      return (s.outC == 1 && s.dh == 1 && s.dw == 1) || general;
    case ConvKernel::FirstLayerC3:
    case ConvKernel::FirstLayerC1: {
      const int32_t cin = k == ConvKernel::FirstLayerC3 ? 3 : 1;
      const bool fits = s.kh == 3 && s.kw == 3 && s.sh == 2 && s.sw == 2 && s.dh == 1 && s.dw == 1 && s.pl == 1 &&
                        s.pt == 1 && s.inC == cin && s.outC % 4 == 0 && ow >= 4 && s.inH % 2 == 0 &&
                        s.inW % 2 == 0;
      return fits ? s.outC % 8 == 0 && ow >= 8 : general;
    }
    case ConvKernel::OneByOneBy4:
      if (s.kh == 1 && s.kw == 1 && !pads) {
        // Exactly 4 outputs of a 1x1 layer without pads: 16 pixels per step.
        return s.outC == 4 || s.outC >= 8;
      }
      return general;  // the blocked kernel in blocks of 4
    case ConvKernel::OneByOneBy8:
      if (s.kh == 1 && s.kw == 1 && !pads) return s.outC >= 8;
      return s.outC >= 8;  // the blocked kernel in blocks of 8
    case ConvKernel::By8:
    case ConvKernel::DilatedBy8:
      return s.outC >= 8;
    default:
      return general;
  }
}

std::vector<ConvShape> wideShapes() {
  std::vector<ConvShape> v = {
      // 1x1: the model's 104 -> 104 (pairs of blocks and a single one),
      // 13 channels (shifted last block), strides and odd widths, a width
      // too short for one group of pixels, pads (the blocked route).
      {6, 7, 104, 104, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {5, 9, 11, 13, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {9, 11, 8, 37, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1},
      {3, 3, 5, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {4, 6, 6, 17, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1},
      // 1x1 to 4 channels: whole groups of 4 and 8 input channels and a
      // rest, pixel counts that leave steps of 16 and 8 pixels and single
      // pixels, stride 2 (row by row), fewer than 4 input channels.
      {5, 9, 24, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {3, 3, 98, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {6, 7, 98, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {7, 5, 13, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {9, 11, 13, 4, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1},
      {5, 40, 6, 4, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1},
      {7, 5, 3, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {4, 4, 2, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      // 3x3 stride 1 and 2, pads 1; widths with interiors of 1 to 13 columns.
      {7, 15, 5, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {6, 13, 6, 22, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {11, 17, 4, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {5, 5, 3, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      // The model's dilated layers, and dilations with odd widths.
      {14, 14, 32, 8, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2},
      {14, 29, 7, 16, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3},
      {10, 10, 8, 8, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2},
      {9, 23, 3, 12, 3, 3, 1, 2, 2, 2, 2, 0, 2, 3},
      // 2 to 4 output channels, eight pixels per register: the model's
      // dilated 2x2 layers, stride 2 (two column parities), rows of exactly
      // 8 and of odd widths, a 5x5 window.
      {56, 56, 8, 2, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2},
      {28, 28, 16, 4, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2},
      {9, 19, 5, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {5, 8, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, 27, 6, 3, 3, 3, 1, 2, 2, 0, 2, 1, 2, 1},
      {8, 21, 2, 4, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1},
      // A 5x5 window and a 2x2 one without pads.
      {9, 19, 6, 10, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1},
      {6, 9, 8, 24, 2, 2, 1, 1, 0, 0, 0, 0, 1, 1},
      // First layers: the model's, one whose output width is not a multiple
      // of 8, one of width 6 (4-wide only), a 1-channel input.
      {32, 32, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {20, 26, 3, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {12, 12, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {16, 20, 1, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      // One output channel: the model's 3x3 head from 4 channels (channel
      // planes), interiors of 8 + 4 and 16 + 8 pixels, 1x1 heads with 16
      // and 6 channels (no planes: a remainder per pixel), stride 2.
      {12, 14, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {9, 26, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, 19, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {5, 21, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {5, 23, 6, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      // ... a 1x1 head over many channels (read as runs, not planes), and
      // the 3x3 head over rows of several steps of 24 pixels.
      {4, 21, 232, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {6, 60, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {9, 37, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {6, 30, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  // Without a bias tensor.
  ConvShape noBias = v[1];
  noBias.hasBias = false;
  v.push_back(noBias);
  return v;
}

}  // namespace

TEST(ConvWide, EveryKernelGivesTheFourWideBitsAndRunsWideWhereItApplies) {
  {
    CpuRoute probe(0);
    if (!cpuHasAvx()) GTEST_SKIP() << "this processor has no AVX: only the 4-wide loops exist here";
  }
  const uint32_t sseOnly = kCpuFeatureAvx | kCpuFeatureFma;
  const std::vector<ConvShape> shapes = wideShapes();
  int wideRuns = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const ConvShape& s = shapes[i];
    const ConvData d = makeConvData(s, 300 + static_cast<uint32_t>(i) * 11);
    for (ConvKernel k : kAllKernels) {
      SCOPED_TRACE(std::string(simd::convKernelName(k)) + " " + describeShape(s));
      const WideRun narrow = runOn(sseOnly, s, d, k, 0, 0.f);
      const WideRun wide = runOn(kCpuFeatureFma, s, d, k, 0, 0.f);
      ASSERT_TRUE(narrow.ok && wide.ok);
      EXPECT_FALSE(narrow.eightWide);
      EXPECT_EQ(wide.eightWide, wideExpected(k, s));
      EXPECT_TRUE(bitEqual(wide.out, narrow.out)) << "max error " << maxRelativeError(wide.out, narrow.out);
      wideRuns += wide.eightWide;
    }
  }
  EXPECT_GT(wideRuns, 100);
}

// The fused activations on the eight-lane stores: ReLU, the clipped ReLU and
// LeakyRelu give the 4-wide values and mark the follower.
TEST(ConvWide, FusedActivationsMatchTheFourWideStores) {
  {
    CpuRoute probe(0);
    if (!cpuHasAvx()) GTEST_SKIP() << "this processor has no AVX";
  }
  const struct {
    ConvShape shape;
    ConvKernel kernel;
  } cases[] = {
      {{6, 13, 6, 22, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By4},
      {{6, 13, 6, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By8},
      {{5, 9, 11, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy8},
      {{5, 9, 11, 12, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy4},
      {{5, 9, 20, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy4},
      {{14, 14, 32, 8, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2}, ConvKernel::DilatedBy4},
      {{20, 26, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, ConvKernel::FirstLayerC3},
  };
  const struct {
    int32_t type;
    float param;
  } acts[] = {{1, 0.f}, {2, 0.25f}, {6, 0.1f}};
  for (const auto& c : cases) {
    const ConvShape& s = c.shape;
    const ConvKernel k = c.kernel;
    const ConvData d = makeConvData(s, 17);
    for (const auto& a : acts) {
      SCOPED_TRACE(std::string(simd::convKernelName(k)) + " act " + std::to_string(a.type) + " " + describeShape(s));
      const WideRun narrow = runOn(kCpuFeatureAvx | kCpuFeatureFma, s, d, k, a.type, a.param);
      const WideRun wide = runOn(kCpuFeatureFma, s, d, k, a.type, a.param);
      ASSERT_TRUE(narrow.ok && wide.ok);
      EXPECT_TRUE(wide.eightWide);
      EXPECT_TRUE(narrow.fused && wide.fused);
      EXPECT_TRUE(bitEqual(wide.out, narrow.out));
    }
  }
}

// The general kernel takes its blocked weight from the tensor, which
// repacks it once: after the first call the weight holds the blocked order,
// and later calls (no repacking) give the same bits, equal to the
// reference order, on the SSE route and the AVX one.
TEST(ConvWide, GeneralKernelRepacksTheWeightOnceAndKeepsTheReferenceBits) {
  const ConvShape shapes[] = {
      {9, 13, 4, 2, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2},
      {9, 13, 2, 1, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2},
      {8, 11, 5, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const uint32_t hidden : {kCpuFeatureAvx | kCpuFeatureFma, static_cast<uint32_t>(kCpuFeatureFma)}) {
    CpuRoute route(hidden);
    for (const ConvShape& s : shapes) {
      SCOPED_TRACE(describeShape(s) + (cpuHasAvx() ? " avx" : " sse"));
      const ConvData d = makeConvData(s, 23);
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      ASSERT_TRUE(rig.layer->runKernel(ConvKernel::General));
      const std::vector<float> first = rig.output();
      Tensor& w = rig.weights["w"];
      EXPECT_EQ(w.layout, cpuHasAvx() && s.outC >= 8 ? kLayoutHWI8 : kLayoutHWI4);
      const float* packed = w.floatData;
      rig.poisonOutput(-7.f);
      ASSERT_TRUE(rig.layer->runKernel(ConvKernel::General));
      EXPECT_EQ(w.floatData, packed) << "the weight was repacked again";
      EXPECT_TRUE(bitEqual(rig.output(), first));
      const int32_t oh = convExtent(s.inH, s.pt, s.pb, s.kh, s.dh, s.sh);
      const int32_t ow = convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw);
      EXPECT_TRUE(bitEqual(first, referenceConvOrdered(s, d, oh, ow)));
    }
  }
}

// The planes form reads zero columns for the taps the blocked loops leave
// out: adding 0 times the weight changes no bit but for a sum of -0 (a bias
// of -0 whose products are -0) or an infinite weight (NaN). Such layers keep
// the 4-wide loops, with their bits.
TEST(ConvWide, PlanesStandAsideForANegativeZeroBiasOrAnInfiniteWeight) {
  {
    CpuRoute probe(0);
    if (!cpuHasAvx()) GTEST_SKIP() << "this processor has no AVX";
  }
  // 2x2, dilation 2, pads 1: the first tap (kernel row 0, column 0) of the
  // first column of every row but the first lies outside the input.
  const ConvShape s{6, 12, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2};
  ConvData negZero = makeConvData(s, 91);
  std::fill(negZero.input.begin(), negZero.input.end(), 0.f);
  for (float& w : negZero.weight) w = -std::fabs(w) - 0.125f;
  for (int32_t oc = 0; oc < s.outC; ++oc) negZero.weight[size_t(oc) * 4 * s.inC] = 0.5f;
  negZero.bias.assign(size_t(s.outC), -0.f);
  ConvData inf = makeConvData(s, 92);
  inf.weight[0] = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    const ConvData& d;
  } cases[] = {{"bias -0", negZero}, {"infinite weight", inf}};
  for (const auto& c : cases) {
    for (ConvKernel k : {ConvKernel::General, ConvKernel::DilatedBy4}) {
      SCOPED_TRACE(std::string(c.what) + " " + simd::convKernelName(k));
      const WideRun narrow = runOn(kCpuFeatureAvx | kCpuFeatureFma, s, c.d, k, 0, 0.f);
      const WideRun wide = runOn(kCpuFeatureFma, s, c.d, k, 0, 0.f);
      ASSERT_TRUE(narrow.ok && wide.ok);
      EXPECT_FALSE(wide.eightWide);
      EXPECT_TRUE(bitEqual(wide.out, narrow.out));
      // What the guard is for: row 1, column 0 of the 4-wide result.
      const int32_t ow = convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw);
      const float v = narrow.out[size_t(ow) * s.outC];
      if (c.d.bias[0] == 0.f) {
        EXPECT_TRUE(v == 0.f && std::signbit(v)) << v;
      } else {
        EXPECT_TRUE(std::isfinite(v)) << v;
      }
    }
  }
}
