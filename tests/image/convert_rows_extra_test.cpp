// The colour-conversion rows that no conversion code uses: NV12/NV21 to
// B,G,R,255, RAW to RGB24, the 32-pixel widening rows, RAW to Y and U,V
// staged through 4-byte pixels and the caller-weighted Y row. Each form is
// checked against libyuv where it has the same function, and against the
// reference form (and the rows it duplicates) otherwise, over widths 1-70
// in exact-size buffers whose canary bytes must survive.
#include <gtest/gtest.h>

#include <libyuv.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/ConvertRowsExtra.h"
#include "image_test_util.h"

using namespace vqtest;

namespace {

constexpr int kMaxWidth = 70;
constexpr RowForm kForms[] = {kRowVector, kRowAny, kRowReference};

const char* FormName(RowForm f) { return f == kRowVector ? "vector" : (f == kRowAny ? "any" : "reference"); }

// The vector form needs a multiple of its block; the other two take any width.
bool FormTakes(RowForm form, int width, int block) { return form != kRowVector || width % block == 0; }

// Random bytes with the extremes 0 and 255 mixed in, so saturation and
// clamping are reached.
void FillWithExtremes(ExactBuffer& b, uint32_t seed) {
  b.FillRandom(seed);
  for (size_t i = 0; i < b.size(); i += 7) b.get()[i] = (i / 7) % 2 ? 255 : 0;
}

// ---------------------------------------------------------- NV12 / NV21

TEST(NvToPackedRow, EveryFormMatchesLibyuvForEveryWidth) {
  for (NvChromaOrder order : {kChromaUV, kChromaVU}) {
    for (int width = 1; width <= kMaxWidth; ++width) {
      const int pairs = (width + 1) / 2;
      ExactBuffer y(width), uv(2 * static_cast<size_t>(pairs));
      FillWithExtremes(y, 11 * width + order);
      FillWithExtremes(uv, 13 * width + order);
      std::vector<uint8_t> theirs(static_cast<size_t>(width) * 4);
      const int rc = order == kChromaUV
                         ? libyuv::NV12ToARGB(y.get(), width, uv.get(), 2 * pairs, theirs.data(), width * 4, width, 1)
                         : libyuv::NV21ToARGB(y.get(), width, uv.get(), 2 * pairs, theirs.data(), width * 4, width, 1);
      ASSERT_EQ(rc, 0);
      for (RowForm form : kForms) {
        if (!FormTakes(form, width, kNvToPackedBlock)) continue;
        SCOPED_TRACE(std::string(order == kChromaUV ? "NV12 " : "NV21 ") + FormName(form) + " width " +
                     std::to_string(width));
        ExactBuffer out(static_cast<size_t>(width) * 4);
        NvToPackedRowForm(order, form)(y.get(), uv.get(), out.get(), &Bt601Coefficients, width);
        ASSERT_TRUE(out.GuardsIntact());
        for (int i = 0; i < width * 4; ++i) ASSERT_EQ(out.get()[i], theirs[i]) << "byte " << i;
      }
    }
  }
}

// The same numbers as the I420 row of B,G,R,255 on the split planes.
TEST(NvToPackedRow, AgreesWithTheI420RowOnSplitChroma) {
  const int width = 37, pairs = 19;
  ExactBuffer y(width), uv(2 * pairs);
  y.FillRandom(5);
  uv.FillRandom(6);
  std::vector<uint8_t> u(pairs), v(pairs), want(width * 4), got(width * 4);
  for (int i = 0; i < pairs; ++i) {
    u[i] = uv.get()[2 * i];
    v[i] = uv.get()[2 * i + 1];
  }
  YuvToPackedRowForm(kPackedOutBGRA, kRowReference)(y.get(), u.data(), v.data(), want.data(), &Bt601Coefficients,
                                                    width);
  SelectNvToPackedRow(kChromaUV, width)(y.get(), uv.get(), got.data(), &Bt601Coefficients, width);
  EXPECT_EQ(got, want);
  SelectNvToPackedRow(kChromaVU, width)(y.get(), uv.get(), got.data(), &Bt601Coefficients, width);
  YuvToPackedRowForm(kPackedOutBGRA, kRowReference)(y.get(), v.data(), u.data(), want.data(), &Bt601Coefficients,
                                                    width);
  EXPECT_EQ(got, want);
}

// Bright pixels with a large U: B = y1 + 128 U - 17544 passes 32767 in the
// 16-bit lanes. The vector row saturates there, so the pixel is 255 blue,
// as the reference clamps it, not black from a wrapped sum.
TEST(NvToPackedRow, BrightBlueSaturatesInsteadOfWrapping) {
  uint8_t y[8], uv[8], vec[32], ref[32];
  std::memset(y, 255, sizeof y);
  for (int i = 0; i < 4; ++i) {
    uv[2 * i] = static_cast<uint8_t>(245 + 3 * i);  // U
    uv[2 * i + 1] = 128;                              // V
  }
  NvToPackedRowForm(kChromaUV, kRowVector)(y, uv, vec, &Bt601Coefficients, 8);
  NvToPackedRowForm(kChromaUV, kRowReference)(y, uv, ref, &Bt601Coefficients, 8);
  EXPECT_EQ(0, std::memcmp(vec, ref, sizeof vec));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(vec[4 * i], 255) << "pixel " << i;
}

// ------------------------------------------------------------ RAW to RGB24

TEST(RawToRgb24Row, EveryFormMatchesLibyuvForEveryWidth) {
  for (int width = 1; width <= kMaxWidth; ++width) {
    ExactBuffer in(static_cast<size_t>(width) * 3);
    in.FillRandom(17 * width);
    std::vector<uint8_t> theirs(static_cast<size_t>(width) * 3);
    ASSERT_EQ(libyuv::RAWToRGB24(in.get(), width * 3, theirs.data(), width * 3, width, 1), 0);
    for (RowForm form : kForms) {
      if (!FormTakes(form, width, kRawToRgb24Block)) continue;
      SCOPED_TRACE(std::string(FormName(form)) + " width " + std::to_string(width));
      ExactBuffer out(static_cast<size_t>(width) * 3);
      RawToRgb24RowForm(form)(in.get(), out.get(), width);
      ASSERT_TRUE(out.GuardsIntact());
      ASSERT_EQ(0, std::memcmp(out.get(), theirs.data(), theirs.size()));
      // Bytes 0 and 2 exchanged, byte 1 kept.
      for (int i = 0; i < width; ++i) {
        ASSERT_EQ(out.get()[3 * i], in.get()[3 * i + 2]);
        ASSERT_EQ(out.get()[3 * i + 1], in.get()[3 * i + 1]);
        ASSERT_EQ(out.get()[3 * i + 2], in.get()[3 * i]);
      }
    }
  }
}

// ---------------------------------------------- widening, 32 pixels a step

TEST(WidenRow, EveryFormMatchesLibyuvAndTheSixteenPixelSwizzle) {
  struct Kind {
    WidenKind kind;
    SwizzleKind swizzle;  // the 16-pixel row with the same output
    int (*libyuv_fn)(const uint8_t*, int, uint8_t*, int, int, int);
    const char* name;
  };
  const Kind kinds[] = {{kWidenRGB24ToARGB, kSwizzleRGB24ToARGB, libyuv::RGB24ToARGB, "RGB24"},
                        {kWidenRAWToARGB, kSwizzleRAWToARGB, libyuv::RAWToARGB, "RAW"}};
  for (const Kind& k : kinds) {
    for (int width = 1; width <= kMaxWidth; ++width) {
      ExactBuffer in(static_cast<size_t>(width) * 3);
      in.FillRandom(19 * width + k.kind);
      std::vector<uint8_t> theirs(static_cast<size_t>(width) * 4), swizzled(theirs.size());
      ASSERT_EQ(k.libyuv_fn(in.get(), width * 3, theirs.data(), width * 4, width, 1), 0);
      SelectSwizzleRow(k.swizzle, width)(in.get(), swizzled.data(), width);
      ASSERT_EQ(swizzled, theirs) << k.name << " width " << width;
      for (RowForm form : kForms) {
        if (!FormTakes(form, width, kWidenBlock)) continue;
        SCOPED_TRACE(std::string(k.name) + " " + FormName(form) + " width " + std::to_string(width));
        ExactBuffer out(theirs.size());
        WidenRowForm(k.kind, form)(in.get(), out.get(), width);
        ASSERT_TRUE(out.GuardsIntact());
        ASSERT_EQ(0, std::memcmp(out.get(), theirs.data(), theirs.size()));
      }
    }
  }
}

// ------------------------------------ RAW to Y and U,V staged through ARGB

// The staged rows give the numbers of the direct RAW rows of the same form;
// libyuv's RAWToI420 computes the reference luma and the vector chroma.
TEST(RawStagedRows, MatchTheDirectRowsAndLibyuvForEveryWidth) {
  for (int width = 1; width <= kMaxWidth; ++width) {
    const int cw = (width + 1) / 2;
    ExactBuffer src(static_cast<size_t>(width) * 3 * 2);
    FillWithExtremes(src, 23 * width);
    const uint8_t* s0 = src.get();
    std::vector<uint8_t> ly(static_cast<size_t>(width) * 2), lu(cw), lv(cw);
    ASSERT_EQ(libyuv::RAWToI420(s0, width * 3, ly.data(), width, lu.data(), cw, lv.data(), cw, width, 2), 0);
    for (RowForm form : kForms) {
      if (!FormTakes(form, width, kRawStagedBlock)) continue;
      SCOPED_TRACE(std::string(FormName(form)) + " width " + std::to_string(width));
      ExactBuffer y(width), u(cw), v(cw);
      std::vector<uint8_t> dy(width), du(cw), dv(cw);
      RawToYStagedRowForm(form)(s0, y.get(), width);
      RawToUVStagedRowForm(form)(s0, width * 3, u.get(), v.get(), width);
      ASSERT_TRUE(y.GuardsIntact() && u.GuardsIntact() && v.GuardsIntact());
      ToYRowForm(kLayoutRAW, form)(s0, dy.data(), width);
      ToUVRowForm(kLayoutRAW, form)(s0, width * 3, du.data(), dv.data(), width);
      ASSERT_EQ(0, std::memcmp(y.get(), dy.data(), width));
      ASSERT_EQ(0, std::memcmp(u.get(), du.data(), cw));
      ASSERT_EQ(0, std::memcmp(v.get(), dv.data(), cw));
      if (form == kRowReference) {
        ASSERT_EQ(0, std::memcmp(y.get(), ly.data(), width));
      } else {
        ASSERT_EQ(0, std::memcmp(u.get(), lu.data(), cw));
        ASSERT_EQ(0, std::memcmp(v.get(), lv.data(), cw));
      }
    }
  }
}

TEST(RawStagedRows, WhiteGivesTheVectorAndReferenceLuma) {
  uint8_t raw[16 * 3], y[16];
  std::memset(raw, 255, sizeof raw);
  RawToYStagedRowForm(kRowVector)(raw, y, 16);
  EXPECT_EQ(y[0], 237);
  EXPECT_EQ(y[15], 237);
  RawToYStagedRowForm(kRowReference)(raw, y, 16);
  EXPECT_EQ(y[0], 235);
}

// ------------------------------------------------ caller-weighted ToYRow

TEST(ToYRowWeighted, WithTheArgbWeightsItIsTheArgbRow) {
  const int8_t argb[4] = {13, 65, 33, 0};
  for (int width : {16, 17, 48, 70}) {
    ExactBuffer src(static_cast<size_t>(width) * 4);
    src.FillRandom(29 * width);
    std::vector<uint8_t> want(width), got(width);
    SelectToYRow(kLayoutARGB, width)(src.get(), want.data(), width);
    SelectToYRowWeighted(width)(src.get(), got.data(), argb, width);
    EXPECT_EQ(got, want) << "width " << width;
  }
}

// Weights that saturate a byte pair, wrap the pixel sum or exceed 255 after
// the shift: the forms still agree, byte for byte.
TEST(ToYRowWeighted, FormsAgreeForEveryWidthAndWeightSet) {
  const int8_t weight_sets[][4] = {
      {13, 65, 33, 0},  {25, 50, 50, 0},     {127, 127, 0, 0}, {127, 127, 127, 127},
      {-128, 64, 0, 1}, {-13, -65, -33, -1}, {0, 0, 0, 127},   {100, -100, 100, -100},
  };
  for (const auto& w : weight_sets) {
    for (int width = 1; width <= kMaxWidth; ++width) {
      ExactBuffer src(static_cast<size_t>(width) * 4);
      FillWithExtremes(src, 31 * width + w[0]);
      ExactBuffer ref(width);
      ToYRowWeightedForm(kRowReference)(src.get(), ref.get(), w, width);
      for (RowForm form : {kRowVector, kRowAny}) {
        if (!FormTakes(form, width, kToYWeightedBlock)) continue;
        SCOPED_TRACE(std::string(FormName(form)) + " width " + std::to_string(width) + " weights " +
                     std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) + "," +
                     std::to_string(w[3]));
        ExactBuffer out(width);
        ToYRowWeightedForm(form)(src.get(), out.get(), w, width);
        ASSERT_TRUE(out.GuardsIntact() && ref.GuardsIntact());
        ASSERT_EQ(0, std::memcmp(out.get(), ref.get(), width));
      }
    }
  }
}

TEST(ToYRowWeighted, LaneArithmeticOfTheReferenceForm) {
  struct Case {
    std::array<uint8_t, 4> px;
    std::array<int8_t, 4> w;
    int y;
  };
  const Case cases[] = {
      {{255, 255, 255, 0}, {13, 65, 33, 0}, 237},  // the ARGB white: 28305 >> 7 = 221, + 16
      {{255, 255, 0, 0}, {127, 127, 0, 0}, 15},    // 64770 saturates to 32767; >> 7 = 255; + 16 wraps
      {{255, 0, 0, 0}, {-128, 0, 0, 0}, 15},       // -32640 is 32896 unsigned; >> 7 = 257, limited to 255
      {{0, 0, 0, 255}, {0, 0, 0, 1}, 17},          // 255 >> 7 = 1
      {{2, 0, 0, 0}, {64, 0, 0, 0}, 17},           // 128 >> 7 = 1
      {{1, 0, 0, 0}, {127, 0, 0, 0}, 16},          // 127 >> 7 = 0
  };
  for (const Case& c : cases) {
    uint8_t y = 0;
    ToYRowWeightedForm(kRowReference)(c.px.data(), &y, c.w.data(), 1);
    EXPECT_EQ(y, c.y);
    // The vector row on a block of the same pixel gives the same byte.
    std::array<uint8_t, 64> block;
    for (int i = 0; i < 16; ++i) std::memcpy(&block[4 * i], c.px.data(), 4);
    std::array<uint8_t, 16> vec;
    ToYRowWeightedForm(kRowVector)(block.data(), vec.data(), c.w.data(), 16);
    EXPECT_EQ(vec[0], c.y);
    EXPECT_EQ(vec[15], c.y);
  }
}

// ---------------------------------------------------------- selectors

TEST(ExtraRowSelectors, BlockMultiplesPickVectorRowsAndTheSwitchPicksReference) {
  EXPECT_EQ(SelectNvToPackedRow(kChromaUV, 64), NvToPackedRowForm(kChromaUV, kRowVector));
  EXPECT_EQ(SelectNvToPackedRow(kChromaVU, 65), NvToPackedRowForm(kChromaVU, kRowAny));
  EXPECT_EQ(SelectRawToRgb24Row(48), RawToRgb24RowForm(kRowVector));
  EXPECT_EQ(SelectRawToRgb24Row(40), RawToRgb24RowForm(kRowAny));
  EXPECT_EQ(SelectWidenRow(kWidenRAWToARGB, 64), WidenRowForm(kWidenRAWToARGB, kRowVector));
  EXPECT_EQ(SelectWidenRow(kWidenRAWToARGB, 48), WidenRowForm(kWidenRAWToARGB, kRowAny));  // not a multiple of 32
  EXPECT_EQ(SelectRawToYStagedRow(32), RawToYStagedRowForm(kRowVector));
  EXPECT_EQ(SelectRawToUVStagedRow(33), RawToUVStagedRowForm(kRowAny));
  EXPECT_EQ(SelectToYRowWeighted(16), ToYRowWeightedForm(kRowVector));
  EXPECT_EQ(NvToPackedRowForm(static_cast<NvChromaOrder>(2), kRowVector), nullptr);
  EXPECT_EQ(WidenRowForm(kWidenRGB24ToARGB, static_cast<RowForm>(3)), nullptr);
  {
    ReferenceRowsScope on(true);
    EXPECT_EQ(SelectNvToPackedRow(kChromaUV, 64), NvToPackedRowForm(kChromaUV, kRowReference));
    EXPECT_EQ(SelectRawToRgb24Row(48), RawToRgb24RowForm(kRowReference));
    EXPECT_EQ(SelectWidenRow(kWidenRGB24ToARGB, 64), WidenRowForm(kWidenRGB24ToARGB, kRowReference));
    EXPECT_EQ(SelectRawToYStagedRow(32), RawToYStagedRowForm(kRowReference));
    EXPECT_EQ(SelectRawToUVStagedRow(32), RawToUVStagedRowForm(kRowReference));
    EXPECT_EQ(SelectToYRowWeighted(16), ToYRowWeightedForm(kRowReference));
  }
}

}  // namespace
