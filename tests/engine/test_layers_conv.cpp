// Convolution-type and matrix layer classes: construction from a record,
// blob and weight links, shape rules, descriptions, and the guards every
// kernel applies before it touches a buffer.
#include "test_conv_support.h"

using namespace convtest;
using simd::ConvKernel;

namespace {

// A square window: kernel k, stride s, pad p on every side, dilation d.
void setWindow(Record& r, int k, int s, int p, int d) {
  // The words go in as kernel, four pads, then strides. With a square window the order of the two
  // axes does not matter.
  r.setWindowWords(k, k, p, p, p, p, s, s);
  r.setDilationWords(d, d);
}

}  // namespace

// ------------------------------------------------------------ construction

TEST(ConvConstruction, DilationWordsBelowTwoBecomeOne) {
  // A record that leaves its dilation words at zero describes an ordinary, undilated window, and
  // negative words are treated the same way. From 2 upwards the word is used as it stands.
  const struct {
    int32_t word, expected;
  } cases[] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {3, 3}};
  for (const auto& c : cases) {
    TensorMap blobs, weights;
    Record r("y", "Conv", {"x", "y"}, {});
    // Offsets 48 and 52 hold the two dilation words. Both get the same value, so the checks below
    // do not depend on which axis comes first.
    r.setInt(48, c.word);
    r.setInt(52, c.word);
    core::Conv* layer = new x86::Conv(&r.param, &blobs, &weights);
    EXPECT_EQ(layer->dilationW, c.expected) << c.word;
    EXPECT_EQ(layer->dilationH, c.expected) << c.word;
    // The object is created as x86::Conv, held as core::Conv and deleted as Layer, which relies on
    // a virtual destructor in Layer.
    delete static_cast<Layer*>(layer);
  }
}

TEST(ConvConstruction, WeightAndBiasFollowTheWeightCount) {
  TensorMap weights;
  addZeroBias(weights);
  // The dimensions are n, h, w, c: 4 output channels, a 3x3 window and 2 input channels, which
  // makes 72 floats.
  fillTensor(weights["w"], 4, 3, 3, 2, kLayoutNCHW, std::vector<float>(72, 0.f));
  fillTensor(weights["b"], 1, 1, 1, 4, kLayoutNCHW, std::vector<float>(4, 0.f));
  // The number of names found decides the links: two give weight and bias, one gives the weight
  // with the shared zero bias, none gives neither. With {"missing", "b"} the count is 0, so "b"
  // stays unused although it exists.
  struct Case {
    std::vector<std::string> names;
    const char* weight;
    const char* bias;
  } cases[] = {
      {{"w", "b"}, "w", "b"},
      {{"w"}, "w", kZeroBiasName},
      {{}, nullptr, nullptr},
      {{"missing", "b"}, nullptr, nullptr},  // the count stops at the first name not in the map
      {{"w", "missing"}, "w", kZeroBiasName},
  };
  for (const Case& c : cases) {
    TensorMap blobs;
    Record r("y", "Conv", {"x", "y"}, c.names);
    x86::Conv layer(&r.param, &blobs, &weights);
    // Addresses are compared, so the layer must point at the map's own tensors, not at copies. The
    // names looked up with [] here are present already, so the test itself inserts nothing.
    EXPECT_EQ(layer.weight, c.weight ? &weights[c.weight] : nullptr);
    EXPECT_EQ(layer.bias, c.bias ? &weights[c.bias] : nullptr);
    EXPECT_EQ(weights.count("missing"), 0u);  // looking names up never inserts
  }
}

TEST(ConvConstruction, BlobsAreLinkedByTheBlobCount) {
  TensorMap weights;
  {
    TensorMap blobs;
    // The last blob name is the output and those before it are inputs: two names give one input,
    // three give two.
    Record r("y", "Conv", {"x", "y"}, {});
    x86::Conv layer(&r.param, &blobs, &weights);
    ASSERT_EQ(layer.inputs.size(), 1u);
    ASSERT_EQ(layer.outputs.size(), 1u);
    EXPECT_EQ(layer.inputs[0], &blobs["x"]);
    EXPECT_EQ(layer.outputs[0], &blobs["y"]);
    EXPECT_EQ(blobs["x"].name, "x");
    EXPECT_EQ(blobs["y"].producer, static_cast<Layer*>(&layer));
    ASSERT_EQ(blobs["x"].consumers.size(), 1u);
    EXPECT_EQ(blobs["x"].consumers[0], static_cast<Layer*>(&layer));
    EXPECT_EQ(layer.type, "Conv");
    EXPECT_EQ(layer.name, "y");
  }
  {
    TensorMap blobs;
    Record r("z", "Conv", {"x", "x2", "z"}, {});
    x86::Conv layer(&r.param, &blobs, &weights);
    ASSERT_EQ(layer.inputs.size(), 2u);
    EXPECT_EQ(layer.inputs[1], &blobs["x2"]);
    EXPECT_EQ(blobs["x2"].consumers.size(), 1u);
    ASSERT_EQ(layer.outputs.size(), 1u);
    EXPECT_EQ(layer.outputs[0], &blobs["z"]);
  }
  {
    TensorMap blobs;
    // One name cannot supply both an input and an output, so nothing is linked and the map stays
    // empty. Prepare and forward must then report failure instead of indexing the empty lists.
    Record r("y", "Conv", {"x"}, {});
    x86::Conv layer(&r.param, &blobs, &weights);
    EXPECT_TRUE(layer.inputs.empty());
    EXPECT_TRUE(layer.outputs.empty());
    EXPECT_TRUE(blobs.empty());
    QuietEnv env;
    EXPECT_FALSE(layer.prepare(env));
    EXPECT_FALSE(layer.forward(env));
  }
}

// ------------------------------------------------------------ shape rules

TEST(ConvShapeRule, StrideTwoLayersHalveTheInput) {
  // Padding equal to the dilation d cancels the wider window: (224 + 2d - (2d + 1)) / 2 + 1 = 223
  // / 2 + 1 = 112 for each case.
  const struct {
    int32_t pad, dilation;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}};
  for (const auto& c : cases) {
    TensorMap blobs, weights;
    fillTensor(weights["w"], 8, 3, 3, 3, kLayoutNCHW, std::vector<float>(8 * 27, 0.f));
    Record r("y", "Conv", {"x", "y"}, {"w"});
    setWindow(r, 3, 2, c.pad, c.dilation);
    x86::Conv layer(&r.param, &blobs, &weights);
    Tensor& x = blobs["x"];
    // Only the shape is set. Prepare needs no input data to size the output.
    x.n = 1, x.h = 224, x.w = 224, x.c = 3, x.layout = kLayoutNHWC;
    QuietEnv env;
    ASSERT_TRUE(layer.prepare(env));
    const Tensor& y = blobs["y"];
    EXPECT_EQ(y.n, 1);
    EXPECT_EQ(y.h, 112);
    EXPECT_EQ(y.w, 112);
    EXPECT_EQ(y.c, 8);
    // Output channels times window times input channels times output positions, doubled: 216 *
    // 12544 * 2 = 5419008. The dilation does not enter the count.
    EXPECT_EQ(layer.flops, int64_t(8) * 3 * 3 * 3 * 112 * 112 * 2);
    EXPECT_EQ(layer.describe(), "3x3_s2x2_8x112x112x3");
    EXPECT_FALSE(layer.isPixelwise());
  }
}

TEST(ConvShapeRule, OneByOneDescriptionAndPixelwise) {
  // The fields run input height, width and channels, output channels, then kernel, stride, pads
  // and dilation. Height 5 and width 6 differ so that the description below shows their order:
  // output channels, height, width, input channels. The stride part is absent here.
  const ConvShape s{5, 6, 4, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  ConvRig rig(s, makeConvData(s, 1));
  ASSERT_TRUE(rig.prepared);
  EXPECT_TRUE(rig.layer->isPixelwise());
  EXPECT_EQ(rig.layer->describe(), "1x1_8x5x6x4");
}

TEST(ConvShapeRule, PrepareRefusesLayersItCannotSize) {
  // A stride of 0 would divide by zero in the size formula, and a window of 9 on 6 unpadded rows
  // leaves 6 - 9 = -3.
  struct Case {
    const char* what;
    int k, s, p;
  } cases[] = {{"stride 0", 3, 0, 1}, {"kernel 0", 0, 1, 0}, {"window larger than the padded input", 9, 1, 0}};
  for (const Case& c : cases) {
    TensorMap blobs, weights;
    fillTensor(weights["w"], 4, 3, 3, 2, kLayoutNCHW, std::vector<float>(72, 0.f));
    Record r("y", "Conv", {"x", "y"}, {"w"});
    setWindow(r, c.k, c.s, c.p, 1);
    x86::Conv layer(&r.param, &blobs, &weights);
    Tensor& x = blobs["x"];
    x.n = 1, x.h = 6, x.w = 6, x.c = 2;
    QuietEnv env;
    EXPECT_FALSE(layer.prepare(env)) << c.what;
    // A refused prepare must leave the output shape alone, so the height is still its initial 0.
    EXPECT_EQ(blobs["y"].h, 0) << c.what;
  }
  // No weight: nothing to size the channels from.
  TensorMap blobs, weights;
  Record r("y", "Conv", {"x", "y"}, {});
  setWindow(r, 3, 1, 1, 1);
  x86::Conv layer(&r.param, &blobs, &weights);
  blobs["x"].n = 1, blobs["x"].h = 4, blobs["x"].w = 4, blobs["x"].c = 2;
  QuietEnv env;
  EXPECT_FALSE(layer.prepare(env));
  EXPECT_FALSE(layer.forward(env));
}

TEST(DeConvShapeRule, OutputSizeFromStridesOrRequest) {
  // Without a request the size is (28 - 1) * 2 + 2 = 56. Otherwise the pads absorb the difference:
  // half goes to the top or left, truncated toward zero, and the rest to the bottom or right. A
  // request for 57 leaves -1, split as 0 and -1; 55 leaves 1, split as 0 and 1; 54 leaves 2, split
  // as 1 and 1.
  struct Case {
    int32_t outH, outW;
    int32_t expectH, expectW;
    int32_t pt, pb, pl, pr;
  } cases[] = {
      {0, 0, 56, 56, 0, 0, 0, 0},
      {57, 57, 57, 57, 0, -1, 0, -1},
      {55, 54, 55, 54, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    TensorMap blobs, weights;
    // For the transposed layer the first dimension is the input channels, 8, and the last the
    // output channels, 4, the reverse of Conv.
    fillTensor(weights["w"], 8, 2, 2, 4, kLayoutNCHW, randomFloats(128, 3));
    Record r("y", "ConvTranspose", {"x", "y"}, {"w"});
    // Offsets 16 and 20 hold the kernel, 40 and 44 the strides, 60 and 64 the requested output
    // size, where 0 means derive it.
    r.setInt(16, 2);
    r.setInt(20, 2);
    r.setInt(40, 2);
    r.setInt(44, 2);
    r.setInt(60, c.outH);
    r.setInt(64, c.outW);
    x86::DeConv layer(&r.param, &blobs, &weights);
    fillTensor(blobs["x"], 1, 28, 28, 8, kLayoutNHWC, randomFloats(28 * 28 * 8, 4));
    QuietEnv env;
    ASSERT_TRUE(layer.prepare(env));
    const Tensor& y = blobs["y"];
    EXPECT_EQ(y.h, c.expectH);
    EXPECT_EQ(y.w, c.expectW);
    EXPECT_EQ(y.c, 4);
    EXPECT_EQ(layer.padTop, c.pt);
    EXPECT_EQ(layer.padBottom, c.pb);
    EXPECT_EQ(layer.padLeft, c.pl);
    EXPECT_EQ(layer.padRight, c.pr);
    EXPECT_EQ(layer.flops, 0);
    // Every derived geometry still computes: rows and columns no tap reaches
    // get the bias (zero here) alone.
    ASSERT_TRUE(layer.forward(env));
    // Fetched after forward, when the output buffer is known to exist.
    const float* out = blobs["y"].floatData;
    const float* in = blobs["x"].floatData;
    // Drawn again from the same seed, so the reference has the weights in their stored order
    // whatever the kernel does with its own tensor.
    std::vector<float> w = randomFloats(128, 3);  // stored (ic, oc, ky, kx)
    for (int32_t oy = 0; oy < y.h; ++oy)
      for (int32_t ox = 0; ox < y.w; ++ox)
        for (int32_t oc = 0; oc < 4; ++oc) {
          double ref = 0;
          // Kernel and stride are both 2, so windows do not overlap and each output has at most
          // one source position. Adding the pad gives the uncropped coordinate: with a left pad of
          // 1, column 0 becomes 1, which is input column 0, tap 1.
          const int32_t ty = oy + c.pt, tx = ox + c.pl;
          // In the 57 x 57 case row and column 56 lie beyond the last window, so the reference
          // stays 0 there.
          if (ty < 56 && tx < 56) {
            for (int32_t ic = 0; ic < 8; ++ic)
              ref += double(in[((ty / 2) * 28 + tx / 2) * 8 + ic]) * w[((ic * 4 + oc) * 2 + ty % 2) * 2 + tx % 2];
          }
          ASSERT_NEAR(out[(oy * y.w + ox) * 4 + oc], ref, 1e-5) << oy << "," << ox;
        }
  }
}

TEST(PoolingShapeRule, GlobalAveragePoolRewritesTheWindow) {
  TensorMap blobs;
  Record r("y", "GlobalAveragePool", {"x", "y"}, {});
  // These window values are meant to be ignored: prepare replaces them with a 7x7 window over the
  // whole input, stride 1, no padding and no dilation.
  setWindow(r, 3, 2, 1, 2);
  simd::Pooling layer(&r.param, &blobs, nullptr);
  Tensor& x = blobs["x"];
  x.n = 1, x.h = 7, x.w = 7, x.c = 232;
  QuietEnv env;
  ASSERT_TRUE(layer.prepare(env));
  EXPECT_EQ(blobs["y"].h, 1);
  EXPECT_EQ(blobs["y"].w, 1);
  EXPECT_EQ(blobs["y"].c, 232);
  EXPECT_EQ(layer.kernelW, 7);
  EXPECT_EQ(layer.kernelH, 7);
  EXPECT_EQ(layer.strideW, 1);
  EXPECT_EQ(layer.strideH, 1);
  EXPECT_EQ(layer.padLeft + layer.padRight + layer.padTop + layer.padBottom, 0);
  EXPECT_EQ(layer.dilationW, 1);
  EXPECT_EQ(layer.describe(), "7x7_s1x1_232x1x1x232");
}

TEST(PoolingShapeRule, LocalPoolsUseTheConvolutionFormula) {
  TensorMap blobs;
  Record r("y", "MaxPool", {"x", "y"}, {});
  // Height gives (112 - 2) / 2 + 1 = 56 and width (111 - 2) / 2 + 1 = 55, where the division drops
  // the odd column. The dilation word 0 has to count as 1: taken literally, the window would span
  // one column and the width would be 56.
  setWindow(r, 2, 2, 0, 0);
  simd::Pooling layer(&r.param, &blobs, nullptr);
  blobs["x"].n = 1, blobs["x"].h = 112, blobs["x"].w = 111, blobs["x"].c = 12;
  QuietEnv env;
  ASSERT_TRUE(layer.prepare(env));
  EXPECT_EQ(blobs["y"].h, 56);
  EXPECT_EQ(blobs["y"].w, 55);
  EXPECT_EQ(blobs["y"].c, 12);
  Record bad("z", "MaxPool", {"x", "z"}, {});
  setWindow(bad, 2, 0, 0, 0);
  simd::Pooling zeroStride(&bad.param, &blobs, nullptr);
  EXPECT_FALSE(zeroStride.prepare(env));
  EXPECT_FALSE(zeroStride.forward(env));
}

TEST(GemmShapeRule, ResultLengthOrFailure) {
  // Written out explicitly: (input dims, layout) x (weight dims, layout).
  struct Explicit {
    // The result length sits in a different dimension for each layout: an input of width 6 in
    // layout 0 gives c = 6, while a planar input of height 6 gives w = 6.
    const char* what;
    int32_t inLayout, inH, inW, inC, wLayout, wH, wW, wC, transA, transB;
    bool ok;
    int32_t outW, outC;
  } table[] = {
      {"1 x 1 result", 0, 1, 1, 10, 0, 1, 4, 1, 0, 0, true, 1, 1},
      {"length from the input", 0, 1, 6, 3, 0, 1, 1, 1, 0, 0, true, 1, 6},
      {"length from the weight", 0, 1, 1, 3, 0, 1, 1, 5, 0, 0, true, 1, 5},
      {"transposed input, both differ", 0, 1, 1, 3, 0, 1, 1, 5, 1, 0, false, 0, 0},
      {"transposed planar weight", 0, 1, 1, 3, 1, 7, 1, 1, 0, 1, true, 1, 7},
      {"planar input", 1, 6, 1, 1, 0, 1, 1, 1, 0, 0, true, 6, 1},
      {"both shared dimensions differ", 0, 1, 4, 7, 0, 1, 3, 9, 0, 0, false, 0, 0},
  };
  for (const Explicit& e : table) {
    TensorMap blobs, weights;
    fillTensor(weights["w"], 1, e.wH, e.wW, e.wC, e.wLayout, std::vector<float>(size_t(e.wH) * e.wW * e.wC, 0.f));
    Record r("y", "Gemm", {"x", "y"}, {"w"});
    // Gemm reads offsets 16 and 20 as its transpose flags; the convolution layers keep the kernel
    // size there. A word's meaning depends on the layer type.
    r.setInt(16, e.transA);
    r.setInt(20, e.transB);
    simd::Gemm layer(&r.param, &blobs, &weights);
    Tensor& x = blobs["x"];
    x.n = 1, x.h = e.inH, x.w = e.inW, x.c = e.inC, x.layout = e.inLayout;
    Tensor& y = blobs["y"];
    y.h = 77;  // must stay when prepare fails
    QuietEnv env;
    EXPECT_EQ(layer.prepare(env), e.ok) << e.what;
    if (e.ok) {
      EXPECT_EQ(y.w, e.outW) << e.what;
      EXPECT_EQ(y.c, e.outC) << e.what;
      EXPECT_EQ(y.layout, e.inLayout) << e.what;
    } else {
      EXPECT_EQ(y.h, 77) << e.what;
    }
    // A shape that fails the rule fails the forward too, writing nothing.
    if (!e.ok) {
      EXPECT_FALSE(layer.forward(env)) << e.what;
    }
  }
}

TEST(GruLayer, LinksStateAsInputAndOutputAndSizesTheSequence) {
  TensorMap blobs, weights;
  fillTensor(weights["wi"], 1, 1, 6, 4, kLayoutNHWC, std::vector<float>(24, 0.f));
  // The third blob is the state. It appears in both lists, so one tensor carries the state into a
  // run and out of it.
  Record r("y", "GRU", {"x", "y", "s"}, {"wi"});
  // For the GRU this word is the hidden size, 5, which becomes the channel count of both the
  // sequence output and the state.
  r.setInt(16, 5);
  simd::GRU layer(&r.param, &blobs, &weights);
  ASSERT_EQ(layer.inputs.size(), 2u);
  ASSERT_EQ(layer.outputs.size(), 2u);
  EXPECT_EQ(layer.inputs[0], &blobs["x"]);
  EXPECT_EQ(layer.inputs[1], &blobs["s"]);
  EXPECT_EQ(layer.outputs[0], &blobs["y"]);
  EXPECT_EQ(layer.outputs[1], &blobs["s"]);
  EXPECT_EQ(blobs["s"].producer, static_cast<Layer*>(&layer));
  EXPECT_EQ(blobs["x"].name, "");  // the GRU does not name its tensors
  EXPECT_EQ(layer.inputWeights, &weights["wi"]);
  EXPECT_EQ(layer.recurrentWeights, nullptr);
  // Width is the sequence length: 9 steps of 4 features give an output of 9 steps with 5 values
  // each.
  blobs["x"].n = 1, blobs["x"].h = 1, blobs["x"].w = 9, blobs["x"].c = 4;
  QuietEnv env;
  ASSERT_TRUE(layer.prepare(env));
  EXPECT_EQ(blobs["y"].w, 9);
  EXPECT_EQ(blobs["y"].c, 5);
  EXPECT_EQ(blobs["s"].c, 5);
  ASSERT_NE(layer.gateBuffer, nullptr);
  // Index 14 is the last of 3 * 5 floats, so this reads the far end of the buffer.
  EXPECT_EQ(layer.gateBuffer[14], 0.f);  // 3 * hidden zero floats
  EXPECT_EQ(layer.describe(), "1x5");
  EXPECT_FALSE(layer.forward(env));  // no recurrent weights or gate biases to step with
  // A record without the state blob is left unlinked.
  Record shortRecord("y2", "GRU", {"x", "y2"}, {});
  simd::GRU unlinked(&shortRecord.param, &blobs, &weights);
  EXPECT_TRUE(unlinked.inputs.empty());
  EXPECT_FALSE(unlinked.prepare(env));
}

// A weight whose input channels do not match the group split is refused.
TEST(DepthwiseLayer, GroupAndShapeAndAMismatchedWeightIsRefused) {
  TensorMap blobs, weights;
  // Each filter has one input channel. Six input channels in 1 group would need 6 per filter, and
  // in 3 groups 2, so neither word fits. Prepare still sizes the output; the refusal comes from
  // forward.
  fillTensor(weights["w"], 6, 3, 3, 1, kLayoutNCHW, std::vector<float>(54, 1.f));
  for (int32_t word : {0, 3}) {
    Record r("y", "DepthwiseConv", {"x", "y"}, {"w"});
    setWindow(r, 3, 1, 1, 1);
    r.setInt(56, word);
    x86::DepthwiseConv layer(&r.param, &blobs, &weights);
    // A group word of 0 means a single group.
    EXPECT_EQ(layer.group, word == 0 ? 1 : word);
    fillTensor(blobs["x"], 1, 5, 5, 6, kLayoutNHWC, std::vector<float>(150, 1.f));
    QuietEnv env;
    ASSERT_TRUE(layer.prepare(env));
    EXPECT_EQ(blobs["y"].h, 5);
    EXPECT_EQ(blobs["y"].c, 6);
    EXPECT_FALSE(layer.forward(env));
    EXPECT_EQ(blobs["y"].floatData, nullptr);  // nothing written, nothing allocated
    // The layer lives for one pass while the maps stay, so its links are removed from them. A
    // fresh "y" also starts without a buffer, which the null check above needs.
    blobs.erase("y");
    blobs["x"].consumers.clear();
  }
}

// ------------------------------------------------------------ guards

TEST(ConvGuards, KernelsRefuseBrokenLayersAndWriteNothing) {
  const ConvShape base{8, 8, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const ConvData d = makeConvData(base, 21);
  struct Case {
    const char* what;
    // Each change is made after a successful prepare, so the refusal must come from the kernel's
    // own checks. A new rig is built for each pair of case and kernel, because the damage stays in
    // it.
    void (*breakIt)(ConvRig&);
  } cases[] = {
      {"stride 0", [](ConvRig& r) { r.layer->strideW = 0; }},
      {"negative dilation", [](ConvRig& r) { r.layer->dilationH = -1; }},
      {"no weight", [](ConvRig& r) { r.layer->weight = nullptr; }},
      {"weight for other input channels", [](ConvRig& r) { r.weights["w"].c = 5; }},
      {"weight for other kernel size", [](ConvRig& r) { r.weights["w"].h = 2; }},
      {"output taller than the window allows", [](ConvRig& r) { r.out().h += 1; }},
      {"input narrower than the output needs", [](ConvRig& r) { r.blobs["x"].w -= 2; }},
      {"input with a batch of 2", [](ConvRig& r) { r.blobs["x"].n = 2; }},
      {"no inputs", [](ConvRig& r) { r.layer->inputs.clear(); }},
      {"in place", [](ConvRig& r) { r.layer->outputs[0] = r.layer->inputs[0]; }},
  };
  for (const Case& c : cases) {
    for (ConvKernel k : kAllKernels) {
      ConvRig rig(base, d);
      ASSERT_TRUE(rig.prepared);
      rig.poisonOutput(-7.f);
      // A Relu reading "y" is a candidate for fusion. A kernel that fails must not mark it fused,
      // since nothing has applied the activation.
      Follower relu(rig.blobs, "y", "Relu", 1);
      // The input is copied as well because the in-place case makes it the output, where a stray
      // write would land.
      const std::vector<float> inputBefore(rig.blobs["x"].floatData, rig.blobs["x"].floatData + 8 * 8 * 4);
      const std::vector<float> before = rig.output();
      // The pointer is taken before the damage, and the check below uses the old element count.
      // Some cases alter the output's shape or link, so reading through the rig afterwards could
      // cover the wrong range.
      float* outBuffer = rig.out().floatData;
      c.breakIt(rig);
      EXPECT_FALSE(rig.layer->runKernel(k)) << c.what << " " << simd::convKernelName(k);
      EXPECT_FALSE(relu.layer->fused) << c.what << " " << simd::convKernelName(k);
      ASSERT_EQ(rig.out().floatData, outBuffer);
      for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(outBuffer[i], -7.f) << c.what << " " << simd::convKernelName(k);
      ASSERT_TRUE(std::equal(inputBefore.begin(), inputBefore.end(), rig.blobs["x"].floatData)) << c.what;
    }
  }
}

TEST(ConvGuards, ShortBiasIsPaddedWithZeros) {
  // The last field is the bias length, shorter than the output channels in each shape: with 3
  // values for 8 channels, channels 3 to 7 get no bias. Channel counts such as 13 also leave a
  // remainder after blocks of 8 and 4.
  const ConvShape shapes[] = {
      {8, 8, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true, 3},
      {6, 9, 4, 13, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, true, 5},
      {6, 9, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1},
      {6, 9, 4, 12, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, true, 7},
      {6, 9, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0},
  };
  for (const ConvShape& s : shapes) {
    const ConvData d = makeConvData(s, 31);
    for (ConvKernel k : kAllKernels) {
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      ASSERT_TRUE(rig.layer->runKernel(k)) << simd::convKernelName(k);
      const std::vector<float> ref = referenceConv(s, d, rig.out().h, rig.out().w);
      // A relative tolerance is used because kernels may add the products in different orders,
      // which changes the rounding.
      EXPECT_LT(maxRelativeError(rig.output(), ref), 2e-5) << simd::convKernelName(k) << " " << describeShape(s);
    }
  }
}

TEST(ConvGuards, NegativePadsCropTheInput) {
  // A negative pad removes rows or columns before the window is placed. In the fourth shape, 12
  // rows lose one at each end, leaving 10; a 3-tap window with dilation 2 spans 5, so 6 output
  // rows remain.
  const ConvShape shapes[] = {
      {10, 11, 4, 8, 3, 3, 1, 1, -1, 0, -1, 1, 1, 1},
      {10, 11, 4, 5, 3, 3, 2, 1, -2, -1, 0, -1, 1, 1},
      {12, 12, 3, 4, 1, 1, 1, 1, -1, -1, -2, 0, 1, 1},
      {12, 13, 4, 8, 3, 3, 1, 1, -1, -1, -1, -1, 2, 2},
      {12, 13, 2, 1, 3, 3, 1, 1, 0, -1, -2, 1, 1, 1},
  };
  for (const ConvShape& s : shapes) {
    const ConvData d = makeConvData(s, 41);
    for (ConvKernel k : kAllKernels) {
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared) << describeShape(s);
      ASSERT_EQ(rig.out().h, convExtent(s.inH, s.pt, s.pb, s.kh, s.dh, s.sh));
      ASSERT_TRUE(rig.layer->runKernel(k)) << simd::convKernelName(k);
      const std::vector<float> ref = referenceConv(s, d, rig.out().h, rig.out().w);
      EXPECT_LT(maxRelativeError(rig.output(), ref), 2e-5) << simd::convKernelName(k) << " " << describeShape(s);
    }
  }
}

// First-layer kernels whose assumptions do not hold hand the layer to the
// general kernel (and then fuse nothing).
TEST(ConvGuards, FirstLayerKernelsFallBackWhenTheirAssumptionsBreak) {
  // The fits flag says whether the special kernel keeps the job. Each shape marked false departs
  // from the first in one respect, apart from the odd one-channel shape. An input width of 6 gives
  // an output width of (6 + 2 - 3) / 2 + 1 = 3.
  const struct {
    const char* what;
    ConvShape shape;
    bool fits;
  } cases[] = {
      {"model-like", {16, 16, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, true},
      {"odd height", {15, 16, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, false},
      {"odd width", {16, 15, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, false},
      {"6 output channels", {16, 16, 3, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, false},
      {"output width 3", {16, 6, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, false},
      {"top pad 0", {16, 16, 3, 8, 3, 3, 2, 2, 0, 1, 1, 1, 1, 1}, false},
      {"one channel, odd", {9, 9, 1, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, false},
      {"one channel", {10, 18, 1, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    const ConvData d = makeConvData(c.shape, 51);
    bool ok = false;
    // This rig has no follower, so its output is the plain convolution with no activation applied.
    ConvRig general(c.shape, d);
    ASSERT_TRUE(general.layer->forwardGeneral());
    ConvRig rig(c.shape, d);
    Follower relu(rig.blobs, "y", "Relu", 1);
    ok = c.shape.inC == 3 ? rig.layer->forwardFirstLayerC3() : rig.layer->forwardFirstLayerC1();
    ASSERT_TRUE(ok) << c.what;
    // The return value is true on both paths, so the fused flag is what tells them apart.
    EXPECT_EQ(relu.layer->fused, c.fits) << c.what;
    std::vector<float> want = general.output();
    if (c.fits) {
      // A fused Relu has already clamped the output, so the plain reference is clamped to match.
      // After a fallback the Relu still has to run, and the raw values are expected.
      for (float& v : want) v = v > 0.f ? v : 0.f;
    }
    EXPECT_TRUE(bitEqual(rig.output(), want)) << c.what;
  }
}

// The first-layer kernels read an 8-bit input directly, converting rows
// with the first mean and scale; the general kernel does the same.
TEST(ConvGuards, EightBitInputIsConvertedRowByRow) {
  const ConvShape shapes[] = {
      {14, 20, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {12, 8, 1, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {13, 9, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},  // odd: general kernel on converted floats
  };
  for (const ConvShape& s : shapes) {
    ConvData d = makeConvData(s, 61);
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes(d.input.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(rng() & 255);
      // The float input is built with the same subtract-then-multiply order as the byte
      // conversion; otherwise the bitwise comparison could fail in the last place.
      d.input[i] = (static_cast<float>(bytes[i]) - 114.f) * (1.f / 255.f);
    }
    ConvRig floats(s, d);
    ASSERT_TRUE(floats.layer->forwardGeneral());
    ConvRig rig(s, d);
    Tensor& x = rig.blobs["x"];
    // With the float buffer gone, the bytes are the only source. The vector holding them is
    // declared before the rig and so outlives it.
    x.setFloatBuffer(nullptr, false);
    x.setByteBuffer(bytes.data(), true);
    // The three means differ on purpose. The reference uses 114 for all channels, so applying 121
    // or 134 to the others would break the match.
    x.mean[0] = 114.f, x.mean[1] = 121.f, x.mean[2] = 134.f;
    x.scale[0] = x.scale[1] = x.scale[2] = 1.f / 255.f;
    ASSERT_TRUE(s.inC == 3 ? rig.layer->forwardFirstLayerC3() : rig.layer->forwardFirstLayerC1());
    EXPECT_EQ(x.floatData, nullptr);  // the input got no float copy
    EXPECT_TRUE(bitEqual(rig.output(), floats.output())) << describeShape(s);
  }
  // Neither buffer: nothing to read, nothing written, nothing fused.
  const ConvShape s = shapes[0];
  ConvRig rig(s, makeConvData(s, 62));
  rig.poisonOutput(3.f);
  Follower relu(rig.blobs, "y", "Relu", 1);
  // The byte buffer was never set, so this leaves the input with no data at all.
  rig.blobs["x"].setFloatBuffer(nullptr, false);
  EXPECT_FALSE(rig.layer->forwardFirstLayerC3());
  EXPECT_FALSE(relu.layer->fused);
  for (float v : rig.output()) ASSERT_EQ(v, 3.f);
}

// A weight is repacked once, for the kernel that first reads it; a later
// run of the same kernel reuses it, a different order cannot be read back.
// (On the SSE route: with AVX both kernels read this weight in blocks of 8.)
TEST(ConvGuards, WeightIsRepackedOnceAndNeverReadInAnotherOrder) {
  CpuRoute sse(kCpuFeatureAvx | kCpuFeatureFma);
  const ConvShape s{8, 8, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const ConvData d = makeConvData(s, 71);
  ConvRig rig(s, d);
  ASSERT_TRUE(rig.layer->forwardBy8());
  // Taken after the first run, when the weight is already repacked. The same pointer after the
  // second run shows that the buffer was not replaced.
  const float* packed = rig.weights["w"].floatData;
  EXPECT_EQ(rig.weights["w"].layout, kLayoutHWI8);
  const std::vector<float> first = rig.output();
  ASSERT_TRUE(rig.layer->forwardBy8());
  EXPECT_EQ(rig.weights["w"].floatData, packed);
  EXPECT_TRUE(bitEqual(rig.output(), first));
  rig.poisonOutput(9.f);
  // The weight is now in the order for blocks of 8. The kernel for blocks of 4 must refuse it,
  // because reading it would pair weights with the wrong channels.
  EXPECT_FALSE(rig.layer->forwardBy4());
  for (float v : rig.output()) ASSERT_EQ(v, 9.f);
}

TEST(ConvGuards, LayerWithoutBiasTensorAddsZero) {
  const ConvShape s{7, 9, 5, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false};
  const ConvData d = makeConvData(s, 81);
  for (ConvKernel k : kAllKernels) {
    ConvRig rig(s, d);
    // A record without a bias name gets the shared zero bias. Clearing the pointer next covers the
    // other case, where the kernels have no bias tensor to read.
    EXPECT_EQ(rig.layer->bias, &rig.weights[kZeroBiasName]);
    rig.layer->bias = nullptr;  // no bias tensor at all
    ASSERT_TRUE(rig.layer->runKernel(k));
    EXPECT_LT(maxRelativeError(rig.output(), referenceConv(s, d, rig.out().h, rig.out().w)), 2e-5);
  }
}

// A record with two input blobs links both; the kernels read the first.
TEST(ConvGuards, SecondInputOfAThreeBlobRecordIsNotRead) {
  const ConvShape s{7, 9, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const ConvData d = makeConvData(s, 91);
  ConvRig two(s, d);
  ASSERT_TRUE(two.layer->forward(two.env));
  TensorMap blobs, weights;
  addZeroBias(weights);
  // A second rig that is never run supplies the weights. The one above has already gone through
  // forward, which may have repacked its copy into another order.
  ConvRig source(s, d);
  const Tensor& w = source.weights["w"];
  fillTensor(weights["w"], w.n, w.h, w.w, w.c, w.layout,
             std::vector<float>(w.floatData, w.floatData + size_t(w.n) * w.h * w.w * w.c));
  const Tensor& b = source.weights["b"];
  fillTensor(weights["b"], b.n, b.h, b.w, b.c, b.layout, std::vector<float>(b.floatData, b.floatData + b.c));
  fillTensor(blobs["x"], 1, s.inH, s.inW, s.inC, kLayoutNHWC, d.input);
  // The values are huge and the shape does not match the first input, so any use of this blob
  // would show in the result.
  fillTensor(blobs["x2"], 1, 2, 2, 1, kLayoutNHWC, std::vector<float>(4, 1e30f));
  Record r("y", "Conv", {"x", "x2", "y"}, {"w", "b"});
  // Kernel at 16 and 20, pads from 24 to 36, strides at 40 and 44. The dilation words stay unset
  // and count as 1, so the layer equals the two-blob one.
  r.setInt(16, 3), r.setInt(20, 3), r.setInt(24, 1), r.setInt(28, 1), r.setInt(32, 1), r.setInt(36, 1);
  r.setInt(40, 1), r.setInt(44, 1);
  x86::Conv layer(&r.param, &blobs, &weights);
  QuietEnv env;
  ASSERT_TRUE(layer.prepare(env));
  ASSERT_TRUE(layer.forward(env));
  const Tensor& y = blobs["y"];
  EXPECT_TRUE(bitEqual(std::vector<float>(y.floatData, y.floatData + size_t(y.h) * y.w * y.c), two.output()));
}

