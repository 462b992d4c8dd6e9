// ImageDesc::Convert: the conversion codes, their refusals, odd sizes, the
// chroma (de)interleave round trip and the reference-rows switch.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>
#include <vector>

#include "image_test_util.h"

using namespace vqtest;

namespace {

// Runs Convert on small images held in guarded planes and compares the output with values worked
// out here, from a luma formula, a reference row function or the result of another conversion. The
// usual path is to fill the source, describe source and destination, convert, then check the
// return value, the pixels and the guard bytes. Refusal cases instead give the destination a known
// byte first and expect -1 with that byte still in place. The reference-rows switch is state
// outside the descriptors, so the test that changes it does so through a scope object that
// restores it.
int VectorY(int b, int g, int r) { return ((13 * b + 65 * g + 33 * r) >> 7) + 16; }

// Packed image with every pixel (B, G, R) and alpha 77 in `layout`.
void FillPacked(GuardedPlane& p, int width, int height, int bpp, int ob, int og, int orr,
                const std::function<std::array<int, 3>(int, int)>& colour) {
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      uint8_t* px = p.Row(r) + c * bpp;
      // Must come before the colour writes: it covers all four bytes, and the three stores below
      // then leave 77 only in the byte that no colour offset names, wherever the layout puts it.
      if (bpp == 4) std::memset(px, 77, 4);
      const auto bgr = colour(r, c);
      px[ob] = static_cast<uint8_t>(bgr[0]);
      px[og] = static_cast<uint8_t>(bgr[1]);
      px[orr] = static_cast<uint8_t>(bgr[2]);
    }
  }
}

// All refused calls aim at the same destination memory, so one scan for 0x3C after them shows that
// none of them wrote a pixel, not even before finding the bad argument.
TEST(Convert, RefusedCodesAndInputsLeaveTheDestinationUntouched) {
  const int w = 8, h = 4;
  GuardedPlane src(w * 4, h), dst(w * 4, h);
  src.FillRandom(1);
  dst.Fill(0x3C);
  ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0);
  ImageDesc d = PackedDesc(dst, w, h, kImageFormatPacked4_0);
  // Both descriptors are valid here, so the code alone can be the reason for -1.
  for (int code : {3, 4, 5, 26, -1, 1000, INT32_MIN}) {
    EXPECT_EQ(s.Convert(&d, code), -1) << code;
  }
  // One defect per entry: `spoil` gets the source descriptor first and the destination second, and
  // changes a single field of one of them.
  struct Bad {
    const char* what;
    std::function<void(ImageDesc&, ImageDesc&)> spoil;
  };
  // The two stride cases sit close to legal values. A row of 8 four-byte pixels takes 32 bytes, so
  // 31 is one too few, while -40 would be long enough in magnitude and has only its sign against
  // it.
  const Bad bad[] = {
      {"null source plane", [](ImageDesc& a, ImageDesc&) { a.planes[0] = nullptr; }},
      {"null destination plane", [](ImageDesc&, ImageDesc& b) { b.planes[0] = nullptr; }},
      {"zero width", [](ImageDesc& a, ImageDesc&) { a.widths[0] = 0; }},
      {"negative height", [](ImageDesc& a, ImageDesc&) { a.heights[0] = -3; }},
      {"width 32768", [](ImageDesc& a, ImageDesc&) { a.widths[0] = 32768; }},
      {"source stride below the row", [](ImageDesc& a, ImageDesc&) { a.strides[0] = 31; }},
      {"negative destination stride", [](ImageDesc&, ImageDesc& b) { b.strides[0] = -40; }},
  };
  for (const Bad& b : bad) {
    // Fresh copies keep the defects from adding up. They still point at the pixels of `src` and
    // `dst`, so a write through `d2` would show in the scan below.
    ImageDesc s2 = s, d2 = d;
    b.spoil(s2, d2);
    EXPECT_EQ(s2.Convert(&d2, kConvertARGBToRGB24), -1) << b.what;
    EXPECT_EQ(s2.Convert(&d2, kConvertARGBToY), -1) << b.what;
  }
  EXPECT_EQ(s.Convert(nullptr, kConvertARGBToY), -1);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w * 4; ++c) ASSERT_EQ(dst.At(r, c), 0x3C);
  }
  EXPECT_TRUE(dst.GuardsIntact());
  // A missing chroma plane refuses the I420 conversions.
  GuardedI420 yuv(w, h);
  ImageDesc i420 = yuv.Desc();
  // The same incomplete descriptor is tried as the source and then as the destination. The other
  // side is valid both times.
  i420.planes[2] = nullptr;
  EXPECT_EQ(i420.Convert(&d, kConvertI420ToARGB), -1);
  EXPECT_EQ(s.Convert(&i420, kConvertARGBToI420), -1);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w * 4; ++c) ASSERT_EQ(dst.At(r, c), 0x3C);
  }
}

// Code 16 is compared with the reference row function, and code 17 with the output of code 16. An
// error in code 16 therefore stops the test at the memcmp, before the exchanged bytes of that row
// are looked at.
TEST(Convert, Code16WritesBgrAndCode17ExchangesBytesZeroAndTwo) {
  const int w = 224, h = 224;
  GuardedI420 yuv(w, h);
  yuv.FillRandom(42);
  GuardedPlane bgr(w * 3, h), rgb(w * 3, h), ref(w * 3, h);
  ImageDesc s = yuv.Desc();
  ImageDesc d16 = PackedDesc(bgr, w, h, kImageFormatBGR24);
  ImageDesc d17 = PackedDesc(rgb, w, h, kImageFormatPacked3);
  ASSERT_EQ(s.Convert(&d16, kConvertI420ToRGB24), 0);
  ASSERT_EQ(s.Convert(&d17, kConvertI420ToRAW), 0);
  EXPECT_TRUE(bgr.GuardsIntact());
  EXPECT_TRUE(rgb.GuardsIntact());
  // Reference values pixel by pixel: row r uses chroma row r/2, pixel x chroma x/2.
  const YuvToPackedRowFn row = YuvToPackedRowForm(kPackedOutBGR, kRowReference);
  for (int r = 0; r < h; ++r) {
    row(yuv.y.Row(r), yuv.u.Row(r / 2), yuv.v.Row(r / 2), ref.Row(r), &Bt601Coefficients, w);
    // Compares the 224 * 3 = 672 pixel bytes of the row and leaves out the padding, whose guard
    // bytes were checked above.
    ASSERT_EQ(0, std::memcmp(ref.Row(r), bgr.Row(r), w * 3)) << r;
    for (int x = 0; x < w; ++x) {
      // Pixel 5, for example, lies in bytes 15 to 17: byte 15 of the code 17 image must equal byte
      // 17 of the code 16 image and the other way round, with byte 16 the same in both.
      ASSERT_EQ(rgb.At(r, 3 * x), bgr.At(r, 3 * x + 2));
      ASSERT_EQ(rgb.At(r, 3 * x + 1), bgr.At(r, 3 * x + 1));
      ASSERT_EQ(rgb.At(r, 3 * x + 2), bgr.At(r, 3 * x));
    }
  }
}

TEST(Convert, FourByteOutputKindsAndTheirSwappedCodes) {
  // 19 x 5 luma has (19 + 1) / 2 = 10 chroma columns and 3 chroma rows, so chroma column 9 is used
  // by pixel 18 alone and chroma row 2 by row 4 alone.
  const int w = 19, h = 5;  // odd sizes: the last chroma sample serves one pixel
  GuardedI420 yuv(w, h);
  yuv.FillRandom(7);
  ImageDesc s = yuv.Desc();
  GuardedPlane bgr(w * 3, h);
  ImageDesc d16 = PackedDesc(bgr, w, h, kImageFormatBGR24);
  ASSERT_EQ(s.Convert(&d16, kConvertI420ToRGB24), 0);
  struct Case {
    int code;
    int order[4];  // source of each output byte: 0..2 = B,G,R of code 16, 3 = 255
  };
  // Read {3, 0, 1, 2} as: byte 0 is the constant 255, then B, G and R follow. For pixel x = 2 and
  // k = 1 the test compares output byte 9 with byte 6 of the three-byte image.
  const Case cases[] = {
      {kConvertI420ToARGB, {0, 1, 2, 3}},
      {kConvertI420ToABGR, {2, 1, 0, 3}},
      {kConvertI420ToRGBA, {3, 0, 1, 2}},
      {kConvertI420ToBGRA, {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    // A new zeroed plane for each code, so bytes left by the previous code cannot make a later one
    // pass.
    GuardedPlane out(w * 4, h);
    ImageDesc d = PackedDesc(out, w, h, kImageFormatPacked4_0);
    ASSERT_EQ(s.Convert(&d, c.code), 0);
    EXPECT_TRUE(out.GuardsIntact());
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 4; ++k) {
          const int expect = c.order[k] == 3 ? 255 : bgr.At(r, 3 * x + c.order[k]);
          ASSERT_EQ(out.At(r, 4 * x + k), expect) << "code " << c.code << " at " << r << "," << x;
        }
      }
    }
  }
}

TEST(Convert, PackedToPackedSwizzlesAndCoalescesContiguousImages) {
  const int w = 13, h = 7;
  // With padding, the rows must be handled one by one. Without it the strides are exactly 39 and
  // 52 bytes, the rows touch, and the image may be treated as a single run of 13 * 7 = 91 pixels.
  // Both passes must give the same mapping.
  for (bool padded : {true, false}) {
    GuardedPlane rgb24(w * 3, h, padded), argb(w * 4, h, padded), back(w * 3, h, padded);
    rgb24.FillRandom(3);
    ImageDesc s = PackedDesc(rgb24, w, h, kImageFormatPacked3);
    ImageDesc a = PackedDesc(argb, w, h, kImageFormatPacked4_0);
    ImageDesc b = PackedDesc(back, w, h, kImageFormatPacked3);
    ASSERT_EQ(s.Convert(&a, kConvertRGB24ToARGB), 0);
    // The way back drops the alpha byte added on the way out, so the two codes together must
    // restore the source exactly.
    ASSERT_EQ(a.Convert(&b, kConvertARGBToRGB24), 0);
    EXPECT_EQ(back.Pixels(), rgb24.Pixels());
    // Overwrites the same four-byte plane. Here bytes 0 and 2 change places, so the source's third
    // byte comes first in the output, and alpha is set to 255.
    ASSERT_EQ(s.Convert(&a, kConvertRAWToARGB), 0);
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        EXPECT_EQ(argb.At(r, 4 * x), rgb24.At(r, 3 * x + 2));
        EXPECT_EQ(argb.At(r, 4 * x + 2), rgb24.At(r, 3 * x));
        EXPECT_EQ(argb.At(r, 4 * x + 3), 255);
      }
    }
    EXPECT_TRUE(argb.GuardsIntact() && back.GuardsIntact());
  }
}

TEST(Convert, PackedToYCodes) {
  const int w = 21, h = 3;
  // `ob`, `og` and `orr` are the byte offsets of blue, green and red within a pixel of `bpp`
  // bytes. `reference` selects the formula that the expected luma is taken from.
  struct Case {
    int code, bpp, ob, og, orr;
    bool reference;
  };
  const Case cases[] = {
      {kConvertRGB24ToY, 3, 0, 1, 2, false},
      {kConvertRAWToY, 3, 2, 1, 0, true},  // code 7 always uses the reference formula
      {kConvertARGBToY, 4, 0, 1, 2, false},
      {kConvertABGRToY, 4, 2, 1, 0, false},
  };
  for (const Case& c : cases) {
    GuardedPlane src(w * c.bpp, h), y(w, h);
    // This colour function is written out again in the checking loop below, so the two must be
    // changed together.
    FillPacked(src, w, h, c.bpp, c.ob, c.og, c.orr,
               [](int r, int x) { return std::array<int, 3>{(x * 37 + r) & 255, (x * 11) & 255, 255 - x}; });
    // The same format tag is given for three-byte sources too. The expected values follow from the
    // conversion code alone.
    ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0);
    ImageDesc d = PackedDesc(y, w, h, kImageFormatGray);
    ASSERT_EQ(s.Convert(&d, c.code), 0);
    EXPECT_TRUE(y.GuardsIntact());
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        const int b = (x * 37 + r) & 255, g = (x * 11) & 255, rr = 255 - x;
        // The two formulas really differ on this pattern. At r = 0, x = 1 the colour is b = 37, g
        // = 11, rr = 254: the vector form gives (9578 >> 7) + 16 = 90, the reference form 23332 >>
        // 8 = 91.
        const int expect = c.reference ? (66 * rr + 129 * g + 25 * b + 4224) >> 8 : VectorY(b, g, rr);
        ASSERT_EQ(y.At(r, x), expect) << "code " << c.code;
      }
    }
  }
}

TEST(Convert, WhiteGives237AndWithReferenceRows235) {
  struct Case {
    int code, bpp;
    bool to_i420;
  };
  // Code 7 is left out because it uses the reference formula whatever the switch says, so it would
  // not give 237 in the first pass.
  const Case cases[] = {{6, 3, false},  {8, 4, false},  {9, 4, false},  {10, 3, true}, {11, 3, true},
                        {12, 4, true},  {13, 4, true},  {14, 4, true},  {15, 4, true}};
  for (bool reference : {false, true}) {
    // Restores the previous setting at the end of each pass, and also when a failed ASSERT returns
    // early, so later tests do not inherit the switch.
    ReferenceRowsScope scope(reference);
    for (const Case& c : cases) {
      const int w = 33, h = 3;
      GuardedPlane src(w * c.bpp, h);
      src.Fill(255);
      GuardedI420 out(w, h);
      ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked4_0);
      // The luma-only codes get the full three-plane descriptor as well, but their chroma planes
      // are not compared.
      ImageDesc d = out.Desc();
      ASSERT_EQ(s.Convert(&d, c.code), 0);
      for (int r = 0; r < h; ++r) {
        // White through the vector formula is (111 * 255 >> 7) + 16 = 221 + 16 = 237. The
        // reference formula gives (220 * 255 + 4224) >> 8 = 60324 >> 8 = 235.
        for (int x = 0; x < w; ++x) ASSERT_EQ(out.y.At(r, x), reference ? 235 : 237) << c.code;
      }
      if (c.to_i420) {
        for (int r = 0; r < (h + 1) / 2; ++r) {
          for (int x = 0; x < (w + 1) / 2; ++x) {
            // White has no colour, so both chroma values stay at the midpoint 128 with the switch
            // on or off.
            ASSERT_EQ(out.u.At(r, x), 128);
            ASSERT_EQ(out.v.At(r, x), 128);
          }
        }
      }
      EXPECT_TRUE(out.GuardsIntact());
    }
  }
}

TEST(Convert, OddSizesMakeTheLastChromaRowAndColumnFromTheLastSourceRowAndColumn) {
  const int w = 7, h = 5;
  // RAW (R,G,B): pure red everywhere except the last row and last column,
  // which are pure blue.
  GuardedPlane src(w * 3, h);
  // Offsets 2, 1, 0 put red in the first byte. The colour function still returns B, G, R, so {255,
  // 0, 0} is blue.
  FillPacked(src, w, h, 3, 2, 1, 0, [&](int r, int x) {
    return (r == h - 1 || x == w - 1) ? std::array<int, 3>{255, 0, 0} : std::array<int, 3>{0, 0, 255};
  });
  GuardedI420 out(w, h);
  ImageDesc s = PackedDesc(src, w, h, kImageFormatPacked3);
  ImageDesc d = out.Desc();
  ASSERT_EQ(s.Convert(&d, kConvertRAWToI420), 0);
  EXPECT_TRUE(out.GuardsIntact());
  for (int r = 0; r < 3; ++r) {
    for (int x = 0; x < 4; ++x) {
      // Chroma column 3 comes from source column 6 alone and chroma row 2 from source row 4 alone,
      // both blue. Column 2 averages columns 4 and 5, both red in the upper rows. Had a
      // neighbouring red pixel been mixed into the edge, the value would lie between the two
      // expected ones.
      const bool blue = r == 2 || x == 3;
      EXPECT_EQ(out.u.At(r, x), blue ? 239 : 90) << r << "," << x;
      EXPECT_EQ(out.v.At(r, x), blue ? 110 : 239) << r << "," << x;
    }
  }
}

TEST(Convert, NvCodesInterleaveAndSplitChroma) {
  for (auto [w, h] : {std::pair{16, 8}, std::pair{9, 7}}) {
    for (bool padded : {true, false}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (padded ? " padded" : " contiguous"));
      GuardedI420 src(w, h, padded);
      src.FillRandom(static_cast<uint32_t>(w * h));
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      GuardedPlane y(w, h, padded), nv21(2 * cw, ch, padded), nv12(2 * cw, ch, padded);
      ImageDesc s = src.Desc();
      // Only the luma width and height are filled in. The chroma size has to follow from them: 9 x
      // 7 gives 5 x 4 pairs, or 10 bytes per interleaved row.
      ImageDesc d21{}, d12{};
      d21.planes[0] = y.Data();
      d21.planes[1] = nv21.Data();
      d21.strides[0] = y.stride();
      d21.strides[1] = nv21.stride();
      d21.widths[0] = w;
      d21.heights[0] = h;
      // Both descriptors share the luma plane `y`, so the second conversion writes the same luma
      // over the first. Only the interleaved planes are separate.
      d12 = d21;
      d12.planes[1] = nv12.Data();
      d12.strides[1] = nv12.stride();
      ASSERT_EQ(s.Convert(&d21, kConvertI420ToNV21), 0);
      ASSERT_EQ(s.Convert(&d12, kConvertI420ToNV12), 0);
      EXPECT_EQ(y.Pixels(), src.y.Pixels());
      for (int r = 0; r < ch; ++r) {
        for (int i = 0; i < cw; ++i) {
          // NV21 stores V before U and NV12 stores U before V. Random planes with different seeds
          // make an exchange of the two visible.
          ASSERT_EQ(nv21.At(r, 2 * i), src.v.At(r, i));
          ASSERT_EQ(nv21.At(r, 2 * i + 1), src.u.At(r, i));
          ASSERT_EQ(nv12.At(r, 2 * i), src.u.At(r, i));
          ASSERT_EQ(nv12.At(r, 2 * i + 1), src.v.At(r, i));
        }
      }
      // Code 24 (NV12 -> I420) then code 23 gives back the chroma plane.
      GuardedI420 mid(w, h, padded);
      ImageDesc m = mid.Desc();
      ASSERT_EQ(d12.Convert(&m, kConvertNV12ToI420), 0);
      EXPECT_EQ(mid.u.Pixels(), src.u.Pixels());
      EXPECT_EQ(mid.v.Pixels(), src.v.Pixels());
      GuardedPlane again(2 * cw, ch, padded);
      // Shares `y` once more but sends the interleaved chroma to a new plane, so the comparison is
      // not made with bytes left from the first conversion.
      ImageDesc d12b = d12;
      d12b.planes[1] = again.Data();
      ASSERT_EQ(m.Convert(&d12b, kConvertI420ToNV12), 0);
      EXPECT_EQ(again.Pixels(), nv12.Pixels());
      // Code 25 reads V,U pairs.
      GuardedI420 mid21(w, h, padded);
      ImageDesc m21 = mid21.Desc();
      ASSERT_EQ(d21.Convert(&m21, kConvertNV21ToI420), 0);
      EXPECT_EQ(mid21.u.Pixels(), src.u.Pixels());
      EXPECT_EQ(mid21.v.Pixels(), src.v.Pixels());
      EXPECT_TRUE(y.GuardsIntact() && nv21.GuardsIntact() && nv12.GuardsIntact() && mid.GuardsIntact() &&
                  again.GuardsIntact() && mid21.GuardsIntact());
    }
  }
}

TEST(ImageCopyPlane, CopiesLeavesSelfCopiesAndRefusesBadInput) {
  GuardedPlane a(37, 9), b(37, 9);
  a.FillRandom(11);
  ASSERT_EQ(ImageCopyPlane(a.Data(), a.stride(), b.Data(), b.stride(), 37, 9), 0);
  EXPECT_EQ(a.Pixels(), b.Pixels());
  EXPECT_TRUE(b.GuardsIntact());
  // Same pointer and stride: nothing is written (the guard pattern in the
  // padding would not survive a copy with another stride anyway).
  const auto before = a.Pixels();
  EXPECT_EQ(ImageCopyPlane(a.Data(), a.stride(), a.Data(), a.stride(), 37, 9), 0);
  EXPECT_EQ(a.Pixels(), before);
  // Contiguous planes go as one row.
  GuardedPlane c(40, 6, false), d(40, 6, false);
  c.FillRandom(12);
  // Stride equals width on both sides, so the 6 rows of 40 bytes form one block of 240 bytes.
  ASSERT_EQ(ImageCopyPlane(c.Data(), 40, d.Data(), 40, 40, 6), 0);
  EXPECT_EQ(c.Pixels(), d.Pixels());
  EXPECT_EQ(ImageCopyPlane(nullptr, 40, d.Data(), 40, 40, 6), -1);
  EXPECT_EQ(ImageCopyPlane(c.Data(), 40, d.Data(), 40, 0, 6), -1);
  // A negative height is an error here and does not ask for a vertical flip, as it does in libyuv.
  EXPECT_EQ(ImageCopyPlane(c.Data(), 40, d.Data(), 40, 40, -1), -1);
  // The packed form takes its width in pixels: 10 pixels of 4 bytes fill the 40-byte row exactly.
  // With 0 bytes per pixel the call is refused.
  EXPECT_EQ(ImageCopyPacked(c.Data(), 40, d.Data(), 40, 10, 6, 4), 0);
  EXPECT_EQ(ImageCopyPacked(c.Data(), 40, d.Data(), 40, 10, 6, 0), -1);
  EXPECT_EQ(ImageCopyPacked(c.Data(), 40, nullptr, 40, 10, 6, 4), -1);
}

}  // namespace
