// Background replacement per frame (picture background already prepared,
// as frame after frame), the I420 alpha blend against libyuv's I420Blend in
// the same run, and the loading of a picture.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <string>
#include <vector>

#include "PictureWriter.h"
#include "modules/segment/AlphaBlend.h"
#include "modules/segment/BackgroundReplace.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// Measures background replacement with a steady background, the same call when the background has
// to be rebuilt, the blend kernel beside libyuv's, and picture loading. Random and Matte make
// repeatable pixels, and Frame owns three planes that Desc exposes as raw pointers, so a Frame
// must outlive its descriptor. Files writes one PNG and one JPEG on first use, ahead of the timed
// loops, and they are removed at normal exit. The replacement and loading benchmarks share those
// files; the blend ones work in memory alone.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
  return v;
}

// A soft matte: a person-like ellipse with a ramp at its edge.
std::vector<uint8_t> Matte(int w, int h) {
  std::vector<uint8_t> m(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = (x - w * 0.5) / (w * 0.3), dy = (y - h * 0.7) / (h * 0.6);
      // d is 1 at the centre and 0 on the ellipse; the ramp covers d from 0 to 0.1, so 0.05 gives
      // 127 and 0.1 or more gives 255. Centred at 0.7 h with a radius of 0.6 h, the shape runs off
      // the bottom edge.
      const double d = 1.0 - (dx * dx + dy * dy);
      m[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(d <= 0 ? 0 : d >= 0.1 ? 255 : d * 2550);
    }
  return m;
}

struct Frame {
  Frame(int w, int h)
      : w(w), h(h), cw((w + 1) / 2), ch((h + 1) / 2), y(Random(size_t(w) * h, 1)),
        u(Random(size_t(cw) * ch, 2)), v(Random(size_t(cw) * ch, 3)) {}
  I420FrameDesc Desc() { return {w, h, w, cw, cw, y.data(), u.data(), v.data()}; }
  // These stay declared ahead of the planes: members are initialised in declaration order, and the
  // u and v sizes read cw and ch.
  int w, h, cw, ch;
  std::vector<uint8_t> y, u, v;
};

struct Pictures {
  Pictures() {
    std::error_code ec;
    // The random number keeps two runs at once off each other's files. If no temp directory is
    // found, the path is empty and the names are relative to the working directory.
    base = (std::filesystem::temp_directory_path(ec) / ("vq_segment_bench_" + std::to_string(std::random_device{}()))).string();
    const int w = 1920, h = 1080;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        uint8_t* p = &rgb[(static_cast<size_t>(yy) * w + xx) * 3];
        p[0] = static_cast<uint8_t>(xx * 255 / w);
        p[1] = static_cast<uint8_t>(yy * 255 / h);
        p[2] = static_cast<uint8_t>((xx ^ yy) & 0xFF);
      }
    vqpic::PngPicture p;
    p.width = w;
    p.height = h;
    p.color_type = PNG_COLOR_TYPE_RGB;
    p.samples.assign(rgb.begin(), rgb.end());
    png = base + ".png";
    jpg = base + ".jpg";
    vqpic::WriteFile(png, vqpic::EncodePng(p));
    vqpic::WriteFile(jpg, vqpic::EncodeJpeg(rgb.data(), w, h, false, TJSAMP_420, 90, false));
  }
  ~Pictures() {
    std::error_code ec;
    std::filesystem::remove(png, ec);
    std::filesystem::remove(jpg, ec);
  }
  std::string base, png, jpg;
};

Pictures& Files() {
  // Built on the first call, so a run filtered to the blend benchmarks writes no pictures.
  static Pictures pictures;
  return pictures;
}

// Replace on a w x h frame with a 1920 x 1080 picture background; the
// matte is the frame's size (range(2) == 0) or 256 x 144, scaled each frame.
void BM_Replace(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool scaled = state.range(2) != 0;
  BackgroundReplace br;
  if (br.ReadImg(Files().png.c_str()) != 0) {
    state.SkipWithError("picture not loaded");
    return;
  }
  Frame frame(w, h);
  const int mw = scaled ? 256 : w, mh = scaled ? 144 : h;
  std::vector<uint8_t> matte = Matte(mw, mh);
  MaskBuffer mask;
  mask.width = mw;
  mask.height = mh;
  mask.data = matte.data();
  const I420FrameDesc d = frame.Desc();
  br.Replace(&d, &mask, 0);  // prepares the background once
  for (auto _ : state) {
    // The frame is not refilled, so each call starts from the planes as the one before left them.
    br.Replace(&d, &mask, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // I420 takes 3/2 bytes per pixel, so 640 x 480 counts 460800 bytes a frame; int64_t makes the
  // product 64 bits wide.
  state.SetBytesProcessed(state.iterations() * (int64_t{w} * h * 3 / 2));
}
BENCHMARK(BM_Replace)->Args({640, 480, 0})->Args({1280, 720, 0})->Args({640, 480, 1})->Args({1280, 720, 1})
    ->ArgNames({"w", "h", "scaled_matte"})->Unit(benchmark::kMicrosecond);

// The first frame after a picture arrives: copy, crop, turn and scale.
void BM_PrepareBackground(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  BackgroundReplace br;
  if (br.ReadImg(Files().png.c_str()) != 0) {
    state.SkipWithError("picture not loaded");
    return;
  }
  Frame frame(w, h);
  std::vector<uint8_t> matte(static_cast<size_t>(w) * h, 0);
  MaskBuffer mask;
  mask.width = w;
  mask.height = h;
  mask.data = matte.data();
  const I420FrameDesc d = frame.Desc();
  int rotation = 0;
  for (auto _ : state) {
    rotation = rotation == 0 ? 180 : 0;  // a rotation change rebuilds the background
    // The timed call is a whole Replace, so the figure holds the per-frame work as well as the
    // rebuild.
    br.Replace(&d, &mask, rotation);
  }
}
BENCHMARK(BM_PrepareBackground)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

template <bool kOurs>
void BM_Blend(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // A separate dst leaves both inputs unchanged, so each iteration blends the same pixels.
  Frame fg(w, h), bg(w, h), dst(w, h);
  std::vector<uint8_t> alpha = Matte(w, h);
  for (auto _ : state) {
    // kOurs is a template constant, so the choice can be settled at compile time, outside the
    // measured work.
    if (kOurs) {
      AlphaBlendI420(fg.y.data(), w, fg.u.data(), fg.cw, fg.v.data(), fg.cw, bg.y.data(), w, bg.u.data(),
                     bg.cw, bg.v.data(), bg.cw, alpha.data(), w, dst.y.data(), w, dst.u.data(), dst.cw,
                     dst.v.data(), dst.cw, w, h);
    } else {
      libyuv::I420Blend(fg.y.data(), w, fg.u.data(), fg.cw, fg.v.data(), fg.cw, bg.y.data(), w,
                        bg.u.data(), bg.cw, bg.v.data(), bg.cw, alpha.data(), w, dst.y.data(), w,
                        dst.u.data(), dst.cw, dst.v.data(), dst.cw, w, h);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{w} * h * 3 / 2));
}
void BM_Blend_Ours(benchmark::State& state) { BM_Blend<true>(state); }
void BM_Blend_LibyuvI420Blend(benchmark::State& state) { BM_Blend<false>(state); }
BENCHMARK(BM_Blend_Ours)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blend_LibyuvI420Blend)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// Loading a 1920 x 1080 picture: probe, decode, conversion to I420.
void BM_ReadImg(benchmark::State& state) {
  const std::string& path = state.range(0) ? Files().jpg : Files().png;
  BackgroundReplace br;
  for (auto _ : state) {
    if (br.ReadImg(path.c_str()) != 0) {
      // SkipWithError does not leave the loop by itself; the return does.
      state.SkipWithError("picture not loaded");
      return;
    }
  }
}
BENCHMARK(BM_ReadImg)->Arg(0)->Arg(1)->ArgName("jpeg")->Unit(benchmark::kMillisecond);

}  // namespace

// The BENCHMARK registrations above run during static initialisation, so the stock main finds them
// already in place.
BENCHMARK_MAIN();
