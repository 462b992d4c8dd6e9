#include "Net.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <typeinfo>

#include "BasicLayers.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"
#include "Half.h"

// Reserved key: buildNet refuses a model weight of this name, since it would replace the tensor
// the constructor stores here.
const char* const kZeroBiasName = "__dummy_zero_tensor__";

namespace {

bool isRectifierInPlaceOn(const Layer* f, const Tensor* t) {
  const auto* a = dynamic_cast<const simd::Activation*>(f);
  if (!a || a->inputs.size() != 1 || a->outputs.size() != 1 || a->inputs[0] != t || a->outputs[0] != t) return false;
  return a->activationType == kActivationRelu || a->activationType == kActivationClippedRelu ||
         a->activationType == kActivationLeakyRelu;
}

// A pooling layer whose path works with pixel strides (all but the 3x3
// stride-2 max path) on input t / output t.
bool poolingTakesSlices(const Layer* c, const core::RunEnv* env) {
  if (typeid(*c) != typeid(simd::Pooling) || !env) return false;
  const auto* pool = dynamic_cast<const simd::Pooling*>(c);
  const simd::PoolPath p = pool->chosenPath(*env);
  return p != simd::PoolPath::None && p != simd::PoolPath::Max3x3s2By4 && p != simd::PoolPath::Max3x3s2By8;
}

// Whether layer c reads its input t with the pixel stride of a slice: a
// concatenation, a pooling layer (poolingTakesSlices), a 1x1 convolution at
// stride 1 without pads that the hand-scheduled kernels leave to the
// SSE/AVX 1x1 kernels, or a convolution that they leave to the general or
// blocked SSE/AVX kernels.
bool readsSlices(const Layer* c, const Tensor* t, const core::RunEnv* env) {
  if (typeid(*c) == typeid(simd::Concat)) return true;
  if (poolingTakesSlices(c, env)) return c->inputs.size() == 1 && c->inputs[0] == t;
  if (typeid(*c) != typeid(x86::Conv)) return false;
  const auto* conv = dynamic_cast<const x86::Conv*>(c);
  if (conv->inputs.empty() || conv->inputs[0] != t || conv->outputs.empty() || !conv->outputs[0]) return false;
  if (conv->plannedHandKernelName() != nullptr) return false;
  if (conv->kernelH == 1 && conv->kernelW == 1 && conv->strideH == 1 && conv->strideW == 1 &&
      conv->padLeft == 0 && conv->padRight == 0 && conv->padTop == 0 && conv->padBottom == 0 &&
      conv->outputs[0]->c >= 4) {
    return true;
  }
  if (!env || env->halfPrecision) return false;
  switch (conv->chosenKernel(*env)) {
    case simd::ConvKernel::General:
    case simd::ConvKernel::By4:
    case simd::ConvKernel::By8:
    case simd::ConvKernel::DilatedBy4:
    case simd::ConvKernel::DilatedBy8:
      return true;
    default:
      return false;
  }
}

// Whether input t of concatenation `cat` (output y) can live in y's
// channels: nothing but `cat` and layers that read slices (readsSlices)
// read it, it has no buffer yet, and it is the
// only output of a convolution, a batch normalisation, a pooling layer
// (poolingTakesSlices) or another concatenation (which store with a pixel
// stride), followed in place only by rectifiers (which run pixel by pixel
// on such a slice when the producer does not fuse them).
bool sliceable(const Net& net, const Layer* cat, const Tensor* t, const Tensor* y) {
  if (!t || t == y || t->viewOf || t->floatData || t->halfData || t->byteData) return false;
  if (t->n != 1 || t->c < 2 || t->h != y->h || t->w != y->w) return false;
  if (std::count(cat->inputs.begin(), cat->inputs.end(), t) != 1) return false;
  for (const std::string& name : net.inputNames)
    if (name == t->name) return false;
  for (const std::string& name : net.outputNames)
    if (name == t->name) return false;
  const Layer* producer = t->producer;
  if (!producer || producer->outputs.size() != 1 || producer->outputs[0] != t) return false;
  if (typeid(*producer) != typeid(x86::Conv) && typeid(*producer) != typeid(simd::Concat) &&
      typeid(*producer) != typeid(simd::Batchnorm) && !poolingTakesSlices(producer, net.env)) {
    return false;
  }
  for (const Layer* f : producer->inPlaceFollowers)
    if (!isRectifierInPlaceOn(f, t)) return false;
  // A rectifier that the convolution does not apply itself would run on the
  // slice as its own pass over the whole concatenation: such an input stays
  // a tensor of its own.
  if (!producer->inPlaceFollowers.empty()) {
    const auto* conv = dynamic_cast<const x86::Conv*>(producer);
    if (conv && (!net.env || !conv->fusesRectifier(*net.env))) return false;
  }
  for (const Layer* c : t->consumers) {
    if (c == cat) continue;
    const bool follower = std::find(producer->inPlaceFollowers.begin(), producer->inPlaceFollowers.end(), c) !=
                          producer->inPlaceFollowers.end();
    if (!follower && !readsSlices(c, t, net.env)) return false;
  }
  return true;
}

}  // namespace

// Gates applied where the values are read: an MMA whose output only a 1x1
// convolution at stride 1 without pads reads (neither of them on a slice,
// the MMA without in-place followers) is skipped, and the convolution
// computes the gated values of a few rows at a time itself.
void planGatedConvs(Net& net) {
  for (Layer* layer : net.layers) {
    if (typeid(*layer) != typeid(simd::MMA) || layer->outputs.size() != 1 || !layer->outputs[0]) continue;
    auto* mma = dynamic_cast<simd::MMA*>(layer);
    Tensor* t = layer->outputs[0];
    Tensor* gc;
    Tensor* gs;
    if (!mma->gates(&gc, &gs) || !mma->inPlaceFollowers.empty() || t->viewOf || t->consumers.size() != 1) continue;
    if (mma->inputs[0]->viewOf || gc->viewOf || gs->viewOf) continue;
    auto* conv = dynamic_cast<x86::Conv*>(t->consumers[0]);
    if (!conv || typeid(*conv) != typeid(x86::Conv) || conv->gate || conv->inputs.empty() || conv->inputs[0] != t) continue;
    if (conv->outputs.empty() || !conv->outputs[0] || conv->outputs[0]->viewOf) continue;
    if (conv->kernelH != 1 || conv->kernelW != 1 || conv->strideH != 1 || conv->strideW != 1 || conv->padLeft != 0 ||
        conv->padRight != 0 || conv->padTop != 0 || conv->padBottom != 0) {
      continue;
    }
    if (conv->outputs[0]->h != t->h || conv->outputs[0]->w != t->w) continue;
    conv->gate = mma;
    mma->fused = true;
  }
}

// Concatenation in place: each input of a Concat that only the Concat reads
// and whose producer can store with a pixel stride becomes a view of its
// channels in the Concat's output, so the producer writes there directly
// and the Concat copies only the other inputs. Runs once, after shape
// inference and before any blob has a buffer.
void planConcatViews(Net& net) {
  for (Layer* layer : net.layers) {
    if (typeid(*layer) != typeid(simd::Concat) || layer->outputs.size() != 1 || !layer->outputs[0]) continue;
    Tensor* y = layer->outputs[0];
    int64_t offset = 0;
    for (Tensor* t : layer->inputs) {
      if (!t) break;
      if (sliceable(net, layer, t, y) && offset <= std::numeric_limits<int32_t>::max()) {
        t->viewOf = y;
        t->viewOffset = static_cast<int32_t>(offset);
      }
      offset += t->c;
    }
  }
}

// The Net takes ownership of runEnv and deletes it in its destructor.
Net::Net(core::RunEnv* runEnv) : env(runEnv) {
  Tensor& zero = weights[kZeroBiasName];
  zero.setName(kZeroBiasName);
  zero.n = 1;
  zero.h = 1;
  zero.w = 1;
  zero.c = kZeroBiasLength;
  zero.layout = kLayoutNHWC;
  zero.setFloatBuffer(allocFloats(kZeroBiasLength), false);
}

// Layers go first, while the environment they were prepared with still exists.
Net::~Net() {
  clear();
  delete env;
  env = nullptr;
}

// The Net owns its layers. They are deleted before the two maps because createLayer handed them
// pointers to both.
void Net::clear() {
  for (Layer* layer : layers) delete layer;
  layers.clear();
  blobs.clear();
  weights.clear();
}

// Duplicates are ignored and order is kept. Order matters because inferMask and writesCallerOutput
// treat entry 0 as the mask.
void Net::addOutputName(const std::string& outName) {
  for (const auto& n : outputNames)
    if (n == outName) return;
  outputNames.push_back(outName);
}

// Layers are told only when the passed environment reports a change; the result says whether they
// were.
bool Net::onInputChange(core::RunEnv* runEnv, intptr_t a, intptr_t b) {
  if (!runEnv || !runEnv->inputChanged(a, b)) return false;
  for (Layer* layer : layers) layer->onInputChange(*runEnv);
  return true;
}

bool Net::prepare() {
  if (prepared) return !prepareFailed;
  if (!env) return false;
  env->beginPrepare();
  bool result = true;
  for (auto& entry : weights) {
    Tensor& t = entry.second;
    const int64_t count = t.elementCount();
    if (!env->halfPrecision) {
      if (t.halfData && !t.floatData) {
        float* f = allocFloats(count);
        if (!f) {
          result = false;
          continue;
        }
        halfToFloat(t.halfData, f, static_cast<size_t>(count));
        t.setFloatBuffer(f, false);
      }
    } else if (t.floatData && !t.halfData) {
      auto* h = static_cast<uint16_t*>(alignedAlloc(static_cast<size_t>(count) * 2, 64));
      if (!h) {
        result = false;
        continue;
      }
      floatToHalf(t.floatData, h, static_cast<size_t>(count));
      t.setHalfBuffer(h, false);
    }
  }
  flops = 0;
  for (Layer* layer : layers) {
    const bool ok = layer->prepare(*env);
    flops += layer->flops;
    result = result && ok;
  }
  if (result) {
    planConcatViews(*this);
    planGatedConvs(*this);
  }
  env->endPrepare();
  env->afterPrepare(*this);
  prepared = true;
  prepareFailed = !result;
  return result;
}

// Gives an empty label unless profiling or dumping is on, so printMinMax alone prints no name.
// With labelFlags 7, a layer "c1" of type "Conv" becomes "c1:Conv_" followed by describe().
std::string Net::layerLabel(const Layer* layer) const {
  std::string label;
  if (!profileLayers && !dumpOutputs) return label;
  if (labelFlags & 1) label += layer->name;
  if (labelFlags & 2) label += ":" + layer->type;
  if (labelFlags & 4) label += "_" + layer->describe();
  return label;
}

void Net::dumpLayerOutputs(const Layer* layer, const std::string& label) {
  for (size_t k = 0; k < layer->outputs.size(); ++k) {
    Tensor* t = layer->outputs[k];
    if (!t) continue;
    const int64_t count = t->elementCount();
    // NCHW is requested from a copy, so the live tensor keeps its layout for the layers that read
    // it next.
    Tensor copy;
    copy.n = t->n;
    copy.h = t->h;
    copy.w = t->w;
    copy.c = t->c;
    copy.allocCount = t->allocCount;
    copy.layout = t->layout;
    float* buf = allocFloats(count);
    if (!buf) continue;
    if (env->halfPrecision && t->halfData) {
      halfToFloat(t->halfData, buf, static_cast<size_t>(count));
    } else if (t->floatData) {
      std::memcpy(buf, t->floatData, static_cast<size_t>(count) * sizeof(float));
    }
    copy.setFloatBuffer(buf, false);
    const float* v = copy.data(kLayoutNCHW);
    std::printf("%s output%d(n:%d, c:%d, h:%d, w:%d):\n", label.c_str(), static_cast<int>(k), copy.n, copy.c,
                copy.h, copy.w);
    if (!v) continue;
    const int64_t total = copy.elementCount();
    // Rows are counted through the flat NCHW data, so they run on into the next channel: with h =
    // 240, row 240 is the first row of channel 1. Positions outside the data are skipped.
    for (int32_t r = dumpRowBegin; r < dumpRowEnd; ++r) {
      for (int32_t x = 0; x < copy.w; ++x) {
        const int64_t at = static_cast<int64_t>(r) * copy.w + x;
        if (at >= 0 && at < total) std::printf("%f,", v[at]);
      }
      std::printf("\n");
    }
  }
  std::printf("\n");
}

bool Net::run() {
  if (!env) return false;
  bool result = true;
  if (env->deferredHooks) env->beginRun();
  for (size_t d = 0; d < layers.size(); ++d) {
    Layer* layer = layers[d];
    // A fused layer is passed over whole, including the batch hook for its index.
    if (layer->fused) continue;
    // After a failure the caller's mask keeps what it held.
    if (!result && writesCallerOutput(layer)) continue;
    const std::string label = layerLabel(layer);
    const bool ok = layer->forward(*env);
    result = result && ok;
    if (!env->deferredHooks && profileLayers) env->afterLayer();
    if (printMinMax) {
      layer->updateOutputRange();
      // If no output can be read, these starting values are what gets printed. A NaN moves neither
      // bound, since both comparisons are false.
      float lo = 1000000.f, hi = -1000000.f;
      if (!layer->outputs.empty() && layer->outputs[0]) {
        Tensor* t = layer->outputs[0];
        const float* p = t->data(kLayoutNHWC);
        const int64_t count = t->elementCount();
        for (int64_t i = 0; p && i < count; ++i) {
          if (p[i] < lo) lo = p[i];
          if (p[i] > hi) hi = p[i];
        }
      }
      std::printf("%s min max:%f, %f\n", label.c_str(), lo, hi);
    }
    if (!env->deferredHooks && dumpOutputs) {
      for (const auto& n : dumpLayerNames) {
        if (n == layer->name) {
          dumpLayerOutputs(layer, label);
          // One dump is enough even if the name is listed twice.
          break;
        }
      }
    }
    // Fires at list indices 8, 16, 24 and so on; skipped layers still count towards the index.
    if (d != 0 && d % 8 == 0) env->onLayerBatch();
    if (env->deferredHooks) layer->afterForward();
  }
  env->afterRun(*this);
  if (env->deferredHooks) env->endRun();
  return result;
}

bool Net::writesCallerOutput(const Layer* layer) {
  if (outputNames.empty()) return false;
  // find, not operator[], so that asking does not create a blob. The match below is by address,
  // because layer outputs point into this map.
  auto it = blobs.find(outputNames[0]);
  if (it == blobs.end() || !it->second.byteExternal) return false;
  for (const Tensor* t : layer->outputs)
    if (t == &it->second) return true;
  return false;
}

int32_t Net::inferMask(const uint8_t* pixels, uint8_t* mask, int32_t width, int32_t height) {
  if (!pixels || !mask || inputNames.empty() || outputNames.empty()) return -1;
  if (width <= 0 || height <= 0 || width % 16 || height % 16 || width > kNetMaxSide || height > kNetMaxSide) {
    return -1;
  }
  if (boundWidth != 0 && (width != boundWidth || height != boundHeight)) return -1;
  if (prepared && prepareFailed) return -1;
  // The size is bound before prepare runs, so it stays fixed even if preparation then fails.
  boundWidth = width;
  boundHeight = height;

  static const float kScale = 1.0f / 255.0f;
  Tensor& in = blobs[inputNames[0]];
  in.mean[0] = 114.f;
  in.mean[1] = 121.f;
  in.mean[2] = 134.f;
  in.scale[0] = in.scale[1] = in.scale[2] = kScale;
  in.n = 1;
  in.h = height;
  in.w = width;
  in.c = 3;
  in.layout = kLayoutNHWC;
  // The true flag marks the buffer as external. For the mask below, that is what
  // writesCallerOutput tests.
  in.setByteBuffer(const_cast<uint8_t*>(pixels), true);

  Tensor& out = blobs[outputNames[0]];
  out.n = 1;
  out.h = height;
  out.w = width;
  out.c = 1;
  out.layout = kLayoutNHWC;
  out.setByteBuffer(mask, true);

  // Must follow the binding above, because layers are prepared against the input's shape.
  const bool prepOk = prepare();
  if (!prepOk) return -1;
  return run() ? 0 : -1;
}

namespace {

bool validName(const char* s) { return s && s[0]; }

// Product of the four dimensions, or -1 if one is not positive or the product passes the int32
// range. The test divides before multiplying: for 65536 x 32768, 2147483647 / 32768 is 65535, and
// 65536 exceeds it.
int64_t recordElements(const ModelWeightRecord& r) {
  int64_t p = 1;
  for (int k = 0; k < 4; ++k) {
    if (r.dims[k] <= 0) return -1;
    if (p > std::numeric_limits<int32_t>::max() / r.dims[k]) return -1;
    p *= r.dims[k];
  }
  return p;
}

bool validWeightRecord(const ModelWeightRecord& r) {
  return validName(r.name) && recordElements(r) > 0 && (r.layout == kLayoutNHWC || r.layout == kLayoutNCHW) &&
         (r.dataType == 0 || r.dataType == 1) && r.data != nullptr;
}

// Needs non-null names for strcmp, so buildNet validates the weight records before any layer
// record.
const ModelWeightRecord* findRecord(const ModelTables& model, const char* name) {
  for (int32_t i = 0; i < model.weightCount; ++i)
    if (std::strcmp(model.weights[i].name, name) == 0) return &model.weights[i];
  return nullptr;
}

// Checks one layer record against the weight table: names present and
// packed, and the weights of the convolution and normalisation layers shaped
// as the record's parameters say.
bool validLayerRecord(const LayerParam& p, const ModelTables& model) {
  if (!validName(p.name) || !validName(p.type) || p.names[0] != nullptr) return false;
  const int blobs = p.blobCount();
  // Blob names must fill the slots from 1 without a gap; a name beyond the count is refused.
  for (int i = blobs + 1; i <= 8; ++i)
    if (validName(p.blobName(i))) return false;
  const std::string type = p.type;
  const int minBlobs = type == "MMA" ? 4 : 2;
  if (blobs < minBlobs) return false;
  const ModelWeightRecord* w[8] = {};
  int nw = 0;
  for (int i = 1; i <= 8; ++i) {
    const char* wn = p.weightName(i);
    if (!validName(wn)) {
      // An empty slot ends the list, so weights in slots 1 and 3 with slot 2 empty are refused.
      for (int j = i + 1; j <= 8; ++j)
        if (validName(p.weightName(j))) return false;
      break;
    }
    w[nw] = findRecord(model, wn);
    if (!w[nw]) return false;
    ++nw;
  }
  if (type == "Conv" || type == "DepthwiseConv" || type == "ConvTranspose") {
    if (nw < 1) return false;
    const int32_t kw = p.intAt(16), kh = p.intAt(20);
    if (kw < 1 || kh < 1 || p.intAt(40) < 1 || p.intAt(44) < 1) return false;
    for (int off = 24; off <= 36; off += 4)
      if (p.intAt(off) < 0) return false;
    if (w[0]->dims[1] != kh || w[0]->dims[2] != kw) return false;
    // The output channel count sits in the last dimension for ConvTranspose and in the first for
    // the other two.
    const int32_t outChannels = type == "ConvTranspose" ? w[0]->dims[3] : w[0]->dims[0];
    // A layer with a single weight may not have more output channels than the zero tensor has
    // values, 1024.
    if (nw == 1 && outChannels > kZeroBiasLength) return false;
  } else if (type == "BatchNormalization") {
    if (nw != 4) return false;
    // Only element counts are compared, so 1x1x1x64 matches 64x1x1x1.
    const int64_t len = recordElements(*w[0]);
    for (int i = 1; i < 4; ++i)
      if (recordElements(*w[i]) != len) return false;
  }
  return true;
}

}  // namespace

Net* buildNet(int32_t withoutEnv, const ModelTables& model) {
  std::fputs("create net start!\n", stdout);
  std::fflush(stdout);
  if (withoutEnv != 0) return nullptr;
  if ((model.weightCount > 0 && !model.weights) || (model.layerCount > 0 && !model.layers) ||
      model.weightCount < 0 || model.layerCount < 0) {
    return nullptr;
  }
  std::set<std::string> seen;
  for (int32_t i = 0; i < model.weightCount; ++i) {
    const ModelWeightRecord& r = model.weights[i];
    // insert reports false for a name already seen, which rejects duplicates before they could
    // share one map entry.
    if (!validWeightRecord(r) || !seen.insert(r.name).second || r.name == std::string(kZeroBiasName)) {
      return nullptr;
    }
  }
  for (int32_t i = 0; i < model.layerCount; ++i)
    if (!validLayerRecord(model.layers[i], model)) return nullptr;

  // Everything is validated by now, so the returns above have nothing to free. From here the Net
  // owns env, and deleting the Net releases both.
  core::RunEnv* env = new x86::RunEnv();
  Net* net = new Net(env);
  for (int32_t i = 0; i < model.weightCount; ++i) {
    const ModelWeightRecord& r = model.weights[i];
    Tensor& t = net->weights[r.name];
    t.n = r.dims[0];
    t.h = r.dims[1];
    t.w = r.dims[2];
    t.c = r.dims[3];
    t.layout = r.layout;
    void* data = const_cast<void*>(r.data);
    if (r.dataType == 0) {
      t.setFloatBuffer(static_cast<float*>(data), true);
    } else {
      t.setHalfBuffer(static_cast<uint16_t*>(data), true);
    }
  }
  net->inputNames.push_back("input");
  net->addOutputName("mask");
  for (int32_t i = 0; i < model.layerCount; ++i) {
    Layer* layer = createLayer(env->backendType(), &model.layers[i], &net->blobs, &net->weights);
    if (!layer) {
      delete net;
      return nullptr;
    }
    net->layers.push_back(layer);
  }
  // Runs last because it works on the complete layer list.
  env->optimizeGraph(*net);
  return net;
}

// mode has no effect on the Net that is built.
Net* createNet(int32_t withoutEnv, int32_t mode) {
  (void)mode;
  return buildNet(withoutEnv);
}

int32_t destroyNet(Net* net) {
  delete net;
  return 0;
}

// Reports a fixed 240 x 240, which is 15 times 16 and so passes inferMask's size test. Either
// pointer may be null.
void getNetInputSize(int32_t* width, int32_t* height) {
  if (width) *width = 240;
  if (height) *height = 240;
}

// The first match wins, null if there is none. The layer still belongs to the Net.
Layer* findLayerByName(Net& net, const std::string& layerName) {
  for (Layer* layer : net.layers)
    if (layer->name == layerName) return layer;
  return nullptr;
}

// Prints stored ranges without computing them; run refreshes them only while printMinMax is set.
void printLayerRanges(Net& net) {
  for (Layer* layer : net.layers) std::printf("%s min max:%f, %f\n", layer->name.c_str(), layer->outMin, layer->outMax);
}
