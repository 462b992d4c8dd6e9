/*
 * Checks three things the engine's route choice and graph setup rest on: the processor feature
 * record, the mask that hides features from it, and the pass that makes activations run in place.
 * The feature tests compare query results with raw CPUID bits and with each other, so they hold on
 * processors with or without AVX. The graph tests wire stub layers by hand, run the pass and
 * compare tensor pointers; no layer computes anything.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/CpuInfo.h"
#include "Net.h"
#include "RunEnv.h"

namespace {

class Plain : public virtual Layer {
 public:
  explicit Plain(const std::string& t) { type = t; }
  bool prepare(core::RunEnv&) override { return true; }
  bool forward(core::RunEnv&) override { return true; }
};

struct Graph {
  Net net{new x86::RunEnv()};
  // Wires both directions, since the pass needs consumers and producer as well as the layers' own
  // lists. A repeated name refers to the same blob, so calls connect through names, and a blob
  // named as input and output gets the layer as both consumer and producer.
  Layer* add(const std::string& type, std::vector<std::string> ins, std::vector<std::string> outs) {
    Layer* l = new Plain(type);
    for (auto& n : ins) {
      l->inputs.push_back(&net.blobs[n]);
      net.blobs[n].consumers.push_back(l);
    }
    for (auto& n : outs) {
      l->outputs.push_back(&net.blobs[n]);
      net.blobs[n].producer = l;
    }
    net.layers.push_back(l);
    return l;
  }
  Tensor* blob(const std::string& n) { return &net.blobs[n]; }
};

}  // namespace

TEST(CpuInfoRecord, DescribesThisProcessor) {
  const CpuInfo& a = cpuInfo();
  EXPECT_EQ(&a, &cpuInfo());
  EXPECT_EQ(a.vendor.size(), 12u);
  EXPECT_EQ(a.isIntel, a.vendor == "GenuineIntel");
  EXPECT_EQ(a.isAMD, a.vendor == "AuthenticAMD");
  EXPECT_GE(a.maxLeaf, 1);
  EXPECT_TRUE((a.leaf1Edx >> 26) & 1u) << "every x86-64 processor has SSE2";
  // The feature tests agree with the raw bits where the OS keeps AVX state.
  EXPECT_EQ(cpuHasAvx(), a.osAvxState && ((a.leaf1Ecx >> 28) & 1u));
  // Leaf 1 ECX bit 28 is AVX and bit 12 is FMA; FMA counts only when AVX is usable too.
  EXPECT_EQ(cpuHasFma(), cpuHasAvx() && ((a.leaf1Ecx >> 12) & 1u));
}

TEST(CpuInfoRecord, HiddenFeaturesSelectTheNarrowerRoutes) {
  // Read before anything is hidden, because either may be false on the processor running the test.
  const bool avx = cpuHasAvx(), fma = cpuHasFma();
  setCpuFeaturesHiddenForTesting(kCpuFeatureFma);
  EXPECT_EQ(cpuHasAvx(), avx);
  EXPECT_FALSE(cpuHasFma());
  EXPECT_FALSE(cpuHasAvxFma()) << "AVX without FMA takes the SSE paths";
  // Hiding AVX alone must also take away FMA, F16C and AVX2, which need the AVX register state.
  setCpuFeaturesHiddenForTesting(kCpuFeatureAvx);
  EXPECT_FALSE(cpuHasAvx());
  EXPECT_FALSE(cpuHasFma());
  EXPECT_FALSE(cpuHasF16c());
  EXPECT_FALSE(cpuHasAvx2());
  // The mask outlives this test, so it is cleared for the ones that follow.
  setCpuFeaturesHiddenForTesting(0);
  EXPECT_EQ(cpuHasAvx(), avx);
  EXPECT_EQ(cpuHasFma(), fma);
}

TEST(RunEnvironment, X86ReportsBackendTwoAndCoreChangesNothing) {
  ::testing::internal::CaptureStdout();
  x86::RunEnv env;
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(env.backendType(), 2);
  EXPECT_FALSE(env.deferredHooks);
  EXPECT_FALSE(env.halfPrecision);
  EXPECT_FALSE(env.inputChanged(1, 2));
}

TEST(GraphPass, SingleConsumerActivationRunsInPlaceOnItsProducer) {
  ::testing::internal::CaptureStdout();
  Graph g;
  ::testing::internal::GetCapturedStdout();
  Layer* conv = g.add("Conv", {"in"}, {"a"});
  Layer* relu = g.add("Relu", {"a"}, {"b"});
  Layer* next = g.add("Conv", {"b"}, {"c"});
  EXPECT_TRUE(g.net.env->optimizeGraph(g.net));
  // The activation's output "b" survives rather than "a", so the next Conv keeps its input pointer
  // and needs no rewiring.
  EXPECT_EQ(conv->outputs[0], g.blob("b"));
  EXPECT_EQ(relu->inputs[0], g.blob("b"));
  EXPECT_EQ(relu->outputs[0], g.blob("b"));
  EXPECT_EQ(g.blob("b")->producer, conv);
  ASSERT_EQ(conv->inPlaceFollowers.size(), 1u);
  EXPECT_EQ(conv->inPlaceFollowers[0], relu);
  EXPECT_EQ(next->inputs[0], g.blob("b"));
  // A second pass changes nothing.
  runInPlaceActivationPass(g.net);
  EXPECT_EQ(conv->inPlaceFollowers.size(), 1u);
}

TEST(GraphPass, LeavesActivationsAloneWhenRewiringWouldBreakTheGraph) {
  struct Case {
    const char* what;
    void (*build)(Graph&);
  };
  const Case cases[] = {
      {"input read by two layers",
       [](Graph& g) {
         g.add("Conv", {"in"}, {"a"});
         g.add("Relu", {"a"}, {"b"});
         // Concat still reads "a", which would go unwritten if Conv were redirected to "b".
         g.add("Concat", {"a", "b"}, {"c"});
       }},
      {"already in place",
       [](Graph& g) {
         g.add("Conv", {"in"}, {"a"});
         g.add("Sigmoid", {"a"}, {"a"});
       }},
      {"input is the producer's second output",
       [](Graph& g) {
         // "b" is outputs[1] here, while the fold above redirects outputs[0].
         g.add("Split", {"in"}, {"a", "b"});
         g.add("Relu", {"b"}, {"c"});
       }},
      {"producer already has an in-place follower",
       [](Graph& g) {
         Layer* conv = g.add("Conv", {"in"}, {"a"});
         Layer* first = g.add("Relu", {"x"}, {"x"});
         // Set by hand to occupy the follower slot; "x" is otherwise unconnected to Conv.
         conv->inPlaceFollowers.push_back(first);
         g.add("Relu", {"a"}, {"b"});
       }},
      {"not an activation",
       [](Graph& g) {
         g.add("Conv", {"in"}, {"a"});
         g.add("BatchNormalization", {"a"}, {"b"});
       }},
      {"input without producer", [](Graph& g) { g.add("Relu", {"in"}, {"b"}); }},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    Graph g;
    ::testing::internal::GetCapturedStdout();
    c.build(g);
    std::vector<std::vector<Tensor*>> ins, outs;
    // Counts are compared with their earlier values, not zero, since one case starts with a
    // follower.
    std::vector<size_t> followers;
    for (Layer* l : g.net.layers) {
      ins.push_back(l->inputs);
      outs.push_back(l->outputs);
      followers.push_back(l->inPlaceFollowers.size());
    }
    runInPlaceActivationPass(g.net);
    for (size_t i = 0; i < g.net.layers.size(); ++i) {
      EXPECT_EQ(g.net.layers[i]->inputs, ins[i]) << c.what;
      EXPECT_EQ(g.net.layers[i]->outputs, outs[i]) << c.what;
      EXPECT_EQ(g.net.layers[i]->inPlaceFollowers.size(), followers[i]) << c.what;
    }
  }
}
