// The platform seam: a correctly rounded fused multiply-add whatever the C
// runtime, temporary and plain folders, allocation sizes, the abort
// predicate of death tests, and standard output silenced and restored.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/Platform.h"

namespace {

using vq::platform::fusedMultiplyAdd;

__attribute__((target("fma"))) float HardwareFma(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Cases where a separately rounded product or sum gives another float.
TEST(FusedMultiplyAdd, RoundsOnceWhereSeparateRoundingDiffers) {
  const float e = std::ldexp(1.0f, -23);
  // (1 + e)(1 - e) - 1 = -e^2 exactly; the rounded product is 1, giving 0.
  EXPECT_EQ(fusedMultiplyAdd(1 + e, 1 - e, -1.0f), -std::ldexp(1.0f, -46));
  // (1 + e)^2 - 1 = 2e + e^2: the e^2 survives only when fused.
  EXPECT_EQ(fusedMultiplyAdd(1 + e, 1 + e, -1.0f), 2 * e + std::ldexp(1.0f, -46));
  // The exact result 1 + 2^-24 + 2^-60 lies just above the midpoint of two
  // floats; a sum rounded to double first lands on the midpoint and then
  // rounds to even (1), the correct result is 1 + 2^-23.
  const float t = std::ldexp(1.0f, -18);
  EXPECT_EQ(fusedMultiplyAdd(-std::ldexp(1.0f, -24) * (1 + t), 1 - t, 1 + e), 1 + e);
  EXPECT_EQ(fusedMultiplyAdd(2.0f, 3.0f, 4.0f), 10.0f);
  EXPECT_EQ(fusedMultiplyAdd(0.0f, 5.0f, 0.0f), 0.0f);
  EXPECT_TRUE(std::isinf(fusedMultiplyAdd(3e38f, 10.0f, 0.0f)));
}

TEST(FusedMultiplyAdd, EqualsTheFmaInstruction) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "no FMA instruction on this processor";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  int differing = 0;
  for (int i = 0; i < 200000; ++i) {
    const float a = std::ldexp(unit(rng), exponent(rng)), b = unit(rng), c = std::ldexp(unit(rng), exponent(rng));
    differing += fusedMultiplyAdd(a, b, c) != HardwareFma(a, b, c);
  }
  EXPECT_EQ(differing, 0);
}

TEST(Folders, TempDirIsNewAndEmptyAndMakeDirNests) {
  const std::string a = vq::platform::makeTempDir("vq_seam_");
  const std::string b = vq::platform::makeTempDir("vq_seam_");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::filesystem::is_empty(a));
  const std::string sub = (std::filesystem::path(a) / "sub").string();
  EXPECT_TRUE(vq::platform::makeDir(sub));
  EXPECT_TRUE(vq::platform::makeDir(sub));  // already there: still true
  EXPECT_FALSE(vq::platform::makeDir((std::filesystem::path(a) / "no" / "such").string()));
  { std::ofstream(std::filesystem::path(sub) / "f.bin") << "x"; }
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(Allocation, UsableSizeCoversTheRequest) {
  for (size_t n : {1u, 100u, 4096u, 1u << 20}) {
    void* p = std::malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(vq::platform::allocationSize(p), n);
    std::free(p);
  }
}

TEST(AbortDeathTest, AbortIsRecognisedAndAnOrdinaryExitIsNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::abort(), vq::platform::KilledByAbort(), "");
  EXPECT_FALSE(vq::platform::KilledByAbort()(0));
  EXPECT_FALSE(vq::platform::KilledByAbort()(3 << 8));  // exit(3) on Linux
}

TEST(QuietStdout, SilencesAndRestoresTheDescriptor) {
  const std::string dir = vq::platform::makeTempDir("vq_seam_out_");
  ASSERT_FALSE(dir.empty());
  const std::string path = (std::filesystem::path(dir) / "out.txt").string();
  std::fflush(stdout);
  // Standard output sent to a file for the test, then restored.
  const int saved = vq::platform::dupFd(vq::platform::fileNo(stdout));
  ASSERT_GE(saved, 0);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  vq::platform::dup2Fd(vq::platform::fileNo(file), vq::platform::fileNo(stdout));
  std::printf("before\n");
  {
    vq::platform::QuietStdout quiet;
    std::printf("hidden\n");
  }
  std::printf("after\n");
  std::fflush(stdout);
  vq::platform::dup2Fd(saved, vq::platform::fileNo(stdout));
  vq::platform::closeFd(saved);
  std::fclose(file);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, "before\nafter\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
