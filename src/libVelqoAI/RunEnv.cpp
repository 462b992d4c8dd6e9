#include "RunEnv.h"

#include <cstdio>

#include "common/CpuInfo.h"
#include "Layer.h"
#include "Net.h"

namespace core {

RunEnv::RunEnv() : deferredHooks(false), halfPrecision(false) {}
RunEnv::~RunEnv() = default;
void RunEnv::beginRun() {}
void RunEnv::endRun() {}
void RunEnv::onLayerBatch() {}
void RunEnv::afterLayer() {}
void RunEnv::beginPrepare() {}
void RunEnv::endPrepare() {}
bool RunEnv::inputChanged(intptr_t, intptr_t) { return false; }
bool RunEnv::optimizeGraph(Net&) { return false; }
bool RunEnv::afterRun(Net&) { return false; }
bool RunEnv::afterPrepare(Net&) { return false; }

}  // namespace core

namespace x86 {

RunEnv::RunEnv() {
  std::fputs(cpuHasAvx() ? "Support AVX!\n" : "Not support AVX!\n", stdout);
  std::fputs(cpuHasF16c() ? "Support F16C!\n" : "Not support F16C!\n", stdout);
  std::fflush(stdout);
}

RunEnv::~RunEnv() = default;

int32_t RunEnv::backendType() const { return kX86Backend; }

bool RunEnv::optimizeGraph(Net& net) {
  runInPlaceActivationPass(net);
  return true;
}

bool RunEnv::afterRun(Net&) { return false; }
bool RunEnv::afterPrepare(Net&) { return false; }

}  // namespace x86

namespace {

bool isActivationType(const std::string& t) {
  return t == "Activation" || t == "Relu" || t == "PRelu" || t == "Sigmoid" || t == "LeakyRelu";
}

}  // namespace

void runInPlaceActivationPass(Net& net) {
  for (Layer* layer : net.layers) {
    if (!isActivationType(layer->type) || layer->inputs.empty() || layer->outputs.empty()) continue;
    Tensor* in = layer->inputs[0];
    Tensor* out = layer->outputs[0];
    if (!in || !out || in == out) continue;
    if (in->consumers.size() != 1 || in->consumers[0] != layer) continue;
    Layer* producer = in->producer;
    if (!producer) continue;
    // Rewire only where the producer writes this tensor as its first output
    // and nothing runs in place on it yet; otherwise the producer would keep
    // writing the old tensor, or two activations would share one output.
    if (producer->outputs.empty() || producer->outputs[0] != in) continue;
    if (!producer->inPlaceFollowers.empty()) continue;
    producer->outputs[0] = out;
    out->producer = producer;
    layer->inputs[0] = out;
    producer->inPlaceFollowers.push_back(layer);
  }
}
