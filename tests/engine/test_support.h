// Small layer classes and model tables for building test networks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Layer.h"
#include "ModelTables.h"
#include "Net.h"

namespace testnet {

// Links blobs as the layer classes do: inputs, then the last name as output.
inline void linkBlobs(Layer* layer, const LayerParam* p, TensorMap* blobs) {
  // Names count from 1. With blobs {"input", "x"} the count is 2, so name 1 becomes an input and
  // name 2 the output.
  const int count = p->blobCount();
  for (int i = 1; i <= count; ++i) {
    // Looking up by name gives a layer the same tensor that another layer linked under that name,
    // which is what joins the two.
    Tensor& t = (*blobs)[p->blobName(i)];
    t.setName(p->blobName(i));
    if (i < count) {
      layer->inputs.push_back(&t);
      t.consumers.push_back(layer);
    } else {
      layer->outputs.push_back(&t);
      t.producer = layer;
    }
  }
}

inline int g_prepareCalls = 0;

// Sums the three bytes of each input pixel into one float channel and
// multiplies by its weight: x = (b0 + b1 + b2) * k.
class SumLayer : public virtual Layer {
 public:
  SumLayer(const LayerParam* p, TensorMap* blobs, TensorMap* weights) {
    type = p->type;
    name = p->name;
    linkBlobs(this, p, blobs);
    k = &(*weights)[p->weightName(1)];
  }
  bool prepare(core::RunEnv&) override {
    ++g_prepareCalls;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    // The shape has to be set here, because forward gets its output pointer from data(), which
    // sizes the buffer from the dimensions.
    out->n = 1;
    out->h = in->h;
    out->w = in->w;
    out->c = 1;
    return true;
  }
  bool forward(core::RunEnv&) override {
    Tensor* in = inputs[0];
    float* out = outputs[0]->data();
    const float* kv = k->data();
    if (!in->byteData || !out || !kv) return false;
    for (int i = 0; i < in->h * in->w; ++i) {
      // Pixels are three interleaved bytes. With bytes 1, 2, 3 and a weight of 2, the channel
      // becomes 12.
      const uint8_t* px = in->byteData + 3 * i;
      out[i] = (float(px[0]) + float(px[1]) + float(px[2])) * kv[0];
    }
    return true;
  }
  Tensor* k;
};

// Writes min(255, x) into the output's borrowed byte buffer.
class MaskLayer : public virtual Layer {
 public:
  MaskLayer(const LayerParam* p, TensorMap* blobs, TensorMap*) {
    type = p->type;
    name = p->name;
    linkBlobs(this, p, blobs);
  }
  bool prepare(core::RunEnv&) override {
    // No output shape is set here; forward loops over the height and width already in the output
    // tensor.
    ++g_prepareCalls;
    return true;
  }
  bool forward(core::RunEnv&) override {
    const float* x = inputs[0]->data();
    Tensor* out = outputs[0];
    if (!x || !out->byteData) return false;
    // Large values are capped, so 300 becomes 255, and fractions are cut, so 12.7 becomes 12. The
    // output's size drives the loop, so the input must hold at least that many floats.
    for (int i = 0; i < out->h * out->w; ++i) out->byteData[i] = static_cast<uint8_t>(std::min(255.f, x[i]));
    return true;
  }
};

// Copies its input and reports failure.
class FailLayer : public virtual Layer {
 public:
  FailLayer(const LayerParam* p, TensorMap* blobs, TensorMap*) {
    type = p->type;
    name = p->name;
    linkBlobs(this, p, blobs);
  }
  bool prepare(core::RunEnv&) override {
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    out->n = in->n;
    out->h = in->h;
    out->w = in->w;
    out->c = in->c;
    return true;
  }
  bool forward(core::RunEnv&) override {
    const float* a = inputs[0]->data();
    float* b = outputs[0]->data();
    // The copy comes before the failure, so the output can hold full data although the result is
    // false.
    if (a && b) std::memcpy(b, a, sizeof(float) * inputs[0]->elementCount());
    return false;
  }
};

// Shape inference fails; the forward counts its calls.
inline int g_refusedForwards = 0;
class FailPrepareLayer : public FailLayer {
 public:
  using FailLayer::FailLayer;
  bool prepare(core::RunEnv&) override { return false; }
  // Returns true, so a run that goes on after the refused prepare shows in the counter and not as
  // a failed forward.
  bool forward(core::RunEnv&) override {
    ++g_refusedForwards;
    return true;
  }
};

inline void registerTestLayers() {
  // The static's initialiser runs once per process, so tests can call this repeatedly without
  // registering the types again.
  static const bool once = [] {
    registerLayer(kX86Backend, "TestSum", &makeLayer<SumLayer>);
    registerLayer(kX86Backend, "TestMask", &makeLayer<MaskLayer>);
    registerLayer(kX86Backend, "TestFail", &makeLayer<FailLayer>);
    registerLayer(kX86Backend, "TestFailPrepare", &makeLayer<FailPrepareLayer>);
    return true;
  }();
  (void)once;
}

inline LayerParam record(const char* name, const char* type, std::vector<const char*> blobs,
                         std::vector<const char*> weights = {}) {
  LayerParam p;
  // Name slots not filled below stay zero. Blobs take slots 1 to 8 and weights 9 to 16; further
  // entries are dropped.
  std::memset(&p, 0, sizeof p);
  p.name = name;
  p.type = type;
  for (size_t i = 0; i < blobs.size() && i < 8; ++i) p.names[1 + i] = blobs[i];
  for (size_t i = 0; i < weights.size() && i < 8; ++i) p.names[9 + i] = weights[i];
  return p;
}

// input -> TestSum (weight "k" = 2.0 in half precision) -> x -> TestMask -> mask
struct SmallModel {
  alignas(128) uint16_t kValue[64] = {0x4000};
  std::vector<ModelWeightRecord> weights;
  std::vector<LayerParam> layers;
  // The tables point into this object's vectors, so they are valid only while the model is alive
  // and its vectors are unchanged.
  ModelTables tables() const {
    return {weights.data(), int32_t(weights.size()), layers.data(), int32_t(layers.size()), "test"};
  }
  SmallModel() {
    weights.push_back({"k", {1, 1, 1, 1}, 1, 1, kValue, 0});
    layers.push_back(record("x", "TestSum", {"input", "x"}, {"k"}));
    layers.push_back(record("mask", "TestMask", {"x", "mask"}));
  }
};

}  // namespace testnet
