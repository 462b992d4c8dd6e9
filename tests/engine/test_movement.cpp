// Data-movement layers: Concat, Resize, Pad, Shuffle, ShuffleSplit2, Split,
// Slice, Reshape and Squeeze against index-by-index references, and the
// shapes they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "test_layers_basic_util.h"

using layertest::Bench;
using layertest::floatBits;

namespace {

// Consecutive values, so a value copied from a wrong index shows up as a mismatch, which a
// constant fill would hide.
std::vector<float> iota(int n, float start = 0.f) {
  std::vector<float> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), start);
  return v;
}

// ---------------------------------------------------------------------------
// Concat

TEST(Concat, JoinsChannelsPixelByPixel) {
  Bench bench;
  bench.blob("a", 1, 2, 2, 1, std::vector<float>(4, 1.f));
  bench.blob("b", 1, 2, 2, 2, std::vector<float>(8, 2.f));
  Layer* layer = bench.make(bench.record("Concat", {"a", "b", "y"}));
  ASSERT_TRUE(bench.run(layer));
  EXPECT_EQ(bench.blobs["y"].c, 3);
  // Each of the four pixels holds one value of a followed by two of b. Joining whole blobs instead
  // of pixels would put the four ones first.
  EXPECT_EQ(bench.values("y"), (std::vector<float>{1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2}));
}

TEST(Concat, AnyNumberOfInputsMatchesTheReference) {
  // One, two, three, four and seven inputs, with equal and unequal widths, so a path chosen by the
  // number of inputs is still held to the same reference.
  const std::vector<std::vector<int>> channelSets = {{3}, {8, 2}, {8, 2, 2}, {1, 5, 4, 9}, {4, 4, 4, 4, 4, 4, 4}};
  for (const auto& channels : channelSets) {
    Bench bench;
    const int h = 3, w = 5;
    std::vector<std::string> names;
    std::vector<std::vector<float>> data;
    for (size_t j = 0; j < channels.size(); ++j) {
      names.push_back("in" + std::to_string(j));
      // Input j starts at 1000 * j. The widest input has 3 * 5 * 9 = 135 values, so the ranges
      // never overlap and a wrong value tells which input it came from.
      data.push_back(iota(h * w * channels[j], 1000.f * static_cast<float>(j)));
      bench.blob(names.back(), 1, h, w, channels[j], data.back());
    }
    // The output's name goes last in the record, after however many inputs there are.
    names.push_back("y");
    ASSERT_TRUE(bench.run(bench.make(bench.record("Concat", names))));
    const auto y = bench.values("y");
    const int total = std::accumulate(channels.begin(), channels.end(), 0);
    ASSERT_EQ(y.size(), static_cast<size_t>(h * w * total));
    for (int p = 0; p < h * w; ++p) {
      int k = 0;
      for (size_t j = 0; j < channels.size(); ++j) {
        // k runs on across the inputs while q restarts for each one. With widths 8 and 2, output
        // channel 9 must come from channel 1 of the second input.
        for (int q = 0; q < channels[j]; ++q, ++k) ASSERT_EQ(y[p * total + k], data[j][p * channels[j] + q]);
      }
    }
  }
}

TEST(Concat, InputsOfAnotherSizeAreRefused) {
  Bench bench;
  bench.blob("a", 1, 2, 2, 2, std::vector<float>(8, 1.f));
  bench.blob("b", 1, 1, 2, 2, std::vector<float>(4, 2.f));
  Layer* layer = bench.make(bench.record("Concat", {"a", "b", "y"}));
  EXPECT_FALSE(bench.prepare(layer));
  // Even when the output's shape was set by other means.
  Tensor& y = bench.blobs["y"];
  // Sets the shape the join would have had, 2 + 2 channels at the first input's size. The forward
  // then has a plausible output and must compare the input sizes itself.
  y.n = 1;
  y.h = 2;
  y.w = 2;
  y.c = 4;
  EXPECT_FALSE(bench.forward(layer));
  // Zeros mean that the refused forward wrote nothing before it gave up.
  for (float v : bench.values("y")) EXPECT_EQ(v, 0.f);
}

// ---------------------------------------------------------------------------
// Resize

LayerParam resizeRecord(Bench& bench, int mode, bool align, float sw, float sh) {
  // The width factor goes to offset 80 and the height factor to 84. Callers must pass them in that
  // order, although sizes elsewhere in these tests are given height first.
  auto rec = bench.record("Resize", {"x", "y"});
  Bench::setInt(rec, 16, mode);
  Bench::setInt(rec, 20, align ? 1 : 0);
  Bench::setFloat(rec, 80, sw);
  Bench::setFloat(rec, 84, sh);
  return rec;
}

// Reference of both modes, from the formulas.
std::vector<float> referenceResize(const std::vector<float>& x, int inH, int inW, int c, int outH, int outW, int mode,
                                   bool align) {
  // Alignment maps the last output pixel onto the last input pixel, so the ratio is (in - 1) /
  // (out - 1). An output of size 1 would make that a division by zero and uses in / out instead.
  const int aw = align && outW > 1 ? 1 : 0, ah = align && outH > 1 ? 1 : 0;
  const float rw = static_cast<float>(inW - aw) / static_cast<float>(outW - aw);
  const float rh = static_cast<float>(inH - ah) / static_cast<float>(outH - ah);
  std::vector<float> y(static_cast<size_t>(outH * outW * c));
  auto at = [&](int yy, int xx, int k) { return x[(static_cast<size_t>(yy) * inW + xx) * c + k]; };
  for (int oy = 0; oy < outH; ++oy) {
    for (int ox = 0; ox < outW; ++ox) {
      for (int k = 0; k < c; ++k) {
        float v;
        if (mode == 0) {
          const float ty = static_cast<float>(oy) * rh, tx = static_cast<float>(ox) * rw;
          // Aligned positions round to the nearest row, the others round down. From 5 to 3 without
          // alignment the ratio is 5/3, and positions 0, 1.67 and 3.33 pick 0, 1 and 3. The
          // minimum keeps the index inside the input.
          const int sy = std::min(inH - 1, static_cast<int>(align ? std::round(ty) : std::floor(ty)));
          const int sx = std::min(inW - 1, static_cast<int>(align ? std::round(tx) : std::floor(tx)));
          v = at(sy, sx, k);
        } else {
          // Blends two neighbouring columns of one row. The right neighbour is clamped, so the
          // last column is blended with itself: from 2 to 4 columns without alignment, the
          // position 1.5 gives the plain value of column 1.
          auto rowValue = [&](int yy) {
            const float u = static_cast<float>(ox) * rw;
            const int x0 = static_cast<int>(u);
            const int x1 = std::min(inW - 1, x0 + 1);
            const float fx = u - static_cast<float>(x0);
            return at(yy, x0, k) * (1.f - fx) + at(yy, x1, k) * fx;
          };
          const float t = static_cast<float>(oy) * rh;
          const int y0 = static_cast<int>(t);
          const int y1 = std::min(inH - 1, y0 + 1);
          const float fy = t - static_cast<float>(y0);
          // Both rows are blended across before they are blended down. The random-value test
          // compares bits, so changing this order or the form of the weights could fail it through
          // rounding alone.
          v = rowValue(y0) * (1.f - fy) + rowValue(y1) * fy;
        }
        y[(static_cast<size_t>(oy) * outW + ox) * c + k] = v;
      }
    }
  }
  return y;
}

// The aligned ratio is 13/27, about 0.48. Columns 1 and 2 land at 0.48 and 0.96 and round to 0 and
// 1; the drift stays under one half up to column 27, so the source is exactly ox / 2.
TEST(Resize, NearestAlignedDoublingRepeatsEveryPixelTwice) {
  Bench bench;
  const auto x = iota(14 * 14 * 2);
  bench.blob("x", 1, 14, 14, 2, x);
  ASSERT_TRUE(bench.run(bench.make(resizeRecord(bench, 0, true, 2.f, 2.f))));
  const Tensor& y = bench.blobs["y"];
  ASSERT_EQ(y.h, 28);
  ASSERT_EQ(y.w, 28);
  const auto v = bench.values("y");
  for (int oy = 0; oy < 28; ++oy) {
    for (int ox = 0; ox < 28; ++ox) {
      for (int k = 0; k < 2; ++k) ASSERT_EQ(v[(oy * 28 + ox) * 2 + k], x[((oy / 2) * 14 + ox / 2) * 2 + k]);
    }
  }
}

TEST(Resize, ListedRowsForBothModes) {
  struct Case {
    const char* label;
    int mode;
    bool align;
    std::vector<float> in;
    float scale;
    std::vector<float> out;
  };
  // The rows vary only in width, with a height factor of 1. For two columns doubled, alignment
  // gives the ratio 1/3 and values a third apart; without it the ratio is 1/2, and the last
  // position, 1.5, has no right neighbour and repeats 10.
  const Case cases[] = {
      {"nearest not aligned 5 to 3", 0, false, {0, 1, 2, 3, 4}, 0.6f, {0, 1, 3}},
      {"bilinear aligned", 1, true, {0, 10}, 2.f, {0.f, 10.f / 3.f, 20.f / 3.f, 10.f}},
      {"bilinear not aligned", 1, false, {0, 10}, 2.f, {0, 5, 10, 10}},
  };
  for (const Case& tc : cases) {
    Bench bench;
    // The blob is one row high, so the vertical blend has a single row to work with and the
    // expected values depend on the columns alone.
    bench.blob("x", 1, 1, static_cast<int>(tc.in.size()), 1, tc.in);
    ASSERT_TRUE(bench.run(bench.make(resizeRecord(bench, tc.mode, tc.align, tc.scale, 1.f)))) << tc.label;
    const auto y = bench.values("y");
    ASSERT_EQ(y.size(), tc.out.size()) << tc.label;
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], tc.out[i], 1e-5f) << tc.label << " " << i;
  }
}

TEST(Resize, ArbitrarySizesMatchTheReference) {
  struct Size {
    int inH, inW, c;
    float sh, sw;
  };
  // Covers enlarging, shrinking, both at once, a single pixel and an unchanged size. The factors
  // stand height first here and are swapped when the record is made.
  const Size sizes[] = {{14, 14, 128, 2.f, 2.f}, {5, 7, 3, 1.5f, 0.5f}, {1, 1, 5, 3.f, 2.f}, {9, 4, 1, 0.34f, 2.6f},
                        {3, 3, 4, 1.f, 1.f}};
  for (const Size& s : sizes) {
    for (int mode : {0, 1}) {
      for (bool align : {false, true}) {
        Bench bench;
        const auto x = layertest::randomValues(static_cast<size_t>(s.inH * s.inW * s.c), -5.f, 5.f, 3u);
        bench.blob("x", 1, s.inH, s.inW, s.c, x);
        ASSERT_TRUE(bench.run(bench.make(resizeRecord(bench, mode, align, s.sw, s.sh))));
        const Tensor& yt = bench.blobs["y"];
        // The output size is the rounded product, with halves going away from zero: 5 * 1.5 = 7.5
        // gives 8 rows and 7 * 0.5 = 3.5 gives 4 columns, while 9 * 0.34 = 3.06 gives 3.
        EXPECT_EQ(yt.h, static_cast<int>(std::round(static_cast<float>(s.inH) * s.sh)));
        EXPECT_EQ(yt.w, static_cast<int>(std::round(static_cast<float>(s.inW) * s.sw)));
        const auto ref = referenceResize(x, s.inH, s.inW, s.c, yt.h, yt.w, mode, align);
        const auto y = bench.values("y");
        ASSERT_EQ(y.size(), ref.size());
        for (size_t i = 0; i < y.size(); ++i) {
          // Compares bit patterns, so the layer must do the same float operations as the
          // reference; a tolerance would hide a different order.
          ASSERT_EQ(floatBits(y[i]), floatBits(ref[i])) << s.inH << "x" << s.inW << " mode " << mode << " " << i;
        }
      }
    }
  }
}

TEST(Resize, UnknownModeAndMismatchedChannelsFail) {
  {
    Bench bench;
    bench.blob("x", 1, 2, 2, 1, {1, 2, 3, 4});
    Layer* layer = bench.make(resizeRecord(bench, 2, false, 2.f, 2.f));
    // The output shape doesn't depend on the mode, so the unknown mode gets through the
    // preparation and is refused by the forward, before it writes.
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer));
    for (float v : bench.values("y")) EXPECT_EQ(v, 0.f);
  }
  {
    Bench bench;
    bench.blob("x", 1, 2, 2, 1, {1, 2, 3, 4});
    Layer* layer = bench.make(resizeRecord(bench, 0, false, 2.f, 2.f));
    ASSERT_TRUE(bench.prepare(layer));
    // The preparation has given y the input's single channel. Changing it afterwards shows that
    // the forward checks the shapes again instead of trusting the earlier step.
    bench.blobs["y"].c = 3;
    EXPECT_FALSE(bench.forward(layer));
  }
  {
    // A factor whose product is not a size.
    Bench bench;
    bench.blob("x", 1, 2, 2, 1, {1, 2, 3, 4});
    // 2 * 1e30 is far beyond a 32-bit size, and converting such a float to an integer is undefined
    // in C++. The factor has to be refused before the conversion.
    EXPECT_FALSE(bench.prepare(bench.make(resizeRecord(bench, 0, false, 1e30f, 2.f))));
  }
}

// ---------------------------------------------------------------------------
// Pad

LayerParam padRecord(Bench& bench, int mode, int l, int r, int t, int b, float v) {
  // The four widths follow the mode in the order left, right, top, bottom; the fill value stands
  // apart at offset 80.
  auto rec = bench.record("Pad", {"x", "y"});
  Bench::setInt(rec, 16, mode);
  Bench::setInt(rec, 20, l);
  Bench::setInt(rec, 24, r);
  Bench::setInt(rec, 28, t);
  Bench::setInt(rec, 32, b);
  Bench::setFloat(rec, 80, v);
  return rec;
}

TEST(Pad, ConstantAndEdgeRows) {
  for (int mode : {0, 2}) {
    Bench bench;
    bench.blob("x", 1, 1, 3, 1, {1, 2, 3});
    ASSERT_TRUE(bench.run(bench.make(padRecord(bench, mode, 1, 1, 0, 0, 7.f))));
    // Mode 0 writes the fill value, 7, at both ends. Mode 2 is given the same 7 but must ignore it
    // and repeat the nearest input value.
    EXPECT_EQ(bench.values("y"), mode == 0 ? (std::vector<float>{7, 1, 2, 3, 7}) : (std::vector<float>{1, 1, 2, 3, 3}));
  }
}

TEST(Pad, AllFourSidesMatchTheReference) {
  const int h = 3, w = 4, c = 3;
  const auto x = iota(h * w * c, 1.f);
  for (int mode : {0, 2}) {
    Bench bench;
    bench.blob("x", 1, h, w, c, x);
    // Left differs from right and top from bottom. Swapping two opposite sides would leave the
    // output size unchanged, so only the positions can reveal it.
    const int L = 2, R = 1, T = 1, B = 3;
    ASSERT_TRUE(bench.run(bench.make(padRecord(bench, mode, L, R, T, B, -1.f))));
    const auto y = bench.values("y");
    const int oh = h + T + B, ow = w + L + R;
    ASSERT_EQ(y.size(), static_cast<size_t>(oh * ow * c));
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        for (int k = 0; k < c; ++k) {
          // Maps the output position back to the input; a negative index or one past the end lies
          // in the padding. The input starts at 1, so the fill of -1 can't be mistaken for a
          // copied value.
          const int iy = oy - T, ix = ox - L;
          float ref;
          if (mode == 0) {
            ref = (iy >= 0 && iy < h && ix >= 0 && ix < w) ? x[(iy * w + ix) * c + k] : -1.f;
          } else {
            // Clamping each axis separately gives the corners the nearest corner pixel: output 0,
            // 0 maps to row -1, column -2 and takes input pixel 0, 0.
            ref = x[(std::clamp(iy, 0, h - 1) * w + std::clamp(ix, 0, w - 1)) * c + k];
          }
          ASSERT_EQ(y[(oy * ow + ox) * c + k], ref) << mode << " " << oy << " " << ox << " " << k;
        }
      }
    }
  }
}

TEST(Pad, NegativePadsAndUnknownModesFail) {
  {
    Bench bench;
    bench.blob("x", 1, 2, 2, 1, {1, 2, 3, 4});
    Layer* layer = bench.make(padRecord(bench, 0, -1, 0, 0, 0, 0.f));
    EXPECT_FALSE(bench.prepare(layer));
    Tensor& y = bench.blobs["y"];
    // This is the size the negative pad would give, 2 - 1 = 1 column. With a matching output in
    // place, the forward must refuse because of the pad itself.
    y.n = 1;
    y.h = 2;
    y.w = 1;
    y.c = 1;
    EXPECT_FALSE(bench.forward(layer));
  }
  {
    Bench bench;
    bench.blob("x", 1, 2, 2, 1, {1, 2, 3, 4});
    Layer* layer = bench.make(padRecord(bench, 1, 1, 1, 1, 1, 5.f));
    // Mode 1 has valid widths, so the preparation can size the output; the forward is where the
    // mode is rejected, leaving y at zero.
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer));
    for (float v : bench.values("y")) EXPECT_EQ(v, 0.f);
  }
}

// ---------------------------------------------------------------------------
// Shuffle, ShuffleSplit2, Split

TEST(Shuffle, InterleavesTheGroups) {
  struct Case {
    int groups;
    std::vector<float> out;
  };
  // Output channel k takes member k / groups of group k % groups. With 2 groups of three channels,
  // k = 1 is the first member of the second group, channel 3. One group, or groups of one channel,
  // leave the order as it was.
  const Case cases[] = {{2, {0, 3, 1, 4, 2, 5}}, {3, {0, 2, 4, 1, 3, 5}}, {1, {0, 1, 2, 3, 4, 5}}, {6, {0, 1, 2, 3, 4, 5}}};
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("x", 1, 1, 2, 6, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5});
    auto rec = bench.record("Shuffle", {"x", "y"});
    Bench::setInt(rec, 16, tc.groups);
    ASSERT_TRUE(bench.run(bench.make(rec)));
    // Both pixels hold the same values, so the expected row is simply repeated; a shuffle that ran
    // across the pixel border would not match.
    auto want = tc.out;
    want.insert(want.end(), tc.out.begin(), tc.out.end());
    EXPECT_EQ(bench.values("y"), want) << tc.groups;
  }
}

TEST(Shuffle, GroupsThatDoNotDivideTheChannelsFail) {
  // Zero can't be divided by, and 4 leaves a remainder of 2. But 6 % -2 is 0, so a remainder test
  // alone would let the negative count through.
  for (int groups : {0, -2, 4}) {
    Bench bench;
    bench.blob("x", 1, 1, 1, 6, {0, 1, 2, 3, 4, 5});
    auto rec = bench.record("Shuffle", {"x", "y"});
    Bench::setInt(rec, 16, groups);
    Layer* layer = bench.make(rec);
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer)) << groups;
  }
}

TEST(ShuffleSplit2, TwoOutputsForBothGroupCounts) {
  // A = 0..3, B = 10..13, C = 4.
  struct Case {
    int groups;
    std::vector<float> out0, out1;
  };
  // The inputs are joined, shuffled, then cut in half. Two groups interleave A with B. Four groups
  // split the joined row into pairs 0 1, 2 3, 10 11 and 12 13; the first members form the first
  // output and the second members the other.
  const Case cases[] = {{2, {0, 10, 1, 11}, {2, 12, 3, 13}}, {4, {0, 2, 10, 12}, {1, 3, 11, 13}}};
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("a", 1, 1, 1, 4, {0, 1, 2, 3});
    bench.blob("b", 1, 1, 1, 4, {10, 11, 12, 13});
    auto rec = bench.record("ShuffleSplit2", {"a", "b", "y0", "y1"});
    Bench::setInt(rec, 16, tc.groups);
    ASSERT_TRUE(bench.run(bench.make(rec)));
    EXPECT_EQ(bench.values("y0"), tc.out0) << tc.groups;
    EXPECT_EQ(bench.values("y1"), tc.out1) << tc.groups;
  }
}

TEST(ShuffleSplit2, OneOutputHoldsTheWholeShuffle) {
  Bench bench;
  bench.blob("a", 1, 1, 2, 2, {0, 1, 2, 3});
  bench.blob("b", 1, 1, 2, 2, {10, 11, 12, 13});
  auto rec = bench.record("ShuffleSplit2", {"a", "b", "y"});
  // With a single output the shuffled row isn't cut: each pixel gets all 2 + 2 channels,
  // interleaved within that pixel.
  Bench::setInt(rec, 16, 2);
  ASSERT_TRUE(bench.run(bench.make(rec)));
  EXPECT_EQ(bench.blobs["y"].c, 4);
  EXPECT_EQ(bench.values("y"), (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
}

TEST(ShuffleSplit2, OtherGroupCountsOrOddChannelsFailWithoutWriting) {
  struct Case {
    int channels, groups;
  };
  // Divisibility isn't enough here: 8 + 8 channels divide by 4, and 3 + 3 divide by both 2 and 3,
  // yet all are refused. Four groups pass with 4 channels per input in the test above, but not
  // with 8.
  for (const Case& tc : {Case{8, 4}, Case{8, 3}, Case{8, 0}, Case{3, 2}, Case{3, 3}}) {
    Bench bench;
    bench.blob("a", 1, 1, 1, tc.channels, std::vector<float>(tc.channels, 1.f));
    bench.blob("b", 1, 1, 1, tc.channels, std::vector<float>(tc.channels, 2.f));
    auto rec = bench.record("ShuffleSplit2", {"a", "b", "y0", "y1"});
    Bench::setInt(rec, 16, tc.groups);
    Layer* layer = bench.make(rec);
    ASSERT_TRUE(bench.prepare(layer));
    EXPECT_FALSE(bench.forward(layer)) << tc.channels << "/" << tc.groups;
    for (float v : bench.values("y0")) EXPECT_EQ(v, 0.f);
  }
}

TEST(Split, EqualParts) {
  Bench bench;
  bench.blob("x", 1, 1, 2, 6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_TRUE(bench.run(bench.make(bench.record("Split", {"x", "y0", "y1"}))));
  // The cut is made in every pixel, so each output collects three channels from the first pixel
  // and then three from the second.
  EXPECT_EQ(bench.values("y0"), (std::vector<float>{0, 1, 2, 6, 7, 8}));
  EXPECT_EQ(bench.values("y1"), (std::vector<float>{3, 4, 5, 9, 10, 11}));
}

// Each output gets 10 / 3 = 3 channels in whole numbers. Channel 9 reaches no output, and that is
// accepted, not an error.
TEST(Split, TenChannelsInThreeLeaveTheLastOut) {
  Bench bench;
  bench.blob("x", 1, 1, 1, 10, iota(10));
  ASSERT_TRUE(bench.run(bench.make(bench.record("Split", {"x", "a", "b", "c"}))));
  EXPECT_EQ(bench.values("a"), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(bench.values("b"), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(bench.values("c"), (std::vector<float>{6, 7, 8}));
}

TEST(Split, OutputsWiderThanTheInputFail) {
  Bench bench;
  bench.blob("x", 1, 1, 1, 4, iota(4));
  Layer* layer = bench.make(bench.record("Split", {"x", "a", "b"}));
  ASSERT_TRUE(bench.prepare(layer));
  // The preparation gives each output 4 / 2 = 2 channels. Widening b makes the outputs ask for 2 +
  // 3 = 5 channels of an input that has 4.
  bench.blobs["b"].c = 3;
  EXPECT_FALSE(bench.forward(layer));
}

// ---------------------------------------------------------------------------
// Slice

LayerParam sliceRecord(Bench& bench, const std::vector<std::array<int, 4>>& groups) {
  auto rec = bench.record("Slice", {"x", "y"});
  for (size_t g = 0; g < groups.size(); ++g) {
    // Group g takes four words from offset 16 + 16 * g, in the order begin, end, dimension, step.
    // The step of group 2 is therefore at 16 + 32 + 12 = 60. There is room for four groups.
    for (int i = 0; i < 4; ++i) Bench::setInt(rec, 16 + 16 * static_cast<int>(g) + 4 * i, groups[g][i]);
  }
  // The remaining groups say "not applied".
  for (size_t g = groups.size(); g < 4; ++g) {
    Bench::setInt(rec, 16 + 16 * static_cast<int>(g), -1);
    Bench::setInt(rec, 20 + 16 * static_cast<int>(g), -1);
  }
  return rec;
}

TEST(Slice, ChannelRangeWithTheSameHeightAndWidth) {
  Bench bench;
  bench.blob("x", 1, 1, 2, 4, {0, 1, 2, 3, 10, 11, 12, 13});
  // Dimension 3 is the channels and the end is exclusive, so 1 to 3 keeps channels 1 and 2 of each
  // pixel.
  ASSERT_TRUE(bench.run(bench.make(sliceRecord(bench, {{1, 3, 3, 1}}))));
  EXPECT_EQ(bench.blobs["y"].c, 2);
  EXPECT_EQ(bench.values("y"), (std::vector<float>{1, 2, 11, 12}));
}

TEST(Slice, StridedRangesOnEveryAxisMatchTheReference) {
  const int h = 7, w = 6, c = 5;
  const auto x = iota(h * w * c);
  struct Case {
    std::array<int, 3> rh, rw, rc;  // begin, end, step
  };
  // Ends are exclusive in both directions: rows 6 to 0 with step -1 read rows 6 down to 1 and
  // never row 0.
  const Case cases[] = {
      {{1, 7, 2}, {0, 6, 3}, {0, 5, 2}},
      {{6, 0, -1}, {0, 6, 1}, {4, 0, -2}},  // reversed rows and channels
      {{0, 7, 1}, {5, 0, -1}, {1, 4, 1}},
      {{2, 3, 1}, {1, 2, 1}, {3, 4, 1}},
  };
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("x", 1, h, w, c, x);
    const auto rh = tc.rh, rw = tc.rw, rc = tc.rc;
    // The cases hold begin, end and step; the record wants the dimension number between end and
    // step, with 1 for height, 2 for width and 3 for channels.
    Layer* layer = bench.make(sliceRecord(bench, {{rh[0], rh[1], 1, rh[2]}, {rw[0], rw[1], 2, rw[2]}, {rc[0], rc[1], 3, rc[2]}}));
    ASSERT_TRUE(bench.run(layer));
    const Tensor& yt = bench.blobs["y"];
    // The division drops the remainder: channels 0 to 5 with step 2 give 5 / 2 = 2, so channels 0
    // and 2 are kept and 4 is left out. For a falling range both parts are negative: (0 - 4) / -2
    // = 2.
    const int oh = (rh[1] - rh[0]) / rh[2], ow = (rw[1] - rw[0]) / rw[2], oc = (rc[1] - rc[0]) / rc[2];
    ASSERT_EQ(yt.h, oh);
    ASSERT_EQ(yt.w, ow);
    ASSERT_EQ(yt.c, oc);
    const auto y = bench.values("y");
    for (int i = 0; i < oh; ++i) {
      for (int j = 0; j < ow; ++j) {
        for (int k = 0; k < oc; ++k) {
          const int sy = rh[0] + rh[2] * i, sx = rw[0] + rw[2] * j, sc = rc[0] + rc[2] * k;
          ASSERT_EQ(y[(i * ow + j) * oc + k], x[(sy * w + sx) * c + sc]);
        }
      }
    }
  }
}

TEST(Slice, NoGroupAppliedKeepsTheShape) {
  Bench bench;
  bench.blob("x", 1, 2, 3, 4, iota(24));
  auto rec = bench.record("Slice", {"x", "y"});  // all words 0: dimension 0, step 0
  Layer* layer = bench.make(rec);
  ASSERT_TRUE(bench.run(layer));
  // The ranges are read from the layer because the copied values alone wouldn't show how the zero
  // words were taken: the full extent of each axis, with a step of 1 in place of the zero.
  auto* slice = dynamic_cast<core::Slice*>(layer);
  EXPECT_EQ(slice->ranges[1].begin, 0);
  EXPECT_EQ(slice->ranges[1].end, 2);
  EXPECT_EQ(slice->ranges[3].end, 4);
  EXPECT_EQ(slice->ranges[3].step, 1);
  EXPECT_EQ(bench.values("y"), iota(24));
}

TEST(Slice, RangesBeyondTheInputFail) {
  struct Case {
    std::array<int, 4> group;  // begin, end, dimension, step
    std::array<int, 3> asked;  // h, w, c the range would give
  };
  const Case cases[] = {
      {{0, 9, 3, 1}, {3, 3, 9}},   // channel end past 4
      {{2, 6, 1, 1}, {4, 3, 4}},   // rows 2..5 of 3
      {{-3, 1, 2, 1}, {3, 4, 4}},  // negative begin
      {{1, 9, 2, 3}, {3, 3, 4}},   // columns 1, 4, 7 of 3
      {{3, 1, 3, 1}, {3, 3, 1}},   // empty: nothing to write
  };
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("x", 1, 3, 3, 4, iota(36));
    Layer* layer = bench.make(sliceRecord(bench, {tc.group}));
    // The single range is already out of bounds for the 3 x 3 x 4 input when the shapes are worked
    // out, so no output is sized from it.
    EXPECT_FALSE(bench.prepare(layer));
    // An output shaped as the range asks: the forward refuses too.
    Tensor& y = bench.blobs["y"];
    y.n = 1;
    y.h = tc.asked[0];
    y.w = tc.asked[1];
    y.c = tc.asked[2];
    EXPECT_FALSE(bench.forward(layer));
    for (float v : bench.values("y")) EXPECT_EQ(v, 0.f);
  }
}

// ---------------------------------------------------------------------------
// Reshape and Squeeze

LayerParam reshapeRecord(Bench& bench, int n, int h, int w, int c) {
  // The four words hold the wanted shape in the order n, h, w, c.
  auto rec = bench.record("Reshape", {"x", "y"});
  Bench::setInt(rec, 16, n);
  Bench::setInt(rec, 20, h);
  Bench::setInt(rec, 24, w);
  Bench::setInt(rec, 28, c);
  return rec;
}

TEST(Reshape, SharesTheInputBuffer) {
  Bench bench;
  bench.blob("x", 1, 4, 4, 4, iota(64));
  Layer* layer = bench.make(reshapeRecord(bench, 1, 16, 4, 1));
  ASSERT_TRUE(bench.run(layer));
  Tensor& x = bench.blobs["x"];
  Tensor& y = bench.blobs["y"];
  EXPECT_EQ(y.h, 16);
  EXPECT_EQ(y.c, 1);
  // The output borrows the input's memory and is marked as external. It stays valid only as long
  // as the input keeps that buffer.
  EXPECT_EQ(y.floatData, x.floatData);
  EXPECT_TRUE(y.floatExternal);
  // Written through x and read through y, which proves that data() hands out the shared buffer and
  // not a copy.
  x.floatData[5] = -7.f;
  EXPECT_EQ(y.data()[5], -7.f);
}

TEST(Reshape, InfersOneDimension) {
  Bench bench;
  bench.blob("x", 1, 4, 4, 4, iota(64));
  // The -1 is worked out from the element count: 64 / (1 * 4 * 2) = 8.
  Layer* layer = bench.make(reshapeRecord(bench, 1, -1, 4, 2));
  ASSERT_TRUE(bench.run(layer));
  EXPECT_EQ(bench.blobs["y"].h, 8);
  // The layer's own shape holds the inferred size too, in place of the -1 from the record.
  EXPECT_EQ(dynamic_cast<core::Reshape*>(layer)->shape[1], 8);
}

TEST(Reshape, RefusesShapesThatDoNotHoldTheInput) {
  struct Case {
    const char* label;
    int n, h, w, c;
  };
  // Two open dimensions have no single solution. The fixed shapes hold 32 and 128 values instead
  // of 64, and 64 can't be divided by 1 * 5 * 1.
  const Case cases[] = {{"two inferred", 0, 1, -1, 1},
                        {"smaller product", 1, 4, 4, 2},
                        {"larger product", 1, 8, 4, 4},
                        {"indivisible", 1, -1, 5, 1}};
  for (const Case& tc : cases) {
    Bench bench;
    bench.blob("x", 1, 4, 4, 4, iota(64));
    Layer* layer = bench.make(reshapeRecord(bench, tc.n, tc.h, tc.w, tc.c));
    EXPECT_FALSE(bench.prepare(layer)) << tc.label;
    EXPECT_FALSE(bench.forward(layer)) << tc.label;
    // A null buffer shows that the refused layer hasn't lent the input's memory to the output.
    EXPECT_EQ(bench.blobs["y"].floatData, nullptr) << tc.label;
  }
}

TEST(Squeeze, KeepsTheShapeAndSharesTheBuffer) {
  Bench bench;
  bench.blob("x", 1, 2, 3, 4, iota(24));
  Layer* layer = bench.make(bench.record("Squeeze", {"x", "y"}));
  ASSERT_TRUE(bench.run(layer));
  Tensor& y = bench.blobs["y"];
  // The leading dimension of 1 isn't dropped: the shape stays as it was and only the buffer is
  // passed on.
  EXPECT_EQ(y.h, 2);
  EXPECT_EQ(y.w, 3);
  EXPECT_EQ(y.c, 4);
  EXPECT_EQ(y.floatData, bench.blobs["x"].floatData);
}

TEST(Reshape, InputWithoutBuffersFails) {
  Bench bench;
  // No values are given, so x has a shape but no memory. Shapes are enough for the preparation;
  // the forward finds no buffer to share and must fail.
  bench.blob("x", 1, 2, 2, 1);
  Layer* layer = bench.make(reshapeRecord(bench, 1, 4, 1, 1));
  ASSERT_TRUE(bench.prepare(layer));
  EXPECT_FALSE(bench.forward(layer));
}

}  // namespace
