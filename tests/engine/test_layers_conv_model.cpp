// The convolution-type layers inside the compiled-in network: blob shapes at
// 224 x 224, and every Conv, ConvTranspose and pooling layer of a real run
// recomputed from its own input by the general path (bit for bit, apart from
// the one-output interior), on every processor route.
#include <cmath>

#include "Half.h"
#include "test_conv_support.h"

using namespace convtest;

namespace {

Net* quietNet() {
  ::testing::internal::CaptureStdout();
  Net* net = createNet(0, 0);
  ::testing::internal::GetCapturedStdout();
  return net;
}

std::vector<uint8_t> picture(int w, int h) {
  std::vector<uint8_t> px(size_t(3) * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) px[3 * (size_t(y) * w + x) + k] = uint8_t((x * (k + 2) + y * (5 - k) + (x ^ y)) & 255);
  return px;
}

// A fresh copy of a compiled-in weight in its stored layout 1, from the
// borrowed half-precision values (the Net's float copy has been repacked).
void copyWeight(const Tensor& from, Tensor& to) {
  const size_t count = size_t(from.n) * from.h * from.w * from.c;
  ASSERT_NE(from.halfData, nullptr) << from.name;
  std::vector<float> v(count);
  halfToFloat(from.halfData, v.data(), count);
  const bool swapped = from.layoutVariant;  // a transposed-convolution weight repacked over outputs
  fillTensor(to, swapped ? from.c : from.n, from.h, from.w, swapped ? from.n : from.c, kLayoutNCHW, v);
}

// Element i (channels fastest) of a blob, also of one that is a slice of a
// concatenation's channels (pixels stride() floats apart).
float valueAt(const Tensor& t, size_t i) {
  const size_t c = static_cast<size_t>(t.c);
  return t.floatData[(i / c) * static_cast<size_t>(t.stride()) + i % c];
}

void copyBlob(const Tensor& from, Tensor& to) {
  const size_t count = size_t(from.h) * from.w * from.c;
  ASSERT_NE(from.floatData, nullptr) << from.name;
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = valueAt(from, i);
  fillTensor(to, 1, from.h, from.w, from.c, kLayoutNHWC, v);
}

void setWindowWords(Record& r, int32_t kw, int32_t kh, int32_t pl, int32_t pr, int32_t pt, int32_t pb, int32_t sw,
                    int32_t sh, int32_t dw, int32_t dh) {
  r.setInt(16, kw);
  r.setInt(20, kh);
  r.setInt(24, pl);
  r.setInt(28, pr);
  r.setInt(32, pt);
  r.setInt(36, pb);
  r.setInt(40, sw);
  r.setInt(44, sh);
  r.setInt(48, dw);
  r.setInt(52, dh);
}

// What the net's output blob must hold: the general result, passed through
// the in-place ReLU when one follows; false for layers whose output a
// Sigmoid has overwritten.
bool expectedAfterFollower(const Layer& layer, std::vector<float>* values) {
  if (layer.inPlaceFollowers.empty()) return true;
  const auto* act = dynamic_cast<const core::Activation*>(layer.inPlaceFollowers[0]);
  if (!act || act->activationType != kActivationRelu) return false;
  for (float& v : *values) v = v > 0.f ? v : 0.f;
  return true;
}

struct Counts {
  int conv = 0, hand = 0, oneOutput = 0, fusedRelu = 0, unfusedRelu = 0, deconv = 0, pool = 0, skipped = 0;
};

void checkConv(Net& net, simd::Conv& layer, Counts* counts) {
  QuietEnv env;
  const simd::ConvKernel kernel = layer.chosenKernel(env);
  auto* x86layer = dynamic_cast<x86::Conv*>(&layer);
  const char* hand = x86layer ? x86layer->handKernelName() : nullptr;
  const std::string kernelName = hand ? hand : simd::convKernelName(kernel);
  TensorMap blobs, weights;
  addZeroBias(weights);
  copyWeight(*layer.weight, weights["w"]);
  std::vector<std::string> names = {"w"};
  if (layer.bias && layer.bias->name != kZeroBiasName) {
    Tensor& b = weights["b"];
    const float* src = layer.bias->data(kLayoutNHWC);
    fillTensor(b, 1, 1, 1, layer.bias->c, kLayoutNHWC, std::vector<float>(src, src + layer.bias->c));
    names.push_back("b");
  }
  // A convolution that gates its input rows itself (its MMA is skipped):
  // the MMA's own loop gives the values it read.
  if (x86layer && x86layer->gate) {
    EXPECT_TRUE(x86layer->gate->fused) << layer.name;
    ASSERT_TRUE(x86layer->gate->compute()) << layer.name;
  }
  copyBlob(*layer.inputs[0], blobs["x"]);
  Record r("y", "Conv", {"x", "y"}, names);
  setWindowWords(r, layer.kernelW, layer.kernelH, layer.padLeft, layer.padRight, layer.padTop, layer.padBottom,
                 layer.strideW, layer.strideH, layer.dilationW, layer.dilationH);
  x86::Conv fresh(&r.param, &blobs, &weights);
  ASSERT_TRUE(fresh.prepare(env)) << layer.name;
  ASSERT_TRUE(fresh.forwardGeneral()) << layer.name;
  const Tensor& y = blobs["y"];
  const Tensor& got = *layer.outputs[0];
  ASSERT_EQ(got.h, y.h) << layer.name;
  ASSERT_EQ(got.w, y.w) << layer.name;
  ASSERT_EQ(got.c, y.c) << layer.name;
  std::vector<float> want(y.floatData, y.floatData + size_t(y.h) * y.w * y.c);
  if (!layer.inPlaceFollowers.empty()) {
    const auto* act = dynamic_cast<const core::Activation*>(layer.inPlaceFollowers[0]);
    if (act && act->activationType == kActivationRelu) {
      const bool fusing = hand || (kernel != simd::ConvKernel::General && kernel != simd::ConvKernel::OneOutput);
      EXPECT_EQ(layer.inPlaceFollowers[0]->fused, fusing) << layer.name << " " << kernelName;
      ++(fusing ? counts->fusedRelu : counts->unfusedRelu);
    }
  }
  if (!expectedAfterFollower(layer, &want)) {
    ++counts->skipped;
    return;
  }
  ++counts->conv;
  if (hand) ++counts->hand;
  for (size_t i = 0; i < want.size(); ++i) {
    if (hand) {
      // Fused multiply-adds: the last bits differ from the reference order.
      ASSERT_NEAR(valueAt(got, i), want[i], 2e-5f * std::max(1.f, std::fabs(want[i])))
          << layer.name << " " << kernelName << " " << i;
    } else if (kernel == simd::ConvKernel::OneOutput) {
      ASSERT_NEAR(valueAt(got, i), want[i], 1e-5f * std::max(1.f, std::fabs(want[i]))) << layer.name << " " << i;
    } else {
      ASSERT_EQ(valueAt(got, i), want[i]) << layer.name << " " << simd::convKernelName(kernel) << " " << i;
    }
  }
  if (kernel == simd::ConvKernel::OneOutput) ++counts->oneOutput;
}

void checkDeconv(simd::DeConv& layer, Counts* counts) {
  QuietEnv env;
  TensorMap blobs, weights;
  addZeroBias(weights);
  copyWeight(*layer.weight, weights["w"]);
  copyBlob(*layer.inputs[0], blobs["x"]);
  Record r("y", "ConvTranspose", {"x", "y"}, {"w"});
  setWindowWords(r, layer.kernelW, layer.kernelH, layer.padLeft, layer.padRight, layer.padTop, layer.padBottom,
                 layer.strideW, layer.strideH, 1, 1);
  x86::DeConv fresh(&r.param, &blobs, &weights);
  ASSERT_TRUE(fresh.prepare(env));
  ASSERT_TRUE(fresh.forwardGeneral());
  const Tensor* yp = &blobs["y"];
  const Tensor* gotp = layer.outputs[0];
  // A layer that applied its only reader's batch normalisation (and that
  // layer's ReLU) while storing wrote the normalisation's output instead
  // of its own: compare that with the general path, the normalisation and
  // the ReLU run one after the other.
  simd::Batchnorm* bn = layer.foldedNorm ? layer.foldableNorm() : nullptr;
  std::unique_ptr<Record> br;
  std::unique_ptr<simd::Batchnorm> freshBn;
  if (bn) {
    copyWeight(*bn->weight, weights["g"]);
    copyWeight(*bn->bias, weights["beta"]);
    copyWeight(*bn->runningMean, weights["mean"]);
    copyWeight(*bn->runningVar, weights["var"]);
    br.reset(new Record("z", "BatchNormalization", {"y", "z"}, {"g", "beta", "mean", "var"}));
    br->setFloat(80, bn->epsilon);
    freshBn.reset(new simd::Batchnorm(&br->param, &blobs, &weights));
    ASSERT_TRUE(freshBn->prepare(env));
    ASSERT_TRUE(freshBn->compute());
    ASSERT_TRUE(bn->fused) << layer.name;
    ASSERT_EQ(bn->inPlaceFollowers.size(), 1u) << layer.name;
    ASSERT_TRUE(bn->inPlaceFollowers[0]->fused) << layer.name;
    Tensor& z = blobs["z"];
    for (size_t i = 0; i < size_t(z.h) * z.w * z.c; ++i) z.floatData[i] = applyReference(1, z.floatData[i], 0.f);
    yp = &z;
    gotp = bn->outputs[0];
  }
  const Tensor& y = *yp;
  const Tensor& got = *gotp;
  ASSERT_EQ(got.h, y.h);
  ASSERT_EQ(got.w, y.w);
  ASSERT_EQ(got.c, y.c);
  for (size_t i = 0; i < size_t(y.h) * y.w * y.c; ++i) ASSERT_EQ(valueAt(got, i), y.floatData[i]) << layer.name;
  ++counts->deconv;
}

void checkPool(simd::Pooling& layer, Counts* counts) {
  QuietEnv env;
  TensorMap blobs;
  copyBlob(*layer.inputs[0], blobs["x"]);
  Record r("y", layer.type, {"x", "y"}, {});
  setWindowWords(r, layer.kernelW, layer.kernelH, layer.padLeft, layer.padRight, layer.padTop, layer.padBottom,
                 layer.strideW, layer.strideH, layer.dilationW, layer.dilationH);
  simd::Pooling fresh(&r.param, &blobs, nullptr);
  ASSERT_TRUE(fresh.prepare(env));
  ASSERT_TRUE(fresh.poolScalar(fresh.isAverage()));
  const Tensor& y = blobs["y"];
  const Tensor& got = *layer.outputs[0];
  ASSERT_EQ(got.c, y.c);
  for (size_t i = 0; i < size_t(y.h) * y.w * y.c; ++i) ASSERT_EQ(valueAt(got, i), y.floatData[i]) << layer.name;
  ++counts->pool;
}

}  // namespace

TEST(ConvLayersInModel, BlobShapesAt224) {
  Net* net = quietNet();
  ASSERT_NE(net, nullptr);
  const auto px = picture(224, 224);
  std::vector<uint8_t> mask(224 * 224);
  EXPECT_EQ(net->inferMask(px.data(), mask.data(), 224, 224), 0);
  const struct {
    const char* blob;
    int32_t h, w, c;
  } expected[] = {{"613", 112, 112, 12}, {"682", 56, 56, 32}, {"760", 28, 28, 104}, {"862", 14, 14, 128},
                  {"mask", 224, 224, 1}, {"937", 112, 112, 4}, {"957", 224, 224, 4}};
  for (const auto& e : expected) {
    ASSERT_EQ(net->blobs.count(e.blob), 1u) << e.blob;
    const Tensor& t = net->blobs[e.blob];
    EXPECT_EQ(t.n, 1) << e.blob;
    EXPECT_EQ(t.h, e.h) << e.blob;
    EXPECT_EQ(t.w, e.w) << e.blob;
    EXPECT_EQ(t.c, e.c) << e.blob;
  }
  // The work estimate covers the convolutions: the first layer alone is
  // 8 * 3 * 3 * 3 * 112 * 112 * 2 operations.
  EXPECT_GT(net->flops, int64_t(8) * 27 * 112 * 112 * 2);
  destroyNet(net);
}

TEST(ConvLayersInModel, EveryLayerEqualsItsGeneralPathOnEveryRoute) {
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    Net* net = quietNet();
    ASSERT_NE(net, nullptr);
    const auto px = picture(64, 48);
    std::vector<uint8_t> mask(64 * 48);
    EXPECT_EQ(net->inferMask(px.data(), mask.data(), 64, 48), 0) << route.name;
    Counts counts;
    for (Layer* l : net->layers) {
      if (auto* conv = dynamic_cast<simd::Conv*>(l)) {
        checkConv(*net, *conv, &counts);
      } else if (auto* deconv = dynamic_cast<simd::DeConv*>(l)) {
        checkDeconv(*deconv, &counts);
      } else if (auto* pool = dynamic_cast<simd::Pooling*>(l)) {
        checkPool(*pool, &counts);
      }
      if (HasFatalFailure()) break;
    }
    // 106 convolutions: 11 are overwritten in place by a Sigmoid. 87 ReLUs
    // follow a convolution; on the SSE kernels 5 of them run by themselves:
    // 4 after the dilated two-channel layers (general kernel) and 1 after
    // the head gate's 16 -> 1 layer (one-output kernel). With AVX and FMA
    // the hand-scheduled kernels take the dilated two-channel layers and
    // fuse their ReLU.
    EXPECT_EQ(counts.conv + counts.skipped, 106) << route.name;
    EXPECT_EQ(counts.skipped, 11) << route.name;
    EXPECT_EQ(counts.fusedRelu + counts.unfusedRelu, 87) << route.name;
    EXPECT_EQ(counts.unfusedRelu, route.avxTable ? 1 : 5) << route.name;
    if (route.avxTable) {
      EXPECT_GT(counts.hand, 0) << route.name;
    } else {
      EXPECT_EQ(counts.hand, 0) << route.name;
    }
    EXPECT_EQ(counts.deconv, 2) << route.name;
    EXPECT_EQ(counts.pool, 9) << route.name;
    destroyNet(net);
  }
}
