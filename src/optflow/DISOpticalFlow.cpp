// The DIS optical-flow object: settings and presets, pyramid construction and
// the coarse-to-fine driver.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "image/ImageDesc.h"
#include "optflow/DISOpticalFlowImpl.h"
#include "optflow/VariationalRefinementImpl.h"

namespace OptFlowDIS {

namespace {

// Enough for pyramid levels 0 to 9; prepareBuffers asks for more when an image needs them.
constexpr int kInitialRefiners = 10;

bool isGray8Continuous(const Mat& m) {
  return !m.empty() && m.dims == 2 && m.depth() == kDepthU8 && m.channels() == 1 &&
         m.isContinuous();
}

// Clears both displacement planes at once, since the element size covers both int16 channels. An
// empty flow is left alone.
void zeroFlow(Mat& flow) {
  if (!flow.empty()) std::memset(flow.data, 0, flow.total() * flow.elemSize());
}

}  // namespace

std::shared_ptr<DISOpticalFlow> DISOpticalFlow::create(int preset) {
  std::shared_ptr<DISOpticalFlowImpl> dis = std::make_shared<DISOpticalFlowImpl>();
  // The patch size comes first because setPatchStride limits the stride to it.
  dis->setPatchSize(8);
  switch (preset) {
    case PRESET_ULTRAFAST:
      dis->setFinestScale(2);
      dis->setPatchStride(4);
      dis->setGradientDescentIterations(12);
      dis->setVariationalRefinementIterations(0);
      break;
    case PRESET_FAST:
      dis->setFinestScale(2);
      dis->setPatchStride(4);
      dis->setGradientDescentIterations(16);
      dis->setVariationalRefinementIterations(5);
      break;
    case PRESET_MEDIUM:
      dis->setFinestScale(1);
      dis->setPatchStride(3);
      dis->setGradientDescentIterations(25);
      dis->setVariationalRefinementIterations(5);
      break;
    // The constructor's values stay in force here; they equal those of PRESET_FAST.
    default:
      break;
  }
  return dis;
}

DISOpticalFlowImpl::DISOpticalFlowImpl()
    : finestScale(2),
      coarsestScale(0),
      patchSize(8),
      patchStride(4),
      gradientDescentIterations(16),
      variationalRefinementIterations(5),
      alpha(20.0f),
      gamma(10.0f),
      delta(5.0f),
      useMeanNormalization(true),
      useSpatialPropagation(true),
      borderSize(16),
      w(0),
      h(0),
      ws(0),
      hs(0) {
  ensureRefiners(kInitialRefiners);
}

DISOpticalFlowImpl::~DISOpticalFlowImpl() = default;

void DISOpticalFlowImpl::setPatchSize(int val) {
  patchSize = val < 1 ? 1 : (val > borderSize ? borderSize : val);
  // Keeps stride <= patch size, which the grid allocation in prepareBuffers relies on. With stride
  // 4, a new patch size of 3 lowers the stride to 3; a larger size later does not raise it again.
  if (patchStride > patchSize) patchStride = patchSize;
}

void DISOpticalFlowImpl::setPatchStride(int val) {
  patchStride = val < 1 ? 1 : (val > patchSize ? patchSize : val);
}

void DISOpticalFlowImpl::ensureRefiners(int n) {
  if (static_cast<int>(refiners.size()) < n) refiners.resize(static_cast<size_t>(n));
  // Fills empty slots and keeps existing refiners, so repeated calls of calc reuse them.
  for (int i = 0; i < n; ++i)
    if (!refiners[static_cast<size_t>(i)])
      refiners[static_cast<size_t>(i)] = std::make_shared<VariationalRefinementImpl>();
}

int DISOpticalFlowImpl::computeCoarsestScale(int rows, int cols, int p) {
  if (p <= 0 || rows <= 0 || cols <= 0) return -1;
  const int minSide = rows < cols ? rows : cols;
  const int maxSide = rows < cols ? cols : rows;
  const int q = minSide / p;
  if (q <= 0) return -1;
  // a is the last level at which the shorter side still holds a whole patch; b is the level at
  // which the longer side is about four patches, rounded. For 640 x 480 and p = 8, a = log2(60)
  // cut to 5 and b = log2(20) + 0.5 cut to 4, so the result is 4. b can be negative: 8 x 8 gives
  // -1.5, cut to -1, and calc then reports no motion.
  const int a = static_cast<int>(std::log(static_cast<double>(q)) / std::log(2.0));
  const int b = static_cast<int>(std::log(maxSide / (4.0 * p)) / std::log(2.0) + 0.5);
  return a < b ? a : b;
}

bool DISOpticalFlowImpl::prepareBuffers(const Mat& I0, const Mat& I1) {
  // The vectors are indexed by absolute level, so entries below finestScale exist but are not
  // filled.
  const size_t levels = static_cast<size_t>(coarsestScale) + 1;
  pyrI0.resize(levels);
  pyrI1.resize(levels);
  pyrI1Ext.resize(levels);
  pyrI0x.resize(levels);
  pyrI0y.resize(levels);
  pyrUx.resize(levels);
  pyrUy.resize(levels);
  ensureRefiners(coarsestScale + 1);

  bool ok = true;
  int rows = 0, cols = 0;
  for (int i = finestScale; i <= coarsestScale; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (i == finestScale) {
      // The finest level is made directly from the input, skipping the levels below it; each
      // coarser one halves its predecessor. Divisions drop the remainder: with f = 4, 641 columns
      // become 160.
      const int f = 1 << i;
      rows = I0.rows / f;
      cols = I0.cols / f;
      pyrI0[k].create(rows, cols);
      pyrI1[k].create(rows, cols);
      if (pyrI0[k].empty() || pyrI1[k].empty()) return false;
      downsampleArea(I0, pyrI0[k], f);
      downsampleArea(I1, pyrI1[k], f);

      // Sized once for the finest level, the largest, and reused by the coarser ones. As the
      // stride never exceeds the patch size, rows / patchStride is at least the hs that calc
      // derives: 120 rows with patch 8 and stride 4 allocate 30 and use 29.
      const int gridRows = rows / patchStride, gridCols = cols / patchStride;
      for (TypedMat<float>* m : {&sparseX, &sparseY, &patchXX, &patchYY, &patchXY, &patchX, &patchY}) {
        m->create(gridRows, gridCols);
        ok &= !m->empty();
      }
      for (TypedMat<float>* m : {&rowXX, &rowYY, &rowXY, &rowX, &rowY}) {
        m->create(rows, gridCols);
        ok &= !m->empty();
      }
      colSums.create(5, gridCols);
      ok &= !colSums.empty();
      flowPair.create(rows, cols, kTypeFlowF32);  // kept for its shape; never read
      if (!ok) return false;
    } else {
      rows = pyrI0[k - 1].rows / 2;
      cols = pyrI0[k - 1].cols / 2;
      pyrI0[k].create(rows, cols);
      pyrI1[k].create(rows, cols);
      if (pyrI0[k].empty() || pyrI1[k].empty()) return false;
      if (!downscaleLevel(pyrI0[k - 1], pyrI0[k]) || !downscaleLevel(pyrI1[k - 1], pyrI1[k]))
        return false;
    }

    // Only the second image gets a padded copy, which calc passes to the patch search;
    // densification and refinement read the unpadded level.
    padReplicate(pyrI1[k], pyrI1Ext[k], borderSize, borderSize, borderSize, borderSize);
    spatialGradient(pyrI0[k], pyrI0x[k], pyrI0y[k], 3, 4);
    pyrUx[k].create(rows, cols);
    pyrUy[k].create(rows, cols);
    if (pyrI1Ext[k].empty() || pyrI0x[k].empty() || pyrI0y[k].empty() || pyrUx[k].empty() ||
        pyrUy[k].empty())
      return false;

    // Settings are copied on each calc, so a changed setter value reaches refiners that already
    // exist.
    VariationalRefinement& ref = *refiners[k];
    ref.setAlpha(alpha);
    ref.setDelta(delta);
    ref.setGamma(gamma);
    ref.setSorIterations(5);
    ref.setFixedPointIterations(variationalRefinementIterations);
  }
  return true;
}

bool DISOpticalFlowImpl::calc(const Mat& I0, const Mat& I1, Mat& flow) {
  if (!isGray8Continuous(I0) || !isGray8Continuous(I1) || I0.rows != I1.rows ||
      I0.cols != I1.cols || I0.rows >= kImageMaxSide || I0.cols >= kImageMaxSide)
    return false;

  const int R = I1.rows, C = I1.cols;
  // A flow that already has the right shape is written in place, so a caller can reuse one buffer
  // from frame to frame.
  if (!(flow.dims == 2 && flow.rows == R && flow.cols == C && flow.type() == kTypeFlowS16 &&
        flow.data != nullptr))
    flow.create(R, C, kTypeFlowS16);
  if (flow.empty()) return false;

  coarsestScale = computeCoarsestScale(I0.rows, I0.cols, patchSize);
  if (coarsestScale < 0) {
    // Too small for one patch: no motion can be measured.
    zeroFlow(flow);
    return true;
  }
  // This changes the setting itself, so later calls also start from the lowered value until
  // setFinestScale is called.
  if (finestScale > coarsestScale) finestScale = coarsestScale;

  if (!prepareBuffers(I0, I1)) {
    // The flow may still hold the caller's previous field, so it is cleared before failure is
    // reported.
    zeroFlow(flow);
    return false;
  }

  const size_t coarsest = static_cast<size_t>(coarsestScale);
  // Only the coarsest level starts from zero motion; each finer one starts from the upscaled
  // result of the level before it.
  pyrUx[coarsest].setTo(0.0f);
  pyrUy[coarsest].setTo(0.0f);

  const int nstripes = useSpatialPropagation ? 8 : 1;
  const int passes = useSpatialPropagation ? 2 : 1;
  for (int i = coarsestScale; i >= finestScale; --i) {
    const size_t k = static_cast<size_t>(i);
    w = pyrI0[k].cols;
    h = pyrI0[k].rows;
    // Counts the patch positions that fit entirely: w = 160, patch 8 and stride 4 give 152 / 4 + 1
    // = 39. computeCoarsestScale keeps w and h at least one patch long, so the differences are not
    // negative.
    ws = (w - patchSize) / patchStride + 1;
    hs = (h - patchSize) / patchStride + 1;

    precomputeStructureTensor(patchXX, patchYY, patchXY, patchX, patchY, pyrI0x[k], pyrI0y[k]);

    // The search reads the dense flow as its starting point and writes one vector per patch.
    // Densification then overwrites that dense flow from the patch vectors, so the two cannot be
    // swapped.
    PatchInverseSearch_ParBody search(*this, nstripes, hs, sparseX, sparseY, pyrUx[k], pyrUy[k],
                                      pyrI0[k], pyrI1Ext[k], pyrI0x[k], pyrI0y[k], passes, i);
    search(0, nstripes);

    Densification_ParBody dense(*this, 1, h, pyrUx[k], pyrUy[k], sparseX, sparseY, pyrI0[k],
                                pyrI1[k]);
    dense(0, 1);

    if (variationalRefinementIterations > 0) {
      if (!refiners[k]->calcUV(pyrI0[k], pyrI1[k], pyrUx[k], pyrUy[k])) {
        zeroFlow(flow);
        return false;
      }
    }

    if (i > finestScale) {
      // Writes the starting flow of the next finer level. The factor 2 is the size ratio between
      // levels, by which a displacement in pixels grows too.
      if (!upscaleFlowLevel(w, h, pyrUx[k - 1].cols, pyrUx[k - 1].rows, 2.0f, pyrUx[k].ptr(),
                            pyrUy[k].ptr(), pyrUx[k - 1].ptr(), pyrUy[k - 1].ptr(),
                            &resizeScratch)) {
        zeroFlow(flow);
        return false;
      }
    }
  }

  const size_t f = static_cast<size_t>(finestScale);
  int16_t* outX = reinterpret_cast<int16_t*>(flow.data);
  // The y plane follows the whole x plane: for 640 x 480 it starts at element 307200.
  int16_t* outY = outX + static_cast<size_t>(R) * static_cast<size_t>(C);
  // The factor leads from the finest computed level to full size: at level 2 it is 4, since one
  // pixel there spans four in the input.
  if (!upscaleFlowToOutput(pyrUx[f].cols, pyrUx[f].rows, C, R, float(1 << finestScale),
                           pyrUx[f].ptr(), pyrUy[f].ptr(), outX, outY, &resizeScratch)) {
    zeroFlow(flow);
    return false;
  }
  return true;
}

void DISOpticalFlowImpl::collectGarbage() {
  pyrI0.clear();
  pyrI1.clear();
  pyrI1Ext.clear();
  pyrI0x.clear();
  pyrI0y.clear();
  pyrUx.clear();
  pyrUy.clear();
  flowPair.release();
  sparseX.release();
  sparseY.release();
  patchXX.release();
  patchYY.release();
  patchXY.release();
  rowXX.release();
  rowYY.release();
  rowXY.release();
  // The bounds check matters on a second call in a row, when refiners is already empty but the
  // level range is unchanged.
  for (int i = finestScale; i <= coarsestScale; ++i)
    if (i >= 0 && static_cast<size_t>(i) < refiners.size() && refiners[static_cast<size_t>(i)])
      refiners[static_cast<size_t>(i)]->collectGarbage();
  refiners.clear();  // calc makes them again when it needs them
  resizeScratch.release();
}

}  // namespace OptFlowDIS
