// Net: the network object and the inference API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Layer.h"
#include "ModelTables.h"
#include "RunEnv.h"
#include "Tensor.h"

// Largest side accepted by Net::inferMask.
constexpr int32_t kNetMaxSide = 4096;
constexpr int32_t kZeroBiasLength = 1024;
extern const char* const kZeroBiasName;  // "__dummy_zero_tensor__"

class Net {
 public:
  explicit Net(core::RunEnv* runEnv);
  virtual ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  virtual bool run();
  virtual bool prepare();
  virtual void clear();

  // pixels: width*height packed 3-byte pixels (rows width*3 apart); mask:
  // width*height bytes. Both are borrowed for the call. Returns 0 on success
  // and -1, with the mask untouched, for a null pointer, a size that is not a
  // positive multiple of 16, too large, or different from the size the Net
  // was bound to by its first inference, for a Net whose preparation failed
  // (it stays refused: no later call runs a layer), and when a layer fails
  // during the run (the other layers still run, but the layer that writes
  // the mask is skipped once an earlier one has failed).
  int32_t inferMask(const uint8_t* pixels, uint8_t* mask, int32_t width, int32_t height);

  void addOutputName(const std::string& outName);
  bool onInputChange(core::RunEnv* runEnv, intptr_t a, intptr_t b);

  bool profileLayers = false;
  bool printMinMax = false;
  bool dumpOutputs = false;
  bool prepared = false;
  int64_t flops = 0;
  core::RunEnv* env = nullptr;
  int32_t labelFlags = 7;
  int32_t dumpRowBegin = 0;
  int32_t dumpRowEnd = 1;
  std::vector<std::string> dumpLayerNames;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<Layer*> layers;
  TensorMap blobs;
  TensorMap weights;
  // Size of the first inference; 0 until then.
  int32_t boundWidth = 0;
  int32_t boundHeight = 0;
  // Set by prepare when a layer's shape inference or a weight conversion
  // failed: prepare keeps reporting false and inferMask refuses to run.
  bool prepareFailed = false;

 private:
  std::string layerLabel(const Layer* layer) const;
  // The layer writes into the caller's borrowed mask.
  bool writesCallerOutput(const Layer* layer);
  void dumpLayerOutputs(const Layer* layer, const std::string& label);
};

// Builds a Net from a model (the compiled-in one by default). Returns null
// when a record is malformed (unknown weight data type, missing names,
// dimensions that disagree with the data) or when withoutEnv is non-zero
// (a Net cannot choose its layers or run without an environment).
Net* buildNet(int32_t withoutEnv, const ModelTables& model = BuiltinModel);
Net* createNet(int32_t withoutEnv, int32_t mode);
int32_t destroyNet(Net* net);
void getNetInputSize(int32_t* width, int32_t* height);
Layer* findLayerByName(Net& net, const std::string& layerName);
void printLayerRanges(Net& net);

// Makes the inputs of concatenations that their producers can write in
// place views of the concatenation's output (Net::prepare runs it once).
void planConcatViews(Net& net);

// Lets 1x1 convolutions apply the gating (MMA) layer before them while they
// read its input (Net::prepare runs it once).
void planGatedConvs(Net& net);
