// ImageDesc record layout, Scale dispatch by format and CropScale rectangles.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "image_test_util.h"

using namespace vqtest;

namespace {

// Checks the memory layout of the image descriptor and then its scaling calls. Scale results are
// compared with a hand-computed average or with the source itself, and crops with a Scale whose
// descriptor already starts at the rectangle, or with a direct copy of the source area. Refused
// calls must return -1 and leave a pre-filled destination as it was. Rectangles are given as x, y,
// width, height.
TEST(ImageDescRecord, SixtyFourBytesInFieldOrder) {
  // With 8-byte pointers, three planes take 24 bytes and three 4-byte fields take 12 bytes per
  // array, which gives the offsets 24, 36, 48 and 60. The last 4-byte field ends at 64 with no
  // padding.
  EXPECT_EQ(sizeof(ImageDesc), 64u);
  EXPECT_EQ(offsetof(ImageDesc, planes), 0u);
  EXPECT_EQ(offsetof(ImageDesc, widths), 24u);
  EXPECT_EQ(offsetof(ImageDesc, heights), 36u);
  EXPECT_EQ(offsetof(ImageDesc, strides), 48u);
  EXPECT_EQ(offsetof(ImageDesc, format), 60u);
}

TEST(Scale, GrayPyramidHalvingWithFilter2) {
  // What the optical-flow pyramid does: one-plane images halved with filter 2.
  GuardedPlane src(320, 240), dst(160, 120);
  src.FillRandom(3);
  ImageDesc s = PackedDesc(src, 320, 240, kImageFormatGray), d = PackedDesc(dst, 160, 120, kImageFormatGray);
  ASSERT_EQ(s.Scale(&d, kScaleBilinear), 0);
  // The steps 7 and 5 sample the output instead of visiting each pixel, and reach both odd and
  // even rows and columns.
  for (int j = 0; j < 120; j += 7) {
    for (int i = 0; i < 160; i += 5) {
      // Each output pixel is the rounded mean of its 2 x 2 source block. Values 1, 1, 2, 2 give (6
      // + 2) >> 2 = 2, so a half is rounded up.
      ASSERT_EQ(dst.At(j, i), (src.At(2 * j, 2 * i) + src.At(2 * j, 2 * i + 1) + src.At(2 * j + 1, 2 * i) +
                               src.At(2 * j + 1, 2 * i + 1) + 2) >> 2);
    }
  }
  EXPECT_TRUE(dst.GuardsIntact());
}

TEST(Scale, SameSizeCopiesAndAPlaneOntoItselfIsLeftAlone) {
  GuardedPlane src(50, 30), dst(50, 30);
  src.FillRandom(4);
  ImageDesc s = PackedDesc(src, 50, 30, kImageFormatGray), d = PackedDesc(dst, 50, 30, kImageFormatGray);
  ASSERT_EQ(s.Scale(&d, 2), 0);
  EXPECT_EQ(dst.Pixels(), src.Pixels());
  const auto before = src.Pixels();
  // Source and destination are the same descriptor, so the call must succeed without disturbing
  // the pixels it reads.
  ASSERT_EQ(s.Scale(&s, 2), 0);
  EXPECT_EQ(src.Pixels(), before);
  EXPECT_TRUE(src.GuardsIntact());
}

TEST(Scale, RefusesNullDescriptorsPlanesAndSizes) {
  GuardedPlane src(16, 16), dst(8, 8);
  dst.Fill(0x42);
  ImageDesc s = PackedDesc(src, 16, 16, kImageFormatGray), d = PackedDesc(dst, 8, 8, kImageFormatGray);
  EXPECT_EQ(s.Scale(nullptr, 2), -1);
  // `bad` is set back to the valid descriptor before each new defect, so one field at a time
  // explains the refusal.
  ImageDesc bad = s;
  bad.planes[0] = nullptr;
  EXPECT_EQ(bad.Scale(&d, 2), -1);
  bad = s;
  bad.heights[0] = 0;
  EXPECT_EQ(bad.Scale(&d, 2), -1);
  bad = s;
  bad.widths[0] = -16;
  EXPECT_EQ(bad.Scale(&d, 2), -1);
  ImageDesc bad_d = d;
  bad_d.widths[0] = 0;
  EXPECT_EQ(s.Scale(&bad_d, 2), -1);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(dst.At(j, i), 0x42);
  }
}

// Reference result: Scale of a descriptor whose planes start at the crop.
void ExpectCropEqualsOffsetScale(int format, int bpp, int sw, int sh, const int32_t rect[4], int dw, int dh) {
  GuardedPlane src(sw * bpp, sh), a(dw * bpp, dh), b(dw * bpp, dh);
  src.FillRandom(static_cast<uint32_t>(rect[0] * 3 + rect[1]));
  ImageDesc s = PackedDesc(src, sw, sh, format), da = PackedDesc(a, dw, dh, format), db = PackedDesc(b, dw, dh, format);
  ASSERT_EQ(s.CropScale(&da, rect, 2), 0);
  ImageDesc o = s;
  // For the rectangle {13, 17, 61, 33} with 4 bytes per pixel, the plane starts at row 17, byte
  // 52. The stride is kept, since rows are still as far apart as in the whole image. Only plane 0
  // is moved, so this helper suits one-plane formats.
  o.planes[0] = src.Row(rect[1]) + rect[0] * bpp;
  o.widths[0] = rect[2];
  o.heights[0] = rect[3];
  ASSERT_EQ(o.Scale(&db, 2), 0);
  EXPECT_EQ(a.Pixels(), b.Pixels()) << "format " << format;
  EXPECT_TRUE(a.GuardsIntact());
}

TEST(CropScale, UsesTheRectangleItselfEvenAtTheEdges) {
  // The first three rectangles touch the left or top edge, the fourth lies inside at an odd
  // origin, and the last is the whole image.
  const int32_t rects[][4] = {{0, 10, 50, 20}, {10, 0, 50, 20}, {0, 0, 30, 40}, {13, 17, 61, 33}, {0, 0, 100, 100}};
  for (const auto& r : rects) {
    ExpectCropEqualsOffsetScale(kImageFormatGray, 1, 100, 100, r, 37, 23);
    ExpectCropEqualsOffsetScale(kImageFormatPacked4_0, 4, 100, 100, r, 37, 23);
    ExpectCropEqualsOffsetScale(kImageFormatBGR24, 3, 100, 100, r, 37, 23);
  }
}

TEST(CropScale, RefusesRectanglesOutsideTheSource) {
  GuardedPlane src(100, 100), dst(20, 20);
  dst.Fill(0x55);
  ImageDesc s = PackedDesc(src, 100, 100, kImageFormatGray), d = PackedDesc(dst, 20, 20, kImageFormatGray);
  // {0, 90, 10, 11} ends at row 101, one past the source. In the two INT_MAX entries origin plus
  // size exceeds the 32-bit range, so a bounds test that let the sum wrap to a negative number
  // would accept them.
  const int32_t bad[][4] = {{60, 0, 50, 20}, {0, 90, 10, 11}, {-1, 0, 10, 10},     {0, -1, 10, 10},
                            {5, 5, 0, 10},   {5, 5, 10, -3},  {1, 1, INT_MAX, 10}, {INT_MAX, 0, 1, 1}};
  for (const auto& r : bad) EXPECT_EQ(s.CropScale(&d, r, 2), -1) << r[0] << "," << r[1] << "," << r[2] << "," << r[3];
  EXPECT_EQ(s.CropScale(&d, nullptr, 2), -1);
  ImageDesc nv = s;
  // The rectangle is valid this time, so the refusal is due to the format.
  nv.format = kImageFormatNV12;
  const int32_t ok[4] = {0, 0, 20, 20};
  EXPECT_EQ(nv.CropScale(&d, ok, 2), -1);
  for (int j = 0; j < 20; ++j) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(dst.At(j, i), 0x55);
  }
}

TEST(CropScale, I420ChromaOriginIsHalfTheRectangleOrigin) {
  struct Case {
    int32_t rect[4];
    int chroma_row, chroma_col;
  };
  // The chroma origin is rounded down: x = 5, y = 7 gives column 2, row 3, the same as x = 4, y =
  // 6.
  const Case cases[] = {{{4, 6, 20, 20}, 3, 2}, {{5, 7, 20, 20}, 3, 2}, {{5, 7, 21, 21}, 3, 2}, {{0, 1, 7, 3}, 0, 0}};
  for (const Case& c : cases) {
    // Chosen so that {5, 7, 21, 21} ends exactly at the luma edges. Its 11 x 11 chroma samples
    // start at column 2, row 3 and end at column 12, row 13, the last ones of the 13 x 14 chroma
    // planes.
    const int sw = 26, sh = 28;
    GuardedI420 src(sw, sh);
    src.FillRandom(static_cast<uint32_t>(c.rect[0] + c.rect[2]));
    // Same size crop: the destination is a copy of the crop, so the chroma
    // planes show where reading started.
    const int w = c.rect[2], h = c.rect[3];
    GuardedI420 dst(w, h);
    ImageDesc s = src.Desc(), d = dst.Desc();
    ASSERT_EQ(s.CropScale(&d, c.rect, 2), 0);
    for (int j = 0; j < (h + 1) / 2; ++j) {
      for (int i = 0; i < (w + 1) / 2; ++i) {
        ASSERT_EQ(dst.u.At(j, i), src.u.At(c.chroma_row + j, c.chroma_col + i));
        ASSERT_EQ(dst.v.At(j, i), src.v.At(c.chroma_row + j, c.chroma_col + i));
      }
    }
    for (int j = 0; j < h; ++j) {
      // Luma starts at the exact origin, odd or not. Only chroma is rounded.
      for (int i = 0; i < w; ++i) ASSERT_EQ(dst.y.At(j, i), src.y.At(c.rect[1] + j, c.rect[0] + i));
    }
    EXPECT_TRUE(dst.GuardsIntact());
  }
  // A crop touching the right and bottom edges with odd origin reads no
  // chroma past its planes (poisoned padding under ASan).
  GuardedI420 src(27, 27), dst(9, 9);
  src.FillRandom(1);
  ImageDesc s = src.Desc(), d = dst.Desc();
  // Chroma planes are 14 x 14 here. This crop reads 13 samples from index 0. The next one reads
  // columns 1 to 12 and rows 2 to 12.
  const int32_t edge[4] = {1, 1, 26, 26};
  EXPECT_EQ(s.CropScale(&d, edge, 2), 0);
  const int32_t full_odd[4] = {3, 5, 24, 22};
  EXPECT_EQ(s.CropScale(&d, full_odd, 2), 0);
  EXPECT_TRUE(dst.GuardsIntact());
}

}  // namespace
