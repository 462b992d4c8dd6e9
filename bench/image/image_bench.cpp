// Main-road image operations timed against libyuv's own functions in the
// same run. After the runs a table of time ratios (ours / libyuv) is printed;
// a ratio at or below 1.0 means no slower than libyuv.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/ImageDesc.h"

namespace {

// Runs each image operation twice, once through ImageDesc or ImageBlendI420 and once through
// libyuv, on equal random bytes made from equal seeds. Buffers and descriptors are set up before
// each timed loop, so only the operation itself is measured. RatioReporter passes the runs on to
// the console and keeps one time per function; main asks it for the ratio table once all
// benchmarks have finished. The pairs are found by name alone, through the endings _Ours and
// _Libyuv.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // Uses the top 8 of the generator's 32 bits, which gives 0 to 255.
  for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
  return v;
}

// A frame with tightly packed planes and random content. Chroma sizes round up, and each plane has
// its own seed so that the three differ.
struct I420 {
  I420(int w, int h, uint32_t seed)
      : w(w), h(h), cw((w + 1) / 2), ch((h + 1) / 2), y(Random(size_t(w) * h, seed)),
        u(Random(size_t(cw) * ch, seed + 1)), v(Random(size_t(cw) * ch, seed + 2)) {}
  // The descriptor borrows the vectors' memory and is valid only while this object lives and its
  // vectors keep their size. Only plane 0 gets a width and height; the chroma entries stay zero.
  ImageDesc Desc() {
    ImageDesc d{};
    d.planes[0] = y.data();
    d.planes[1] = u.data();
    d.planes[2] = v.data();
    d.widths[0] = w;
    d.heights[0] = h;
    d.strides[0] = w;
    d.strides[1] = d.strides[2] = cw;
    d.format = kImageFormatI420;
    return d;
  }
  // These must stay declared before the vectors: members are initialised in declaration order, and
  // the plane sizes are computed from cw and ch.
  int w, h, cw, ch;
  std::vector<uint8_t> y, u, v;
};

// Describes a single plane without owning it. Width counts pixels but stride counts bytes, so a
// 224-pixel B,G,R row has width 224 and stride 672.
ImageDesc Plane(uint8_t* p, int w, int h, int stride, int format) {
  ImageDesc d{};
  d.planes[0] = p;
  d.widths[0] = w;
  d.heights[0] = h;
  d.strides[0] = stride;
  d.format = format;
  return d;
}

// I420 640 x 480 -> 224 x 224 (filter 2) -> packed B,G,R.
void FrameToModelInput_Ours(benchmark::State& state) {
  // The random content of small is overwritten by the first Scale; it is only the intermediate
  // between the two steps.
  I420 frame(640, 480, 1), small(224, 224, 2);
  std::vector<uint8_t> bgr(224 * 224 * 3);
  ImageDesc f = frame.Desc(), s = small.Desc(), b = Plane(bgr.data(), 224, 224, 224 * 3, kImageFormatBGR24);
  for (auto _ : state) {
    // Scaling comes first, so the conversion handles 224 * 224 = 50176 pixels instead of 640 * 480
    // = 307200.
    f.Scale(&s, kScaleBilinear);
    s.Convert(&b, kConvertI420ToRGB24);
    benchmark::DoNotOptimize(bgr.data());
  }
}
void FrameToModelInput_Libyuv(benchmark::State& state) {
  // Same sizes and seeds as in the _Ours twin; change them in both or the ratio compares different
  // work.
  I420 frame(640, 480, 1), small(224, 224, 2);
  std::vector<uint8_t> bgr(224 * 224 * 3);
  for (auto _ : state) {
    libyuv::I420Scale(frame.y.data(), 640, frame.u.data(), 320, frame.v.data(), 320, 640, 480, small.y.data(), 224,
                      small.u.data(), 112, small.v.data(), 112, 224, 224, libyuv::kFilterBilinear);
    // libyuv's RGB24 is B,G,R in memory, the same layout as kImageFormatBGR24 in the twin.
    libyuv::I420ToRGB24(small.y.data(), 224, small.u.data(), 112, small.v.data(), 112, bgr.data(), 224 * 3, 224, 224);
    benchmark::DoNotOptimize(bgr.data());
  }
}

// 224 x 224 matte -> 640 x 480 plane (filter 2).
void MatteUp_Ours(benchmark::State& state) {
  // The two directions grow by different factors, 640 / 224 = 2.86 across and 480 / 224 = 2.14
  // down, so neither is a whole-number step.
  std::vector<uint8_t> matte = Random(224 * 224, 3), out(640 * 480);
  ImageDesc m = Plane(matte.data(), 224, 224, 224, kImageFormatGray), o = Plane(out.data(), 640, 480, 640, kImageFormatGray);
  for (auto _ : state) {
    m.Scale(&o, kScaleBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}
void MatteUp_Libyuv(benchmark::State& state) {
  std::vector<uint8_t> matte = Random(224 * 224, 3), out(640 * 480);
  for (auto _ : state) {
    libyuv::ScalePlane(matte.data(), 224, 224, 224, out.data(), 640, 640, 480, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}

// 640 x 480 I420 alpha blend.
void Blend_Ours(benchmark::State& state) {
  // a and b are the sources and d the destination, so the inputs stay unchanged and every
  // iteration blends the same data.
  I420 a(640, 480, 4), b(640, 480, 5), d(640, 480, 6);
  std::vector<uint8_t> alpha = Random(640 * 480, 7);
  for (auto _ : state) {
    // Takes its arguments in the order of libyuv::I420Blend: first source, second source, alpha,
    // destination, each plane followed by its stride. One full-size alpha plane serves luma and
    // chroma.
    ImageBlendI420(a.y.data(), 640, a.u.data(), 320, a.v.data(), 320, b.y.data(), 640, b.u.data(), 320, b.v.data(),
                   320, alpha.data(), 640, d.y.data(), 640, d.u.data(), 320, d.v.data(), 320, 640, 480);
    benchmark::DoNotOptimize(d.y.data());
  }
}
void Blend_Libyuv(benchmark::State& state) {
  I420 a(640, 480, 4), b(640, 480, 5), d(640, 480, 6);
  std::vector<uint8_t> alpha = Random(640 * 480, 7);
  for (auto _ : state) {
    libyuv::I420Blend(a.y.data(), 640, a.u.data(), 320, a.v.data(), 320, b.y.data(), 640, b.u.data(), 320,
                      b.v.data(), 320, alpha.data(), 640, d.y.data(), 640, d.u.data(), 320, d.v.data(), 320, 640, 480);
    benchmark::DoNotOptimize(d.y.data());
  }
}

// Optical-flow pyramid step: 640 x 480 gray halved with filter 2.
void GrayHalve_Ours(benchmark::State& state) {
  // Exactly half in both directions, so each output pixel stands for a 2 x 2 block of the input.
  std::vector<uint8_t> gray = Random(640 * 480, 8), out(320 * 240);
  ImageDesc g = Plane(gray.data(), 640, 480, 640, kImageFormatGray), o = Plane(out.data(), 320, 240, 320, kImageFormatGray);
  for (auto _ : state) {
    g.Scale(&o, kScaleBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}
void GrayHalve_Libyuv(benchmark::State& state) {
  std::vector<uint8_t> gray = Random(640 * 480, 8), out(320 * 240);
  for (auto _ : state) {
    libyuv::ScalePlane(gray.data(), 640, 640, 480, out.data(), 320, 320, 240, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}

// Conversion alone: 224 x 224 I420 -> B,G,R (code 16).
void ToBgr_Ours(benchmark::State& state) {
  // The second step of FrameToModelInput on its own, which shows how much of that time is
  // conversion.
  I420 small(224, 224, 9);
  std::vector<uint8_t> bgr(224 * 224 * 3);
  ImageDesc s = small.Desc(), b = Plane(bgr.data(), 224, 224, 224 * 3, kImageFormatBGR24);
  for (auto _ : state) {
    s.Convert(&b, kConvertI420ToRGB24);
    benchmark::DoNotOptimize(bgr.data());
  }
}
void ToBgr_Libyuv(benchmark::State& state) {
  I420 small(224, 224, 9);
  std::vector<uint8_t> bgr(224 * 224 * 3);
  for (auto _ : state) {
    libyuv::I420ToRGB24(small.y.data(), 224, small.u.data(), 112, small.v.data(), 112, bgr.data(), 224 * 3, 224, 224);
    benchmark::DoNotOptimize(bgr.data());
  }
}

// The registered function name is the key for the ratio table, so a new operation needs both an
// X_Ours and an X_Libyuv to get a row.
BENCHMARK(FrameToModelInput_Ours);
BENCHMARK(FrameToModelInput_Libyuv);
BENCHMARK(MatteUp_Ours);
BENCHMARK(MatteUp_Libyuv);
BENCHMARK(Blend_Ours);
BENCHMARK(Blend_Libyuv);
BENCHMARK(GrayHalve_Ours);
BENCHMARK(GrayHalve_Libyuv);
BENCHMARK(ToBgr_Ours);
BENCHMARK(ToBgr_Libyuv);

// Console output as usual, with the per-iteration times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median is kept, otherwise the single run.
    for (const Run& r : runs) {
      // Plain runs overwrite one another until a median arrives. medians_ lasts across calls, so a
      // later plain run cannot replace a median. The key leaves out benchmark arguments, so
      // several argument sets of one function would share a single entry.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(r.run_name.function_name)) {
        // Time per iteration in the benchmark's own unit, which is nanoseconds for the
        // registrations here.
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
        medians_.insert(r.run_name.function_name);
      }
    }
    // The base class does the console printing; without this call the usual report would
    // disappear.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-22s %12s %12s %8s\n", "operation", "ours", "libyuv", "ratio");
    // The map is ordered by name, so the rows come out alphabetically and not in the order of the
    // runs.
    for (const auto& [name, t] : times_) {
      const auto pos = name.find("_Ours");
      if (pos == std::string::npos) continue;
      const std::string base = name.substr(0, pos);
      // "_Ours" has 5 characters, and whatever follows it is kept: Blend_Ours gives pos 5, base
      // Blend and partner Blend_Libyuv.
      const auto other = times_.find(base + "_Libyuv" + name.substr(pos + 5));
      // A partner that was filtered out on the command line has no entry, and a zero time cannot
      // be divided by; both cases drop the row.
      if (other == times_.end() || other->second <= 0) continue;
      // Dividing by 1000 turns nanoseconds into microseconds, so giving a benchmark another unit
      // would falsify these columns. With 50000 against 40000 the row shows 50.00us, 40.00us and
      // 1.250.
      std::printf("%-22s %10.2fus %10.2fus %8.3f\n", base.c_str(), t / 1000.0, other->second / 1000.0, t / other->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, because the times are collected while the benchmarks report.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
