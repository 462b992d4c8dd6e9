// ProcessI420VideoFrame + SubstituteBackground through the controller, with
// the picture background, at 640x480 and 1280x720 (the portrait scaled to the
// frame); the peer is the engine's ProcessMatting followed by libyuv's
// I420Blend with the same background, without the controller.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "matting/Matting.h"
#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace VelqoRTC::VideoSegmentationModule;
using VelqoRTC::I420VideoFrame;

namespace {

// Compares the cost of a full controller frame with that of the bare engine plus a libyuv blend,
// using the same two pictures at the same sizes. Load decodes and scales a picture once, outside
// the timing; each timed iteration then restores the frame, because both paths overwrite it with
// the result. The controller path is asynchronous while it starts: the background's answer and the
// ready state have to arrive before timing begins. main moves standard output aside so that only
// the report reaches it.
const char kPortrait[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
const char kScene[] = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// Planes are packed without row padding: the luma stride is w and the chroma stride (w + 1) / 2,
// which Fill and the peer benchmark rely on.
struct Planes {
  int w, h;
  std::vector<uint8_t> y, u, v;
};

// A JPEG scaled to w x h, as I420.
Planes Load(const char* path, int w, int h) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  int sw = 0, sh = 0, sub, cs;
  tjDecompressHeader3(tj, bytes.data(), bytes.size(), &sw, &sh, &sub, &cs);
  // Four bytes per pixel on both sides, with the products taken in size_t.
  std::vector<uint8_t> src((size_t)sw * sh * 4), dst((size_t)w * h * 4);
  // TJPF_BGRX stores B,G,R,X in memory, the byte order libyuv calls ARGB, so the scaler and the
  // I420 conversion need no channel swap.
  tjDecompress2(tj, bytes.data(), bytes.size(), src.data(), sw, sw * 4, sh, TJPF_BGRX, 0);
  tjDestroy(tj);
  // The picture is stretched to exactly w x h whatever its own proportions. The box filter
  // averages source pixels when shrinking.
  libyuv::ARGBScale(src.data(), sw * 4, sw, sh, dst.data(), w * 4, w, h, libyuv::kFilterBox);
  // Chroma sizes round up so that an odd last column or row keeps its sample: a width of 641 gives
  // 321, 640 gives 320.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  Planes p{w, h, std::vector<uint8_t>((size_t)w * h), std::vector<uint8_t>((size_t)cw * ch),
           std::vector<uint8_t>((size_t)cw * ch)};
  libyuv::ARGBToI420(dst.data(), w * 4, p.y.data(), w, p.u.data(), cw, p.v.data(), cw, w, h);
  return p;
}

// Copies with the frame's own strides, so its rows may be longer than the picture's. The frame
// must already have planes of at least p.w x p.h.
void Fill(I420VideoFrame* f, const Planes& p) {
  const int cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
  libyuv::I420Copy(p.y.data(), p.w, p.u.data(), cw, p.v.data(), cw, f->PlaneData(0), f->PlaneStride(0),
                   f->PlaneData(1), f->PlaneStride(1), f->PlaneData(2), f->PlaneStride(2), p.w, p.h);
  (void)ch;
}

void BM_ControllerFrame(benchmark::State& state) {
  const int w = (int)state.range(0), h = (int)state.range(1);
  vqhost_log_echo(0);
  SegmentationController* c = nullptr;
  // Event 0 passes the address of c and gets the controller through it; event 1 at the end hands
  // the same pointer back.
  ModuleEvent e{0, &c};
  ModuleCallback(nullptr, &e);
  std::mutex m;
  std::condition_variable cv;
  // -1 means that no answer has come yet. The callback captures these locals by reference, so the
  // function must not go on before it has run.
  int answer = -1;
  c->SetBackgroundImg(kScene, [&](int r) {
    std::lock_guard<std::mutex> l(m);
    answer = r;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    // The predicate is tested before sleeping, so an answer that came before the wait is not
    // missed, and a spurious wake-up goes back to sleep.
    cv.wait(l, [&] { return answer >= 0; });
  }
  const Planes src = Load(kPortrait, w, h);
  std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  f->CreatePlanes(w, h, w, (w + 1) / 2, (w + 1) / 2);
  int64_t ts = 1;
  // Until initialisation has finished and frames come back segmented.
  for (int i = 0; i < 200 && c->state() != SegmentationController::kReady; ++i) {
    Fill(f.get(), src);
    f->SetTimestamp(ts++);
    // Waiting for idle after each frame lets its work finish before the state is tested again. The
    // loop gives up after 200 frames.
    c->ProcessI420VideoFrame(f);
    vqhost_wait_idle(0, 60000);
  }
  // After SkipWithError the timed loop below runs no iterations.
  if (answer != 0 || c->state() != SegmentationController::kReady) state.SkipWithError("controller not ready");
  for (auto _ : state) {
    // This copy is part of the measured time, as is the matching restore in the peer benchmark, so
    // the two stay comparable.
    Fill(f.get(), src);  // the substitution works in place
    f->SetTimestamp(ts++);
    c->ProcessI420VideoFrame(f);
    c->SubstituteBackground(f);
    benchmark::ClobberMemory();
  }
  MaskBuffer mask;
  c->GetMask(&mask);
  // ts is incremented after use, so the last frame carried ts - 1: after stamps 1, 2 and 3 ts is 4
  // and the mask must say 3. An older stamp means the loop timed frames that were not segmented.
  if (mask.timestamp != ts - 1) state.SkipWithError("last frame was not segmented");
  free(mask.data);
  ModuleEvent d{1, c};
  ModuleCallback(nullptr, &d);
  state.SetItemsProcessed(state.iterations());
}

void BM_EnginePlusLibyuvBlend(benchmark::State& state) {
  const int w = (int)state.range(0), h = (int)state.range(1);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const Planes src = Load(kPortrait, w, h);
  const Planes bg = Load(kScene, w, h);
  Planes frame = src;
  std::vector<uint8_t> mask((size_t)w * h);
  VelqoMatting::MattingFrame* engine = CreateMatting(224, 224);
  MattingParams params;
  ImageDesc img = {};
  // The descriptor points into frame's vectors, so these must not be reallocated while it is in
  // use.
  img.planes[0] = frame.y.data();
  img.planes[1] = frame.u.data();
  img.planes[2] = frame.v.data();
  img.widths[0] = w;
  img.widths[1] = img.widths[2] = cw;
  img.heights[0] = h;
  img.heights[1] = img.heights[2] = ch;
  img.strides[0] = w;
  img.strides[1] = img.strides[2] = cw;
  img.format = kImageFormatI420;
  MaskPlane plane{mask.data(), w, h};
  // Three untimed calls keep first-call costs out of the loop.
  for (int i = 0; i < 3; ++i) ProcessMatting(engine, &img, nullptr, &plane, &params);
  for (auto _ : state) {
    // Assigning a vector of equal size reuses the storage, which keeps the plane pointers in img
    // valid.
    frame.y = src.y;
    frame.u = src.u;
    frame.v = src.v;
    ProcessMatting(engine, &img, nullptr, &plane, &params);
    // A mask of 255 keeps the frame and 0 gives the background. The result goes back into the
    // frame, as in the controller path.
    libyuv::I420Blend(frame.y.data(), w, frame.u.data(), cw, frame.v.data(), cw, bg.y.data(), w, bg.u.data(), cw,
                      bg.v.data(), cw, mask.data(), w, frame.y.data(), w, frame.u.data(), cw, frame.v.data(), cw, w, h);
    benchmark::ClobberMemory();
  }
  DestroyMatting(engine);
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is used because CPU time would leave out work done on other threads while the
// caller waits.
BENCHMARK(BM_ControllerFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnginePlusLibyuvBlend)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The controller prints a cost line per step on standard output; the
  // report goes to the original standard output, the cost lines nowhere.
#if !defined(_WIN32)
  std::cout.flush();
  // The duplicate must be taken before dup2 replaces descriptor 1, or the report would go to
  // /dev/null as well.
  const int report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  // Output is redirected only if all three opens worked; otherwise descriptor 1 stays as it was
  // and the report still has somewhere to go.
  if (report_fd >= 0 && null_fd >= 0 && report) dup2(null_fd, 1);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(report ? static_cast<std::ostream*>(&report) : &std::cout);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
#else
  benchmark::RunSpecifiedBenchmarks();
#endif
  benchmark::Shutdown();
  return 0;
}
