// Colour-conversion rows: arithmetic of the vector and reference forms,
// agreement of the forms, selectors and the reference-rows switch, and
// width sweeps with guard bytes.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "image_test_util.h"

using namespace vqtest;

namespace {

// Byte offsets of blue, green and red inside one pixel of bpp bytes. In a 4-byte layout the one
// offset not listed is the alpha byte: 3 for ARGB, 0 for BGRA.
struct LayoutOffsets {
  PackedLayout layout;
  int bpp, ob, og, orr;
  const char* name;
};
// The order matters: later tests take entry 0 as RGB24 and entry 2 as ARGB by index, so new
// layouts belong at the end.
const LayoutOffsets kAllLayouts[] = {
    {kLayoutRGB24, 3, 0, 1, 2, "RGB24"}, {kLayoutRAW, 3, 2, 1, 0, "RAW"},
    {kLayoutARGB, 4, 0, 1, 2, "ARGB"},   {kLayoutABGR, 4, 2, 1, 0, "ABGR"},
    {kLayoutBGRA, 4, 3, 2, 1, "BGRA"},   {kLayoutRGBA, 4, 1, 2, 3, "RGBA"},
};

// The weights sum to 111, so white gives 28305, which fits a signed 16-bit lane. The shift
// truncates and 16 is added after it, so the range is 16 to 237.
int VectorY(int b, int g, int r) { return ((13 * b + 65 * g + 33 * r) >> 7) + 16; }
// 4224 is 16 * 256 + 128: the offset of 16 and half a unit for rounding, both added before the
// shift. White gives (56100 + 4224) >> 8 = 235.
int ReferenceY(int b, int g, int r) { return (66 * r + 129 * g + 25 * b + 4224) >> 8; }
// Rounds halves up, so Avg(0, 1) is 1. Averaging in two stages can therefore round up twice.
int Avg(int a, int b) { return (a + b + 1) >> 1; }
// The weights sum to zero, so any grey gives exactly 128. The shift comes before the offset and
// rounds towards minus infinity: -28560 >> 8 is -112, giving 16, while +28560 >> 8 is 111, giving
// 239.
int VectorU(int b, int g, int r) { return ((112 * b - 74 * g - 38 * r) >> 8) + 128; }
int VectorV(int b, int g, int r) { return ((112 * r - 94 * g - 18 * b) >> 8) + 128; }
// 32896 is 128 * 256 + 128, which adds the offset and rounds to nearest in one step. It also keeps
// the sum positive: the extremes are 4336 >> 8 = 16 and 61456 >> 8 = 240, one above the vector
// maximum.
int ReferenceU(int b, int g, int r) { return (112 * b - 74 * g - 38 * r + 32896) >> 8; }
int ReferenceV(int b, int g, int r) { return (112 * r - 94 * g - 18 * b + 32896) >> 8; }

// Writes one pixel at column i. The fill of a 4-byte pixel has to come first, because it covers
// the colour bytes as well as the alpha byte.
void PutPixel(uint8_t* row, const LayoutOffsets& l, int i, int b, int g, int r) {
  uint8_t* p = row + i * l.bpp;
  if (l.bpp == 4) std::memset(p, 0x5C, 4);  // alpha (ignored) set to a non-trivial value
  p[l.ob] = static_cast<uint8_t>(b);
  p[l.og] = static_cast<uint8_t>(g);
  p[l.orr] = static_cast<uint8_t>(r);
}

// Expected U, V of pixel pair i (vector arithmetic) for rows s0, s1.
void VectorUVModel(const uint8_t* s0, const uint8_t* s1, const LayoutOffsets& l, int width, int i,
                   int* u, int* v) {
  // At an odd width the last pair has no right column, so c1 falls back to c0. Avg(x, x) is x, so
  // the sample then equals the vertical average of the last column alone. With width 5 and i = 2,
  // both c0 and c1 are 4.
  const int c0 = 2 * i, c1 = std::min(2 * i + 1, width - 1);
  int ch[3];
  const int offs[3] = {l.ob, l.og, l.orr};
  for (int k = 0; k < 3; ++k) {
    // The two rows are averaged before the two columns, and the order shows in the result. With a
    // left column of 0 over 1 and a right column of 0 over 3 this gives Avg(1, 2) = 2; averaging
    // along the rows first would give Avg(0, 2) = 1.
    const int left = Avg(s0[c0 * l.bpp + offs[k]], s1[c0 * l.bpp + offs[k]]);
    const int right = Avg(s0[c1 * l.bpp + offs[k]], s1[c1 * l.bpp + offs[k]]);
    ch[k] = Avg(left, right);
  }
  *u = VectorU(ch[0], ch[1], ch[2]);
  *v = VectorV(ch[0], ch[1], ch[2]);
}

// Unlike the vector model, this adds the samples at full precision and truncates once, so 0, 1, 1,
// 1 gives 3 >> 2 = 0 where the vector model gives 1.
void ReferenceUVModel(const uint8_t* s0, const uint8_t* s1, const LayoutOffsets& l, int width,
                      int i, int* u, int* v) {
  int ch[3];
  const int offs[3] = {l.ob, l.og, l.orr};
  for (int k = 0; k < 3; ++k) {
    const int c0 = 2 * i;
    // Tests whether the pair has a right-hand column; only the last pair of an odd width lacks
    // one.
    if (c0 + 1 < width) {
      ch[k] = (s0[c0 * l.bpp + offs[k]] + s0[(c0 + 1) * l.bpp + offs[k]] + s1[c0 * l.bpp + offs[k]] +
               s1[(c0 + 1) * l.bpp + offs[k]]) >> 2;
    } else {
      // Only two samples exist here, so the divisor drops to 2. The result still truncates: 0 over
      // 1 gives 0.
      ch[k] = (s0[c0 * l.bpp + offs[k]] + s1[c0 * l.bpp + offs[k]]) >> 1;
    }
  }
  *u = ReferenceU(ch[0], ch[1], ch[2]);
  *v = ReferenceV(ch[0], ch[1], ch[2]);
}

// ----------------------------------------------------------------- ToYRow

struct YCase {
  // One colour with the luma expected from each arithmetic. The two differ by up to 2, so a row
  // using the wrong formula shows up.
  int b, g, r, vector_y, reference_y;
};
// The expected values are written out as literals, so they do not depend on the formula helpers.
// For the grey entry, 111 * 128 >> 7 = 111, + 16 = 127, against (28160 + 4224) >> 8 = 126.
const YCase kYCases[] = {
    {255, 255, 255, 237, 235},  // white: 28305 >> 7 = 221, + 16; 60324 >> 8
    {0, 0, 0, 16, 16},          // black
    {255, 0, 0, 41, 41},        // blue: 3315 >> 7 = 25, + 16; (6375 + 4224) >> 8
    {0, 255, 0, 145, 144},      // green
    {0, 0, 255, 81, 82},        // red
    {128, 128, 128, 127, 126},
};

TEST(ToYRow, FormsFollowTheirFormulaForEveryLayout) {
  for (const LayoutOffsets& l : kAllLayouts) {
    for (const YCase& c : kYCases) {
      SCOPED_TRACE(std::string(l.name) + " b=" + std::to_string(c.b) + " g=" + std::to_string(c.g) +
                   " r=" + std::to_string(c.r));
      std::vector<uint8_t> row(16 * l.bpp);
      for (int i = 0; i < 16; ++i) PutPixel(row.data(), l, i, c.b, c.g, c.r);
      uint8_t vec[16], any[16], ref[16];
      ToYRowForm(l.layout, kRowVector)(row.data(), vec, 16);
      // 13 pixels do not fill a block of 16, so pixel 12 is the last one of a partial block.
      ToYRowForm(l.layout, kRowAny)(row.data(), any, 13);
      ToYRowForm(l.layout, kRowReference)(row.data(), ref, 16);
      EXPECT_EQ(vec[0], c.vector_y);
      EXPECT_EQ(vec[15], c.vector_y);
      EXPECT_EQ(any[12], c.vector_y);  // the any-width tail uses the vector arithmetic
      EXPECT_EQ(ref[0], c.reference_y);
      // Ties the literal table to the formula helpers. The width sweep below relies on those
      // helpers for its expected values, so they are checked here against known numbers.
      EXPECT_EQ(c.vector_y, VectorY(c.b, c.g, c.r));
      EXPECT_EQ(c.reference_y, ReferenceY(c.b, c.g, c.r));
    }
  }
}

TEST(ToYRow, SeventeenPixelsUseVectorArithmeticThroughTheTailBuffer) {
  const LayoutOffsets& l = kAllLayouts[2];  // ARGB
  std::vector<uint8_t> row(17 * 4);
  // White separates the two arithmetics: 237 from the vector formula, 235 from the reference one.
  // A 17th pixel handled by reference arithmetic would fail the loop below.
  for (int i = 0; i < 17; ++i) PutPixel(row.data(), l, i, 255, 255, 255);
  uint8_t y[17];
  SelectToYRow(kLayoutARGB, 17)(row.data(), y, 17);
  EXPECT_EQ(SelectToYRow(kLayoutARGB, 17), ToYRowForm(kLayoutARGB, kRowAny));
  EXPECT_EQ(SelectToYRow(kLayoutARGB, 32), ToYRowForm(kLayoutARGB, kRowVector));
  for (int i = 0; i < 17; ++i) EXPECT_EQ(y[i], 237) << i;
}

// ---------------------------------------------------------------- ToUVRow

struct UVCase {
  const char* name;
  std::array<int, 12> block;  // B,G,R of upper-left, upper-right, lower-left, lower-right
  // Expected samples for the block under each arithmetic, the same for every pair because the
  // block repeats along the row.
  int vector_u, vector_v, reference_u, reference_v;
};
// The red row shows how negative sums round: U is -9690 >> 8 = -38, + 128 = 90, and (-9690 +
// 32896) >> 8 is also 90. Only the positive extreme, V, differs: 239 against 240.
const UVCase kUVCases[] = {
    {"grey", {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}, 128, 128, 128, 128},
    // Pure blue: vector (28560 >> 8) + 128 = 239, reference (28560 + 32896) >> 8 = 240.
    {"blue", {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}, 239, 110, 240, 110},
    // B = 0, 1 over 1, 1: the vector average rounds up twice (1), the
    // reference truncates (0); V shows it: -18 >> 8 = -1.
    {"rounding", {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}, 128, 127, 128, 128},
    {"red", {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255}, 90, 239, 90, 240},
    {"white", {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 128, 128, 128, 128},
};

TEST(ToUVRow, FormsFollowTheirFormulaForEveryLayout) {
  for (const LayoutOffsets& l : kAllLayouts) {
    for (const UVCase& c : kUVCases) {
      SCOPED_TRACE(std::string(l.name) + " " + c.name);
      // 16 pixels: the 2x2 block repeated.
      std::vector<uint8_t> rows(2 * 16 * l.bpp);
      uint8_t* r0 = rows.data();
      // The second row starts exactly one stride after the first, matching the stride of 16 * bpp
      // passed to the rows below.
      uint8_t* r1 = r0 + 16 * l.bpp;
      for (int i = 0; i < 16; i += 2) {
        PutPixel(r0, l, i, c.block[0], c.block[1], c.block[2]);
        PutPixel(r0, l, i + 1, c.block[3], c.block[4], c.block[5]);
        PutPixel(r1, l, i, c.block[6], c.block[7], c.block[8]);
        PutPixel(r1, l, i + 1, c.block[9], c.block[10], c.block[11]);
      }
      // 16 pixels give 8 chroma samples, one for each 2x2 block.
      uint8_t u[8], v[8], ru[8], rv[8];
      ToUVRowForm(l.layout, kRowVector)(r0, 16 * l.bpp, u, v, 16);
      ToUVRowForm(l.layout, kRowReference)(r0, 16 * l.bpp, ru, rv, 16);
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(u[i], c.vector_u) << i;
        EXPECT_EQ(v[i], c.vector_v) << i;
        EXPECT_EQ(ru[i], c.reference_u) << i;
        EXPECT_EQ(rv[i], c.reference_v) << i;
      }
    }
  }
}

TEST(ToUVRow, OddWidthLastSampleComesFromTheLastColumnAlone) {
  const LayoutOffsets& l = kAllLayouts[2];  // ARGB
  // Five columns give (5 + 1) / 2 = 3 samples: columns 0-1, columns 2-3 and column 4 alone.
  const int width = 5;
  std::vector<uint8_t> r0(width * 4), r1(width * 4);
  for (int i = 0; i < width; ++i) {
    // Columns 0 to 3 are red and column 4 is blue. If the last sample mixed in column 3, it would
    // move away from the pure blue values checked below.
    PutPixel(r0.data(), l, i, i == 4 ? 255 : 0, 0, i == 4 ? 0 : 255);
    PutPixel(r1.data(), l, i, i == 4 ? 255 : 0, 0, i == 4 ? 0 : 255);
  }
  uint8_t u[3], v[3], ru[3], rv[3];
  ToUVRowForm(kLayoutARGB, kRowAny)(r0.data(), r1.data() - r0.data(), u, v, width);
  ToUVRowForm(kLayoutARGB, kRowReference)(r0.data(), r1.data() - r0.data(), ru, rv, width);
  // Last column pure blue on both rows: exactly the blue values.
  EXPECT_EQ(u[2], 239);
  EXPECT_EQ(v[2], 110);
  EXPECT_EQ(ru[2], 240);
  EXPECT_EQ(rv[2], 110);
  // The first pairs are pure red.
  EXPECT_EQ(u[0], 90);
  EXPECT_EQ(v[0], 239);
}

// With a stride of 0 the second row is the first row again. Averaging a byte with itself leaves it
// unchanged, so the result must equal that of two identical rows stored one after the other.
TEST(ToUVRow, StrideZeroPairsTheRowWithItself) {
  const LayoutOffsets& l = kAllLayouts[0];  // RGB24
  std::vector<uint8_t> row(16 * 3), twice(2 * 16 * 3);
  std::mt19937 rng(5);
  for (auto& b : row) b = static_cast<uint8_t>(rng());
  std::memcpy(twice.data(), row.data(), row.size());
  std::memcpy(twice.data() + row.size(), row.data(), row.size());
  uint8_t u0[8], v0[8], u1[8], v1[8];
  ToUVRowForm(l.layout, kRowVector)(row.data(), 0, u0, v0, 16);
  // 48 is 16 pixels of 3 bytes, the distance between the two copies.
  ToUVRowForm(l.layout, kRowVector)(twice.data(), 48, u1, v1, 16);
  EXPECT_EQ(0, std::memcmp(u0, u1, 8));
  EXPECT_EQ(0, std::memcmp(v0, v1, 8));
}

// ---------------------------------------------------------- YuvToPackedRow

struct YuvCase {
  // Input samples and the expected blue, green and red, already clamped to 0-255.
  int y, u, v, b, g, r;
};
// The last row shows both clamping and plain values. Y = 255 gives y1 = 18996; with U = 0, B is
// (18996 - 17544) >> 6 = 22. With V = 255, G is (18996 + 8696 - 52 * 255) >> 6 = 225, and R is
// (18996 + 102 * 255 - 14216) >> 6 = 481, limited to 255.
const YuvCase kYuvCases[] = {
    {16, 128, 128, 0, 0, 0},
    {235, 128, 128, 255, 255, 255},
    // y1 = (Y*257*18997) >> 16; B = (y1 + 128U - 17544) >> 6 etc.
    {128, 128, 128, 130, 130, 130},
    {81, 90, 240, 0, 0, 254},   // red
    {41, 240, 110, 253, 0, 0},  // blue
    {255, 0, 255, 22, 225, 255},
};

TEST(YuvToPackedRow, KnownColoursInAllKindsAndForms) {
  ForEachVectorWidth([&] {
    for (const YuvCase& c : kYuvCases) {
      SCOPED_TRACE("y=" + std::to_string(c.y) + " u=" + std::to_string(c.u) + " v=" + std::to_string(c.v));
      // Chroma is halved horizontally, so 8 pixels need 4 U and 4 V samples. Eight pixels are also
      // a length that the vector form accepts.
      uint8_t y[8], u[4], v[4];
      std::memset(y, c.y, 8);
      std::memset(u, c.u, 4);
      std::memset(v, c.v, 4);
      for (RowForm form : {kRowVector, kRowAny, kRowReference}) {
        uint8_t out1[32], out2[32], out3[24];
        YuvToPackedRowForm(kPackedOutBGRA, form)(y, u, v, out1, &Bt601Coefficients, 8);
        YuvToPackedRowForm(kPackedOutABGR, form)(y, u, v, out2, &Bt601Coefficients, 8);
        YuvToPackedRowForm(kPackedOutBGR, form)(y, u, v, out3, &Bt601Coefficients, 8);
        for (int i = 0; i < 8; ++i) {
          EXPECT_EQ(out1[4 * i + 0], c.b);
          EXPECT_EQ(out1[4 * i + 1], c.g);
          EXPECT_EQ(out1[4 * i + 2], c.r);
          EXPECT_EQ(out1[4 * i + 3], 255);
          EXPECT_EQ(out2[4 * i + 0], 255);
          EXPECT_EQ(out2[4 * i + 1], c.b);
          EXPECT_EQ(out2[4 * i + 2], c.g);
          EXPECT_EQ(out2[4 * i + 3], c.r);
          EXPECT_EQ(out3[3 * i + 0], c.b);
          EXPECT_EQ(out3[3 * i + 1], c.g);
          EXPECT_EQ(out3[3 * i + 2], c.r);
        }
        // The swapped record with U and V exchanged gives R and B exchanged.
        YuvToPackedRowForm(kPackedOutBGR, form)(y, v, u, out3, &Bt601SwappedCoefficients, 8);
        // The swapped record applies the red weights and bias to the blue position. With V passed
        // in the U position, byte 0 becomes (y1 + 102 V - 14216) >> 6, which is red. Checking the
        // first pixel is enough to see the exchange.
        EXPECT_EQ(out3[0], c.r);
        EXPECT_EQ(out3[1], c.g);
        EXPECT_EQ(out3[2], c.b);
      }
    }
  });
}

// The weights are stored in pairs, the even entry for U and the odd one for V, and their products
// are subtracted: -128 stands for + 128 U, while 25 and 52 lower green. At U = V = 128 each
// channel reduces to (y1 - 1160) >> 6, so neutral chroma gives exact grey.
TEST(YuvToPackedRow, CoefficientRecordsHoldTheBt601Constants) {
  const YuvToRgbCoefficients& c = Bt601Coefficients;
  const YuvToRgbCoefficients& s = Bt601SwappedCoefficients;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(c.b_weights[2 * i], -128);
    EXPECT_EQ(c.b_weights[2 * i + 1], 0);
    EXPECT_EQ(c.g_weights[2 * i], 25);
    EXPECT_EQ(c.g_weights[2 * i + 1], 52);
    EXPECT_EQ(c.r_weights[2 * i], 0);
    EXPECT_EQ(c.r_weights[2 * i + 1], -102);
    EXPECT_EQ(c.b_bias[i], -17544);
    EXPECT_EQ(c.g_bias[i], 8696);
    EXPECT_EQ(c.r_bias[i], -14216);
    EXPECT_EQ(c.luma_gain[i], 18997);
    // In the swapped record blue and red trade weights and biases, and the green pair is reversed,
    // because the caller passes V first and U second.
    EXPECT_EQ(s.b_weights[2 * i], -102);
    EXPECT_EQ(s.g_weights[2 * i], 52);
    EXPECT_EQ(s.g_weights[2 * i + 1], 25);
    EXPECT_EQ(s.r_weights[2 * i + 1], -128);
    EXPECT_EQ(s.b_bias[i], -14216);
    EXPECT_EQ(s.r_bias[i], -17544);
  }
}

TEST(YuvToPackedRow, VectorAndReferenceAgreeOverEveryYuvTriple) {
  // 256 Y values in each row, one (U, V) pair per row pair of samples.
  std::vector<uint8_t> y(256), u(128), v(128), out_vec(256 * 4), out_ref(256 * 4);
  // The row holds each luma value once, so one call covers all 256 of them for a given chroma
  // pair.
  for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
  int mismatches = 0;
  // U advances by kSweepStep while V takes every value, so the sweep covers all triples only when
  // the step is 1.
  for (int uu = 0; uu < 256; uu += kSweepStep) {
    for (int vv = 0; vv < 256; ++vv) {
      std::memset(u.data(), uu, 128);
      std::memset(v.data(), vv, 128);
      for (PackedOutputKind kind : {kPackedOutBGRA, kPackedOutBGR}) {
        YuvToPackedRowForm(kind, kRowVector)(y.data(), u.data(), v.data(), out_vec.data(), &Bt601Coefficients, 256);
        YuvToPackedRowForm(kind, kRowReference)(y.data(), u.data(), v.data(), out_ref.data(), &Bt601Coefficients, 256);
        // Counts rows that differ, not bytes, so a broken form gives one failure with a total
        // instead of thousands. The BGR kind writes only 768 of the 1024 bytes; the rest is left
        // from the previous kind and stays out of the comparison.
        mismatches += std::memcmp(out_vec.data(), out_ref.data(), 256 * (kind == kPackedOutBGR ? 3 : 4)) != 0;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// -------------------------------------------------------------- the others

TEST(SwizzleRow, ByteOrders) {
  // Three distinct values, none equal to 255 or to the input alpha of 99, so each output byte can
  // be traced to its source.
  const uint8_t px[3] = {10, 20, 30};
  struct Case {
    SwizzleKind kind;
    int in_bpp, out_bpp;
    // For a 3-byte output the fourth entry is only a filler; the comparison stops at out_bpp.
    std::array<uint8_t, 4> expected;
  };
  const Case cases[] = {
      {kSwizzleRGB24ToARGB, 3, 4, {10, 20, 30, 255}},
      {kSwizzleRAWToARGB, 3, 4, {30, 20, 10, 255}},
      {kSwizzleARGBToRGB24, 4, 3, {10, 20, 30, 0}},
      {kSwizzleRGB24ToBGRA, 3, 4, {255, 30, 20, 10}},
  };
  for (const Case& c : cases) {
    for (RowForm form : {kRowVector, kRowAny, kRowReference}) {
      SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(form));
      std::vector<uint8_t> in(16 * c.in_bpp), out(16 * c.out_bpp);
      for (int i = 0; i < 16; ++i) {
        std::memcpy(&in[i * c.in_bpp], px, 3);
        // The alpha of a 4-byte input must be dropped. If it leaked into the output, 99 would
        // match no expected byte.
        if (c.in_bpp == 4) in[i * 4 + 3] = 99;
      }
      SwizzleRowForm(c.kind, form)(in.data(), out.data(), 16);
      for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < c.out_bpp; ++k) EXPECT_EQ(out[i * c.out_bpp + k], c.expected[k]) << i;
      }
    }
  }
}

// The two inputs use separate ranges, 0-15 and 100-115, so exchanged halves cannot go unnoticed.
// The pairs are checked before they are split again, so two errors that cancel each other out
// would still be seen.
TEST(InterleaveRows, PairsAndSplits) {
  uint8_t a[16], b[16], pairs[32], a2[16], b2[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(100 + i);
  }
  for (RowForm form : {kRowVector, kRowAny, kRowReference}) {
    InterleaveUVRowForm(form)(a, b, pairs, 16);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(pairs[2 * i], a[i]);
      EXPECT_EQ(pairs[2 * i + 1], b[i]);
    }
    DeinterleaveUVRowForm(form)(pairs, a2, b2, 16);
    EXPECT_EQ(0, std::memcmp(a, a2, 16));
    EXPECT_EQ(0, std::memcmp(b, b2, 16));
  }
}

TEST(RowSelectors, BlockMultiplesPickVectorRowsAndTheSwitchPicksReference) {
  // One pixel fewer than a multiple of the block is enough to move from the vector row to the
  // any-width row.
  EXPECT_EQ(SelectToUVRow(kLayoutRAW, 48), ToUVRowForm(kLayoutRAW, kRowVector));
  EXPECT_EQ(SelectToUVRow(kLayoutRAW, 47), ToUVRowForm(kLayoutRAW, kRowAny));
  EXPECT_EQ(SelectYuvToPackedRow(kPackedOutBGR, 224), YuvToPackedRowForm(kPackedOutBGR, kRowVector));
  EXPECT_EQ(SelectYuvToPackedRow(kPackedOutBGR, 225), YuvToPackedRowForm(kPackedOutBGR, kRowAny));
  EXPECT_EQ(SelectCopyRow(64), CopyRowForm(kRowVector));
  // The copy row has a larger block than the 16-pixel rows: 48 counts as a multiple for the chroma
  // row above but not here.
  EXPECT_EQ(SelectCopyRow(48), CopyRowForm(kRowAny));
  EXPECT_EQ(SelectInterleaveUVRow(16), InterleaveUVRowForm(kRowVector));
  {
    // The inner braces limit the lifetime of the scope object. While it lives, widths that would
    // otherwise select vector rows give reference rows; the check after the block expects the
    // vector row to be back.
    ReferenceRowsScope on(true);
    EXPECT_EQ(SelectToYRow(kLayoutARGB, 64), ToYRowForm(kLayoutARGB, kRowReference));
    EXPECT_EQ(SelectToUVRow(kLayoutARGB, 64), ToUVRowForm(kLayoutARGB, kRowReference));
    EXPECT_EQ(SelectYuvToPackedRow(kPackedOutBGRA, 64), YuvToPackedRowForm(kPackedOutBGRA, kRowReference));
    EXPECT_EQ(SelectSwizzleRow(kSwizzleRAWToARGB, 64), SwizzleRowForm(kSwizzleRAWToARGB, kRowReference));
    EXPECT_EQ(SelectCopyRow(64), CopyRowForm(kRowReference));
  }
  EXPECT_EQ(SelectToYRow(kLayoutARGB, 64), ToYRowForm(kLayoutARGB, kRowVector));
  // Only the low byte of the argument is kept.
  SetReferenceRows(0x100);
  // 0x100 has a low byte of 0, so the switch reads as off although the argument was not zero.
  EXPECT_EQ(GetReferenceRows(), 0);
  // Leaves the switch off, so later tests that expect vector selection are not affected.
  SetReferenceRows(0);
}

// ----------------------------------------------- width sweeps with guards

// Every selectable form for every width 1..64, with inputs and outputs in
// exact-size blocks: results match the models and nothing outside the
// output row changes.
TEST(ConvertRowSweep, EveryWidthOneToSixtyFourStaysInsideItsRows) {
  // The body is a lambda, so a failing ASSERT returns from that lambda and not directly from the
  // test.
  ForEachVectorWidth([&] {
    for (int width = 1; width <= 64; ++width) {
      SCOPED_TRACE("width " + std::to_string(width));
      for (const LayoutOffsets& l : kAllLayouts) {
        // Both rows share one block of exact size. The second row ends at the end of the block, so
        // it has no spare bytes behind it.
        ExactBuffer src(static_cast<size_t>(width) * l.bpp * 2);
        // The seed depends on width and layout, so a failure can be reproduced from the trace
        // while the cases use different data.
        src.FillRandom(static_cast<uint32_t>(width * 31 + l.layout));
        const uint8_t* s0 = src.get();
        const uint8_t* s1 = s0 + width * l.bpp;
        const int cw = (width + 1) / 2;
        std::vector<RowForm> forms = {kRowAny, kRowReference};
        // The vector form takes whole blocks only, so it joins the list at widths 16, 32, 48 and
        // 64.
        if (width % 16 == 0) forms.push_back(kRowVector);
        for (RowForm form : forms) {
          ExactBuffer y(width), u(cw), v(cw);
          ToYRowForm(l.layout, form)(s0, y.get(), width);
          ToUVRowForm(l.layout, form)(s0, width * l.bpp, u.get(), v.get(), width);
          // The guards are checked before the values, so a write outside a row is reported as such
          // even when the row itself is also wrong.
          ASSERT_TRUE(y.GuardsIntact() && u.GuardsIntact() && v.GuardsIntact()) << l.name << " form " << form;
          for (int i = 0; i < width; ++i) {
            const uint8_t* p = s0 + i * l.bpp;
            // The any-width form is held to the vector formula at every pixel, including those
            // left over after the last full block.
            const int expect = form == kRowReference ? ReferenceY(p[l.ob], p[l.og], p[l.orr]) : VectorY(p[l.ob], p[l.og], p[l.orr]);
            ASSERT_EQ(y.get()[i], expect) << l.name << " form " << form << " pixel " << i;
          }
          for (int i = 0; i < cw; ++i) {
            int eu, ev;
            if (form == kRowReference) {
              ReferenceUVModel(s0, s1, l, width, i, &eu, &ev);
            } else {
              VectorUVModel(s0, s1, l, width, i, &eu, &ev);
            }
            ASSERT_EQ(u.get()[i], eu) << l.name << " form " << form << " pair " << i;
            ASSERT_EQ(v.get()[i], ev) << l.name << " form " << form << " pair " << i;
          }
        }
      }
      // YUV to packed, swizzles, interleave, copy: all forms give one result.
      {
        const int cw = (width + 1) / 2;
        ExactBuffer y(width), u(cw), v(cw);
        y.FillRandom(width);
        u.FillRandom(width + 100);
        v.FillRandom(width + 200);
        for (PackedOutputKind kind : {kPackedOutBGRA, kPackedOutABGR, kPackedOutBGR}) {
          const size_t bytes = static_cast<size_t>(width) * (kind == kPackedOutBGR ? 3 : 4);
          ExactBuffer ref(bytes), any(bytes);
          YuvToPackedRowForm(kind, kRowReference)(y.get(), u.get(), v.get(), ref.get(), &Bt601Coefficients, width);
          YuvToPackedRowForm(kind, kRowAny)(y.get(), u.get(), v.get(), any.get(), &Bt601Coefficients, width);
          ASSERT_TRUE(ref.GuardsIntact() && any.GuardsIntact());
          ASSERT_EQ(0, std::memcmp(ref.get(), any.get(), bytes)) << "kind " << kind;
          // The reference output already matches the any-width one here, so comparing the vector
          // output with the reference makes all three agree.
          if (width % kYuvToPackedBlock == 0) {
            ExactBuffer vec(bytes);
            YuvToPackedRowForm(kind, kRowVector)(y.get(), u.get(), v.get(), vec.get(), &Bt601Coefficients, width);
            ASSERT_TRUE(vec.GuardsIntact());
            ASSERT_EQ(0, std::memcmp(ref.get(), vec.get(), bytes));
          }
        }
        for (SwizzleKind kind : {kSwizzleRGB24ToARGB, kSwizzleRAWToARGB, kSwizzleARGBToRGB24, kSwizzleRGB24ToBGRA}) {
          // The pixel sizes are always 3 and 4 in some order, so they sum to 7 and one gives the
          // other.
          const int in_bpp = kind == kSwizzleARGBToRGB24 ? 4 : 3, out_bpp = 7 - in_bpp;
          ExactBuffer in(static_cast<size_t>(width) * in_bpp), ref(static_cast<size_t>(width) * out_bpp),
              any(static_cast<size_t>(width) * out_bpp);
          in.FillRandom(width * 3 + kind);
          SwizzleRowForm(kind, kRowReference)(in.get(), ref.get(), width);
          // The selector chooses the form, so block multiples compare the vector row with the
          // reference and other widths compare the any-width row.
          SelectSwizzleRow(kind, width)(in.get(), any.get(), width);
          ASSERT_TRUE(ref.GuardsIntact() && any.GuardsIntact());
          ASSERT_EQ(0, std::memcmp(ref.get(), any.get(), ref.size())) << "swizzle " << kind;
        }
        ExactBuffer pairs(2 * static_cast<size_t>(width)), first(width), second(width), copy(width);
        // The same row serves as both inputs, so each byte appears twice in the pairs and both
        // split outputs must equal y. The order of the two halves is checked in the PairsAndSplits
        // test instead.
        SelectInterleaveUVRow(width)(y.get(), y.get(), pairs.get(), width);
        SelectDeinterleaveUVRow(width)(pairs.get(), first.get(), second.get(), width);
        SelectCopyRow(width)(y.get(), copy.get(), width);
        ASSERT_TRUE(pairs.GuardsIntact() && first.GuardsIntact() && second.GuardsIntact() && copy.GuardsIntact());
        ASSERT_EQ(0, std::memcmp(first.get(), y.get(), width));
        ASSERT_EQ(0, std::memcmp(second.get(), y.get(), width));
        ASSERT_EQ(0, std::memcmp(copy.get(), y.get(), width));
      }
    }
  });
}

}  // namespace
