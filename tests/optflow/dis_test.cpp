// The DIS optical-flow object: presets and settings, pyramid, gradients,
// grid sums, patch kernels, flow resizing and the behaviour of calc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "flow_test_util.h"
#include "optflow/DISOpticalFlowImpl.h"
#include "optflow/FlowKernels.h"
#include "optflow/VariationalRefinementImpl.h"

using namespace OptFlowDIS;
using flowtest::noiseImage;

namespace {

// Unchecked downcast to the concrete class, whose public members the tests read and write
// directly. It holds only while DISOpticalFlow::create hands out DISOpticalFlowImpl objects. The
// reference owns nothing, so the shared pointer has to outlive it.
DISOpticalFlowImpl& impl(const std::shared_ptr<DISOpticalFlow>& p) {
  return *static_cast<DISOpticalFlowImpl*>(p.get());
}

// The size comes as width, height, but the callback receives row first and column second. Results
// are cut to 8 bits, so a callback has to stay within 0..255 or its values wrap.
Mat grayFrom(int width, int height, const std::function<int(int, int)>& f) {
  Mat m;
  m.create(height, width, kTypeGray8);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) m.rowData<uint8_t>(r)[c] = static_cast<uint8_t>(f(r, c));
  return m;
}

// Counts the buffers made through the default allocator; can refuse from the
// n-th request on.
class TrackingAllocator : public StdMatAllocator {
 public:
  // Every request is counted, refused ones included. The counter is mutable because the overridden
  // method is const. A refusal returns a MatBuffer object that names this allocator but for which
  // no storage was requested, so callers meet a failed allocation without an exception.
  MatBuffer* allocate(int dims, const int32_t* sizes, int type, void* data,
                      size_t* steps) const override {
    ++allocations;
    // refuseFrom is the number of requests that still succeed. With 2, requests one and two pass,
    // the third is refused because 3 > 2, and so is each later one; 0 refuses from the very first.
    // A negative value switches refusal off.
    if (refuseFrom >= 0 && allocations > refuseFrom) {
      MatBuffer* u = new MatBuffer;
      u->allocator = this;
      return u;
    }
    return StdMatAllocator::allocate(dims, sizes, type, data, steps);
  }
  mutable int allocations = 0;
  int refuseFrom = -1;
};

// Swaps the process-wide default allocator for the length of a block. The current one is saved in
// the initialiser list, before the constructor body replaces it, and the destructor restores it
// even when an ASSERT returns early. The allocator passed in must be declared before the scope, so
// that it is destroyed after it.
struct DefaultAllocatorScope {
  explicit DefaultAllocatorScope(MatAllocator* a) : saved(getDefaultAllocator()) {
    setDefaultAllocator(a);
  }
  ~DefaultAllocatorScope() { setDefaultAllocator(saved); }
  MatAllocator* saved;
};

}  // namespace

// ---------------------------------------------------------------------------
// Presets and settings

TEST(DISSettingsTest, PresetsReadBack) {
  struct Case {
    int preset, finest, stride, descent, refine;
  };
  // Presets 7 and -1 are outside the known range 0..2 and read back the same values as preset 1,
  // so an unknown preset falls back to that one instead of failing.
  const Case cases[] = {{0, 2, 4, 12, 0}, {1, 2, 4, 16, 5}, {2, 1, 3, 25, 5}, {7, 2, 4, 16, 5},
                        {-1, 2, 4, 16, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    auto dis = DISOpticalFlow::create(c.preset);
    ASSERT_TRUE(dis);
    EXPECT_EQ(dis->getFinestScale(), c.finest);
    EXPECT_EQ(dis->getPatchSize(), 8);
    EXPECT_EQ(dis->getPatchStride(), c.stride);
    EXPECT_EQ(dis->getGradientDescentIterations(), c.descent);
    EXPECT_EQ(dis->getVariationalRefinementIterations(), c.refine);
    EXPECT_TRUE(dis->getUseMeanNormalization());
    EXPECT_TRUE(dis->getUseSpatialPropagation());
    EXPECT_EQ(dis->getVariationalRefinementAlpha(), 20.0f);
    EXPECT_EQ(dis->getVariationalRefinementGamma(), 10.0f);
    EXPECT_EQ(dis->getVariationalRefinementDelta(), 5.0f);
    // The border equals the largest patch size the setter accepts, 16, so a patch of any permitted
    // size can lie wholly in the padding.
    EXPECT_EQ(impl(dis).borderSize, 16);
    EXPECT_EQ(impl(dis).refiners.size(), 10u);
  }
}

// Two kinds of setter are told apart here. Iteration counts and the refinement weights are stored
// as given, negative values included, while patch size, stride and finest scale are forced into
// their range.
TEST(DISSettingsTest, SettersStoreValuesWithinTheSafeRange) {
  auto dis = DISOpticalFlow::create(0);
  dis->setGradientDescentIterations(-3);
  EXPECT_EQ(dis->getGradientDescentIterations(), -3);
  dis->setVariationalRefinementIterations(2);
  EXPECT_EQ(dis->getVariationalRefinementIterations(), 2);
  dis->setVariationalRefinementAlpha(1.5f);
  dis->setVariationalRefinementDelta(0.25f);
  dis->setVariationalRefinementGamma(-2.0f);
  EXPECT_EQ(dis->getVariationalRefinementAlpha(), 1.5f);
  EXPECT_EQ(dis->getVariationalRefinementDelta(), 0.25f);
  EXPECT_EQ(dis->getVariationalRefinementGamma(), -2.0f);
  dis->setUseMeanNormalization(false);
  dis->setUseSpatialPropagation(false);
  EXPECT_FALSE(dis->getUseMeanNormalization());
  EXPECT_FALSE(dis->getUseSpatialPropagation());

  struct Case {
    int patch, stride;  // requested
    int wantPatch, wantStride;
  };
  // Applied in order on one object: 1 <= stride <= patch <= 16.
  const Case cases[] = {{8, 4, 8, 4},   {0, 4, 1, 1},   {-5, 9, 1, 1},  {40, 20, 16, 16},
                        {12, 0, 12, 1}, {6, 3, 6, 3},   {2, 3, 2, 2},   {16, 16, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.patch << "/" << c.stride);
    // The size goes in before the stride because the stride is bounded by the patch size. In the
    // row {40, 20} the patch becomes 16 and the stride 20 is then cut to 16; in {2, 3} the patch
    // of 2 cuts the stride of 3 to 2. A stride of 0 is raised to 1.
    dis->setPatchSize(c.patch);
    dis->setPatchStride(c.stride);
    EXPECT_EQ(dis->getPatchSize(), c.wantPatch);
    EXPECT_EQ(dis->getPatchStride(), c.wantStride);
  }
  dis->setPatchSize(16);
  dis->setPatchStride(12);
  dis->setPatchSize(5);  // lowers the stride with it
  EXPECT_EQ(dis->getPatchStride(), 5);

  // Only the lower bound is applied at this point: -4 becomes 0, but 6 is kept although few images
  // have that many levels. The upper bound depends on the image and is applied by calc.
  dis->setFinestScale(-4);
  EXPECT_EQ(dis->getFinestScale(), 0);
  dis->setFinestScale(6);
  EXPECT_EQ(dis->getFinestScale(), 6);
}

// ---------------------------------------------------------------------------
// Level count

TEST(DISPyramidTest, CoarsestScaleBySize) {
  struct Case {
    int rows, cols, patch, coarsest;
  };
  // Sizes are rows first. Both sides count: 8 x 12 gives level 0, but 8 x 11 gives none although
  // an 8 pixel patch still fits, and 7 x 100 gives none because its short side is below the patch
  // size. A negative result means that there is no usable level.
  const Case cases[] = {{224, 224, 8, 3}, {128, 128, 8, 2}, {64, 64, 8, 1},  {360, 640, 8, 4},
                        {480, 640, 8, 4}, {256, 448, 8, 4}, {8, 12, 8, 0},   {8, 11, 8, -1},
                        {7, 100, 8, -1},  {1, 1, 1, -2},    {0, 5, 8, -1},   {1080, 1920, 8, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    const int got = DISOpticalFlowImpl::computeCoarsestScale(c.rows, c.cols, c.patch);
    // For sizes without a level only the sign is part of the contract, so the -1 and -2 in the
    // table are interchangeable.
    if (c.coarsest < 0)
      EXPECT_LT(got, 0);
    else
      EXPECT_EQ(got, c.coarsest);
  }
}

TEST(DISPyramidTest, CalcLowersTheFinestScaleAndBuildsTheLevels) {
  struct Case {
    int rows, cols, finest;
    int coarsest, finestAfter;
  };
  // A finest scale above the coarsest level is pulled down to it, and the lowered value is what
  // getFinestScale reports afterwards: 224 x 224 asked for 5 has coarsest level 3 and reads back
  // 3. A scale already within range, such as 3 for 360 x 640, stays as it is.
  const Case cases[] = {{224, 224, 3, 3, 3}, {224, 224, 5, 3, 3}, {128, 128, 2, 2, 2},
                        {64, 64, 1, 1, 1},   {64, 64, 4, 1, 1},   {360, 640, 3, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " finest " << c.finest);
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(c.finest);
    const Mat a = noiseImage(c.cols, c.rows, 1), b = noiseImage(c.cols, c.rows, 2);
    Mat flow;
    ASSERT_TRUE(dis->calc(a, b, flow));
    DISOpticalFlowImpl& d = impl(dis);
    EXPECT_EQ(d.coarsestScale, c.coarsest);
    EXPECT_EQ(dis->getFinestScale(), c.finestAfter);
    // The pyramid vectors are indexed by scale, not by position from the finest level, so they
    // hold coarsest + 1 entries and those below the finest scale stay empty.
    ASSERT_EQ(d.pyrI0.size(), static_cast<size_t>(c.coarsest + 1));
    int rows = c.rows >> c.finestAfter, cols = c.cols >> c.finestAfter;
    for (int i = c.finestAfter; i <= c.coarsest; ++i) {
      const size_t k = static_cast<size_t>(i);
      EXPECT_EQ(d.pyrI0[k].rows, rows);
      EXPECT_EQ(d.pyrI0[k].cols, cols);
      // The 32 extra rows and columns are the 16 pixel border on both sides.
      EXPECT_EQ(d.pyrI1Ext[k].rows, rows + 32);
      EXPECT_EQ(d.pyrI1Ext[k].cols, cols + 32);
      EXPECT_EQ(d.pyrI0x[k].type(), kTypeS16);
      EXPECT_EQ(d.pyrUx[k].type(), kTypeF32);
      // Each coarser level takes the integer half, dropping an odd row or column. For 360 x 640
      // level 3 has 45 x 80 pixels and level 4 has 22 x 40.
      rows /= 2;
      cols /= 2;
    }
    for (int i = 0; i < c.finestAfter; ++i) EXPECT_TRUE(d.pyrI0[static_cast<size_t>(i)].empty());
    // The pipeline case: one level of 28 x 28 with a 6 x 6 grid.
    if (c.rows == 224 && c.finest == 3) {
      // 224 >> 3 = 28 pixels, and (28 - 8) / 4 + 1 = 6 patches per direction with patch size 8 and
      // stride 4.
      EXPECT_EQ(d.w, 28);
      EXPECT_EQ(d.h, 28);
      EXPECT_EQ(d.ws, 6);
      EXPECT_EQ(d.hs, 6);
    }
  }
}

TEST(DISPyramidTest, FinestLevelIsTheRoundedBlockMean) {
  const Mat a = noiseImage(100, 68, 7), b = noiseImage(100, 68, 8);
  // The finest level has to come from the full image in a single averaging step. Repeated halving
  // rounds more than once and can differ: four 2 x 2 blocks with sums 2, 2, 0, 0 halve to 1, 1, 0,
  // 0 and then to 1, while the direct mean is (4 + 8) / 16 = 0.
  for (int finest : {0, 1, 2}) {
    SCOPED_TRACE(finest);
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(finest);
    Mat flow;
    ASSERT_TRUE(dis->calc(a, b, flow));
    const DISOpticalFlowImpl& d = impl(dis);
    const int n = 1 << finest;
    const auto& L = d.pyrI0[static_cast<size_t>(finest)];
    ASSERT_EQ(L.rows, 68 / n);
    ASSERT_EQ(L.cols, 100 / n);
    for (int r = 0; r < L.rows; ++r) {
      for (int c = 0; c < L.cols; ++c) {
        int sum = 0;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) sum += a.rowData<uint8_t>(r * n + y)[c * n + x];
        // Adding half the block area before dividing rounds to nearest with ties upwards. With
        // finest scale 0 the block is one pixel, the added term is 1 / 2 = 0, and the level has to
        // equal the input.
        ASSERT_EQ(L.ptr(r)[c], (sum + n * n / 2) / (n * n)) << r << "," << c;
      }
    }
  }
}

TEST(DISPyramidTest, AreaFactorIsTwoToTheFinestScale) {
  // 64 rows x 23 columns, patch 2, finest scale 3: the finest level is
  // 8 x 2. Its factor is 8 in both directions (the widths alone would
  // suggest 23 / 2 = 11 and read past the last row).
  const Mat a = noiseImage(23, 64, 31), b = noiseImage(23, 64, 32);
  auto dis = DISOpticalFlow::create(0);
  // The small patch keeps level 3 reachable for this narrow image, since its two columns still
  // hold a patch of 2 pixels.
  dis->setPatchSize(2);
  dis->setPatchStride(1);
  dis->setFinestScale(3);
  Mat flow;
  ASSERT_TRUE(dis->calc(a, b, flow));
  const DISOpticalFlowImpl& d = impl(dis);
  // If calc had lowered the finest scale, the checks below would look at a different level, so the
  // test stops here in that case.
  ASSERT_EQ(dis->getFinestScale(), 3);
  const auto& L = d.pyrI0[3];
  ASSERT_EQ(L.rows, 8);
  // 23 / 8 leaves 2 whole blocks; source columns 16 to 22 do not enter the level. Likewise the
  // output flow still has the full 23 columns.
  ASSERT_EQ(L.cols, 2);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 2; ++c) {
      int sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += a.rowData<uint8_t>(r * 8 + y)[c * 8 + x];
      EXPECT_EQ(L.ptr(r)[c], (sum + 32) / 64);
    }
  EXPECT_EQ(flow.rows, 64);
  EXPECT_EQ(flow.cols, 23);
}

TEST(DISPyramidTest, HalvingHelpers) {
  const Mat u8 = noiseImage(37, 11, 3);
  Mat half;
  // An 11 x 37 image halves to 5 x 18: the last odd row and column are left out. The sum of four
  // pixels plus 2, shifted right by 2, rounds ties upwards, so a sum of 6 gives 2.
  average2x2U8(u8, half);
  ASSERT_EQ(half.rows, 5);
  ASSERT_EQ(half.cols, 18);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 18; ++c) {
      const uint8_t* p = u8.rowData<uint8_t>(2 * r);
      const uint8_t* q = u8.rowData<uint8_t>(2 * r + 1);
      EXPECT_EQ(half.rowData<uint8_t>(r)[c], (p[2 * c] + p[2 * c + 1] + q[2 * c] + q[2 * c + 1] + 2) >> 2);
    }
  TypedMat<float> f, fh;
  f.create(4, 6);
  for (int i = 0; i < 24; ++i) f.ptr()[i] = float(i);
  average2x2Float(f, fh);
  ASSERT_EQ(fh.rows, 2);
  ASSERT_EQ(fh.cols, 3);
  // The float version keeps the fraction: 14 * 0.25 = 3.5 here and 78 * 0.25 = 19.5 in the
  // opposite corner.
  EXPECT_FLOAT_EQ(fh.ptr(0)[0], (0 + 1 + 6 + 7) * 0.25f);
  EXPECT_FLOAT_EQ(fh.ptr(1)[2], (16 + 17 + 22 + 23) * 0.25f);

  Mat padded;
  // The four numbers are top, bottom, left and right, giving 11 + 1 + 2 = 14 rows and 37 + 3 + 4 =
  // 44 columns. Source pixel (4, 7) therefore lands at (5, 10), and the padded corners repeat the
  // nearest source corner.
  padReplicate(u8, padded, 1, 2, 3, 4);
  ASSERT_EQ(padded.rows, 14);
  ASSERT_EQ(padded.cols, 44);
  EXPECT_EQ(padded.rowData<uint8_t>(0)[0], u8.data[0]);
  EXPECT_EQ(padded.rowData<uint8_t>(13)[43], u8.rowData<uint8_t>(10)[36]);
  EXPECT_EQ(padded.rowData<uint8_t>(5)[10], u8.rowData<uint8_t>(4)[7]);

  // Planes merge and split back.
  TypedMat<float> a, b, a2, b2;
  a.create(3, 5);
  b.create(3, 5);
  for (int i = 0; i < 15; ++i) {
    a.ptr()[i] = float(i);
    b.ptr()[i] = float(-i);
  }
  Mat two;
  mergePlanes(a, b, two);
  ASSERT_EQ(two.type(), kTypeFlowF32);
  // Merged planes are interleaved as pairs, so float 7 is the second half of pair 3, which is b[3]
  // = -3.
  EXPECT_EQ(reinterpret_cast<float*>(two.data)[7], -3.0f);
  splitPlanes(two, a2, b2);
  // 60 bytes are the 15 floats of a 3 x 5 plane; the round trip has to be exact to the bit.
  EXPECT_EQ(0, std::memcmp(a2.ptr(), a.ptr(), 60));
  EXPECT_EQ(0, std::memcmp(b2.ptr(), b.ptr(), 60));
}

TEST(DISPyramidTest, AreaDownsamplingOfWideImages) {
  // Wide rows go through the column sums in chunks; every factor agrees
  // with the direct rounded block mean.
  const Mat src = noiseImage(2100, 40, 13);
  // The factors mix powers of two with 3, and large blocks with small ones. Factor 200 is taller
  // than the 40 source rows, which makes a destination of zero rows.
  for (int n : {2, 3, 4, 8, 16, 32, 200}) {
    SCOPED_TRACE(n);
    Mat dst;
    // The caller sizes the destination, and whole blocks only are counted: factor 32 gives 1 row
    // and 65 columns, leaving the last 8 rows and 20 columns unused.
    dst.create(40 / n, 2100 / n, kTypeU8);
    if (dst.rows == 0) continue;
    downsampleArea(src, dst, n);
    for (int r = 0; r < dst.rows; ++r)
      for (int c = 0; c < dst.cols; ++c) {
        int sum = 0;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) sum += src.rowData<uint8_t>(r * n + y)[c * n + x];
        ASSERT_EQ(dst.rowData<uint8_t>(r)[c], (sum + n * n / 2) / (n * n)) << r << "," << c;
      }
  }
}

TEST(DISPyramidTest, CoarserLevelsComeFromTheImageScaler) {
  // Halving an even-sized gray image with the bilinear filter takes the
  // rounded 2 x 2 mean.
  const Mat a = noiseImage(128, 96, 4);
  auto dis = DISOpticalFlow::create(0);
  dis->setFinestScale(0);
  Mat flow;
  // One image serves as both inputs because only the first image's pyramid is looked at.
  ASSERT_TRUE(dis->calc(a, a, flow));
  const DISOpticalFlowImpl& d = impl(dis);
  // The loop reads levels 0 to 2, so they have to exist. From 128 x 96 the sizes run 64 x 48 and
  // 32 x 24, with no odd row or column to drop.
  ASSERT_GE(d.coarsestScale, 2);
  for (int i = 1; i <= 2; ++i) {
    const auto& src = d.pyrI0[static_cast<size_t>(i - 1)];
    const auto& dst = d.pyrI0[static_cast<size_t>(i)];
    for (int r = 0; r < dst.rows; ++r)
      for (int c = 0; c < dst.cols; ++c) {
        // Each level is checked against the one just finer, not against the input, because
        // rounding accumulates from level to level. This differs from the finest level, which is
        // averaged straight from the image.
        const int s = src.ptr(2 * r)[2 * c] + src.ptr(2 * r)[2 * c + 1] +
                      src.ptr(2 * r + 1)[2 * c] + src.ptr(2 * r + 1)[2 * c + 1];
        ASSERT_EQ(dst.ptr(r)[c], (s + 2) >> 2);
      }
  }
}

TEST(DISPyramidTest, ExtendedSecondImageReplicatesItsEdges) {
  const Mat a = noiseImage(64, 40, 5), b = noiseImage(64, 40, 6);
  auto dis = DISOpticalFlow::create(0);
  dis->setFinestScale(0);
  Mat flow;
  ASSERT_TRUE(dis->calc(a, b, flow));
  const DISOpticalFlowImpl& d = impl(dis);
  const int B = 16;
  // Starting at level 0 is valid only because the finest scale is 0; otherwise the lower entries
  // would be empty.
  for (size_t k = 0; k < d.pyrI1.size(); ++k) {
    const auto& I = d.pyrI1[k];
    const auto& E = d.pyrI1Ext[k];
    ASSERT_EQ(E.rows, I.rows + 2 * B);
    ASSERT_EQ(E.cols, I.cols + 2 * B);
    for (int r = 0; r < E.rows; ++r)
      for (int c = 0; c < E.cols; ++c) {
        // Clamping gives the nearest image pixel for a position in the border. At level 0, with 40
        // rows, extended row 5 maps to -11 and so to row 0, and extended row 71 maps to 55 and so
        // to row 39.
        const int sr = std::min(std::max(r - B, 0), I.rows - 1);
        const int sc = std::min(std::max(c - B, 0), I.cols - 1);
        ASSERT_EQ(E.ptr(r)[c], I.ptr(sr)[sc]) << "level " << k << " at " << r << "," << c;
      }
  }
}

// ---------------------------------------------------------------------------
// Gradients and grid sums

TEST(SpatialGradientTest, ConstantColumnRampAndReferenceCases) {
  Mat dx, dy;
  const Mat flat = grayFrom(21, 7, [](int, int) { return 90; });
  spatialGradient(flat, dx, dy);
  ASSERT_EQ(dx.type(), kTypeS16);
  for (size_t i = 0; i < dx.total(); ++i) {
    EXPECT_EQ(dx.rowData<int16_t>(0)[i], 0);
    EXPECT_EQ(dy.rowData<int16_t>(0)[i], 0);
  }

  const Mat ramp = grayFrom(23, 5, [](int, int c) { return c; });
  spatialGradient(ramp, dx, dy);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 23; ++c) {
      // Inside the ramp the neighbours two columns apart differ by 2, and the row weights 1 + 2 +
      // 1 make that 8. In the first and last column the reflected neighbour is the same pixel as
      // the real one, so the difference is 0.
      EXPECT_EQ(dx.rowData<int16_t>(r)[c], (c == 0 || c == 22) ? 0 : 8) << r << "," << c;
      EXPECT_EQ(dy.rowData<int16_t>(r)[c], 0);
    }

  // Random images of several widths against the direct formula with
  // reflect-101 borders (vector body and scalar edges agree).
  auto refl = [](int i, int n) { return n == 1 ? 0 : (i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i)); };
  // Width 1 and height 1 are special for the reflection: 2 * n - 2 - i would leave the image, so
  // the helper returns index 0 and the gradient in that direction becomes 0. For width 3, index -1
  // maps to 1 and index 3 also maps to 1.
  for (int width : {1, 2, 3, 9, 10, 17, 33}) {
    for (int height : {1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << width << "x" << height);
      const Mat img = noiseImage(width, height, static_cast<uint32_t>(width * 31 + height));
      spatialGradient(img, dx, dy);
      auto I = [&](int r, int c) { return int(img.rowData<uint8_t>(refl(r, height))[refl(c, width)]); };
      int minV = 0, maxV = 0;
      for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
          const int gx = (I(r - 1, c + 1) - I(r - 1, c - 1)) + 2 * (I(r, c + 1) - I(r, c - 1)) +
                         (I(r + 1, c + 1) - I(r + 1, c - 1));
          const int gy = (I(r + 1, c - 1) + 2 * I(r + 1, c) + I(r + 1, c + 1)) -
                         (I(r - 1, c - 1) + 2 * I(r - 1, c) + I(r - 1, c + 1));
          ASSERT_EQ(dx.rowData<int16_t>(r)[c], gx) << r << "," << c;
          ASSERT_EQ(dy.rowData<int16_t>(r)[c], gy) << r << "," << c;
          minV = std::min({minV, gx, gy});
          maxV = std::max({maxV, gx, gy});
        }
      // The kernel weights on either side add up to 4, so 8-bit input cannot go past 4 * 255 =
      // 1020 in size, which fits an int16 with room to spare.
      EXPECT_GE(minV, -1020);
      EXPECT_LE(maxV, 1020);
    }
  }
  // Extreme step: the full range +-1020.
  const Mat step = grayFrom(12, 3, [](int, int c) { return c < 6 ? 0 : 255; });
  spatialGradient(step, dx, dy);
  // Column 6 sees 0 on its left and 255 on its right in all three rows, which gives 255 * (1 + 2 +
  // 1) = 1020.
  EXPECT_EQ(dx.rowData<int16_t>(1)[6], 1020);
}

TEST(StructureTensorTest, GridSumsEqualDirectPatchSums) {
  struct Case {
    int width, height, patch, stride;
  };
  const Case cases[] = {{28, 28, 8, 4}, {61, 37, 8, 3}, {40, 33, 6, 6}, {19, 23, 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " p" << c.patch << " s" << c.stride);
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(0);
    dis->setPatchSize(c.patch);
    dis->setPatchStride(c.stride);
    const Mat a = noiseImage(c.width, c.height, 9);
    Mat flow;
    ASSERT_TRUE(dis->calc(a, a, flow));
    DISOpticalFlowImpl& d = impl(dis);
    // Recompute level 0's sums.
    d.w = c.width;
    d.h = c.height;
    d.ws = (c.width - c.patch) / c.stride + 1;
    d.hs = (c.height - c.patch) / c.stride + 1;
    d.precomputeStructureTensor(d.patchXX, d.patchYY, d.patchXY, d.patchX, d.patchY, d.pyrI0x[0],
                                d.pyrI0y[0]);
    for (int is = 0; is < d.hs; ++is)
      for (int js = 0; js < d.ws; ++js) {
        double xx = 0, yy = 0, xy = 0, x = 0, y = 0;
        for (int r = 0; r < c.patch; ++r)
          for (int q = 0; q < c.patch; ++q) {
            const double gx = d.pyrI0x[0].ptr(is * c.stride + r)[js * c.stride + q];
            const double gy = d.pyrI0y[0].ptr(is * c.stride + r)[js * c.stride + q];
            xx += gx * gx;
            yy += gy * gy;
            xy += gx * gy;
            x += gx;
            y += gy;
          }
        const size_t i = static_cast<size_t>(is) * d.ws + js;
        // Running float sums: equal up to float rounding of large totals.
        EXPECT_NEAR(d.patchXX.ptr()[i], xx, 1e-4 * xx + 1.0);
        EXPECT_NEAR(d.patchYY.ptr()[i], yy, 1e-4 * yy + 1.0);
        // The tolerance follows xx instead of xy, because positive and negative products cancel
        // and xy can be close to zero while the rounding error is not.
        EXPECT_NEAR(d.patchXY.ptr()[i], xy, 1e-4 * std::fabs(xx) + 1.0);
        // Plain gradient sums compare exactly: a patch of 64 pixels reaches at most 64 * 1020 =
        // 65280, an integer that float holds exactly. Sums of squares can reach about 66.6
        // million, beyond the 2^24 up to which float holds every integer.
        EXPECT_EQ(d.patchX.ptr()[i], x);
        EXPECT_EQ(d.patchY.ptr()[i], y);
      }
  }
}

// ---------------------------------------------------------------------------
// Patch kernels

namespace {

// The four running totals over one patch: squared differences, plain differences, and differences
// weighted by the horizontal and the vertical gradient. The mean-normalised results are all
// derived from these.
struct PatchRef {
  float ssd, sum, sx, sy;
};

// The kernels' arithmetic written out pixel by pixel in row-major order.
PatchRef patchReference(const uint8_t* I0, const uint8_t* I1, const int16_t* Ix,
                        const int16_t* Iy, int s0, int s1, float w00, float w01, float w10,
                        float w11, int psz) {
  PatchRef p{0, 0, 0, 0};
  for (int r = 0; r < psz; ++r)
    for (int c = 0; c < psz; ++c) {
      // Bilinear sampling also reads the pixel to the right, the one below and the one diagonal to
      // it, so the second image must offer one row and one column more than the patch.
      const uint8_t* q = I1 + r * s1 + c;
      const float d = (((w00 * float(q[0]) + w01 * float(q[1])) + w10 * float(q[s1])) +
                       w11 * float(q[s1 + 1])) -
                      float(I0[r * s0 + c]);
      // The order of the float operations matters. The kernels are compared with ==, and float
      // addition is not associative, so another grouping or pixel order could change the last bits
      // and fail the test.
      p.ssd += d * d;
      p.sum += d;
      p.sx += float(Ix[r * s0 + c]) * d;
      p.sy += float(Iy[r * s0 + c]) * d;
    }
  return p;
}

}  // namespace

TEST(PatchKernelTest, KernelsMatchTheirDefinitionExactly) {
  std::mt19937 rng(17);
  const int s0 = 40, s1 = 72;
  // The largest patch, 16, reads 17 rows and 17 columns of the second image, which 21 rows of 72
  // bytes cover. The two strides differ so that mixing them up shows in the results.
  std::vector<uint8_t> I0(s0 * 20), I1(s1 * 21);
  std::vector<int16_t> Ix(s0 * 20), Iy(s0 * 20);
  for (auto& v : I0) v = static_cast<uint8_t>(rng());
  for (auto& v : I1) v = static_cast<uint8_t>(rng());
  // rng() % 2041 - 1020 spans exactly the range -1020..1020 that the gradient filter can produce.
  for (auto& v : Ix) v = static_cast<int16_t>(static_cast<int>(rng() % 2041) - 1020);
  for (auto& v : Iy) v = static_cast<int16_t>(static_cast<int>(rng() % 2041) - 1020);
  // Sizes that are multiples of four come first, then 5, 7 and 1, which leave a remainder for any
  // code that works on groups of pixels.
  for (int psz : {8, 4, 12, 16, 5, 7, 1}) {
    for (float fx : {0.0f, 0.25f, 0.7f}) {
      for (float fy : {0.0f, 0.5f, 0.9f}) {
        SCOPED_TRACE(testing::Message() << "psz " << psz << " frac " << fx << "," << fy);
        // The four weights add up to 1. For fx = 0.25 and fy = 0.5 they are 0.375, 0.125, 0.375
        // and 0.125.
        const float w00 = (1 - fy) * (1 - fx), w01 = (1 - fy) * fx, w10 = fy * (1 - fx), w11 = fy * fx;
        const PatchRef ref = patchReference(I0.data(), I1.data(), Ix.data(), Iy.data(), s0, s1,
                                            w00, w01, w10, w11, psz);
        const float n = float(psz) * float(psz);
        EXPECT_EQ(plainPatchSSD(I0.data(), I1.data(), s0, s1, w00, w01, w10, w11, psz), ref.ssd);
        // Subtracting sum * sum / n from the squared sum removes the mean difference between the
        // patches. For a single pixel nothing is left, since d * d - (d * d) / 1 = 0.
        EXPECT_EQ(computeSSDMeanNorm(I0.data(), I1.data(), s0, s1, w00, w01, w10, w11, psz),
                  ref.ssd - (ref.sum * ref.sum) / n);
        float dux = 0, duy = 0;
        EXPECT_EQ(processPatch(dux, duy, I0.data(), I1.data(), Ix.data(), Iy.data(), s0, s1, w00,
                               w01, w10, w11, psz),
                  ref.ssd);
        EXPECT_EQ(dux, ref.sx);
        EXPECT_EQ(duy, ref.sy);
        const float gx = 123.0f, gy = -45.0f;
        // dux and duy still hold the previous kernel's results here. The expected values do not
        // include them, so the kernel must assign its outputs and not add to them. gx and gy take
        // the place of the patch's gradient sums.
        EXPECT_EQ(processPatchMeanNorm(dux, duy, I0.data(), I1.data(), Ix.data(), Iy.data(), s0,
                                       s1, w00, w01, w10, w11, psz, gx, gy),
                  ref.ssd - (ref.sum * ref.sum) / n);
        EXPECT_EQ(dux, ref.sx - (ref.sum * gx) / n);
        EXPECT_EQ(duy, ref.sy - (ref.sum * gy) / n);
      }
    }
  }
  // A patch matched against itself at zero displacement.
  EXPECT_EQ(plainPatchSSD(I0.data(), I0.data(), s0, s0, 1, 0, 0, 0, 8), 0.0f);
  EXPECT_EQ(computeSSDMeanNorm(I0.data(), I0.data(), s0, s0, 1, 0, 0, 0, 8), 0.0f);
  // Mean normalisation ignores a brightness offset.
  std::vector<uint8_t> brighter(I0.size());
  // Halving first keeps the sum at 127 + 20 = 147 at most, so the cap of 255 is never reached and
  // each pixel differs by exactly 20. Then the squared sum is 64 * 400 = 25600, and 1280 * 1280 /
  // 64 = 25600 cancels it completely.
  for (size_t i = 0; i < I0.size(); ++i) brighter[i] = static_cast<uint8_t>(std::min(I0[i] / 2 + 20, 255));
  std::vector<uint8_t> half(I0.size());
  for (size_t i = 0; i < I0.size(); ++i) half[i] = static_cast<uint8_t>(I0[i] / 2);
  EXPECT_EQ(computeSSDMeanNorm(half.data(), brighter.data(), s0, s0, 1, 0, 0, 0, 8), 0.0f);
  EXPECT_GT(plainPatchSSD(half.data(), brighter.data(), s0, s0, 1, 0, 0, 0, 8), 0.0f);
}

// ---------------------------------------------------------------------------
// Patch search

TEST(PatchSearchTest, FindsAnIntegerShiftOnASingleLevel) {
  // One level (finest = coarsest = 0) of a smooth texture shifted by (2, 1),
  // searched from zero flow. With spatial propagation every inner patch
  // converges to the shift (good patches hand their vector on); a single
  // forward pass without it stops some descents early.
  const flowtest::Scene sc =
      flowtest::warpScene(40, 40, flowtest::Texture(3, 24, 12.0, 40.0), flowtest::translation(2, 1), 0);
  // Slot 0 holds the mean error with propagation, slot 1 the one without.
  double meanError[2];
  for (bool propagate : {true, false}) {
    SCOPED_TRACE(propagate);
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(0);
    // With propagation the iterations are shared between two passes, so 24 means 12 descent steps
    // per pass, while without it the single pass has all 24.
    dis->setGradientDescentIterations(24);
    dis->setUseSpatialPropagation(propagate);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    const DISOpticalFlowImpl& d = impl(dis);
    ASSERT_EQ(d.coarsestScale, 0);
    // (40 - 8) / 4 + 1 = 9 patches per direction.
    ASSERT_EQ(d.ws, 9);
    ASSERT_EQ(d.hs, 9);
    int close = 0, n = 0;
    double err = 0.0;
    // The outer ring of patches is skipped because its shifted positions may rely on replicated
    // border pixels. That leaves 7 * 7 = 49 patches.
    for (int is = 1; is < d.hs - 1; ++is)
      for (int js = 1; js < d.ws - 1; ++js) {
        const size_t i = static_cast<size_t>(is) * d.ws + js;
        // The vectors point from the first image to the second, so the expected value is (+2, +1).
        // This level is the full image, so no scaling is involved.
        const double e = std::hypot(d.sparseX.ptr()[i] - 2.0, d.sparseY.ptr()[i] - 1.0);
        close += e < 0.15 ? 1 : 0;
        err += e;
        ++n;
      }
    meanError[propagate ? 0 : 1] = err / n;
    if (propagate)
      EXPECT_EQ(close, n);
    else
      EXPECT_GE(close, 3);
  }
  EXPECT_LT(meanError[0], 0.5 * meanError[1]);
}

namespace {

// Mean-normalised distance of the patch at pixel (i, j) of a level for the
// vector (u, v): the second image sampled bilinearly, with the sample
// position clamped to the level's extended image.
float patchDistance(const DISOpticalFlowImpl& d, int level, int i, int j, float u, float v) {
  const int B = d.borderSize, psz = d.patchSize;
  // The limits let a patch lie almost entirely in the border, but keep its extra interpolation row
  // and column inside the extended image. With 8 rows, patch 8 and border 16, y stays within
  // 9..23, and the last row read is 23 + 8 = 31 of 0..39. Pixel (0, 0) with zero flow sits at (16,
  // 16).
  const Mat& I0 = d.pyrI0[level];
  const Mat& I1Ext = d.pyrI1Ext[level];
  const float lower = float(B - psz) + 1.0f;
  const float y = std::min(std::max(float(i) + v + float(B), lower), float(I0.rows + B) - 1.0f);
  const float x = std::min(std::max(float(j) + u + float(B), lower), float(I0.cols + B) - 1.0f);
  const float dx = x - std::floor(x), dy = y - std::floor(y);
  // The column counts serve as strides, which requires both level images to be stored without gaps
  // between rows.
  return computeSSDMeanNorm(I0.rowData<uint8_t>(i) + j, I1Ext.rowData<uint8_t>(int(y)) + int(x),
                            I0.cols, I1Ext.cols, (1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx),
                            dy * dx, psz);
}

}  // namespace

TEST(PatchSearchTest, StepThatDoesNotLowerTheDistanceIsAppliedAndEndsTheDescent) {
  // One level of 12 x 8 pixels holds two patches; they are searched from
  // zero flow without propagation, with 1, 2 and 3 descent iterations. The
  // right-hand patch of this texture, moved by (3, 0.75), starts in a basin
  // that its first step climbs out of. The second iteration measures that
  // worse distance: its step is still applied (and kept, being within the
  // patch size of the start), and the descent stops there.
  const flowtest::Scene sc = flowtest::warpScene(12, 8, flowtest::Texture(362, 8, 5.0, 20.0),
                                                 flowtest::translation(3.0, 0.75), 0);
  // Indexed by the number of iterations, 1 to 3; slot 0 is unused.
  float u[4] = {}, v[4] = {};
  float firstDistances[2] = {};
  for (int iterations = 1; iterations <= 3; ++iterations) {
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(0);
    dis->setUseSpatialPropagation(false);
    dis->setGradientDescentIterations(iterations);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    const DISOpticalFlowImpl& d = impl(dis);
    ASSERT_EQ(d.ws * d.hs, 2);
    // Index 1 is the right-hand patch, whose left edge is at column 4, matching the (0, 4) handed
    // to patchDistance below.
    u[iterations] = d.sparseX.ptr()[1];
    v[iterations] = d.sparseY.ptr()[1];
    // Both distances are taken from the run with one iteration, where the stored vector is exactly
    // the result of the first step: slot 0 at the zero start, slot 1 after that step.
    if (iterations == 1) {
      firstDistances[0] = patchDistance(d, 0, 0, 4, 0.0f, 0.0f);
      firstDistances[1] = patchDistance(d, 0, 0, 4, u[1], v[1]);
    }
  }
  // This checks the scene, not the search. If a change to the texture made the first step an
  // improvement, the remaining expectations would no longer exercise the intended case.
  ASSERT_GE(firstDistances[1], firstDistances[0]) << "the fixture's first step must not lower the distance";
  EXPECT_TRUE(u[2] != u[1] || v[2] != v[1]) << "the second step was not applied";
  EXPECT_LE(std::hypot(u[2], v[2]), 8.0f);
  // A third permitted iteration changes nothing, which shows that the descent ended after the
  // second one.
  EXPECT_EQ(u[3], u[2]);
  EXPECT_EQ(v[3], v[2]);
}

TEST(PatchSearchTest, WithoutDescentOnlyCandidatesDecide) {
  // One descent iteration over two passes gives no descent step at all: on
  // a single level every patch keeps the zero flow it starts with.
  const flowtest::Scene sc =
      flowtest::warpScene(40, 40, flowtest::Texture(3), flowtest::translation(2, 1), 0);
  auto dis = DISOpticalFlow::create(0);
  dis->setFinestScale(0);
  // The count is split over the two passes of spatial propagation, and 1 / 2 is 0 in integer
  // division.
  dis->setGradientDescentIterations(1);
  Mat flow;
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  const DISOpticalFlowImpl& d = impl(dis);
  ASSERT_EQ(d.coarsestScale, 0);
  for (int i = 0; i < d.ws * d.hs; ++i) {
    EXPECT_EQ(d.sparseX.ptr()[i], 0.0f);
    EXPECT_EQ(d.sparseY.ptr()[i], 0.0f);
  }
  const int16_t* f = reinterpret_cast<const int16_t*>(flow.data);
  // The output holds two int16 values per pixel, hence twice the pixel count.
  EXPECT_EQ(std::count(f, f + 2 * flow.total(), int16_t{0}), static_cast<std::ptrdiff_t>(2 * flow.total()));
}

TEST(PatchSearchTest, UniformImagesKeepZeroFlow) {
  // The two images are flat but differ in brightness by 63. With no gradient there is nothing to
  // steer a step, and the brightness gap alone must not create motion, neither in the search nor
  // in the refinement that preset 1 switches on.
  const Mat a = grayFrom(64, 48, [](int, int) { return 77; });
  const Mat b = grayFrom(64, 48, [](int, int) { return 140; });
  auto dis = DISOpticalFlow::create(1);
  Mat flow;
  ASSERT_TRUE(dis->calc(a, b, flow));
  const int16_t* f = reinterpret_cast<const int16_t*>(flow.data);
  EXPECT_EQ(std::count(f, f + 2 * flow.total(), int16_t{0}), static_cast<std::ptrdiff_t>(2 * flow.total()));
}

// ---------------------------------------------------------------------------
// Densification

TEST(DensificationTest, WeightsPatchesByTheirPhotometricFit) {
  // A 12 x 12 level, patch 8, stride 4: a 2 x 2 grid. Identical images, so a
  // zero vector fits perfectly (weight 1) while a patch with a large vector
  // lands on other pixels and fits badly.
  auto dis = DISOpticalFlow::create(0);
  DISOpticalFlowImpl& d = impl(dis);
  const Mat img = noiseImage(12, 12, 12);
  // No calc has run on this object, so the level and grid sizes that the densification reads are
  // filled in by hand.
  d.w = d.h = 12;
  d.ws = d.hs = 2;
  TypedMat<float> sx, sy, ux, uy;
  sx.create(2, 2);
  sy.create(2, 2);
  ux.create(12, 12);
  uy.create(12, 12);
  const float sparse[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::memcpy(sx.ptr(), sparse, sizeof(sparse));
  std::memcpy(sy.ptr(), sparse, sizeof(sparse));
  // The work is split into a single stripe of 12 rows, and the call operator is given the stripe
  // range 0 to 1, so one call fills the entire level.
  DISOpticalFlowImpl::Densification_ParBody(d, 1, 12, ux, uy, sx, sy, img, img)(0, 1);
  for (int i = 0; i < 144; ++i) {
    ASSERT_EQ(ux.ptr()[i], 0.0f);
    ASSERT_EQ(uy.ptr()[i], 0.0f);
  }

  // The right column of patches carries (3, 0): pixels seen only by the
  // left column keep 0, pixels seen only by the right column take 3, and
  // pixels covered by both blend them by their fit, which favours the
  // perfectly fitting zero vector on a noise image.
  sx.ptr()[1] = 3.0f;
  // Entries 1 and 3 of the row-major 2 x 2 grid form its right column.
  sx.ptr()[3] = 3.0f;
  DISOpticalFlowImpl::Densification_ParBody(d, 1, 12, ux, uy, sx, sy, img, img)(0, 1);
  double middle = 0.0;
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c) {
      const float v = ux.ptr(r)[c];
      // The left patches cover columns 0 to 7 and the right ones 4 to 11, so only columns 4 to 7
      // blend the two vectors. The weight has no influence where one vector is alone, since it
      // cancels in the division.
      if (c < 4) {
        EXPECT_EQ(v, 0.0f) << r << "," << c;
      } else if (c >= 8) {
        EXPECT_FLOAT_EQ(v, 3.0f) << r << "," << c;
      } else {
        EXPECT_GE(v, 0.0f);
        // Equal weights would give (0 + 3) / 2 = 1.5. If the moved pixel differs by 29, its weight
        // is 1 / 29 and the blend falls to 3 / 30 = 0.1.
        EXPECT_LE(v, 1.5f);  // the zero vectors weigh at least as much
        middle += v;
      }
      EXPECT_EQ(uy.ptr(r)[c], 0.0f);
    }
  // 48 is the number of pixels in the blended strip, 12 rows by 4 columns.
  EXPECT_LT(middle / 48.0, 0.5);
}

TEST(DensificationTest, EqualsThePerPixelDefinitionExactly) {
  // The per-pixel rule written out directly: the patches covering (r, c) in
  // grid order, each weighted by 1 / max(1, |I1(bilinear at the moved
  // position) - I0(r, c)|).
  struct Case {
    int w, h, patch, stride;
  };
  // Several sizes leave pixels beyond the last patch. At 13 columns, patches start at 0 and 4 and
  // end at column 11, so column 12 is left over; at 19 x 9 with patch and stride 5, columns 15 to
  // 18 and rows 5 to 8 are.
  const Case cases[] = {{12, 12, 8, 4}, {13, 14, 8, 4}, {23, 17, 8, 3}, {40, 21, 8, 3},
                        {31, 19, 6, 2}, {19, 9, 5, 5}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> flowDist(-6.0f, 6.0f);
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.w << "x" << cs.h << " p" << cs.patch << " s" << cs.stride);
    auto dis = DISOpticalFlow::create(0);
    dis->setPatchSize(cs.patch);
    dis->setPatchStride(cs.stride);
    DISOpticalFlowImpl& d = impl(dis);
    d.w = cs.w;
    d.h = cs.h;
    d.ws = (cs.w - cs.patch) / cs.stride + 1;
    d.hs = (cs.h - cs.patch) / cs.stride + 1;
    const Mat I0 = noiseImage(cs.w, cs.h, 21), I1 = noiseImage(cs.w, cs.h, 22);
    TypedMat<float> sx, sy, ux, uy;
    sx.create(d.hs, d.ws);
    sy.create(d.hs, d.ws);
    ux.create(cs.h, cs.w);
    uy.create(cs.h, cs.w);
    for (size_t i = 0; i < sx.total(); ++i) {
      sx.ptr()[i] = flowDist(rng);
      sy.ptr()[i] = flowDist(rng);
    }
    DISOpticalFlowImpl::Densification_ParBody(d, 1, cs.h, ux, uy, sx, sy, I0, I1)(0, 1);
    for (int r = 0; r < cs.h; ++r)
      for (int c = 0; c < cs.w; ++c) {
        float sumX = 0, sumY = 0, sumC = 0;
        for (int is = 0; is < d.hs; ++is)
          for (int js = 0; js < d.ws; ++js) {
            const int pr = is * cs.stride, pc = js * cs.stride;
            // Covering patches; pixels past the last patch use the last one.
            const bool rowIn = (r >= pr && r < pr + cs.patch) || (is == d.hs - 1 && r >= pr + cs.patch);
            // For the last patch of a row or column the range is open-ended, so each pixel has at
            // least one patch and sumC below cannot be zero.
            const bool colIn = (c >= pc && c < pc + cs.patch) || (js == d.ws - 1 && c >= pc + cs.patch);
            if (!rowIn || !colIn) continue;
            const float u = sx.ptr(is)[js], v = sy.ptr(is)[js];
            float x = float(c) + u, y = float(r) + v;
            // Stopping 0.001 short of the last column keeps the right neighbour inside the image:
            // for width 12, x is at most about 10.999, so xl = 10 and xu = 11. The same holds for
            // the rows.
            x = std::min(std::max(x, 0.0f), float(cs.w) - 1.0f - 0.001f);
            y = std::min(std::max(y, 0.0f), float(cs.h) - 1.0f - 0.001f);
            const int xl = int(x), yl = int(y), xu = xl + 1, yu = yl + 1;
            const float diff =
                (((float(I1.rowData<uint8_t>(yu)[xu]) * ((x - float(xl)) * (y - float(yl))) +
                   float(I1.rowData<uint8_t>(yu)[xl]) * ((float(xu) - x) * (y - float(yl)))) +
                  float(I1.rowData<uint8_t>(yl)[xu]) * ((float(yu) - y) * (x - float(xl)))) +
                 float(I1.rowData<uint8_t>(yl)[xl]) * ((float(yu) - y) * (float(xu) - x))) -
                float(I0.rowData<uint8_t>(r)[c]);
            // Differences below one grey level all count as a perfect fit with weight 1, which
            // also avoids dividing by zero. A difference of 20 gives 0.05.
            const float coef = 1.0f / std::max(1.0f, std::fabs(diff));
            sumX += u * coef;
            sumY += v * coef;
            sumC += coef;
          }
        // Equality is exact, so the reference keeps the grouping of the four interpolation terms
        // and the grid order of the sums; changing either can alter the last bits.
        ASSERT_EQ(ux.ptr(r)[c], sumX / sumC) << r << "," << c;
        ASSERT_EQ(uy.ptr(r)[c], sumY / sumC) << r << "," << c;
      }
  }
}

// ---------------------------------------------------------------------------
// Flow resizing and output rounding

TEST(FlowResizeTest, ConstantFlowScalesByTheFactor) {
  for (int dw : {224, 225, 239, 17, 8}) {
    SCOPED_TRACE(dw);
    // Widths such as 225 or 17 are not multiples of the source width, so the positions do not fall
    // on a regular factor of 8. Width 8 shrinks the source to a single column.
    const int sw = std::max(1, dw / 8), sh = 5, dh = 40;
    std::vector<float> sx(static_cast<size_t>(sw) * sh, 1.25f), sy(sx.size(), -0.5f);
    std::vector<int16_t> ox(static_cast<size_t>(dw) * dh), oy(ox.size());
    // The factor 8 multiplies the vectors only: 1.25 becomes 10 and -0.5 becomes -4. Where to
    // sample follows from the four sizes.
    ASSERT_TRUE(upscaleFlowToOutput(sw, sh, dw, dh, 8.0f, sx.data(), sy.data(), ox.data(), oy.data()));
    for (size_t i = 0; i < ox.size(); ++i) {
      ASSERT_EQ(ox[i], 10);
      ASSERT_EQ(oy[i], -4);
    }
    std::vector<float> fx(ox.size()), fy(ox.size());
    // Here the sizes still differ by about 8 while the vectors are multiplied by 2, so a resize
    // that derived one from the other would fail.
    ASSERT_TRUE(upscaleFlowLevel(sw, sh, dw, dh, 2.0f, sx.data(), sy.data(), fx.data(), fy.data()));
    for (size_t i = 0; i < fx.size(); ++i) {
      ASSERT_FLOAT_EQ(fx[i], 2.5f);
      ASSERT_FLOAT_EQ(fy[i], -1.0f);
    }
  }
  // A source without columns is turned down before any of the null pointers is used.
  EXPECT_FALSE(upscaleFlowLevel(0, 1, 4, 4, 2.0f, nullptr, nullptr, nullptr, nullptr));
}

TEST(FlowResizeTest, BilinearPositionsAndEdgeRows) {
  // Source 4 x 3, destination 8 x 6 (factor 2): destination x maps to
  // (x + 0.5) / 2 - 0.5; positions before 0 and at or past the last column
  // clamp; rows at or below the last source row repeat it.
  const int sw = 4, sh = 3, dw = 8, dh = 6;
  std::vector<float> sx(sw * sh), sy(sw * sh);
  for (int r = 0; r < sh; ++r)
    for (int c = 0; c < sw; ++c) {
      // One component varies only along the columns and the other only along the rows, so a
      // mistake in either axis shows up on its own.
      sx[r * sw + c] = float(c);
      sy[r * sw + c] = float(10 * r);
    }
  std::vector<float> fx(dw * dh), fy(dw * dh);
  ASSERT_TRUE(upscaleFlowLevel(sw, sh, dw, dh, 1.0f, sx.data(), sy.data(), fx.data(), fy.data()));
  auto srcPos = [](int x, int sn) {
    // Destination column 0 gives -0.25 and clamps to 0, column 1 gives 0.25, and column 7 gives
    // 3.25 and clamps to 3. Both axes share the ratio 0.5, so the same helper serves rows and
    // columns.
    const double f = (x + 0.5) * 0.5 - 0.5;
    if (f < 0) return 0.0;
    if (f >= sn - 1) return double(sn - 1);
    return f;
  };
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      EXPECT_FLOAT_EQ(fx[y * dw + x], static_cast<float>(srcPos(x, sw))) << x;
      EXPECT_FLOAT_EQ(fy[y * dw + x], static_cast<float>(10 * srcPos(y, sh))) << y;
    }
  // Single-row and single-column sources.
  std::vector<float> one(3, 2.0f), oneY(3, 1.0f);
  std::vector<int16_t> ox(6 * 4), oy(6 * 4);
  // With a single source row there is no second row to blend, so all four output rows repeat it,
  // with the vectors doubled.
  ASSERT_TRUE(upscaleFlowToOutput(3, 1, 6, 4, 2.0f, one.data(), oneY.data(), ox.data(), oy.data()));
  for (size_t i = 0; i < ox.size(); ++i) {
    EXPECT_EQ(ox[i], 4);
    EXPECT_EQ(oy[i], 2);
  }
  ASSERT_TRUE(upscaleFlowToOutput(1, 3, 4, 6, 2.0f, one.data(), oneY.data(), ox.data(), oy.data()));
  for (size_t i = 0; i < ox.size(); ++i) EXPECT_EQ(ox[i], 4);
}

TEST(FlowResizeTest, RoundingRulesAndSaturation) {
  struct Case {
    float v;
    int16_t even, halfUp;
  };
  // Ties separate the two rules: 2.5 goes to 2 or to 3, and -1.5 goes to -2 or to -1, because
  // rounding half up is floor(v + 0.5). Values beyond the int16 range stop at its ends, and NaN
  // becomes 0.
  const Case cases[] = {{0.5f, 0, 1},        {1.5f, 2, 2},         {2.5f, 2, 3},
                        {-0.5f, 0, 0},       {-1.5f, -2, -1},      {-2.5f, -2, -2},
                        {0.49f, 0, 0},       {-3.7f, -4, -4},      {40000.0f, 32767, 32767},
                        {-1e9f, -32768, -32768}, {32767.4f, 32767, 32767}, {NAN, 0, 0}};
  // Width 20: columns 0..15 take ties to even, 16..19 ties upwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(roundNearestEvenS16(c.v), c.even);
    EXPECT_EQ(roundHalfUpS16(c.v), c.halfUp);
    std::vector<float> row(20, c.v);
    // The filler 99 is not an expected result of any case, so a column that was not written is
    // noticed.
    std::vector<int16_t> out(20, 99);
    roundRowToInt16(row.data(), out.data(), 20);
    // Width 20 makes one group of 16 columns and a rest of 4. The rounding rule depends on the
    // column's place in the row, not on its value.
    for (int x = 0; x < 20; ++x) EXPECT_EQ(out[x], x < 16 ? c.even : c.halfUp) << x;
    std::vector<float> two(40, c.v);  // first row, then the second
    std::fill(out.begin(), out.end(), 99);
    // Weights 0 and 1 leave just one of two equal rows, so the blend reproduces the value and only
    // the rounding is tested.
    blendRowsToInt16(out.data(), two.data(), 20, 20, 0.0f, 1.0f);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(out[x], x < 16 ? c.even : c.halfUp) << x;
  }
  // At width 224 every column takes ties to even.
  std::vector<float> row(224, 2.5f);
  std::vector<int16_t> out(224);
  // 224 is 14 groups of 16, so no columns are left over for the other rule.
  roundRowToInt16(row.data(), out.data(), 224);
  EXPECT_EQ(std::count(out.begin(), out.end(), int16_t{2}), 224);
}

// ---------------------------------------------------------------------------
// calc

TEST(DISCalcTest, EachLevelIsRefinedWithFiveSweepsAndTheObjectsSettings) {
  // A single level (40 x 40 from finest scale 0): calc with refinement must
  // give what a refiner of its own makes of calc's unrefined flow, set up
  // with the object's alpha, delta and gamma, its iteration count and five
  // SOR sweeps.
  const flowtest::Scene sc = flowtest::warpScene(40, 40, flowtest::Texture(8, 24, 8.0, 30.0),
                                                 flowtest::translation(1.6, -0.7), 0);
  auto dis = DISOpticalFlow::create(1);
  dis->setFinestScale(0);
  dis->setVariationalRefinementAlpha(7.0f);
  dis->setVariationalRefinementDelta(3.0f);
  dis->setVariationalRefinementGamma(4.0f);
  const DISOpticalFlowImpl& d = impl(dis);
  Mat flow;
  // Switching the refinement off first exposes the flow that the search and densification produce,
  // which is the input the separate refiner needs.
  dis->setVariationalRefinementIterations(0);
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  ASSERT_EQ(d.coarsestScale, 0);
  TypedMat<float> u, v;
  // Copies are needed because the next calc writes into the same level buffers.
  d.pyrUx[0].copyTo(u);
  d.pyrUy[0].copyTo(v);

  dis->setVariationalRefinementIterations(3);
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  float moved = 0.0f;
  for (size_t i = 0; i < u.total(); ++i) moved = std::max(moved, std::fabs(d.pyrUx[0].ptr()[i] - u.ptr()[i]));
  // Without a visible change, the comparison below could succeed even if the settings never
  // reached the refiner.
  ASSERT_GT(moved, 0.05f) << "the refinement must change the flow";
  VariationalRefinementImpl own;
  own.setAlpha(7.0f);
  own.setDelta(3.0f);
  own.setGamma(4.0f);
  own.setFixedPointIterations(3);
  own.setSorIterations(5);
  // The refiner updates u and v in place, working on the level images without their border. The
  // result has to agree exactly for each pixel, so any difference in weights, iterations or sweeps
  // shows.
  ASSERT_TRUE(own.calcUV(d.pyrI0[0], d.pyrI1[0], u, v));
  size_t differ = 0;
  for (size_t i = 0; i < u.total(); ++i)
    differ += (d.pyrUx[0].ptr()[i] != u.ptr()[i] || d.pyrUy[0].ptr()[i] != v.ptr()[i]) ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << u.total() << " pixels";
}

TEST(DISCalcTest, FinerLevelStartsFromTwiceTheCoarserFlow) {
  // Levels 1 (32 x 24) and 0 (64 x 48). Without descent (0 iterations) and
  // propagation every patch keeps the vector its level starts with, and the
  // coarsest level's flow comes from the refinement alone. So level 0's
  // patches hold the coarser level's final flow enlarged to level 0's size
  // and doubled, read at each patch's centre.
  const flowtest::Scene sc = flowtest::warpScene(64, 48, flowtest::Texture(5, 24, 8.0, 30.0),
                                                 flowtest::translation(1.2, 0.9), 0);
  auto dis = DISOpticalFlow::create(1);
  dis->setFinestScale(0);
  // Zero iterations and no propagation freeze the vectors of each level at their starting values,
  // so the sparse field left after calc shows what level 0 received.
  dis->setGradientDescentIterations(0);
  dis->setUseSpatialPropagation(false);
  dis->setVariationalRefinementIterations(5);
  dis->setVariationalRefinementAlpha(1.0f);
  Mat flow;
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  const DISOpticalFlowImpl& d = impl(dis);
  ASSERT_EQ(d.coarsestScale, 1);
  // These planes belong to the coarser level and are not rewritten while level 0 is processed, so
  // they still hold its final flow after calc.
  const Mat& cx = d.pyrUx[1];
  const Mat& cy = d.pyrUy[1];
  float largest = 0.0f;
  for (size_t i = 0; i < cx.total(); ++i)
    largest = std::max(largest, std::fabs(cx.rowData<float>(0)[i]) + std::fabs(cy.rowData<float>(0)[i]));
  // If the coarser flow were zero, doubling it could not be told from ignoring it.
  ASSERT_GT(largest, 0.2f) << "the coarser level must bring some motion";

  std::vector<float> ux(64 * 48), uy(64 * 48);
  ASSERT_TRUE(upscaleFlowLevel(32, 24, 64, 48, 2.0f, cx.rowData<float>(0), cy.rowData<float>(0), ux.data(),
                               uy.data()));
  // (64 - 8) / 4 + 1 = 15 columns and (48 - 8) / 4 + 1 = 11 rows of patches.
  ASSERT_EQ(d.ws * d.hs, 15 * 11);
  for (int is = 0; is < d.hs; ++is)
    for (int js = 0; js < d.ws; ++js) {
      // Stride 4 times the grid index, plus half of the patch size 8, gives the centre. Patch row
      // 1, column 2 reads pixel (8, 12), which is element 8 * 64 + 12 = 524.
      const size_t centre = static_cast<size_t>(is * 4 + 4) * 64 + static_cast<size_t>(js * 4 + 4);
      ASSERT_EQ(d.sparseX.ptr()[is * d.ws + js], ux[centre]) << "patch " << is << ", " << js;
      ASSERT_EQ(d.sparseY.ptr()[is * d.ws + js], uy[centre]) << "patch " << is << ", " << js;
    }
}

TEST(DISCalcTest, RefusesImagesItCannotUse) {
  auto dis = DISOpticalFlow::create(0);
  const Mat good = noiseImage(64, 48, 1);
  Mat other = noiseImage(64, 40, 2);
  Mat f32;
  f32.create(48, 64, kTypeF32);
  Mat two;
  two.create(48, 64, matMakeType(kDepthU8, 2));  // two channels of uint8
  Mat view(good);            // a non-continuous view: rows 64 bytes, step 80
  // The view shares the pixels of the good image. With a step of 80 the 30 rows need 29 * 80 + 64
  // = 2384 bytes, which stays inside the 48 * 64 = 3072 that exist.
  view.stepBuf[0] = 80;
  view.rows = 30;
  Mat empty;
  Mat huge;
  // One row keeps the buffer small. The low height is not what gets it refused, since tiny images
  // such as 1 x 1 are accepted with zero flow.
  huge.create(1, 40000, kTypeGray8);
  struct Case {
    const char* name;
    const Mat* a;
    const Mat* b;
  };
  // Most rows pass the same image twice, so the refusal comes from the property named and not from
  // a difference between the two inputs.
  const Case cases[] = {{"size mismatch", &good, &other}, {"float image", &f32, &f32},
                        {"two channels", &two, &two},     {"not continuous", &view, &view},
                        {"empty", &empty, &good},         {"too wide", &huge, &huge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat flow;
    // The output starts out allocated so that a refusal which first resizes or replaces it would
    // be caught by the checks on the pointer and the row count.
    flow.create(3, 3, kTypeFlowS16);
    uint8_t* before = flow.data;
    EXPECT_FALSE(dis->calc(*c.a, *c.b, flow));
    EXPECT_EQ(flow.data, before);  // untouched
    EXPECT_EQ(flow.rows, 3);
  }
  // Gray images spelled with or without the channel nibble are accepted.
  Mat plain;
  plain.create(48, 64, kTypeU8);
  std::memcpy(plain.data, good.data, 48 * 64);
  Mat flow;
  EXPECT_TRUE(dis->calc(plain, good, flow));
  EXPECT_EQ(flow.type(), kTypeFlowS16);
}

TEST(DISCalcTest, ImagesTooSmallForAPatchGiveZeroFlow) {
  struct Case {
    int width, height;
  };
  // Such inputs count as success with an all-zero flow, unlike the refused images, so a caller
  // cannot tell them from real stillness by the return value. 11 x 8 belongs here although one
  // patch would fit, in line with the level count for that size.
  const Case cases[] = {{7, 7}, {1, 1}, {100, 6}, {11, 8}, {3, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto dis = DISOpticalFlow::create(1);
    const Mat a = noiseImage(c.width, c.height, 1), b = noiseImage(c.width, c.height, 2);
    Mat flow;
    ASSERT_TRUE(dis->calc(a, b, flow));
    EXPECT_EQ(flow.rows, c.height);
    EXPECT_EQ(flow.cols, c.width);
    EXPECT_EQ(flow.type(), kTypeFlowS16);
    const int16_t* f = reinterpret_cast<const int16_t*>(flow.data);
    EXPECT_EQ(std::count(f, f + 2 * flow.total(), int16_t{0}), static_cast<std::ptrdiff_t>(2 * flow.total()));
  }
  // The smallest size that has a level: 12 x 8 with patch 8.
  auto dis = DISOpticalFlow::create(0);
  Mat flow;
  EXPECT_TRUE(dis->calc(noiseImage(12, 8, 1), noiseImage(12, 8, 2), flow));
  EXPECT_EQ(impl(dis).coarsestScale, 0);
}

TEST(DISCalcTest, BuffersAndOutputAreStableAcrossCalls) {
  const flowtest::Scene sc =
      flowtest::warpScene(160, 120, flowtest::Texture(4), flowtest::translation(2.3, -1.1), 8);
  // The two presets differ in finest scale, stride and refinement, so the buffers of the
  // refinement are exercised as well.
  for (int preset : {0, 2}) {
    SCOPED_TRACE(preset);
    auto dis = DISOpticalFlow::create(preset);
    DISOpticalFlowImpl& d = impl(dis);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    std::vector<int16_t> first(reinterpret_cast<int16_t*>(flow.data),
                               reinterpret_cast<int16_t*>(flow.data) + 2 * flow.total());
    std::vector<const uint8_t*> bufs;
    // Levels below the finest scale are empty and have no buffer to remember, hence the start at
    // getFinestScale.
    for (size_t k = static_cast<size_t>(d.getFinestScale()); k < d.pyrI0.size(); ++k)
      for (const Mat* m : {static_cast<const Mat*>(&d.pyrI0[k]), static_cast<const Mat*>(&d.pyrI1Ext[k]),
                           static_cast<const Mat*>(&d.pyrI0x[k]), static_cast<const Mat*>(&d.pyrUx[k])})
        bufs.push_back(m->data);
    bufs.push_back(d.sparseX.data);
    bufs.push_back(d.rowXX.data);
    const uint8_t* flowData = flow.data;

    TrackingAllocator tracking;
    {
      // Only the second call runs under the counting allocator. At an unchanged size it has to
      // manage entirely with the buffers of the first call, the output field included.
      DefaultAllocatorScope scope(&tracking);
      ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    }
    EXPECT_EQ(tracking.allocations, 0);
    EXPECT_EQ(flow.data, flowData);
    // j walks the remembered pointers, so the reads here must follow exactly the order in which
    // they were stored.
    size_t j = 0;
    for (size_t k = static_cast<size_t>(d.getFinestScale()); k < d.pyrI0.size(); ++k)
      for (const Mat* m : {static_cast<const Mat*>(&d.pyrI0[k]), static_cast<const Mat*>(&d.pyrI1Ext[k]),
                           static_cast<const Mat*>(&d.pyrI0x[k]), static_cast<const Mat*>(&d.pyrUx[k])})
        EXPECT_EQ(m->data, bufs[j++]);
    EXPECT_EQ(d.sparseX.data, bufs[j++]);
    EXPECT_EQ(d.rowXX.data, bufs[j++]);
    EXPECT_EQ(0, std::memcmp(first.data(), flow.data, first.size() * sizeof(int16_t)));

    // A flow field of another size or type byte is remade at the image size.
    Mat small;
    small.create(10, 10, kTypeFlowS16);
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, small));
    EXPECT_EQ(small.rows, 120);
    EXPECT_EQ(small.cols, 160);
    EXPECT_EQ(0, std::memcmp(first.data(), small.data, first.size() * sizeof(int16_t)));
    Mat wrongType;
    // The size is already right and only the element type is wrong, so comparing the dimensions
    // alone would not be enough to trigger the rebuild.
    wrongType.create(120, 160, kTypeFlowF32);
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, wrongType));
    EXPECT_EQ(wrongType.type(), kTypeFlowS16);
  }
}

TEST(DISCalcTest, CollectGarbageThenCalcGivesTheSameFlow) {
  const flowtest::Scene sc =
      flowtest::warpScene(128, 96, flowtest::Texture(6), flowtest::translation(-3, 2), 8);
  auto dis = DISOpticalFlow::create(1);
  Mat a, b;
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, a));
  // Releases the pyramid, the sparse fields and the refiners, but the settings have to survive:
  // the next calc must rebuild all of it and reach the same flow bit for bit.
  dis->collectGarbage();
  DISOpticalFlowImpl& d = impl(dis);
  EXPECT_TRUE(d.pyrI0.empty());
  EXPECT_TRUE(d.refiners.empty());
  EXPECT_TRUE(d.sparseX.empty());
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, b));
  EXPECT_EQ(0, std::memcmp(a.data, b.data, 2 * a.total() * sizeof(int16_t)));
  dis->collectGarbage();
  dis->collectGarbage();  // twice is harmless
}

TEST(DISCalcTest, ChangingSizesBetweenCallsRebuildsThePyramid) {
  auto dis = DISOpticalFlow::create(0);
  // Width comes first. The order shrinks, grows and shrinks again, so neither leftover larger
  // buffers nor a different number of levels may influence the next result.
  const int sizes[][2] = {{224, 224}, {96, 64}, {640, 360}, {64, 64}, {224, 224}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const flowtest::Scene sc =
        flowtest::warpScene(s[0], s[1], flowtest::Texture(2), flowtest::translation(2, 1), 10);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    EXPECT_EQ(flow.cols, s[0]);
    EXPECT_EQ(flow.rows, s[1]);
    // Each result is judged against its own scene, whose motion is (2, 1). A level left over from
    // the previous size would push the average error well past a quarter of a pixel.
    EXPECT_LE(flowtest::score(sc, flow).epe, 0.25);
  }
}

TEST(DISCalcTest, RefusedAllocationsReturnFalseWithoutWritingThroughNull) {
  const flowtest::Scene sc =
      flowtest::warpScene(96, 80, flowtest::Texture(7), flowtest::translation(1, 1), 8);
  // Count the buffers one complete calc makes, then refuse each in turn.
  int total = 0;
  {
    TrackingAllocator counting;
    DefaultAllocatorScope scope(&counting);
    // The object is made inside the counted block, so buffers requested while it is being created
    // would be part of the total as well.
    auto dis = DISOpticalFlow::create(1);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    total = counting.allocations;
  }
  // A lower bound on the count, so that the loop below cannot pass by having next to nothing to
  // refuse.
  ASSERT_GT(total, 20);
  // Since refuse stays below total, each run loses at least one buffer it needs: 0 refuses all of
  // them and total - 1 only the last. That is why calc must report failure every time.
  for (int refuse = 0; refuse < total; ++refuse) {
    SCOPED_TRACE(refuse);
    TrackingAllocator failing;
    failing.refuseFrom = refuse;
    // The order of declaration counts: flow and the object are destroyed first, then the default
    // allocator is restored, and the failing allocator goes last, after the buffers that refer to
    // it.
    DefaultAllocatorScope scope(&failing);
    auto dis = DISOpticalFlow::create(1);
    Mat flow;
    EXPECT_FALSE(dis->calc(sc.I0, sc.I1, flow));
    // The output may already exist when a later request fails. In that case it has to be all zero,
    // never a partly computed flow.
    if (!flow.empty()) {
      const int16_t* f = reinterpret_cast<const int16_t*>(flow.data);
      EXPECT_EQ(std::count(f, f + 2 * flow.total(), int16_t{0}),
                static_cast<std::ptrdiff_t>(2 * flow.total()));
    }
  }
}
