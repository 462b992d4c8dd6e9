// Layer: the common base of every network operation, and the layer registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ModelTables.h"
#include "RunEnv.h"
#include "Tensor.h"

class Layer {
 public:
  explicit Layer(std::string layerName = "Unknown");
  virtual ~Layer();

  virtual bool isPixelwise() const;
  virtual bool forward(core::RunEnv& env) = 0;
  virtual bool prepare(core::RunEnv& env) = 0;
  virtual std::string describe() const;
  virtual void afterForward();
  virtual bool onInputChange(core::RunEnv& env);

  // Widen [outMin, outMax] by the range of the first output's values.
  void updateOutputRange();

  std::vector<Layer*> inPlaceFollowers;
  bool fused = false;
  int64_t flops = 0;
  std::string type;
  std::string name;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  float outMin;
  float outMax;
};

using LayerCreator = Layer* (*)(const LayerParam* param, TensorMap* blobs, TensorMap* weights);

constexpr int32_t kLayerBackendCount = 8;
constexpr int32_t kX86Backend = 2;

void registerLayer(int32_t backend, const std::string& typeName, LayerCreator creator);
Layer* createLayer(int32_t backend, const LayerParam* param, TensorMap* blobs, TensorMap* weights);
int32_t countWeightNames(const LayerParam* param, TensorMap* weights);
// Whether a creator is registered (no message is printed).
bool isLayerRegistered(int32_t backend, const std::string& typeName);

// Filled in by the layer classes: registers every built-in type name under
// backend index 2. Called once, from the registry's one-time initialisation,
// so registration never depends on static constructors surviving the link.
void registerBuiltinLayers();

// Creator for a final class T constructed from (record, blobs, weights).
template <class T>
Layer* makeLayer(const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  return new T(param, blobs, weights);
}
