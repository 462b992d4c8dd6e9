// The compiled engine against the PyTorch reference network on the same
// placeholder weights and the same real photograph, on every kernel route:
// SSE only, AVX without FMA, and AVX with FMA.
//
// The reference runs before the test, on the build machine, as the CTest
// fixture engine_reference_data: reference_helper.py writes the input
// bytes, several intermediate blobs, the matte probabilities before the
// byte conversion (blob "961") and the 8-bit matte into a folder of the
// build, which the test reads (natively or under Wine alike).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConvLayers.h"
#include "common/CpuInfo.h"
#include "Net.h"

#ifndef VQ_REFERENCE_TABLES

TEST(EngineAgainstReference, NeedsItsBuildRules) {
  GTEST_SKIP() << "tests/engine/reference.cmake is not included by tests/engine/CMakeLists.txt, so this test "
                  "has no placeholder tables of its own";
}

#else

extern const ModelTables ReferenceModel;

namespace {

constexpr int kSide = 224;

struct Blob {
  int h = 0, w = 0, c = 0;
  std::vector<float> values;
};

struct ReferenceRun {
  bool ready = false;
  std::string skipReason;   // non-empty: the test is skipped
  std::string failReason;   // non-empty: the reference could not run
  std::string summary;
  std::vector<uint8_t> input;
  std::vector<uint8_t> mask;
  std::map<std::string, Blob> blobs;
};

template <class T>
bool readFile(const std::filesystem::path& path, size_t count, std::vector<T>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->resize(count);
  f.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<size_t>(f.gcount()) == count * sizeof(T) && f.peek() == std::char_traits<char>::eof();
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

ReferenceRun load() {
  ReferenceRun r;
  const std::filesystem::path dir = VQ_REFERENCE_DATA;
  if (std::filesystem::exists(dir / "skip.txt")) {
    r.skipReason = readText(dir / "skip.txt");
    return r;
  }
  if (!std::filesystem::exists(dir / "summary.txt")) {
    r.failReason = "no reference results in " + dir.string() +
                   ": they are made by the CTest fixture engine_reference_data (prepare_reference.cmake); "
                   "run the test through ctest";
    return r;
  }
  r.summary = readText(dir / "summary.txt");
  const std::string out = r.summary;
  bool ok = readFile(dir / "input.bgr", static_cast<size_t>(kSide * kSide * 3), &r.input) &&
            readFile(dir / "mask.u8", static_cast<size_t>(kSide * kSide), &r.mask);
  std::ifstream list(dir / "blobs.txt");
  std::string line;
  while (ok && std::getline(list, line)) {
    std::istringstream ls(line);
    std::string name;
    Blob b;
    if (!(ls >> name >> b.h >> b.w >> b.c)) continue;
    ok = readFile(dir / (name + ".f32"), static_cast<size_t>(b.h) * b.w * b.c, &b.values);
    r.blobs[name] = std::move(b);
  }
  if (!ok || r.blobs.size() != 7) {
    r.failReason = "the reference wrote incomplete results: " + out;
    return r;
  }
  r.ready = true;
  return r;
}

const ReferenceRun& reference() {
  static const ReferenceRun run = load();
  return run;
}

struct Route {
  const char* label;
  uint32_t hidden;
};

// The features a route hides, by name.
void PrintTo(const Route& route, std::ostream* os) {
  const struct {
    uint32_t bit;
    const char* name;
  } features[] = {{kCpuFeatureAvx, "AVX"}, {kCpuFeatureFma, "FMA"}, {kCpuFeatureF16c, "F16C"}, {kCpuFeatureAvx2, "AVX2"}};
  *os << "hides";
  const char* sep = " ";
  for (const auto& f : features) {
    if (route.hidden & f.bit) {
      *os << sep << f.name;
      sep = ", ";
    }
  }
  if (!route.hidden) *os << " nothing";
}

class EngineAgainstReference : public ::testing::TestWithParam<Route> {
 protected:
  void TearDown() override { setCpuFeaturesHiddenForTesting(0); }
};

// How closely a blob must agree, relative to its largest magnitude. The
// encoder blobs differ only by summation order (blocked kernels, fused
// multiply-adds on one route): a few float ulps. From the first attention
// gate on, the engine's sigmoid uses the processor's reciprocal estimate
// (relative error up to 1.5 * 2^-12 = 3.7e-4) where PyTorch divides, so the
// gated blobs and the matte probabilities carry that error, a little
// amplified by the layers after it.
struct Tolerance {
  double worst;  // largest difference / peak magnitude
  double mean;   // mean difference / peak magnitude
};

Tolerance toleranceOf(const std::string& blob) {
  if (blob == "613" || blob == "682" || blob == "760" || blob == "862") return {2e-5, 1e-6};
  return {1.5e-3, 2e-4};
}

TEST_P(EngineAgainstReference, BlobsAndMatteAgree) {
  const ReferenceRun& ref = reference();
  if (!ref.skipReason.empty()) {
    GTEST_SKIP() << ref.skipReason;
  }
  ASSERT_TRUE(ref.ready) << ref.failReason;

  setCpuFeaturesHiddenForTesting(GetParam().hidden);
  if (GetParam().hidden == 0 && !cpuHasAvxFma()) {
    std::printf("note: this processor has no AVX with FMA; the route runs the SSE kernels\n");
  }
  if (GetParam().hidden != 0) {
    EXPECT_FALSE(cpuHasAvxFma());
  }

  std::unique_ptr<Net> net(buildNet(0, ReferenceModel));
  ASSERT_NE(net, nullptr);
  std::vector<uint8_t> mask(static_cast<size_t>(kSide * kSide), 0);
  ASSERT_EQ(net->inferMask(ref.input.data(), mask.data(), kSide, kSide), 0);
  // The AVX-with-FMA route runs the hand-scheduled convolution kernels; the
  // other two run none.
  const int32_t handConvs = x86::handScheduledConvCount(net->layers);
  if (cpuHasAvxFma()) {
    EXPECT_EQ(handConvs, 61);
  } else {
    EXPECT_EQ(handConvs, 0);
  }
  std::printf("%s: %d convolutions on hand-scheduled kernels\n", GetParam().label, handConvs);

  for (const auto& [name, want] : ref.blobs) {
    Tensor& t = net->blobs[name];
    ASSERT_EQ(t.h, want.h) << name;
    ASSERT_EQ(t.w, want.w) << name;
    ASSERT_EQ(t.c, want.c) << name;
    const float* data = t.data(kLayoutNHWC);
    ASSERT_NE(data, nullptr) << name;
    // A blob that is a slice of a concatenation's channels has its pixels
    // stride() floats apart.
    std::vector<float> got(want.values.size());
    const size_t c = size_t(t.c), stride = size_t(t.stride());
    for (size_t i = 0; i < got.size(); ++i) got[i] = data[(i / c) * stride + i % c];
    double peak = 0, worst = 0, sumDiff = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < want.values.size(); ++i) peak = std::max(peak, std::fabs(double(want.values[i])));
    for (size_t i = 0; i < want.values.size(); ++i) {
      const double d = std::fabs(double(got[i]) - double(want.values[i]));
      ASSERT_FALSE(std::isnan(got[i])) << name << " at " << i;
      sumDiff += d;
      if (d > worst) {
        worst = d;
        worstAt = i;
      }
    }
    const Tolerance tol = toleranceOf(name);
    const double scale = std::max(peak, 1e-3);
    const double mean = sumDiff / double(want.values.size());
    EXPECT_LE(worst, tol.worst * scale) << "blob " << name << ": largest difference " << worst << " at " << worstAt
                                        << " (engine " << got[worstAt] << ", reference " << want.values[worstAt]
                                        << "), peak magnitude " << peak;
    EXPECT_LE(mean, tol.mean * scale) << "blob " << name << ": mean difference " << mean;
    std::printf("%s blob %-4s peak %9.4f  max diff %.3g  mean diff %.3g\n", GetParam().label, name.c_str(), peak,
                worst, mean);
  }

  int worstMask = 0;
  size_t differing = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    const int d = std::abs(int(mask[i]) - int(ref.mask[i]));
    worstMask = std::max(worstMask, d);
    differing += d != 0;
  }
  EXPECT_LE(worstMask, 1) << differing << " matte bytes differ";
  std::printf("%s matte: %zu of %zu bytes differ, by at most %d\n%s", GetParam().label, differing, mask.size(),
              worstMask, ref.summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Routes, EngineAgainstReference,
                         ::testing::Values(Route{"sse_only", kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureF16c |
                                                                 kCpuFeatureAvx2},
                                           Route{"avx_without_fma", kCpuFeatureFma},
                                           Route{"avx_fma", 0}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.label); });

}  // namespace

#endif
