// Levels of a single row or column, the sanitizer guard behind matrix
// buffers, and the acceptance radius of the patch search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "flow_test_util.h"
#include "optflow/DISOpticalFlowImpl.h"

using namespace OptFlowDIS;
using flowtest::noiseImage;

namespace {

DISOpticalFlowImpl& impl(const std::shared_ptr<DISOpticalFlow>& p) {
  return *static_cast<DISOpticalFlowImpl*>(p.get());
}

struct Size {
  int cols, rows;
};

// Test names show the size (the default printer dumps its bytes).
void PrintTo(const Size& s, std::ostream* os) { *os << s.cols << "x" << s.rows; }

class ThinImages : public testing::TestWithParam<Size> {};

// With patch size 1 a pyramid level of one row (or one column) gets patches,
// and its densification must not read a second row (column). Under the
// sanitizer build the slack behind the level's buffer is poisoned, so such a
// read fails the test there.
TEST_P(ThinImages, CalcWithPatchSizeOne) {
  const Size s = GetParam();
  for (bool propagate : {true, false}) {
    SCOPED_TRACE(propagate);
    auto dis = DISOpticalFlow::create(0);
    dis->setPatchSize(1);
    dis->setPatchStride(1);
    dis->setUseSpatialPropagation(propagate);
    const Mat a = noiseImage(s.cols, s.rows, 3), b = noiseImage(s.cols, s.rows, 4);
    Mat flow;
    ASSERT_TRUE(dis->calc(a, b, flow));
    ASSERT_EQ(flow.rows, s.rows);
    ASSERT_EQ(flow.cols, s.cols);
    // Identical images: nothing moves.
    Mat still;
    ASSERT_TRUE(dis->calc(a, a, still));
    const int16_t* f = reinterpret_cast<const int16_t*>(still.data);
    EXPECT_EQ(std::count(f, f + 2 * still.total(), int16_t{0}),
              static_cast<std::ptrdiff_t>(2 * still.total()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThinImages,
                         testing::Values(Size{64, 1}, Size{107, 1}, Size{200, 3}, Size{1, 64},
                                         Size{1, 107}, Size{3, 200}, Size{5, 1}, Size{2, 2}));

// Densification of a level of one row with patch size 1: every pixel has the
// one patch at its own column; its vector (u, v) samples the second image at
// column c + u of the only row, whatever v is.
TEST(SingleRowDensification, SamplesTheOnlyRow) {
  for (int w : {3, 8, 13}) {  // scalar only, vector only, both
    SCOPED_TRACE(w);
    auto dis = DISOpticalFlow::create(0);
    dis->setPatchSize(1);
    dis->setPatchStride(1);
    DISOpticalFlowImpl& d = impl(dis);
    d.w = w;
    d.h = 1;
    d.ws = w;
    d.hs = 1;
    const Mat I0 = noiseImage(w, 1, 8), I1 = noiseImage(w, 1, 9);
    TypedMat<float> sx, sy, ux, uy;
    sx.create(1, w);
    sy.create(1, w);
    ux.create(1, w);
    uy.create(1, w);
    for (int c = 0; c < w; ++c) {
      // Integer moves that stay left of the last column, so the sample is a
      // pixel; v points below the row.
      sx.ptr()[c] = c + 1 < w - 1 ? 1.0f : 0.0f;
      sy.ptr()[c] = 0.5f + c;
    }
    DISOpticalFlowImpl::Densification_ParBody(d, 1, 1, ux, uy, sx, sy, I0, I1)(0, 1);
    for (int c = 0; c < w; ++c) {
      const float u = sx.ptr()[c], v = sy.ptr()[c];
      const int x = c + static_cast<int>(u);
      const float diff = float(I1.data[x]) - float(I0.data[c]);
      const float coef = 1.0f / std::max(1.0f, std::fabs(diff));
      EXPECT_EQ(ux.ptr()[c], (u * coef) / coef) << c;
      EXPECT_EQ(uy.ptr()[c], (v * coef) / coef) << c;
    }
  }
}

// The same for a level of one column: the sample stays in column 0.
TEST(SingleColumnDensification, SamplesTheOnlyColumn) {
  const int h = 9;
  auto dis = DISOpticalFlow::create(0);
  dis->setPatchSize(1);
  dis->setPatchStride(1);
  DISOpticalFlowImpl& d = impl(dis);
  d.w = 1;
  d.h = h;
  d.ws = 1;
  d.hs = h;
  const Mat I0 = noiseImage(1, h, 10), I1 = noiseImage(1, h, 11);
  TypedMat<float> sx, sy, ux, uy;
  sx.create(h, 1);
  sy.create(h, 1);
  ux.create(h, 1);
  uy.create(h, 1);
  for (int r = 0; r < h; ++r) {
    sx.ptr()[r] = 2.5f;  // right of the only column: clamped to it
    sy.ptr()[r] = r + 1 < h - 1 ? 1.0f : 0.0f;
  }
  DISOpticalFlowImpl::Densification_ParBody(d, 1, h, ux, uy, sx, sy, I0, I1)(0, 1);
  for (int r = 0; r < h; ++r) {
    const float u = sx.ptr()[r], v = sy.ptr()[r];
    const int y = r + static_cast<int>(v);
    const float diff = float(I1.data[y]) - float(I0.data[r]);
    const float coef = 1.0f / std::max(1.0f, std::fabs(diff));
    EXPECT_EQ(ux.ptr()[r], (u * coef) / coef) << r;
    EXPECT_EQ(uy.ptr()[r], (v * coef) / coef) << r;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define VQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_TEST_ASAN 1
#endif
#endif

#ifdef VQ_TEST_ASAN
// The byte just past a matrix buffer is no longer silently readable.
TEST(FastMallocDeathTest, SlackIsPoisonedUnderTheSanitizer) {
  for (size_t n : {1, 63, 64, 65, 107, 200}) {
    uint8_t* p = static_cast<uint8_t*>(fastMalloc(n));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, n);  // the block itself is usable
    volatile uint8_t* past = p + n;
    EXPECT_DEATH((void)*past, "use-after-poison") << n;
    fastFree(p);
  }
}
#endif

// Without propagation every patch starts from the zero vector the (single)
// level brings, and a descent result farther than the patch size from it is
// discarded. On a smooth texture shifted by 4 pixels the descent converges
// within the patch size and is kept everywhere; shifted by 12 or 20 pixels (beyond the patch size
// of 8) the descents that run away are dropped, so a share of the patches
// keeps exactly zero and no vector is longer than the patch size.
TEST(PatchAcceptance, DescentResultsBeyondThePatchSizeAreDiscarded) {
  const int psz = 8;
  for (double shift : {4.0, 12.0, 20.0}) {
    SCOPED_TRACE(shift);
    const flowtest::Scene sc = flowtest::warpScene(40, 40, flowtest::Texture(7, 12, 60.0, 140.0),
                                                   flowtest::translation(shift, 0), 0);
    auto dis = DISOpticalFlow::create(0);
    dis->setFinestScale(0);
    dis->setGradientDescentIterations(48);
    dis->setUseSpatialPropagation(false);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    const DISOpticalFlowImpl& d = impl(dis);
    ASSERT_EQ(d.coarsestScale, 0);
    ASSERT_EQ(d.getPatchSize(), psz);
    const int n = d.ws * d.hs;
    int zero = 0;
    float longest = 0;
    for (int i = 0; i < n; ++i) {
      const float x = d.sparseX.ptr()[i], y = d.sparseY.ptr()[i];
      EXPECT_LE(std::sqrt(x * x + y * y), float(psz)) << i;
      zero += x == 0.0f && y == 0.0f;
      longest = std::max(longest, std::sqrt(x * x + y * y));
    }
    if (shift < psz) {
      // Every descent is kept, the longest about as long as the shift.
      EXPECT_EQ(zero, 0);
      EXPECT_GE(longest, 0.9f * float(shift));
    } else {
      EXPECT_GE(zero, n / 4);
    }
  }
}

}  // namespace
