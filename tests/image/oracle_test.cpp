// libyuv as an oracle: exact equality where the arithmetic is the same
// (U,V of codes 10-15, codes 16-21, luma blend, 8-bit plane scaling with
// filters 1 and 2 on widths that are multiples of 8, 4-byte scaling paths
// without column filtering), a stated tolerance where the column weights
// differ (4-byte column filter: libyuv keeps weights summing to 127).
#include <gtest/gtest.h>
#include <libyuv.h>

#include <functional>
#include <vector>

#include "image_test_util.h"

using namespace vqtest;

namespace {

// Feeds the same pixels to this library and to libyuv and compares the results. Conversions are
// swept over whole colour ranges with images built so that one picture holds many input
// combinations, while blending and scaling use random planes. Our output goes to guarded planes
// and libyuv's to tightly packed vectors, so comparisons run row by row over the pixel bytes. Luma
// of the packed conversions is the exception: it is checked against a local formula unless the
// reference rows are on.
int VectorY(int b, int g, int r) { return ((13 * b + 65 * g + 33 * r) >> 7) + 16; }

// Ties a conversion code to the libyuv function that does the same job. `ob`, `og` and `orr` are
// the byte offsets of blue, green and red in memory, and the function takes source, Y, U and V,
// each with its stride, then width and height.
struct PackedCode {
  int code;
  const char* name;
  int bpp, ob, og, orr;
  std::function<int(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int)> libyuv;
};

const std::vector<PackedCode>& PackedCodes() {
  // libyuv names four-byte formats by the little-endian word, so ARGB lies in memory as B, G, R, A
  // and its blue offset is 0, while BGRA has blue at offset 3. The table is built on first use and
  // shared by the tests.
  static const std::vector<PackedCode> codes = {
      {kConvertRAWToI420, "RAW", 3, 2, 1, 0, libyuv::RAWToI420},
      {kConvertRGB24ToI420, "RGB24", 3, 0, 1, 2, libyuv::RGB24ToI420},
      {kConvertABGRToI420, "ABGR", 4, 2, 1, 0, libyuv::ABGRToI420},
      {kConvertARGBToI420, "ARGB", 4, 0, 1, 2, libyuv::ARGBToI420},
      {kConvertBGRAToI420, "BGRA", 4, 3, 2, 1, libyuv::BGRAToI420},
      {kConvertRGBAToI420, "RGBA", 4, 1, 2, 3, libyuv::RGBAToI420},
  };
  return codes;
}

// Every colour as a uniform 2x2 block: one 512 x 512 image per red value
// (green along x, blue along y).
TEST(Oracle, ChromaOfCodes10To15MatchesLibyuvOverAllColours) {
  const int w = 512, h = 512, cw = 256;
  for (const PackedCode& pc : PackedCodes()) {
    SCOPED_TRACE(pc.name);
    GuardedPlane src(w * pc.bpp, h);
    GuardedI420 ours(w, h);
    std::vector<uint8_t> ly(w * h), lu(cw * cw), lv(cw * cw);
    int mismatches = 0, y_mismatches = 0;
    // With step 1 this makes 256 images, which together hold all 2^24 colours. With step 17 red
    // takes the 16 values 0, 17, up to 255, so both ends are still included.
    for (int red = 0; red < 256; red += kSweepStep) {
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          uint8_t* p = src.Row(r) + c * pc.bpp;
          // Sets the alpha byte without needing its offset. It has to precede the colour stores,
          // which overwrite the other three bytes.
          if (pc.bpp == 4) p[0] = p[1] = p[2] = p[3] = 0xC3;
          // Halving the coordinates makes each 2 x 2 block one colour. Averaging then changes
          // nothing, and a mismatch points to the colour arithmetic itself.
          p[pc.ob] = static_cast<uint8_t>(r / 2);
          p[pc.og] = static_cast<uint8_t>(c / 2);
          p[pc.orr] = static_cast<uint8_t>(red);
        }
      }
      ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0), d = ours.Desc();
      ASSERT_EQ(s.Convert(&d, pc.code), 0);
      ASSERT_EQ(pc.libyuv(src.Data(), src.stride(), ly.data(), w, lu.data(), cw, lv.data(), cw, w, h), 0);
      for (int r = 0; r < cw; ++r) {
        // Counts rows that differ, not bytes, and leaves the verdict to one check after the sweep,
        // so a systematic error does not flood the log.
        mismatches += std::memcmp(ours.u.Row(r), &lu[r * cw], cw) != 0;
        mismatches += std::memcmp(ours.v.Row(r), &lv[r * cw], cw) != 0;
      }
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) y_mismatches += ours.y.At(r, c) != VectorY(r / 2, c / 2, red);
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(y_mismatches, 0);  // Y by the vector formula (libyuv uses another)
  }
}

// With the reference rows on, Y follows (66R + 129G + 25B + 4224) >> 8,
// which is libyuv's luma.
TEST(Oracle, ReferenceLumaMatchesLibyuvLuma) {
  // Switched on for the whole test and put back when it leaves, also after a failed ASSERT.
  ReferenceRowsScope on(true);
  const int w = 256, h = 256;
  for (const PackedCode& pc : PackedCodes()) {
    SCOPED_TRACE(pc.name);
    GuardedPlane src(w * pc.bpp, h);
    GuardedI420 ours(w, h);
    std::vector<uint8_t> ly(w * h), lu(w * h), lv(w * h);
    int mismatches = 0;
    // Every third red value gives 86 images, or 6 with the sampled sweep, where the step is 51.
    // Both sequences end at 255.
    for (int red = 0; red < 256; red += 3 * kSweepStep) {
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          uint8_t* p = src.Row(r) + c * pc.bpp;
          if (pc.bpp == 4) p[0] = p[1] = p[2] = p[3] = 0x11;
          // Luma depends on one pixel only, so no 2 x 2 blocks are needed and a 256 x 256 image
          // holds all pairs of green and blue.
          p[pc.ob] = static_cast<uint8_t>(r);
          p[pc.og] = static_cast<uint8_t>(c);
          p[pc.orr] = static_cast<uint8_t>(red);
        }
      }
      ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0), d = ours.Desc();
      ASSERT_EQ(s.Convert(&d, pc.code), 0);
      ASSERT_EQ(pc.libyuv(src.Data(), src.stride(), ly.data(), w, lu.data(), w / 2, lv.data(), w / 2, w, h), 0);
      // Only luma is compared. The chroma vectors are there because the libyuv call has to write
      // somewhere.
      for (int r = 0; r < h; ++r) mismatches += std::memcmp(ours.y.Row(r), &ly[r * w], w) != 0;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Non-uniform blocks and odd sizes: the two rounding averages and the
// repeated last column agree with libyuv as well.
TEST(Oracle, ChromaOfRandomImagesWithOddSizesMatchesLibyuv) {
  // 1 x 1 has a single pixel for its only chroma sample, 7 x 2 is odd in width alone, and 33 x 17
  // and 101 x 63 are odd in both directions.
  for (auto [w, h] : {std::pair{640, 480}, std::pair{33, 17}, std::pair{1, 1}, std::pair{7, 2}, std::pair{101, 63}}) {
    for (const PackedCode& pc : PackedCodes()) {
      SCOPED_TRACE(std::string(pc.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      GuardedPlane src(w * pc.bpp, h);
      // Adding the code to the seed gives each layout its own picture at a given size.
      src.FillRandom(static_cast<uint32_t>(w * h + pc.code));
      GuardedI420 ours(w, h);
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      std::vector<uint8_t> ly(w * h), lu(cw * ch), lv(cw * ch);
      ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0), d = ours.Desc();
      ASSERT_EQ(s.Convert(&d, pc.code), 0);
      ASSERT_EQ(pc.libyuv(src.Data(), src.stride(), ly.data(), w, lu.data(), cw, lv.data(), cw, w, h), 0);
      for (int r = 0; r < ch; ++r) {
        // Luma is left out on purpose: with the reference rows off, the two libraries use
        // different luma formulas.
        ASSERT_EQ(0, std::memcmp(ours.u.Row(r), &lu[r * cw], cw)) << "U row " << r;
        ASSERT_EQ(0, std::memcmp(ours.v.Row(r), &lv[r * cw], cw)) << "V row " << r;
      }
      EXPECT_TRUE(ours.GuardsIntact());
    }
  }
}

// The counterpart of PackedCode for the other direction: the function reads Y, U and V and writes
// one packed image.
struct YuvCode {
  int code, bpp;
  std::function<int(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int)> libyuv;
};

// Every (Y, U, V): chroma 256 x 256 (U along x, V along y), each 2x2 luma
// block holding four consecutive Y values, 64 images.
TEST(Oracle, YuvToPackedCodesMatchLibyuvOverAllTriples) {
  // The body runs once for each vector setting. A failed ASSERT inside the lambda returns from the
  // lambda only, so the helper still goes on to switch the AVX2 rows back on.
  ForEachVectorWidth([&] {
    const YuvCode codes[] = {
        {kConvertI420ToRGB24, 3, libyuv::I420ToRGB24}, {kConvertI420ToRAW, 3, libyuv::I420ToRAW},
        {kConvertI420ToARGB, 4, libyuv::I420ToARGB},   {kConvertI420ToABGR, 4, libyuv::I420ToABGR},
        {kConvertI420ToRGBA, 4, libyuv::I420ToRGBA},   {kConvertI420ToBGRA, 4, libyuv::I420ToBGRA},
    };
    const int w = 512, h = 512;
    GuardedI420 src(w, h);
    // Chroma is written once and serves all codes and luma steps. The loops below change nothing
    // but the Y plane.
    for (int r = 0; r < 256; ++r) {
      for (int c = 0; c < 256; ++c) {
        src.u.At(r, c) = static_cast<uint8_t>(c);
        src.v.At(r, c) = static_cast<uint8_t>(r);
      }
    }
    for (const YuvCode& yc : codes) {
      SCOPED_TRACE(yc.code);
      GuardedPlane ours(w * yc.bpp, h);
      std::vector<uint8_t> theirs(static_cast<size_t>(w) * h * yc.bpp);
      int mismatches = 0;
      // Code 16 is swept in full even in sampled builds. The other codes then run only k = 0, 17,
      // 34 and 51.
      for (int k = 0; k < 64; k += (yc.code == kConvertI420ToRGB24 ? 1 : kSweepStep)) {
        for (int r = 0; r < h; ++r) {
          // For k = 5 each block holds 20, 21 in its upper row and 22, 23 in its lower one. k = 63
          // ends at 252 + 3 = 255, so 64 images cover all Y values for each chroma pair.
          for (int c = 0; c < w; ++c) src.y.At(r, c) = static_cast<uint8_t>(4 * k + 2 * (r & 1) + (c & 1));
        }
        ImageDesc s = src.Desc(), d = PackedDesc(ours, w, h, 0);
        ASSERT_EQ(s.Convert(&d, yc.code), 0);
        ASSERT_EQ(yc.libyuv(src.y.Data(), src.y.stride(), src.u.Data(), src.u.stride(), src.v.Data(), src.v.stride(),
                            theirs.data(), w * yc.bpp, w, h),
                  0);
        for (int r = 0; r < h; ++r) mismatches += std::memcmp(ours.Row(r), &theirs[static_cast<size_t>(r) * w * yc.bpp], w * yc.bpp) != 0;
      }
      EXPECT_EQ(mismatches, 0);
      EXPECT_TRUE(ours.GuardsIntact());
    }
  });
}

TEST(Oracle, LumaBlendMatchesLibyuvBlendPlane) {
  ForEachVectorWidth([&] {
    for (auto [w, h] : {std::pair{640, 480}, std::pair{17, 5}, std::pair{1, 3}, std::pair{255, 1}}) {
      GuardedPlane a(w, h), b(w, h), alpha(w, h), ours(w, h);
      a.FillRandom(1);
      b.FillRandom(2);
      alpha.FillRandom(3);
      // Random alpha need not contain the two extremes, so they are placed by hand. The two
      // corners are different pixels in all four sizes, including 1 x 3.
      alpha.At(0, 0) = 0;
      alpha.At(h - 1, w - 1) = 255;
      std::vector<uint8_t> theirs(w * h);
      ASSERT_EQ(ImageBlendPlane(a.Data(), a.stride(), b.Data(), b.stride(), alpha.Data(), alpha.stride(), ours.Data(),
                                ours.stride(), w, h),
                0);
      ASSERT_EQ(libyuv::BlendPlane(a.Data(), a.stride(), b.Data(), b.stride(), alpha.Data(), alpha.stride(),
                                   theirs.data(), w, w, h),
                0);
      for (int r = 0; r < h; ++r) ASSERT_EQ(0, std::memcmp(ours.Row(r), &theirs[r * w], w)) << w << "x" << h << " row " << r;
      EXPECT_TRUE(ours.GuardsIntact());
    }
  });
}

// Source width and height, then destination width and height, in pixels.
struct ScaleCase {
  int sw, sh, dw, dh;
};

// Sizes that take libyuv's general paths (no 3/4, 3/8 or 2x-up kernels, no
// width kept with filter 1, no height divided by 3).
const ScaleCase kPlaneCases[] = {
    {640, 480, 224, 224}, {224, 224, 640, 480}, {300, 300, 224, 224}, {1280, 720, 320, 184},
    {100, 37, 48, 19},    {37, 100, 48, 200},   {64, 48, 32, 24},     {123, 77, 400, 96},
    {400, 96, 120, 77},   {224, 224, 640, 224}, {640, 480, 224, 480}, {50, 50, 72, 33},
};

TEST(Oracle, PlaneScalingWithFilters1And2MatchesLibyuv) {
  ForEachVectorWidth([&] {
    for (const ScaleCase& c : kPlaneCases) {
      // Guards the table: exact equality is expected only for destination widths that are
      // multiples of 8, so a new row that breaks this stops here and not at a puzzling pixel
      // difference.
      ASSERT_EQ(c.dw % 8, 0);
      GuardedPlane src(c.sw, c.sh), ours(c.dw, c.dh);
      src.FillRandom(static_cast<uint32_t>(c.sw + c.dh));
      std::vector<uint8_t> theirs(static_cast<size_t>(c.dw) * c.dh);
      for (int filter : {1, 2}) {
        ASSERT_EQ(ImageScalePlane(src.Data(), src.stride(), c.sw, c.sh, ours.Data(), ours.stride(), c.dw, c.dh, filter), 0);
        // Filter 1 corresponds to libyuv's linear mode and filter 2 to its bilinear mode. The
        // output vector is reused, since each call fills the whole destination.
        libyuv::ScalePlane(src.Data(), src.stride(), c.sw, c.sh, theirs.data(), c.dw, c.dw, c.dh,
                           filter == 1 ? libyuv::kFilterLinear : libyuv::kFilterBilinear);
        for (int r = 0; r < c.dh; ++r) {
          ASSERT_EQ(0, std::memcmp(ours.Row(r), &theirs[static_cast<size_t>(r) * c.dw], c.dw))
              << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " filter " << filter << " row " << r;
        }
      }
    }
  });
}

// The I420 road of a frame: 640 x 480 to 224 x 224 with filter 2, then code
// 16, against libyuv's I420Scale and I420ToRGB24.
TEST(Oracle, FrameToModelInputMatchesLibyuv) {
  ForEachVectorWidth([&] {
    GuardedI420 frame(640, 480), small(224, 224);
    frame.FillRandom(77);
    GuardedPlane bgr(224 * 3, 224);
    ImageDesc f = frame.Desc(), s = small.Desc(), b = PackedDesc(bgr, 224, 224, kImageFormatBGR24);
    // Scaling takes the chroma planes from 320 x 240 to 112 x 112 along with the luma. The small
    // image is then the input of the colour conversion, so a difference in either step reaches the
    // final comparison.
    ASSERT_EQ(f.Scale(&s, 2), 0);
    ASSERT_EQ(s.Convert(&b, kConvertI420ToRGB24), 0);
    std::vector<uint8_t> y(224 * 224), u(112 * 112), v(112 * 112), rgb(224 * 224 * 3);
    ASSERT_EQ(libyuv::I420Scale(frame.y.Data(), frame.y.stride(), frame.u.Data(), frame.u.stride(), frame.v.Data(),
                                frame.v.stride(), 640, 480, y.data(), 224, u.data(), 112, v.data(), 112, 224, 224,
                                libyuv::kFilterBilinear),
              0);
    // Works on libyuv's own scaled planes and not on ours, which keeps the two chains independent
    // up to the last memcmp.
    ASSERT_EQ(libyuv::I420ToRGB24(y.data(), 224, u.data(), 112, v.data(), 112, rgb.data(), 224 * 3, 224, 224), 0);
    for (int r = 0; r < 224; ++r) ASSERT_EQ(0, std::memcmp(bgr.Row(r), &rgb[r * 224 * 3], 224 * 3)) << r;
  });
}

TEST(Oracle, FourBytePackedScalingWithFilter2) {
  struct Case {
    int sw, sh, dw, dh;
    int tolerance;  // 0 where no column filter runs
  };
  // The first three cases run no column filter and must match exactly. The other four change the
  // width by an uneven ratio, both down and up, and may differ by at most 3 per byte.
  const Case cases[] = {
      {640, 480, 640, 224, 0},  // vertical only
      {640, 480, 320, 240, 0},  // halving
      {64, 64, 64, 100, 0},     // vertical enlargement
      {640, 480, 224, 224, 3},  {224, 224, 640, 480, 3}, {100, 37, 47, 19, 3}, {47, 19, 100, 37, 3},
  };
  for (const Case& c : cases) {
    GuardedPlane src(c.sw * 4, c.sh), ours(c.dw * 4, c.dh);
    src.FillRandom(static_cast<uint32_t>(c.sw * c.dh));
    std::vector<uint8_t> theirs(static_cast<size_t>(c.dw) * c.dh * 4);
    ASSERT_EQ(ImageScalePacked(src.Data(), src.stride(), c.sw, c.sh, ours.Data(), ours.stride(), c.dw, c.dh, 4, 2), 0);
    ASSERT_EQ(libyuv::ARGBScale(src.Data(), src.stride(), c.sw, c.sh, theirs.data(), c.dw * 4, c.dw, c.dh,
                                libyuv::kFilterBilinear),
              0);
    int max_diff = 0;
    for (int r = 0; r < c.dh; ++r) {
      for (int i = 0; i < c.dw * 4; ++i) {
        // Both bytes are promoted to int before the subtraction, so a negative difference is
        // handled correctly. The largest error over all four channels, alpha included, is kept.
        max_diff = std::max(max_diff, std::abs(ours.At(r, i) - theirs[static_cast<size_t>(r) * c.dw * 4 + i]));
      }
    }
    EXPECT_LE(max_diff, c.tolerance) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
  }
  // A flat 255 image: libyuv's 127-weight columns lose opacity, ours do not.
  GuardedPlane flat(300 * 4, 300), ours(224 * 4, 224);
  // A tolerance of 3 could hide a small constant loss, so this case demands exact values. Weights
  // summing to 127 would turn 255 into 255 * 127 >> 7 = 253.
  flat.Fill(255);
  ASSERT_EQ(ImageScalePacked(flat.Data(), flat.stride(), 300, 300, ours.Data(), ours.stride(), 224, 224, 4, 2), 0);
  for (int r = 0; r < 224; ++r) {
    for (int i = 0; i < 224 * 4; ++i) ASSERT_EQ(ours.At(r, i), 255);
  }
}

}  // namespace
