// Mask operations at the working size: one frame's tracking pass and filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "matting/MaskOps.h"

using namespace VelqoMatting;

namespace {

// Times the mask operations on synthetic 224 x 224 planes, and the output filters at 640 x 480,
// without a network or a picture. Tracking builds a made-up motion field once and repeats the
// whole tracking sequence on it; its results also feed the fuse, smooth and stretch chain. Several
// filters are timed in two versions on the same seeded input, so their times can be compared
// directly. Where a filter works in place, its input is restored with the clock stopped.
constexpr int kW = 224, kH = 224;

// Keeps the low byte of each generator word. The same seed gives the same plane, which the paired
// benchmarks depend on.
std::vector<uint8_t> RandomPlane(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// A smooth matte with a soft edge, as the network gives.
std::vector<uint8_t> MattePlane() {
  std::vector<uint8_t> v(kW * kH);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      // d is the squared distance from the centre. The matte is 255 out to a radius of about 63 (d
      // near 4000) and reaches 0 at about 95 (d = 9100). At 80 pixels d is 6400, so the value is
      // 255 - 120 = 135.
      const int d = (c - kW / 2) * (c - kW / 2) + (r - kH / 2) * (r - kH / 2);
      v[r * kW + c] = static_cast<uint8_t>(std::clamp(255 - (d - 4000) / 20, 0, 255));
    }
  return v;
}

// Holds all buffers of a tracking pass. fwd and bwd are planar, the x plane followed by the y
// plane; the Pairs buffers take the same flow interleaved. The constructor prepares what stays the
// same, and Run can then be repeated.
struct Tracking {
  std::vector<int16_t> fwd, bwd, fwdPairs, bwdPairs, warped, xIndex, yIndex, tx, ty;
  std::vector<uint8_t> prev, tracked, inBounds, valid;
  std::vector<float> weights;
  Tracking()
      : fwd(2 * kW * kH), bwd(2 * kW * kH), fwdPairs(2 * kW * kH), bwdPairs(2 * kW * kH),
        warped(2 * kW * kH), xIndex(kW), yIndex(kH), tx(kW * kH), ty(kW * kH),
        prev(MattePlane()), tracked(kW * kH), inBounds(kW * kH), valid(kW * kH),
        weights(kW * kH) {
    // Piecewise-constant motion in 16 x 16 blocks, half of them still, the
    // backward flow the opposite except in a few blocks.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-2, 2);
    // One displacement per block and direction: 2 * 14 * 14 = 392 entries, x blocks first.
    std::vector<int> block(2 * (kW / 16) * (kH / 16));
    for (size_t b = 0; b < block.size(); ++b) block[b] = (rng() & 1) ? d(rng) : 0;
    for (int p = 0; p < 2; ++p)
      for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
          // Finds the block for a pixel: p = 1, r = 20, c = 40 gives 196 + 1 * 14 + 2 = 212. The
          // matching element i is 50176 + 4480 + 40 = 54696.
          const int b = p * (kW / 16) * (kH / 16) + (r / 16) * (kW / 16) + c / 16;
          const size_t i = static_cast<size_t>(p) * kW * kH + r * kW + c;
          fwd[i] = static_cast<int16_t>(block[b]);
          // Normally forward and backward add up to zero. In every eleventh block they add up to
          // 3, so the data also has places where the two flows disagree.
          bwd[i] = static_cast<int16_t>(-block[b] + (b % 11 == 0 ? 3 : 0));
        }
    // The tables depend only on the size, so they are filled once and not in Run.
    FillIndexTables(xIndex.data(), yIndex.data(), kW, kH);
  }
  // Resets the maps and weights first so that each pass starts from the same state and does the
  // same work; the resets count in the measured time. The order of the calls matters: the warp
  // reads the interleaved backward flow and both target planes, and TrackMask reads the warped
  // result.
  void Run() {
    std::fill(valid.begin(), valid.end(), 0);
    std::fill(inBounds.begin(), inBounds.end(), 1);
    std::fill(tracked.begin(), tracked.end(), 0);
    std::fill(weights.begin(), weights.end(), 0.3f);
    InterleaveFlow(fwdPairs.data(), fwd.data(), kW, kH);
    InterleaveFlow(bwdPairs.data(), bwd.data(), kW, kH);
    ComputeFlowTargetX(fwd.data(), xIndex.data(), inBounds.data(), tx.data(), kW, kH);
    // The y displacements start after the kW * kH = 50176 values of the x plane.
    ComputeFlowTargetY(fwd.data() + kW * kH, yIndex.data(), inBounds.data(), ty.data(), kW, kH);
    WarpBackwardFlow(bwdPairs.data(), warped.data(), tx.data(), ty.data(), inBounds.data(), kW,
                     kH);
    TrackMask(fwdPairs.data(), warped.data(), prev.data(), tracked.data(), inBounds.data(),
              valid.data(), tx.data(), ty.data(), weights.data(), 8, kW, kH);
  }
};

// The motion field is built outside the loop, so only Run is timed.
void BM_TrackingPass(benchmark::State& state) {
  Tracking t;
  for (auto _ : state) {
    t.Run();
    benchmark::DoNotOptimize(t.tracked.data());
  }
}
BENCHMARK(BM_TrackingPass);

void BM_FuseSmoothStretch(benchmark::State& state) {
  Tracking t;
  // One untimed pass supplies the tracked mask, validity map and weights that FuseMask reads.
  t.Run();
  const std::vector<uint8_t> cur = MattePlane();
  std::vector<uint8_t> fused(kW * kH), smoothed(kW * kH), out(kW * kH);
  std::vector<int16_t> ring(3 * kW);
  for (auto _ : state) {
    // Each step reads the buffer the one before it wrote. The result goes to fused and leaves cur
    // alone, so every iteration starts from the same matte.
    FuseMask(cur.data(), t.tracked.data(), t.valid.data(), t.weights.data(), fused.data(), kW, kH);
    SmoothMask(fused.data(), smoothed.data(), ring.data(), kW, kH);
    StretchMask(smoothed.data(), out.data(), 0.2f, 0.8f, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FuseSmoothStretch);

// kVector is a compile-time constant, so the test in the loop costs nothing at run time. Both
// instances use seed 1 and therefore the same plane.
template <bool kVector>
void BM_SmoothMask(benchmark::State& state) {
  const std::vector<uint8_t> src = RandomPlane(kW * kH, 1);
  std::vector<uint8_t> dst(kW * kH);
  // Working storage of three rows, allocated once so that no allocation is timed.
  std::vector<int16_t> ring(3 * kW);
  for (auto _ : state) {
    if (kVector)
      SmoothMask(src.data(), dst.data(), ring.data(), kW, kH);
    else
      SmoothMaskScalar(src.data(), dst.data(), ring.data(), kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_SmoothMask<true>)->Name("SmoothMask/sse2");
BENCHMARK(BM_SmoothMask<false>)->Name("SmoothMask/plain");

// Both versions get the same plane and the limits 0.2 and 0.8 that the chain above uses.
template <bool kVector>
void BM_StretchMask(benchmark::State& state) {
  const std::vector<uint8_t> src = RandomPlane(kW * kH, 2);
  std::vector<uint8_t> dst(kW * kH);
  for (auto _ : state) {
    if (kVector)
      StretchMask(src.data(), dst.data(), 0.2f, 0.8f, kW, kH);
    else
      StretchMaskScalar(src.data(), dst.data(), 0.2f, 0.8f, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_StretchMask<true>)->Name("StretchMask/sse2");
BENCHMARK(BM_StretchMask<false>)->Name("StretchMask/plain");

// The output step at 640 x 480: cut-off and 5x5 blur in place.
template <bool kVector>
void BM_OutputFilters(benchmark::State& state) {
  const int w = 640, h = 480;
  const std::vector<uint8_t> src = RandomPlane(w * h, 3);
  std::vector<uint8_t> mask(w * h);
  // Five rows of working storage for the 5x5 blur, which reads and writes the same mask.
  std::vector<int16_t> ring(5 * w);
  for (auto _ : state) {
    // Both filters change the mask in place, so without a fresh copy the second iteration would
    // work on data already cut and blurred. The copy itself is kept out of the time.
    state.PauseTiming();
    mask = src;
    state.ResumeTiming();
    if (kVector) {
      ZeroBelow(mask.data(), 191, w * h);
      GaussianBlur5x5(mask.data(), mask.data(), ring.data(), w, h);
    } else {
      ZeroBelowScalar(mask.data(), 191, w * h);
      GaussianBlur5x5Scalar(mask.data(), mask.data(), ring.data(), w, h);
    }
    benchmark::DoNotOptimize(mask.data());
  }
}
BENCHMARK(BM_OutputFilters<true>)->Name("ZeroBelowBlur640x480/sse2");
BENCHMARK(BM_OutputFilters<false>)->Name("ZeroBelowBlur640x480/plain");

void BM_DetectSkin(benchmark::State& state) {
  const std::vector<uint8_t> u = RandomPlane(kW * kH, 4), v = RandomPlane(kW * kH, 5);
  // The working rows hold bytes here, unlike the 16-bit rows of the smoothing filters.
  std::vector<uint8_t> map(kW * kH), ring(3 * kW);
  for (auto _ : state) {
    DetectSkin(u.data(), v.data(), map.data(), ring.data(), kW, kH, kW);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_DetectSkin);

void BM_RefineSkinMask(benchmark::State& state) {
  const std::vector<uint8_t> matte = MattePlane(), skin = RandomPlane(kW * kH, 6);
  std::vector<uint8_t> mask(kW * kH), work((kW + 14) * kH);
  for (auto _ : state) {
    // The mask is refined in place, so each iteration needs the original matte again; the skin map
    // is const and can be reused.
    state.PauseTiming();
    mask = matte;
    state.ResumeTiming();
    RefineSkinMask(mask.data(), skin.data(), work.data(), kW, kH, 9);
    benchmark::DoNotOptimize(mask.data());
  }
}
BENCHMARK(BM_RefineSkinMask);

// 9 x 9 median: sliding histograms against a partial sort of each window.
void BM_MedianHistogram(benchmark::State& state) {
  // n is the radius of a 9-wide window. Each source row has n extra columns on both sides, so the
  // stride is 224 + 8 = 232; no rows are added above or below.
  const int n = 4, stride = kW + 2 * n;
  const std::vector<uint8_t> src = RandomPlane(stride * kH, 7);
  std::vector<uint8_t> dst(kW * kH);
  for (auto _ : state) {
    MedianBlur(src.data(), dst.data(), 9, stride, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_MedianHistogram)->Name("Median9x9/histogram");

void BM_MedianSort(benchmark::State& state) {
  const int n = 4, stride = kW + 2 * n;
  const std::vector<uint8_t> src = RandomPlane(stride * kH, 7);
  // Room for the 9 * 9 = 81 values of one window, reused for every pixel.
  std::vector<uint8_t> dst(kW * kH), vals(81);
  for (auto _ : state) {
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        int k = 0;
        for (int i = -n; i <= n; ++i) {
          // Rows beyond the edge repeat the nearest one: at r = 0 row 0 is read five times, then
          // rows 1 to 4. Columns need no clamp, because with the padding the window for output
          // column c is source columns c to c + 8, centred on c + 4.
          const uint8_t* row = src.data() + std::clamp(r + i, 0, kH - 1) * stride + c;
          for (int j = 0; j < 9; ++j) vals[k++] = row[j];
        }
        // Index 40 is the middle of 81 values. nth_element puts the right value there without
        // sorting the rest, and vals is refilled for each pixel, so its reordering does no harm.
        std::nth_element(vals.begin(), vals.begin() + 40, vals.end());
        dst[r * kW + c] = vals[40];
      }
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_MedianSort)->Name("Median9x9/nth_element");

}  // namespace

BENCHMARK_MAIN();
