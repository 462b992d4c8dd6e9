// A 1x1 convolution that applies the gating layer (MMA) before it while it
// reads its input, a few rows at a time: on every processor route the
// output must be the bytes of the MMA followed by the convolution, over
// channel counts that take the hand-scheduled, 8-lane and 4-lane kernels
// and sizes whose rows split unevenly into chunks; an MMA output that
// another layer also reads is left alone.
#include "test_conv_support.h"

using namespace convtest;

namespace {

struct GateCase {
  int32_t h, w, inC, outC;
};

// x, channel gate gc (1 x 1 x C), spatial gate gs (H x W x 1) -> MMA "g" ->
// 1x1 Conv "y" (+ ReLU); with a second reader, a 1x1 Conv "z" reads "g" too.
struct GateGraph {
  std::vector<std::unique_ptr<Record>> records;
  QuietEnv* env = new QuietEnv;
  Net* net = new Net(env);
  x86::Conv* conv = nullptr;
  simd::MMA* mma = nullptr;

  GateGraph(const GateCase& c, bool secondReader) {
    TensorMap& blobs = net->blobs;
    TensorMap& weights = net->weights;
    fillTensor(blobs["x"], 1, c.h, c.w, c.inC, kLayoutNHWC, randomFloats(size_t(c.h) * c.w * c.inC, 1));
    fillTensor(blobs["gc"], 1, 1, 1, c.inC, kLayoutNHWC, randomFloats(size_t(c.inC), 2, 0.f, 1.f));
    fillTensor(blobs["gs"], 1, c.h, c.w, 1, kLayoutNHWC, randomFloats(size_t(c.h) * c.w, 3, 0.f, 1.f));
    records.emplace_back(new Record("g", "MMA", {"x", "gc", "gs", "g"}, {}));
    mma = new simd::MMA(&records.back()->param, &blobs, &weights);
    net->layers.push_back(mma);
    conv = addConv("y", c.inC, c.outC, 4);
    records.emplace_back(new Record("y_relu", "Relu", {"y", "y"}, {}));
    records.back()->setInt(16, 1);
    net->layers.push_back(new x86::Activation(&records.back()->param, &blobs, nullptr));
    if (secondReader) addConv("z", c.inC, 4, 6);
    net->inputNames.push_back("x");
    net->addOutputName("y");
  }
  ~GateGraph() { destroyNet(net); }
  x86::Conv* addConv(const char* out, int32_t inC, int32_t outC, uint32_t seed) {
    const std::string w = std::string(out) + ".w", b = std::string(out) + ".b";
    fillTensor(net->weights[w], outC, 1, 1, inC, kLayoutNCHW, randomFloats(size_t(outC) * inC, seed, -0.5f, 0.5f));
    fillTensor(net->weights[b], 1, 1, 1, outC, kLayoutNCHW, randomFloats(size_t(outC), seed + 1));
    records.emplace_back(new Record(out, "Conv", {"g", out}, {w, b}));
    records.back()->setWindowWords(1, 1, 0, 0, 0, 0, 1, 1);
    auto* layer = new x86::Conv(&records.back()->param, &net->blobs, &net->weights);
    net->layers.push_back(layer);
    return layer;
  }
};

const GateCase kCases[] = {
    {37, 13, 40, 32},  // hand 1x1 (32 outputs with AVX+FMA); chunks of 15, 15 and 7 rows
    {9, 200, 48, 16},  // one row per chunk
    {11, 7, 16, 4},    // 4-lane 1x1 kernel
    {6, 21, 20, 8},    // 8-lane form with AVX
    {5, 9, 12, 12},    // partial hand block (12 of 16)
};

}  // namespace

TEST(GatedConv, GivesTheBytesOfTheGateFollowedByTheConvolutionOnEveryRoute) {
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    for (const GateCase& c : kCases) {
      SCOPED_TRACE(std::string(route.name) + " " + std::to_string(c.h) + "x" + std::to_string(c.w) + "x" +
                   std::to_string(c.inC) + " -> " + std::to_string(c.outC));
      GateGraph apart(c, false);
      for (Layer* l : apart.net->layers) ASSERT_TRUE(l->prepare(*apart.env));
      for (Layer* l : apart.net->layers) {
        if (!l->fused) {
          ASSERT_TRUE(l->forward(*apart.env)) << l->name;
        }
      }
      GateGraph gated(c, false);
      ASSERT_TRUE(gated.net->prepare());
      EXPECT_EQ(gated.conv->gate, gated.mma);
      EXPECT_TRUE(gated.mma->fused);
      ASSERT_TRUE(gated.net->run());
      EXPECT_EQ(gated.net->blobs["g"].floatData, nullptr) << "the gate's own output is never written";
      EXPECT_TRUE(bitEqual(tensorValues(gated.net->blobs["y"]), tensorValues(apart.net->blobs["y"])));
      // The hand-scheduled kernels still take the layer where they would.
      const char* hand = apart.conv->handKernelName();
      const char* handGated = gated.conv->handKernelName();
      EXPECT_EQ(hand == nullptr, handGated == nullptr);
    }
  }
}

TEST(GatedConv, AGateWithASecondReaderRunsByItself) {
  GateGraph g(kCases[0], true);
  ASSERT_TRUE(g.net->prepare());
  EXPECT_EQ(g.conv->gate, nullptr);
  EXPECT_FALSE(g.mma->fused);
  ASSERT_TRUE(g.net->run());
  GateGraph apart(kCases[0], true);
  for (Layer* l : apart.net->layers) ASSERT_TRUE(l->prepare(*apart.env));
  for (Layer* l : apart.net->layers) ASSERT_TRUE(l->fused || l->forward(*apart.env));
  EXPECT_TRUE(bitEqual(tensorValues(g.net->blobs["y"]), tensorValues(apart.net->blobs["y"])));
  EXPECT_TRUE(bitEqual(tensorValues(g.net->blobs["z"]), tensorValues(apart.net->blobs["z"])));
}
