// Depthwise and grouped convolution ("DepthwiseConv"): the selection of the
// SSE paths on both tables, every path against the definition (bit for bit
// in the definition's order of additions, and against double precision),
// dilations, the scalar path for groups that are not a multiple of 4
// channels, fusion, and the hand-scheduled AVX+FMA depthwise kernels with
// their dispatcher.
#include <cmath>
#include <limits>

#include "impl_x86/X86Conv.h"
#include "test_conv_support.h"

using namespace convtest;
using simd::DepthwisePath;

namespace {

struct DwShape {
  int32_t inH, inW, inC, outC, group;
  int32_t k, sh, sw, pt, pb, pl, pr, dh, dw;
};

std::string describe(const DwShape& s) {
  char b[160];
  std::snprintf(b, sizeof b, "in %dx%dx%d out c %d group %d k %d s %dx%d pads t%d b%d l%d r%d dil %dx%d", s.inH, s.inW,
                s.inC, s.outC, s.group, s.k, s.sh, s.sw, s.pt, s.pb, s.pl, s.pr, s.dh, s.dw);
  return b;
}

DwShape dw(int32_t h, int32_t w, int32_t c, int32_t k = 3, int32_t stride = 1, int32_t pad = 1, int32_t dil = 1) {
  return DwShape{h, w, c, c, c, k, stride, stride, pad, pad, pad, pad, dil, dil};
}

DwShape grouped(int32_t h, int32_t w, int32_t cin, int32_t cout, int32_t g, int32_t k = 3, int32_t stride = 1,
                int32_t pad = 1, int32_t dil = 1) {
  return DwShape{h, w, cin, cout, g, k, stride, stride, pad, pad, pad, pad, dil, dil};
}

// Besides the tensors it keeps its own copies of input, weight and bias, so the reference does not
// depend on what the layer does to the stored weight. The layer gets pointers to the maps, which
// are declared before it and so outlive it.
struct DwRig {
  TensorMap blobs, weights;
  std::unique_ptr<x86::DepthwiseConv> layer;
  std::unique_ptr<Follower> follower;
  QuietEnv env;
  DwShape s;
  std::vector<float> input, weight, bias;  // weight [oc][ky][kx][j]
  bool prepared = false;

  DwRig(const DwShape& shape, uint32_t seed, int32_t followerType = 0, float param = 0.f) : s(shape) {
    // Inputs per group: 1 for plain depthwise, 2 for 6 inputs in 3 groups. It is also the last
    // weight dimension, so group must divide inC for the sizes to agree.
    const int32_t v = s.inC / s.group;
    input = randomFloats(size_t(s.inH) * s.inW * s.inC, seed);
    weight = randomFloats(size_t(s.outC) * s.k * s.k * v, seed + 1, -0.5f, 0.5f);
    bias = randomFloats(size_t(s.outC), seed + 2);
    std::vector<float> stored(weight.size());  // layout 1: [oc][j][ky][kx]
    // Moves j from the innermost place to just behind oc, because the reference lets j run fastest
    // while the stored order keeps each k x k plane together. With v = 2 and k = 3, the element oc
    // 0, ky 1, kx 0, j 1 is read from index 7 and written to index 12.
    for (int32_t oc = 0; oc < s.outC; ++oc)
      for (int32_t j = 0; j < v; ++j)
        for (int32_t ky = 0; ky < s.k; ++ky)
          for (int32_t kx = 0; kx < s.k; ++kx)
            stored[((size_t(oc) * v + j) * s.k + ky) * s.k + kx] = weight[((size_t(oc) * s.k + ky) * s.k + kx) * v + j];
    fillTensor(weights["w"], s.outC, s.k, s.k, v, kLayoutNCHW, stored);
    fillTensor(weights["b"], 1, 1, 1, s.outC, kLayoutNCHW, bias);
    Record r("y", "DepthwiseConv", {"x", "y"}, {"w", "b"});
    r.setWindowWords(s.k, s.k, s.pl, s.pr, s.pt, s.pb, s.sw, s.sh);
    r.setDilationWords(s.dw, s.dh);
    r.setInt(56, s.group);
    fillTensor(blobs["x"], 1, s.inH, s.inW, s.inC, kLayoutNHWC, input);
    layer.reset(new x86::DepthwiseConv(&r.param, &blobs, &weights));
    // Type 0 means no follower. Otherwise an activation is attached to y before prepare and
    // forward, so that the layer can decide about fusing it; 6 selects LeakyRelu and other values
    // a ReLU record.
    if (followerType) follower.reset(new Follower(blobs, "y", followerType == 6 ? "LeakyRelu" : "Relu", followerType, param));
    prepared = layer->prepare(env);
  }
  Tensor& out() { return blobs["y"]; }
  std::vector<float> output() { return tensorValues(out()); }

  // The definition, sum kept in Acc, in the definition's order.
  template <class Acc>
  std::vector<float> reference(int32_t act = 0, float param = 0.f) const {
    // With float this repeats the roundings of a path that adds in the same order: bias first,
    // then kernel rows, columns and group inputs. Results can then be compared bit for bit. With
    // double it is a near-exact value for kernels that round differently.
    const int32_t v = s.inC / s.group, m = s.outC / s.group;
    const int32_t oh = convExtent(s.inH, s.pt, s.pb, s.k, s.dh, s.sh), ow = convExtent(s.inW, s.pl, s.pr, s.k, s.dw, s.sw);
    std::vector<float> out(size_t(oh) * ow * s.outC);
    for (int32_t oy = 0; oy < oh; ++oy)
      for (int32_t ox = 0; ox < ow; ++ox)
        for (int32_t oc = 0; oc < s.outC; ++oc) {
          Acc sum = bias[oc];
          // First input channel of the group that oc belongs to. With 6 inputs, 9 outputs and 3
          // groups, m is 3 and v is 2, so output 4 is in group 1 and reads channels 2 and 3.
          const int32_t ic0 = (oc / m) * v;
          for (int32_t ky = 0; ky < s.k; ++ky) {
            // Dilation spreads the taps: with pad 2 and dilation 2, output row 0 looks at rows -2,
            // 0 and 2. Rows outside the input are skipped, which amounts to padding with zeros.
            const int32_t y = oy * s.sh - s.pt + ky * s.dh;
            if (y < 0 || y >= s.inH) continue;
            for (int32_t kx = 0; kx < s.k; ++kx) {
              const int32_t x = ox * s.sw - s.pl + kx * s.dw;
              if (x < 0 || x >= s.inW) continue;
              for (int32_t j = 0; j < v; ++j) {
                const Acc p = Acc(input[(size_t(y) * s.inW + x) * s.inC + ic0 + j]) *
                              Acc(weight[((size_t(oc) * s.k + ky) * s.k + kx) * v + j]);
                sum = sum + p;
              }
            }
          }
          out[(size_t(oy) * ow + ox) * s.outC + oc] = applyReference(act, float(sum), param);
        }
    return out;
  }
};

const DwShape kShapes[] = {
    dw(5, 5, 8),                                    // depthwise4 / depthwise8
    dw(9, 11, 16),                                  // depthwise8 on both tables
    dw(7, 9, 32, 3, 2, 1),                          // stride 2
    dw(8, 13, 12, 5, 1, 2),                         // 5x5
    dw(6, 7, 6),                                    // scalar
    dw(11, 12, 8, 3, 1, 2, 2),                      // dilated
    DwShape{9, 10, 16, 16, 16, 3, 2, 1, 0, 1, 1, 0, 1, 3},  // mixed strides, pads, dilations
    grouped(6, 7, 4, 8, 2),                         // grouped4 (m = 4)
    grouped(6, 7, 8, 32, 2),                        // grouped8 (m = 16)
    grouped(7, 6, 16, 16, 1, 3, 1, 2, 2),           // ordinary dilated convolution through a grouped path
    grouped(6, 7, 4, 4, 2),                         // m = 2: scalar grouped path
    grouped(5, 8, 6, 9, 3, 3, 2, 1),                // m = 3, v = 2
    grouped(5, 6, 8, 4, 4),                         // depthwise group count with two inputs per group
};

// Depthwise shapes are judged by channels, grouped ones by outputs per group. In these rows the
// AVX table takes Depthwise8 or Grouped8 at 16 but not at 8, while the SSE table already does so
// at 8. The last row has as many groups as outputs but two inputs per group, so it counts as
// grouped, and its single output per group puts it on the scalar path.
TEST(DepthwiseSelect, TablesPickByChannelsOrChannelsPerGroup) {
  struct Case {
    DwShape s;
    DepthwisePath avx, sse;
  } cases[] = {
      {dw(5, 5, 8), DepthwisePath::Depthwise4, DepthwisePath::Depthwise8},
      {dw(5, 5, 16), DepthwisePath::Depthwise8, DepthwisePath::Depthwise8},
      {dw(5, 5, 12), DepthwisePath::Depthwise4, DepthwisePath::Depthwise4},
      {dw(5, 5, 6), DepthwisePath::DepthwiseScalar, DepthwisePath::DepthwiseScalar},
      {grouped(5, 5, 4, 8, 2), DepthwisePath::Grouped4, DepthwisePath::Grouped4},
      {grouped(5, 5, 4, 32, 2), DepthwisePath::Grouped8, DepthwisePath::Grouped8},
      {grouped(5, 5, 4, 16, 2), DepthwisePath::Grouped4, DepthwisePath::Grouped8},
      {grouped(5, 5, 16, 16, 1), DepthwisePath::Grouped8, DepthwisePath::Grouped8},
      {grouped(5, 5, 4, 4, 2), DepthwisePath::GroupedScalar, DepthwisePath::GroupedScalar},
      {grouped(5, 5, 8, 4, 4), DepthwisePath::GroupedScalar, DepthwisePath::GroupedScalar},
  };
  for (const Case& c : cases) {
    DwRig rig(c.s, 1);
    ASSERT_TRUE(rig.prepared) << describe(c.s);
    EXPECT_EQ(rig.layer->pathForTable(true), c.avx) << describe(c.s);
    EXPECT_EQ(rig.layer->pathForTable(false), c.sse) << describe(c.s);
  }
}

// Every path gives the definition's value in the definition's order.
TEST(DepthwiseKernels, EveryPathEqualsTheDefinitionOnEveryRoute) {
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    uint32_t seed = 10;
    for (const DwShape& s : kShapes) {
      // A rig uses seed, seed + 1 and seed + 2, so steps of 3 keep the data of different shapes
      // apart. seed restarts for each route, which gives every route the same data.
      DwRig rig(s, seed += 3);
      ASSERT_TRUE(rig.prepared) << describe(s);
      const std::vector<float> ordered = rig.reference<float>();
      const std::vector<float> exact = rig.reference<double>();
      ASSERT_TRUE(rig.layer->forward(rig.env)) << route.name << " " << describe(s);
      const std::vector<float> got = rig.output();
      // A hand kernel uses fused multiply-add, which rounds once where a separate multiply and add
      // round twice, so its sums can differ in the last bits and get a tolerance. When no name is
      // returned the result has to equal the float reference exactly.
      if (const char* hand = rig.layer->handKernelName()) {
        EXPECT_LT(maxRelativeError(got, exact), 2e-6) << route.name << " " << hand << " " << describe(s);
      } else {
        EXPECT_TRUE(bitEqual(got, ordered)) << route.name << " "
                                            << simd::depthwisePathName(rig.layer->chosenPath(rig.env)) << " "
                                            << describe(s);
      }
    }
  }
}

TEST(DepthwiseKernels, EachPathRunDirectlyEqualsTheDefinition) {
  const struct {
    DwShape s;
    bool (simd::DepthwiseConv::*path)();
    const char* name;
  } cases[] = {
      {dw(9, 11, 16), &simd::DepthwiseConv::depthwise4, "depthwise4"},
      {dw(9, 11, 16), &simd::DepthwiseConv::depthwise8, "depthwise8"},
      {dw(9, 11, 16), &simd::DepthwiseConv::depthwiseScalar, "depthwiseScalar"},
      {dw(11, 12, 8, 3, 1, 2, 2), &simd::DepthwiseConv::depthwise8, "depthwise8 dilated"},
      {grouped(6, 7, 8, 32, 2), &simd::DepthwiseConv::grouped4, "grouped4"},
      {grouped(6, 7, 8, 32, 2), &simd::DepthwiseConv::grouped8, "grouped8"},
      {grouped(6, 7, 8, 32, 2), &simd::DepthwiseConv::groupedScalar, "groupedScalar"},
  };
  uint32_t seed = 70;
  for (const auto& c : cases) {
    DwRig rig(c.s, seed += 3);
    ASSERT_TRUE(rig.prepared);
    ASSERT_TRUE(((*rig.layer).*c.path)()) << c.name;
    EXPECT_TRUE(bitEqual(rig.output(), rig.reference<float>())) << c.name;
  }
}

// 5x5x8 input, 3x3, pads 1, stride 1, weights and inputs of 1 and a zero
// bias: each corner sums 4 taps, each edge 6, each inner output 9; the
// following ReLU is fused by the blocked path.
TEST(DepthwiseKernels, TapCountsAtCornersEdgesAndInterior) {
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    DwRig rig(dw(5, 5, 8), 3, kActivationRelu);
    ASSERT_TRUE(rig.prepared);
    // The rig's random values are overwritten after prepare: 5 * 5 * 8 = 200 inputs, 3 * 3 * 8 =
    // 72 weights with one input per group, and 8 biases. Equal weights make their storage order
    // irrelevant, and since the sums are positive the fused ReLU does not change them.
    std::fill(rig.blobs["x"].floatData, rig.blobs["x"].floatData + 200, 1.f);
    rig.weights["w"].data(kLayoutNCHW);
    std::fill(rig.weights["w"].floatData, rig.weights["w"].floatData + 72, 1.f);
    std::fill(rig.weights["b"].floatData, rig.weights["b"].floatData + 8, 0.f);
    ASSERT_TRUE(rig.layer->forward(rig.env));
    EXPECT_TRUE(rig.follower->layer->fused) << route.name;
    const std::vector<float> y = rig.output();
    for (int32_t oy = 0; oy < 5; ++oy)
      for (int32_t ox = 0; ox < 5; ++ox) {
        const int rows = (oy == 0 || oy == 4) ? 2 : 3, cols = (ox == 0 || ox == 4) ? 2 : 3;
        for (int c = 0; c < 8; ++c) ASSERT_EQ(y[(size_t(oy) * 5 + ox) * 8 + c], float(rows * cols)) << oy << "," << ox;
      }
  }
}

// The scalar paths leave a following ReLU to run as its own layer.
TEST(DepthwiseKernels, ScalarPathsDoNotFuse) {
  // Six channels and two outputs per group are not multiples of 4, so both shapes take scalar
  // paths. The output must equal the reference without activation, because the ReLU is still to
  // come.
  for (const DwShape& s : {dw(6, 7, 6), grouped(6, 7, 4, 4, 2)}) {
    DwRig rig(s, 5, kActivationRelu);
    ASSERT_TRUE(rig.prepared);
    ASSERT_TRUE(rig.layer->forward(rig.env));
    EXPECT_FALSE(rig.follower->layer->fused) << describe(s);
    EXPECT_TRUE(bitEqual(rig.output(), rig.reference<float>())) << describe(s);
  }
}

// A weight that does not fit the group split is refused and nothing written.
TEST(DepthwiseKernels, MismatchedGroupsAreRefused) {
  DwShape s = grouped(6, 7, 6, 8, 2);  // 6 inputs, 8 outputs, 2 groups: fine
  DwRig good(s, 9);
  ASSERT_TRUE(good.prepared);
  EXPECT_TRUE(good.layer->forward(good.env));
  DwRig bad(grouped(6, 7, 6, 8, 2), 9);
  bad.layer->group = 4;  // 4 does not divide 6 input channels
  float* y = bad.out().data(kLayoutNHWC);
  std::fill(y, y + bad.out().elementCount(), 5.f);
  EXPECT_FALSE(bad.layer->forward(bad.env));
  for (float v : bad.output()) ASSERT_EQ(v, 5.f);
}

// ------------------------------------------------------------ hand-scheduled

TEST(X86Depthwise, DispatcherChoices) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  // The rows vary a 3x3 layer with 32 channels: width 55 instead of 56 loses the wide kernel,
  // while 24 channels, a 5x5 window, no pads, dilation, or a group count that differs from either
  // channel count leaves no hand kernel at all. Stride 2 and stride 3 still have one.
  const struct {
    DwShape s;
    const char* kernel;
  } cases[] = {
      {dw(6, 56, 32), "x86_depthwise_conv3x3_s1_wide"},
      {dw(6, 55, 32), "x86_depthwise_conv3x3"},
      {dw(9, 40, 16, 3, 2, 1), "x86_depthwise_conv3x3"},
      {DwShape{9, 40, 16, 16, 16, 3, 3, 3, 1, 1, 1, 1, 1, 1}, "x86_depthwise_conv3x3"},
      {dw(6, 56, 24), "none"},
      {dw(8, 56, 32, 5, 1, 2), "none"},
      {dw(6, 56, 32, 3, 1, 0), "none"},
      {dw(8, 56, 32, 3, 1, 2, 2), "none"},       // dilation: the SSE paths apply it
      {grouped(6, 56, 64, 32, 32), "none"},      // two input channels per output
      {grouped(6, 56, 32, 64, 32), "none"},      // output channels differ from the group count
  };
  for (const auto& c : cases) {
    DwRig rig(c.s, 2);
    ASSERT_TRUE(rig.prepared) << describe(c.s);
    const char* k = rig.layer->handKernelName();
    EXPECT_STREQ(k ? k : "none", c.kernel) << describe(c.s);
  }
  // Hides FMA for the rest of the test. The 56-wide shape that got the wide kernel above must now
  // get none, and the dispatcher itself must decline it too.
  CpuRoute noFma(kCpuFeatureFma);
  DwRig rig(dw(6, 56, 32), 2);
  EXPECT_EQ(rig.layer->handKernelName(), nullptr);
  EXPECT_FALSE(x86::x86_depthwise_conv_select(*rig.layer));
}

TEST(X86Depthwise, KernelsMatchTheDefinitionAndFuseOnlyRelu) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  const DwShape shapes[] = {dw(6, 56, 32), dw(7, 60, 16), dw(6, 55, 32), dw(9, 40, 16, 3, 2, 1),
                            DwShape{9, 41, 16, 16, 16, 3, 3, 3, 0, 2, 1, 1, 1, 1}, dw(3, 4, 48),
                            DwShape{10, 57, 16, 16, 16, 3, 1, 1, 2, 0, 1, 0, 1, 1}};
  uint32_t seed = 300;
  for (const DwShape& s : shapes) {
    for (int act : {0, int(kActivationRelu), int(kActivationLeakyRelu)}) {
      DwRig rig(s, seed += 3, act, 0.25f);
      ASSERT_TRUE(rig.prepared);
      ASSERT_NE(rig.layer->handKernelName(), nullptr) << describe(s);
      // Exact-size output with a canary tail.
      const size_t count = size_t(rig.out().h) * rig.out().w * rig.out().c;
      // Filling with NaN checks two things: the 16 floats past the end must still be NaN, so
      // nothing was written there, and no NaN may be left before them, so no output was missed.
      std::vector<float> buf(count + 16, std::numeric_limits<float>::quiet_NaN());
      rig.out().setFloatBuffer(buf.data(), true);
      ASSERT_TRUE(rig.layer->forward(rig.env));
      for (size_t i = count; i < buf.size(); ++i) ASSERT_TRUE(std::isnan(buf[i])) << describe(s);
      std::vector<float> got(buf.begin(), buf.begin() + ptrdiff_t(count));
      // These kernels fuse ReLU but not LeakyRelu, so here the result must be the plain sum, with
      // the activation left to its own layer.
      if (act == kActivationLeakyRelu) {
        EXPECT_FALSE(rig.follower->layer->fused) << describe(s);
        EXPECT_LT(maxRelativeError(got, rig.reference<double>()), 2e-6) << describe(s);
      } else {
        if (act) {
          EXPECT_TRUE(rig.follower->layer->fused) << describe(s);
        }
        EXPECT_LT(maxRelativeError(got, rig.reference<double>(act)), 2e-6) << describe(s);
      }
      for (float v : got) ASSERT_FALSE(std::isnan(v)) << describe(s);
      // buf is declared after rig and so dies first. Detaching it keeps the tensor from holding a
      // pointer to freed memory when rig is destroyed.
      rig.out().setFloatBuffer(nullptr, true);
    }
  }
}

}  // namespace
