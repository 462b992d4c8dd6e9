// Accuracy of DISOpticalFlow::calc against synthetic ground truth.
//
// The output flow is whole pixels, so a sub-pixel motion of (1.6, 0.7) has an
// unavoidable endpoint error of 0.5 in the output. The float flow of the
// finest pyramid level is scored as well: it shows the sub-pixel precision
// that the search, densification and refinement reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow_test_util.h"
#include "optflow/DISOpticalFlowImpl.h"

using namespace flowtest;
using OptFlowDIS::DISOpticalFlow;
using OptFlowDIS::DISOpticalFlowImpl;

namespace {

// Upper limits for one motion under one preset. The test compares each field with EXPECT_LE, so a
// result equal to its limit passes, and a limit of 0.0 on a share leaves no room for a single such
// pixel.
struct Bounds {
  double epe, over1, over3;  // of the int16 output
  double levelEpe;           // of the finest level's float flow (negative: not scored)
};

// The margin goes to warpScene as it stands and, widened by 4, to levelEpe. The index into bounds
// is the preset number itself, so the order of the three entries matters.
struct MotionCase {
  const char* name;
  int margin;
  Bounds bounds[3];  // presets 0, 1, 2
};

// A name that matches none of the three comparisons falls through to the rotation, so a new entry
// in kMotions needs its own line here. The size is needed only for the rotation's centre.
Motion motionFor(const std::string& name, int width, int height) {
  if (name == "integer") return translation(3.0, -2.0);
  if (name == "subpixel") return translation(1.6, 0.7);
  if (name == "large") return translation(9.3, -6.2);
  return rotationZoom(4.0, 0.97, width / 2.0, height / 2.0);  // "rotzoom"
}

const MotionCase kMotions[] = {
    {"integer", 12, {{0.02, 0.002, 0.0, 0.13}, {0.02, 0.002, 0.0, 0.10}, {0.02, 0.002, 0.0, 0.03}}},
    {"subpixel", 12, {{0.52, 0.002, 0.0, 0.15}, {0.52, 0.002, 0.0, 0.15}, {0.52, 0.002, 0.0, 0.05}}},
    {"large", 16, {{0.42, 0.01, 0.001, 0.20}, {0.40, 0.003, 0.0, 0.15}, {0.40, 0.002, 0.0, 0.05}}},
    {"rotzoom", 12, {{0.62, 0.10, 0.002, 0.65}, {0.47, 0.01, 0.0, 0.30}, {0.43, 0.002, 0.0, 0.13}}},
};

struct Size {
  int width, height;
};

// Test listings name the parameters (the default printer dumps their bytes).
void PrintTo(const MotionCase& m, std::ostream* os) { *os << m.name << " motion, margin " << m.margin; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
const Size kSizes[] = {{224, 224}, {448, 256}, {640, 360}};

// Mean endpoint error of the finest level's float flow, scaled to full
// resolution and compared with the truth at the centre of each level pixel.
double levelEpe(DISOpticalFlowImpl& dis, const Motion& m, int width, int height, int margin) {
  // Reads the pyramids that calc left in the object, so calc must have run on this same object
  // first.
  const int f = dis.getFinestScale();
  const int s = 1 << f;
  const auto& ux = dis.pyrUx[static_cast<size_t>(f)];
  const auto& uy = dis.pyrUy[static_cast<size_t>(f)];
  double sum = 0.0;
  int n = 0;
  for (int r = 0; r < ux.rows; ++r) {
    for (int c = 0; c < ux.cols; ++c) {
      // Level pixel c covers the full-size columns c * s to c * s + s - 1. With s = 8, c = 2
      // covers 16 to 23, and its centre is 19.5.
      const double x = c * s + (s - 1) / 2.0, y = r * s + (s - 1) / 2.0;
      if (x < margin || y < margin || x > width - margin || y > height - margin) continue;
      double dx, dy;
      m.forward(x, y, &dx, &dy);
      // The level's flow is in level pixels: 0.5 at s = 8 is a motion of 4 full-size pixels.
      const double ex = ux.ptr(r)[c] * s - dx, ey = uy.ptr(r)[c] * s - dy;
      sum += std::sqrt(ex * ex + ey * ey);
      ++n;
    }
  }
  // When the margin excludes every point, the huge value fails the bound; a 0 would pass
  // unnoticed.
  return n > 0 ? sum / n : 1e9;
}

struct Result {
  FlowStats out;
  double level;
};

// The object lives only inside this function, so the level flow is scored here, before it is
// destroyed. A null m skips that score and yields -1.0.
Result run(int preset, const Scene& sc, const Motion* m, int margin) {
  auto dis = DISOpticalFlow::create(preset);
  Mat flow;
  EXPECT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  Result res;
  res.out = score(sc, flow);
  res.level = m != nullptr ? levelEpe(*static_cast<DISOpticalFlowImpl*>(dis.get()), *m, sc.width,
                                      sc.height, margin)
                           : -1.0;
  return res;
}

class WarpAccuracyTest : public testing::TestWithParam<std::tuple<Size, MotionCase>> {};

}  // namespace

TEST_P(WarpAccuracyTest, MeetsTheErrorBoundsOfEveryPreset) {
  const Size sz = std::get<0>(GetParam());
  const MotionCase& mc = std::get<1>(GetParam());
  const Motion motion = motionFor(mc.name, sz.width, sz.height);
  // The scene is built once and shared by the presets, so their errors can be compared with each
  // other below.
  const Scene sc = warpScene(sz.width, sz.height, Texture(5), motion, mc.margin);
  double level[3];
  double epe[3];
  for (int preset = 0; preset < 3; ++preset) {
    SCOPED_TRACE(testing::Message() << "preset " << preset);
    const Result r = run(preset, sc, &motion, mc.margin + 4);
    const Bounds& b = mc.bounds[preset];
    // Averages over a few pixels would prove little, so more than half the picture must have been
    // scored: over 25088 pixels at 224 x 224.
    ASSERT_GT(r.out.count, static_cast<size_t>(sz.width * sz.height / 2));
    EXPECT_LE(r.out.epe, b.epe);
    EXPECT_LE(r.out.over1, b.over1);
    EXPECT_LE(r.out.over3, b.over3);
    EXPECT_LE(r.level, b.levelEpe);
    level[preset] = r.level;
    epe[preset] = r.out.epe;
  }
  // The conversion to std::string makes this a comparison of text; two const char pointers would
  // compare addresses.
  if (std::string(mc.name) == "rotzoom") {
    // The refinement (preset 1) improves on the plain search (preset 0) on a
    // smooth warp, and the denser medium preset improves further.
    EXPECT_LT(level[1], 0.7 * level[0]);
    EXPECT_LT(epe[1], epe[0] - 0.05);
    EXPECT_LT(level[2], level[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, WarpAccuracyTest, testing::Combine(testing::ValuesIn(kSizes), testing::ValuesIn(kMotions)),
    [](const testing::TestParamInfo<WarpAccuracyTest::ParamType>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names. Height comes
      // first: 640 x 360 gives "rotzoom_360x640".
      const Size s = std::get<0>(info.param);
      return std::string(std::get<1>(info.param).name) + "_" + std::to_string(s.height) + "x" +
             std::to_string(s.width);
    });

class MovingSquareTest : public testing::TestWithParam<Size> {};

TEST_P(MovingSquareTest, SquareMovesAndBackgroundStaysStill) {
  const Size sz = GetParam();
  const int side = sz.height / 3, x0 = sz.width / 3, y0 = sz.height / 3;
  const int tx = 5, ty = 3;
  const Scene sc = movingSquare(sz.width, sz.height, x0, y0, side, tx, ty, 6, 8);
  const double epeBound[3] = {0.15, 0.12, 0.03};
  const double over1Bound[3] = {0.05, 0.04, 0.005};
  for (int preset = 0; preset < 3; ++preset) {
    SCOPED_TRACE(testing::Message() << "preset " << preset);
    auto dis = DISOpticalFlow::create(preset);
    Mat flow;
    ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
    const FlowStats all = score(sc, flow);
    EXPECT_LE(all.epe, epeBound[preset]);
    EXPECT_LE(all.over1, over1Bound[preset]);
    EXPECT_LE(all.over3, 0.003);

    // The square's core moves by (5, 3); the background far from it stays.
    const size_t n = static_cast<size_t>(sz.width) * sz.height;
    // The flow holds two planes one after the other: n horizontal components, then n vertical
    // ones.
    const int16_t* fx = reinterpret_cast<const int16_t*>(flow.data);
    const int16_t* fy = fx + n;
    size_t coreRight = 0, coreNear = 0, core = 0, bgStill = 0, bg = 0;
    for (int r = 8; r < sz.height - 8; ++r) {
      for (int c = 8; c < sz.width - 8; ++c) {
        const size_t i = static_cast<size_t>(r) * sz.width + c;
        // The core is the square's place in the first frame, shrunk by 8 on each side. At 224 x
        // 224, side and x0 are both 74, so it spans columns 82 to 139.
        const bool inCore = c >= x0 + 8 && c < x0 + side - 8 && r >= y0 + 8 && r < y0 + side - 8;
        // Adding tx and ty on the far sides also clears the square's place in the second frame.
        // Pixels in neither region, around the square's edge, count only in the overall score.
        const bool farAway = c < x0 - 16 || c >= x0 + side + tx + 16 || r < y0 - 16 ||
                             r >= y0 + side + ty + 16;
        if (inCore) {
          ++core;
          coreRight += (fx[i] == tx && fy[i] == ty) ? 1 : 0;
          coreNear += (std::abs(fx[i] - tx) <= 1 && std::abs(fy[i] - ty) <= 1) ? 1 : 0;
        } else if (farAway) {
          ++bg;
          bgStill += (fx[i] == 0 && fy[i] == 0) ? 1 : 0;
        }
      }
    }
    // Guards the divisions by core below.
    ASSERT_GT(core, 0u);
    const double exactBound[3] = {0.75, 0.8, 0.97};
    EXPECT_GE(static_cast<double>(coreRight) / core, exactBound[preset]);
    EXPECT_GE(static_cast<double>(coreNear) / core, 0.95);
    EXPECT_GE(static_cast<double>(bgStill) / bg, 0.99);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MovingSquareTest, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& info) {
                           return std::to_string(info.param.height) + "x" +
                                  std::to_string(info.param.width);
                         });

TEST(AccuracyTest, IdenticalImagesGiveZeroFlowForEveryPreset) {
  for (const Size& sz : kSizes) {
    const Mat img = noiseImage(sz.width, sz.height, 3);
    const Scene tex = warpScene(sz.width, sz.height, Texture(8), translation(0, 0), 0);
    for (const Mat* I : {&img, &tex.I0}) {
      for (int preset = 0; preset < 3; ++preset) {
        SCOPED_TRACE(testing::Message() << sz.height << "x" << sz.width << " preset " << preset);
        auto dis = DISOpticalFlow::create(preset);
        Mat flow;
        ASSERT_TRUE(dis->calc(*I, *I, flow));
        const int16_t* f = reinterpret_cast<const int16_t*>(flow.data);
        // Covers both components, and each element has to be exactly zero, not just small.
        const size_t n = 2 * flow.total();
        EXPECT_EQ(std::count(f, f + n, int16_t{0}), static_cast<std::ptrdiff_t>(n));
      }
    }
  }
}

TEST(AccuracyTest, PipelineSettingsTrackATranslationAtTheWorkingSize) {
  // The matting pipeline: preset 0, finest scale 3 at 224 x 224.
  const Scene sc = warpScene(224, 224, Texture(21), translation(4.0, 2.0), 12);
  auto dis = DISOpticalFlow::create(0);
  // Has to precede calc. At scale 3 a level pixel is 8 wide, so the motion of (4, 2) is only (0.5,
  // 0.25) there.
  dis->setFinestScale(3);
  Mat flow;
  ASSERT_TRUE(dis->calc(sc.I0, sc.I1, flow));
  const FlowStats st = score(sc, flow);
  // The true motion is whole pixels, so rounding adds no unavoidable error to this limit, unlike
  // the sub-pixel cases.
  EXPECT_LE(st.epe, 0.3);
  EXPECT_LE(st.over1, 0.05);
  EXPECT_LE(st.over3, 0.0);
}
