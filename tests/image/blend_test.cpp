// I420 alpha blend: the formula, the extremes, chroma alpha positions with
// odd sizes, refusals and width sweeps with guarded rows.
#include <gtest/gtest.h>

#include <vector>

#include "image_test_util.h"

using namespace vqtest;

namespace {

// Rows, planes and the whole I420 blend are compared with one scalar formula in which alpha weighs
// the first image and 255 - alpha the second. Adding 255 before the shift keeps the extremes
// exact: (255 * 255 + 255) >> 8 = 255. Luma has an alpha of its own for each pixel, while chroma
// picks one alpha sample per 2 x 2 block. The sweeps repeat under ForEachVectorWidth, and guards
// around the outputs show writes past their ends.
int Blend(int s0, int s1, int a) { return (a * s0 + (255 - a) * s1 + 255) >> 8; }

// The size is taken from the destination, so both sources and the alpha plane must be at least
// that large.
int32_t BlendI420(GuardedI420& a, GuardedI420& b, GuardedPlane& alpha, GuardedI420& d) {
  return ImageBlendI420(a.y.Data(), a.y.stride(), a.u.Data(), a.u.stride(), a.v.Data(), a.v.stride(), b.y.Data(),
                        b.y.stride(), b.u.Data(), b.u.stride(), b.v.Data(), b.v.stride(), alpha.Data(),
                        alpha.stride(), d.y.Data(), d.y.stride(), d.u.Data(), d.u.stride(), d.v.Data(),
                        d.v.stride(), d.width, d.height);
}

TEST(Blend, FormulaValues) {
  struct Case {
    int s0, s1, a, expect;
  };
  // The shift cuts off rather than rounds: 17 and 240 at alpha 254 give (4318 + 240 + 255) >> 8 =
  // 18, from 18.8. Equal inputs stay as they are, since 128 * 255 + 255 shifts back to 128.
  const Case cases[] = {
      {200, 100, 128, 150},  // (25600 + 12700 + 255) >> 8
      {255, 0, 255, 255}, {0, 255, 255, 0}, {255, 0, 0, 0}, {0, 255, 0, 255},
      {17, 240, 1, 239},     {17, 240, 254, 18}, {128, 128, 77, 128},
  };
  for (const Case& c : cases) {
    uint8_t s0[16], s1[16], a[16], out[16], ref[16];
    std::memset(s0, c.s0, 16);
    std::memset(s1, c.s1, 16);
    std::memset(a, c.a, 16);
    ImageBlendRow(s0, s1, a, out, 16);
    ImageBlendRowReference(s0, s1, a, ref, 16);
    // The test's own formula is held to the hand-computed values too, as the later tests rely on
    // it.
    EXPECT_EQ(Blend(c.s0, c.s1, c.a), c.expect);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(out[i], c.expect);
      EXPECT_EQ(ref[i], c.expect);
    }
  }
}

TEST(Blend, FullAlphaGivesTheFirstImageAndZeroTheSecond) {
  // 33 x 7 has odd sides and chroma of 17 x 4, so the last chroma column and row have no full
  // block of luma.
  for (auto [w, h] : {std::pair{640, 480}, std::pair{33, 7}}) {
    GuardedI420 a(w, h), b(w, h), d(w, h);
    a.FillRandom(1);
    b.FillRandom(2);
    GuardedPlane alpha(w, h);
    // Both values write to the same destination, so a sample skipped in the second pass would keep
    // the first image's value.
    for (int value : {255, 0}) {
      alpha.Fill(static_cast<uint8_t>(value));
      ASSERT_EQ(BlendI420(a, b, alpha, d), 0);
      GuardedI420& expect = value == 255 ? a : b;
      EXPECT_EQ(d.y.Pixels(), expect.y.Pixels());
      EXPECT_EQ(d.u.Pixels(), expect.u.Pixels());
      EXPECT_EQ(d.v.Pixels(), expect.v.Pixels());
      EXPECT_TRUE(d.GuardsIntact());
    }
  }
}

TEST(Blend, ChromaUsesTheOddColumnOfTheTopRowAndCoversOddSizes) {
  ForEachVectorWidth([&] {
    const int w = 5, h = 5;  // chroma 3 x 3
    GuardedI420 a(w, h), b(w, h), d(w, h);
    a.FillRandom(5);
    b.FillRandom(6);
    GuardedPlane alpha(w, h);
    alpha.FillRandom(7);
    ASSERT_EQ(BlendI420(a, b, alpha, d), 0);
    EXPECT_TRUE(d.GuardsIntact());
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        // Alpha row 2j, column 2i + 1 clamped to the last luma column.
        const int av = alpha.At(2 * j, std::min(2 * i + 1, w - 1));
        EXPECT_EQ(d.u.At(j, i), Blend(a.u.At(j, i), b.u.At(j, i), av)) << j << "," << i;
        EXPECT_EQ(d.v.At(j, i), Blend(a.v.At(j, i), b.v.At(j, i), av)) << j << "," << i;
      }
    }
    // Chroma sample (1, 1) follows the alpha at luma row 2, column 3 alone.
    GuardedPlane alpha2(w, h);
    alpha2.Fill(0);
    // The other three alphas of this block stay 0, so averaging the block would mix the images
    // instead of giving the first one's chroma.
    alpha2.At(2, 3) = 255;
    ASSERT_EQ(BlendI420(a, b, alpha2, d), 0);
    EXPECT_EQ(d.u.At(1, 1), a.u.At(1, 1));
    EXPECT_EQ(d.u.At(1, 0), b.u.At(1, 0));
    EXPECT_EQ(d.u.At(0, 1), b.u.At(0, 1));
    EXPECT_EQ(d.u.At(2, 2), b.u.At(2, 2));
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        EXPECT_EQ(d.y.At(j, i), (j == 2 && i == 3) ? a.y.At(j, i) : b.y.At(j, i));
      }
    }
  });
}

TEST(Blend, RefusesNullPlanesAndBadSizes) {
  GuardedI420 a(8, 8), b(8, 8), d(8, 8);
  GuardedPlane alpha(8, 8);
  d.y.Fill(9);
  const uint8_t* p = a.y.Data();
  uint8_t* q = d.y.Data();
  // The stride does not describe these small buffers; it only has to pass the check, as every call
  // below is refused for another reason or for its own stride.
  const int s = 64;
  EXPECT_EQ(ImageBlendI420(nullptr, s, p, s, p, s, p, s, p, s, p, s, p, s, q, s, q, s, q, s, 8, 8), -1);
  EXPECT_EQ(ImageBlendI420(p, s, p, s, p, s, p, s, p, s, p, s, nullptr, s, q, s, q, s, q, s, 8, 8), -1);
  EXPECT_EQ(ImageBlendI420(p, s, p, s, p, s, p, s, p, s, p, s, p, s, q, s, q, s, nullptr, s, 8, 8), -1);
  EXPECT_EQ(ImageBlendI420(p, s, p, s, p, s, p, s, p, s, p, s, p, s, q, s, q, s, q, s, 0, 8), -1);
  EXPECT_EQ(ImageBlendI420(p, s, p, s, p, s, p, s, p, s, p, s, p, s, q, s, q, s, q, s, 8, -2), -1);
  // A stride of 4 cannot hold a row of 8 pixels.
  EXPECT_EQ(ImageBlendI420(p, 4, p, s, p, s, p, s, p, s, p, s, p, s, q, s, q, s, q, s, 8, 8), -1);
  EXPECT_EQ(ImageBlendPlane(p, s, p, s, nullptr, s, q, s, 8, 8), -1);
  EXPECT_EQ(ImageBlendPlane(p, s, p, s, p, s, q, s, 32768, 1), -1);
  EXPECT_EQ(ImageBlendChromaPlane(p, s, p, s, p, s, q, s, 5, 4, 8, 8), -1);  // 5 > (8+1)/2
  // The plane was filled with 9 beforehand, so any write by a refused call would show.
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(d.y.At(j, i), 9);
  }
}

TEST(Blend, RowsAndSelectorForEveryWidth) {
  ForEachVectorWidth([&] {
    EXPECT_EQ(SelectImageBlendRow(0), &ImageBlendRow);
    EXPECT_EQ(SelectImageBlendRow(1), &ImageBlendRowHalfAlpha);
    for (int width = 1; width <= 64; ++width) {
      // The half-alpha row reads byte 2i + 1, so its alpha needs two bytes per pixel: width 5
      // reads up to byte 9 of 10.
      ExactBuffer s0(width), s1(width), a(width), ah(2 * width);
      s0.FillRandom(width);
      s1.FillRandom(width + 1);
      a.FillRandom(width + 2);
      ah.FillRandom(width + 3);
      ExactBuffer out(width), ref(width), half(width), half_ref(width);
      ImageBlendRow(s0.get(), s1.get(), a.get(), out.get(), width);
      ImageBlendRowReference(s0.get(), s1.get(), a.get(), ref.get(), width);
      ImageBlendRowHalfAlpha(s0.get(), s1.get(), ah.get(), half.get(), width);
      ImageBlendRowHalfAlphaReference(s0.get(), s1.get(), ah.get(), half_ref.get(), width);
      ASSERT_TRUE(out.GuardsIntact() && ref.GuardsIntact() && half.GuardsIntact() && half_ref.GuardsIntact());
      for (int i = 0; i < width; ++i) {
        ASSERT_EQ(out.get()[i], Blend(s0.get()[i], s1.get()[i], a.get()[i]));
        // The odd byte of each pair is the one that counts; the even one is random too, so using
        // or averaging it would be noticed.
        ASSERT_EQ(half.get()[i], Blend(s0.get()[i], s1.get()[i], ah.get()[2 * i + 1]));
      }
      // The row functions must agree with their references exactly, remainders after the last full
      // vector included.
      ASSERT_EQ(0, std::memcmp(out.get(), ref.get(), width));
      ASSERT_EQ(0, std::memcmp(half.get(), half_ref.get(), width));
    }
  });
}

TEST(Blend, ImagesOfEveryWidthStayInsideTheirPlanes) {
  ForEachVectorWidth([&] {
    for (int w = 1; w <= 64; ++w) {
      // An odd height leaves the last chroma row with a single luma row. Height 3 has two chroma
      // rows, which read alpha rows 0 and 2.
      for (int h : {1, 2, 3, 6}) {
        for (bool padded : {true, false}) {
          GuardedI420 a(w, h, padded), b(w, h, padded), d(w, h, padded);
          GuardedPlane alpha(w, h, padded);
          a.FillRandom(static_cast<uint32_t>(w));
          b.FillRandom(static_cast<uint32_t>(h));
          alpha.FillRandom(static_cast<uint32_t>(w + h));
          ASSERT_EQ(BlendI420(a, b, alpha, d), 0);
          ASSERT_TRUE(d.GuardsIntact()) << w << "x" << h;
          for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) ASSERT_EQ(d.y.At(j, i), Blend(a.y.At(j, i), b.y.At(j, i), alpha.At(j, i)));
          }
          for (int j = 0; j < (h + 1) / 2; ++j) {
            for (int i = 0; i < (w + 1) / 2; ++i) {
              // At width 1 the only chroma sample would ask for column 1 and falls back to column
              // 0.
              const int av = alpha.At(2 * j, std::min(2 * i + 1, w - 1));
              ASSERT_EQ(d.v.At(j, i), Blend(a.v.At(j, i), b.v.At(j, i), av)) << w << "x" << h << " " << j << "," << i;
            }
          }
        }
      }
    }
  });
}

}  // namespace
