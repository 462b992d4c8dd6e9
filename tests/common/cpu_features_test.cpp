// The processor-feature record: it agrees with the compiler's own processor
// detection, and a feature hidden from it is hidden from the engine, the
// image rows and the alpha blend at once, while the colour-conversion rows,
// which run without a processor test, stay as they are.
#include <gtest/gtest.h>

#include <string>

#include "RunEnv.h"
#include "common/CpuInfo.h"
#include "image/ImageRows.h"
#include "modules/segment/AlphaBlend.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

class HiddenFeatures {
 public:
  explicit HiddenFeatures(uint32_t mask) { setCpuFeaturesHiddenForTesting(mask); }
  ~HiddenFeatures() { setCpuFeaturesHiddenForTesting(0); }
};

// The engine's start-up lines for the processor as the record now shows it.
std::string engineSupportLines() {
  ::testing::internal::CaptureStdout();
  { x86::RunEnv env; }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(CpuFeatureRecord, AgreesWithTheCompilersDetection) {
  __builtin_cpu_init();
  const CpuInfo& i = cpuInfo();
  EXPECT_EQ(cpuHasSsse3(), __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(cpuHasSsse3(), ((i.leaf1Ecx >> 9) & 1u) != 0);
  EXPECT_EQ(cpuHasAvx(), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(cpuHasFma(), __builtin_cpu_supports("fma") != 0);
  EXPECT_EQ(cpuHasF16c(), __builtin_cpu_supports("f16c") != 0);
  EXPECT_EQ(cpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpuHasAvxFma(), cpuHasAvx() && cpuHasFma());
}

// One override for the whole library: each case hides features and names
// which of SSSE3, AVX and AVX2 must still be seen (where the processor has
// them).
TEST(CpuFeatureRecord, HiddenFeaturesReachEverySubsystem) {
  struct Case {
    const char* hidden_name;
    uint32_t hidden;
    bool ssse3, avx, avx2;
  };
  const Case cases[] = {
      {"nothing", 0, true, true, true},
      {"AVX2", kCpuFeatureAvx2, true, true, false},
      {"AVX", kCpuFeatureAvx, true, false, false},
      {"SSSE3", kCpuFeatureSsse3, false, true, true},
      {"FMA and F16C", kCpuFeatureFma | kCpuFeatureF16c, true, true, true},
      {"all", ~0u, false, false, false},
  };
  const bool has_ssse3 = cpuHasSsse3(), has_avx = cpuHasAvx(), has_avx2 = cpuHasAvx2();

  // The forms of this processor, and those without AVX2.
  const YuvToPackedRowFn yuv_widest = YuvToPackedRowForm(kPackedOutBGRA, kRowVector);
  const HalveRowFn halve_widest = HalveRowForm(1, kHalveBox, kRowVector);
  YuvToPackedRowFn yuv_narrow;
  HalveRowFn halve_narrow;
  {
    HiddenFeatures no_avx2(kCpuFeatureAvx2);
    yuv_narrow = YuvToPackedRowForm(kPackedOutBGRA, kRowVector);
    halve_narrow = HalveRowForm(1, kHalveBox, kRowVector);
  }
  if (has_avx2) {
    EXPECT_NE(yuv_widest, yuv_narrow);
    EXPECT_NE(halve_widest, halve_narrow);
  }
  // Colour rows without a processor test: one form whatever is hidden.
  const ToYRowFn to_y = ToYRowForm(kLayoutARGB, kRowVector);
  const ToUVRowFn to_uv = ToUVRowForm(kLayoutRGB24, kRowVector);
  const SwizzleRowFn swizzle = SwizzleRowForm(kSwizzleRGB24ToARGB, kRowVector);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hidden_name) + " hidden");
    HiddenFeatures guard(c.hidden);
    const bool ssse3 = has_ssse3 && c.ssse3, avx = has_avx && c.avx, avx2 = has_avx2 && c.avx2;
    // The record itself.
    EXPECT_EQ(cpuHasSsse3(), ssse3);
    EXPECT_EQ(cpuHasAvx(), avx);
    EXPECT_EQ(cpuHasAvx2(), avx2);
    // The engine.
    EXPECT_EQ(engineSupportLines().rfind(avx ? "Support AVX!\n" : "Not support AVX!\n", 0), 0u);
    // The image rows' AVX2 bulk.
    EXPECT_EQ(YuvToPackedRowForm(kPackedOutBGRA, kRowVector), avx2 ? yuv_widest : yuv_narrow);
    EXPECT_EQ(HalveRowForm(1, kHalveBox, kRowVector), avx2 ? halve_widest : halve_narrow);
    EXPECT_EQ(SelectYuvToPackedTwoRows(kPackedOutBGR) != nullptr, avx2);
    // The alpha blend.
    EXPECT_EQ(SelectAlphaBlendRow(0), !ssse3       ? AlphaBlendRow_C
                                      : avx2 ? AlphaBlendRow_AVX2
                                             : AlphaBlendRow_SSSE3);
    // The colour rows.
    EXPECT_EQ(ToYRowForm(kLayoutARGB, kRowVector), to_y);
    EXPECT_EQ(ToUVRowForm(kLayoutRGB24, kRowVector), to_uv);
    EXPECT_EQ(SwizzleRowForm(kSwizzleRGB24ToARGB, kRowVector), swizzle);
  }
  EXPECT_EQ(cpuFeaturesHiddenForTesting(), 0u);
}
