// Test rigs for the convolution-type layers: records, tensor maps filled
// with seeded random data, scalar references written from the definitions,
// and the three processor routes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BasicLayers.h"
#include "ConvLayers.h"
#include "common/CpuInfo.h"
#include "Layer.h"
#include "ModelTables.h"
#include "Net.h"
#include "RunEnv.h"
#include "Tensor.h"

namespace convtest {

// A run environment that prints nothing.
class QuietEnv : public core::RunEnv {
 public:
  int32_t backendType() const override { return kX86Backend; }
};

// Restores the processor's own feature answers when it goes out of scope.
class CpuRoute {
 public:
  explicit CpuRoute(uint32_t hidden) { setCpuFeaturesHiddenForTesting(hidden); }
  ~CpuRoute() { setCpuFeaturesHiddenForTesting(0); }
};

struct Route {
  const char* name;
  uint32_t hidden;
  bool avxTable;  // which selection table forward() must use
};

inline std::vector<Route> routes() {
  std::vector<Route> r = {{"sse-only", kCpuFeatureAvx | kCpuFeatureFma, false}};
  CpuRoute probe(0);
  if (cpuHasAvx()) r.push_back({"avx-without-fma", kCpuFeatureFma, false});
  if (cpuHasAvxFma()) r.push_back({"avx-fma", 0, true});
  return r;
}

inline std::vector<float> randomFloats(size_t count, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

// A layer record with its strings kept alive.
struct Record {
  LayerParam param;
  std::vector<std::string> strings;
  Record(const std::string& name, const std::string& type, const std::vector<std::string>& blobs,
         const std::vector<std::string>& weights) {
    std::memset(&param, 0, sizeof param);
    strings.reserve(2 + blobs.size() + weights.size());
    strings.push_back(name);
    strings.push_back(type);
    for (const auto& b : blobs) strings.push_back(b);
    for (const auto& w : weights) strings.push_back(w);
    param.name = strings[0].c_str();
    param.type = strings[1].c_str();
    for (size_t i = 0; i < blobs.size() && i < 8; ++i) param.names[1 + i] = strings[2 + i].c_str();
    for (size_t i = 0; i < weights.size() && i < 8; ++i) param.names[9 + i] = strings[2 + blobs.size() + i].c_str();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  void setInt(int offset, int32_t v) { param.words[(offset - 16) / 4] = v; }
  void setFloat(int offset, float v) { std::memcpy(&param.words[(offset - 16) / 4], &v, sizeof v); }
  // The kernel, pad and stride words of a window record.
  void setWindowWords(int32_t kw, int32_t kh, int32_t pl, int32_t pr, int32_t pt, int32_t pb, int32_t sw, int32_t sh) {
    setInt(16, kw);
    setInt(20, kh);
    setInt(24, pl);
    setInt(28, pr);
    setInt(32, pt);
    setInt(36, pb);
    setInt(40, sw);
    setInt(44, sh);
  }
  void setDilationWords(int32_t dw, int32_t dh) {
    setInt(48, dw);
    setInt(52, dh);
  }
};

// Owned float buffer installed into a tensor with the given dimensions.
inline void fillTensor(Tensor& t, int32_t n, int32_t h, int32_t w, int32_t c, int32_t layout,
                       const std::vector<float>& values) {
  t.n = n;
  t.h = h;
  t.w = w;
  t.c = c;
  t.layout = layout;
  t.allocCount = 0;
  float* p = allocFloats(static_cast<int64_t>(values.size()));
  if (!values.empty()) std::memcpy(p, values.data(), values.size() * sizeof(float));
  t.setFloatBuffer(p, false);
}

inline void addZeroBias(TensorMap& weights) {
  fillTensor(weights[kZeroBiasName], 1, 1, 1, kZeroBiasLength, kLayoutNHWC, std::vector<float>(kZeroBiasLength, 0.f));
}

// Installs `bias` as weight "b" (layout 1) and appends its name to `names`.
inline void addBias(TensorMap& weights, std::vector<std::string>& names, const std::vector<float>& bias) {
  fillTensor(weights["b"], 1, 1, 1, static_cast<int32_t>(bias.size()), kLayoutNCHW, bias);
  names.push_back("b");
}

// The h*w*c floats of a tensor, or nothing when it has no float buffer.
inline std::vector<float> tensorValues(const Tensor& t) {
  if (!t.floatData) return {};
  return std::vector<float>(t.floatData, t.floatData + static_cast<size_t>(t.h) * t.w * t.c);
}

// ------------------------------------------------------------ convolution

const simd::ConvKernel kAllKernels[] = {
    simd::ConvKernel::General,      simd::ConvKernel::OneOutput,   simd::ConvKernel::OneByOneBy4,
    simd::ConvKernel::OneByOneBy8,  simd::ConvKernel::By4,         simd::ConvKernel::By8,
    simd::ConvKernel::DilatedBy4,   simd::ConvKernel::DilatedBy8,  simd::ConvKernel::FirstLayerC3,
    simd::ConvKernel::FirstLayerC1,
};

struct ConvShape {
  int32_t inH, inW, inC, outC;
  int32_t kh, kw;
  int32_t sh, sw;
  int32_t pt, pb, pl, pr;
  int32_t dh, dw;
  bool hasBias = true;
  int32_t biasLength = -1;  // -1: outC values
};

inline std::string describeShape(const ConvShape& s) {
  char b[200];
  std::snprintf(b, sizeof b, "in %dx%dx%d out c %d k %dx%d s %dx%d pads t%d b%d l%d r%d dil %dx%d bias %d/%d", s.inH,
                s.inW, s.inC, s.outC, s.kh, s.kw, s.sh, s.sw, s.pt, s.pb, s.pl, s.pr, s.dh, s.dw, s.hasBias ? 1 : 0,
                s.biasLength);
  return b;
}

// Canonical weight W[oc][ky][kx][ic] (for the reference), input [y][x][c].
struct ConvData {
  std::vector<float> input, weight, bias;
};

inline ConvData makeConvData(const ConvShape& s, uint32_t seed) {
  ConvData d;
  d.input = randomFloats(static_cast<size_t>(s.inH) * s.inW * s.inC, seed);
  d.weight = randomFloats(static_cast<size_t>(s.outC) * s.kh * s.kw * s.inC, seed + 1, -0.5f, 0.5f);
  const int32_t bl = s.biasLength < 0 ? s.outC : s.biasLength;
  d.bias = randomFloats(static_cast<size_t>(bl), seed + 2);
  return d;
}

// A Conv layer over its own tensor maps: weight stored in layout 1 (as the
// model stores it), input blob "x", output blob "y".
struct ConvRig {
  TensorMap blobs, weights;
  std::unique_ptr<x86::Conv> layer;
  QuietEnv env;
  ConvShape shape;
  bool prepared = false;

  ConvRig(const ConvShape& s, const ConvData& d) : shape(s) {
    addZeroBias(weights);
    std::vector<float> stored(d.weight.size());
    for (int32_t oc = 0; oc < s.outC; ++oc)
      for (int32_t ic = 0; ic < s.inC; ++ic)
        for (int32_t ky = 0; ky < s.kh; ++ky)
          for (int32_t kx = 0; kx < s.kw; ++kx)
            stored[((static_cast<size_t>(oc) * s.inC + ic) * s.kh + ky) * s.kw + kx] =
                d.weight[((static_cast<size_t>(oc) * s.kh + ky) * s.kw + kx) * s.inC + ic];
    fillTensor(weights["w"], s.outC, s.kh, s.kw, s.inC, kLayoutNCHW, stored);
    std::vector<std::string> wnames = {"w"};
    if (s.hasBias) addBias(weights, wnames, d.bias);
    Record r("y", "Conv", {"x", "y"}, wnames);
    r.setWindowWords(s.kw, s.kh, s.pl, s.pr, s.pt, s.pb, s.sw, s.sh);
    r.setDilationWords(s.dw, s.dh);
    fillTensor(blobs["x"], 1, s.inH, s.inW, s.inC, kLayoutNHWC, d.input);
    layer.reset(new x86::Conv(&r.param, &blobs, &weights));
    prepared = layer->prepare(env);
  }
  Tensor& out() { return blobs["y"]; }
  std::vector<float> output() { return tensorValues(out()); }
  // Fills the output buffer with a sentinel (allocating it) so tests can
  // see whether a kernel wrote anything.
  void poisonOutput(float v) {
    float* p = out().data(kLayoutNHWC);
    const size_t n = static_cast<size_t>(out().h) * out().w * out().c;
    for (size_t i = 0; i < n; ++i) p[i] = v;
  }
};

// Convolution from the definition with the sum kept in Acc: start from the
// bias, add each product (formed in Acc) for kernel rows, kernel columns and
// input channels ascending, skipping taps outside the input.
template <class Acc>
std::vector<float> referenceConvIn(const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW) {
  std::vector<float> out(static_cast<size_t>(outH) * outW * s.outC);
  for (int32_t oy = 0; oy < outH; ++oy)
    for (int32_t ox = 0; ox < outW; ++ox)
      for (int32_t oc = 0; oc < s.outC; ++oc) {
        Acc sum = (s.hasBias && oc < static_cast<int32_t>(d.bias.size())) ? static_cast<Acc>(d.bias[oc]) : Acc(0);
        for (int32_t ky = 0; ky < s.kh; ++ky) {
          const int32_t y = oy * s.sh - s.pt + ky * s.dh;
          if (y < 0 || y >= s.inH) continue;
          for (int32_t kx = 0; kx < s.kw; ++kx) {
            const int32_t x = ox * s.sw - s.pl + kx * s.dw;
            if (x < 0 || x >= s.inW) continue;
            for (int32_t ic = 0; ic < s.inC; ++ic) {
              const float in = d.input[(static_cast<size_t>(y) * s.inW + x) * s.inC + ic];
              const float w = d.weight[((static_cast<size_t>(oc) * s.kh + ky) * s.kw + kx) * s.inC + ic];
              const Acc product = static_cast<Acc>(in) * static_cast<Acc>(w);
              sum = sum + product;
            }
          }
        }
        out[(static_cast<size_t>(oy) * outW + ox) * s.outC + oc] = static_cast<float>(sum);
      }
  return out;
}

// Straightforward convolution from the definition, in double precision.
inline std::vector<float> referenceConv(const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW) {
  return referenceConvIn<double>(s, d, outH, outW);
}

// The same definition in single precision and in the reference order, each
// product rounded before it is added.
inline std::vector<float> referenceConvOrdered(const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW) {
  return referenceConvIn<float>(s, d, outH, outW);
}

inline int32_t convExtent(int32_t in, int32_t pa, int32_t pb, int32_t k, int32_t d, int32_t s) {
  return (in + pa + pb - (k - 1) * d - 1) / s + 1;
}

// Largest |a - b| relative to max(1, |b|).
inline double maxRelativeError(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double e = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]) / std::max(1.0, std::fabs(static_cast<double>(b[i])));
    if (!(d <= e)) e = d;
  }
  return e;
}

inline bool bitEqual(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// An in-place activation after `producerOut` (the blob the producer writes).
struct Follower {
  Record record;
  std::unique_ptr<simd::Activation> layer;
  Follower(TensorMap& blobs, const std::string& blob, const std::string& type, int32_t actType, float param = 0.f)
      : record(blob + "_act", type, {blob, blob}, {}) {
    record.setInt(16, actType);
    record.setFloat(80, param);
    if (type == "Sigmoid") {
      layer.reset(new x86::Activation(&record.param, &blobs, nullptr));
    } else {
      layer.reset(new simd::Activation(&record.param, &blobs, nullptr));
    }
  }
};

inline float applyReference(int32_t actType, float v, float param) {
  switch (actType) {
    case 1: return v > 0.f ? v : 0.f;
    case 2: return std::max(std::min(v, param), 0.f);
    case 6: return std::min(v, 0.f) * param + std::max(v, 0.f);
    default: return v;
  }
}

}  // namespace convtest
