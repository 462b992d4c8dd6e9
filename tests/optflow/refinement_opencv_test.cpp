// The variational refiner element by element against OpenCV's
// VariationalRefinement, the same method, on start flows that are constant.
//
// OpenCV runs before the test, on the build machine's Python, as the CTest
// fixture optflow_opencv_refinement_data: opencv_refinement.py writes each
// case's two images and OpenCV's refined flow into a folder of the build,
// which the test reads (natively or under Wine alike). A constant start
// flow with fractions of 1/32 keeps the two warps of the second image equal
// (OpenCV's bilinear sampling works in steps of 1/32 of a pixel), so what
// is left to compare is the solver itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "optflow/VariationalRefinementImpl.h"

using namespace OptFlowDIS;

namespace {

struct Case {
  std::string name;
  int width = 0, height = 0;
  float u0 = 0, v0 = 0;
  int fixedPoint = 0, sor = 0;
  float omega = 0, alpha = 0, delta = 0, gamma = 0;
};

template <class T> bool readRaw(const std::filesystem::path& path, size_t count, std::vector<T>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->resize(count);
  f.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<size_t>(f.gcount()) == count * sizeof(T) && f.peek() == std::char_traits<char>::eof();
}

std::vector<Case> readCases(const std::filesystem::path& dir) {
  std::vector<Case> cases;
  std::ifstream f(dir / "cases.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    std::istringstream s(line);
    Case c;
    s >> c.name >> c.width >> c.height >> c.u0 >> c.v0 >> c.fixedPoint >> c.sor >> c.omega >> c.alpha >>
        c.delta >> c.gamma;
    if (s) cases.push_back(c);
  }
  return cases;
}

Mat gray(const std::vector<uint8_t>& pixels, int width, int height) {
  Mat m;
  m.create(height, width, kTypeGray8);
  std::copy(pixels.begin(), pixels.end(), m.data);
  return m;
}

}  // namespace

TEST(RefinerAgainstOpenCV, ConstantStartFlowsAgreeElementByElement) {
  const std::filesystem::path dir = VQ_OPENCV_REFINEMENT_DATA;
  const std::vector<Case> cases = readCases(dir);
  ASSERT_GE(cases.size(), 8u) << "no cases in " << dir
                              << " (the fixture optflow_opencv_refinement_data writes them)";
  double worst = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
    std::vector<uint8_t> i0, i1;
    std::vector<float> wantU, wantV;
    ASSERT_TRUE(readRaw(dir / (c.name + ".i0"), n, &i0));
    ASSERT_TRUE(readRaw(dir / (c.name + ".i1"), n, &i1));
    ASSERT_TRUE(readRaw(dir / (c.name + ".u"), n, &wantU));
    ASSERT_TRUE(readRaw(dir / (c.name + ".v"), n, &wantV));

    VariationalRefinementImpl ref;
    ref.setFixedPointIterations(c.fixedPoint);
    ref.setSorIterations(c.sor);
    ref.setOmega(c.omega);
    ref.setAlpha(c.alpha);
    ref.setDelta(c.delta);
    ref.setGamma(c.gamma);
    TypedMat<float> u, v;
    u.create(c.height, c.width);
    v.create(c.height, c.width);
    u.setTo(c.u0);
    v.setTo(c.v0);
    ASSERT_TRUE(ref.calcUV(gray(i0, c.width, c.height), gray(i1, c.width, c.height), u, v));

    // The case must move the flow, or agreeing would show nothing.
    double moved = 0.0, maxDiff = 0.0;
    int worstIndex = 0;
    for (size_t i = 0; i < n; ++i) {
      moved = std::max(moved, std::fabs(double(wantU[i]) - c.u0) + std::fabs(double(wantV[i]) - c.v0));
      const double d = std::max(std::fabs(double(u.ptr()[i]) - wantU[i]), std::fabs(double(v.ptr()[i]) - wantV[i]));
      if (d > maxDiff) {
        maxDiff = d;
        worstIndex = static_cast<int>(i);
      }
    }
    EXPECT_GT(moved, 0.05);
    EXPECT_LT(maxDiff, 2e-5) << "at row " << worstIndex / c.width << ", column " << worstIndex % c.width
                             << ": ours (" << u.ptr()[worstIndex] << ", " << v.ptr()[worstIndex]
                             << "), OpenCV's (" << wantU[worstIndex] << ", " << wantV[worstIndex] << ")";
    worst = std::max(worst, maxDiff);
  }
  RecordProperty("largest_difference_px", std::to_string(worst));
  std::printf("largest difference from OpenCV: %.3g px\n", worst);
}
