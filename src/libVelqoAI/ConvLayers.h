// Convolution-type and matrix layer classes: Conv, DeConv (transposed
// convolution), DepthwiseConv, Pooling, Gemm and GRU.
//
// Each operator has a core class (parameters read from a layer record, blob
// and weight links, shape rule), a simd class (the forward computation:
// 4-wide SSE kernels, picked by one of two threshold tables) and, for the
// convolutions, an x86 class that will put hand-scheduled AVX+FMA kernels in
// front of the simd ones.
//
// Every kernel checks the geometry it is about to use (tensors present,
// strides and dilations of at least 1, weight and output dimensions that
// match the input, no read past the input) and returns false, writing
// nothing, when it cannot compute the layer. A specialised kernel whose own
// assumptions do not hold hands the layer to a kernel that computes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Layer.h"
#include "ModelTables.h"
#include "RunEnv.h"
#include "Tensor.h"

struct ConvGeometry;
struct DeconvGeometry;
struct PoolGeometry;

namespace core {

// The sliding window of Conv and Pooling: the ten words of their records
// (dilations below 2 read as 1).
struct WindowParams {
  int32_t kernelW = 0;
  int32_t kernelH = 0;
  int32_t padLeft = 0;
  int32_t padRight = 0;
  int32_t padTop = 0;
  int32_t padBottom = 0;
  int32_t strideW = 0;
  int32_t strideH = 0;
  int32_t dilationW = 1;
  int32_t dilationH = 1;
};

class Conv : public virtual Layer, public WindowParams {
 public:
  Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool isPixelwise() const override;
  std::string describe() const override;

  Tensor* weight = nullptr;  // (C_out, kh, kw, C_in)
  Tensor* bias = nullptr;    // C_out floats, the shared zero bias, or null
};

// "ConvTranspose": weight (C_in, kh, kw, C_out). A requested output size
// (outH, outW) derives the pads in prepare.
class DeConv : public Conv {
 public:
  DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t outH = 0;
  int32_t outW = 0;
};

class DepthwiseConv : public Conv {
 public:
  DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);

  int32_t group = 1;
};

// "MaxPool", "AveragePool", "GlobalAveragePool" (the kind comes from the type
// name). The window means what it means for Conv.
class Pooling : public virtual Layer, public WindowParams {
 public:
  Pooling(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  std::string describe() const override;
};

// "Gemm", "MatMul": a vector times a matrix.
class Gemm : public virtual Layer {
 public:
  Gemm(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  float alpha = 0.f;
  float beta = 0.f;
  int32_t transA = 0;
  int32_t transB = 0;
  Tensor* weight = nullptr;
  Tensor* bias = nullptr;
};

// "GRU": inputs (X, S), outputs (Y, S); S is the recurrent state.
class GRU : public virtual Layer {
 public:
  GRU(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  ~GRU() override;
  GRU(const GRU&) = delete;
  GRU& operator=(const GRU&) = delete;
  bool prepare(core::RunEnv& env) override;
  std::string describe() const override;

  int32_t hiddenSize = 0;
  int32_t sequenceOutput = 0;
  int32_t hardSigmoidGates = 0;
  int32_t gruVariant = 0;
  Tensor* inputWeights = nullptr;
  Tensor* recurrentWeights = nullptr;
  Tensor* gateBiases = nullptr;
  // Work buffers of 3 * hiddenSize floats each, made by prepare.
  float* gateBuffer = nullptr;
  float* recurrentBuffer = nullptr;
  float* stateBuffer = nullptr;
};

}  // namespace core

namespace simd {

class Batchnorm;
class MMA;

// Kernels of simd::Conv, as the selection tables name them.
enum class ConvKernel : int32_t {
  None = 0,  // the layer cannot be computed
  General,
  OneOutput,
  OneByOneBy4,
  OneByOneBy8,
  By4,
  By8,
  DilatedBy4,
  DilatedBy8,
  FirstLayerC3,
  FirstLayerC1,
};
const char* convKernelName(ConvKernel k);

class Conv : public core::Conv {
 public:
  Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  // The selection tables: each picks a kernel from the layer's parameters
  // and runs it. selectAvx is used when the processor has AVX and FMA (it
  // runs the same SSE kernels, with wider thresholds).
  bool selectAvx();
  bool selectSse();
  // What a table would pick (avxTable: selectAvx), without running it.
  ConvKernel kernelForTable(bool avxTable) const;
  // The kernel forward(env) runs on this processor.
  ConvKernel chosenKernel(const core::RunEnv& env) const;
  bool runKernel(ConvKernel k);

  bool forwardGeneral();
  bool forwardOneOutput();
  bool forward1x1By4();
  bool forward1x1By8();
  bool forwardBy4();
  bool forwardBy8();
  bool forwardDilatedBy4();
  bool forwardDilatedBy8();
  bool forwardFirstLayerC3();
  bool forwardFirstLayerC1();

  // Whether forward() with `env` applies a following rectifier (ReLU,
  // clipped ReLU, LeakyRelu) itself: not on the general and one-output
  // kernels, nor where a first-layer kernel hands the layer to the general
  // one.
  virtual bool fusesRectifier(const core::RunEnv& env) const;

  // Set by each kernel run: the run went through the eight-lane AVX form
  // of the kernel (on processors with AVX) rather than the 4-wide loops.
  bool eightWide = false;

 protected:
  // Column workers of the blocked kernels: output columns of one row from
  // *cursor up to limit, every tap clipped to the input.
  void columnsBy4(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
  void columnsBy8(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);

 private:
  bool blocked(int32_t block, bool dilated);
  void blockedRows(const ConvGeometry& g, int32_t block, bool dilated);
  bool firstLayer(int32_t cin);
  bool oneByOne(int32_t block);
};

enum class DeconvPath : int32_t {
  None = 0,
  General,
  Stride2,
  Stride2TwoOutputs,
  Scalar5x5,
  ByInput5x5,
  ByOutput5x5,
};
const char* deconvPathName(DeconvPath p);

class DeConv : public core::DeConv {
 public:
  DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  // Both selectors apply the same rule: the path depends on the layer only.
  bool selectAvx();
  bool selectSse();
  DeconvPath pathForLayer() const;
  bool runPath(DeconvPath p);

  bool forwardGeneral();
  bool forwardStride2();
  bool forwardStride2TwoOutputs();
  bool forward5x5Scalar();
  bool forward5x5ByInput();
  bool forward5x5ByOutput();

  // The batch normalisation that the 2x2 doubling path applies while
  // storing (the output's only consumer), or null.
  simd::Batchnorm* foldableNorm() const;
  // Set by each run of the doubling path: it applied that normalisation.
  bool foldedNorm = false;

 protected:
  void stride2Columns(const DeconvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
  void twoOutputColumns(const DeconvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);

 private:
  bool stride2(bool twoOutputs);
  bool doubling(DeconvGeometry& g);
};

enum class DepthwisePath : int32_t {
  None = 0,  // the layer cannot be computed
  DepthwiseScalar,
  Depthwise4,
  Depthwise8,
  Grouped4,
  Grouped8,
  GroupedScalar,
};
const char* depthwisePathName(DepthwisePath p);

// Depthwise (group count = output channels, one filter per channel) and
// grouped convolution. Every path applies the strides, pads and dilations;
// a layer whose group count does not divide its channel counts, or whose
// weight does not match them, is refused (false, nothing written).
class DepthwiseConv : public core::DepthwiseConv {
 public:
  DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  // The selectors (wide step 16 with AVX and FMA, 8 otherwise): depthwise
  // layers by their channel count, grouped ones by their output channels
  // per group; groups whose channel count is not a multiple of 4 take the
  // scalar grouped path.
  bool selectAvx();
  bool selectSse();
  DepthwisePath pathForTable(bool avxTable) const;
  DepthwisePath chosenPath(const core::RunEnv& env) const;
  bool runPath(DepthwisePath p);

  bool depthwiseScalar();
  bool depthwise4();
  bool depthwise8();
  bool grouped4();
  bool grouped8();
  bool groupedScalar();

 protected:
  // Column workers: output columns of row `oy` from *cursor up to `limit`,
  // every tap clipped to the input.
  void depthwise4Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
  void depthwise8Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
  void grouped4Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
  void grouped8Columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);

 private:
  bool blockedPath(int32_t block, bool grouped);
};

enum class PoolPath : int32_t {
  None = 0,
  ScalarAverage,
  ScalarMax,
  Average4,
  Average8,
  Max4,
  Max8,
  GlobalAverage4,
  GlobalAverage8,
  Max3x3s2By4,
  Max3x3s2By8,
};
const char* poolPathName(PoolPath p);

class Pooling : public core::Pooling {
 public:
  Pooling(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  bool isAverage() const;
  bool selectAverageAvx();
  bool selectMaxAvx();
  bool selectAverageSse();
  bool selectMaxSse();
  PoolPath pathForTable(bool avxTable) const;
  PoolPath chosenPath(const core::RunEnv& env) const;
  bool runPath(PoolPath p);

  bool poolScalar(bool average);
  bool average4();
  bool average8();
  bool max4();
  bool max8();
  bool globalAverage4();
  bool globalAverage8();
  bool max3x3s2By4();
  bool max3x3s2By8();

 private:
  bool blockedPool(int32_t block, bool average);
  bool globalAverage(int32_t block);
  bool max3x3s2(int32_t block);
};

// Row-vector times matrix, or matrix times column vector (the two shapes
// the engine supports): Y = alpha * (A x B) + beta * C, C the bias ("MatMul"
// records carry no factors: both are 1 for them). With both factors 1 the
// bias enters the sums as the kernels' order of additions says.
class Gemm : public core::Gemm {
 public:
  Gemm(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  // Both apply the same rule; they differ only in the order of additions
  // (runAvx: gemmRowDot4 and gemmVecMat8; runSse: gemmRowDot8 and
  // gemmVecMat16). False, nothing written, for shapes with M > 1 and N > 1
  // or tensors too small for the sizes.
  bool runAvx();
  bool runSse();

 private:
  bool run(bool avxOrder);
};

// Out[j] = bias[j] + row j . v over `rows` rows of `k` floats, in the lane
// orders of the Gemm kernels (bias null: zero).
void gemmRowDot4(const float* rows, const float* v, const float* bias, int64_t k, int64_t count, float* out);
void gemmRowDot8(const float* rows, const float* v, const float* bias, int64_t k, int64_t count, float* out);
// Out[n] = bias[n] + sum over k ascending of v[k] * B[k][n] (B: k rows of
// n floats); 8 or 16 outputs per step, the rest one at a time.
void gemmVecMat8(const float* v, const float* b, const float* bias, int64_t k, int64_t n, float* out);
void gemmVecMat16(const float* v, const float* b, const float* bias, int64_t k, int64_t n, float* out);

// Single-direction GRU over the sequence; the hidden state (second input and
// output) carries over from call to call. Gate blocks z, r, n.
class GRU : public core::GRU {
 public:
  GRU(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;

  bool runAvx(int32_t mode);  // gruMatVec4 and gruStep4
  bool runSse(int32_t mode);  // gruMatVec8 and gruStep8

  // The work buffers (3 * hiddenSize floats each).
  float* inputProjections() const { return stateBuffer; }
  float* hiddenProjections() const { return recurrentBuffer; }
  float* gateValues() const { return gateBuffer; }

 private:
  bool run(int32_t mode, bool avxOrder);
  void step(const float* x, float* h, int32_t mode, bool avxOrder);
};

// Out[j] = bias[j] + row j . x over n rows of k floats, in the two lane
// orders of the GRU kernels.
void gruMatVec4(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out);
void gruMatVec8(const float* m, const float* x, const float* bias, int64_t k, int64_t n, float* out);
// The GRU gate functions, in single precision.
float gruHardSigmoid(float v);
float gruSigmoid(float v);
// The rational tanh approximation, limited to [-1, 1].
float gruTanh(float v);

}  // namespace simd

namespace x86 {

// Offers the layer to the hand-scheduled AVX+FMA kernels first (when the
// processor has AVX and FMA and the layer meets every assumption of the
// kernel the rules pick); otherwise runs the simd kernels.
class Conv : public simd::Conv {
 public:
  Conv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  // Name of the hand-scheduled kernel this layer takes, or null.
  const char* handKernelName() const;
  // The same before the first run, when no input has its buffer yet (the
  // kernel the layer will take).
  const char* plannedHandKernelName() const;
  // The hand-scheduled kernels fuse a ReLU only.
  bool fusesRectifier(const core::RunEnv& env) const override;

  // A gating layer (MMA) whose output only this 1x1 layer reads: when set,
  // the MMA is skipped and the forward computes its gated values a few
  // input rows at a time into a small buffer, running the layer's kernel on
  // those rows (each output pixel depends on its input pixel alone).
  simd::MMA* gate = nullptr;

 private:
  bool forwardGated(core::RunEnv& env);
  bool forwardDirect(core::RunEnv& env);
};

class DeConv : public simd::DeConv {
 public:
  DeConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
};

// How many "Conv" layers of `layers` take a hand-scheduled kernel on this
// processor (their shapes must have been prepared).
int32_t handScheduledConvCount(const std::vector<Layer*>& layers);

// Offers a depthwise layer (output channels = group count) to the
// hand-scheduled AVX+FMA depthwise kernels first.
class DepthwiseConv : public simd::DepthwiseConv {
 public:
  DepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  // Name of the hand-scheduled kernel this layer takes, or null.
  const char* handKernelName() const;
};

}  // namespace x86
