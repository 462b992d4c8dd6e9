// Histogram median against a brute-force rank filter, skin box, dilation and
// the skin refinement of the matte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "matting/MaskOps.h"
#include "ops_test_util.h"

using namespace VelqoMatting;

namespace {

// Rank window*window/2 of the window x window values of the padded source,
// rows clamped to the plane.
std::vector<uint8_t> BruteMedian(const std::vector<uint8_t>& src, int window, int stride, int w,
                                 int h) {
  // The source carries n extra columns on each side, so plane column c lies at source column c + n
  // and its window starts at source column c. Rows have no padding, which is why only they are
  // clamped.
  const int n = window / 2;
  std::vector<uint8_t> out(w * h), vals;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      vals.clear();
      for (int i = -n; i <= n; ++i) {
        const int row = std::clamp(r + i, 0, h - 1);
        for (int j = 0; j < window; ++j) vals.push_back(src[row * stride + c + j]);
      }
      // For window 9 the index is 81 / 2 = 40, the 41st smallest of 81 values. The window must be
      // odd for this to be the true middle. A partial sort is enough, as only that one element is
      // read.
      std::nth_element(vals.begin(), vals.begin() + window * window / 2, vals.end());
      out[r * w + c] = vals[window * window / 2];
    }
  return out;
}

class MedianCase : public testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(MedianCase, EqualsBruteForceRankFilter) {
  const auto [window, w, h] = GetParam();
  // For window 9 and w = 5 the stride is 5 + 8 + 3 = 16. The source below ends without the gap
  // after its last row, so with h = 2 it holds 16 + 13 = 29 bytes and a read beyond the last
  // padded column leaves the buffer.
  const int stride = w + 2 * (window / 2) + 3;  // a few bytes of row gap too
  std::mt19937 rng(window * 10007 + w * 101 + h);
  // Few distinct levels make ties common; full range elsewhere.
  std::vector<uint8_t> src = ops_test::RandomBytes(rng, stride * (h - 1) + w + 2 * (window / 2));
  // Dividing by 64 leaves four levels: 0, 80, 160 and 240.
  if ((w + h) % 2)
    for (auto& v : src) v = static_cast<uint8_t>((v / 64) * 80);
  const std::vector<uint8_t> expected = BruteMedian(src, window, stride, w, h);
  std::vector<uint8_t> a(w * h), b(w * h);
  // Both implementations are held to the same brute-force result, so they cannot agree on a shared
  // mistake.
  MedianBlur(src.data(), a.data(), window, stride, w, h);
  MedianBlurColumns(src.data(), b.data(), window, stride, w, h);
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

INSTANTIATE_TEST_SUITE_P(Window9, MedianCase,
                         testing::Combine(testing::Values(9),
                                          testing::Values(1, 2, 3, 5, 6, 7, 13, 30, 41),
                                          testing::Values(1, 2, 3, 4, 5, 8, 11)));
// Window 1 must return the plane unchanged. Window 15 is taller than most of these planes, so the
// clamped edge rows enter the histogram several times.
INSTANTIATE_TEST_SUITE_P(OtherWindows, MedianCase,
                         testing::Combine(testing::Values(1, 3, 5, 15),
                                          testing::Values(1, 5, 10, 23),
                                          testing::Values(1, 3, 7, 20)));

TEST(MedianBlur, LargestWindowCountsFitTheirLanes) {
  // 255 x 255 windows: 65025 values per column, the most a 16-bit count
  // holds; a plane with one value in most places drives one bin to the top.
  for (int window : {253, 255}) {
    SCOPED_TRACE(window);
    // Three rows are enough even for window 255, because clamping repeats the edge rows: for r =
    // 0, row 0 counts 128 times, row 1 once and row 2 126 times. The padding of 127 columns per
    // side makes the stride 259.
    const int w = 5, h = 3, stride = w + 2 * (window / 2);
    std::mt19937 rng(window);
    std::vector<uint8_t> src = ops_test::RandomBytes(rng, stride * h);
    // Every seventh byte stays random and the others become 200, so one bin takes most of the
    // count while others are still in use.
    for (size_t i = 0; i < src.size(); ++i)
      if (i % 7) src[i] = 200;
    const std::vector<uint8_t> expected = BruteMedian(src, window, stride, w, h);
    std::vector<uint8_t> out(w * h);
    MedianBlur(src.data(), out.data(), window, stride, w, h);
    EXPECT_EQ(out, expected);
    // With a single value in the whole source, one bin has to hold all 255 * 255 = 65025 entries.
    std::fill(src.begin(), src.end(), 9);
    MedianBlur(src.data(), out.data(), window, stride, w, h);
    EXPECT_EQ(out, std::vector<uint8_t>(w * h, 9));
  }
}

TEST(MedianBlur, SmallBrightAreaVanishes) {
  // 40 bright pixels (a 5 x 8 block) are fewer than the 41 a 9 x 9 median
  // needs to turn bright.
  const int w = 30, h = 20, n = 4, stride = w + 2 * n;
  std::vector<uint8_t> plane(w * h, 0);
  for (int r = 6; r < 11; ++r)
    for (int c = 10; c < 18; ++c) plane[r * w + c] = 255;
  std::vector<uint8_t> padded(stride * h);
  PadColumns(plane.data(), padded.data(), w, h, n);
  // The fill of 7 is neither of the possible results, so a pixel left unwritten would show.
  std::vector<uint8_t> out(w * h, 7);
  MedianBlur(padded.data(), out.data(), 9, stride, w, h);
  EXPECT_EQ(out, std::vector<uint8_t>(w * h, 0));
  // 41 bright pixels in a 9 x 9 neighbourhood turn its centre bright.
  plane[5 * w + 14] = 255;
  // The padded copy is separate from the plane and has to be rebuilt after the change. The window
  // around (8, 14) spans rows 4 to 12 and columns 10 to 18, so it holds the whole block and the
  // new pixel. With 40 dark values at sorted positions 0 to 39, position 40 is the first bright
  // one.
  PadColumns(plane.data(), padded.data(), w, h, n);
  MedianBlur(padded.data(), out.data(), 9, stride, w, h);
  EXPECT_EQ(out[8 * w + 14], 255);
}

TEST(MedianBlur, InvalidWindowCopiesTheCentre) {
  const int w = 5, h = 2, stride = 9;
  std::vector<uint8_t> src(stride * h);
  for (int i = 0; i < stride * h; ++i) src[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(w * h);
  // Each source byte equals its index, so the output shows where it was read from: row 0 starts at
  // 2, row 1 at 9 + 2 = 11.
  MedianBlur(src.data(), out.data(), 4, stride, w, h);  // even: offset 2
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 3, 4, 5, 6, 11, 12, 13, 14, 15}));
}

TEST(PadColumns, ReplicatesEdges) {
  std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
  // Two rows of 3 + 2 * 2 = 7 bytes.
  std::vector<uint8_t> dst(2 * 7);
  PadColumns(src.data(), dst.data(), 3, 2, 2);
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 1, 1, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 6}));
}

TEST(ClearAndPad, ClearsAndPadsAllSides) {
  std::vector<uint8_t> plane = {191, 192, 255, 10};
  std::vector<uint8_t> padded(4 * 4);
  // The plane itself is changed as well: values up to 191 become 0 and 192 stays. The padding
  // repeats the cleared values, so the corner next to 191 is 0.
  ClearAndPad(plane.data(), padded.data(), 2, 2, 1, 1);
  EXPECT_EQ(plane, (std::vector<uint8_t>{0, 192, 255, 0}));
  EXPECT_EQ(padded, (std::vector<uint8_t>{0, 0, 192, 192, 0, 0, 192, 192, 255, 255, 0, 0, 255,
                                          255, 0, 0}));
}

TEST(SkinMap, BoxBoundsInclusive) {
  struct Case {
    uint8_t u, v, skin;
  };
  // The box runs from 101 to 119 in u and from 141 to 174 in v. The table holds its four corners,
  // an inner point and a step of one past each side, then points far outside.
  const Case cases[] = {{101, 141, 1}, {119, 174, 1}, {101, 174, 1}, {119, 141, 1},
                        {110, 160, 1}, {100, 141, 0}, {120, 141, 0}, {101, 140, 0},
                        {119, 175, 0}, {100, 175, 0}, {0, 0, 0},     {255, 255, 0},
                        {110, 255, 0}, {255, 160, 0}};
  const int n = static_cast<int>(std::size(cases));
  // Two rows with a stride wider than the map: the second row holds the
  // same cases shifted by the stride.
  const int stride = n + 5;
  // The map is packed at width n while u and v use the wider stride. The gap has v = 0, which lies
  // outside the box, and the fill of 9 exposes map cells that were never written.
  std::vector<uint8_t> u(stride * 2, 110), v(stride * 2, 0), map(n * 2, 9);
  for (int i = 0; i < n; ++i) {
    u[i] = u[stride + i] = cases[i].u;
    v[i] = v[stride + i] = cases[i].v;
  }
  BuildSkinMap(u.data(), v.data(), map.data(), n, 2, stride);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(map[i], cases[i].skin) << int(cases[i].u) << "," << int(cases[i].v);
    EXPECT_EQ(map[n + i], cases[i].skin);
  }
}

std::vector<uint8_t> BruteDilate(const std::vector<uint8_t>& m, int w, int h) {
  // The result goes to a new plane, so a mark set here cannot spread further in the same pass.
  // Neighbours beyond the border are skipped, and diagonal ones are left out.
  std::vector<uint8_t> out(w * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t v = m[r * w + c];
      if (c > 0) v |= m[r * w + c - 1];
      if (c + 1 < w) v |= m[r * w + c + 1];
      if (r > 0) v |= m[(r - 1) * w + c];
      if (r + 1 < h) v |= m[(r + 1) * w + c];
      out[r * w + c] = v;
    }
  return out;
}

int Count(const std::vector<uint8_t>& m) {
  int n = 0;
  for (uint8_t v : m) n += v != 0;
  return n;
}

TEST(DilateMap3x3, PlusShapes) {
  const int w = 6, h = 5;
  std::vector<uint8_t> ring(3 * w);
  std::vector<uint8_t> m(w * h, 0);
  m[2 * w + 3] = 1;
  DilateMap3x3(m.data(), ring.data(), w, h);
  // Five marks mean the cell and its four direct neighbours; a full 3 x 3 square would give nine.
  EXPECT_EQ(Count(m), 5);
  for (int i : {2 * w + 3, 1 * w + 3, 3 * w + 3, 2 * w + 2, 2 * w + 4}) EXPECT_EQ(m[i], 1) << i;
  for (int corner : {0, w - 1, (h - 1) * w, h * w - 1}) {
    std::vector<uint8_t> c(w * h, 0);
    c[corner] = 1;
    DilateMap3x3(c.data(), ring.data(), w, h);
    // A corner keeps itself and two neighbours. A mark carried over the end of a row into the next
    // one would raise the count.
    EXPECT_EQ(Count(c), 3) << corner;
  }
  std::vector<uint8_t> e(w * h, 0);
  e[2] = 1;  // top edge
  DilateMap3x3(e.data(), ring.data(), w, h);
  EXPECT_EQ(Count(e), 4);
}

class DilateSizes : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(DilateSizes, MatchesBruteForce) {
  const auto [w, h] = GetParam();
  std::mt19937 rng(w * 31 + h);
  std::vector<uint8_t> m = ops_test::RandomBytes(rng, w * h, 0, 9);
  // Only the value 0 of ten becomes a mark, which leaves gaps between the marks; a denser map
  // would dilate to all ones and hide errors.
  for (auto& v : m) v = v == 0 ? 1 : 0;  // sparse marks
  // The dilation works in place, so the expected map must be taken before the call.
  const std::vector<uint8_t> expected = BruteDilate(m, w, h);
  std::vector<uint8_t> ring(3 * w);
  DilateMap3x3(m.data(), ring.data(), w, h);
  EXPECT_EQ(m, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DilateSizes,
                         testing::Combine(testing::Values(1, 2, 3, 16, 17, 18, 33, 50),
                                          testing::Values(1, 2, 3, 4, 9)));

TEST(DetectSkin, MarksAndDilates) {
  const int w = 8, h = 6, stride = 10;
  std::vector<uint8_t> u(stride * h, 0), v(stride * h, 0), map(w * h, 5), ring(3 * w);
  u[3 * stride + 4] = 110;
  v[3 * stride + 4] = 150;
  // Outside the map's columns: never read into the map.
  u[3 * stride + 9] = 110;
  // Column 9 is inside the stride of 10 but past the width of 8, and its values would count as
  // skin.
  v[3 * stride + 9] = 150;
  DetectSkin(u.data(), v.data(), map.data(), ring.data(), w, h, stride);
  // The single skin pixel has been dilated to a plus of five, and the initial fill of 5 is gone
  // from all other cells.
  EXPECT_EQ(Count(map), 5);
  EXPECT_EQ(map[3 * w + 4], 1);
  EXPECT_EQ(map[2 * w + 4], 1);
  EXPECT_EQ(map[3 * w + 5], 1);
}

TEST(RefineSkinMask, LiftsWeakValuesOnSkinOnly) {
  // Window 1 leaves the median out, so the lift shows alone.
  const std::vector<uint8_t> before = {0, 2, 3, 50, 63, 64, 200, 50, 3};
  const std::vector<uint8_t> skin = {1, 1, 1, 1, 1, 1, 1, 0, 0};
  std::vector<uint8_t> mask = before, work(before.size());
  RefineSkinMask(mask.data(), skin.data(), work.data(), 9, 1, 1);
  // Skin pixels from 3 to 63 gain 191: 3 becomes 194 and 63 becomes 254, which still fits a byte.
  // On skin, 2 and 64 lie just outside the range and stay; the last two pixels are not skin, so 50
  // and 3 stay too.
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 2, 194, 241, 254, 64, 200, 50, 3}));
}

TEST(RefineSkinMask, MedianOfThePaddedLiftedMatte) {
  std::mt19937 rng(11);
  const int w = 27, h = 14, window = 9, n = 4;
  std::vector<uint8_t> mask = ops_test::RandomBytes(rng, w * h);
  std::vector<uint8_t> skin = ops_test::RandomBytes(rng, w * h, 0, 1);
  // Expected: lift, pad by replicating the edge columns, brute-force median.
  std::vector<uint8_t> lifted = mask;
  for (int i = 0; i < w * h; ++i)
    if (skin[i] && lifted[i] >= 3 && lifted[i] <= 63) lifted[i] += 191;
  std::vector<uint8_t> padded(static_cast<size_t>((w + 2 * n) * h));
  // Column c runs over the padding as well; clamping it repeats the first and last plane column n
  // times on each side.
  for (int r = 0; r < h; ++r)
    for (int c = -n; c < w + n; ++c)
      padded[r * (w + 2 * n) + c + n] = lifted[r * w + std::clamp(c, 0, w - 1)];
  const std::vector<uint8_t> expected = BruteMedian(padded, window, w + 2 * n, w, h);
  // The padded matte takes (27 + 8) * 14 = 490 bytes, which fits into these 41 * 14 = 574.
  std::vector<uint8_t> work((w + 14) * h);
  RefineSkinMask(mask.data(), skin.data(), work.data(), w, h, window);
  EXPECT_EQ(mask, expected);
}

}  // namespace
