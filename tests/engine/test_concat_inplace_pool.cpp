// Concatenation in place around pooling layers and dilated convolutions, the
// model's skip connections: a pooling layer writes its output into its slice
// of a concatenation and reads an input that is itself a slice (nested in a
// concatenation that is a slice of another), and a dilated 3x3 convolution on
// the blocked kernels reads a slice, also in the form that takes 2 to 4
// output channels eight pixels at a time. The 3x3 stride-2 max path keeps dense
// tensors. On every processor route the planned graph must give exactly the
// bytes of the same layers run without views.
#include "layer_graph.h"

using namespace convtest;

namespace {

struct ConvSpec {
  const char* out;
  const char* in;
  int32_t outC, k, stride, pad, dil;
  bool relu;
};

struct PoolSpec {
  const char* out;
  const char* in;
  const char* type;
  int32_t k, stride, pad;
};

// x (12 x 16 x 5). c0 = [a, b] is read by a max pool p, a 1x1 convolution r
// and big = [z, c0]; k is read by an average pool q, a max pool q2, a
// dilated stride-2 convolution dd and big2 = [w, k]; e (6 channels) is read
// by an average pool q3 on the scalar path and big3 = [e, y3]; g3 is read by
// a 3x3 stride-2 max pool m3 and big4 = [g3, y4]; the pools' outputs, dd and
// m3 meet in cp.
const ConvSpec kConvs[] = {
    {"a", "x", 6, 3, 1, 1, 1, true},   {"b", "x", 6, 1, 1, 0, 1, false}, {"z", "x", 4, 3, 1, 1, 1, true},
    {"k", "x", 8, 1, 1, 0, 1, true},   {"w", "x", 3, 1, 1, 0, 1, false}, {"e", "x", 6, 1, 1, 0, 1, false},
    {"y3", "x", 2, 3, 1, 1, 1, false}, {"g3", "x", 8, 1, 1, 0, 1, false}, {"y4", "x", 4, 1, 1, 0, 1, false},
    {"y5", "x", 5, 1, 1, 0, 1, false},
};
// dd: 8 outputs (the blocked kernel's 8-lane form); d2: a dilated 2x2
// layer with 3 outputs (eight pixels per register with AVX), from a slice
// into a slice of big5 = [y5, d2].
const ConvSpec kReaders[] = {
    {"r", "c0", 4, 1, 1, 0, 1, true},
    {"dd", "k", 8, 3, 2, 2, 2, true},
    {"d2", "k", 3, 2, 1, 1, 2, false},
};
const PoolSpec kPools[] = {
    {"p", "c0", "MaxPool", 2, 2, 0},    {"q", "k", "AveragePool", 2, 2, 0}, {"q2", "k", "MaxPool", 2, 2, 0},
    {"q3", "e", "AveragePool", 2, 2, 0}, {"m3", "g3", "MaxPool", 3, 2, 1},
};

struct Graph : LayerGraph {
  Graph() {
    fillTensor(net->blobs["x"], 1, 12, 16, 5, kLayoutNHWC, randomFloats(12 * 16 * 5, 9));
    uint32_t seed = 500;
    for (const ConvSpec& c : kConvs) addSpec(c, seed++);
    addConcat("c0", {"a", "b"});
    for (const ConvSpec& c : kReaders) addSpec(c, seed++);
    for (const PoolSpec& p : kPools) addPool(p);
    addConcat("big", {"z", "c0"});
    addConcat("big2", {"w", "k"});
    addConcat("big3", {"e", "y3"});
    addConcat("big4", {"g3", "y4"});
    addConcat("big5", {"y5", "d2"});
    addConcat("cp", {"q", "q2", "dd", "p", "q3", "m3"});
    net->inputNames.push_back("x");
    for (const char* o : {"big", "big2", "big3", "big4", "big5", "cp", "r"}) net->addOutputName(o);
  }
  int32_t channelsOf(const std::string& blob) const {
    if (blob == "x") return 5;
    if (blob == "c0") return 12;
    for (const ConvSpec& c : kConvs)
      if (blob == c.out) return c.outC;
    return 0;
  }
  void addSpec(const ConvSpec& c, uint32_t seed) {
    addConv(c.out, c.in, channelsOf(c.in), c.outC, c.k, c.stride, c.pad, c.dil, c.relu, 3 * seed, 3 * seed + 1);
  }
  void addPool(const PoolSpec& p) {
    records.emplace_back(new Record(p.out, p.type, {p.in, p.out}, {}));
    records.back()->setWindowWords(p.k, p.k, p.pad, p.pad, p.pad, p.pad, p.stride, p.stride);
    net->layers.push_back(new simd::Pooling(&records.back()->param, &net->blobs, nullptr));
  }
};

}  // namespace

TEST(ConcatInPlacePooling, PoolsAndDilatedLayersUseSlicesAndEveryRouteGivesTheCopiedBytes) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    CpuRoute cpu(route.hidden);
    Graph apart;
    ASSERT_NO_FATAL_FAILURE(apart.runApart());
    Graph inPlace;
    ASSERT_TRUE(inPlace.net->prepare());
    const struct {
      const char* blob;
      const char* parent;
      int32_t offset;
    } views[] = {{"a", "c0", 0},  {"b", "c0", 6},   {"c0", "big", 4}, {"z", "big", 0},   {"k", "big2", 3},
                 {"w", "big2", 0}, {"e", "big3", 0}, {"q", "cp", 0},   {"q2", "cp", 8},   {"dd", "cp", 16},
                 {"p", "cp", 24},  {"q3", "cp", 36}, {"y4", "big4", 8}, {"d2", "big5", 5}};
    for (const auto& v : views) {
      ASSERT_EQ(inPlace.blob(v.blob).viewOf, &inPlace.blob(v.parent)) << v.blob;
      EXPECT_EQ(inPlace.blob(v.blob).viewOffset, v.offset) << v.blob;
    }
    EXPECT_EQ(inPlace.blob("a").stride(), 16) << "a view of a view takes the outer pixel stride";
    EXPECT_EQ(inPlace.blob("m3").viewOf, nullptr) << "the 3x3 stride-2 max path stores densely";
    EXPECT_EQ(inPlace.blob("g3").viewOf, nullptr) << "read by the 3x3 stride-2 max path";
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(inPlace.net->run());
      for (const char* b : {"big", "big2", "big3", "big4", "big5", "cp", "c0", "r", "p", "q", "q2", "q3", "dd", "d2",
                            "m3", "k"}) {
        EXPECT_TRUE(bitEqual(inPlace.values(b), apart.values(b))) << b << " run " << run;
      }
    }
  }
}
