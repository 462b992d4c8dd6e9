/*
 * Checks the scalar half/float conversions against fixed tables, then holds the bulk converters,
 * the byte normalizers and the 2x upsampler to scalar arithmetic. Results are mostly compared as
 * bit patterns, so the sign of zero and the last bit count. The mask of hidden processor features
 * is state shared between tests: whoever sets it puts it back to 0, or later tests would take
 * another route.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/CpuInfo.h"
#include "Half.h"

namespace {

// Compares floats as integers, because == calls 0.f and -0.f equal and a NaN unequal to itself.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Runs the body once on the processor's own features and once with F16C hidden.
class HalfRoutes : public ::testing::TestWithParam<bool> {
 protected:
  // A parameter of true hides F16C; false passes an empty mask, so the processor's own features
  // decide.
  void SetUp() override { setCpuFeaturesHiddenForTesting(GetParam() ? uint32_t(kCpuFeatureF16c) : 0u); }
  void TearDown() override { setCpuFeaturesHiddenForTesting(0); }
};

}  // namespace

TEST(HalfScalar, HalfToFloatTable) {
  // 0x0001 is the smallest subnormal, 2^-24; 0x03FF is the largest, 1023 * 2^-24; 0x0400 is the
  // first normal value, 2^-14. The two neighbours check the switch between the subnormal and
  // normal branches.
  const struct {
    uint16_t h;
    float f;
  } cases[] = {{0x3C00, 1.0f},
               {0xC000, -2.0f},
               {0x0001, 5.9604644775390625e-8f},
               {0x8001, -5.9604644775390625e-8f},
               {0x03FF, 6.097555160522461e-5f},
               {0x0400, 6.103515625e-5f},
               {0x7BFF, 65504.f},
               {0x7C00, std::numeric_limits<float>::infinity()},
               {0xFC00, -std::numeric_limits<float>::infinity()},
               {0x0000, 0.f}};
  for (const auto& c : cases) EXPECT_EQ(bitsOf(halfBitsToFloat(c.h)), bitsOf(c.f)) << std::hex << c.h;
  EXPECT_EQ(bitsOf(halfBitsToFloat(0x8000)), 0x80000000u);  // negative zero kept
  // NaNs collapse to one quiet pattern: the low payload bit of 0x7E01 is lost too.
  EXPECT_EQ(bitsOf(halfBitsToFloat(0x7E01)), 0x7FC00000u);
  EXPECT_EQ(bitsOf(halfBitsToFloat(0xFE00)), 0x7FC00000u);  // NaN sign dropped
}

TEST(HalfScalar, FloatToHalfTruncatesTowardZero) {
  // The step between halves at 1.0 is 2^-10, so 1.000732421875 lies three quarters of a step above
  // 1 and still becomes 0x3C00. Rounding to nearest would give 0x3C01. For -2^-15 the subnormal
  // count is 512, or 0x200, plus the sign bit: 0x8200.
  const struct {
    float f;
    uint16_t h;
  } cases[] = {{1.0f, 0x3C00},
               {1.000732421875f, 0x3C00},  // 1 + 2^-11 + 2^-12: truncated
               {-2.0f, 0xC000},
               {65504.f, 0x7BFF},
               {65519.f, 0x7FFF},  // beyond 65504: the NaN pattern, as the scalar rules say
               {std::numeric_limits<float>::infinity(), 0x7C00},
               {-std::numeric_limits<float>::infinity(), 0xFC00},
               {5.9604644775390625e-8f, 0x0001},  // smallest subnormal
               {2.9e-8f, 0x0000},                 // below it
               {-3.0517578125e-5f, 0x8200},       // -2^-15, a subnormal
               {6.103515625e-5f, 0x0400},
               {0.f, 0x0000},
               {-0.f, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(floatToHalfBits(c.f), c.h) << c.f;
  EXPECT_EQ(floatToHalfBits(std::nanf("")), 0x7FFF);
  EXPECT_EQ(floatToHalfBits(70000.f), 0x7FFF);
  // Overflow keeps the sign here, unlike the NaN case in the other direction.
  EXPECT_EQ(floatToHalfBits(-70000.f), 0xFFFF);
}

TEST(HalfScalar, EveryFiniteHalfSurvivesARoundTrip) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones means infinity or NaN. NaN payloads do not survive halfBitsToFloat,
    // so these patterns are left out; a float holds each remaining half exactly, and truncation
    // then loses nothing.
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(floatToHalfBits(halfBitsToFloat(static_cast<uint16_t>(h))), h) << std::hex << h;
  }
}

TEST_P(HalfRoutes, BulkConversionMatchesTheScalarRulesForAllHalves) {
  // The five extra entries wrap around to 0..4 and make the length 8 * 8192 + 5, so a tail follows
  // the last full group of eight.
  std::vector<uint16_t> all(0x10000 + 5);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> out(all.size(), -1.f);
  halfToFloat(all.data(), out.data(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const float want = halfBitsToFloat(all[i]);
    // Only being NaN is compared, since the F16C instruction keeps the sign and payload that the
    // scalar rule drops.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(out[i])) << i;
    } else {
      ASSERT_EQ(bitsOf(out[i]), bitsOf(want)) << i;
    }
  }
}

TEST_P(HalfRoutes, ThirteenValuesConvertAsEightBulkAndFiveScalar) {
  const uint16_t src[13] = {0x3C00, 0xC000, 0x0001, 0x7C00, 0xFC00, 0x3555, 0x0400, 0x7BFF,
                            0x8001, 0x1234, 0xABCD, 0x3C01, 0x0000};
  float dst[14];
  dst[13] = 42.f;
  halfToFloat(src, dst, 13);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(bitsOf(dst[i]), bitsOf(halfBitsToFloat(src[i]))) << i;
  EXPECT_EQ(dst[13], 42.f);  // nothing written past the count
}

TEST_P(HalfRoutes, FloatToHalfRoundsOnTheF16cPathOnly) {
  float src[9];
  for (float& f : src) f = 1.000732421875f;
  uint16_t dst[9];
  floatToHalf(src, dst, 9);
  // Read after SetUp, so it reflects both the hidden mask and the machine. On a processor without
  // F16C the Native run expects the scalar result as well.
  const bool f16c = cpuHasF16c();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], f16c ? 0x3C01 : 0x3C00) << i;
  EXPECT_EQ(dst[8], 0x3C00);  // the tail always takes the scalar rules
  float g[8];
  EXPECT_EQ(halfToFloat8(g, dst, 1), f16c);
  EXPECT_EQ(floatToHalf8(dst, src, 1), f16c);
}

INSTANTIATE_TEST_SUITE_P(Routes, HalfRoutes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ScalarOnly" : "Native"; });

TEST(Normalize, EveryElementGetsTheSameArithmetic) {
  // 37 is not a multiple of 4, 8 or 16, so vector code has a remainder to handle. The bytes run
  // from 3 up to 36 * 7 + 3 = 255 without wrapping.
  std::vector<uint8_t> src(37);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<float> dst(src.size());
  const float mean = 121.f, scale = 1.0f / 255.0f;
  normalizeU8(src.data(), dst.data(), src.size(), mean, scale);
  for (size_t i = 0; i < src.size(); ++i) {
    // The bit comparison fixes the order: subtract the mean, then multiply. Distributing the scale
    // over the subtraction could change the last bit.
    const float want = (static_cast<float>(src[i]) - mean) * scale;
    EXPECT_EQ(bitsOf(dst[i]), bitsOf(want)) << i;
  }
}

TEST(Normalize, SplitRowsHaveZeroEndsAndInt16Truncates) {
  const uint8_t px[6] = {10, 20, 30, 40, 50, 60};
  float f[12];
  splitNormalizeU8(px, f, 2, 10.f, 0.5f);
  // Three rows of four, one per channel, each with a zero before and after its two pixels. Channel
  // 0 has bytes 10 and 40, giving (10 - 10) * 0.5 = 0 and (40 - 10) * 0.5 = 15.
  const float want[12] = {0, 0, 15, 0, 0, 5, 20, 0, 0, 10, 25, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(f[i], want[i]) << i;
  int16_t s[3];
  const uint8_t b[3] = {0, 255, 7};
  normalizeU8ToInt16(b, s, 3, 100.f, 0.3f);
  EXPECT_EQ(s[0], -30);  // -30.000002 truncates to -30
  EXPECT_EQ(s[1], 46);   // 46.5 truncates to 46
  EXPECT_EQ(s[2], -27);  // -27.9 truncates toward zero
  normalizeU8ToInt16(b, s, 3, 0.f, 1e9f);  // saturates instead of overflowing
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 32767);
}

namespace {

// Reference for the upsampler: each pair of source rows yields four output rows, and each column
// two. The height must be even, or the last pass would write beyond the 2h rows of the result.
// Indices are clamped, so the last row and column repeat.
std::vector<uint8_t> upsampleScalarModel(const std::vector<uint8_t>& src, int w, int h) {
  std::vector<uint8_t> out(4 * w * h);
  auto at = [&](int r, int c) { return static_cast<int>(src[std::min(r, h - 1) * w + std::min(c, w - 1)]); };
  for (int i = 0; i < h; i += 2)
    for (int j = 0; j < w; ++j) {
      const int A = at(i, j), B = at(i, j + 1), C = at(i + 1, j), D = at(i + 1, j + 1);
      const int E = at(i + 2, j), F = at(i + 2, j + 1);
      const int vals[4][2] = {{A, (A + B + 1) >> 1},
                              {(A + C + 1) >> 1, (A + B + C + D + 3) >> 2},
                              {C, (C + D + 1) >> 1},
                              {(C + E + 1) >> 1, (C + D + E + F + 3) >> 2}};
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 2; ++k) out[(2 * i + r) * 2 * w + 2 * j + k] = static_cast<uint8_t>(vals[r][k]);
    }
  return out;
}

}  // namespace

TEST(Upsample2x, OneColumnPlane) {
  const uint8_t src[2] = {10, 20};
  uint8_t dst[8] = {};
  upsample2xU8(src, dst, 1, 2, 1, 2);
  const uint8_t want[8] = {10, 10, 15, 15, 20, 20, 20, 20};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

TEST(Upsample2x, VectorColumnsDifferFromTheScalarRulesByAtMostOne) {
  for (int w : {1, 31, 33, 64, 65, 97}) {
    const int h = 6;
    std::vector<uint8_t> src(w * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 73 + 11) ^ (i >> 3));
    const auto want = upsampleScalarModel(src, w, h);
    for (bool hideAvx2 : {false, true}) {
      setCpuFeaturesHiddenForTesting(hideAvx2 ? uint32_t(kCpuFeatureAvx2) : 0u);
      std::vector<uint8_t> dst(4 * w * h + 64, 0xEE);
      upsample2xU8(src.data(), dst.data(), w, 2 * w, w, h);
      for (size_t i = 0; i < want.size(); ++i) {
        const int diff = int(dst[i]) - int(want[i]);
        // Up to 32 columns, or without AVX2, the result must match exactly. Wider planes on the
        // AVX2 route may be one higher, but not lower.
        if (hideAvx2 || !cpuHasAvx2() || w <= 32) {
          ASSERT_EQ(diff, 0) << "w " << w << " at " << i;
        } else {
          ASSERT_TRUE(diff == 0 || diff == 1) << "w " << w << " at " << i;
        }
      }
      for (size_t i = want.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "wrote past the plane";
    }
    setCpuFeaturesHiddenForTesting(0);
  }
}

TEST(Upsample2x, RefusesOddHeightsAndShortStrides) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  uint8_t dst[24];
  // The calls return no status, so a refusal shows only in the destination keeping its fill. The
  // 24 bytes would hold the largest request, 4 x 6.
  std::memset(dst, 0xAB, sizeof dst);
  upsample2xU8(src, dst, 2, 4, 2, 3);  // odd height
  upsample2xU8(src, dst, 1, 4, 2, 2);  // stride below width
  upsample2xU8(nullptr, dst, 2, 4, 2, 2);
  for (uint8_t b : dst) EXPECT_EQ(b, 0xAB);
}
