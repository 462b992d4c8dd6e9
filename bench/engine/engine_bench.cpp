// Benchmarks of the inference engine, all on the calling thread.
//
//   BM_InferMask/224/<route>  the whole network, 224 x 224 B,G,R bytes to
//                             the 8-bit matte (route 0: this processor's
//                             selection table, 1: the SSE table forced).
//   BM_Conv/<layer>/<kernel>  one convolution of a model shape, through
//                             the layer's forward (0: a hand-scheduled
//                             kernel when it takes one, else the table's
//                             kernel) or on the general kernel (1).
//   BM_HandForm/<case>/<form> one model layer on a hand-scheduled kernel in
//                             its current form (0) and in the older form it
//                             keeps as fallback (1), which gives the same
//                             bits.
//
// Environment: VQ_BENCH_INPUT names a file of 224*224*3 bytes to use as the
// picture (default: a fixed pattern); VQ_BENCH_MASK_OUT names a file that
// receives the matte of the first inference. The context records the work
// estimate Net.flops and the weight manifest compiled in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ConvLayers.h"
#include "common/Platform.h"
#include "common/CpuInfo.h"
#include "Net.h"
#include "impl_x86/X86Conv.h"

namespace {

// Fixes every buffer size here: 224 * 224 * 3 = 150528 bytes of picture and 224 * 224 = 50176
// bytes of matte.
constexpr int kSide = 224;

// A missing or short file falls back to the pattern, which overwrites whatever part was read. Of a
// longer file just the first 150528 bytes are used.
std::vector<uint8_t> benchPicture() {
  std::vector<uint8_t> px(size_t(kSide) * kSide * 3);
  if (const char* path = std::getenv("VQ_BENCH_INPUT")) {
    FILE* f = std::fopen(path, "rb");
    const bool ok = f && std::fread(px.data(), 1, px.size(), f) == px.size();
    if (f) std::fclose(f);
    if (ok) return px;
    std::fprintf(stderr, "engine_bench: cannot read %zu bytes from %s, using the pattern\n", px.size(), path);
  }
  // Each channel is a ramp of another slope, wrapped at 256: at x = 10, y = 20 the three bytes are
  // 70, 60 and 50.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (int k = 0; k < 3; ++k) px[(size_t(y) * kSide + x) * 3 + k] = uint8_t((x * (k + 1) + y * (3 - k)) & 255);
  return px;
}

// Returns null when createNet fails. The caller owns the result and gives it back with destroyNet.
Net* quietNet() {
  // The engine prints its start-up lines; keep them out of the report.
  vq::platform::QuietStdout quiet;
  return createNet(0, 0);
}

void BM_InferMask(benchmark::State& state) {
  const bool forceSse = state.range(1) != 0;
  // Set before the net is created, so that creation and inference see the same processor features.
  setCpuFeaturesHiddenForTesting(forceSse ? (kCpuFeatureAvx | kCpuFeatureFma) : 0);
  Net* net = quietNet();
  if (!net) {
    state.SkipWithError("createNet failed");
    return;
  }
  const std::vector<uint8_t> px = benchPicture();
  std::vector<uint8_t> mask(size_t(kSide) * kSide);
  // This untimed run checks the return value once, because the timed loop ignores it. It also
  // fills the matte written below and keeps first-call work out of the timing.
  if (net->inferMask(px.data(), mask.data(), kSide, kSide) != 0) {
    state.SkipWithError("inferMask failed (a layer reported an error)");
    destroyNet(net);
    return;
  }
  // The library may call this function several times, for its iteration estimate and for each
  // route. The static flag lets just the first call that gets here write the matte, and it is set
  // even when the file cannot be opened.
  static bool maskWritten = false;
  if (const char* out = std::getenv("VQ_BENCH_MASK_OUT")) {
    if (!maskWritten) {
      if (FILE* f = std::fopen(out, "wb")) {
        std::fwrite(mask.data(), 1, mask.size(), f);
        std::fclose(f);
      }
      maskWritten = true;
    }
  }
  for (auto _ : state) {
    net->inferMask(px.data(), mask.data(), kSide, kSide);
    // Together with ClobberMemory this makes the compiler treat the matte as read, so the stores
    // of an iteration cannot be dropped.
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  state.counters["flops"] = benchmark::Counter(static_cast<double>(net->flops));
  // The library multiplies the value by the iterations and divides by the elapsed time: 1e8
  // operations over 50 iterations in one second show as 5e9 per second.
  state.counters["FLOP/s"] = benchmark::Counter(static_cast<double>(net->flops), benchmark::Counter::kIsIterationInvariantRate);
  // Without AVX and FMA, route 0 runs the SSE table as well, so both routes then carry the same
  // label.
  state.SetLabel(forceSse ? "sse table" : (cpuHasAvxFma() ? "avx table" : "sse table"));
  destroyNet(net);
  // Later benchmarks should start from the processor's real features again.
  setCpuFeaturesHiddenForTesting(0);
}
// The first argument just appears in the benchmark's name; the function reads the second one and
// takes its size from kSide.
BENCHMARK(BM_InferMask)->Args({kSide, 0})->Args({kSide, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Model convolution shapes at a 224 x 224 input.
struct ConvCase {
  const char* name;
  // The table rows fill these by position, so the order matters. One pad serves all four sides. By
  // the usual arithmetic, input 224 with k 3, stride 2, pad 2, dilation 2 spans 5 pixels and gives
  // (224 + 4 - 5) / 2 + 1 = 112.
  int32_t inH, inW, inC, outC, k, stride, pad, dilation;
};
// The row index is the <layer> number in the benchmark's name, so inserting or moving a row
// renumbers the results.
const ConvCase kConvCases[] = {
    {"first 3x3s2 3->8 @224", 224, 224, 3, 8, 3, 2, 1, 1},
    {"1x1 24->8 @56", 56, 56, 24, 8, 1, 1, 0, 1},
    {"3x3 4->4 @56", 56, 56, 4, 4, 3, 1, 1, 1},
    {"3x3 8->2 @14", 14, 14, 8, 2, 3, 1, 1, 1},
    {"1x1 104->104 @28", 28, 28, 104, 104, 1, 1, 0, 1},
    {"1x1 128->128 @14", 14, 14, 128, 128, 1, 1, 0, 1},
    {"3x3s2d2 32->8 @56", 56, 56, 32, 8, 3, 2, 2, 2},
    {"3x3 16->8 @56", 56, 56, 16, 8, 3, 1, 1, 1},
    {"3x3s2 p2 d2 3->2 @224", 224, 224, 3, 2, 3, 2, 2, 2},
    {"3x3s2 p3 d3 3->2 @224", 224, 224, 3, 2, 3, 2, 3, 3},
    {"1x1 232->32 @28", 28, 28, 232, 32, 1, 1, 0, 1},
    {"3x3 32->16 @28", 28, 28, 32, 16, 3, 1, 1, 1},
    {"3x3 4->1 @224", 224, 224, 4, 1, 3, 1, 1, 1},
    {"1x1 24->4 @56", 56, 56, 24, 4, 1, 1, 0, 1},
    {"1x1 98->4 @28", 28, 28, 98, 4, 1, 1, 0, 1},
    {"1x1 16->4 @112", 112, 112, 16, 4, 1, 1, 0, 1},
};

struct ConvBenchRig {
  TensorMap blobs, weights;
  std::unique_ptr<x86::Conv> layer;
  // LayerParam takes plain char pointers, so the names are members and stay valid as long as the
  // rig stays in place. "x", "w" and "b" must match the map keys filled below.
  std::string strings[6] = {"y", "Conv", "x", "y", "w", "b"};
  explicit ConvBenchRig(const ConvCase& c) {
    // A fixed seed gives both kernels of a case the same weights and input, run after run.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    auto fill = [&](Tensor& t, int32_t n, int32_t h, int32_t w, int32_t ch, int32_t layout) {
      t.n = n, t.h = h, t.w = w, t.c = ch, t.layout = layout;
      const int64_t count = int64_t(n) * h * w * ch;
      float* p = allocFloats(count);
      for (int64_t i = 0; i < count; ++i) p[i] = dist(rng);
      t.setFloatBuffer(p, false);
    };
    // Weights put the output channels in n and the input channels in c: the first case has 8 * 3 *
    // 3 * 3 = 216 floats. The bias has one float per output channel.
    fill(weights["w"], c.outC, c.k, c.k, c.inC, kLayoutNCHW);
    fill(weights["b"], 1, 1, 1, c.outC, kLayoutNCHW);
    fill(blobs["x"], 1, c.inH, c.inW, c.inC, kLayoutNHWC);
    LayerParam p;
    // Name slots and words not set below stay null or zero.
    std::memset(&p, 0, sizeof p);
    p.name = strings[0].c_str();
    p.type = strings[1].c_str();
    p.names[1] = strings[2].c_str();
    p.names[2] = strings[3].c_str();
    p.names[9] = strings[4].c_str();
    p.names[10] = strings[5].c_str();
    // Kernel, four pads, strides, dilations. The "3x3s2 p3 d3" case gives 3, 3, 3, 3, 3, 3, 2, 2,
    // 3, 3.
    const int32_t words[] = {c.k, c.k, c.pad, c.pad, c.pad, c.pad, c.stride, c.stride, c.dilation, c.dilation};
    for (int i = 0; i < 10; ++i) p.words[i] = words[i];
    // Built last, since it is handed pointers to the maps, which are filled by now.
    layer.reset(new x86::Conv(&p, &blobs, &weights));
  }
};

class BenchEnv : public core::RunEnv {
 public:
  int32_t backendType() const override { return kX86Backend; }
};

void BM_Conv(benchmark::State& state) {
  const ConvCase& c = kConvCases[state.range(0)];
  const bool general = state.range(1) != 0;
  ConvBenchRig rig(c);
  BenchEnv env;
  if (!rig.layer->prepare(env)) {
    state.SkipWithError("prepare failed");
    return;
  }
  const simd::ConvKernel k = general ? simd::ConvKernel::General : rig.layer->chosenKernel(env);
  // Null when the layer has no hand-scheduled kernel; the label then names the table's kernel.
  const char* hand = general ? nullptr : rig.layer->handKernelName();
  for (auto _ : state) {
    // Route 1 calls the general kernel directly and so bypasses the choice made in forward.
    if (!(general ? rig.layer->runKernel(k) : rig.layer->forward(env))) {
      state.SkipWithError("kernel failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(c.name) + " " + (hand ? hand : simd::convKernelName(k)));
  state.counters["FLOP/s"] =
      benchmark::Counter(static_cast<double>(rig.layer->flops), benchmark::Counter::kIsIterationInvariantRate);
}
// CreateDenseRange includes its upper end, hence the - 1: 16 rows give indices 0 to 15, and 32
// benchmarks with the two routes.
BENCHMARK(BM_Conv)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(sizeof kConvCases / sizeof kConvCases[0]) - 1, 1), {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Model layers whose hand-scheduled kernel has a newer form.
struct FormCase {
  const char* name;
  ConvCase shape;
  // Both pointers are called on the same prepared layer, so each must accept the row's shape.
  bool (*current)(core::Conv&);
  bool (*older)(core::Conv&);
};
const FormCase kFormCases[] = {
    {"3x3 4->4 @56", {"", 56, 56, 4, 4, 3, 1, 1, 1}, x86::x86_conv3x3_oc4, x86::x86_conv3x3_oc4_six_pixels},
    {"3x3 4->4 @112", {"", 112, 112, 4, 4, 3, 1, 1, 1}, x86::x86_conv3x3_oc4, x86::x86_conv3x3_oc4_six_pixels},
    {"3x3 4->3 @28", {"", 28, 28, 4, 3, 3, 1, 1, 1}, x86::x86_conv3x3_oc4, x86::x86_conv3x3_oc4_six_pixels},
    {"3x3 8->2 @14", {"", 14, 14, 8, 2, 3, 1, 1, 1}, x86::x86_conv3x3_oc4, x86::x86_conv3x3_oc4_six_pixels},
    {"3x3s2 p2 d2 3->2 @224", {"", 224, 224, 3, 2, 3, 2, 2, 2}, x86::x86_conv3x3_s2d2_oc4,
     x86::x86_conv3x3_s2d2_oc4_six_pixels},
    {"3x3s2 p3 d3 3->2 @224", {"", 224, 224, 3, 2, 3, 2, 3, 3}, x86::x86_conv3x3_oc4_general,
     x86::x86_conv3x3_oc4_general_six_pixels},
    {"3x3s2 p3 d3 4->2 @112", {"", 112, 112, 4, 2, 3, 2, 3, 3}, x86::x86_conv3x3_oc4_general,
     x86::x86_conv3x3_oc4_general_six_pixels},
    {"3x3 p2 d2 8->2 @56", {"", 56, 56, 8, 2, 3, 1, 2, 2}, x86::x86_conv3x3_oc4_general,
     x86::x86_conv3x3_oc4_general_six_pixels},
};

void BM_HandForm(benchmark::State& state) {
  // The kernels are called directly, not through the layer's choice, so this test has to stand
  // here: AVX instructions end the process on a processor that lacks them.
  if (!cpuHasAvxFma()) {
    state.SkipWithError("no AVX with FMA");
    return;
  }
  const FormCase& c = kFormCases[state.range(0)];
  const bool older = state.range(1) != 0;
  ConvBenchRig rig(c.shape);
  BenchEnv env;
  if (!rig.layer->prepare(env)) {
    state.SkipWithError("prepare failed");
    return;
  }
  bool (*kernel)(core::Conv&) = older ? c.older : c.current;
  for (auto _ : state) {
    if (!kernel(*rig.layer)) {
      state.SkipWithError("kernel failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(c.name) + (older ? " older form" : " current form"));
  state.counters["FLOP/s"] =
      benchmark::Counter(static_cast<double>(rig.layer->flops), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HandForm)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(sizeof kFormCases / sizeof kFormCases[0]) - 1, 1), {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv, so what the next line finds left over is a mistake
  // and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Net* net = quietNet();
  // When no net can be made, the flops entry is left out and the benchmarks still run.
  if (net) {
    std::vector<uint8_t> px = benchPicture(), mask(size_t(kSide) * kSide);
    net->inferMask(px.data(), mask.data(), kSide, kSide);
    benchmark::AddCustomContext("Net.flops", std::to_string(net->flops));
    std::printf("Net.flops at %dx%d: %lld\n", kSide, kSide, static_cast<long long>(net->flops));
    destroyNet(net);
  }
  // Context has to be added before the benchmarks run, because the report prints it first. A null
  // description becomes empty text, as a std::string cannot be built from null.
  benchmark::AddCustomContext("model", BuiltinModel.description ? BuiltinModel.description : "");
  benchmark::AddCustomContext("manifest", VQ_ACTIVE_MANIFEST);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
