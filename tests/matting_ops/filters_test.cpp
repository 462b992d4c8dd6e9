// Fusion, 3x3 smoothing, stretch, output cut-off and 5x5 blur against value
// tables and brute-force two-dimensional filters.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "matting/MaskOps.h"
#include "ops_test_util.h"

using namespace VelqoMatting;
using ops_test::Reflect;

namespace {

// Direct 2-D sum with reflect-101 borders, rounded as the filters round.
std::vector<uint8_t> BruteBinomial(const std::vector<uint8_t>& x, int w, int h,
                                   const std::vector<int>& k, int shift) {
  // The kernel length must be odd, with k[n] as its centre. The shift has to match the squared
  // kernel sum: 1 + 2 + 1 = 4 gives 16 = 2^4, and 1 + 4 + 6 + 4 + 1 = 16 gives 256 = 2^8.
  const int n = static_cast<int>(k.size()) / 2;
  std::vector<uint8_t> out(w * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int s = 0;
      // Index -1 reads 1 and index h reads h - 2. Both extents must be at least 2, because for an
      // extent of 1 Reflect would swing between -1 and 1 without end.
      for (int i = -n; i <= n; ++i)
        for (int j = -n; j <= n; ++j)
          s += k[i + n] * k[j + n] * x[Reflect(r + i, h) * w + Reflect(c + j, w)];
      // Half the divisor is added once, to the complete sum. A filter that also rounded between
      // its horizontal and vertical pass could differ by one.
      out[r * w + c] = static_cast<uint8_t>((s + (1 << (shift - 1))) >> shift);
    }
  return out;
}

std::vector<uint8_t> Smooth(const std::vector<uint8_t>& x, int w, int h) {
  std::vector<uint8_t> out(w * h);
  // The caller supplies the scratch memory: three rows of w 16-bit values, whatever the height.
  std::vector<int16_t> ring(3 * w);
  SmoothMask(x.data(), out.data(), ring.data(), w, h);
  return out;
}

std::vector<uint8_t> Blur(const std::vector<uint8_t>& x, int w, int h) {
  std::vector<uint8_t> out(w * h);
  // The 5x5 filter needs five scratch rows where the 3x3 filter needs three.
  std::vector<int16_t> ring(5 * w);
  GaussianBlur5x5(x.data(), out.data(), ring.data(), w, h);
  return out;
}

// One pixel of the fusion: t is the tracked value, n the new one. The table pins two blends, both
// truncated: with a weight below 0.1 the tracked value counts 0.7 and the new one 0.3, above it
// 0.1 and 0.9. So t = 100, n = 200 gives 70 + 60 = 130 or 10 + 180 = 190, and t = 255, n = 0 gives
// 178.5, stored as 178.
struct FuseCase {
  uint8_t t, n, valid;
  float weight;
  uint8_t expected;
};

TEST(FuseMask, ValueTable) {
  const FuseCase cases[] = {
      {3, 3, 1, 0.05f, 2},     // 3 * 0.7 + 3 * 0.3 is just below 3
      {3, 3, 1, 0.3f, 3},      {255, 0, 1, 0.05f, 178}, {255, 0, 1, 0.3f, 25},
      {0, 255, 1, 0.05f, 76},  {0, 255, 1, 0.3f, 229},  {255, 0, 0, 0.05f, 0},
      {17, 99, 0, 0.3f, 99},   // no tracked value: the new matte unchanged
      {255, 0, 1, 0.1f, 25},   // 0.1f widened to double is above 0.1
      {255, 0, 1, 0.0999f, 178}, {255, 255, 1, 0.05f, 255}, {255, 255, 1, 0.3f, 255},
      {100, 200, 1, 0.05f, 130}, {100, 200, 1, 0.3f, 190},
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<uint8_t> cur(n), tracked(n), valid(n), out(n);
  std::vector<float> weights(n);
  for (int i = 0; i < n; ++i) {
    cur[i] = cases[i].n;
    tracked[i] = cases[i].t;
    valid[i] = cases[i].valid;
    weights[i] = cases[i].weight;
  }
  // All cases run as one row of n pixels, so neighbours with different weights and valid flags
  // must not influence each other.
  FuseMask(cur.data(), tracked.data(), valid.data(), weights.data(), out.data(), n, 1);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(out[i], cases[i].expected)
        << "t " << int(cases[i].t) << " n " << int(cases[i].n) << " w " << cases[i].weight;
}

TEST(StretchMask, AllByteValues) {
  std::vector<uint8_t> src(256), dst(256);
  for (int x = 0; x < 256; ++x) src[x] = static_cast<uint8_t>(x);
  StretchMask(src.data(), dst.data(), 0.2f, 0.8f, 16, 16);
  for (int x = 0; x < 256; ++x) {
    // Exact (x - 0.2 * 255) / 0.6 truncated and saturated; single precision
    // lands on the same integer for every byte.
    const int exact = x * 5 < 255 ? 0 : (x * 5 - 255) / 3;
    // Multiplying by 5 / 5 turns (x - 51) / 0.6 into the integer form (5x - 255) / 3. For x = 203
    // that is 760 / 3 = 253, for x = 204 exactly 255, and larger bytes clip.
    EXPECT_EQ(dst[x], exact > 255 ? 255 : exact) << x;
  }
  EXPECT_EQ(dst[51], 0);
  EXPECT_EQ(dst[52], 1);
  EXPECT_EQ(dst[100], 81);
  EXPECT_EQ(dst[128], 128);
  EXPECT_EQ(dst[150], 165);
  EXPECT_EQ(dst[203], 253);
  EXPECT_EQ(dst[204], 255);
}

TEST(StretchMask, InPlaceAndDegenerateRange) {
  std::vector<uint8_t> v(40);
  for (int i = 0; i < 40; ++i) v[i] = static_cast<uint8_t>(i * 6);
  std::vector<uint8_t> ref(40);
  // The reference has to be computed first, since the next call overwrites its own source.
  StretchMaskScalar(v.data(), ref.data(), 0.2f, 0.8f, 40, 1);
  StretchMask(v.data(), v.data(), 0.2f, 0.8f, 40, 1);
  EXPECT_EQ(v, ref);
  // low == high: the scale is infinite; 0 gives NaN and maps to 0, anything
  // above the bound saturates. Vector and scalar agree.
  std::vector<uint8_t> a(40), b(40);
  // The in-place call above has replaced the ramp, so it is built again.
  for (int i = 0; i < 40; ++i) v[i] = static_cast<uint8_t>(i * 6);
  StretchMask(v.data(), a.data(), 0.5f, 0.5f, 20, 2);
  StretchMaskScalar(v.data(), b.data(), 0.5f, 0.5f, 20, 2);
  EXPECT_EQ(a, b);
}

TEST(ZeroBelow, AllByteValues) {
  std::vector<uint8_t> v(256);
  for (int x = 0; x < 256; ++x) v[x] = static_cast<uint8_t>(x);
  // The threshold itself is cleared too: 191 becomes 0 and 192 is the first value kept.
  ZeroBelow(v.data(), 191, 256);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(v[x], x <= 191 ? 0 : x) << x;
}

TEST(ZeroBelow, ExtremeThresholds) {
  std::vector<uint8_t> v(100, 255), w(100, 0);
  // 254 still spares 255, while 255 leaves no byte value standing. At the other end, -1 clears
  // nothing.
  ZeroBelow(v.data(), 254, 100);
  EXPECT_EQ(v, std::vector<uint8_t>(100, 255));
  ZeroBelow(v.data(), 255, 100);
  EXPECT_EQ(v, std::vector<uint8_t>(100, 0));
  ZeroBelow(w.data(), -1, 100);
  EXPECT_EQ(w, std::vector<uint8_t>(100, 0));
  std::vector<uint8_t> z(70, 0);
  // The mark sits in the last of 70 elements, past the first 64, so it checks the handling of the
  // remainder. It survives thresholds -1 and 0 and falls at 1.
  z[69] = 1;
  ZeroBelow(z.data(), -1, 70);
  EXPECT_EQ(z[69], 1);
  ZeroBelow(z.data(), 0, 70);
  EXPECT_EQ(z[69], 1);
  ZeroBelow(z.data(), 1, 70);
  EXPECT_EQ(z[69], 0);
}

TEST(SmoothMask, SinglePixelAndUniformPlane) {
  const int w = 7, h = 6;
  std::vector<uint8_t> x(w * h, 0);
  // The pixel is far enough from the borders that no reflection takes part. The weights 4, 2 and 1
  // of 16 give (1020 + 8) >> 4 = 64, (510 + 8) >> 4 = 32 and (255 + 8) >> 4 = 16.
  x[3 * w + 3] = 255;
  const std::vector<uint8_t> y = Smooth(x, w, h);
  EXPECT_EQ(y[3 * w + 3], 64);
  EXPECT_EQ(y[2 * w + 3], 32);
  EXPECT_EQ(y[3 * w + 4], 32);
  EXPECT_EQ(y[2 * w + 2], 16);
  EXPECT_EQ(y[4 * w + 4], 16);
  EXPECT_EQ(y[1 * w + 3], 0);
  int nonzero = 0;
  for (uint8_t v : y) nonzero += v != 0;
  EXPECT_EQ(nonzero, 9);
  // The weights add up to exactly 16, so a flat plane must come back unchanged, 255 included: (255
  // * 16 + 8) >> 4 = 255.
  for (int v : {0, 1, 128, 254, 255}) {
    std::vector<uint8_t> u(w * h, static_cast<uint8_t>(v));
    EXPECT_EQ(Smooth(u, w, h), u) << v;
  }
}

TEST(SmoothMask, CornerPixelReflectsWithoutRepeatingTheEdge) {
  const int w = 4, h = 3;
  std::vector<uint8_t> x(w * h, 0);
  // If the border repeated the edge pixel, it would count 3 * 3 times in the corner and y[0] would
  // be 143 instead of 64.
  x[0] = 255;
  const std::vector<uint8_t> y = Smooth(x, w, h);
  // The reflected neighbours at column -1 and row -1 are zero, so the corner
  // keeps the centre weight 4/16 and its neighbours 2/16.
  EXPECT_EQ(y[0], 64);
  EXPECT_EQ(y[1], 32);
  EXPECT_EQ(y[w], 32);
  EXPECT_EQ(y[w + 1], 16);
  EXPECT_EQ(y[2], 0);
}

// GoogleTest ties a list of parameters to a fixture class, so the two filters need separate
// classes to run over different sizes.
class SmoothSizes : public testing::TestWithParam<std::tuple<int, int>> {};
class BlurSizes : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SmoothSizes, MatchesBruteForce) {
  const auto [w, h] = GetParam();
  // The seed depends only on the size, so a failing case repeats with the same bytes.
  std::mt19937 rng(w * 100 + h);
  const std::vector<uint8_t> x = ops_test::RandomBytes(rng, w * h);
  EXPECT_EQ(Smooth(x, w, h), BruteBinomial(x, w, h, {1, 2, 1}, 4));
}

TEST_P(BlurSizes, MatchesBruteForceAndInPlace) {
  const auto [w, h] = GetParam();
  std::mt19937 rng(w * 1000 + h);
  const std::vector<uint8_t> x = ops_test::RandomBytes(rng, w * h);
  const std::vector<uint8_t> out = Blur(x, w, h);
  EXPECT_EQ(out, BruteBinomial(x, w, h, {1, 4, 6, 4, 1}, 8));
  std::vector<uint8_t> inPlace = x;
  std::vector<int16_t> ring(5 * w);
  // Writing row r in place destroys source values that rows r + 1 and r + 2 still weigh. The
  // result can match only if the filter has kept what it needs in the ring.
  GaussianBlur5x5(inPlace.data(), inPlace.data(), ring.data(), w, h);
  EXPECT_EQ(inPlace, out);
}

TEST_P(SmoothSizes, InPlaceEqualsOutOfPlace) {
  const auto [w, h] = GetParam();
  std::mt19937 rng(w * 7 + h);
  const std::vector<uint8_t> x = ops_test::RandomBytes(rng, w * h);
  std::vector<uint8_t> inPlace = x;
  std::vector<int16_t> ring(3 * w);
  SmoothMask(inPlace.data(), inPlace.data(), ring.data(), w, h);
  EXPECT_EQ(inPlace, Smooth(x, w, h));
}

// 2 is the smallest extent that is smoothed at all. Widths 16 to 19 lie at and just past one
// 16-byte vector, where the hand-over to the remaining columns is most easily wrong.
INSTANTIATE_TEST_SUITE_P(Sizes, SmoothSizes,
                         testing::Combine(testing::Values(2, 3, 4, 5, 7, 16, 17, 18, 19, 33, 70),
                                          testing::Values(2, 3, 4, 5, 6, 11)));
// The lists start at 4 x 3, the smallest plane the blur filters; smaller ones are covered by
// SmallPlanes.
INSTANTIATE_TEST_SUITE_P(Sizes, BlurSizes,
                         testing::Combine(testing::Values(4, 5, 7, 16, 17, 18, 19, 20, 33, 70),
                                          testing::Values(3, 4, 5, 6, 11)));

TEST(GaussianBlur5x5, SinglePixelAndUniformPlane) {
  const int w = 9, h = 9;
  std::vector<uint8_t> x(w * h, 0);
  x[4 * w + 4] = 255;
  const std::vector<uint8_t> y = Blur(x, w, h);
  const int k[5] = {1, 4, 6, 4, 1};
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j)
      EXPECT_EQ(y[(4 + i) * w + 4 + j], (k[i + 2] * k[j + 2] * 255 + 128) >> 8) << i << "," << j;
  // The centre weighs 6 * 6 = 36 of 256: (36 * 255 + 128) >> 8 = 36. Even the corners of the 5x5
  // area stay visible, as (255 + 128) >> 8 = 1.
  EXPECT_EQ(y[4 * w + 4], 36);
  EXPECT_EQ(y[1 * w + 4], 0);
  for (int v : {0, 3, 200, 255}) {
    std::vector<uint8_t> u(w * h, static_cast<uint8_t>(v));
    EXPECT_EQ(Blur(u, w, h), u) << v;
  }
}

TEST(GaussianBlur5x5, FourByThreeUsesReflectedRowsAndColumns) {
  const int w = 4, h = 3;
  std::vector<uint8_t> x(w * h, 0);
  x[0] = 255;  // corner: reflected copies at column 2 and row 2 add in
  const std::vector<uint8_t> y = Blur(x, w, h);
  EXPECT_EQ(y, BruteBinomial(x, w, h, {1, 4, 6, 4, 1}, 8));
  // By hand: output (0, 0) sees source row 0 only as its own row (rows -2
  // and 2 reflect to 2) and column 0 only as its own column: 6 * 6 * 255 / 256
  // rounds to 36. Output (2, 2) reads rows 0, 1, 2, 1, 0 and columns 0, 1, 2,
  // 3, 2: source (0, 0) weighs (1 + 1) * 1, so 2 * 255 / 256 rounds to 2.
  EXPECT_EQ(y[0], 36);
  EXPECT_EQ(y[2 * w + 2], 2);
}

TEST(SmallPlanes, CopiedUnchanged) {
  // Below 2 x 2 (smoothing) and 4 x 3 (blur) nothing is filtered and nothing
  // outside the plane is read.
  for (auto [w, h] : {std::pair{1, 5}, std::pair{5, 1}, std::pair{1, 1}}) {
    std::vector<uint8_t> x(w * h);
    // Neighbouring pixels differ, so a filtered or shifted copy could not pass for the original.
    for (int i = 0; i < w * h; ++i) x[i] = static_cast<uint8_t>(i * 40);
    EXPECT_EQ(Smooth(x, w, h), x);
  }
  for (auto [w, h] : {std::pair{3, 9}, std::pair{9, 2}, std::pair{2, 2}}) {
    std::vector<uint8_t> x(w * h);
    // The products wrap past 255, but 13 is odd, so up to 256 consecutive pixels still get
    // distinct values.
    for (int i = 0; i < w * h; ++i) x[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(Blur(x, w, h), x);
  }
}

}  // namespace
