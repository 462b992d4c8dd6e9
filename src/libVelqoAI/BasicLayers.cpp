// Constructors, shape rules and the buffer-sharing forwards of the
// activation, normalisation, elementwise and data-movement layers.
#include "BasicLayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The blob named `blobName` (created when absent), named after its key;
// null for a missing or empty name.
Tensor* blobTensor(TensorMap* blobs, const char* blobName) {
  // The map entry itself is the shared tensor: two layers that name the same blob get the same
  // pointer, and that is how the graph becomes connected. Layers keep these raw pointers without
  // owning them, so the map and its entries must outlive the layers.
  if (!blobs || !blobName || !blobName[0]) return nullptr;
  Tensor& t = (*blobs)[blobName];
  t.setName(blobName);
  return &t;
}

// Records the edge on both sides. A tensor linked twice to one layer, such as an addition of a
// blob to itself, gets two consumer entries.
void linkInput(Layer* layer, Tensor* t) {
  layer->inputs.push_back(t);
  t->consumers.push_back(layer);
}

void linkOutput(Layer* layer, Tensor* t) {
  layer->outputs.push_back(t);
  // A tensor has one producer, so the last layer linked here wins. An in-place activation bypasses
  // this function for that reason: it must not replace the layer that computes the values.
  t->producer = layer;
}

// Dimensions and layout code of `src`.
void copyDims(Tensor* dst, const Tensor* src) {
  dst->n = src->n;
  dst->h = src->h;
  dst->w = src->w;
  dst->c = src->c;
  dst->layout = src->layout;
}

void setTypeAndName(Layer* layer, const LayerParam* p) {
  // Constructors call this before they test the record, so a layer built from a null record still
  // has empty strings for its type and name.
  layer->type = p && p->type ? p->type : "";
  layer->name = p && p->name ? p->name : "";
}

// The weight tensor named by weight slot i (1..8), or null.
Tensor* weightTensor(const LayerParam* p, TensorMap* weights, int i) {
  const char* wname = p->weightName(i);
  if (!weights || !wname || !wname[0]) return nullptr;
  // Looks up without inserting, unlike blobTensor: an unknown weight name gives null instead of
  // adding an empty tensor to the map.
  auto it = weights->find(wname);
  if (it == weights->end()) return nullptr;
  it->second.setName(wname);
  return &it->second;
}

// Links b1 as the input and b2 as the output when the record names both.
void linkOneToOne(Layer* layer, const LayerParam* p, TensorMap* blobs) {
  if (p->blobCount() < 2) return;
  Tensor* in = blobTensor(blobs, p->blobName(1));
  Tensor* out = blobTensor(blobs, p->blobName(2));
  // Both ends are linked or neither. A layer left unlinked here is turned down later, when its
  // prepare calls hasOneToOne.
  if (!in || !out) return;
  linkInput(layer, in);
  linkOutput(layer, out);
}

// The usual guard of the prepare methods. Constructors cannot report failure, so an incomplete
// record shows up here as missing ends.
bool hasOneToOne(const Layer* layer) {
  return !layer->inputs.empty() && !layer->outputs.empty() && layer->inputs[0] && layer->outputs[0];
}

// Rounds a single-precision product to the nearest int32, halves away from
// zero; false when the value is not finite or out of range.
bool roundToInt32(float v, int32_t* out) {
  if (!std::isfinite(v)) return false;
  const float r = std::round(v);
  // The upper bound is exclusive because 2147483647 has no float form: the nearest float is
  // 2147483648, which int32 cannot hold. The lower bound, -2147483648, is exact and allowed. For
  // example, 6.5 gives 7, -2.5 gives -3, and 2147483648 is refused with *out untouched.
  if (r < -2147483648.f || r >= 2147483648.f) return false;
  *out = static_cast<int32_t>(r);
  return true;
}

}  // namespace


// ---------------------------------------------------------------------------
// Activation fusion

FusedActivation takeFusedActivation(Layer& layer, bool reluOnly) {
  // Returned unchanged when there is nothing to take over. In that case no flag is set, and the
  // follower does its own work in forward.
  FusedActivation act;
  // Only the first follower is considered, because it is the next operation on the stored values.
  // Later ones work on its result and still run by themselves.
  if (layer.inPlaceFollowers.empty() || !layer.inPlaceFollowers[0]) return act;
  auto* follower = dynamic_cast<simd::Activation*>(layer.inPlaceFollowers[0]);
  if (!follower) return act;
  const int32_t t = follower->activationType;
  // PRelu, tanh and sigmoid are never taken over, so they run as separate passes. With reluOnly
  // set, the clipped and leaky forms are left to the follower too.
  const bool fusable = t == kActivationRelu || (!reluOnly && (t == kActivationClippedRelu || t == kActivationLeakyRelu));
  if (!fusable) return act;
  // From here the caller must apply the returned activation itself. The follower's next forward
  // sees the flag, clears it and returns without touching the data, so the handshake covers one
  // run: the producer has to call this again on each run, before the follower's forward. Taking
  // the activation without applying it would lose it.
  follower->fused = true;
  act.type = t;
  act.cap = follower->cap;
  act.slope = follower->slope;
  return act;
}

namespace core {

// ---------------------------------------------------------------------------
// Activation

Activation::Activation(const LayerParam* p, TensorMap* blobs, TensorMap* weights) {
  setTypeAndName(this, p);
  if (!p) return;
  activationType = p->intAt(16);
  // The cap and the slope come from the same word, and the activation type decides which one is
  // used: the clipped ReLU reads cap, the leaky one reads slope.
  cap = p->floatAt(80);
  slope = p->floatAt(80);
  if (p->blobCount() >= 2) {
    Tensor* in = blobTensor(blobs, p->blobName(1));
    Tensor* out = blobTensor(blobs, p->blobName(2));
    // Equal names give equal pointers, so comparing the pointers is enough to detect an in-place
    // activation.
    if (in && out && in == out) {
      // Runs in place on its producer's output: attach to the producer so
      // that its kernel may apply this activation while storing.
      inputs.push_back(in);
      // Only this layer's own lists are filled. The tensor's producer and consumers stay as they
      // are, so a second in-place activation on the same blob also finds the original producer and
      // queues behind this one.
      outputs.push_back(out);
      // The producer is read at construction time, so the layer that writes the blob must be built
      // before its in-place activations. Without a producer the activation is not attached and
      // always runs by itself.
      Layer* producer = in->producer;
      if (producer && std::find(producer->inPlaceFollowers.begin(), producer->inPlaceFollowers.end(),
                                static_cast<Layer*>(this)) == producer->inPlaceFollowers.end()) {
        producer->inPlaceFollowers.push_back(this);
      }
    } else if (in && out) {
      linkInput(this, in);
      linkOutput(this, out);
    }
  }
  // The slopes are used by PRelu alone, one per channel. Its kernel fails when they are missing,
  // while the other types ignore the pointer.
  if (countWeightNames(p, weights) >= 1) slopes = weightTensor(p, weights, 1);
}

// Shapes flow forward from the input tensor, here and in the other prepare methods, so a layer
// must be prepared after the one that produces its input. In place there is a single tensor,
// already shaped by its producer.
bool Activation::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  if (outputs[0] != inputs[0]) copyDims(outputs[0], inputs[0]);
  return true;
}

// ---------------------------------------------------------------------------
// Batchnorm

Batchnorm::Batchnorm(const LayerParam* p, TensorMap* blobs, TensorMap* weights) {
  setTypeAndName(this, p);
  if (!p) return;
  // A record that holds 0 here gets the default of 1e-5 instead.
  const float eps = p->floatAt(80);
  // "Not greater than 1e-12" also catches a NaN word.
  epsilon = static_cast<double>(eps) > 1e-12 ? eps : 1e-5f;
  linkOneToOne(this, p, blobs);
  // The four tensors are told apart by slot order alone: weight, bias, running mean, running
  // variance. With fewer than four names counted, none of them is bound.
  if (countWeightNames(p, weights) >= 4) {
    weight = weightTensor(p, weights, 1);
    bias = weightTensor(p, weights, 2);
    runningMean = weightTensor(p, weights, 3);
    runningVar = weightTensor(p, weights, 4);
  }
}

bool Batchnorm::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  copyDims(outputs[0], inputs[0]);
  return true;
}

// ---------------------------------------------------------------------------
// Normalize

Normalize::Normalize(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  // Two runs of three floats: the means at 80, 84 and 88, then the scales at 92, 96 and 100. The
  // fill value follows at 104.
  for (int k = 0; k < 3; ++k) {
    mean[k] = p->floatAt(80 + 4 * k);
    scale[k] = p->floatAt(92 + 4 * k);
  }
  fillValue = p->floatAt(104);
  outChannels = p->intAt(16);
  linkOneToOne(this, p, blobs);
}

bool Normalize::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  const Tensor* x = inputs[0];
  Tensor* y = outputs[0];
  copyDims(y, x);
  // The channel count comes from the record, not from the input, so the output may have more or
  // fewer channels than the input.
  y->c = outChannels;
  return true;
}

// ---------------------------------------------------------------------------
// Softmax

Softmax::Softmax(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  linkOneToOne(this, p, blobs);
}

bool Softmax::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  copyDims(outputs[0], inputs[0]);
  return true;
}

// ---------------------------------------------------------------------------
// BinaryOp

BinaryOp::BinaryOp(const LayerParam* p, TensorMap* blobs, TensorMap* weights) {
  setTypeAndName(this, p);
  if (!p) return;
  const std::string typeName = p->type ? p->type : "";
  // "Mul" always multiplies; "Add" and "BinaryOp" take word +16 as it is.
  opCode = typeName == "Mul" ? 2 : p->intAt(16);
  // The last blob is the output and those before it are inputs. With three names, 1 and 2 are
  // inputs and 3 is the output; a single name is taken as the output.
  const int k = p->blobCount();
  for (int i = 1; i < k; ++i) {
    if (Tensor* t = blobTensor(blobs, p->blobName(i))) linkInput(this, t);
  }
  const int wc = countWeightNames(p, weights);
  for (int i = 1; i <= wc; ++i) {
    // Constant operands go after the blob operands, so with one input blob and one weight the
    // weight becomes inputs[1]. They are pushed without linkInput, so the weight tensor does not
    // list this layer as a consumer.
    if (Tensor* t = weightTensor(p, weights, i)) inputs.push_back(t);
  }
  if (k >= 1) {
    if (Tensor* t = blobTensor(blobs, p->blobName(k))) linkOutput(this, t);
  }
}

bool BinaryOp::prepare(core::RunEnv&) {
  if (inputs.size() < 2 || outputs.empty() || !inputs[0] || !inputs[1] || !outputs[0]) return false;
  const Tensor* a = inputs[0];
  const Tensor* b = inputs[1];
  Tensor* y = outputs[0];
  y->n = a->n;
  // The larger extent wins in each dimension, which lets one operand be broadcast: 1x1x64 against
  // 56x56x64 gives 56x56x64. The batch size and layout come from the first operand.
  y->h = std::max(a->h, b->h);
  y->w = std::max(a->w, b->w);
  y->c = std::max(a->c, b->c);
  y->layout = a->layout;
  return true;
}

bool BinaryOp::isPixelwise() const { return true; }

// ---------------------------------------------------------------------------
// Concat

Concat::Concat(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  // Same convention as BinaryOp: the last name is the output. The order of the other names is the
  // order in which prepare walks the inputs.
  const int k = p->blobCount();
  if (k > 1) {
    for (int i = 1; i < k; ++i) {
      if (Tensor* t = blobTensor(blobs, p->blobName(i))) linkInput(this, t);
    }
  }
  if (k >= 1) {
    if (Tensor* t = blobTensor(blobs, p->blobName(k))) linkOutput(this, t);
  }
}

bool Concat::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !outputs[0]) return false;
  const Tensor* x = inputs[0];
  int64_t channels = 0;
  for (const Tensor* t : inputs) {
    // Inputs of another height or width would be read past their ends.
    if (!t || t->h != x->h || t->w != x->w || t->c < 0) return false;
    channels += t->c;
  }
  // The sum is kept in 64 bits so that it can be checked before it is narrowed. Inputs of 32 and
  // 64 channels give an output of 96.
  if (channels > std::numeric_limits<int32_t>::max()) return false;
  Tensor* y = outputs[0];
  copyDims(y, x);
  y->c = static_cast<int32_t>(channels);
  return true;
}

bool Concat::isPixelwise() const { return true; }

// ---------------------------------------------------------------------------
// Pad

Pad::Pad(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  padMode = p->intAt(16);
  // The words are ordered left, right, top, bottom, so the width pads come before the height pads.
  padLeft = p->intAt(20);
  padRight = p->intAt(24);
  padTop = p->intAt(28);
  padBottom = p->intAt(32);
  padValue = p->floatAt(80);
  linkOneToOne(this, p, blobs);
}

bool Pad::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  // A negative pad would crop, which the kernel cannot do.
  if (padLeft < 0 || padRight < 0 || padTop < 0 || padBottom < 0) return false;
  const Tensor* x = inputs[0];
  // Widened before adding, so large pads are caught by the range check instead of wrapping. A
  // height of 224 with 1 row above and 1 below becomes 226.
  const int64_t h = int64_t(x->h) + padTop + padBottom;
  const int64_t w = int64_t(x->w) + padLeft + padRight;
  if (h > std::numeric_limits<int32_t>::max() || w > std::numeric_limits<int32_t>::max()) return false;
  Tensor* y = outputs[0];
  copyDims(y, x);
  y->h = static_cast<int32_t>(h);
  y->w = static_cast<int32_t>(w);
  return true;
}

// ---------------------------------------------------------------------------
// Resize

Resize::Resize(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  resizeMode = p->intAt(16);
  // The width factor is stored before the height factor, the reverse of the h, w order of the
  // tensor dimensions.
  scaleW = p->floatAt(80);
  scaleH = p->floatAt(84);
  alignCorners = p->intAt(20) != 0;
  linkOneToOne(this, p, blobs);
}

bool Resize::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  const Tensor* x = inputs[0];
  int32_t h = 0, w = 0;
  // The product is formed in single precision and then rounded, not truncated: a height of 13
  // scaled by 0.5 is 6.5 and gives 7. A NaN or infinite factor makes prepare fail before the
  // output is touched.
  if (!roundToInt32(static_cast<float>(x->h) * scaleH, &h) || !roundToInt32(static_cast<float>(x->w) * scaleW, &w)) {
    return false;
  }
  Tensor* y = outputs[0];
  copyDims(y, x);
  y->h = h;
  y->w = w;
  return true;
}

// ---------------------------------------------------------------------------
// Shuffle and ShuffleSplit2

Shuffle::Shuffle(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  groups = p->intAt(16);
  linkOneToOne(this, p, blobs);
}

bool Shuffle::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  copyDims(outputs[0], inputs[0]);
  return true;
}

ShuffleSplit2::ShuffleSplit2(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  groups = p->intAt(16);
  const int k = p->blobCount();
  // Names 1 and 2 are inputs and everything from 3 on is an output, so the length of the record
  // selects between the two shapes that prepare handles.
  for (int i = 1; i <= k && i <= 2; ++i) {
    if (Tensor* t = blobTensor(blobs, p->blobName(i))) linkInput(this, t);
  }
  for (int i = 3; i <= k; ++i) {
    if (Tensor* t = blobTensor(blobs, p->blobName(i))) linkOutput(this, t);
  }
}

bool ShuffleSplit2::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !inputs[0]) return false;
  for (const Tensor* t : outputs) {
    if (!t) return false;
  }
  const Tensor* x = inputs[0];
  // With two outputs, each keeps the channel count of the first input. Otherwise the first output
  // holds both halves together: 58 channels in give 116 out. The limit check keeps the doubling
  // within int32.
  if (outputs.size() == 2) {
    copyDims(outputs[0], x);
    copyDims(outputs[1], x);
  } else {
    if (x->c > std::numeric_limits<int32_t>::max() / 2) return false;
    copyDims(outputs[0], x);
    outputs[0]->c = 2 * x->c;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Split

Split::Split(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  const int k = p->blobCount();
  if (k >= 1) {
    if (Tensor* t = blobTensor(blobs, p->blobName(1))) linkInput(this, t);
  }
  for (int i = 2; i <= k; ++i) {
    if (Tensor* t = blobTensor(blobs, p->blobName(i))) linkOutput(this, t);
  }
}

bool Split::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !inputs[0]) return false;
  const Tensor* x = inputs[0];
  const int32_t m = static_cast<int32_t>(outputs.size());
  // Every output is checked before the first one is written, so a failure leaves all shapes as
  // they were.
  for (Tensor* t : outputs) {
    if (!t) return false;
  }
  for (Tensor* t : outputs) {
    copyDims(t, x);
    // Channels are divided evenly among the outputs: 116 channels over 2 outputs give 58 each. The
    // divisor cannot be zero because an empty output list was refused above.
    t->c = x->c / m;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Slice

Slice::Slice(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  // Four groups of four words: begin, end, dimension, step. Group 1, for instance, occupies words
  // 32, 36, 40 and 44. The dimension is named inside the group, so groups may come in any order,
  // and a later group for the same dimension replaces an earlier one.
  for (int g = 0; g < 4; ++g) {
    const int base = 16 + 16 * g;
    const int32_t begin = p->intAt(base);
    const int32_t end = p->intAt(base + 4);
    const int32_t dim = p->intAt(base + 8);
    const int32_t step = p->intAt(base + 12);
    // A begin or end of -1 marks the group as unused. The check on dim also keeps the index into
    // ranges within its four entries.
    if (begin != -1 && end != -1 && dim >= 0 && dim <= 3 && step != 0) {
      ranges[dim].begin = begin;
      ranges[dim].end = end;
      ranges[dim].step = step;
    }
  }
  Tensor* in = blobTensor(blobs, p->blobName(1));
  Tensor* out = blobTensor(blobs, p->blobName(2));
  if (in && out) {
    linkInput(this, in);
    linkOutput(this, out);
  }
}

namespace {

// Number of entries a (begin, end, step) range takes from a dimension of
// `extent`; -1 when any of them would lie outside it.
int64_t sliceCount(const SliceRange& r, int32_t extent) {
  if (r.step == 0) return -1;
  // End is exclusive. Begin 0, end 8, step 2 gives 4 entries, the last at 6. A negative step walks
  // backwards: begin 7, end 3, step -2 gives 2 entries, 7 and 5. An empty range, or a step
  // pointing away from end, leaves a count of 0 or less and is refused.
  const int64_t count = (int64_t(r.end) - r.begin) / r.step;
  if (count <= 0) return -1;
  const int64_t first = r.begin;
  const int64_t last = first + int64_t(r.step) * (count - 1);
  // Entries lie between the first and the last whichever way the step goes, so testing these two
  // covers them all.
  if (first < 0 || first >= extent || last < 0 || last >= extent) return -1;
  return count;
}

}  // namespace

bool Slice::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  const Tensor* x = inputs[0];
  const int32_t extents[4] = {x->n, x->h, x->w, x->c};
  for (int d = 1; d <= 3; ++d) {
    // A dimension without a range takes its full extent. The result is stored in the member, so
    // ranges 1 to 3 are concrete once prepare succeeds. Dimension 0 is skipped: the batch size
    // passes through unchanged.
    if (ranges[d].begin == -1) ranges[d] = SliceRange{0, extents[d], 1};
  }
  int64_t counts[4] = {x->n, 0, 0, 0};
  for (int d = 1; d <= 3; ++d) {
    counts[d] = sliceCount(ranges[d], extents[d]);
    if (counts[d] < 0) return false;  // a range outside the input
  }
  Tensor* y = outputs[0];
  copyDims(y, x);
  y->h = static_cast<int32_t>(counts[1]);
  y->w = static_cast<int32_t>(counts[2]);
  y->c = static_cast<int32_t>(counts[3]);
  return true;
}

// ---------------------------------------------------------------------------
// Reshape and Squeeze

Reshape::Reshape(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  for (int i = 0; i < 4; ++i) shape[i] = p->intAt(16 + 4 * i);
  linkOneToOne(this, p, blobs);
}

bool Reshape::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  const Tensor* x = inputs[0];
  int64_t product = 1;
  // Index of the dimension to infer, or -1. Zero and negative entries both count as a request to
  // infer.
  int marked = -1;
  for (int i = 0; i < 4; ++i) {
    if (shape[i] >= 1) {
      product *= shape[i];
      if (product > (int64_t(1) << 40)) return false;
    } else if (marked >= 0) {
      return false;  // two dimensions to infer
    } else {
      marked = i;
    }
  }
  const int64_t count = x->elementCount();
  int32_t dims[4] = {shape[0], shape[1], shape[2], shape[3]};
  if (marked >= 0) {
    // Example: 640 values with shape {1, -1, 1, 10} give a product of 10 and an inferred 64. With
    // 645 values the division also gives 64, but the product of 640 then fails the equality check
    // below.
    const int64_t inferred = count / product;
    if (inferred < 1 || inferred > std::numeric_limits<int32_t>::max()) return false;
    dims[marked] = static_cast<int32_t>(inferred);
    product *= inferred;
  }
  // The output shares the input's buffer, so it must hold exactly as many
  // values.
  if (product != count) return false;
  // Stored only after all checks have passed. Forward reads the shape from this member and refuses
  // entries below 1, so a shape with an inferred dimension works only after a successful prepare.
  if (marked >= 0) shape[marked] = dims[marked];
  Tensor* y = outputs[0];
  y->n = dims[0];
  y->h = dims[1];
  y->w = dims[2];
  y->c = dims[3];
  y->layout = kLayoutNHWC;
  return true;
}

namespace {

// The output takes the input's float and half buffers as borrowed ones.
bool shareBuffers(Tensor* x, Tensor* y) {
  // With one tensor on both sides there is nothing to share, and marking its own buffer as
  // borrowed would change its ownership.
  if (x == y) return true;
  // The input needs at least one buffer by now, so this must run after the input's producer has
  // filled or allocated it.
  if (!x->floatData && !x->halfData) return false;
  if (x->floatData) {
    y->setFloatBuffer(x->floatData, true);
    // The memory still belongs to the input, so the output records no allocation of its own. The
    // input's buffer must stay alive for as long as the output is read.
    y->allocCount = 0;
  }
  if (x->halfData) y->setHalfBuffer(x->halfData, true);
  return true;
}

}  // namespace

bool Reshape::forward(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  Tensor* x = inputs[0];
  Tensor* y = outputs[0];
  int64_t product = 1;
  for (int i = 0; i < 4; ++i) {
    if (shape[i] < 1) return false;  // never prepared
    product *= shape[i];
  }
  // The count is checked again at run time because the input's dimensions may differ from those
  // seen by prepare, and the borrowed buffer is only as large as the input.
  if (product != x->elementCount()) return false;
  y->n = shape[0];
  y->h = shape[1];
  y->w = shape[2];
  y->c = shape[3];
  y->layout = kLayoutNHWC;
  return shareBuffers(x, y);
}

Squeeze::Squeeze(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  linkOneToOne(this, p, blobs);
}

bool Squeeze::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  copyDims(outputs[0], inputs[0]);
  // The dimensions stay as they are; only the layout code is forced.
  outputs[0]->layout = kLayoutNHWC;
  return true;
}

bool Squeeze::forward(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  Tensor* x = inputs[0];
  Tensor* y = outputs[0];
  // Repeats the shape work of prepare, so the output follows the input's current dimensions before
  // it borrows the buffers.
  copyDims(y, x);
  y->layout = kLayoutNHWC;
  return shareBuffers(x, y);
}

}  // namespace core

// ---------------------------------------------------------------------------
// Final classes: their constructors only install the behaviour.

namespace simd {

Activation::Activation(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Activation(p, b, w) {}
Batchnorm::Batchnorm(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Batchnorm(p, b, w) {}
Normalize::Normalize(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Normalize(p, b, w) {}
Softmax::Softmax(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Softmax(p, b, w) {}
BinaryOp::BinaryOp(const LayerParam* p, TensorMap* b, TensorMap* w) : core::BinaryOp(p, b, w) {}
Concat::Concat(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Concat(p, b, w) {}
Pad::Pad(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Pad(p, b, w) {}
Resize::Resize(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Resize(p, b, w) {}
Shuffle::Shuffle(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Shuffle(p, b, w) {}
ShuffleSplit2::ShuffleSplit2(const LayerParam* p, TensorMap* b, TensorMap* w) : core::ShuffleSplit2(p, b, w) {}
Split::Split(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Split(p, b, w) {}
Slice::Slice(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Slice(p, b, w) {}

MMA::MMA(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p || p->blobCount() < 4) return;
  Tensor* t[4];
  // All four names are resolved before anything is linked. A record with an empty name therefore
  // leaves the layer without inputs or outputs, and prepare refuses it.
  for (int i = 0; i < 4; ++i) {
    t[i] = blobTensor(blobs, p->blobName(i + 1));
    if (!t[i]) return;
  }
  for (int i = 0; i < 3; ++i) linkInput(this, t[i]);
  linkOutput(this, t[3]);
}

bool MMA::prepare(core::RunEnv&) {
  if (inputs.size() < 3 || outputs.empty() || !inputs[0] || !outputs[0]) return false;
  // The output is shaped like the first input; the other two do not influence it.
  copyDims(outputs[0], inputs[0]);
  return true;
}

}  // namespace simd

namespace x86 {

// Choosing this class changes how sigmoid is computed: its forward uses the vector approximation
// for whole vectors, where simd::Activation evaluates the exact formula for each value. Other
// types go on to the simd code.
Activation::Activation(const LayerParam* p, TensorMap* b, TensorMap* w)
    : simd::Activation(p, b, w) {}

}  // namespace x86

namespace ref {

Reshape::Reshape(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Reshape(p, b, w) {}
Squeeze::Squeeze(const LayerParam* p, TensorMap* b, TensorMap* w) : core::Squeeze(p, b, w) {}

}  // namespace ref

namespace matting {

Mask::Mask(const LayerParam* p, TensorMap* blobs, TensorMap*) {
  setTypeAndName(this, p);
  if (!p) return;
  linkOneToOne(this, p, blobs);
}

bool Mask::prepare(core::RunEnv&) {
  if (!hasOneToOne(this)) return false;
  copyDims(outputs[0], inputs[0]);
  // The result has one value per pixel, whatever the channel count of the input.
  outputs[0]->c = 1;
  return true;
}

}  // namespace matting
