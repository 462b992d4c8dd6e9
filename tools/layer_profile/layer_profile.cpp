// layer_profile: where the time of one inference goes.
//
//   layer_profile [--size N] [--runs R] [--route avx_fma|avx_without_fma|sse_only]
//                 [--layers] [--input FILE]
//
// Builds the compiled-in network, runs Net::inferMask a few times to bind the
// size, repack the weights and settle the fused activations, then times every
// layer's forward R times on the calling thread and prints, from the median
// of each layer: the per-layer table (with --layers), the sum by layer type
// and by convolution kernel, and the whole Net::inferMask median next to the
// sum of the layer medians. The picture is FILE (N*N*3 bytes, B,G,R) or a
// fixed pattern.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConvLayers.h"
#include "common/CpuInfo.h"
#include "Net.h"
#include "impl_x86/X86Conv.h"
#include "common/Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Works on its own copy, since sorting would otherwise reorder the caller's samples. An even count
// averages the two middle values, so 4, 1, 3, 2 gives 2.5. One slow run barely moves the result:
// 9, 1, 2 gives 2.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

Net* quietNet() {
  // The engine prints its start-up lines; keep them out of the report.
  vq::platform::QuietStdout quiet;
  return createNet(0, 0);
}

// The kernel that runs a convolution layer, for the by-kernel table; an
// SSE kernel that ran in its eight-lane AVX form is marked "/avx8", a
// hand-scheduled kernel in its form over channel planes "/planes".
std::string kernelOf(Layer* layer, const core::RunEnv& env) {
  if (auto* conv = dynamic_cast<x86::Conv*>(layer)) {
    const char* hand = conv->handKernelName();
    if (hand) {
      return std::string(hand) + (x86::handConvTakesPlanes(*conv) ? "/planes" : "");
    }
    return std::string(simd::convKernelName(conv->chosenKernel(env))) + (conv->eightWide ? "/avx8" : "");
  }
  return std::string();
}

struct Row {
  std::string name, type, what, kernel;
  double us = 0;
  int64_t flops = 0;
  int64_t bytes = 0;  // float input and output traffic
};

int64_t tensorBytes(const Tensor* t) { return t ? t->elementCount() * 4 : 0; }

void usage() {
  std::fprintf(stderr,
               "usage: layer_profile [--size N] [--runs R] [--route avx_fma|avx_without_fma|sse_only] [--layers] "
               "[--input FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  int side = 224, runs = 50;
  bool perLayer = false;
  std::string route = "avx_fma", input;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--size" && i + 1 < argc) {
      side = std::atoi(next());
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(next());
    } else if (a == "--route" && i + 1 < argc) {
      route = next();
    } else if (a == "--input" && i + 1 < argc) {
      input = next();
    } else if (a == "--layers") {
      perLayer = true;
    } else {
      usage();
      return 2;
    }
  }
  if (side < 16 || side % 16 || runs < 1) {
    usage();
    return 2;
  }
  uint32_t hidden = 0;
  if (route == "sse_only") {
    hidden = kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureF16c | kCpuFeatureAvx2;
  } else if (route == "avx_without_fma") {
    hidden = kCpuFeatureFma;
  } else if (route != "avx_fma") {
    usage();
    return 2;
  }
  setCpuFeaturesHiddenForTesting(hidden);

  std::vector<uint8_t> px(size_t(side) * side * 3), mask(size_t(side) * side);
  bool loaded = false;
  if (!input.empty()) {
    if (FILE* f = std::fopen(input.c_str(), "rb")) {
      loaded = std::fread(px.data(), 1, px.size(), f) == px.size();
      std::fclose(f);
    }
    if (!loaded) std::fprintf(stderr, "layer_profile: cannot read %zu bytes from %s; using the pattern\n", px.size(),
                              input.c_str());
  }
  if (!loaded) {
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        for (int k = 0; k < 3; ++k) px[(size_t(y) * side + x) * 3 + k] = uint8_t((x * (k + 1) + y * (3 - k)) & 255);
  }

  Net* net = quietNet();
  if (!net) {
    std::fprintf(stderr, "layer_profile: createNet failed\n");
    return 1;
  }
  for (int w = 0; w < 3; ++w) {
    if (net->inferMask(px.data(), mask.data(), side, side) != 0) {
      std::fprintf(stderr, "layer_profile: inferMask failed\n");
      destroyNet(net);
      return 1;
    }
  }

  // Layer by layer: the same loop as Net::run, each forward timed.
  const size_t n = net->layers.size();
  std::vector<std::vector<double>> times(n);
  for (int r = 0; r < runs; ++r) {
    for (size_t d = 0; d < n; ++d) {
      Layer* layer = net->layers[d];
      if (layer->fused) continue;
      const auto t0 = Clock::now();
      layer->forward(*net->env);
      times[d].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }

  // Whole inferences, for the total (after the layer loop, so both run warm).
  std::vector<double> whole;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    net->inferMask(px.data(), mask.data(), side, side);
    whole.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<Row> rows;
  double total = 0;
  int64_t totalFlops = 0;
  for (size_t d = 0; d < n; ++d) {
    Layer* layer = net->layers[d];
    if (times[d].empty()) continue;
    Row row;
    row.name = layer->name;
    row.type = layer->type;
    row.what = layer->describe();
    row.kernel = kernelOf(layer, *net->env);
    row.us = median(times[d]);
    row.flops = layer->flops;
    for (const Tensor* t : layer->inputs) row.bytes += tensorBytes(t);
    for (const Tensor* t : layer->outputs) row.bytes += tensorBytes(t);
    total += row.us;
    totalFlops += row.flops;
    rows.push_back(row);
  }

  std::printf("layer_profile: %dx%d, route %s (%s), %d runs, medians\n", side, side, route.c_str(),
              cpuHasAvxFma() ? "AVX+FMA kernels" : "SSE kernels", runs);
  std::printf("hand-scheduled convolution kernels: %d of the Conv layers\n",
              x86::handScheduledConvCount(net->layers));
  int concatInputs = 0, inPlace = 0;
  std::string inPlaceNames;
  for (Layer* layer : net->layers) {
    if (layer->type != "Concat") continue;
    for (const Tensor* t : layer->inputs) {
      ++concatInputs;
      if (t && t->viewOf) {
        ++inPlace;
        inPlaceNames += " " + t->name;
      }
    }
  }
  std::printf("concatenation inputs written in place by their producers: %d of %d%s%s\n", inPlace, concatInputs,
              perLayer ? ":" : "", perLayer ? inPlaceNames.c_str() : "");
  std::printf("Net::inferMask %.1f us (median), layers summed %.1f us, %lld flops, %.2f GFLOP/s\n\n",
              median(whole), total, static_cast<long long>(net->flops), net->flops / (median(whole) * 1e3));

  if (perLayer) {
    std::printf("%-5s %-10s %-18s %-26s %-26s %9s %11s %8s %9s\n", "#", "layer", "type", "shape", "kernel", "us",
                "flops", "GFLOP/s", "KB moved");
    int idx = 0;
    for (const Row& r : rows) {
      std::printf("%-5d %-10s %-18s %-26s %-26s %9.1f %11lld %8.2f %9.1f\n", idx++, r.name.c_str(), r.type.c_str(),
                  r.what.c_str(), r.kernel.c_str(), r.us, static_cast<long long>(r.flops),
                  r.us > 0 ? r.flops / (r.us * 1e3) : 0.0, r.bytes / 1024.0);
    }
    std::printf("\n");
  }

  auto summary = [&](const char* title, auto keyOf) {
    struct Sum {
      int count = 0;
      double us = 0;
      int64_t flops = 0;
      int64_t bytes = 0;
    };
    std::map<std::string, Sum> sums;
    for (const Row& r : rows) {
      const std::string k = keyOf(r);
      if (k.empty()) continue;
      Sum& s = sums[k];
      ++s.count;
      s.us += r.us;
      s.flops += r.flops;
      s.bytes += r.bytes;
    }
    std::vector<std::pair<std::string, Sum>> order(sums.begin(), sums.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second.us > b.second.us; });
    std::printf("%-28s %6s %10s %6s %12s %8s %9s\n", title, "layers", "us", "%", "flops", "GFLOP/s", "MB moved");
    for (const auto& [k, s] : order) {
      std::printf("%-28s %6d %10.1f %6.1f %12lld %8.2f %9.2f\n", k.c_str(), s.count, s.us, 100.0 * s.us / total,
                  static_cast<long long>(s.flops), s.us > 0 ? s.flops / (s.us * 1e3) : 0.0, s.bytes / 1048576.0);
    }
    std::printf("\n");
  };
  summary("by layer type", [](const Row& r) { return r.type; });
  summary("by convolution kernel", [](const Row& r) { return r.kernel; });
  std::printf("total of layers: %.1f us, %lld flops, %.2f GFLOP/s\n", total, static_cast<long long>(totalFlops),
              totalFlops / (total * 1e3));
  destroyNet(net);
  setCpuFeaturesHiddenForTesting(0);
  return 0;
}
