/*
 * Supplies the default behaviour of network layers and a table that maps a backend index and type
 * name to a creator function. The table is built on first use, and the built-in types are
 * registered before any other lookup or registration proceeds. createLayer then finds the creator
 * and passes it the record and both tensor maps. Layers also keep a running output range that
 * updateOutputRange widens on each call.
 */
#include "Layer.h"

#include <cfloat>
#include <iostream>
#include <map>
#include <utility>

// The range starts inverted, so the first values measured replace both ends.
Layer::Layer(std::string layerName) : name(std::move(layerName)), outMin(FLT_MAX), outMax(-FLT_MAX) {}

Layer::~Layer() = default;

bool Layer::isPixelwise() const { return false; }

std::string Layer::describe() const { return std::string(); }

void Layer::afterForward() {}

bool Layer::onInputChange(core::RunEnv&) { return true; }

void Layer::updateOutputRange() {
  if (outputs.empty() || !outputs[0]) return;
  Tensor* t = outputs[0];
  const float* p = t->data(kLayoutNHWC);
  if (!p) return;
  const int64_t count = t->elementCount();
  float lo = 1000000.f, hi = -1000000.f;
  for (int64_t i = 0; i < count; ++i) {
    // Comparisons with NaN are false, so NaN outputs leave the range alone.
    if (p[i] < lo) lo = p[i];
    if (p[i] > hi) hi = p[i];
  }
  if (lo < outMin) outMin = lo;
  if (hi > outMax) outMax = hi;
}

namespace {

struct LayerRegistry {
  std::map<std::string, LayerCreator> backends[kLayerBackendCount];
};

LayerRegistry& rawRegistry() {
  // A function-local static is constructed on first call, so registration works whatever order the
  // static objects of other source files are initialised in.
  static LayerRegistry registry;
  return registry;
}

// Set on the thread that runs the built-in registrations, whose own
// registerLayer calls must not wait for themselves.
thread_local bool t_registeringBuiltins = false;

void ensureBuiltins() {
  // Initialising a local static runs the lambda once, and other threads arriving meanwhile wait
  // until it ends.
  static const bool done = [] {
    rawRegistry();
    t_registeringBuiltins = true;
    registerBuiltinLayers();
    t_registeringBuiltins = false;
    return true;
  }();
  (void)done;
}

LayerRegistry& registry() {
  if (!t_registeringBuiltins) ensureBuiltins();
  return rawRegistry();
}

// The built-in types are in place once the library is loaded.
const bool kBuiltinsAtLoad = (ensureBuiltins(), true);

}  // namespace

void registerLayer(int32_t backend, const std::string& typeName, LayerCreator creator) {
  if (backend < 0 || backend >= kLayerBackendCount) return;
  auto& map = registry().backends[backend];
  if (map.count(typeName)) {
    std::cout << "Layer type " << typeName << " already registered." << std::endl;
  }
  // A repeated name is reported, but the newer creator still replaces the older.
  map[typeName] = creator;
}

bool isLayerRegistered(int32_t backend, const std::string& typeName) {
  if (backend < 0 || backend >= kLayerBackendCount) return false;
  const auto& map = registry().backends[backend];
  auto it = map.find(typeName);
  return it != map.end() && it->second != nullptr;
}

Layer* createLayer(int32_t backend, const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  if (!param || !blobs || !weights) return nullptr;
  const std::string typeName = param->type ? param->type : "";
  if (backend >= 0 && backend < kLayerBackendCount) {
    const auto& map = registry().backends[backend];
    auto it = map.find(typeName);
    if (it != map.end() && it->second) return it->second(param, blobs, weights);
  }
  std::cout << "Implementation not exists: [" << backend << "," << typeName << "]" << std::endl;
  return nullptr;
}

int32_t countWeightNames(const LayerParam* param, TensorMap* weights) {
  if (!param || !weights) return 0;
  int32_t count = 0;
  for (int i = 1; i <= 8; ++i) {
    const char* wname = param->weightName(i);
    // Counting stops at the first missing name or tensor: with weights 1 and 3 present, the result
    // is 1.
    if (!wname || !wname[0] || weights->find(wname) == weights->end()) break;
    ++count;
  }
  return count;
}
