// A small graph of layers built by hand for the concatenation-in-place
// tests: seeded convolutions (with an optional ReLU), concatenations, and the
// values of a blob read through a view's pixel stride.
#pragma once

#include "test_conv_support.h"

namespace convtest {

struct LayerGraph {
  std::vector<std::unique_ptr<Record>> records;
  QuietEnv* env = new QuietEnv;
  Net* net = new Net(env);

  LayerGraph() = default;
  LayerGraph(const LayerGraph&) = delete;
  LayerGraph& operator=(const LayerGraph&) = delete;
  ~LayerGraph() { destroyNet(net); }

  // A k x k convolution from `in` (inC channels) to `out`, weights and bias
  // drawn from the two seeds.
  void addConv(const std::string& out, const std::string& in, int32_t inC, int32_t outC, int32_t k, int32_t stride,
               int32_t pad, int32_t dil, bool relu, uint32_t weightSeed, uint32_t biasSeed) {
    const std::string w = out + ".w", b = out + ".b";
    fillTensor(net->weights[w], outC, k, k, inC, kLayoutNCHW,
               randomFloats(size_t(outC) * k * k * inC, weightSeed, -0.5f, 0.5f));
    fillTensor(net->weights[b], 1, 1, 1, outC, kLayoutNCHW, randomFloats(size_t(outC), biasSeed));
    records.emplace_back(new Record(out, "Conv", {in, out}, {w, b}));
    records.back()->setWindowWords(k, k, pad, pad, pad, pad, stride, stride);
    records.back()->setDilationWords(dil, dil);
    net->layers.push_back(new x86::Conv(&records.back()->param, &net->blobs, &net->weights));
    if (relu) {
      records.emplace_back(new Record(out + "_relu", "Relu", {out, out}, {}));
      records.back()->setInt(16, 1);
      net->layers.push_back(new x86::Activation(&records.back()->param, &net->blobs, nullptr));
    }
  }
  void addConcat(const std::string& out, const std::vector<std::string>& ins) {
    std::vector<std::string> blobs = ins;
    blobs.push_back(out);
    records.emplace_back(new Record(out, "Concat", blobs, {}));
    net->layers.push_back(new simd::Concat(&records.back()->param, &net->blobs, nullptr));
  }
  // Layer by layer, without Net::prepare's plan: no views, every
  // concatenation copies.
  void runApart() {
    for (Layer* l : net->layers) ASSERT_TRUE(l->prepare(*env)) << l->name;
    for (Layer* l : net->layers) {
      if (!l->fused) {
        ASSERT_TRUE(l->forward(*env)) << l->name;
      }
    }
  }
  Tensor& blob(const char* name) { return net->blobs[name]; }
  // The values of a blob, channels fastest, also through a view's stride.
  std::vector<float> values(const char* name) {
    Tensor& t = blob(name);
    const float* p = t.data(kLayoutNHWC);
    std::vector<float> v;
    for (int64_t i = 0; i < int64_t(t.h) * t.w; ++i)
      for (int32_t k = 0; k < t.c; ++k) v.push_back(p[i * t.stride() + k]);
    return v;
  }
};

}  // namespace convtest
