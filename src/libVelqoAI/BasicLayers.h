// Activation, normalisation, elementwise and data-movement layer classes.
//
// Each operator has a core class (parameters, constructor from a layer
// record, shape rule) and a simd class (the forward computation); Sigmoid
// adds x86::Activation with its dedicated four-lane kernel. MMA and the
// matte output have no core class. Every forward checks the shapes it is
// about to read and write and returns false, writing nothing, when they do
// not fit: a failing layer never stops a run, so it must never read past a
// buffer either.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <string>

#include "Layer.h"
#include "ModelTables.h"
#include "RunEnv.h"
#include "Tensor.h"

// Kinds of activation (word +16 of an activation record).
enum ActivationType : int32_t {
  kActivationCopy = 0,  // any value not listed copies the input
  kActivationRelu = 1,
  kActivationClippedRelu = 2,
  kActivationPRelu = 3,
  kActivationTanh = 4,
  kActivationSigmoid = 5,
  kActivationLeakyRelu = 6,
};

namespace core {

class Activation : public virtual Layer {
 public:
  Activation(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t activationType = 0;
  float cap = 0.f;    // clipped ReLU bound (word +80)
  float slope = 0.f;  // LeakyRelu slope (the same word +80)
  Tensor* slopes = nullptr;  // PReLU per-channel slopes
};

class Batchnorm : public virtual Layer {
 public:
  Batchnorm(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  float epsilon = 1e-5f;
  Tensor* runningMean = nullptr;
  Tensor* runningVar = nullptr;
  Tensor* weight = nullptr;
  Tensor* bias = nullptr;
};

class Normalize : public virtual Layer {
 public:
  Normalize(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  float mean[3] = {0.f, 0.f, 0.f};
  float scale[3] = {1.f, 1.f, 1.f};
  float fillValue = 0.f;
  int32_t outChannels = 0;
};

class Softmax : public virtual Layer {
 public:
  Softmax(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
};

// "Mul" always multiplies; "Add" and "BinaryOp" take word +16 (0 add,
// 2 multiply; other codes build and prepare, but fail the forward).
class BinaryOp : public virtual Layer {
 public:
  BinaryOp(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool isPixelwise() const override;

  int32_t opCode = 0;
};

class Concat : public virtual Layer {
 public:
  Concat(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool isPixelwise() const override;
};

class Pad : public virtual Layer {
 public:
  Pad(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t padMode = 0;  // 0 constant, 2 replicate the edge
  int32_t padLeft = 0;
  int32_t padRight = 0;
  int32_t padTop = 0;
  int32_t padBottom = 0;
  float padValue = 0.f;
};

class Resize : public virtual Layer {
 public:
  Resize(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t resizeMode = 0;  // 0 nearest, 1 bilinear
  float scaleW = 1.f;
  float scaleH = 1.f;
  bool alignCorners = false;
};

class Shuffle : public virtual Layer {
 public:
  Shuffle(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t groups = 0;
};

class ShuffleSplit2 : public virtual Layer {
 public:
  ShuffleSplit2(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  int32_t groups = 0;
};

class Split : public virtual Layer {
 public:
  Split(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
};

struct SliceRange {
  int32_t begin = -1;
  int32_t end = -1;
  int32_t step = 1;
};

class Slice : public virtual Layer {
 public:
  Slice(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;

  SliceRange ranges[4];  // n, h, w, c; the n range is never applied
};

class Reshape : public virtual Layer {
 public:
  Reshape(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool forward(core::RunEnv& env) override;

  int32_t shape[4] = {0, 0, 0, 0};  // n, h, w, c; one entry below 1 is inferred
};

class Squeeze : public virtual Layer {
 public:
  Squeeze(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool forward(core::RunEnv& env) override;
};

}  // namespace core

namespace simd {

class Activation : public core::Activation {
 public:
  Activation(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  // Applies the activation of `activationType`; false when nothing could be
  // written (a PReLU without slopes, mismatched shapes, no memory).
  bool compute();

 protected:
  // Guard of every activation forward: an in-place activation that the
  // producer's kernel has already applied only clears its flag.
  bool skipFused();
};

class Batchnorm : public core::Batchnorm {
 public:
  Batchnorm(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
  // y = x * factor[k] + offset[k] for channel k: the two vectors of
  // `channels` floats that compute() applies. False when a weight is
  // missing or cannot be read.
  bool factors(int64_t channels, float* factor, float* offset);
};

class Normalize : public core::Normalize {
 public:
  Normalize(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class Softmax : public core::Softmax {
 public:
  Softmax(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class BinaryOp : public core::BinaryOp {
 public:
  BinaryOp(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool elementwise();
  bool broadcastPosition();
  bool broadcastChannel();
  bool broadcastGeneral();
};

// out[p][k] = (channel gate[k] + spatial gate[p]) * X[p][k].
class MMA : public virtual Layer {
 public:
  MMA(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool forward(core::RunEnv& env) override;
  bool compute();
  // The channel and spatial gates of the layer's inputs (told apart by
  // their shapes), or false when they do not fit the output.
  bool gates(Tensor** channelGate, Tensor** spatialGate);
  // Writes the gated values (gc[k] + gs[p]) * x[p][k] of positions
  // first .. first + count - 1 to dst (count * C floats), as compute()
  // does without an activation. False when a buffer cannot be read.
  bool gatedPositions(int64_t first, int64_t count, float* dst);
};

class Concat : public core::Concat {
 public:
  Concat(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class Pad : public core::Pad {
 public:
  Pad(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class Resize : public core::Resize {
 public:
  Resize(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
  bool resizeNearest(float ratioW, float ratioH);
  bool resizeBilinear(float ratioW, float ratioH);
  // The batch normalisation that nearest resizing applies while copying:
  // the output's only consumer, without in-place followers, of the same
  // shape. Null when there is none.
  Batchnorm* foldableNorm() const;
  // Set by each nearest resize: it applied that normalisation (and wrote
  // the normalisation's output, which may be a slice, instead of its own).
  bool foldedNorm = false;
  // Horizontal pass of one input row (inW pixels of c channels) into
  // outW pixels of `dst`.
  static void resizeBilinearRow(const float* src, float* dst, int32_t inW, int32_t outW, int32_t c,
                                float ratioW);
};

class Shuffle : public core::Shuffle {
 public:
  Shuffle(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class ShuffleSplit2 : public core::ShuffleSplit2 {
 public:
  ShuffleSplit2(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class Split : public core::Split {
 public:
  Split(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

class Slice : public core::Slice {
 public:
  Slice(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool compute();
};

}  // namespace simd

namespace x86 {

// "Sigmoid": the four-lane polynomial exponential with the reciprocal
// estimate; other activation types run the simd forward.
class Activation : public simd::Activation {
 public:
  Activation(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool forward(core::RunEnv& env) override;
  bool sigmoid();
};

}  // namespace x86

namespace ref {

class Reshape : public core::Reshape {
 public:
  Reshape(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
};

class Squeeze : public core::Squeeze {
 public:
  Squeeze(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
};

}  // namespace ref

namespace matting {

// "Mattingmask": the one-channel float matte to the caller's 8-bit mask.
class Mask : public virtual Layer {
 public:
  Mask(const LayerParam* param, TensorMap* blobs, TensorMap* weights);
  bool prepare(core::RunEnv& env) override;
  bool forward(core::RunEnv& env) override;
};

}  // namespace matting

// Converts `width` x `height` matte values to bytes: trunc(x * 255) limited
// to 0..255; NaN gives 0 and +inf 255 (no out-of-range float-to-int
// conversion ever happens). False for null pointers or negative sizes.
bool maskFromFloat(const float* values, uint8_t* bytes, int32_t width, int32_t height);

// ---------------------------------------------------------------------------
// Activation fusion, shared by every kernel that applies a following
// in-place activation while it stores its results.

struct FusedActivation {
  int32_t type = 0;  // 0: none; else kActivationRelu, ClippedRelu or LeakyRelu
  float cap = 0.f;
  float slope = 0.f;
};

// Looks at the first in-place follower of `layer`. When it is an Activation
// (simd::Activation or derived) of type 1, 2 or 6 (type 1 only with
// `reluOnly`), marks it fused and returns its parameters; otherwise returns
// type 0 and marks nothing.
FusedActivation takeFusedActivation(Layer& layer, bool reluOnly = false);

inline float applyFusedActivation(const FusedActivation& act, float v) {
  switch (act.type) {
    case kActivationRelu:
      return v > 0.f ? v : 0.f;
    case kActivationClippedRelu: {
      const float t = v < act.cap ? v : act.cap;
      return t > 0.f ? t : 0.f;
    }
    case kActivationLeakyRelu:
      return (v < 0.f ? v : 0.f) * act.slope + (v > 0.f ? v : 0.f);
    default:
      return v;
  }
}

// The same on four lanes (NaN lanes may differ from the scalar form).
inline __m128 applyFusedActivation(const FusedActivation& act, __m128 v) {
  const __m128 zero = _mm_setzero_ps();
  switch (act.type) {
    case kActivationRelu:
      return _mm_max_ps(v, zero);
    case kActivationClippedRelu:
      return _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(act.cap)), zero);
    case kActivationLeakyRelu:
      return _mm_add_ps(_mm_mul_ps(_mm_min_ps(v, zero), _mm_set1_ps(act.slope)), _mm_max_ps(v, zero));
    default:
      return v;
  }
}
