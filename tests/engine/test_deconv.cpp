// Transposed-convolution paths against a scalar reference written from the
// definition (scatter form), against each other, path selection, fusion and
// guards.
#include "test_conv_support.h"

using namespace convtest;
using simd::DeconvPath;

namespace {

// The tables below fill this struct by position, height before width in each pair. hasBias comes
// last with a default, so a row that stops after the pads has a bias and only a trailing false
// removes it. A field inserted in the middle would shift the meaning of those rows.
struct DeconvShape {
  int32_t inH, inW, inC, outC;
  int32_t kh, kw, sh, sw;
  int32_t pt, pb, pl, pr;
  bool hasBias = true;
};

std::string describe(const DeconvShape& s) {
  char b[160];
  std::snprintf(b, sizeof b, "in %dx%dx%d out c %d k %dx%d s %dx%d pads t%d b%d l%d r%d", s.inH, s.inW, s.inC, s.outC,
                s.kh, s.kw, s.sh, s.sw, s.pt, s.pb, s.pl, s.pr);
  return b;
}

// The last input lands at (in - 1) * s, its kernel covers k cells from there, and the pads are cut
// off both ends. With in 6, s 2, k 5 and pads 1 and 2 this is 10 + 5 - 3 = 12. Large pads can make
// the result zero or negative, so free shapes must be checked first.
int32_t outExtent(int32_t in, int32_t s, int32_t k, int32_t pa, int32_t pb) { return (in - 1) * s + k - pa - pb; }

struct DeconvData {
  std::vector<float> input, weight, bias;  // weight W[ic][oc][ky][kx], which is also the stored order
};

DeconvData makeData(const DeconvShape& s, uint32_t seed) {
  DeconvData d;
  d.input = randomFloats(size_t(s.inH) * s.inW * s.inC, seed);
  d.weight = randomFloats(size_t(s.inC) * s.outC * s.kh * s.kw, seed + 1, -0.5f, 0.5f);
  d.bias = randomFloats(size_t(s.outC), seed + 2, -4.f, 4.f);
  return d;
}

// The layer is constructed with pointers to blobs and weights, which are declared before it and
// therefore destroyed after it. A path may rearrange the stored weight, so a rig that has run one
// path is not a neutral start for another.
struct DeconvRig {
  TensorMap blobs, weights;
  std::unique_ptr<x86::DeConv> layer;
  QuietEnv env;
  bool prepared = false;
  DeconvRig(const DeconvShape& s, const DeconvData& d) {
    addZeroBias(weights);
    fillTensor(weights["w"], s.inC, s.kh, s.kw, s.outC, kLayoutNCHW, d.weight);
    std::vector<std::string> names = {"w"};
    if (s.hasBias) addBias(weights, names, d.bias);  // outC values
    Record r("y", "ConvTranspose", {"x", "y"}, names);
    // The window words go width first, unlike DeconvShape, which puts height first. A swapped pair
    // would go unnoticed with square kernels, equal strides and equal pads; the 3x2 kernel with
    // stride 3x2 is a shape that exposes it.
    r.setWindowWords(s.kw, s.kh, s.pl, s.pr, s.pt, s.pb, s.sw, s.sh);
    fillTensor(blobs["x"], 1, s.inH, s.inW, s.inC, kLayoutNHWC, d.input);
    layer.reset(new x86::DeConv(&r.param, &blobs, &weights));
    prepared = layer->prepare(env);
  }
  Tensor& out() { return blobs["y"]; }
  std::vector<float> output() { return tensorValues(out()); }
};

// Every input pixel scatters into the outputs its taps reach.
std::vector<float> reference(const DeconvShape& s, const DeconvData& d) {
  const int32_t oh = outExtent(s.inH, s.sh, s.kh, s.pt, s.pb);
  const int32_t ow = outExtent(s.inW, s.sw, s.kw, s.pl, s.pr);
  std::vector<double> acc(size_t(oh) * ow * s.outC, 0.0);
  // The bias is laid down once per output before any scattering, because an output can get several
  // taps or none: with stride 3 and kernel 1, the two columns between neighbouring inputs receive
  // no tap and must hold just the bias.
  for (int32_t oy = 0; oy < oh; ++oy)
    for (int32_t ox = 0; ox < ow; ++ox)
      for (int32_t oc = 0; oc < s.outC; ++oc) acc[(size_t(oy) * ow + ox) * s.outC + oc] = s.hasBias ? d.bias[oc] : 0.0;
  for (int32_t iy = 0; iy < s.inH; ++iy)
    for (int32_t ix = 0; ix < s.inW; ++ix)
      for (int32_t ky = 0; ky < s.kh; ++ky)
        for (int32_t kx = 0; kx < s.kw; ++kx) {
          // Where this tap lands once the top and left pads are cut off. With stride 2 and pad 1,
          // input row 0 sends tap 0 to row -1, which is dropped, and tap 1 to row 0. Taps beyond
          // the far edge are dropped too, which is how the bottom and right pads take effect.
          const int32_t oy = iy * s.sh + ky - s.pt;
          const int32_t ox = ix * s.sw + kx - s.pl;
          if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
          for (int32_t ic = 0; ic < s.inC; ++ic)
            for (int32_t oc = 0; oc < s.outC; ++oc)
              acc[(size_t(oy) * ow + ox) * s.outC + oc] +=
                  double(d.input[(size_t(iy) * s.inW + ix) * s.inC + ic]) *
                  d.weight[((size_t(ic) * s.outC + oc) * s.kh + ky) * s.kw + kx];
        }
  return std::vector<float>(acc.begin(), acc.end());
}

const DeconvPath kPaths[] = {DeconvPath::General,   DeconvPath::Stride2,    DeconvPath::Stride2TwoOutputs,
                             DeconvPath::Scalar5x5, DeconvPath::ByInput5x5, DeconvPath::ByOutput5x5};

// Decides which comparison a path must pass: these have to reproduce the General path bit for bit,
// while the others may round differently and are held to a relative error of 2e-5 against the
// double-precision reference.
bool exactPath(DeconvPath p) {
  return p == DeconvPath::General || p == DeconvPath::Stride2 || p == DeconvPath::Scalar5x5;
}

// Fifteen fixed shapes come first, then random ones up to 70 in total. The generator has a fixed
// seed, so a failing shape comes back on the next run with the same standard library.
std::vector<DeconvShape> shapes() {
  std::vector<DeconvShape> v = {
      {28, 28, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0, false},  // the model's layers
      {14, 14, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0, false},
      {5, 7, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0},     // W_out 14: general path
      {3, 2, 3, 5, 5, 5, 2, 2, 0, 0, 0, 0},     // X <= A: every column through the border worker
      {6, 8, 8, 2, 3, 3, 2, 2, 1, 0, 1, 1},     // two outputs
      {6, 6, 12, 2, 4, 4, 2, 2, 1, 1, 1, 1},    // two outputs, even kernel
      {7, 5, 5, 8, 5, 5, 2, 2, 1, 2, 1, 2},     // 5x5, odd width: scalar
      {6, 6, 5, 8, 5, 5, 2, 2, 1, 2, 1, 2},     // 5x5 by output
      {6, 4, 12, 6, 5, 5, 2, 2, 1, 2, 1, 2},    // 5x5 by input
      {4, 6, 6, 6, 5, 5, 2, 2, 1, 2, 1, 2},     // 5x5, neither: stride-2 blocked
      {5, 8, 3, 7, 3, 3, 2, 2, 1, 1, 1, 1},     // 7 output channels: shifted last block
      {4, 6, 3, 3, 3, 3, 2, 2, 0, 0, 0, 0},     // 3 output channels: partial block
      {5, 5, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1},     // stride 1
      {4, 5, 3, 5, 3, 2, 3, 2, 0, 1, 1, 0},     // stride 3 x 2
      {6, 8, 4, 4, 5, 5, 2, 2, 1, 2, 1, 2, false},
  };
  std::mt19937 rng(17);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (v.size() < 70) {
    DeconvShape s{};
    s.kh = pick(1, 5);
    s.kw = pick(0, 2) == 0 ? pick(1, 5) : s.kh;
    s.sh = pick(1, 3);
    s.sw = pick(0, 3) == 0 ? pick(1, 3) : s.sh;
    if (pick(0, 1) == 0) s.sh = s.sw = 2;
    s.pt = pick(0, s.kh - 1);
    s.pb = pick(0, s.kh - 1);
    s.pl = pick(0, s.kw - 1);
    s.pr = pick(0, s.kw - 1);
    s.inH = pick(1, 8);
    s.inW = pick(1, 9);
    s.inC = pick(0, 2) == 0 ? 4 * pick(1, 3) : pick(1, 9);
    s.outC = pick(0, 3) == 0 ? 2 : pick(1, 13);
    s.hasBias = pick(0, 3) != 0;
    // Pads can consume the whole output: a single input with kernel 2 and pads 1 and 1 gives 0 + 2
    // - 2 = 0. Such draws are discarded and do not count towards the 70.
    if (outExtent(s.inH, s.sh, s.kh, s.pt, s.pb) < 1 || outExtent(s.inW, s.sw, s.kw, s.pl, s.pr) < 1) continue;
    v.push_back(s);
  }
  return v;
}

// Runs one named path on a fresh rig, bypassing the layer's own selection. The output is returned
// whether or not the path accepted the layer, so the values mean something only when ok is true.
std::vector<float> runPath(const DeconvShape& s, const DeconvData& d, DeconvPath p, bool* ok) {
  DeconvRig rig(s, d);
  EXPECT_TRUE(rig.prepared) << describe(s);
  *ok = rig.layer->runPath(p);
  return rig.output();
}

}  // namespace

TEST(DeconvPaths, EveryPathMatchesTheReferenceAndTheGeneralPath) {
  const std::vector<DeconvShape> all = shapes();
  for (size_t i = 0; i < all.size(); ++i) {
    const DeconvShape& s = all[i];
    const DeconvData d = makeData(s, 100 + uint32_t(i));
    const std::vector<float> ref = reference(s, d);
    bool ok = false;
    const std::vector<float> general = runPath(s, d, DeconvPath::General, &ok);
    ASSERT_TRUE(ok) << describe(s);
    // General is measured against the reference first because it then serves as the yardstick for
    // the exact paths below. ASSERT ends the test here, since a comparison with a wrong yardstick
    // would tell nothing.
    ASSERT_LT(maxRelativeError(general, ref), 2e-5) << describe(s);
    for (DeconvPath p : kPaths) {
      // Every path runs on every shape, including ones the selection would not give it, such as a
      // 5x5 path on a 2x2 kernel. It must still return true and deliver the right values.
      const std::vector<float> got = runPath(s, d, p, &ok);
      ASSERT_TRUE(ok) << simd::deconvPathName(p) << " " << describe(s);
      if (exactPath(p)) {
        EXPECT_TRUE(bitEqual(got, general)) << simd::deconvPathName(p) << " " << describe(s);
      } else {
        EXPECT_LT(maxRelativeError(got, ref), 2e-5) << simd::deconvPathName(p) << " " << describe(s);
      }
    }
  }
}

TEST(DeconvPaths, ModelLayerPlacesEachInputPixelOnATwoByTwoBlock) {
  // Kernel and stride are both 2 with no pads, so the blocks neither overlap nor leave gaps, and
  // (56 - 1) * 2 + 2 = 112. Without a bias each output is one tap summed over the 8 input
  // channels, which allows an exact comparison.
  const DeconvShape s{56, 56, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0, false};
  const DeconvData d = makeData(s, 7);
  for (const Route& route : routes()) {
    CpuRoute cpu(route.hidden);
    DeconvRig rig(s, d);
    ASSERT_TRUE(rig.prepared);
    ASSERT_EQ(rig.out().h, 112);
    ASSERT_EQ(rig.out().w, 112);
    ASSERT_EQ(rig.out().c, 4);
    EXPECT_EQ(rig.layer->pathForLayer(), DeconvPath::Stride2);
    ASSERT_TRUE(rig.layer->forward(rig.env));
    const std::vector<float> out = rig.output();
    for (int32_t i = 0; i < 56; i += 5)
      for (int32_t j = 0; j < 56; j += 3)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            for (int oc = 0; oc < 4; ++oc) {
              float sum = 0.f;  // one tap per output: the same single-precision sum
              for (int ic = 0; ic < 8; ++ic)
                sum += d.input[(size_t(i) * 56 + j) * 8 + ic] * d.weight[((size_t(ic) * 4 + oc) * 2 + a) * 2 + b];
              ASSERT_EQ(out[((size_t(2 * i + a) * 112) + 2 * j + b) * 4 + oc], sum) << route.name;
            }
  }
}

TEST(DeconvSelection, PathsFollowKernelStrideAndChannels) {
  const struct {
    const char* what;
    DeconvShape shape;
    DeconvPath path;
  } cases[] = {
      {"2x2 stride 2, output width 56", {28, 28, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::Stride2},
      {"2x2 stride 2, output width 14", {7, 7, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::General},
      {"two outputs", {6, 8, 8, 2, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::Stride2TwoOutputs},
      {"two outputs, 6 input channels", {6, 8, 6, 2, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::Stride2},
      {"5x5, odd width", {5, 7, 4, 8, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::Scalar5x5},
      {"5x5, 8 outputs", {6, 6, 3, 8, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::ByOutput5x5},
      {"5x5, 6 outputs, 12 inputs", {6, 6, 12, 6, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::ByInput5x5},
      {"5x5, 6 outputs, 6 inputs", {6, 6, 6, 6, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::Stride2},
      {"stride 1", {6, 6, 4, 4, 2, 2, 1, 1, 0, 0, 0, 0}, DeconvPath::General},
  };
  for (const auto& c : cases) {
    DeconvRig rig(c.shape, makeData(c.shape, 1));
    ASSERT_TRUE(rig.prepared) << c.what;
    EXPECT_EQ(rig.layer->pathForLayer(), c.path) << c.what;
    for (const Route& route : routes()) {
      CpuRoute cpu(route.hidden);
      DeconvRig run(c.shape, makeData(c.shape, 1));
      ASSERT_TRUE(run.layer->forward(run.env)) << c.what;
      EXPECT_LT(maxRelativeError(run.output(), reference(c.shape, makeData(c.shape, 1))), 2e-5) << c.what;
    }
  }
}

TEST(DeconvFusion, OnlyTheFiveByFiveByOutputPathFuses) {
  const struct {
    DeconvShape shape;
    DeconvPath path;
  } cases[] = {
      {{6, 6, 3, 8, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::ByOutput5x5},
      {{6, 6, 12, 6, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::ByInput5x5},
      {{5, 7, 4, 8, 5, 5, 2, 2, 1, 2, 1, 2}, DeconvPath::Scalar5x5},
      {{28, 28, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::Stride2},
      {{6, 8, 8, 2, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::Stride2TwoOutputs},
      {{7, 7, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0}, DeconvPath::General},
  };
  const struct {
    const char* type;
    int32_t act;
    float param;
    bool fusable;
  } acts[] = {{"Relu", 1, 0.f, true}, {"LeakyRelu", 6, 0.2f, true}, {"Activation", 2, 0.5f, true},
              {"Sigmoid", 5, 0.f, false}};
  for (const auto& c : cases) {
    const DeconvData d = makeData(c.shape, 3);
    bool ok = false;
    // The output without a follower. Where the activation is not fused the layer must leave
    // exactly these values, since the activation is still to be applied by its own layer and would
    // otherwise act twice.
    const std::vector<float> plain = runPath(c.shape, d, c.path, &ok);
    for (const auto& a : acts) {
      DeconvRig rig(c.shape, d);
      Follower f(rig.blobs, "y", a.type, a.act, a.param);
      ASSERT_EQ(rig.layer->pathForLayer(), c.path);
      ASSERT_TRUE(rig.layer->forward(rig.env));
      const bool fused = a.fusable && c.path == DeconvPath::ByOutput5x5;
      EXPECT_EQ(f.layer->fused, fused) << simd::deconvPathName(c.path) << " " << a.type;
      const std::vector<float> got = rig.output();
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], fused ? applyReference(a.act, plain[i], a.param) : plain[i]) << a.type << " " << i;
    }
  }
}

TEST(DeconvGuards, BrokenLayersAreRefusedWithoutWriting) {
  const DeconvShape s{6, 8, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0};
  const DeconvData d = makeData(s, 9);
  struct Case {
    const char* what;
    void (*breakIt)(DeconvRig&);
  } cases[] = {
      {"stride 0", [](DeconvRig& r) { r.layer->strideW = 0; }},
      {"no weight", [](DeconvRig& r) { r.layer->weight = nullptr; }},
      {"weight for other input channels", [](DeconvRig& r) { r.weights["w"].n = 3; }},
      {"weight for other output channels", [](DeconvRig& r) { r.weights["w"].c = 5; }},
      {"no output", [](DeconvRig& r) { r.layer->outputs.clear(); }},
      {"in place", [](DeconvRig& r) { r.layer->outputs[0] = r.layer->inputs[0]; }},
  };
  for (const auto& c : cases) {
    for (DeconvPath p : kPaths) {
      DeconvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      float* out = rig.out().data(kLayoutNHWC);
      const size_t n = size_t(rig.out().h) * rig.out().w * rig.out().c;
      for (size_t i = 0; i < n; ++i) out[i] = 5.f;
      // The layer is broken after a successful prepare, so the path itself has to notice. The
      // output pointer was fetched earlier and stays usable when the layer's output list is
      // cleared or redirected, because the tensor belongs to the rig.
      c.breakIt(rig);
      EXPECT_FALSE(rig.layer->runPath(p)) << c.what << " " << simd::deconvPathName(p);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 5.f) << c.what << " " << simd::deconvPathName(p);
    }
  }
  // A weight packed for one path is not read in another order.
  DeconvRig rig(s, d);
  // The stride-2 run packs the weight. After that the general path must refuse it, while a second
  // stride-2 run must accept the packed weight as it is and still give the right result.
  ASSERT_TRUE(rig.layer->forwardStride2());
  EXPECT_EQ(rig.weights["w"].n, 4);  // repacked over output channels
  EXPECT_FALSE(rig.layer->forwardGeneral());
  ASSERT_TRUE(rig.layer->forwardStride2());
  EXPECT_LT(maxRelativeError(rig.output(), reference(s, d)), 2e-5);
}

TEST(DeconvGuards, FiveByFivePathsWithOtherHeightFieldsUseTheGeneralPath) {
  // Width fields select a 5x5 path; the height fields (stride 1, pad 0)
  // do not fit its row walk.
  const DeconvShape s{5, 6, 4, 8, 5, 5, 1, 2, 0, 0, 1, 2};
  const DeconvData d = makeData(s, 13);
  for (DeconvPath p : {DeconvPath::Scalar5x5, DeconvPath::ByInput5x5, DeconvPath::ByOutput5x5}) {
    bool ok = false;
    // The output is (5 - 1) * 1 + 5 = 9 rows by (6 - 1) * 2 + 5 - 3 = 12 columns. The call must
    // succeed with correct values, not refuse as it would for a broken layer.
    const std::vector<float> got = runPath(s, d, p, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LT(maxRelativeError(got, reference(s, d)), 2e-5) << simd::deconvPathName(p);
  }
}
