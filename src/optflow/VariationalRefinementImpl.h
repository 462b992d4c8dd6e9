// The variational refiner: red-black buffers, derivative operators and the
// fixed-point / red-black SOR solver. State is public for the component's
// tests; nothing outside the component includes this header.
#pragma once

#include <cstdint>

#include "optflow/DISOpticalFlow.h"
#include "optflow/FlowKernels.h"
#include "optflow/Mat.h"

namespace OptFlowDIS {

// Checkerboard split of a float32 image of W x H: pixel (r, c) is red when
// r + c is even. Image row r lives in buffer row r + 1; element k >= 1 of a
// colour holds the colour's (k-1)-th pixel of the row; column 0, the column
// after the last element and rows 0 and H + 1 repeat neighbouring values.
struct RedBlackBuffer {
  TypedMat<float> red;
  TypedMat<float> black;
  int red_len_even_row = 0;
  int red_len_odd_row = 0;
  int black_len_even_row = 0;
  int black_len_odd_row = 0;

  // (H + 2) x (ceil(W / 2) + 2) for both colours; false when the heap refuses.
  bool create(int width, int height);
  void release();
  bool empty() const { return red.empty() || black.empty(); }
};

void splitRedBlack(RedBlackBuffer& dst, const Mat& src);
void mergeRedBlack(Mat& dst, const RedBlackBuffer& src);
void refreshRedBlackBorders(RedBlackBuffer& buf);

// Derivatives along x / y (one-sided at the first and last column / row,
// central between, no division by 2), each followed by a split of the result.
void gradientXAndSplit(const Mat& src, Mat& dst, RedBlackBuffer& dstRB);
void gradientYAndSplit(const Mat& src, Mat& dst, RedBlackBuffer& dstRB);
// dst = ((float) I0 + warped) * 0.5, I0 uint8.
void averageImages(const Mat& I0, const Mat& warped, Mat& dst);
// dst = warped - (float) I0.
void differenceImages(const Mat& warped, const Mat& I0, Mat& dst);
// dst = src sampled bilinearly at (mapX, mapY), positions clamped to the image.
void warpBilinear(const Mat& src, const Mat& mapX, const Mat& mapY, Mat& dst);

class VariationalRefinementImpl : public VariationalRefinement {
 public:
  VariationalRefinementImpl();
  ~VariationalRefinementImpl();

  bool calc(const Mat& I0, const Mat& I1, Mat& flow) override;
  void collectGarbage() override;
  bool calcUV(const Mat& I0, const Mat& I1, Mat& flow_u, Mat& flow_v) override;

  int getFixedPointIterations() const override { return fixedPointIterations; }
  void setFixedPointIterations(int val) override { fixedPointIterations = val; }
  int getSorIterations() const override { return sorIterations; }
  void setSorIterations(int val) override { sorIterations = val; }
  float getOmega() const override { return omega; }
  void setOmega(float val) override { omega = val; }
  float getAlpha() const override { return alpha; }
  void setAlpha(float val) override { alpha = val; }
  float getDelta() const override { return delta; }
  void setDelta(float val) override { delta = val; }
  float getGamma() const override { return gamma; }
  void setGamma(float val) override { gamma = val; }

  // Builds the buffers and derivatives for one call. False when a buffer
  // could not be allocated.
  bool prepareBuffers(const Mat& I0, const Mat& I1, const Mat& flow_u, const Mat& flow_v);

  // A list of derivative or point operations run in order.
  using Op = void (*)(const Mat&, const Mat&, Mat&, RedBlackBuffer*);
  struct ParallelOp_ParBody : public ParallelLoopBody1 {
    static constexpr int kMaxOps = 4;
    ParallelOp_ParBody() = default;
    void add(Op op, const Mat* a, const Mat* b, Mat* out, RedBlackBuffer* rb);
    void operator()(int start, int end) const override;
    Op ops[kMaxOps] = {};
    const Mat* in1[kMaxOps] = {};
    const Mat* in2[kMaxOps] = {};
    Mat* outs[kMaxOps] = {};
    RedBlackBuffer* rbs[kMaxOps] = {};
    int count = 0;
  };

  struct ComputeDataTerm_ParBody : public ParallelLoopBody1 {
    ComputeDataTerm_ParBody(VariationalRefinementImpl& var, int nstripes, int h,
                            RedBlackBuffer& du, RedBlackBuffer& dv, bool red_pass);
    void operator()(int start, int end) const override;
    VariationalRefinementImpl* var;
    int nstripes, h;
    RedBlackBuffer* du;
    RedBlackBuffer* dv;
    bool red_pass;
  };

  struct ComputeSmoothnessTermHorPass_ParBody : public ParallelLoopBody1 {
    ComputeSmoothnessTermHorPass_ParBody(VariationalRefinementImpl& var, int nstripes, int h,
                                         RedBlackBuffer& flowU, RedBlackBuffer& flowV,
                                         RedBlackBuffer& estU, RedBlackBuffer& estV,
                                         bool red_pass);
    void operator()(int start, int end) const override;
    VariationalRefinementImpl* var;
    int nstripes, h;
    RedBlackBuffer* flowU;
    RedBlackBuffer* flowV;
    RedBlackBuffer* estU;
    RedBlackBuffer* estV;
    bool red_pass;
  };

  struct ComputeSmoothnessTermVertPass_ParBody : public ParallelLoopBody1 {
    ComputeSmoothnessTermVertPass_ParBody(VariationalRefinementImpl& var, int nstripes, int h,
                                          RedBlackBuffer& flowU, RedBlackBuffer& flowV,
                                          bool red_pass);
    void operator()(int start, int end) const override;
    VariationalRefinementImpl* var;
    int nstripes, h;
    RedBlackBuffer* flowU;
    RedBlackBuffer* flowV;
    bool red_pass;
  };

  struct RedBlackSOR_ParBody : public ParallelLoopBody1 {
    RedBlackSOR_ParBody(VariationalRefinementImpl& var, int nstripes, int h,
                        RedBlackBuffer& du, RedBlackBuffer& dv, bool red_pass);
    void operator()(int start, int end) const override;
    VariationalRefinementImpl* var;
    int nstripes, h;
    RedBlackBuffer* du;
    RedBlackBuffer* dv;
    bool red_pass;
  };

  int fixedPointIterations;
  int sorIterations;
  float omega;
  float alpha;
  float delta;
  float gamma;
  float zeta;
  float epsilon;

  TypedMat<float> Ix, Iy, Iz, Ixx, Ixy, Iyy, Ixz, Iyz;
  RedBlackBuffer Ix_rb, Iy_rb, Iz_rb, Ixx_rb, Ixy_rb, Iyy_rb, Ixz_rb, Iyz_rb;
  RedBlackBuffer a11, a12, a22, b1, b2;
  RedBlackBuffer smooth_weight;
  TypedMat<float> map_x, map_y;
  RedBlackBuffer estimate_u, estimate_v;  // flow of the current fixed-point iteration
  RedBlackBuffer delta_u, delta_v;        // increments being solved for
  RedBlackBuffer flow_u_rb, flow_v_rb;    // flow this call started from

  // Per-call locals kept between calls to avoid reallocation.
  TypedMat<float> I1f, warped, averaged;
};

}  // namespace OptFlowDIS
