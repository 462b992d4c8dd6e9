// DISOpticalFlow::calc on textured frame pairs with a small motion, on the
// calling thread only:
//   - 224 x 224, preset 0, finest scale 3 (the matting pipeline's call);
//   - 640 x 480 with presets 0, 1 and 2.
// With OpenCV available, its DIS flow runs on the same frames with one
// thread in the same run, and a table of time ratios (ours / OpenCV) is
// printed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "optflow/DISOpticalFlow.h"

#ifdef VQ_BENCH_OPENCV_PEER
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using OptFlowDIS::DISOpticalFlow;
using OptFlowDIS::Mat;

// Times calc of two DIS optical flow implementations on identical synthetic input. frames builds a
// pair when a size is first asked for and keeps it, so both runners read the same pixels; each
// runner makes one untimed call before its timed loop. The BM_ wrappers fix size, preset and
// finest scale, where -1 keeps what the preset chose. RatioReporter stores times by benchmark name
// and at the end divides a time by that of the same name plus _OpenCV, so paired wrappers must
// keep that naming.
struct FramePair {
  int width = 0, height = 0;
  Mat a, b;
};

// Band-limited texture with a little noise; the second frame is the first
// moved by (2.3, -1.2) pixels.
const FramePair& frames(int width, int height) {
  // References into a std::map stay valid when other sizes are inserted, so a caller may hold the
  // result for the rest of the run.
  static std::map<std::pair<int, int>, FramePair> cache;
  auto it = cache.find({width, height});
  if (it != cache.end()) return it->second;
  FramePair& p = cache[{width, height}];
  p.width = width;
  p.height = height;
  p.a.create(height, width, OptFlowDIS::kTypeGray8);
  p.b.create(height, width, OptFlowDIS::kTypeGray8);
  // The seed is fixed and the waves are drawn before the pixel noise, so each size gets the same
  // 20 waves.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Wave {
    double kx, ky, ph;
  };
  std::vector<Wave> waves;
  for (int i = 0; i < 20; ++i) {
    // Periods lie between 6 and 46 pixels; the shift of about 2.6 pixels stays under half the
    // shortest one.
    const double ang = u(rng) * 2 * M_PI, per = 6 + 40 * u(rng);
    waves.push_back({std::cos(ang) * 2 * M_PI / per, std::sin(ang) * 2 * M_PI / per, u(rng) * 6.3});
  }
  auto tex = [&](double x, double y) {
    double s = 0;
    for (const Wave& w : waves) s += std::sin(w.kx * x + w.ky * y + w.ph);
    return 128 + 22 * s;
  };
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double n0 = (u(rng) - 0.5) * 6, n1 = (u(rng) - 0.5) * 6;
      // Twenty sines times 22 can reach 440 either side of 128, so the value is clamped before the
      // cast, which would otherwise wrap.
      const auto q = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v))); };
      p.a.rowData<uint8_t>(r)[c] = q(tex(c, r) + n0);
      // Sampling at c - 2.3, r + 1.2 moves content the other way: what frame a shows at (10, 10)
      // lies at (12.3, 8.8) in frame b.
      p.b.rowData<uint8_t>(r)[c] = q(tex(c - 2.3, r + 1.2) + n1);
    }
  return p;
}

void runOurs(benchmark::State& state, int width, int height, int preset, int finest) {
  const FramePair& f = frames(width, height);
  auto dis = DISOpticalFlow::create(preset);
  if (finest >= 0) dis->setFinestScale(finest);
  Mat flow;
  dis->calc(f.a, f.b, flow);  // buffers made outside the timing
  for (auto _ : state) {
    dis->calc(f.a, f.b, flow);
    benchmark::DoNotOptimize(flow.data);
  }
  state.SetLabel("ours");
}

void BM_Pipeline224_Preset0_Finest3(benchmark::State& s) { runOurs(s, 224, 224, 0, 3); }
void BM_VGA_Preset0(benchmark::State& s) { runOurs(s, 640, 480, 0, -1); }
void BM_VGA_Preset1(benchmark::State& s) { runOurs(s, 640, 480, 1, -1); }
void BM_VGA_Preset2(benchmark::State& s) { runOurs(s, 640, 480, 2, -1); }
BENCHMARK(BM_Pipeline224_Preset0_Finest3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VGA_Preset0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VGA_Preset1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VGA_Preset2)->Unit(benchmark::kMillisecond);

#ifdef VQ_BENCH_OPENCV_PEER
void runOpenCV(benchmark::State& state, int width, int height, int preset, int finest) {
  cv::setNumThreads(1);
  const FramePair& f = frames(width, height);
  // These headers borrow the cached pixels without a copy and, as no step is given, take rows to
  // be width bytes apart.
  const cv::Mat a(height, width, CV_8UC1, f.a.data), b(height, width, CV_8UC1, f.b.data);
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(preset);
  if (finest >= 0) dis->setFinestScale(finest);
  cv::Mat flow;
  dis->calc(a, b, flow);
  for (auto _ : state) {
    dis->calc(a, b, flow);
    benchmark::DoNotOptimize(flow.data);
  }
  state.SetLabel("OpenCV, 1 thread");
}
void BM_Pipeline224_Preset0_Finest3_OpenCV(benchmark::State& s) { runOpenCV(s, 224, 224, 0, 3); }
void BM_VGA_Preset0_OpenCV(benchmark::State& s) { runOpenCV(s, 640, 480, 0, -1); }
void BM_VGA_Preset1_OpenCV(benchmark::State& s) { runOpenCV(s, 640, 480, 1, -1); }
void BM_VGA_Preset2_OpenCV(benchmark::State& s) { runOpenCV(s, 640, 480, 2, -1); }
BENCHMARK(BM_Pipeline224_Preset0_Finest3_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VGA_Preset0_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VGA_Preset1_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VGA_Preset2_OpenCV)->Unit(benchmark::kMillisecond);
#endif

// Collects the real times to print the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Times are per iteration in the unit the benchmark was registered with, so both halves of a
    // pair need the same Unit, or the ratio is off by a factor such as 1000.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& kv : times_) {
      const std::string peer = kv.first + "_OpenCV";
      auto it = times_.find(peer);
      // The _OpenCV entries look for a doubled suffix, find nothing and drop out here; a zero time
      // is skipped before it can divide.
      if (it == times_.end() || it->second <= 0) continue;
      if (!header) {
        std::printf("\n%-34s %12s\n", "case", "ours/OpenCV");
        header = true;
      }
      // 3 ms against 4 ms prints 0.75: below 1, ours is faster.
      std::printf("%-34s %12.2f\n", kv.first.c_str(), kv.second / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
