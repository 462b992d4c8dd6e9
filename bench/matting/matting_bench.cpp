// ProcessMatting for a 640 x 480 I420 frame (a photograph of a person,
// panning by a few pixels a frame) at model size 224 x 224 with tracking on,
// with and without skin refinement, from one caller thread; ProcessSync (the
// same work on the caller's thread alone) as its peer; and the stages of a
// call timed one by one on the same frame's buffers:
//   Stage_Input      frame scaled to the model size and converted to B,G,R
//   Stage_Network    Net::inferMask at 224 x 224 (caller's thread)
//   Stage_Flow       the two DIS flows at the working size (worker)
//   Stage_Tracking   interleave, targets, backward warp, TrackMask (worker)
//   Stage_Skin       chroma scale and DetectSkin (worker)
//   Stage_Fusion     FuseMask, SmoothMask, StretchMask (caller)
//   Stage_SkinRefine RefineSkinMask with the 9 x 9 median (caller)
//   Stage_Output     matte scaled to 640 x 480 (+ ZeroBelow and the 5x5 blur
//                    with skin)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame_test_util.h"
#include "libVelqoAI/Net.h"
#include "matting/MaskOps.h"
#include "matting/Matting.h"
#include "matting/MattingFrame.h"

using namespace matting_test;
using VelqoMatting::MattingFrame;

namespace {

constexpr int32_t kW = 640, kH = 480, kModel = 224;

// Frames of 640 x 480: the picture scaled up, then cut by a panning window.
const std::vector<I420Frame>& Frames() {
  static std::vector<I420Frame> frames = [] {
    Picture pic;
    if (!LoadJpeg(VQ_TEST_PICTURE, &pic)) {
      std::fprintf(stderr, "cannot read %s\n", VQ_TEST_PICTURE);
      std::exit(1);
    }
    Picture big;
    big.width = 704;
    big.height = 528;
    big.bgr.resize(static_cast<size_t>(big.width) * big.height * 3);
    ImageScalePacked(pic.bgr.data(), pic.width * 3, pic.width, pic.height, big.bgr.data(),
                     big.width * 3, big.width, big.height, 3, kScaleBilinear);
    return PanningFrames(big, 16, kW, kH, 3, 2);
  }();
  return frames;
}

MattingParams Params(int32_t skin) {
  MattingParams p;
  p.model_width = p.model_height = kModel;
  p.enable_tracking = 1;
  p.enable_skin = skin;
  return p;
}

void BM_ProcessMatting(benchmark::State& state) {
  const int32_t skin = static_cast<int32_t>(state.range(0));
  Engine e(CreateMatting(kModel, kModel));
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  MaskPlane mask{out.data(), kW, kH};
  const MattingParams p = Params(skin);
  size_t i = 0;
  for (auto _ : state) {
    const int32_t r = ProcessMatting(e.get(), &Frames()[i++ % Frames().size()].desc, nullptr, &mask, &p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcessMatting)->ArgName("skin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProcessSync(benchmark::State& state) {
  const int32_t skin = static_cast<int32_t>(state.range(0));
  Engine e(CreateMatting(kModel, kModel));
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  size_t i = 0;
  for (auto _ : state) {
    const int32_t r = e->ProcessSync(&Frames()[i++ % Frames().size()].desc, nullptr, out.data(),
                                     kModel, kModel, 0, kW, kH, skin, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcessSync)->ArgName("skin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A frame that has processed two frames (so every buffer holds real data),
// for the stage benchmarks.
MattingFrame* Primed() {
  static Engine e = [] {
    Engine f(CreateMatting(kModel, kModel));
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
    for (int i = 0; i < 3; ++i)
      f->ProcessSync(&Frames()[i].desc, nullptr, out.data(), kModel, kModel, 0, kW, kH, 1, 1);
    return f;
  }();
  return e.get();
}

void BM_Stage_Input(benchmark::State& state) {
  MattingFrame* f = Primed();
  const ImageDesc& frame = Frames()[3].desc;
  const size_t area = static_cast<size_t>(kModel) * kModel;
  ImageDesc yuv{};
  yuv.planes[0] = f->i420Copy.p;
  yuv.planes[1] = f->i420Copy.p + area;
  yuv.planes[2] = f->i420Copy.p + area * 5 / 4;
  yuv.widths[0] = kModel;
  yuv.heights[0] = kModel;
  yuv.strides[0] = kModel;
  yuv.strides[1] = yuv.strides[2] = kModel / 2;
  yuv.format = kImageFormatI420;
  ImageDesc bgr{};
  bgr.planes[0] = f->rgbInput.p;
  bgr.widths[0] = kModel;
  bgr.heights[0] = kModel;
  bgr.strides[0] = 3 * kModel;
  bgr.format = kImageFormatBGR24;
  for (auto _ : state) {
    frame.Scale(&yuv, kScaleBilinear);
    yuv.Convert(&bgr, kConvertI420ToRGB24);
  }
}
BENCHMARK(BM_Stage_Input)->Unit(benchmark::kMillisecond);

void BM_Stage_Network(benchmark::State& state) {
  MattingFrame* f = Primed();
  for (auto _ : state) benchmark::DoNotOptimize(f->net->inferMask(f->rgbInput.p, f->netMask.p, kModel, kModel));
}
BENCHMARK(BM_Stage_Network)->Unit(benchmark::kMillisecond);

void BM_Stage_Flow(benchmark::State& state) {
  MattingFrame* f = Primed();
  OptFlowDIS::Mat a, b;
  a.create(kModel, kModel, OptFlowDIS::kTypeGray8);
  b.create(kModel, kModel, OptFlowDIS::kTypeGray8);
  f->curGray.copyTo(a);
  // Two different frames: the gray frames of calls 2 and 3.
  ImageDesc src{};
  src.planes[0] = Frames()[6].desc.planes[0];
  src.widths[0] = kW;
  src.heights[0] = kH;
  src.strides[0] = kW;
  src.format = kImageFormatGray;
  ImageDesc dst = src;
  dst.planes[0] = b.data;
  dst.widths[0] = dst.heights[0] = dst.strides[0] = kModel;
  src.Scale(&dst, kScaleBilinear);
  if (!f->dis->calc(a, b, f->flowForward)) state.SkipWithError("flow refused");
  for (auto _ : state) {
    f->dis->calc(a, b, f->flowForward);
    f->dis->calc(b, a, f->flowBackward);
  }
}
BENCHMARK(BM_Stage_Flow)->Unit(benchmark::kMillisecond);

void BM_Stage_Tracking(benchmark::State& state) {
  MattingFrame* f = Primed();
  const int32_t w = kModel, h = kModel;
  const size_t wh = static_cast<size_t>(w) * h;
  const auto* fwd = reinterpret_cast<const int16_t*>(f->flowForward.data);
  const auto* bwd = reinterpret_cast<const int16_t*>(f->flowBackward.data);
  for (auto _ : state) {
    std::memset(f->valid.p, 0, wh);
    std::memset(f->inBounds.p, 1, wh);
    std::memset(f->tracked.p, 0, wh);
    for (size_t i = 0; i < wh; ++i) f->weights.p[i] = 0.3f;
    VelqoMatting::InterleaveFlow(f->fwdPairs.p, fwd, w, h);
    VelqoMatting::InterleaveFlow(f->bwdPairs.p, bwd, w, h);
    VelqoMatting::ComputeFlowTargetX(fwd, f->xIndex.p, f->inBounds.p, f->targetX.p, w, h);
    VelqoMatting::ComputeFlowTargetY(fwd + wh, f->yIndex.p, f->inBounds.p, f->targetY.p, w, h);
    VelqoMatting::WarpBackwardFlow(f->bwdPairs.p, f->warpedBwd.p, f->targetX.p, f->targetY.p,
                                   f->inBounds.p, w, h);
    VelqoMatting::TrackMask(f->fwdPairs.p, f->warpedBwd.p, f->prevFused.p, f->tracked.p,
                            f->inBounds.p, f->valid.p, f->targetX.p, f->targetY.p, f->weights.p, 8,
                            w, h);
  }
}
BENCHMARK(BM_Stage_Tracking)->Unit(benchmark::kMicrosecond);

void BM_Stage_Skin(benchmark::State& state) {
  MattingFrame* f = Primed();
  const size_t wh = static_cast<size_t>(kModel) * kModel;
  uint8_t* u = f->i420Copy.p + wh;
  ImageDesc su{}, du{};
  su.planes[0] = u;
  su.widths[0] = su.heights[0] = su.strides[0] = kModel / 2;
  su.format = kImageFormatGray;
  du = su;
  du.planes[0] = f->uvWork.p;
  du.widths[0] = du.heights[0] = du.strides[0] = kModel;
  ImageDesc sv = su, dv = du;
  sv.planes[0] = u + wh / 4;
  dv.planes[0] = f->uvWork.p + wh;
  for (auto _ : state) {
    su.Scale(&du, kScaleBilinear);
    sv.Scale(&dv, kScaleBilinear);
    VelqoMatting::DetectSkin(f->uvWork.p, f->uvWork.p + wh, f->skinMap.p, f->dilateWork.p, kModel,
                             kModel, kModel);
  }
}
BENCHMARK(BM_Stage_Skin)->Unit(benchmark::kMicrosecond);

void BM_Stage_Fusion(benchmark::State& state) {
  MattingFrame* f = Primed();
  std::vector<uint8_t> out(static_cast<size_t>(kModel) * kModel);
  for (auto _ : state) {
    VelqoMatting::FuseMask(f->netMask.p, f->tracked.p, f->valid.p, f->weights.p, f->prevFused.p,
                           kModel, kModel);
    VelqoMatting::SmoothMask(f->prevFused.p, f->smoothed.p, f->smoothTmp.p, kModel, kModel);
    VelqoMatting::StretchMask(f->smoothed.p, out.data(), 0.2f, 0.8f, kModel, kModel);
  }
}
BENCHMARK(BM_Stage_Fusion)->Unit(benchmark::kMicrosecond);

void BM_Stage_SkinRefine(benchmark::State& state) {
  MattingFrame* f = Primed();
  std::vector<uint8_t> m(static_cast<size_t>(kModel) * kModel);
  for (auto _ : state) {
    std::memcpy(m.data(), f->netMask.p, m.size());
    VelqoMatting::RefineSkinMask(m.data(), f->skinMap.p, f->medianWork.p, kModel, kModel, 9);
  }
}
BENCHMARK(BM_Stage_SkinRefine)->Unit(benchmark::kMicrosecond);

void BM_Stage_Output(benchmark::State& state) {
  MattingFrame* f = Primed();
  const bool skin = state.range(0) != 0;
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  std::vector<int16_t> ring(5 * kW);
  for (auto _ : state) {
    ImageScalePlane(f->workMask.p, kModel, kModel, kModel, out.data(), kW, kW, kH, kScaleBilinear);
    if (skin) {
      VelqoMatting::ZeroBelow(out.data(), 191, kW * kH);
      VelqoMatting::GaussianBlur5x5(out.data(), out.data(), ring.data(), kW, kH);
    }
  }
}
BENCHMARK(BM_Stage_Output)->ArgName("skin")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
