// A small workbench for the layer tests: builds layer records, fills blob
// and weight tensors, creates layers through the registry and runs them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BasicLayers.h"
#include "Layer.h"
#include "ModelTables.h"
#include "RunEnv.h"
#include "Tensor.h"

namespace layertest {

inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Distance in units in the last place between two finite floats.
inline int64_t ulpDistance(float a, float b) {
  auto key = [](float f) -> int64_t {
    const int32_t i = static_cast<int32_t>(floatBits(f));
    return i < 0 ? int64_t(INT32_MIN) - i : i;
  };
  const int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

inline std::vector<float> randomValues(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

class Bench {
 public:
  // A record of `type` whose blob slots hold `blobNames` and weight slots
  // `weightNames`; its name is the last blob name.
  LayerParam record(const std::string& type, const std::vector<std::string>& blobNames,
                    const std::vector<std::string>& weightNames = {}) {
    LayerParam p;
    std::memset(&p, 0, sizeof p);
    p.type = keep(type);
    p.name = blobNames.empty() ? keep("") : keep(blobNames.back());
    for (size_t i = 0; i < blobNames.size() && i < 8; ++i) p.names[1 + i] = keep(blobNames[i]);
    for (size_t i = 0; i < weightNames.size() && i < 8; ++i) p.names[9 + i] = keep(weightNames[i]);
    return p;
  }

  static void setInt(LayerParam& p, int offset, int32_t v) { p.words[(offset - 16) / 4] = v; }
  static void setFloat(LayerParam& p, int offset, float v) {
    int32_t bits;
    std::memcpy(&bits, &v, 4);
    p.words[(offset - 16) / 4] = bits;
  }

  // A blob of (n, h, w, c) holding `values` (layout 0); no values leaves
  // the buffer to be allocated on first use.
  Tensor& blob(const std::string& blobName, int n, int h, int w, int c, const std::vector<float>& values = {}) {
    Tensor& t = blobs[blobName];
    t.setName(blobName);
    t.n = n;
    t.h = h;
    t.w = w;
    t.c = c;
    t.layout = kLayoutNHWC;
    if (!values.empty()) {
      EXPECT_EQ(static_cast<int64_t>(values.size()), t.elementCount());
      float* p = exactBuffer(t, static_cast<int64_t>(values.size()));
      std::memcpy(p, values.data(), values.size() * sizeof(float));
    }
    return t;
  }

  // Gives the tensor a borrowed buffer of exactly `count` floats (zeros),
  // with no spare bytes behind it, so AddressSanitizer sees any access past
  // its end.
  float* exactBuffer(Tensor& t, int64_t count) {
    buffers.emplace_back(new float[static_cast<size_t>(count > 0 ? count : 1)]());
    t.setFloatBuffer(buffers.back().get(), true);
    t.allocCount = 0;
    return buffers.back().get();
  }

  // Exact buffers for the outputs that have none yet (call after prepare).
  void exactOutputs(Layer* layer) {
    for (Tensor* out : layer->outputs) {
      if (out && !out->floatData && out->elementCount() > 0) exactBuffer(*out, out->elementCount());
    }
  }

  // A weight vector (1, 1, 1, c) stored like the compiled-in ones (layout 1).
  Tensor& weightVector(const std::string& wname, const std::vector<float>& values) {
    Tensor& t = weights[wname];
    t.setName(wname);
    t.n = 1;
    t.h = 1;
    t.w = 1;
    t.c = static_cast<int32_t>(values.size());
    t.layout = kLayoutNCHW;
    float* p = allocFloats(static_cast<int64_t>(values.size()));
    std::memcpy(p, values.data(), values.size() * sizeof(float));
    t.setFloatBuffer(p, false);
    return t;
  }

  // Creates the layer through the registry (backend 2); the bench owns it.
  Layer* make(const LayerParam& p) {
    records.push_back(p);
    Layer* layer = createLayer(kX86Backend, &records.back(), &blobs, &weights);
    EXPECT_NE(layer, nullptr) << "type " << p.type;
    if (layer) layers.emplace_back(layer);
    return layer;
  }

  bool prepare(Layer* layer) { return layer && layer->prepare(env); }
  bool forward(Layer* layer) { return layer && layer->forward(env); }
  bool run(Layer* layer) {
    if (!prepare(layer)) return false;
    exactOutputs(layer);
    return forward(layer);
  }

  std::vector<float> values(const std::string& blobName) {
    Tensor& t = blobs[blobName];
    const float* p = t.data(kLayoutNHWC);
    const int64_t n = t.elementCount();
    return p ? std::vector<float>(p, p + n) : std::vector<float>();
  }

  TensorMap blobs;
  TensorMap weights;
  core::RunEnv& runEnv() { return env; }

 private:
  const char* keep(const std::string& s) {
    strings.push_back(s);
    return strings.back().c_str();
  }

  // Declared first so they outlive the layers that point into them.
  std::vector<std::unique_ptr<float[]>> buffers;
  std::deque<std::string> strings;
  std::deque<LayerParam> records;
  x86::RunEnv env;
  std::vector<std::unique_ptr<Layer>> layers;
};

}  // namespace layertest
