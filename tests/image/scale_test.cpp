// Scaling: fixed-point helpers and steps, the plane, I420 and packed paths
// with their edge cases, agreement with the pixel models, refusals and
// size sweeps with guarded rows.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "image_test_util.h"
#include "scale_model.h"

using namespace vqtest;

namespace {

// Copies row by row to drop the stride and guard bytes, since the models expect rows without gaps.
// w counts pixels, so a packed row is w * bpp bytes of the plane.
vqmodel::Image FromPlane(const GuardedPlane& p, int w, int h, int bpp) {
  vqmodel::Image m = vqmodel::Make(w, h, bpp);
  for (int r = 0; r < h; ++r) std::memcpy(&m.px[static_cast<size_t>(r) * w * bpp], p.Row(r), static_cast<size_t>(w) * bpp);
  return m;
}

// Scales a random plane through ImageScalePlane and returns both the result
// and the model's.
struct PlaneRun {
  vqmodel::Image got, want;
  // Whether the guard bytes around the destination survived the call; a write outside the rows
  // shows up here even when the pixels are right.
  bool guards = false;
  int32_t result = 0;
};
// The seed fixes the source, so a failing size can be repeated exactly. The model is told whether
// reference rows are on, because the two sets of row functions round differently and the
// comparison is exact.
PlaneRun RunPlane(int sw, int sh, int dw, int dh, int filter, uint32_t seed, bool padded = true) {
  GuardedPlane src(sw, sh, padded), dst(dw, dh, padded);
  src.FillRandom(seed);
  PlaneRun run;
  run.result = ImageScalePlane(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, filter);
  run.guards = dst.GuardsIntact();
  run.got = FromPlane(dst, dw, dh, 1);
  run.want = vqmodel::ScalePlane(FromPlane(src, sw, sh, 1), dw, dh, filter, ReferenceRowsOn());
  return run;
}

// The packed counterpart of RunPlane: a row of pixels is allocated as a plane of w * bpp single
// bytes, so the guards sit directly after the last channel.
PlaneRun RunPacked(int sw, int sh, int dw, int dh, int bpp, int filter, uint32_t seed) {
  GuardedPlane src(sw * bpp, sh), dst(dw * bpp, dh);
  src.FillRandom(seed);
  PlaneRun run;
  run.result = ImageScalePacked(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, bpp, filter);
  run.guards = dst.GuardsIntact();
  run.got = FromPlane(dst, dw, dh, bpp);
  run.want = vqmodel::ScalePacked(FromPlane(src, sw, sh, bpp), dw, dh, filter, ReferenceRowsOn());
  return run;
}

TEST(FixedPoint, RatiosAndSteps) {
  // 3 * 65536 / 2. The next ratio, 65536 / 3 = 21845.33, shows that the result is truncated.
  EXPECT_EQ(FixedRatio(3, 2), 98304);
  EXPECT_EQ(FixedRatio(1, 3), 21845);
  EXPECT_EQ(FixedRatio(32767, 1), 32767 * 65536);  // needs 64-bit intermediate
  // (100 * 65536 - 65537) / 149 = 43544.05, truncated. The divisor is the number of gaps between
  // destination pixels, one less than their count.
  EXPECT_EQ(FixedRatioEnds(100, 150), 43544);
  EXPECT_EQ(FixedRatioEnds(2, 3), 32767);  // (131072 - 65537) / 2
  struct Case {
    int sw, sh, dw, dh, filter;
    int32_t x, y, dx, dy;
  };
  // The first row traced: 640 * 65536 / 224 truncates to dx = 187245, half of it is 93622, and
  // less 32768 that is x = 60854. The point and box rows keep the 93622.
  const Case cases[] = {
      // filter 2 reduction: centred start dx/2 - 32768
      {640, 480, 224, 224, 2, 60854, 37449, 187245, 140434},
      // filter 2 enlargement: corner to corner
      {224, 224, 640, 480, 2, 0, 0, 22870, 30510},
      // filter 1: rows start at dy/2, not centred
      {640, 480, 224, 224, 1, 60854, 70217, 187245, 140434},
      // point and box: half a step in
      {640, 480, 224, 224, 0, 93622, 70217, 187245, 140434},
      {640, 480, 224, 224, 3, 93622, 70217, 187245, 140434},
      // a one-pixel source enlarges with step 0 (nothing before or past the pixel)
      {1, 1, 5, 7, 2, 0, 0, 0, 0},
      {1, 4, 9, 4, 1, 0, 32768, 0, 65536},
  };
  for (const Case& c : cases) {
    int32_t x = 0, y = 0, dx = 0, dy = 0;
    ComputeScaleSteps(c.sw, c.sh, c.dw, c.dh, c.filter, &x, &y, &dx, &dy);
    EXPECT_EQ(x, c.x) << c.sw << "->" << c.dw << " filter " << c.filter;
    EXPECT_EQ(y, c.y) << c.sh << "->" << c.dh << " filter " << c.filter;
    EXPECT_EQ(dx, c.dx);
    EXPECT_EQ(dy, c.dy);
  }
}

// Flooring the step can only pull the last position back, by less than one unit per gap. For 2 to
// 3 columns the step is 32767 and the last position 65534, between the bounds 65533 and 65535.
// Staying below sw - 1 means that the last column still has a right neighbour to blend with.
TEST(FixedPoint, EnlargementMapsTheEndsInsideTheRow) {
  for (int sw : {2, 3, 7, 100, 224, 1000}) {
    for (int dw : {sw + 1, 2 * sw + 1, 3 * sw, 640, 4000}) {
      // Drops the pairs that are not enlargements, such as 1000 to 640.
      if (dw <= sw) continue;
      int32_t x = 0, y = 0, dx = 0, dy = 0;
      ComputeScaleSteps(sw, 1, dw, 1, 2, &x, &y, &dx, &dy);
      const int64_t last = x + static_cast<int64_t>(dw - 1) * dx;
      EXPECT_EQ(x, 0);
      EXPECT_LE(last, (static_cast<int64_t>(sw - 1) << 16) - 1) << sw << "->" << dw;
      EXPECT_GE(last, (static_cast<int64_t>(sw - 1) << 16) - dw) << sw << "->" << dw;
    }
  }
}

// Spells out the expected value from source pixels instead of using the model, so an error shared
// by the model and the scaler would still show. 64x48 to 32x24 is exactly 2:1 in both directions,
// the condition for the halving path.
TEST(ScalePlane, HalvingRules) {
  ForEachVectorWidth([&] {
    const int sw = 64, sh = 48, dw = 32, dh = 24;
    GuardedPlane src(sw, sh);
    src.FillRandom(9);
    struct Case {
      int filter;
      std::function<int(const GuardedPlane&, int, int)> expect;
    };
    // Filter 0 takes the lower right pixel of each 2x2 block and filter 1 averages the upper row.
    // The packed path takes the lower row for filter 1, so the two sets of rules are not
    // interchangeable.
    const Case cases[] = {
        {0, [](const GuardedPlane& s, int j, int i) { return s.At(2 * j + 1, 2 * i + 1); }},
        {1, [](const GuardedPlane& s, int j, int i) { return (s.At(2 * j, 2 * i) + s.At(2 * j, 2 * i + 1) + 1) >> 1; }},
        {2, [](const GuardedPlane& s, int j, int i) {
           return (s.At(2 * j, 2 * i) + s.At(2 * j, 2 * i + 1) + s.At(2 * j + 1, 2 * i) + s.At(2 * j + 1, 2 * i + 1) + 2) >> 2;
         }},
        {3, [](const GuardedPlane& s, int j, int i) {
           return (s.At(2 * j, 2 * i) + s.At(2 * j, 2 * i + 1) + s.At(2 * j + 1, 2 * i) + s.At(2 * j + 1, 2 * i + 1) + 2) >> 2;
         }},
    };
    for (const Case& c : cases) {
      GuardedPlane dst(dw, dh);
      ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, c.filter), 0);
      EXPECT_TRUE(dst.GuardsIntact());
      for (int j = 0; j < dh; ++j) {
        for (int i = 0; i < dw; ++i) ASSERT_EQ(dst.At(j, i), c.expect(src, j, i)) << "filter " << c.filter << " at " << j << "," << i;
      }
    }
  });
}

TEST(ScalePlane, OddSourceTakesTheReductionPathNotHalving) {
  // 63 != 2 * 31: the bilinear reduction, whose centred positions differ
  // from the 2x2 mean.
  const PlaneRun run = RunPlane(63, 48, 31, 24, 2, 21);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.guards);
  EXPECT_EQ(run.got.px, run.want.px);
  int32_t x = 0, y = 0, dx = 0, dy = 0;
  ComputeScaleSteps(63, 48, 31, 24, 2, &x, &y, &dx, &dy);
  // Guards the choice of sizes: 63 * 65536 / 31 is 133186, not 131072. With equal values the case
  // would no longer prove anything about the path taken.
  EXPECT_NE(dx, 0x20000);
}

// When the height is unchanged, filter 2 has to behave like filter 1. The width is halved here,
// which also shows that a 2:1 width alone does not bring in the box mean of two rows.
TEST(ScalePlane, BilinearWithoutHeightChangeBlendsNoRows) {
  GuardedPlane src(200, 100), a(100, 100), b(100, 100);
  src.FillRandom(4);
  ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), 200, 100, a.Data(), a.stride(), 100, 100, 2), 0);
  ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), 200, 100, b.Data(), b.stride(), 100, 100, 1), 0);
  EXPECT_EQ(a.Pixels(), b.Pixels());
  // Each output row comes from its own source row alone: changing the
  // other rows changes nothing in it.
  GuardedPlane src2(200, 100), c(100, 100);
  src2.FillRandom(5);
  // Row 37 is now the one row the two sources are known to share. If the scaler mixed in row 36 or
  // 38, the outputs compared below would differ.
  std::memcpy(src2.Row(37), src.Row(37), 200);
  ASSERT_EQ(ImageScalePlane(src2.Data(), src2.stride(), 200, 100, c.Data(), c.stride(), 100, 100, 2), 0);
  EXPECT_EQ(0, std::memcmp(a.Row(37), c.Row(37), 100));
}

// The column step is (37 * 65536 - 65537) / 332 = 7106, so the last of the 333 columns lies at
// 2359192, just under 36.0. It blends pixel 35 with pixel 36, the last in the row.
TEST(ScalePlane, EnlargementKeepsTheFirstColumnAndReadsInsideTheRow) {
  const PlaneRun run = RunPlane(37, 21, 333, 101, 2, 8);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.guards);  // the source padding is poisoned under ASan
  EXPECT_EQ(run.got.px, run.want.px);
  // The same seed as in the run above gives the same source, needed here because PlaneRun does not
  // keep it.
  GuardedPlane src(37, 21), dst(333, 101);
  src.FillRandom(8);
  ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), 37, 21, dst.Data(), dst.stride(), 333, 101, 2), 0);
  // Both positions start at 0 with fraction 0, so the corner pixel must come through unblended.
  EXPECT_EQ(dst.At(0, 0), src.At(0, 0));
}

// With a == b == v the column formula is (128 * v + 64) >> 7 = v. Were the weights to sum to 127,
// 255 would come out as 253, and a matte would turn slightly transparent.
TEST(ScalePlane, FlatPlanesStayFlat) {
  // The column weights sum to 128: a full matte keeps full opacity on every
  // path (224 wide: vector columns only; 222 wide: 216 vector + 6 tail).
  struct Case {
    int sw, sh, dw, dh, filter;
  };
  // The sizes cover reduction with and without a tail, halving, a plain copy, a change of height
  // alone, and enlargement.
  const Case cases[] = {{300, 300, 224, 224, 2}, {300, 300, 222, 222, 2}, {300, 300, 150, 150, 2},
                        {300, 300, 300, 300, 2}, {300, 300, 300, 200, 2}, {224, 224, 640, 480, 2},
                        {300, 300, 224, 224, 1}, {300, 300, 223, 224, 3}, {224, 224, 640, 480, 3},
                        {300, 300, 224, 224, 0}};
  for (const Case& c : cases) {
    // 255 and 131 have the top bit set, so arithmetic on signed bytes would show; 0 would reveal
    // rounding that lifts the result. The braces with uint8_t make the list deduce that type
    // instead of int.
    for (uint8_t value : {uint8_t{255}, uint8_t{0}, uint8_t{131}}) {
      GuardedPlane src(c.sw, c.sh), dst(c.dw, c.dh);
      src.Fill(value);
      ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), c.sw, c.sh, dst.Data(), dst.stride(), c.dw, c.dh, c.filter), 0);
      EXPECT_TRUE(dst.GuardsIntact());
      for (int j = 0; j < c.dh; ++j) {
        for (int i = 0; i < c.dw; ++i) {
          ASSERT_EQ(dst.At(j, i), value) << c.sw << "->" << c.dw << " filter " << c.filter << " at " << j << "," << i;
        }
      }
    }
  }
}

TEST(ScalePlane, VectorColumnsAndTheTailFollowTheirFormulas) {
  // 224 wide: all columns by (a(128-f) + bf + 64) >> 7; 222 wide: the first
  // 216 so, the last 6 by the 16-bit formula. A ramp shows the difference.
  for (int dw : {224, 222}) {
    GuardedPlane src(300, 300), dst(dw, dw);
    for (int r = 0; r < 300; ++r) {
      // Neighbours differ by 7, or by 249 where the ramp wraps, so the blend fraction has an
      // effect in every column. On a flat source all formulas would agree.
      for (int c = 0; c < 300; ++c) src.At(r, c) = static_cast<uint8_t>((c * 7 + r) & 255);
    }
    ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), 300, 300, dst.Data(), dst.stride(), dw, dw, 2), 0);
    // Passes false for the reference flag, so the vector formulas are expected whatever the
    // current setting.
    const vqmodel::Image want = vqmodel::ScalePlane(FromPlane(src, 300, 300, 1), dw, dw, 2, false);
    EXPECT_EQ(FromPlane(dst, dw, dw, 1).px, want.px) << dw;
    // The tail formula is really different from the vector one somewhere.
    int32_t x = 0, y = 0, dx = 0, dy = 0;
    ComputeScaleSteps(300, 300, dw, dw, 2, &x, &y, &dx, &dy);
    // Compares the two formulas alone, without the scaler. If they agreed at all of these
    // positions, the match above could not tell which one a column had used. They part for
    // instance at a = 0, b = 255 and half a pixel: 128 against 127.
    int differ = 0;
    for (int a = 0; a < 256; a += 5) {
      for (int b = 0; b < 256; b += 3) {
        for (int i = 0; i < dw; ++i) {
          const int64_t pos = x + int64_t{i} * dx;
          differ += vqmodel::ColumnValue(vqmodel::kVec1, a, b, pos) != vqmodel::ColumnValue(vqmodel::kRef16, a, b, pos);
        }
      }
    }
    EXPECT_GT(differ, 0);
  }
}

// Each group of sizes leads to a different branch of the model: general reduction and enlargement,
// exact halving, equal width, equal height, mixed directions, and sources one pixel wide or high,
// where there is no neighbour to blend with.
TEST(ScalePlane, MatchesTheModelOnEveryPathAndWithReferenceRows) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {{640, 480, 224, 224}, {224, 224, 640, 480}, {100, 37, 48, 19}, {64, 48, 32, 24},
                        {64, 48, 128, 96},    {17, 5, 17, 13},      {17, 13, 17, 5},   {33, 9, 70, 9},
                        {70, 9, 33, 9},       {5, 70, 9, 3},        {1, 1, 8, 3},      {1, 9, 1, 4},
                        {9, 1, 4, 1},         {2, 2, 1, 1},         {3, 3, 31, 2}};
  for (bool reference : {false, true}) {
    // Must stay alive for the whole case loop: RunPlane reads the setting when it builds the
    // expected image, and the scaler has to run under the same one.
    ReferenceRowsScope scope(reference);
    for (const Case& c : cases) {
      // Stops at 3 because the plane model has no filter 4.
      for (int filter = 0; filter <= 3; ++filter) {
        const PlaneRun run = RunPlane(c.sw, c.sh, c.dw, c.dh, filter, static_cast<uint32_t>(c.sw * 131 + c.dh + filter));
        ASSERT_EQ(run.result, 0);
        EXPECT_TRUE(run.guards);
        // EXPECT rather than ASSERT, so one wrong size does not hide the others.
        EXPECT_EQ(run.got.px, run.want.px) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " filter "
                                           << filter << (reference ? " reference" : "");
      }
    }
  }
}

// Starts from a valid 16x16 to 8x8 call and spoils one property per row. The two 32768 cases also
// pass a stride of 40000, so that the width is what gets refused and not a stride that is too
// short for it.
TEST(ScalePlane, RefusesBadInputAndWritesNothing) {
  GuardedPlane src(16, 16), dst(8, 8);
  src.FillRandom(1);
  // A known pattern in place of the pixels lets the loop at the end prove that no refused call
  // wrote part of a result.
  dst.Fill(0x11);
  struct Case {
    const char* what;
    const uint8_t* s;
    int ss, sw, sh;
    uint8_t* d;
    int ds, dw, dh, filter;
  };
  const Case cases[] = {
      {"null source", nullptr, src.stride(), 16, 16, dst.Data(), dst.stride(), 8, 8, 2},
      {"null destination", src.Data(), src.stride(), 16, 16, nullptr, dst.stride(), 8, 8, 2},
      {"zero source width", src.Data(), src.stride(), 0, 16, dst.Data(), dst.stride(), 8, 8, 2},
      {"negative source height", src.Data(), src.stride(), 16, -16, dst.Data(), dst.stride(), 8, 8, 2},
      {"zero destination height", src.Data(), src.stride(), 16, 16, dst.Data(), dst.stride(), 8, 0, 2},
      {"source width 32768", src.Data(), 40000, 32768, 1, dst.Data(), dst.stride(), 8, 8, 2},
      {"destination width 32768", src.Data(), src.stride(), 16, 16, dst.Data(), 40000, 32768, 8, 2},
      {"filter 5", src.Data(), src.stride(), 16, 16, dst.Data(), dst.stride(), 8, 8, 5},
      {"filter -1", src.Data(), src.stride(), 16, 16, dst.Data(), dst.stride(), 8, 8, -1},
      {"source stride below the width", src.Data(), 15, 16, 16, dst.Data(), dst.stride(), 8, 8, 2},
      {"negative destination stride", src.Data(), src.stride(), 16, 16, dst.Data(), -8, 8, 8, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageScalePlane(c.s, c.ss, c.sw, c.sh, c.d, c.ds, c.dw, c.dh, c.filter), -1) << c.what;
  }
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(dst.At(j, i), 0x11);
  }
  EXPECT_TRUE(dst.GuardsIntact());
}

// Chroma sides are (n + 1) / 2: 5 gives 3 and 3 gives 2. The chroma planes thus go from 3 to 2
// while luma goes from 5 to 3, and each plane has to be scaled by its own ratio instead of the
// luma steps.
TEST(ScaleI420, ChromaPlanesFollowTheRoundedUpSizes) {
  GuardedI420 src(5, 5), dst(3, 3);
  src.FillRandom(3);
  ImageDesc s = src.Desc(), d = dst.Desc();
  ASSERT_EQ(s.Scale(&d, 2), 0);
  EXPECT_TRUE(dst.GuardsIntact());  // chroma 2 x 2 written, nothing beyond
  // The model gets the rounded-up chroma sizes directly, so a scaler that rounded down to 2x2 and
  // 1x1 would not match.
  const auto want_u = vqmodel::ScalePlane(FromPlane(src.u, 3, 3, 1), 2, 2, 2, false);
  const auto want_y = vqmodel::ScalePlane(FromPlane(src.y, 5, 5, 1), 3, 3, 2, false);
  EXPECT_EQ(FromPlane(dst.u, 2, 2, 1).px, want_u.px);
  EXPECT_EQ(FromPlane(dst.y, 3, 3, 1).px, want_y.px);
}

TEST(ScaleI420, RefusalsIncludingBoxAndSize32768) {
  GuardedI420 src(16, 8), dst(8, 4);
  src.FillRandom(2);
  dst.y.Fill(7);
  ImageDesc s = src.Desc(), d = dst.Desc();
  EXPECT_EQ(s.Scale(&d, 3), -1);  // box is refused for I420
  EXPECT_EQ(s.Scale(&d, 5), -1);
  // Each refusal works on a fresh copy of a valid description, so a single changed field is the
  // cause.
  ImageDesc s2 = s;
  s2.planes[1] = nullptr;
  EXPECT_EQ(s2.Scale(&d, 2), -1);
  ImageDesc d2 = d;
  d2.planes[2] = nullptr;
  EXPECT_EQ(s.Scale(&d2, 2), -1);
  ImageDesc d3 = d;
  d3.strides[1] = 3;  // chroma rows of 4 samples
  EXPECT_EQ(s.Scale(&d3, 2), -1);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(dst.y.At(j, i), 7);
  }
  EXPECT_TRUE(dst.GuardsIntact());
  // The same box call on a one-plane source scales.
  GuardedPlane gray(16, 8), out(8, 4);
  gray.FillRandom(3);
  ImageDesc g = PackedDesc(gray, 16, 8, kImageFormatGray), o = PackedDesc(out, 8, 4, kImageFormatGray);
  EXPECT_EQ(g.Scale(&o, 3), 0);
  // Output row 1, column 2 is the mean of source rows 2 and 3, columns 4 and 5.
  EXPECT_EQ(out.At(1, 2), (gray.At(2, 4) + gray.At(2, 5) + gray.At(3, 4) + gray.At(3, 5) + 2) >> 2);
  // Sides of 32768 are refused on every path; 32767 is accepted.
  std::vector<uint8_t> wide(32768 * 2 + 64, 100), small(64, 0), su((32768 / 2 + 1) * 2, 100);
  EXPECT_EQ(ImageScaleI420(wide.data(), 32768, su.data(), 16384, su.data(), 16384, 32768, 2, small.data(), 8,
                           small.data() + 16, 4, small.data() + 32, 4, 8, 2, 2),
            -1);
  EXPECT_EQ(ImageScalePacked(wide.data(), 32768 * 2, 32768, 1, small.data(), 32, 8, 1, 4, 2), -1);
  // The chroma width is (32767 + 1) / 2 = 16384, exactly the stride passed, so both limits are met
  // without slack.
  EXPECT_EQ(ImageScaleI420(wide.data(), 32767, su.data(), 16384, su.data(), 16384, 32767, 2, small.data(), 8,
                           small.data() + 16, 4, small.data() + 32, 4, 8, 2, 2),
            0);
  // The source is 100 throughout, so any weights that add up give 100. This has to be read before
  // the packed call below reuses the same buffer.
  EXPECT_EQ(small[0], 100);
  // 16383 pixels of 4 bytes are 65532 bytes, which fits both the stride of 65534 and the 65600
  // bytes in wide.
  EXPECT_EQ(ImageScalePacked(wide.data(), 32767 * 2, 16383, 1, small.data(), 32, 8, 1, 4, 2), 0);
}

// A destination 16 pixels wide is a whole number of vector blocks for 3-byte and 4-byte pixels
// alike, so no column falls back to the plain mean of four and one box formula holds across the
// row.
TEST(ScalePacked, HalvingRulesPerFilter) {
  const int sw = 32, sh = 12, dw = 16, dh = 6;
  for (int bpp : {3, 4}) {
    GuardedPlane src(sw * bpp, sh);
    src.FillRandom(static_cast<uint32_t>(bpp));
    for (int filter : {0, 1, 2}) {
      GuardedPlane dst(dw * bpp, dh);
      ASSERT_EQ(ImageScalePacked(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, bpp, filter), 0);
      EXPECT_TRUE(dst.GuardsIntact());
      for (int j = 0; j < dh; ++j) {
        for (int i = 0; i < dw; ++i) {
          for (int k = 0; k < bpp; ++k) {
            // p and q come from the lower row of the block. Filter 1 uses them too, because its
            // start of dy / 2 = 1.0 lands on row 1.
            const int p = src.At(2 * j + 1, (2 * i) * bpp + k), q = src.At(2 * j + 1, (2 * i + 1) * bpp + k);
            int expect;
            if (filter == 0) {
              expect = q;  // second pixel of each pair, rows 1, 3, 5...
            } else if (filter == 1) {
              expect = (p + q + 1) >> 1;  // pairs (0,1), (2,3)... of rows 1, 3, 5...
            } else {
              // The order of averaging matters: with a = 1 and the other three 0 this gives 1,
              // while (1 + 2) >> 2 would give 0.
              const int a = src.At(2 * j, (2 * i) * bpp + k), b = src.At(2 * j, (2 * i + 1) * bpp + k);
              // Vector box rows: average of the vertical averages.
              expect = (((a + p + 1) >> 1) + ((b + q + 1) >> 1) + 1) >> 1;
            }
            ASSERT_EQ(dst.At(j, i * bpp + k), expect) << "bpp " << bpp << " filter " << filter;
          }
        }
      }
    }
  }
}

// Some sizes aim at the whole-step branches: 34 to 17 columns leaves one column past the vector
// block, 30x30 to 30x10 and 45x9 to 15x3 have odd steps both ways, and 15x3 to itself is a copy.
// 5x70 to 9x3 and 70x5 to 3x9 grow in one direction while they shrink in the other.
TEST(ScalePacked, MatchesTheModelOnEveryPath) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {{640, 480, 224, 224}, {224, 224, 640, 480}, {32, 12, 16, 6},  {34, 12, 17, 6},
                        {30, 30, 30, 10},     {30, 10, 30, 30},     {45, 9, 15, 3},   {15, 3, 15, 3},
                        {100, 37, 47, 19},    {47, 19, 100, 37},    {1, 1, 9, 5},     {5, 70, 9, 3},
                        {70, 5, 3, 9},        {3, 3, 2, 2},         {9, 1, 4, 1},     {13, 7, 26, 7}};
  for (bool reference : {false, true}) {
    ReferenceRowsScope scope(reference);
    for (const Case& c : cases) {
      for (int bpp : {3, 4}) {
        for (int filter : {0, 1, 2}) {
          // The filter is left out of the seed, so all three filters see the same source.
          const PlaneRun run = RunPacked(c.sw, c.sh, c.dw, c.dh, bpp, filter, static_cast<uint32_t>(c.sw + c.dh * 7 + bpp));
          ASSERT_EQ(run.result, 0);
          EXPECT_TRUE(run.guards);
          EXPECT_EQ(run.got.px, run.want.px) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " bpp " << bpp
                                             << " filter " << filter << (reference ? " reference" : "");
        }
      }
    }
  }
}

TEST(ScalePacked, RefusalsAndFormatsThatAreNotScaled) {
  GuardedPlane src(8 * 4, 8), dst(4 * 4, 4);
  src.FillRandom(1);
  dst.Fill(0x66);
  // Box filtering exists for single planes but not for packed pixels. The calls after it fail on 2
  // bytes per pixel, on a stride of 31 where 8 * 4 = 32 is needed, and on a null destination.
  EXPECT_EQ(ImageScalePacked(src.Data(), src.stride(), 8, 8, dst.Data(), dst.stride(), 4, 4, 4, 3), -1);
  EXPECT_EQ(ImageScalePacked(src.Data(), src.stride(), 8, 8, dst.Data(), dst.stride(), 4, 4, 2, 2), -1);
  EXPECT_EQ(ImageScalePacked(src.Data(), 31, 8, 8, dst.Data(), dst.stride(), 4, 4, 4, 2), -1);
  EXPECT_EQ(ImageScalePacked(src.Data(), src.stride(), 8, 8, nullptr, dst.stride(), 4, 4, 4, 2), -1);
  for (int format : {7, 8, 10, -1}) {
    ImageDesc s = PackedDesc(src, 8, 8, format), d = PackedDesc(dst, 4, 4, 0);
    EXPECT_EQ(s.Scale(&d, 2), -1) << format;
  }
  // Has to come before the accepted calls below, which overwrite the pattern.
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 16; ++i) ASSERT_EQ(dst.At(j, i), 0x66);
  }
  // Formats 0-3 scale as 4-byte pixels, 4 and 5 as 3-byte pixels.
  for (int format : {0, 1, 2, 3}) {
    ImageDesc s = PackedDesc(src, 8, 8, format), d = PackedDesc(dst, 4, 4, 0);
    EXPECT_EQ(s.Scale(&d, 2), 0);
  }
  // The destination is described as format 0 here too, yet the rows are 3 bytes per pixel: the
  // source format decides the pixel size.
  GuardedPlane src3(8 * 3, 8), dst3(4 * 3, 4);
  for (int format : {4, 5}) {
    ImageDesc s = PackedDesc(src3, 8, 8, format), d = PackedDesc(dst3, 4, 4, 0);
    EXPECT_EQ(s.Scale(&d, 2), 0);
  }
  EXPECT_TRUE(dst.GuardsIntact() && dst3.GuardsIntact());
}

// ---------------------------------------------------------- row functions

TEST(ScaleRows, BlendRowPairFormsAgreeForEveryWidth) {
  // a holds both source rows back to back, with width as the stride. Width 1 to 64 puts every
  // possible remainder after a block of 16 or 32 bytes.
  for (int width = 1; width <= 64; ++width) {
    ExactBuffer a(width * 2);
    a.FillRandom(width);
    // 0 and 128 take the shortcuts, 127 and 129 sit right beside one, and 255 is the largest
    // fraction.
    for (int f : {0, 1, 64, 127, 128, 129, 200, 255}) {
      ExactBuffer ref(width), any(width), sel(width);
      BlendRowPairForm(kRowReference)(ref.get(), a.get(), width, width, f);
      BlendRowPairForm(kRowAny)(any.get(), a.get(), width, width, f);
      // The form the selector picks for this width has to give the same bytes as the two requested
      // by name.
      SelectBlendRowPair(width, 1, 2)(sel.get(), a.get(), width, width, f);
      ASSERT_TRUE(ref.GuardsIntact() && any.GuardsIntact() && sel.GuardsIntact());
      for (int i = 0; i < width; ++i) {
        ASSERT_EQ(ref.get()[i], vqmodel::BlendPair(a.get()[i], a.get()[width + i], f));
      }
      ASSERT_EQ(0, std::memcmp(ref.get(), any.get(), width));
      ASSERT_EQ(0, std::memcmp(ref.get(), sel.get(), width));
    }
  }
  // Fraction 0 reads the first row only: a one-row source is enough.
  ExactBuffer one(16), out(16);
  one.FillRandom(3);
  // The stride of 1 << 20 points far outside the 16-byte source, so even a read of the second row
  // whose result is thrown away would be out of bounds.
  BlendRowPairForm(kRowVector)(out.get(), one.get(), 1 << 20, 16, 0);
  EXPECT_EQ(0, std::memcmp(one.get(), out.get(), 16));
}

TEST(ScaleRows, FilterColumnsFormsForEveryWidth) {
  for (int bpp : {1, 3, 4}) {
    for (int dw = 1; dw <= 64; ++dw) {
      // 2 and 3 are enlargements for all but the smallest dw; the other three are reductions by a
      // little over 1, 2 and 3.
      for (int sw : {2, 3, dw + 1, 2 * dw + 1, 3 * dw + 5}) {
        if (sw < 2 || sw == dw) continue;  // equal widths never reach the column filter
        ExactBuffer src(static_cast<size_t>(sw) * bpp);
        src.FillRandom(static_cast<uint32_t>(sw * 7 + dw));
        int32_t x = 0, y = 0, dx = 0, dy = 0;
        ComputeScaleSteps(sw, 1, dw, 1, 2, &x, &y, &dx, &dy);
        std::vector<RowForm> forms = {kRowAny, kRowReference};
        // The bare vector form is tried only on whole blocks: 8 columns for one byte, 4 for four
        // bytes. Three-byte pixels have no such limit here, hence 1.
        const int block = bpp == 1 ? 8 : (bpp == 4 ? 4 : 1);
        if (dw % block == 0) forms.push_back(kRowVector);
        for (RowForm form : forms) {
          ExactBuffer dst(static_cast<size_t>(dw) * bpp);
          FilterColumnsForm(bpp, form)(dst.get(), src.get(), dw, x, dx);
          ASSERT_TRUE(dst.GuardsIntact()) << "bpp " << bpp << " dw " << dw << " form " << form;
          // The expected formula follows the form under test, not the global setting, since the
          // function is requested directly.
          const bool reference = form == kRowReference;
          const auto want = vqmodel::Columns(src.get(), sw, dw, x, dx, bpp, 2, reference);
          for (int i = 0; i < dw * bpp; ++i) {
            ASSERT_EQ(dst.get()[i], want[i]) << "bpp " << bpp << " sw " << sw << " dw " << dw << " form " << form << " byte " << i;
          }
        }
      }
    }
  }
}

TEST(ScaleRows, HalveRowsForEveryWidth) {
  ForEachVectorWidth([&] {
    for (int bpp : {1, 3, 4}) {
      for (int dw = 1; dw <= 64; ++dw) {
        // Exactly two source rows of 2 * dw pixels, enough for the box filter and nothing more.
        ExactBuffer src(static_cast<size_t>(dw) * 2 * bpp * 2);
        src.FillRandom(static_cast<uint32_t>(dw * bpp));
        const ptrdiff_t stride = static_cast<ptrdiff_t>(dw) * 2 * bpp;
        vqmodel::Image img = vqmodel::Make(2 * dw, 2, bpp);
        std::memcpy(img.px.data(), src.get(), src.size());
        for (int filter : {0, 1, 2}) {
          ExactBuffer dst(static_cast<size_t>(dw) * bpp);
          // The box filter alone needs the second row, so the others get stride 0. The row pointer
          // is the first row even for filter 0; choosing row 1 is the job of the plane scaler,
          // which is why the model is called with first_row 0.
          SelectHalveRow(dw, bpp, filter)(src.get(), filter == 2 ? stride : 0, dst.get(), dw);
          ASSERT_TRUE(dst.GuardsIntact());
          // Gray uses 16 as well, but the model ignores the vector column count for one-byte
          // pixels and takes the plain mean.
          const int block = bpp == 4 ? 4 : 16;
          const auto want = vqmodel::Halve(img, dw, 1, 0, 2, filter, dw - dw % block);
          ASSERT_EQ(0, std::memcmp(dst.get(), want.px.data(), want.px.size())) << "bpp " << bpp << " dw " << dw << " filter " << filter;
        }
      }
    }
  });
}

// ------------------------------------------------------------ size sweeps

// Every source and destination width 1..64 over a few heights, every
// filter: the plane scaler stays inside its rows (guards, and poisoned
// source padding under ASan) and agrees with the model.
TEST(ScaleSweep, PlaneWidthsOneToSixtyFour) {
  // Covers one row to one row, enlarging from one row, reducing to one row, and uneven ratios both
  // ways.
  const std::pair<int, int> heights[] = {{1, 1}, {1, 3}, {3, 1}, {2, 5}, {7, 3}};
  int mismatches = 0;
  for (int sw = 1; sw <= 64; ++sw) {
    for (int dw = 1; dw <= 64; ++dw) {
      for (auto [sh, dh] : heights) {
        for (int filter = 0; filter <= 3; ++filter) {
          const PlaneRun run = RunPlane(sw, sh, dw, dh, filter, static_cast<uint32_t>(sw * 64 + dw));
          ASSERT_EQ(run.result, 0);
          ASSERT_TRUE(run.guards) << sw << "x" << sh << "->" << dw << "x" << dh << " filter " << filter;
          // Compares whole images and reports just the sizes; EXPECT_EQ on the vectors would print
          // their contents for each failure.
          if (run.got.px != run.want.px) {
            ++mismatches;
            ADD_FAILURE() << sw << "x" << sh << "->" << dw << "x" << dh << " filter " << filter;
            // Ends the sweep at the sixth mismatch, as one broken path could otherwise fail
            // thousands of the 81920 runs.
            if (mismatches > 5) return;
          }
        }
        // Bicubic: only bounds and success here; its arithmetic has its own tests.
        GuardedPlane src(sw, sh), dst(dw, dh);
        src.FillRandom(static_cast<uint32_t>(sw + dw));
        ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, 4), 0);
        ASSERT_TRUE(dst.GuardsIntact()) << sw << "x" << sh << "->" << dw << "x" << dh << " bicubic";
      }
    }
  }
}

// Steps of 3 and 2 thin out the widths but keep both odd and even sources, so I420 meets chroma
// widths that are rounded up. The heights enlarge, halve and stay equal.
TEST(ScaleSweep, PackedAndI420Widths) {
  for (int sw = 1; sw <= 64; sw += 3) {
    for (int dw = 1; dw <= 64; dw += 2) {
      for (auto [sh, dh] : {std::pair{1, 2}, std::pair{4, 2}, std::pair{5, 5}}) {
        for (int bpp : {3, 4}) {
          for (int filter : {0, 1, 2}) {
            const PlaneRun run = RunPacked(sw, sh, dw, dh, bpp, filter, static_cast<uint32_t>(sw * 3 + dw));
            ASSERT_EQ(run.result, 0);
            ASSERT_TRUE(run.guards) << sw << "->" << dw << " bpp " << bpp << " filter " << filter;
            ASSERT_EQ(run.got.px, run.want.px) << sw << "x" << sh << "->" << dw << "x" << dh << " bpp " << bpp << " filter " << filter;
          }
          // Filter 4 is outside the packed model, so only its return value and the guards are
          // checked.
          GuardedPlane src(sw * bpp, sh), dst(dw * bpp, dh);
          ASSERT_EQ(ImageScalePacked(src.Data(), src.stride(), sw, sh, dst.Data(), dst.stride(), dw, dh, bpp, 4), 0);
          ASSERT_TRUE(dst.GuardsIntact());
        }
        // Filter 3 is left out because I420 refuses it.
        for (int filter : {0, 1, 2, 4}) {
          GuardedI420 src(sw, sh), dst(dw, dh);
          src.FillRandom(static_cast<uint32_t>(sw + dh));
          ImageDesc s = src.Desc(), d = dst.Desc();
          ASSERT_EQ(s.Scale(&d, filter), 0);
          ASSERT_TRUE(dst.GuardsIntact()) << sw << "->" << dw << " filter " << filter;
        }
      }
    }
  }
}

}  // namespace
