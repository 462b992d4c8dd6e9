// Bicubic scaling: fixed weights of the double-size path and its clamps,
// the integer Catmull-Rom weights, four-tap columns, the general plane and
// packed paths against a pixel model, and the small-size fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "image_test_util.h"
#include "scale_model.h"

using namespace vqtest;

namespace {

// Plain per-pixel models written here are compared, byte for byte, with the plane and packed
// scalers in mode 4 and with the row helpers beneath them. Both models filter horizontally first,
// round and clamp to 8 bits, and only then filter vertically; another order or unrounded
// intermediates would give different bytes. The double-size model has two fixed sets of weights,
// while the general one derives its weights from the fraction of a 16.16 position. Taps outside
// the image repeat the edge pixel.
int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// Index -1 becomes 0 and n becomes n - 1. With n = 1 every tap reads the same pixel, so the models
// also hold for images smaller than the four taps.
int Idx(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Double size: sample j at j/2 - 1/4 with edge pixels repeated.
std::vector<int> ModelUp2Row(const uint8_t* p, int w) {
  std::vector<int> out(2 * w);
  const auto at = [&](int i) { return static_cast<int>(p[Idx(i, w)]); };
  for (int j = 0; j < 2 * w; ++j) {
    if (j % 2 == 1) {
      // For j = 5 this gives i = 2, and the sample lies at 2.25. The weights -9, 111, 29 and -3
      // add up to 128, so adding 64 and shifting by 7 rounds to the nearest value.
      const int i = (j - 1) / 2;  // at i + 1/4
      out[j] = Clamp((-9 * at(i - 1) + 111 * at(i) + 29 * at(i + 1) - 3 * at(i + 2) + 64) >> 7);
    } else {
      // The mirrored weights. For j = 0, i is -1 and three taps fall on pixel 0, which then weighs
      // -3 + 29 + 111 = 137 against -9 for pixel 1.
      const int i = j / 2 - 1;  // at i + 3/4
      out[j] = Clamp((-3 * at(i - 1) + 29 * at(i) + 111 * at(i + 1) - 9 * at(i + 2) + 64) >> 7);
    }
  }
  return out;
}

std::vector<uint8_t> ModelUp2Plane(const GuardedPlane& s, int w, int h) {
  std::vector<std::vector<int>> rows(h);
  // Each source row is stretched once and already clamped here; the vertical pass reads only these
  // results.
  for (int r = 0; r < h; ++r) rows[r] = ModelUp2Row(s.Row(r), w);
  std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
  const auto row = [&](int i) -> const std::vector<int>& { return rows[Idx(i, h)]; };
  for (int j = 0; j < 2 * h; ++j) {
    for (int c = 0; c < 2 * w; ++c) {
      int v;
      if (j % 2 == 1) {
        const int i = (j - 1) / 2;
        v = (-9 * row(i - 1)[c] + 111 * row(i)[c] + 29 * row(i + 1)[c] - 3 * row(i + 2)[c] + 64) >> 7;
      } else {
        const int i = j / 2 - 1;
        v = (-3 * row(i - 1)[c] + 29 * row(i)[c] + 111 * row(i + 1)[c] - 9 * row(i + 2)[c] + 64) >> 7;
      }
      out[static_cast<size_t>(j) * 2 * w + c] = static_cast<uint8_t>(Clamp(v));
    }
  }
  return out;
}

// Weights from a 16-bit fraction. c is the fraction in 14 bits, d its square, e half its cube and
// h half of c; 16448 is one in 14 bits plus the rounding 64. For x = 32768: c = 8192, d = 4096, e
// = 1024, h = 4096, giving -8, 72, 72 and -8. The last weight is the remainder, so the sum is
// exactly 128 whatever the rounding did.
void ColumnWeightsModel(int x, int w[4]) {
  const int c = x >> 2, d = (c * c) >> 14, e = (d * c) >> 15, h = c >> 1;
  w[0] = (d - e - h + 64) >> 7;
  w[1] = (3 * e - 5 * (d >> 1) + 16448) >> 7;
  w[2] = (2 * d - 3 * e + h + 64) >> 7;
  w[3] = 128 - w[0] - w[1] - w[2];
}
// The same polynomial with one bit less, for a sum of 64. A fraction of 32768 gives -4, 36, 36 and
// -4.
void RowWeightsModel(int y, int w[4]) {
  const int f = y >> 2, g = (f * f) >> 14, e = (g * f) >> 15, h = f >> 1;
  w[0] = (g - e - h + 128) >> 8;
  w[1] = (3 * e - 5 * (g >> 1) + 16512) >> 8;
  w[2] = (2 * g - 3 * e + h + 128) >> 8;
  w[3] = 64 - w[0] - w[1] - w[2];
}

// General path: corner-aligned positions, four taps per axis, edges repeated.
std::vector<uint8_t> ModelGeneral(const GuardedPlane& s, int sw, int sh, int dw, int dh, int bpp) {
  // 64-bit steps keep i * dx from overflowing, as a 16.16 position passes 31 bits from pixel 32768
  // on.
  const int64_t dx = FixedRatioEnds(sw, dw), dy = FixedRatioEnds(sh, dh);
  std::vector<std::vector<int>> hrows(sh, std::vector<int>(static_cast<size_t>(dw) * bpp));
  for (int r = 0; r < sh; ++r) {
    for (int i = 0; i < dw; ++i) {
      const int64_t pos = i * dx;
      const int xi = static_cast<int>(pos >> 16);
      int w[4];
      ColumnWeightsModel(static_cast<int>(pos & 0xffff), w);
      for (int k = 0; k < bpp; ++k) {
        int sum = 64;
        // The pixel index is clamped before it is multiplied by bpp, so a repeated edge pixel
        // still supplies the same channel.
        for (int t = 0; t < 4; ++t) sum += w[t] * s.At(r, Idx(xi - 1 + t, sw) * bpp + k);
        // Overshoot is cut off here, before the vertical pass can weigh it.
        hrows[r][i * bpp + k] = Clamp(sum >> 7);
      }
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * bpp);
  for (int j = 0; j < dh; ++j) {
    const int64_t pos = j * dy;
    const int yi = static_cast<int>(pos >> 16);
    int w[4];
    RowWeightsModel(static_cast<int>(pos & 0xffff), w);
    for (int c = 0; c < dw * bpp; ++c) {
      // Half of 64, the sum of the row weights, where the horizontal pass starts from half of 128.
      int sum = 32;
      for (int t = 0; t < 4; ++t) sum += w[t] * hrows[Idx(yi - 1 + t, sh)][c];
      out[static_cast<size_t>(j) * dw * bpp + c] = static_cast<uint8_t>(Clamp(sum >> 6));
    }
  }
  return out;
}

// Copies the pixels without the stride padding, so that a comparison depends on the image alone.
std::vector<uint8_t> Rows(const GuardedPlane& p, int row_bytes, int rows) {
  std::vector<uint8_t> out(static_cast<size_t>(row_bytes) * rows);
  for (int r = 0; r < rows; ++r) std::memcpy(&out[static_cast<size_t>(r) * row_bytes], p.Row(r), row_bytes);
  return out;
}

// Weights adding up to 128 must return a constant unchanged: (128 * 255 + 64) >> 7 = 255. The 1 x
// 1 case lives entirely on repeated edges.
TEST(BicubicUp2, ConstantPlanesStayConstant) {
  for (auto [w, h] : {std::pair{16, 8}, std::pair{11, 3}, std::pair{40, 21}, std::pair{3, 2}, std::pair{1, 1}}) {
    for (int value : {0, 1, 77, 254, 255}) {
      GuardedPlane src(w, h), dst(2 * w, 2 * h);
      src.Fill(static_cast<uint8_t>(value));
      ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), w, h, dst.Data(), dst.stride(), 2 * w, 2 * h, 4), 0);
      EXPECT_TRUE(dst.GuardsIntact());
      for (int j = 0; j < 2 * h; ++j) {
        for (int i = 0; i < 2 * w; ++i) ASSERT_EQ(dst.At(j, i), value) << w << "x" << h << " at " << j << "," << i;
      }
    }
  }
}

TEST(BicubicUp2, OvershootClampsInsteadOfWrapping) {
  struct Case {
    std::vector<int> row;
    int sample, expect;
  };
  const Case cases[] = {
      // Between the two bright pixels: (111*255 + 29*255 + 64) >> 7 = 279 -> 255.
      {{0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 255},
      {{0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, 255},
      // First sample (137*255 + 64) >> 7 = 273 -> 255, and (-9*255 + 64) >> 7 = -18 -> 0.
      {{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 255},
      {{0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 0, 0},
      // Undershoot two samples left of a lone bright pixel: (-3*255 + 64) >> 7 = -6 -> 0.
      {{0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 0},
  };
  for (const Case& c : cases) {
    const int w = static_cast<int>(c.row.size());
    std::vector<uint8_t> row(c.row.begin(), c.row.end()), out(2 * w);
    BicubicUp2Row(row.data(), out.data(), w);
    EXPECT_EQ(out[c.sample], c.expect) << "sample " << c.sample;
    const auto model = ModelUp2Row(row.data(), w);
    // The whole row is compared as well, so a clamp that is right at one sample cannot hide damage
    // elsewhere.
    for (int j = 0; j < 2 * w; ++j) ASSERT_EQ(out[j], model[j]) << j;
  }
}

TEST(BicubicUp2, FirstAndLastDestinationRowsFromTheEdgeRows) {
  const int w = 16, h = 8;
  GuardedPlane src(w, h), dst(2 * w, 2 * h);
  src.FillRandom(12);
  ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), w, h, dst.Data(), dst.stride(), 2 * w, 2 * h, 4), 0);
  std::vector<uint8_t> r0(2 * w), r1(2 * w), r6(2 * w), r7(2 * w);
  BicubicUp2Row(src.Row(0), r0.data(), w);
  BicubicUp2Row(src.Row(1), r1.data(), w);
  BicubicUp2Row(src.Row(6), r6.data(), w);
  BicubicUp2Row(src.Row(7), r7.data(), w);
  for (int i = 0; i < 2 * w; ++i) {
    // Above the first row the missing rows repeat row 0, which collects 137 while row 1 keeps -9.
    // The last destination row mirrors this with rows 7 and 6.
    EXPECT_EQ(dst.At(0, i), Clamp((137 * r0[i] - 9 * r1[i] + 64) >> 7)) << i;
    EXPECT_EQ(dst.At(15, i), Clamp((-9 * r6[i] + 137 * r7[i] + 64) >> 7)) << i;
  }
}

TEST(BicubicUp2, MatchesTheModelForManySizes) {
  // The smallest widths and heights have fewer pixels than taps, so both edges meet in one sample.
  for (int w : {1, 2, 3, 4, 10, 11, 12, 18, 19, 27, 64, 101}) {
    for (int h : {1, 2, 3, 5, 9}) {
      GuardedPlane src(w, h), dst(2 * w, 2 * h);
      src.FillRandom(static_cast<uint32_t>(w * 10 + h));
      ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), w, h, dst.Data(), dst.stride(), 2 * w, 2 * h, 4), 0);
      ASSERT_TRUE(dst.GuardsIntact()) << w << "x" << h;
      ASSERT_EQ(Rows(dst, 2 * w, 2 * h), ModelUp2Plane(src, w, h)) << w << "x" << h;
    }
  }
}

TEST(BicubicWeights, IntegerCatmullRom) {
  // A step of 7 shares no factor with 65536, so the low bits of the fraction vary too, at about
  // 9363 positions.
  for (int x = 0; x < 65536; x += 7) {
    int16_t w[4], r[4];
    BicubicWeights(x, w);
    BicubicRowWeights(x, r);
    EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 128);
    EXPECT_EQ(r[0] + r[1] + r[2] + r[3], 64);
    const double s = x / 65536.0;
    const double cr[4] = {-s * s * s / 2 + s * s - s / 2, 1.5 * s * s * s - 2.5 * s * s + 1,
                          -1.5 * s * s * s + 2 * s * s + s / 2, s * s * s / 2 - s * s / 2};
    for (int k = 0; k < 4; ++k) {
      // The tolerance is above half a unit because the intermediate terms are cut off and the
      // fourth weight absorbs the errors of the other three.
      ASSERT_NEAR(w[k], cr[k] * 128, 1.6) << x << " tap " << k;
      ASSERT_NEAR(r[k], cr[k] * 64, 1.6) << x << " tap " << k;
    }
  }
  int16_t w[4], r[4];
  BicubicWeights(0, w);
  BicubicRowWeights(0, r);
  // At a whole position all the weight is on the second tap, so the source pixel passes through
  // unchanged.
  EXPECT_EQ((std::vector<int>{w[0], w[1], w[2], w[3]}), (std::vector<int>{0, 128, 0, 0}));
  EXPECT_EQ((std::vector<int>{r[0], r[1], r[2], r[3]}), (std::vector<int>{0, 64, 0, 0}));
}

TEST(BicubicColumns, UseAllFourTaps) {
  std::vector<uint8_t> row = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  // Position 5 reads pixels 4 to 7, one to the left and two to the right: (-300 + 5400 + 4200 -
  // 1280 + 64) >> 7 = 63.
  const int32_t columns[1] = {5};
  const int16_t weights[4] = {-6, 90, 60, -16};  // sum 128
  uint8_t out = 0;
  BicubicColumns(row.data(), &out, 10, 1, columns, weights);
  EXPECT_EQ(out, Clamp((-6 * 50 + 90 * 60 + 60 * 70 - 16 * 80 + 64) >> 7));
  // Pixel 7 (the fourth tap) counts; pixels 3 and 8 do not.
  row[7] = 200;
  uint8_t out2 = 0;
  BicubicColumns(row.data(), &out2, 10, 1, columns, weights);
  // With 200 in the fourth tap the sum is 6164 and the result 48.
  EXPECT_NE(out2, out);
  row[7] = 80;
  row[3] = 0;
  row[8] = 255;
  uint8_t out3 = 0;
  BicubicColumns(row.data(), &out3, 10, 1, columns, weights);
  EXPECT_EQ(out3, out);
  // At the right edge the missing pixels repeat the last one.
  const int32_t last[1] = {8};
  uint8_t out4 = 0;
  // Position 8 needs pixels 7 to 10, and the width of 10 passed here makes pixel 9 stand in for
  // pixel 10. Pixel 8 is still 255 from above.
  BicubicColumns(row.data(), &out4, 10, 1, last, weights);
  EXPECT_EQ(out4, Clamp((-6 * 80 + 90 * 255 + 60 * 100 - 16 * 100 + 64) >> 7));
}

TEST(BicubicGeneral, CornerAlignmentFrom100To150) {
  const int sw = 100, dw = 150;
  EXPECT_EQ(FixedRatioEnds(sw, dw), 43544);
  // 149 steps cover 99 pixels. 99 * 65536 / 149 is cut to 43544, so the last position ends 8 /
  // 65536 short of pixel 99 and still starts from pixel 98.
  const int64_t last = 149 * int64_t{43544};
  EXPECT_EQ(last >> 16, 98);
  EXPECT_EQ(last & 0xffff, 65528);
  GuardedPlane src(sw, sw), dst(dw, dw);
  src.FillRandom(44);
  ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), sw, sw, dst.Data(), dst.stride(), dw, dw, 4), 0);
  // Position 0 has the whole weight on the pixel itself in both directions.
  EXPECT_EQ(dst.At(0, 0), src.At(0, 0));
  EXPECT_EQ(Rows(dst, dw, dw), ModelGeneral(src, sw, sw, dw, dw, 1));
  EXPECT_TRUE(dst.GuardsIntact());
}

TEST(BicubicGeneral, PlaneAndPackedMatchTheModel) {
  struct Case {
    int sw, sh, dw, dh;
  };
  // Enlarging, shrinking, different ratios per axis and one axis left alone. No case doubles both
  // sides, since that would take the fixed-weight path. 16 to 31 gives a step of exactly one half.
  const Case cases[] = {{100, 100, 150, 150}, {640, 480, 224, 224}, {224, 224, 640, 480}, {3, 3, 2, 2},
                        {3, 3, 40, 7},        {37, 5, 16, 29},      {16, 16, 31, 31},    {50, 20, 50, 41}};
  for (const Case& c : cases) {
    for (int bpp : {1, 3, 4}) {
      GuardedPlane src(c.sw * bpp, c.sh), dst(c.dw * bpp, c.dh);
      src.FillRandom(static_cast<uint32_t>(c.sw * 3 + bpp));
      int32_t result;
      if (bpp == 1) {
        result = ImageScalePlane(src.Data(), src.stride(), c.sw, c.sh, dst.Data(), dst.stride(), c.dw, c.dh, 4);
      } else {
        result = ImageScalePacked(src.Data(), src.stride(), c.sw, c.sh, dst.Data(), dst.stride(), c.dw, c.dh, bpp, 4);
      }
      ASSERT_EQ(result, 0);
      EXPECT_TRUE(dst.GuardsIntact());
      EXPECT_EQ(Rows(dst, c.dw * bpp, c.dh), ModelGeneral(src, c.sw, c.sh, c.dw, c.dh, bpp))
          << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " bpp " << bpp;
    }
  }
}

TEST(BicubicGeneral, BelowTheMinimumSizesFallsBackToBilinear) {
  struct Case {
    int sw, sh, dw, dh;
  };
  // Each case has a source side below 3 or a destination side of 1. 3 x 3 to 2 x 2 in the test
  // above still matches the bicubic model, so it marks the smallest sizes.
  const Case cases[] = {{2, 9, 7, 5}, {9, 2, 5, 7}, {9, 9, 1, 5}, {9, 9, 5, 1}, {1, 1, 3, 3}};
  for (const Case& c : cases) {
    GuardedPlane src(c.sw, c.sh), a(c.dw, c.dh), b(c.dw, c.dh);
    src.FillRandom(9);
    ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), c.sw, c.sh, a.Data(), a.stride(), c.dw, c.dh, 4), 0);
    // Mode 2 is the bilinear result that mode 4 has to reproduce here.
    ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), c.sw, c.sh, b.Data(), b.stride(), c.dw, c.dh, 2), 0);
    EXPECT_EQ(a.Pixels(), b.Pixels()) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    EXPECT_TRUE(a.GuardsIntact());
  }
}

}  // namespace
