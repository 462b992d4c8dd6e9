// Construction, blob and weight links and shape rules of the convolution-type
// and matrix layers; the forwards of the kernels built elsewhere.
#include "ConvLayers.h"

#include <limits>

#include "BasicLayers.h"
#include "ConvKernels.h"
#include "Net.h"
#include "impl_x86/X86Conv.h"

namespace {

// Gives the constructors an empty string in place of null, so type and name can be assigned and
// compared without a null check.
const char* safeText(const char* s) { return s ? s : ""; }

bool present(const char* s) { return s && s[0]; }

// Looks the blob up (inserting it), names it and links it as input or output.
Tensor* linkBlob(Layer* layer, TensorMap* blobs, const char* blobName, bool isInput, bool setName = true) {
  // operator[] creates the tensor on first mention, so two layers naming the same blob meet at one
  // entry. The address is stored in the layer's links, so map entries must stay where they are for
  // as long as the layers exist.
  Tensor* t = &(*blobs)[blobName];
  if (setName) t->setName(blobName);
  if (isInput) {
    layer->inputs.push_back(t);
    t->consumers.push_back(layer);
  } else {
    // A tensor gathers one consumers entry per link but has a single producer, so a later layer
    // that outputs to the same blob replaces the earlier one.
    layer->outputs.push_back(t);
    t->producer = layer;
  }
  return t;
}

Tensor* findWeight(TensorMap* weights, const char* weightName) {
  if (!weights || !present(weightName)) return nullptr;
  // Uses find, not operator[], so a missing weight comes back as null without leaving an empty
  // entry in the map.
  auto it = weights->find(weightName);
  if (it == weights->end()) return nullptr;
  it->second.setName(weightName);
  return &it->second;
}

// Output extent of a sliding window, or -1 when it is empty or the numbers
// do not fit 32 bits.
int32_t windowExtent(int32_t in, int32_t padA, int32_t padB, int32_t kernel, int32_t dilation,
                     int32_t stride) {
  if (stride < 1 || dilation < 1 || kernel < 1 || in < 1) return -1;
  // The sum is taken in 64 bits so large pads cannot wrap. For in 224, pads 1 and 1, kernel 3,
  // dilation 1, stride 2: 224 + 2 - 2 - 1 = 223, and 223 / 2 + 1 gives 112.
  const int64_t span = static_cast<int64_t>(in) + padA + padB - static_cast<int64_t>(kernel - 1) * dilation - 1;
  // Must come before the division, which truncates toward zero: a span of -1 with stride 2 would
  // give 0 + 1, one output from a window that does not fit.
  if (span < 0) return -1;
  const int64_t out = span / stride + 1;
  return out > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(out);
}

// Joins kernel, stride, output c x h x w and input channels: a 3x3 kernel with stride 2 from 3
// channels to 16 x 112 x 112 reads "3x3_s2x2_16x112x112x3". A 1x1 kernel leaves the stride out,
// and an unlinked side prints zeros.
std::string windowDescription(const Layer& layer, int32_t kh, int32_t kw, int32_t sh, int32_t sw) {
  std::string s = std::to_string(kh) + "x" + std::to_string(kw);
  if (!(kh == 1 && kw == 1)) s += "_s" + std::to_string(sh) + "x" + std::to_string(sw);
  const Tensor* out = layer.outputs.empty() ? nullptr : layer.outputs[0];
  const Tensor* in = layer.inputs.empty() ? nullptr : layer.inputs[0];
  s += "_" + std::to_string(out ? out->c : 0) + "x" + std::to_string(out ? out->h : 0) + "x" +
       std::to_string(out ? out->w : 0) + "x" + std::to_string(in ? in->c : 0);
  return s;
}

// Reads the ten window words shared by Conv and Pooling into `w`.
void readWindow(const LayerParam* param, core::WindowParams* w) {
  *w = core::WindowParams();
  if (!param) return;
  w->kernelW = param->intAt(16);
  w->kernelH = param->intAt(20);
  w->padLeft = param->intAt(24);
  w->padRight = param->intAt(28);
  w->padTop = param->intAt(32);
  w->padBottom = param->intAt(36);
  w->strideW = param->intAt(40);
  w->strideH = param->intAt(44);
  // A dilation below 2, including an unset 0, becomes 1. Strides and kernel sizes are not adjusted
  // this way, so a 0 there reaches windowExtent and is refused.
  w->dilationW = param->intAt(48) < 2 ? 1 : param->intAt(48);
  w->dilationH = param->intAt(52) < 2 ? 1 : param->intAt(52);
}

}  // namespace

namespace core {

// ---------------------------------------------------------------- Conv

Conv::Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  // A null record leaves the layer without links or weight, which prepare later reports by
  // returning false.
  if (!param) return;
  type = safeText(param->type);
  name = safeText(param->name);
  readWindow(param, this);

  const int32_t weightCount = countWeightNames(param, weights);
  if (weightCount >= 1) weight = findWeight(weights, param->weightName(1));
  if (weightCount >= 2) {
    bias = findWeight(weights, param->weightName(2));
  } else if (weightCount == 1) {
    // With just a weight named, the bias is looked up under the shared kZeroBiasName entry. It
    // stays null if the map has no such entry; prepare does not check it.
    bias = findWeight(weights, kZeroBiasName);
  }

  const int blobCount = param->blobCount();
  if (!blobs || blobCount < 2) return;
  linkBlob(this, blobs, param->blobName(1), true);
  // Two blobs are input and output. With three or more, the second is an extra input and the third
  // the output, so the output's position in the record depends on the count.
  if (blobCount == 2) {
    linkBlob(this, blobs, param->blobName(2), false);
  } else {
    linkBlob(this, blobs, param->blobName(2), true);
    linkBlob(this, blobs, param->blobName(3), false);
  }
}

bool Conv::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !weight) return false;
  const Tensor* in = inputs[0];
  const int32_t oh = windowExtent(in->h, padTop, padBottom, kernelH, dilationH, strideH);
  const int32_t ow = windowExtent(in->w, padLeft, padRight, kernelW, dilationW, strideW);
  // Everything is checked before the output tensor is touched, so a failed prepare leaves the old
  // shape in place.
  if (oh < 1 || ow < 1 || weight->n < 1) return false;
  Tensor* out = outputs[0];
  out->n = 1;
  out->h = oh;
  out->w = ow;
  out->c = weight->n;
  out->layout = in->layout;
  // Counts one multiply and one add per weight element at every output position: a 16 x 3 x 3 x 3
  // weight has 432 taps, and a 112 x 112 output makes that 432 * 12544 * 2 = 10838016.
  const int64_t taps = static_cast<int64_t>(weight->n) * weight->h * weight->w * weight->c;
  flops = taps * oh * ow * 2;
  return true;
}

// Looks at the kernel size alone; strides and pads are not considered.
bool Conv::isPixelwise() const { return kernelW == 1 && kernelH == 1; }

std::string Conv::describe() const { return windowDescription(*this, kernelH, kernelW, strideH, strideW); }

// ---------------------------------------------------------------- DeConv

DeConv::DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights) : Conv(param, blobs, weights) {
  // The base constructor has already read the window and made the links; this adds the explicit
  // output size, where 0 for both extents means it is derived from the pads.
  if (!param) return;
  outH = param->intAt(60);
  outW = param->intAt(64);
}

bool DeConv::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !weight) return false;
  const Tensor* in = inputs[0];
  if (in->h < 1 || in->w < 1 || strideH < 1 || strideW < 1 || kernelH < 1 || kernelW < 1) return false;
  // A weight already repacked for the kernels has its n and c swapped.
  const int32_t cout = weight->layoutVariant ? weight->n : weight->c;
  if (cout < 1) return false;
  // The extent before cropping by the pads: 56 input rows, stride 2 and kernel 4 give 55 * 2 + 4 =
  // 114, and pads of 1 and 1 leave 112.
  const int64_t fullH = static_cast<int64_t>(in->h - 1) * strideH + kernelH;
  const int64_t fullW = static_cast<int64_t>(in->w - 1) * strideW + kernelW;
  int64_t oh, ow;
  if (outH == 0 && outW == 0) {
    oh = fullH - padTop - padBottom;
    ow = fullW - padLeft - padRight;
    if (oh < 1 || ow < 1 || oh > std::numeric_limits<int32_t>::max() ||
        ow > std::numeric_limits<int32_t>::max()) {
      return false;
    }
  } else {
    // Setting just one of the two extents lands here and fails, since the other is 0. The bound on
    // the full extents keeps the differences below within 32 bits.
    if (outH < 1 || outW < 1 || fullH > std::numeric_limits<int32_t>::max() / 2 ||
        fullW > std::numeric_limits<int32_t>::max() / 2) {
      return false;
    }
    oh = outH;
    ow = outW;
    // The requested size fixes the pads, overwriting those read from the record, with the odd row
    // going to the bottom. A full extent of 113 and outH 112 give a total of 1: padTop 0,
    // padBottom 1. The old pads are not an input here, so preparing again for the same input size
    // gives the same result.
    const int32_t totalH = static_cast<int32_t>(fullH - outH);
    padTop = totalH / 2;
    padBottom = totalH - padTop;
    const int32_t totalW = static_cast<int32_t>(fullW - outW);
    padLeft = totalW / 2;
    padRight = totalW - padLeft;
  }
  Tensor* out = outputs[0];
  out->n = 1;
  out->h = static_cast<int32_t>(oh);
  out->w = static_cast<int32_t>(ow);
  out->c = cout;
  out->layout = in->layout;
  return true;
}

// ---------------------------------------------------------------- DepthwiseConv

DepthwiseConv::DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : Conv(param, blobs, weights) {
  if (!param) return;
  // An unset group count of 0 is taken as 1.
  group = param->intAt(56) == 0 ? 1 : param->intAt(56);
}

// ---------------------------------------------------------------- Pooling

Pooling::Pooling(const LayerParam* param, TensorMap* blobs, TensorMap*) {
  if (!param) return;
  type = safeText(param->type);
  name = safeText(param->name);
  readWindow(param, this);
  if (!blobs || param->blobCount() < 2) return;
  linkBlob(this, blobs, param->blobName(1), true);
  linkBlob(this, blobs, param->blobName(2), false);
}

bool Pooling::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty()) return false;
  const Tensor* in = inputs[0];
  if (in->h < 1 || in->w < 1 || in->c < 1) return false;
  int32_t oh, ow;
  // Rewrites the window to cover the whole input, so describe reports the real extent. This is
  // redone at each prepare and so follows a changed input size.
  if (type == "GlobalAveragePool") {
    kernelW = in->w;
    kernelH = in->h;
    padLeft = padRight = padTop = padBottom = 0;
    strideW = strideH = 1;
    dilationW = dilationH = 1;
    oh = ow = 1;
  } else {
    oh = windowExtent(in->h, padTop, padBottom, kernelH, dilationH, strideH);
    ow = windowExtent(in->w, padLeft, padRight, kernelW, dilationW, strideW);
    if (oh < 1 || ow < 1) return false;
  }
  Tensor* out = outputs[0];
  out->n = 1;
  out->h = oh;
  out->w = ow;
  out->c = in->c;
  out->layout = in->layout;
  return true;
}

std::string Pooling::describe() const { return windowDescription(*this, kernelH, kernelW, strideH, strideW); }

// ---------------------------------------------------------------- Gemm

Gemm::Gemm(const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  if (!param) return;
  type = safeText(param->type);
  name = safeText(param->name);
  alpha = param->floatAt(80);
  beta = param->floatAt(84);
  transA = param->intAt(16);
  transB = param->intAt(20);
  const int32_t weightCount = countWeightNames(param, weights);
  if (weightCount >= 1) weight = findWeight(weights, param->weightName(1));
  // Unlike Conv there is no shared zero bias to fall back on: bias stays null when fewer than two
  // weights are named.
  if (weightCount >= 2) bias = findWeight(weights, param->weightName(2));
  if (!blobs || param->blobCount() < 2) return;
  linkBlob(this, blobs, param->blobName(1), true);
  linkBlob(this, blobs, param->blobName(2), false);
}

bool Gemm::prepare(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !weight) return false;
  const Tensor* in = inputs[0];
  // The matrix's rows and columns are h and w in planar layout, w and c otherwise. Input and
  // weight are judged separately, as their layouts may differ.
  const bool inPlanar = in->layout == kLayoutNCHW;
  const int32_t inFirst = inPlanar ? in->h : in->w;
  const int32_t inSecond = inPlanar ? in->w : in->c;
  // kA is the row count of the input after the optional transpose, and kB below is the column
  // count of the weight after its own.
  const int32_t kA = transA ? inSecond : inFirst;
  const bool wPlanar = weight->layout == kLayoutNCHW;
  const int32_t kB = transB ? (wPlanar ? weight->h : weight->w) : (wPlanar ? weight->w : weight->c);
  int32_t length;
  // The product is kA x kB, and one of the two must be 1 so that the result is a vector. An input
  // of 1 x 128 with an untransposed 128 x 64 weight gives kA 1, kB 64 and length 64.
  if (kB == 1) {
    length = kA;
  } else if (kA == 1) {
    length = kB;
  } else {
    return false;
  }
  if (length < 1) return false;
  Tensor* out = outputs[0];
  out->n = 1;
  out->h = 1;
  // The vector lies along channels in NHWC and along width in the other layouts.
  if (in->layout == kLayoutNHWC) {
    out->w = 1;
    out->c = length;
  } else {
    out->w = length;
    out->c = 1;
  }
  out->layout = in->layout;
  return true;
}

// ---------------------------------------------------------------- GRU

GRU::GRU(const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  if (!param) return;
  type = safeText(param->type);
  name = safeText(param->name);
  hiddenSize = param->intAt(16);
  sequenceOutput = param->intAt(20);
  hardSigmoidGates = param->intAt(24);
  gruVariant = param->intAt(28);
  const int32_t weightCount = countWeightNames(param, weights);
  if (weightCount >= 1) inputWeights = findWeight(weights, param->weightName(1));
  if (weightCount >= 2) recurrentWeights = findWeight(weights, param->weightName(2));
  if (weightCount >= 3) gateBiases = findWeight(weights, param->weightName(3));
  // The sequence, output and state blobs are all needed; a record that
  // lacks one leaves the layer unlinked.
  if (!blobs || !present(param->blobName(1)) || !present(param->blobName(2)) ||
      !present(param->blobName(3))) {
    return;
  }
  // The false keeps linkBlob from setting the tensor's name; the output and state blobs below are
  // likewise linked without naming them.
  Tensor* x = linkBlob(this, blobs, param->blobName(1), true, false);
  (void)x;
  Tensor* y = &(*blobs)[param->blobName(2)];
  Tensor* s = &(*blobs)[param->blobName(3)];
  // The state blob is both second input and second output, making this layer its consumer and its
  // producer. prepare relies on this order: inputs are sequence, state; outputs are sequence,
  // state.
  inputs.push_back(s);
  s->consumers.push_back(this);
  outputs.push_back(y);
  y->producer = this;
  outputs.push_back(s);
  s->producer = this;
}

GRU::~GRU() {
  // The three buffers belong to the layer and come from allocFloats in prepare.
  alignedFree(gateBuffer);
  alignedFree(recurrentBuffer);
  alignedFree(stateBuffer);
}

bool GRU::prepare(core::RunEnv&) {
  // The size checks catch a layer the constructor left unlinked; the hiddenSize limit keeps 3 *
  // hiddenSize within 32 bits.
  if (inputs.size() < 2 || outputs.size() < 2 || hiddenSize < 1 ||
      hiddenSize > std::numeric_limits<int32_t>::max() / 3) {
    return false;
  }
  const Tensor* x = inputs[0];
  int32_t steps = 1;
  // The step count is the first extent above 1 in the order n, h, w: n 1 and h 20 give 20 steps
  // whatever w is, and all three at 1 give a single step.
  if (x->n > 1) {
    steps = x->n;
  } else if (x->h > 1) {
    steps = x->h;
  } else if (x->w > 1) {
    steps = x->w;
  }
  Tensor* y = outputs[0];
  Tensor* s = outputs[1];
  y->n = 1;
  y->h = 1;
  y->w = steps;
  y->c = hiddenSize;
  y->layout = x->layout;
  s->n = 1;
  s->h = 1;
  s->w = 1;
  s->c = hiddenSize;
  s->layout = x->layout;
  const int64_t count = 3 * static_cast<int64_t>(hiddenSize);
  // Buffers are allocated once and kept over later prepares. Their size depends on hiddenSize
  // alone, so code that changes it after the first prepare must also replace them. One that failed
  // to allocate is tried again next time.
  if (!gateBuffer) gateBuffer = allocFloats(count);
  if (!recurrentBuffer) recurrentBuffer = allocFloats(count);
  if (!stateBuffer) stateBuffer = allocFloats(count);
  return gateBuffer && recurrentBuffer && stateBuffer;
}

std::string GRU::describe() const {
  const Tensor* in = inputs.empty() ? nullptr : inputs[0];
  return std::to_string(in ? in->h : 0) + "x" + std::to_string(hiddenSize);
}

}  // namespace core

namespace simd {

Conv::Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights) : core::Conv(param, blobs, weights) {}

DeConv::DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : core::DeConv(param, blobs, weights) {}

DepthwiseConv::DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : core::DepthwiseConv(param, blobs, weights) {}


Pooling::Pooling(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : core::Pooling(param, blobs, weights) {}

Gemm::Gemm(const LayerParam* param, TensorMap* blobs, TensorMap* weights) : core::Gemm(param, blobs, weights) {}

GRU::GRU(const LayerParam* param, TensorMap* blobs, TensorMap* weights) : core::GRU(param, blobs, weights) {}

}  // namespace simd

namespace x86 {

Conv::Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights) : simd::Conv(param, blobs, weights) {}

// With a gate linked, the input values are produced band by band during the run instead of being
// read from the input blob.
bool Conv::forward(core::RunEnv& env) { return gate ? forwardGated(env) : forwardDirect(env); }

bool Conv::forwardDirect(core::RunEnv& env) {
  // The hand-written kernels are considered just for full-precision runs; a choice of None falls
  // through to the general forward.
  if (!env.halfPrecision) {
    const HandConvKernel k = handConvChoice(*this);
    if (k != HandConvKernel::None) return runHandConvKernel(*this, k);
  }
  return simd::Conv::forward(env);
}

bool Conv::forwardGated(core::RunEnv& env) {
  // The gate must be the producer of this very input, because its gatedPositions results stand in
  // for the blob's contents.
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0] || inputs[0] != gate->outputs[0]) return false;
  Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int64_t W = in->w, H = in->h, C = in->c;
  // Input and output rows must match one to one, since each band of rows is convolved alone and
  // written to the same rows of the output. That equals a whole run only if an output row depends
  // on no other input row, as with a 1x1 kernel.
  if (H <= 0 || W <= 0 || C <= 0 || out->h != H || out->w != W || out->viewOf || in->viewOf) return false;
  float* y = out->data(kLayoutNHWC);
  if (!y) return false;
  // About 32 KB of gated inputs at a time.
  int64_t rows = 8192 / (W * C);
  if (rows < 1) rows = 1;
  if (rows > H) rows = H;
  ScratchFloats buffer(rows * W * C);
  if (!buffer.ok()) return false;
  Tensor chunkIn, chunkOut;
  chunkIn.n = chunkOut.n = 1;
  chunkIn.w = chunkOut.w = static_cast<int32_t>(W);
  chunkIn.c = static_cast<int32_t>(C);
  chunkOut.c = out->c;
  chunkIn.setFloatBuffer(buffer.get(), true);
  bool ok = true;
  for (int64_t y0 = 0; y0 < H && ok; y0 += rows) {
    // The last band may be shorter: 56 rows in bands of 6 end with one of 2.
    const int64_t n = y0 + rows <= H ? rows : H - y0;
    chunkIn.h = chunkOut.h = static_cast<int32_t>(n);
    // The band's output tensor points straight into the real output at row y0, so nothing is
    // copied afterwards.
    chunkOut.setFloatBuffer(y + y0 * W * out->c, true);
    ok = gate->gatedPositions(y0 * W, n * W, buffer.get());
    if (!ok) break;
    // forwardDirect finds its tensors through the layer's links, so these are swapped for the
    // band. They are put back before ok is tested, because the band tensors are locals and must
    // not stay linked after a failure. The swap also means one layer object must not run on two
    // threads at once.
    inputs[0] = &chunkIn;
    outputs[0] = &chunkOut;
    ok = forwardDirect(env);
    inputs[0] = in;
    outputs[0] = out;
  }
  return ok;
}

int32_t handScheduledConvCount(const std::vector<Layer*>& layers) {
  int32_t count = 0;
  for (Layer* layer : layers) {
    auto* conv = dynamic_cast<Conv*>(layer);
    // The cast yields null for other layer classes and for null entries, so both are skipped.
    if (conv && conv->type == "Conv" && conv->handKernelName()) ++count;
  }
  return count;
}

const char* Conv::plannedHandKernelName() const {
  // Passes true where handKernelName passes whether a gate is linked, so both ask the same
  // question once there is one.
  const HandConvKernel k = handConvChoice(*this, true);
  return k == HandConvKernel::None ? nullptr : handConvKernelName(k);
}

bool Conv::fusesRectifier(const core::RunEnv& env) const {
  if (!env.halfPrecision && plannedHandKernelName()) {
    // Only the first in-place follower counts. When a hand kernel is planned, a follower that is
    // not a Relu activation gives false without asking the base class.
    const auto* act = inPlaceFollowers.empty() ? nullptr : dynamic_cast<const simd::Activation*>(inPlaceFollowers[0]);
    return act && act->activationType == kActivationRelu;
  }
  return simd::Conv::fusesRectifier(env);
}

const char* Conv::handKernelName() const {
  const HandConvKernel k = handConvChoice(*this, gate != nullptr);
  return k == HandConvKernel::None ? nullptr : handConvKernelName(k);
}

DeConv::DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : simd::DeConv(param, blobs, weights) {}

bool DeConv::forward(core::RunEnv& env) { return simd::DeConv::forward(env); }

DepthwiseConv::DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights)
    : simd::DepthwiseConv(param, blobs, weights) {}

bool DepthwiseConv::forward(core::RunEnv& env) {
  // The hand kernels are considered only when the weight's n equals the group count; otherwise the
  // general forward runs.
  if (!env.halfPrecision && weight && weight->n == group) {
    const HandDepthwiseKernel k = handDepthwiseChoice(*this);
    if (k != HandDepthwiseKernel::None) return runHandDepthwiseKernel(*this, k);
  }
  return simd::DepthwiseConv::forward(env);
}

const char* DepthwiseConv::handKernelName() const {
  // Applies the same weight test as forward but knows nothing of the run's precision, so it can
  // name a kernel that a half-precision run does not use.
  if (!weight || weight->n != group) return nullptr;
  const HandDepthwiseKernel k = handDepthwiseChoice(*this);
  return k == HandDepthwiseKernel::None ? nullptr : handDepthwiseKernelName(k);
}

}  // namespace x86
