// Variational refinement: red-black layout, derivatives and the solver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "flow_test_util.h"
#include "optflow/VariationalRefinementImpl.h"

using namespace OptFlowDIS;

namespace {

// Checks the refinement from its storage up: pixels are split into the red-black layout and merged
// back, then derivatives and warps are compared with the plain rules, and last whole runs through
// calcUV and calc are judged. The random images are seeded by the caller, so a failing size fails
// again with the same data. The solver tests share a fixture whose scene has a known motion.
// calcUV overwrites u and v in place, so a test that needs the start flow copies or measures it
// before the call. Some tests cast the interface to its implementation to reach the working
// buffers.
TypedMat<float> randomFloat(int width, int height, uint32_t seed) {
  TypedMat<float> m;
  m.create(height, width);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-50.0f, 50.0f);
  for (size_t i = 0; i < m.total(); ++i) m.ptr()[i] = d(rng);
  return m;
}

// Value of image pixel (r, c) read through the red-black layout.
float rbAt(const RedBlackBuffer& b, int r, int c) {
  // Both colours are packed two columns to one element behind a border row and a border column,
  // hence the + 1 on each index. Pixel (1, 2) has an odd sum, so it is black, in buffer row 2 at
  // element 2 / 2 + 1 = 2.
  const bool red = ((r + c) & 1) == 0;
  const int k = c / 2 + 1;
  return red ? b.red.ptr(r + 1)[k] : b.black.ptr(r + 1)[k];
}

TypedMat<float> zeros(int width, int height) {
  TypedMat<float> m;
  m.create(height, width);
  m.setTo(0.0f);
  return m;
}

std::vector<float> copyOf(const Mat& m) {
  // Reads total() floats from row 0 onwards, so it needs rows that follow each other without
  // padding.
  const float* p = m.rowData<float>(0);
  return std::vector<float>(p, p + m.total());
}

}  // namespace

// A buffer row holds the longer colour's pixels plus one border element at each end, (w + 1) / 2 +
// 2 columns. Width 5 has red at columns 0, 2, 4 of even rows and 1, 3 of odd rows, so lengths 3
// and 2 in 5 columns. Width 1 leaves red with nothing in odd rows.
TEST(RedBlackTest, LengthsAndShape) {
  struct Case {
    int w, h, cols, redEven, redOdd, blackEven, blackOdd;
  };
  const Case cases[] = {{5, 3, 5, 3, 2, 2, 3}, {4, 3, 4, 2, 2, 2, 2}, {7, 2, 6, 4, 3, 3, 4},
                        {2, 2, 3, 1, 1, 1, 1}, {1, 4, 3, 1, 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    RedBlackBuffer b;
    // The argument order is width, height here, while the matrices' create takes rows first.
    ASSERT_TRUE(b.create(c.w, c.h));
    EXPECT_EQ(b.red.rows, c.h + 2);
    EXPECT_EQ(b.black.rows, c.h + 2);
    EXPECT_EQ(b.red.cols, c.cols);
    EXPECT_EQ(b.black.cols, c.cols);
    EXPECT_EQ(b.red_len_even_row, c.redEven);
    EXPECT_EQ(b.red_len_odd_row, c.redOdd);
    EXPECT_EQ(b.black_len_even_row, c.blackEven);
    EXPECT_EQ(b.black_len_odd_row, c.blackOdd);
    EXPECT_EQ(b.red.type(), kTypeF32);
  }
  RedBlackBuffer bad;
  EXPECT_FALSE(bad.create(0, 3));
}

TEST(RedBlackTest, SplitMergeRoundTripAndBorders) {
  for (int w : {2, 3, 4, 5, 8, 9, 13, 16, 17}) {
    for (int h : {2, 3, 6}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      const TypedMat<float> img = randomFloat(w, h, static_cast<uint32_t>(w * 100 + h));
      RedBlackBuffer b;
      ASSERT_TRUE(b.create(w, h));
      splitRedBlack(b, img);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ASSERT_EQ(rbAt(b, r, c), img.ptr(r)[c]) << r << "," << c;
      // Border column 0 and the column after the row: the first and last pixel.
      for (int r = 0; r < h; ++r) {
        // The border repeats the edge pixel in both colours, so a pass can read a left neighbour
        // at column 0 without a special case.
        EXPECT_EQ(b.red.ptr(r + 1)[0], img.ptr(r)[0]);
        EXPECT_EQ(b.black.ptr(r + 1)[0], img.ptr(r)[0]);
        EXPECT_EQ(b.red.ptr(r + 1)[b.red.cols - 1], img.ptr(r)[w - 1]);
      }
      // Border rows: the neighbour above image row 0 is the pixel itself.
      for (int k = 0; k < b.red.cols; ++k) {
        // Pixels above each other share a column and so the same element k, and only the colour
        // flips. Red's border row therefore copies black's first image row, and black's copies
        // red's.
        EXPECT_EQ(b.red.ptr(0)[k], b.black.ptr(1)[k]);
        EXPECT_EQ(b.black.ptr(0)[k], b.red.ptr(1)[k]);
        EXPECT_EQ(b.red.ptr(h + 1)[k], b.black.ptr(h)[k]);
        EXPECT_EQ(b.black.ptr(h + 1)[k], b.red.ptr(h)[k]);
      }
      TypedMat<float> back = zeros(w, h);
      mergeRedBlack(back, b);
      // A bitwise comparison, since splitting and merging only move values and must not round
      // them.
      EXPECT_EQ(0, std::memcmp(back.ptr(), img.ptr(), img.total() * sizeof(float)));

      // After changing pixels, refreshing the borders gives the layout a
      // fresh split of the changed image would have at every neighbour
      // position a pass reads.
      for (int k = 1; k <= b.red_len_even_row; ++k) b.red.ptr(1)[k] += 1.0f;
      // The merge runs while the borders still hold copies of the old pixels. Red pixel (0, 0) has
      // already gone up by 1, but border element 0 of its row has not.
      TypedMat<float> changed = zeros(w, h);
      mergeRedBlack(changed, b);
      refreshRedBlackBorders(b);
      RedBlackBuffer fresh;
      ASSERT_TRUE(fresh.create(w, h));
      splitRedBlack(fresh, changed);
      // Every neighbour a pass reads: here, left, right, above and below.
      for (int colour = 0; colour < 2; ++colour) {
        const bool red = colour == 0;
        for (int r = 0; r < h; ++r) {
          const bool even = (r & 1) == 0;
          const int len = red ? (even ? b.red_len_even_row : b.red_len_odd_row)
                              : (even ? b.black_len_even_row : b.black_len_odd_row);
          // Tells where the other colour's left neighbour sits. Red element j of an even row is
          // column 2j, with black neighbours at elements j and j + 1, so the shift is 0. In an odd
          // row it is column 2j + 1, with neighbours at j + 1 and j + 2, so the shift is 1. Black
          // has the two cases swapped.
          const int sh = (red == even) ? 0 : 1;
          const TypedMat<float>& C1 = red ? b.red : b.black;
          const TypedMat<float>& O1 = red ? b.black : b.red;
          const TypedMat<float>& C2 = red ? fresh.red : fresh.black;
          const TypedMat<float>& O2 = red ? fresh.black : fresh.red;
          for (int j = 0; j < len; ++j) {
            SCOPED_TRACE(testing::Message() << "colour " << colour << " row " << r << " element " << j);
            EXPECT_EQ(C1.ptr(r + 1)[j + 1], C2.ptr(r + 1)[j + 1]);
            EXPECT_EQ(O1.ptr(r + 1)[j + sh], O2.ptr(r + 1)[j + sh]);
            EXPECT_EQ(O1.ptr(r + 1)[j + 1 + sh], O2.ptr(r + 1)[j + 1 + sh]);
            // Buffer row r is image row r - 1 because of the border row, so r and r + 2 are the
            // rows above and below.
            EXPECT_EQ(O1.ptr(r)[j + 1], O2.ptr(r)[j + 1]);
            EXPECT_EQ(O1.ptr(r + 2)[j + 1], O2.ptr(r + 2)[j + 1]);
          }
        }
      }
    }
  }
}

TEST(DerivativeTest, GradientsAndPointOperators) {
  // The row 1, 2, 4, 8 has the x derivative 1, 3, 6, 4.
  TypedMat<float> row;
  // Two equal rows, so that dx can be checked on an even row and the split on an odd one, where
  // the colours swap columns.
  row.create(2, 4);
  const float v[8] = {1, 2, 4, 8, 1, 2, 4, 8};
  std::memcpy(row.ptr(), v, sizeof(v));
  TypedMat<float> dx;
  RedBlackBuffer rb;
  ASSERT_TRUE(rb.create(4, 2));
  gradientXAndSplit(row, dx, rb);
  // Inner differences span two pixels and are not halved: 4 - 1 = 3 and 8 - 2 = 6. The ends are
  // one-sided: 2 - 1 = 1 and 8 - 4 = 4.
  const float want[4] = {1, 3, 6, 4};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(dx.ptr(0)[c], want[c]);
    EXPECT_EQ(rbAt(rb, 1, c), want[c]);
  }

  // Random images against the direct rules, both directions.
  for (int w : {2, 3, 7, 12}) {
    for (int h : {2, 3, 9}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      const TypedMat<float> s = randomFloat(w, h, static_cast<uint32_t>(w + 7 * h));
      RedBlackBuffer bx, by;
      ASSERT_TRUE(bx.create(w, h));
      ASSERT_TRUE(by.create(w, h));
      TypedMat<float> gx, gy;
      gradientXAndSplit(s, gx, bx);
      gradientYAndSplit(s, gy, by);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          // At width 2 both columns are ends and get the same one-sided difference, so the central
          // rule is never used there.
          const float ex = c == 0 ? s.ptr(r)[1] - s.ptr(r)[0]
                                  : (c == w - 1 ? s.ptr(r)[w - 1] - s.ptr(r)[w - 2]
                                                : s.ptr(r)[c + 1] - s.ptr(r)[c - 1]);
          const float ey = r == 0 ? s.ptr(1)[c] - s.ptr(0)[c]
                                  : (r == h - 1 ? s.ptr(h - 1)[c] - s.ptr(h - 2)[c]
                                                : s.ptr(r + 1)[c] - s.ptr(r - 1)[c]);
          ASSERT_EQ(gx.ptr(r)[c], ex);
          ASSERT_EQ(gy.ptr(r)[c], ey);
          ASSERT_EQ(rbAt(bx, r, c), ex);
          ASSERT_EQ(rbAt(by, r, c), ey);
        }
    }
  }

  const Mat I0 = flowtest::noiseImage(11, 3, 5);
  const TypedMat<float> warped = randomFloat(11, 3, 6);
  TypedMat<float> avg, diff;
  averageImages(I0, warped, avg);
  // The order of the arguments sets the sign: the result is the warped image minus I0.
  differenceImages(warped, I0, diff);
  for (size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(avg.ptr()[i], (float(I0.data[i]) + warped.ptr()[i]) * 0.5f);
    EXPECT_EQ(diff.ptr()[i], warped.ptr()[i] - float(I0.data[i]));
  }
}

TEST(DerivativeTest, WarpSamplesBilinearlyAndClampsToTheImage) {
  // The image is 10 * row + column, which bilinear sampling reproduces exactly, so the wanted
  // value is 10y + x after clamping. Position (2.5, 1.5) gives 15 + 2.5 = 17.5, and (3.7, 5)
  // clamps to (3, 2) and gives 23. A NaN x counts as column 0, hence 10 for y = 1.
  TypedMat<float> src;
  src.create(3, 4);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) src.ptr(r)[c] = float(10 * r + c);
  struct Case {
    float x, y, want;
  };
  const Case cases[] = {{1.5f, 0.0f, 1.5f},  {0.0f, 1.25f, 12.5f}, {2.5f, 1.5f, 17.5f},
                        {-9.0f, -3.0f, 0.0f}, {30.0f, 0.0f, 3.0f},  {3.0f, 2.0f, 23.0f},
                        {3.7f, 5.0f, 23.0f},  {NAN, 1.0f, 10.0f}};
  for (int i = 0; i < 8; ++i) {
    TypedMat<float> px, py, o;
    px.create(3, 4);
    py.create(3, 4);
    px.setTo(cases[i].x);
    py.setTo(cases[i].y);
    // px and py hold absolute positions, not offsets: output pixel (1, 2) gets the same sample as
    // every other pixel.
    warpBilinear(src, px, py, o);
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(o.ptr(1)[2], cases[i].want);
  }
}

namespace {

struct RefinerFixture : public testing::Test {
  // A smooth texture moved by (1.4, -0.8).
  void SetUp() override {
    sc = flowtest::warpScene(W, H, flowtest::Texture(31, 16, 10.0, 40.0),
                             flowtest::translation(1.4, -0.8), 0);
  }
  static constexpr int W = 61, H = 47;
  flowtest::Scene sc;
};

}  // namespace

TEST_F(RefinerFixture, SettingsAndDefaults) {
  auto ref = VariationalRefinement::create();
  EXPECT_EQ(ref->getFixedPointIterations(), 5);
  EXPECT_EQ(ref->getSorIterations(), 5);
  EXPECT_FLOAT_EQ(ref->getOmega(), 1.6f);
  EXPECT_EQ(ref->getAlpha(), 20.0f);
  EXPECT_EQ(ref->getDelta(), 5.0f);
  EXPECT_EQ(ref->getGamma(), 10.0f);
  // Each new value differs from its default and from the other new ones, so a setter that wrote
  // the wrong field would show.
  ref->setOmega(1.2f);
  ref->setAlpha(3.0f);
  ref->setDelta(0.5f);
  ref->setGamma(7.0f);
  ref->setSorIterations(2);
  ref->setFixedPointIterations(9);
  EXPECT_EQ(ref->getOmega(), 1.2f);
  EXPECT_EQ(ref->getAlpha(), 3.0f);
  EXPECT_EQ(ref->getDelta(), 0.5f);
  EXPECT_EQ(ref->getGamma(), 7.0f);
  EXPECT_EQ(ref->getSorIterations(), 2);
  EXPECT_EQ(ref->getFixedPointIterations(), 9);
  // The cast is unchecked and holds only as long as create() returns this class.
  auto& impl = *static_cast<VariationalRefinementImpl*>(ref.get());
  EXPECT_FLOAT_EQ(impl.zeta, 0.1f);
  EXPECT_FLOAT_EQ(impl.epsilon, 0.001f);
}

namespace {

// Mean distance to the true vector (tx, ty), leaving out a 6 pixel frame so that edge pixels do
// not count. Both sizes must be above 12, or n stays 0 and the result is NaN. The fixture's 61 x
// 47 gives 49 * 35 = 1715 samples.
double meanError(const Mat& u, const Mat& v, int W, int H, double tx, double ty) {
  double err = 0;
  int n = 0;
  for (int r = 6; r < H - 6; ++r)
    for (int c = 6; c < W - 6; ++c) {
      err += std::hypot(u.rowData<float>(r)[c] - tx, v.rowData<float>(r)[c] - ty);
      ++n;
    }
  return err / n;
}

}  // namespace

TEST_F(RefinerFixture, MovesTheFlowTowardsTheTrueMotion) {
  struct Case {
    const char* name;
    float startU, startV;
    float alpha;
    int fixedPoint, sor;
    // Each limit lies below the start error, which is hypot(0.4, 0.3) = 0.5 for the near starts
    // and hypot(1.4, 0.8), about 1.61, for the zero start.
    double maxError;  // mean endpoint error after the call
  };
  // Starts 0.5 and 1.6 px away. The solver is linearised around the start,
  // so it gets closer per call rather than all the way; a weaker smoothness
  // term and more sweeps move further.
  const Case cases[] = {{"defaults, near start", 1.0f, -0.5f, 20.0f, 5, 5, 0.47},
                        {"weak smoothness, near start", 1.0f, -0.5f, 2.0f, 5, 20, 0.30},
                        {"weak smoothness, zero start", 0.0f, 0.0f, 1.0f, 10, 30, 0.85}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = VariationalRefinement::create();
    ref->setAlpha(c.alpha);
    ref->setFixedPointIterations(c.fixedPoint);
    ref->setSorIterations(c.sor);
    TypedMat<float> u, v;
    u.create(H, W);
    v.create(H, W);
    u.setTo(c.startU);
    v.setTo(c.startV);
    // Has to be measured here, as the call replaces the start flow with the result.
    const double before = meanError(u, v, W, H, 1.4, -0.8);
    ASSERT_TRUE(ref->calcUV(sc.I0, sc.I1, u, v));
    const double after = meanError(u, v, W, H, 1.4, -0.8);
    EXPECT_LT(after, before);
    EXPECT_LT(after, c.maxError);
    // Both components move the right way.
    EXPECT_GT(u.ptr(H / 2)[W / 2], c.startU);
    EXPECT_LT(v.ptr(H / 2)[W / 2], c.startV);
  }
}

TEST_F(RefinerFixture, CasesThatLeaveTheFlowUnchanged) {
  struct Case {
    const char* name;
    int fixedPoint, sor;
    bool constantImages;
  };
  // With constant images all derivatives are zero, so the brightness difference of 90 - 40 = 50
  // gives no direction to move in. That case needs a constant flow, because the smoothness term
  // would change a random one. The other two do no sweeps, so even random flows must come back
  // exactly.
  const Case cases[] = {{"no fixed-point iterations", 0, 5, false},
                        {"no SOR sweeps", 5, 0, false},
                        {"constant images, zero flow", 5, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = VariationalRefinement::create();
    ref->setFixedPointIterations(c.fixedPoint);
    ref->setSorIterations(c.sor);
    Mat a = sc.I0, b = sc.I1;
    TypedMat<float> u, v;
    if (c.constantImages) {
      // New images replace a and b before the memset, so the fixture's scene is not written to.
      // Their noise is overwritten, and only size and type matter.
      a = flowtest::noiseImage(W, H, 1);
      b = flowtest::noiseImage(W, H, 1);
      std::memset(a.data, 40, a.total());
      std::memset(b.data, 90, b.total());
      u = zeros(W, H);
      v = zeros(W, H);
    } else {
      u = randomFloat(W, H, 1);
      v = randomFloat(W, H, 2);
    }
    const std::vector<float> u0 = copyOf(u), v0 = copyOf(v);
    ASSERT_TRUE(ref->calcUV(a, b, u, v));
    EXPECT_EQ(copyOf(u), u0);
    EXPECT_EQ(copyOf(v), v0);
  }
}

TEST_F(RefinerFixture, OddWidthTouchesNothingPastARow) {
  // Width 7: one colour of every row has an element fewer. NaN sentinels in
  // the linear-system buffers past each colour's row length (and in their
  // border rows) must neither change nor leak into the result.
  const int w = 7, h = 6;
  const flowtest::Scene s7 =
      flowtest::warpScene(w, h, flowtest::Texture(3), flowtest::translation(0.5, 0.25), 0);
  auto ref = VariationalRefinement::create();
  auto& impl = *static_cast<VariationalRefinementImpl*>(ref.get());
  TypedMat<float> u = zeros(w, h), v = zeros(w, h);
  ASSERT_TRUE(ref->calcUV(s7.I0, s7.I1, u, v));  // makes the buffers
  const std::vector<float> u1 = copyOf(u), v1 = copyOf(v);
  // A NaN in this first result would make the later comparison fail for the wrong reason, since
  // NaN equals nothing.
  for (float x : u1) ASSERT_TRUE(std::isfinite(x));

  std::vector<float*> sentinels;
  for (RedBlackBuffer* b : {&impl.a11, &impl.a12, &impl.a22, &impl.b1, &impl.b2}) {
    ASSERT_EQ(b->red.cols, 6);
    for (int colour = 0; colour < 2; ++colour) {
      TypedMat<float>& m = colour == 0 ? b->red : b->black;
      for (int br = 0; br < h + 2; ++br) {
        const int r = br - 1;
        const bool even = (r & 1) == 0;
        const int len = colour == 0 ? (even ? b->red_len_even_row : b->red_len_odd_row)
                                    : (even ? b->black_len_even_row : b->black_len_odd_row);
        // Border rows are filled whole, image rows only behind their last pixel. At width 7 a row
        // of 4 elements gets a sentinel at 5, and a row of 3 gets them at 4 and 5.
        const int first = (br == 0 || br == h + 1) ? 0 : len + 1;
        for (int k = first; k < m.cols; ++k) {
          if (br != 0 && br != h + 1 && k == 0) continue;
          m.ptr(br)[k] = NAN;
          // The addresses are read again after the second run, which therefore has to use the same
          // size and keep these buffers.
          sentinels.push_back(&m.ptr(br)[k]);
        }
      }
    }
  }
  // Guards against a loop that marks nothing. Each matrix gets 12 sentinels in its border rows and
  // 9 in its image rows, so ten matrices hold 210.
  ASSERT_GT(sentinels.size(), 50u);
  // The first run left its result in u and v, so both runs must start from zero to be comparable.
  u = zeros(w, h);
  v = zeros(w, h);
  ASSERT_TRUE(ref->calcUV(s7.I0, s7.I1, u, v));
  for (float* p : sentinels) EXPECT_TRUE(std::isnan(*p));
  // One NaN read by the solver would spread through the sums to its neighbours, so equality with
  // the first run shows that none was used.
  EXPECT_EQ(copyOf(u), u1);
  EXPECT_EQ(copyOf(v), v1);
}

TEST_F(RefinerFixture, RefusesUnusableInput) {
  auto ref = VariationalRefinement::create();
  // Valid on their own, so each call below is refused for one defect. The 1 x 5 case has matching
  // sizes and fails for its width alone, although the red-black buffer itself accepts width 1.
  TypedMat<float> u = zeros(W, H), v = zeros(W, H);
  TypedMat<float> small = zeros(W - 1, H);
  Mat tiny = flowtest::noiseImage(1, 5, 1);
  TypedMat<float> tu = zeros(1, 5), tv = zeros(1, 5);
  TypedMat<int16_t> wrong;
  wrong.create(H, W);
  EXPECT_FALSE(ref->calcUV(sc.I0, sc.I1, small, v));
  EXPECT_FALSE(ref->calcUV(sc.I0, flowtest::noiseImage(W, H - 1, 1), u, v));
  EXPECT_FALSE(ref->calcUV(tiny, tiny, tu, tv));
  EXPECT_FALSE(ref->calcUV(sc.I0, sc.I1, wrong, v));
  EXPECT_FALSE(ref->calcUV(u, u, u, v));  // float images
  Mat flow16;
  flow16.create(H, W, kTypeFlowS16);
  EXPECT_FALSE(ref->calc(sc.I0, sc.I1, flow16));
}

TEST_F(RefinerFixture, CalcRefinesATwoChannelFlow) {
  auto ref = VariationalRefinement::create();
  Mat flow;
  flow.create(H, W, kTypeFlowF32);
  for (size_t i = 0; i < flow.total(); ++i) {
    // The two channels are interleaved: pixel i has u at 2i and v at 2i + 1.
    reinterpret_cast<float*>(flow.data)[2 * i] = 1.0f;
    reinterpret_cast<float*>(flow.data)[2 * i + 1] = -0.5f;
  }
  uint8_t* data = flow.data;
  ASSERT_TRUE(ref->calc(sc.I0, sc.I1, flow));
  EXPECT_EQ(flow.data, data);  // in place
  // The same refinement through calcUV.
  auto ref2 = VariationalRefinement::create();
  TypedMat<float> u, v;
  u.create(H, W);
  v.create(H, W);
  u.setTo(1.0f);
  v.setTo(-0.5f);
  ASSERT_TRUE(ref2->calcUV(sc.I0, sc.I1, u, v));
  for (size_t i = 0; i < flow.total(); ++i) {
    // Exact equality: the two-channel route may only repack the values around the same
    // calculation.
    ASSERT_EQ(reinterpret_cast<float*>(flow.data)[2 * i], u.ptr()[i]);
    ASSERT_EQ(reinterpret_cast<float*>(flow.data)[2 * i + 1], v.ptr()[i]);
  }
  ref->collectGarbage();
  auto& impl = *static_cast<VariationalRefinementImpl*>(ref.get());
  EXPECT_TRUE(impl.Ix.empty());
  EXPECT_TRUE(impl.a11.empty());
  // The working buffers were just released, so this call has to build them again.
  ASSERT_TRUE(ref->calc(sc.I0, sc.I1, flow));  // usable again
}
