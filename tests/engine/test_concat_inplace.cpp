// Concatenation in place: the inputs that only a concatenation reads and
// that a convolution (or another concatenation) produces become views of
// the concatenation's channels, written there directly. A small graph with
// channel counts that leave partial vector blocks (2, 9 and 12 channels), a
// ReLU that the general kernel leaves to run by itself, a nested
// concatenation, an input that another layer also reads and one that no
// convolution produces must give, on every processor route, exactly the
// bytes of the same layers run without views.
#include "layer_graph.h"

using namespace convtest;

namespace {

struct ConvSpec {
  const char* out;
  const char* in;
  int32_t outC, k, pad, dil;
  bool relu;
};

// x (10 x 13 x 3) feeds seven convolutions; nb is a batch normalisation of
// m6; c1 = [m1, m2], c2 = [m3, c1, m4, m5, x, m6, nb], and a second
// concatenation d = [m6, m5b] also reads m6 (copied into both, while m5b is
// written in place into d).
// The order makes a store past a slice's last channel land on a slice
// written before it (m1's next channels are m2's, m2's are m4's, m3's are
// m1's).
const ConvSpec kConvs[] = {
    {"m4", "x", 9, 3, 1, 1, false},  // 3x3, 9 channels, no activation
    {"m5", "x", 8, 1, 0, 1, true},   // 1x1, 8 channels
    {"m2", "x", 2, 3, 2, 2, true},   // dilated, 2 channels: the general kernel, ReLU on its own
    {"m1", "x", 2, 3, 1, 1, true},   // 3x3, 2 channels
    {"m3", "x", 12, 1, 0, 1, true},  // 1x1, 12 channels
    {"m6", "x", 4, 3, 1, 1, true},   // read by two concatenations: never a view
    {"m5b", "x", 4, 1, 0, 1, false},
};
// Readers, after c1: 1x1 layers read a slice with its pixel stride (c1 and
// m5 stay views); a 3x3 layer does on the blocked kernels, not on a
// hand-scheduled one (m4 is then written densely and copied).
const ConvSpec kReaders[] = {
    {"r4", "c1", 4, 1, 0, 1, true},
    {"r8", "m5", 8, 1, 0, 1, false},
    {"r3", "m4", 4, 3, 1, 1, true},
    // 16 outputs: a hand-scheduled kernel with AVX and FMA, which reads only
    // dense inputs (m3 then stays a tensor of its own); elsewhere a reader of
    // slices.
    {"r16", "m3", 16, 1, 0, 1, true},
};

struct Graph : LayerGraph {
  Graph() {
    TensorMap& blobs = net->blobs;
    TensorMap& weights = net->weights;
    fillTensor(blobs["x"], 1, 10, 13, 3, kLayoutNHWC, randomFloats(10 * 13 * 3, 5));
    uint32_t seed = 100;
    for (const ConvSpec& c : kConvs) addSpec(c, seed++);
    // A batch normalisation of m6 whose output is a slice of c2.
    for (const char* v : {"g", "beta", "mean", "var"}) {
      fillTensor(weights[v], 1, 1, 1, 4, kLayoutNCHW, randomFloats(4, seed++, 0.25f, 2.f));
    }
    records.emplace_back(new Record("nb", "BatchNormalization", {"m6", "nb"}, {"g", "beta", "mean", "var"}));
    records.back()->setFloat(80, 1e-5f);
    net->layers.push_back(new simd::Batchnorm(&records.back()->param, &blobs, &weights));
    addConcat("c1", {"m1", "m2"});
    for (const ConvSpec& c : kReaders) addSpec(c, seed++);
    addConcat("c2", {"m3", "c1", "m4", "m5", "x", "m6", "nb"});
    addConcat("d", {"m6", "m5b"});
    net->inputNames.push_back("x");
    net->addOutputName("c2");
  }
  void addSpec(const ConvSpec& c, uint32_t seed) {
    addConv(c.out, c.in, inputChannels(c.in), c.outC, c.k, 1, c.pad, c.dil, c.relu, 2 * seed, 2 * seed + 1);
  }
  static int32_t inputChannels(const std::string& blob) {
    if (blob == "x") return 3;
    if (blob == "c1") return 4;
    for (const ConvSpec& c : kConvs)
      if (blob == c.out) return c.outC;
    for (const ConvSpec& c : kReaders)
      if (blob == c.out) return c.outC;
    return 0;
  }
};

}  // namespace

TEST(ConcatInPlace, ProducersWriteTheirSlicesAndEveryRouteGivesTheCopiedBytes) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    CpuRoute cpu(route.hidden);
    // Layer by layer without views: every concatenation copies.
    Graph apart;
    ASSERT_NO_FATAL_FAILURE(apart.runApart());
    for (const char* b : {"m1", "m2", "m3", "m4", "m5", "m6", "c1", "nb"}) ASSERT_EQ(apart.blob(b).viewOf, nullptr);
    // The same through Net::prepare and Net::run, which plan the views.
    Graph inPlace;
    ASSERT_TRUE(inPlace.net->prepare());
    const struct {
      const char* blob;
      const char* parent;
      int32_t offset;
    } views[] = {{"m1", "c1", 0}, {"c1", "c2", 12}, {"m5", "c2", 25}, {"nb", "c2", 40}, {"m5b", "d", 4}};
    for (const auto& v : views) {
      ASSERT_EQ(inPlace.blob(v.blob).viewOf, &inPlace.blob(v.parent)) << v.blob;
      EXPECT_EQ(inPlace.blob(v.blob).viewOffset, v.offset) << v.blob;
    }
    EXPECT_EQ(inPlace.blob("m1").stride(), 44) << "a view of a view takes the outer pixel stride";
    EXPECT_EQ(inPlace.blob("m3").viewOf != nullptr, !route.avxTable) << "read by r16";
    EXPECT_EQ(inPlace.blob("x").viewOf, nullptr) << "the network input";
    EXPECT_EQ(inPlace.blob("m6").viewOf, nullptr) << "read by two concatenations";
    // Read by a 3x3 convolution: the hand-scheduled kernel (AVX with FMA)
    // reads only dense inputs, the blocked SSE/AVX kernels read slices.
    EXPECT_EQ(inPlace.blob("m4").viewOf != nullptr, !route.avxTable) << "read by r3";
    // m2's ReLU: the hand-scheduled kernel (AVX with FMA) applies it while
    // storing, the general kernel leaves it to run by itself, which on a
    // slice would be a pass over the whole concatenation: m2 is then copied.
    if (route.avxTable) {
      EXPECT_EQ(inPlace.blob("m2").viewOf, &inPlace.blob("c1"));
      EXPECT_EQ(inPlace.blob("m2").viewOffset, 2);
    } else {
      EXPECT_EQ(inPlace.blob("m2").viewOf, nullptr);
    }
    ASSERT_TRUE(inPlace.net->run());
    EXPECT_TRUE(bitEqual(inPlace.values("c2"), apart.values("c2")));
    EXPECT_TRUE(bitEqual(inPlace.values("d"), apart.values("d")));
    // Each slice holds its producer's values (the unfused ReLU of m2 too).
    for (const char* b : {"m1", "m2", "m3", "m4", "m5", "m5b", "nb", "r4", "r8", "r3", "r16"}) EXPECT_TRUE(bitEqual(inPlace.values(b), apart.values(b))) << b;
    // A second run over the same buffers gives the same bytes.
    ASSERT_TRUE(inPlace.net->run());
    EXPECT_TRUE(bitEqual(inPlace.values("c2"), apart.values("c2")));
  }
}

// A view serves only the plain order, and a sigmoid (whose split into
// vectors and a scalar rest depends on the layout) refuses one.
TEST(ConcatInPlace, ViewsServeThePlainOrderOnly) {
  Graph g;
  ASSERT_TRUE(g.net->prepare());
  Tensor& m1 = g.blob("m1");
  ASSERT_NE(m1.viewOf, nullptr);
  EXPECT_EQ(m1.data(kLayoutNHWC), g.blob("c2").data(kLayoutNHWC) + 12);
  EXPECT_EQ(m1.data(kLayoutHWI4), nullptr);
  EXPECT_EQ(m1.data(kLayoutNHWC, true), nullptr);
  Record r("m1_sig", "Sigmoid", {"m1", "m1"}, {});
  r.setInt(16, 5);
  x86::Activation sigmoid(&r.param, &g.net->blobs, nullptr);
  EXPECT_FALSE(sigmoid.forward(*g.env));
}
