// Dense optical flow by dense inverse search (DIS): coarse-to-fine patch
// inverse search on an image pyramid, densification, optional variational
// refinement, and an int16 planar flow field as output.
//
// Everything runs on the calling thread; one object serves one thread at a
// time.
#pragma once

#include <memory>

#include "optflow/Mat.h"

namespace OptFlowDIS {

class DenseOpticalFlow {
 public:
  // Computes the flow from I0 to I1 into `flow`. Returns true when `flow`
  // holds a result.
  virtual bool calc(const Mat& I0, const Mat& I1, Mat& flow) = 0;
  // Frees the work buffers; the object stays usable.
  virtual void collectGarbage() = 0;

 protected:
  ~DenseOpticalFlow() = default;
};

// Flow field written by DISOpticalFlow::calc: a continuous matrix of the
// second image's rows x cols with type byte 34 (two int16 channels) whose
// data are not interleaved: rows*cols x displacements (row-major), then
// rows*cols y displacements. The value at (r, c) carries pixel (r, c) of the
// first image to (r + y, c + x) of the second, in whole pixels.
class DISOpticalFlow : public DenseOpticalFlow {
 public:
  enum Preset { PRESET_ULTRAFAST = 0, PRESET_FAST = 1, PRESET_MEDIUM = 2 };

  // Patch size 8 and, by preset (finest scale, stride, descent iterations,
  // refinement iterations): 0: 2, 4, 12, 0; 1: 2, 4, 16, 5; 2: 1, 3, 25, 5;
  // any other value: 2, 4, 16, 5.
  static std::shared_ptr<DISOpticalFlow> create(int preset);

  // calc(I0, I1, flow): I0 and I1 must be one-channel uint8 (type byte 1 or
  // 17), continuous, of one size, each side below 32768; otherwise it
  // returns false and leaves `flow` untouched. Images too small for one
  // patch give an all-zero flow. When a work buffer cannot be allocated the
  // flow (if it could be made) is all zero and the result is false.

  virtual int getFinestScale() const = 0;
  // Index of the finest pyramid level computed; negative values are stored
  // as 0. calc lowers it to the coarsest level when it is larger.
  virtual void setFinestScale(int val) = 0;
  virtual int getPatchSize() const = 0;
  // Stored within 1 .. 16 (the border of the second image's levels); a
  // stride above the new size is lowered to it.
  virtual void setPatchSize(int val) = 0;
  virtual int getPatchStride() const = 0;
  // Stored within 1 .. patch size.
  virtual void setPatchStride(int val) = 0;
  virtual int getGradientDescentIterations() const = 0;
  virtual void setGradientDescentIterations(int val) = 0;
  virtual int getVariationalRefinementIterations() const = 0;
  // 0 (or less) switches the refinement off.
  virtual void setVariationalRefinementIterations(int val) = 0;
  virtual float getVariationalRefinementAlpha() const = 0;
  virtual void setVariationalRefinementAlpha(float val) = 0;
  virtual float getVariationalRefinementDelta() const = 0;
  virtual void setVariationalRefinementDelta(float val) = 0;
  virtual float getVariationalRefinementGamma() const = 0;
  virtual void setVariationalRefinementGamma(float val) = 0;
  virtual bool getUseMeanNormalization() const = 0;
  virtual void setUseMeanNormalization(bool val) = 0;
  virtual bool getUseSpatialPropagation() const = 0;
  virtual void setUseSpatialPropagation(bool val) = 0;

 protected:
  ~DISOpticalFlow() = default;
};

// Variational refinement of a dense flow: brightness and gradient constancy
// with a robust smoothness term, linearised in fixed-point iterations and
// solved by red-black successive over-relaxation.
class VariationalRefinement : public DenseOpticalFlow {
 public:
  static std::shared_ptr<VariationalRefinement> create();

  // calc(I0, I1, flow): refines a two-channel float32 flow (type byte 38,
  // interleaved x, y) in place. Returns false (flow unchanged) for any other
  // flow or for images calcUV refuses.

  // Refines flow_u and flow_v (one-channel float32, the images' size) in
  // place. I0 and I1: one-channel uint8 of one size, each side at least 2.
  // Returns false, with the flow unchanged, for other input or when a work
  // buffer cannot be allocated.
  virtual bool calcUV(const Mat& I0, const Mat& I1, Mat& flow_u, Mat& flow_v) = 0;

  virtual int getFixedPointIterations() const = 0;
  virtual void setFixedPointIterations(int val) = 0;
  virtual int getSorIterations() const = 0;
  virtual void setSorIterations(int val) = 0;
  virtual float getOmega() const = 0;
  virtual void setOmega(float val) = 0;
  virtual float getAlpha() const = 0;
  virtual void setAlpha(float val) = 0;
  virtual float getDelta() const = 0;
  virtual void setDelta(float val) = 0;
  virtual float getGamma() const = 0;
  virtual void setGamma(float val) = 0;

 protected:
  ~VariationalRefinement() = default;
};

}  // namespace OptFlowDIS
