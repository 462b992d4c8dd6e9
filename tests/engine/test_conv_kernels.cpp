// Convolution kernels: the general kernel against a single-precision
// reference in the reference order and each kernel against the general
// kernel (bit for bit) over a table of random shapes, the forward path on every processor route,
// a scalar reference written from the definition, the selection tables,
// activation fusion, and the one-output kernel's own order of additions
// replayed bit for bit on every route.
#include "test_conv_support.h"

using namespace convtest;
using simd::ConvKernel;

namespace {

// Seeded random shapes: odd widths, 1 to 37 output channels, pads 0-2,
// dilations 1-3, kernels 1, 2, 3 and 5, strides 1 and 2.
std::vector<ConvShape> randomShapes(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int kernels[] = {1, 1, 2, 3, 3, 3, 5};
  const int channels[] = {1, 2, 3, 4, 5, 7, 8, 12, 16};
  std::vector<ConvShape> shapes;
  while (static_cast<int>(shapes.size()) < count) {
    ConvShape s{};
    s.kh = kernels[pick(0, 6)];
    s.kw = pick(0, 3) == 0 ? kernels[pick(0, 6)] : s.kh;
    s.sh = pick(1, 2);
    s.sw = pick(0, 2) == 0 ? 3 - s.sh : s.sh;
    s.pt = pick(0, 2);
    s.pb = pick(0, 2);
    s.pl = pick(0, 2);
    s.pr = pick(0, 2);
    const bool dilated = pick(0, 3) == 0;
    s.dh = dilated ? pick(1, 3) : 1;
    s.dw = dilated ? pick(1, 3) : 1;
    s.inC = channels[pick(0, 8)];
    s.outC = pick(1, 37);
    s.inH = pick(1, 12);
    s.inW = 2 * pick(0, 8) + 1;  // odd widths
    if (pick(0, 3) == 0) s.inW += 1;
    s.hasBias = pick(0, 4) != 0;
    if (convExtent(s.inH, s.pt, s.pb, s.kh, s.dh, s.sh) < 1 || convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw) < 1) {
      continue;
    }
    if (s.inH + s.pt + s.pb - (s.kh - 1) * s.dh - 1 < 0 || s.inW + s.pl + s.pr - (s.kw - 1) * s.dw - 1 < 0) continue;
    shapes.push_back(s);
  }
  return shapes;
}

// Shapes that reach the special kernels' own paths.
std::vector<ConvShape> specialShapes() {
  std::vector<ConvShape> v;
  // The model's first layer (3 -> 8, 3x3, stride 2, pads 1) and a one-channel
  // input, with an output width that is not a multiple of 4.
  v.push_back({32, 32, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1});
  v.push_back({12, 12, 3, 12, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1});  // W_out 6: groups at 0 and 2
  v.push_back({16, 20, 1, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1});
  // 1x1 layers, also at stride 2 and with odd widths.
  v.push_back({9, 11, 13, 22, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1});
  v.push_back({9, 11, 8, 37, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1});
  v.push_back({5, 7, 32, 32, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1});
  // 3x3 stride 1 pad 1 with 3, 22 and 16 output channels; a 5-wide row
  // without interior.
  v.push_back({7, 9, 5, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  v.push_back({6, 13, 6, 22, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  v.push_back({6, 5, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  // The model's dilated layers: stride 2 dilation 2 and 3, stride 1
  // dilation 2, and the 2x2 kernel with dilation 2 and pad 1.
  v.push_back({14, 14, 32, 8, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2});
  v.push_back({14, 14, 12, 2, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3});
  v.push_back({10, 10, 8, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2});
  v.push_back({10, 10, 8, 4, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2});
  // One output channel: the 3x3 head and a 2-channel input.
  v.push_back({12, 17, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  v.push_back({8, 13, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  v.push_back({8, 13, 2, 1, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2});
  return v;
}

std::vector<float> runKernel(const ConvShape& s, const ConvData& d, ConvKernel k, bool* ok) {
  ConvRig rig(s, d);
  EXPECT_TRUE(rig.prepared) << describeShape(s);
  *ok = rig.layer->runKernel(k);
  return rig.output();
}

// The one-output interior keeps four partial sums: it matches the general
// kernel only to rounding.
bool exactKernel(ConvKernel k) { return k != ConvKernel::OneOutput; }

void expectKernelsMatchGeneral(const std::vector<ConvShape>& shapes, uint32_t seed) {
  for (size_t i = 0; i < shapes.size(); ++i) {
    const ConvShape& s = shapes[i];
    const ConvData d = makeConvData(s, seed + static_cast<uint32_t>(i) * 7);
    bool ok = false;
    const std::vector<float> general = runKernel(s, d, ConvKernel::General, &ok);
    ASSERT_TRUE(ok) << describeShape(s);
    const int32_t oh = convExtent(s.inH, s.pt, s.pb, s.kh, s.dh, s.sh);
    const int32_t ow = convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw);
    ASSERT_LT(maxRelativeError(general, referenceConv(s, d, oh, ow)), 2e-5) << describeShape(s);
    // The general kernel adds in the reference order, exactly.
    ASSERT_TRUE(bitEqual(general, referenceConvOrdered(s, d, oh, ow))) << describeShape(s);
    for (ConvKernel k : kAllKernels) {
      const std::vector<float> got = runKernel(s, d, k, &ok);
      ASSERT_TRUE(ok) << simd::convKernelName(k) << " " << describeShape(s);
      if (exactKernel(k)) {
        EXPECT_TRUE(bitEqual(got, general)) << simd::convKernelName(k) << " " << describeShape(s)
                                            << " max error " << maxRelativeError(got, general);
      } else {
        EXPECT_LT(maxRelativeError(got, general), 2e-6) << simd::convKernelName(k) << " " << describeShape(s);
      }
    }
  }
}

}  // namespace

TEST(ConvKernels, EveryKernelMatchesTheGeneralKernelOnRandomShapes) {
  expectKernelsMatchGeneral(randomShapes(120, 1234), 99);
}

TEST(ConvKernels, EveryKernelMatchesTheGeneralKernelOnModelLikeShapes) {
  expectKernelsMatchGeneral(specialShapes(), 5);
}

// forward() on each processor route picks its table and gives the general
// kernel's values (bit for bit except the one-output interior).
TEST(ConvKernels, ForwardOnEveryRouteMatchesTheGeneralKernel) {
  std::vector<ConvShape> shapes = randomShapes(60, 77);
  for (const ConvShape& s : specialShapes()) shapes.push_back(s);
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    for (size_t i = 0; i < shapes.size(); ++i) {
      const ConvShape& s = shapes[i];
      const ConvData d = makeConvData(s, 300 + static_cast<uint32_t>(i));
      bool ok = false;
      const std::vector<float> general = runKernel(s, d, ConvKernel::General, &ok);
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      const ConvKernel chosen = rig.layer->chosenKernel(rig.env);
      const bool direct = s.inC == 2 && s.outC == 1 && s.dh == 1 && s.dw == 1;
      EXPECT_EQ(chosen, direct ? ConvKernel::OneOutput : rig.layer->kernelForTable(route.avxTable))
          << route.name << " " << describeShape(s);
      ASSERT_TRUE(rig.layer->forward(rig.env)) << route.name << " " << describeShape(s);
      if (const char* hand = rig.layer->handKernelName()) {
        // Hand-scheduled AVX+FMA kernel: fused multiply-adds change the last bits.
        EXPECT_LT(maxRelativeError(rig.output(), general), 2e-6) << route.name << " " << hand << " "
                                                                 << describeShape(s);
      } else if (exactKernel(chosen)) {
        EXPECT_TRUE(bitEqual(rig.output(), general)) << route.name << " " << simd::convKernelName(chosen) << " "
                                                     << describeShape(s);
      } else {
        EXPECT_LT(maxRelativeError(rig.output(), general), 2e-6) << route.name << " " << describeShape(s);
      }
    }
  }
}

TEST(ConvKernels, ForwardMatchesAScalarReference) {
  const ConvShape shapes[] = {
      {17, 15, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},    // first layer
      {11, 13, 24, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},   // 1x1
      {9, 9, 7, 21, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},     // blocked by 4
      {9, 11, 16, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},   // blocked by 8
      {15, 15, 9, 12, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3},   // dilated
      {10, 19, 16, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},   // one output channel
      {7, 7, 5, 6, 5, 5, 1, 2, 2, 2, 2, 2, 1, 1},      // 5x5, mixed strides
  };
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    uint32_t seed = 11;
    for (const ConvShape& s : shapes) {
      const ConvData d = makeConvData(s, seed++);
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      ASSERT_TRUE(rig.layer->forward(rig.env));
      const std::vector<float> ref = referenceConv(s, d, rig.out().h, rig.out().w);
      EXPECT_LT(maxRelativeError(rig.output(), ref), 2e-5) << route.name << " " << describeShape(s);
    }
  }
}

// ------------------------------------------------------------ selection

struct SelectionCase {
  const char* what;
  ConvShape shape;
  ConvKernel avx, sse;
};

TEST(ConvSelection, TablesPickTheDocumentedKernels) {
  const SelectionCase cases[] = {
      {"model first layer", {224, 224, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, ConvKernel::FirstLayerC3,
       ConvKernel::FirstLayerC3},
      {"one-channel first layer", {16, 16, 1, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, ConvKernel::FirstLayerC1,
       ConvKernel::FirstLayerC1},
      {"3x3 to 3 channels", {8, 8, 4, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By4, ConvKernel::By4},
      {"3x3 to 22 channels", {8, 8, 4, 22, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By4, ConvKernel::By4},
      {"3x3 to 8 channels", {8, 8, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By4, ConvKernel::By8},
      {"3x3 to 32 channels", {8, 8, 4, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By8, ConvKernel::By8},
      {"1x1 to 8 channels", {8, 8, 4, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy4,
       ConvKernel::OneByOneBy8},
      {"1x1 to 16 channels", {8, 8, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy8,
       ConvKernel::OneByOneBy8},
      {"1x1 to 3 channels", {8, 8, 4, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::By4, ConvKernel::By4},
      {"1x1 to 1 channel", {8, 8, 4, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneOutput,
       ConvKernel::OneOutput},
      {"dilated to 8 channels", {12, 12, 4, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::DilatedBy4,
       ConvKernel::DilatedBy8},
      {"dilated to 16 channels", {12, 12, 4, 16, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::DilatedBy8,
       ConvKernel::DilatedBy8},
      {"dilated to 2 channels", {12, 12, 4, 2, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2}, ConvKernel::General,
       ConvKernel::General},
      {"2 to 1 channel, dilation 2", {12, 12, 2, 1, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::General,
       ConvKernel::General},
  };
  for (const SelectionCase& c : cases) {
    ConvRig rig(c.shape, makeConvData(c.shape, 1));
    ASSERT_TRUE(rig.prepared) << c.what;
    EXPECT_EQ(rig.layer->kernelForTable(true), c.avx) << c.what;
    EXPECT_EQ(rig.layer->kernelForTable(false), c.sse) << c.what;
  }
}

TEST(ConvSelection, RoutesChooseTheirTable) {
  const ConvShape s{8, 8, 4, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  ConvRig rig(s, makeConvData(s, 2));
  ASSERT_TRUE(rig.prepared);
  {
    CpuRoute cpu(kCpuFeatureAvx | kCpuFeatureFma);
    EXPECT_EQ(rig.layer->chosenKernel(rig.env), ConvKernel::OneByOneBy8);
  }
  {
    CpuRoute cpu(kCpuFeatureFma);  // AVX without FMA takes the SSE table
    EXPECT_EQ(rig.layer->chosenKernel(rig.env), ConvKernel::OneByOneBy8);
  }
  if (cpuHasAvxFma()) {
    EXPECT_EQ(rig.layer->chosenKernel(rig.env), ConvKernel::OneByOneBy4);
    rig.env.halfPrecision = true;  // half precision always takes the SSE table
    EXPECT_EQ(rig.layer->chosenKernel(rig.env), ConvKernel::OneByOneBy8);
    rig.env.halfPrecision = false;
  }
  // Two input channels and one output channel go straight to the one-output
  // kernel on every route.
  const ConvShape two{8, 9, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  ConvRig rig2(two, makeConvData(two, 3));
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    EXPECT_EQ(rig2.layer->chosenKernel(rig2.env), ConvKernel::OneOutput) << route.name;
  }
}

// ------------------------------------------------------------ fusion

struct FusionCase {
  const char* type;
  int32_t actType;
  float param;
  bool fuses;
};

TEST(ConvFusion, FusingKernelsApplyTheFollowerAndMarkIt) {
  const FusionCase acts[] = {
      {"Relu", 1, 0.f, true},       {"Activation", 2, 0.25f, true}, {"LeakyRelu", 6, 0.1f, true},
      {"Sigmoid", 5, 0.f, false},   {"Activation", 4, 0.f, false},
  };
  struct KernelCase {
    ConvShape shape;
    ConvKernel kernel;
    bool fuses;
  };
  const KernelCase kernels[] = {
      {{16, 16, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, ConvKernel::FirstLayerC3, true},
      {{9, 9, 6, 12, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy4, true},
      {{9, 9, 6, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}, ConvKernel::OneByOneBy8, true},
      {{9, 9, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By4, true},
      {{9, 9, 6, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::By8, true},
      {{9, 9, 6, 4, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::DilatedBy4, true},
      {{9, 9, 6, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::DilatedBy8, true},
      {{9, 9, 6, 2, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2}, ConvKernel::General, false},
      {{9, 9, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, ConvKernel::OneOutput, false},
  };
  for (const KernelCase& kc : kernels) {
    const ConvData d = makeConvData(kc.shape, 40);
    bool ok = false;
    const std::vector<float> plain = runKernel(kc.shape, d, kc.kernel, &ok);
    ASSERT_TRUE(ok);
    for (const FusionCase& a : acts) {
      ConvRig rig(kc.shape, d);
      Follower f(rig.blobs, "y", a.type, a.actType, a.param);
      ASSERT_EQ(rig.layer->inPlaceFollowers.size(), 1u);
      ASSERT_TRUE(rig.layer->runKernel(kc.kernel));
      const bool expectFused = kc.fuses && a.fuses;
      EXPECT_EQ(f.layer->fused, expectFused) << simd::convKernelName(kc.kernel) << " " << a.type;
      const std::vector<float> got = rig.output();
      ASSERT_EQ(got.size(), plain.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const float want = expectFused ? applyReference(a.actType, plain[i], a.param) : plain[i];
        ASSERT_EQ(got[i], want) << simd::convKernelName(kc.kernel) << " " << a.type << " at " << i;
      }
      // A fused follower only clears its flag when it runs; an unfused one
      // computes in place.
      ASSERT_TRUE(f.layer->forward(rig.env));
      if (!expectFused && a.actType == 1) {
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(rig.output()[i], applyReference(1, plain[i], 0.f));
      }
    }
  }
}

TEST(ConvFusion, OnlyTheFirstFollowerIsLookedAt) {
  const ConvShape s{8, 8, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const ConvData d = makeConvData(s, 8);
  ConvRig rig(s, d);
  Follower sigmoid(rig.blobs, "y", "Sigmoid", 5);
  Follower relu(rig.blobs, "y", "Relu", 1);
  ASSERT_EQ(rig.layer->inPlaceFollowers.size(), 2u);
  ASSERT_TRUE(rig.layer->forwardBy4());
  EXPECT_FALSE(sigmoid.layer->fused);
  EXPECT_FALSE(relu.layer->fused);
}

// ------------------------------------------------------------ one output channel

namespace {

// Ways of adding up one interior pixel of the one-output kernel. `Kernel` is
// the kernel's own order; the others are orders a rewrite might drift to,
// used only to show that the data below tells them apart.
enum class OneOutputOrder { Kernel, Reference, BiasLast, PairedLanes, EightLanes, FusedProducts };

// The one-output kernel written out for one output channel and taps one
// pixel apart. Columns [0, L) and [X, W_out) add in the reference order; the
// interior [L, X), with L = ceil(pl / sw), R = ceil(pr / sw) and
// X = L + 4 * trunc((W_out - R - L) / 4), keeps, per pixel, lane sums p0..p3
// (the position in each kernel row's run of kw * C_in values, modulo 4, over
// the first 4 * floor(run / 4) values) and a sum s from the bias for the rest
// of every run, and stores (((p0 + s) + p1) + p2) + p3.
std::vector<float> oneOutputReplay(const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW,
                                   OneOutputOrder order, std::vector<bool>* interior = nullptr) {
  std::vector<float> out = referenceConvOrdered(s, d, outH, outW);
  if (order == OneOutputOrder::Reference) return out;
  const int32_t L = (s.pl + s.sw - 1) / s.sw, R = (s.pr + s.sw - 1) / s.sw;
  int32_t X = L + 4 * ((outW - R - L) / 4);
  if (X < L) X = L;
  const int32_t run = s.kw * s.inC;
  const int32_t lanes = order == OneOutputOrder::EightLanes ? 8 : 4;
  const int32_t laneRun = run - run % lanes;
  const float bias = s.hasBias ? d.bias[0] : 0.f;
  if (interior) interior->assign(out.size(), false);
  for (int32_t oy = 0; oy < outH; ++oy) {
    for (int32_t ox = L; ox < X; ++ox) {
      float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      float rest = order == OneOutputOrder::BiasLast ? 0.f : bias;
      const int32_t x0 = ox * s.sw - s.pl;
      for (int32_t ky = 0; ky < s.kh; ++ky) {
        const int32_t y = oy * s.sh - s.pt + ky;
        if (y < 0 || y >= s.inH) continue;
        const float* in = &d.input[(static_cast<size_t>(y) * s.inW + x0) * s.inC];
        const float* w = &d.weight[static_cast<size_t>(ky) * run];
        for (int32_t j = 0; j < run; ++j) {
          float& acc = j < laneRun ? p[j % lanes] : rest;
          acc = order == OneOutputOrder::FusedProducts ? std::fma(in[j], w[j], acc) : acc + in[j] * w[j];
        }
      }
      float v;
      switch (order) {
        case OneOutputOrder::BiasLast: v = (((p[0] + p[1]) + p[2]) + p[3]) + (rest + bias); break;
        case OneOutputOrder::PairedLanes: v = ((p[0] + rest) + p[1]) + (p[2] + p[3]); break;
        default: {
          v = p[0] + rest;
          for (int32_t l = 1; l < lanes; ++l) v = v + p[l];
        }
      }
      out[static_cast<size_t>(oy) * outW + ox] = v;
      if (interior) (*interior)[static_cast<size_t>(oy) * outW + ox] = true;
    }
  }
  return out;
}

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Inputs spread over many binades, so that partial sums cancel and every
// change of order shows in the last bits.
ConvData spreadConvData(const ConvShape& s, uint32_t seed) {
  ConvData d = makeConvData(s, seed);
  std::mt19937 rng(seed + 100);
  std::uniform_int_distribution<int> exponent(-7, 7);
  for (float& v : d.input) v = std::ldexp(v, exponent(rng));
  return d;
}

}  // namespace

// The model's head layers (one output channel) run forwardOneOutput on every
// route, every frame: its interior sums are replayed bit for bit.
TEST(ConvOneOutput, InteriorKeepsFourLaneSumsAndAddsThemInOrderOnEveryRoute) {
  struct Case {
    const char* what;
    ConvShape shape;
  };
  const Case cases[] = {
      {"1x1 head, 232 channels", {3, 13, 232, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {"1x1 head, 48 channels", {5, 11, 48, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {"1x1 head, 16 channels", {6, 14, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {"1x1 head, 8 channels", {7, 9, 8, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {"3x3 head, 4 channels", {9, 15, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"3x3, 2 channels (direct route)", {8, 14, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"3x3, 5 channels, no bias", {7, 12, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false}},
      {"5x5 stride 2, pads 2, 3 channels", {13, 29, 3, 1, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1}},
  };
  const OneOutputOrder others[] = {OneOutputOrder::Reference, OneOutputOrder::BiasLast, OneOutputOrder::PairedLanes,
                                   OneOutputOrder::EightLanes, OneOutputOrder::FusedProducts};
  uint32_t seed = 700;
  for (const Case& c : cases) {
    const ConvShape& s = c.shape;
    const ConvData d = spreadConvData(s, seed++);
    const int32_t oh = convExtent(s.inH, s.pt, s.pb, s.kh, s.dh, s.sh);
    const int32_t ow = convExtent(s.inW, s.pl, s.pr, s.kw, s.dw, s.sw);
    std::vector<bool> interior;
    const std::vector<float> want = oneOutputReplay(s, d, oh, ow, OneOutputOrder::Kernel, &interior);
    // The data tells the kernel's order from each of the others.
    for (OneOutputOrder other : others) {
      const std::vector<float> alt = oneOutputReplay(s, d, oh, ow, other);
      int differing = 0;
      for (size_t i = 0; i < want.size(); ++i) differing += interior[i] && floatBits(alt[i]) != floatBits(want[i]);
      ASSERT_GT(differing, 0) << c.what << ": order " << static_cast<int>(other) << " is not told apart";
    }
    for (const Route& route : routes()) {
      CpuRoute cpu(route.hidden);
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared) << c.what;
      ASSERT_EQ(rig.layer->chosenKernel(rig.env), ConvKernel::OneOutput) << route.name << " " << c.what;
      ASSERT_TRUE(rig.layer->forward(rig.env)) << route.name << " " << c.what;
      EXPECT_EQ(rig.layer->handKernelName(), nullptr) << route.name << " " << c.what;
      const std::vector<float> got = rig.output();
      ASSERT_EQ(got.size(), want.size()) << c.what;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(floatBits(got[i]), floatBits(want[i]))
            << route.name << " " << c.what << " at row " << i / ow << " column " << i % ow
            << (interior[i] ? " (interior)" : " (border)") << ": " << got[i] << " against " << want[i];
      }
    }
  }
}
