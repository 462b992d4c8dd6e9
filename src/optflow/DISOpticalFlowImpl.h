// The DIS optical-flow object. Its state is public so that the component's
// tests can inspect the pyramid and the patch grid; nothing outside the
// component includes this header.
#pragma once

#include <memory>
#include <vector>

#include "optflow/DISOpticalFlow.h"
#include "optflow/FlowKernels.h"
#include "optflow/Mat.h"

namespace OptFlowDIS {

class DISOpticalFlowImpl : public DISOpticalFlow {
 public:
  DISOpticalFlowImpl();
  ~DISOpticalFlowImpl();

  bool calc(const Mat& I0, const Mat& I1, Mat& flow) override;
  void collectGarbage() override;

  int getFinestScale() const override { return finestScale; }
  void setFinestScale(int val) override { finestScale = val < 0 ? 0 : val; }
  int getPatchSize() const override { return patchSize; }
  void setPatchSize(int val) override;
  int getPatchStride() const override { return patchStride; }
  void setPatchStride(int val) override;
  int getGradientDescentIterations() const override { return gradientDescentIterations; }
  void setGradientDescentIterations(int val) override { gradientDescentIterations = val; }
  int getVariationalRefinementIterations() const override {
    return variationalRefinementIterations;
  }
  void setVariationalRefinementIterations(int val) override {
    variationalRefinementIterations = val;
  }
  float getVariationalRefinementAlpha() const override { return alpha; }
  void setVariationalRefinementAlpha(float val) override { alpha = val; }
  float getVariationalRefinementDelta() const override { return delta; }
  void setVariationalRefinementDelta(float val) override { delta = val; }
  float getVariationalRefinementGamma() const override { return gamma; }
  void setVariationalRefinementGamma(float val) override { gamma = val; }
  bool getUseMeanNormalization() const override { return useMeanNormalization; }
  void setUseMeanNormalization(bool val) override { useMeanNormalization = val; }
  bool getUseSpatialPropagation() const override { return useSpatialPropagation; }
  void setUseSpatialPropagation(bool val) override { useSpatialPropagation = val; }

  // Number of pyramid levels above level 0 for an image of rows x cols and
  // patch size p (negative: the image is too small for one patch).
  static int computeCoarsestScale(int rows, int cols, int p);

  // Builds levels finestScale .. coarsestScale of the pyramids and the work
  // matrices. Returns false when a buffer could not be allocated.
  bool prepareBuffers(const Mat& I0, const Mat& I1);

  // Per-patch sums of Ix*Ix, Iy*Iy, Ix*Iy, Ix, Iy over the patch grid of the
  // current level (w, h, ws, hs set).
  void precomputeStructureTensor(Mat& dst_I0xx, Mat& dst_I0yy, Mat& dst_I0xy, Mat& dst_I0x,
                                 Mat& dst_I0y, const Mat& I0x, const Mat& I0y);

  struct PatchInverseSearch_ParBody : public ParallelLoopBody1 {
    PatchInverseSearch_ParBody(DISOpticalFlowImpl& dis, int nstripes, int hs, Mat& dst_Sx,
                               Mat& dst_Sy, const Mat& src_Ux, const Mat& src_Uy,
                               const Mat& I0, const Mat& I1Ext, const Mat& I0x,
                               const Mat& I0y, int num_iter, int pyr_level);
    void operator()(int start, int end) const override;

    DISOpticalFlowImpl* owner;
    int stripeCount;
    int stripeRows;
    int gridRows;
    Mat* sparseX;
    Mat* sparseY;
    const Mat* denseX;
    const Mat* denseY;
    const Mat* level0;
    const Mat* level1Ext;
    const Mat* gradX;
    const Mat* gradY;
    int passCount;
    int level;
  };

  struct Densification_ParBody : public ParallelLoopBody1 {
    Densification_ParBody(DISOpticalFlowImpl& dis, int nstripes, int h, Mat& dst_Ux,
                          Mat& dst_Uy, const Mat& src_Sx, const Mat& src_Sy, const Mat& I0,
                          const Mat& I1);
    void operator()(int start, int end) const override;

    DISOpticalFlowImpl* owner;
    int stripeCount;
    int stripeRows;
    int levelRows;
    Mat* denseX;
    Mat* denseY;
    const Mat* sparseX;
    const Mat* sparseY;
    const Mat* level0;
    const Mat* level1;
  };

  // Settings.
  int finestScale;
  int coarsestScale;
  int patchSize;
  int patchStride;
  int gradientDescentIterations;
  int variationalRefinementIterations;
  float alpha;
  float gamma;
  float delta;
  bool useMeanNormalization;
  bool useSpatialPropagation;
  int borderSize;

  // Current level.
  int w, h;
  int ws, hs;

  std::vector<TypedMat<uint8_t>> pyrI0, pyrI1, pyrI1Ext;
  std::vector<TypedMat<int16_t>> pyrI0x, pyrI0y;
  std::vector<TypedMat<float>> pyrUx, pyrUy;

  Mat flowPair;
  TypedMat<float> sparseX, sparseY;
  TypedMat<float> patchXX, patchYY, patchXY, patchX, patchY;
  TypedMat<float> rowXX, rowYY, rowXY, rowX, rowY;
  TypedMat<float> colSums;  // running column sums of the grid pass (5 x ws)

  std::vector<std::shared_ptr<VariationalRefinement>> refiners;

  FlowResizeScratch resizeScratch;

 private:
  // Makes sure refiners[0 .. n-1] exist.
  void ensureRefiners(int n);
};

}  // namespace OptFlowDIS
