// Faster forms of the hand-scheduled convolution kernels against the forms
// they replace, bit for bit: each kernel keeps its older form as the
// fallback, and for every shape, tail, stride and slice below the new form
// must write exactly the old form's floats (and nothing else). Outputs are
// exact-size buffers with a NaN canary tail, or slices of a wider tensor
// whose other channels hold a sentinel.
#include <cmath>
#include <cstring>
#include <limits>

#include "impl_x86/X86Conv.h"
#include "test_conv_support.h"

using namespace convtest;

namespace {

ConvShape shape3x3(int32_t inH, int32_t inW, int32_t inC, int32_t outC, int32_t sh = 1, int32_t pt = 1,
                   int32_t pb = 1, int32_t pr = 1) {
  return ConvShape{inH, inW, inC, outC, 3, 3, sh, 1, pt, pb, 1, pr, 1, 1};
}

// Where a run writes: an exact-size output (slice == 0) or channels
// [offset, offset + C_out) of a tensor of `slice` channels per pixel.
struct Target {
  int32_t slice = 0;
  int32_t offset = 0;
};

struct FormRun {
  bool ran = false;
  std::vector<float> buffer;  // the whole output buffer, canary or other channels included
  size_t count = 0;           // floats of the output proper (dense) or of the wider tensor
};

constexpr size_t kCanary = 16;

// Runs `kernel` on a fresh rig over `d`, with a ReLU follower when `relu`.
FormRun runForm(const ConvShape& s, const ConvData& d, bool relu, const Target& t, bool (*kernel)(core::Conv&)) {
  FormRun r;
  ConvRig rig(s, d);
  if (!rig.prepared) return r;
  std::unique_ptr<Follower> follower;
  if (relu) follower.reset(new Follower(rig.blobs, "y", "Relu", kActivationRelu));
  Tensor& y = rig.out();
  std::vector<float> inBuf(d.input);
  rig.blobs["x"].setFloatBuffer(inBuf.data(), true);
  Tensor parent;
  if (t.slice) {
    parent.n = 1;
    parent.h = y.h;
    parent.w = y.w;
    parent.c = t.slice;
    r.count = size_t(y.h) * y.w * t.slice;
    r.buffer.assign(r.count + kCanary, -12345.f);
    parent.setFloatBuffer(r.buffer.data(), true);
    y.viewOf = &parent;
    y.viewOffset = t.offset;
  } else {
    r.count = size_t(y.h) * y.w * y.c;
    r.buffer.assign(r.count + kCanary, std::numeric_limits<float>::quiet_NaN());
    y.setFloatBuffer(r.buffer.data(), true);
  }
  r.ran = kernel(*rig.layer);
  if (relu) {
    EXPECT_TRUE(follower->layer->fused) << describeShape(s);
  }
  y.viewOf = nullptr;
  rig.blobs["x"].setFloatBuffer(nullptr, true);
  y.setFloatBuffer(nullptr, true);
  return r;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares the two runs' buffers: the output floats bit for bit, and the
// floats past the output (dense: up to `spill` may be written by both, the
// rest is canary) or outside the slice untouched.
void expectSameWrites(const FormRun& got, const FormRun& want, size_t spill, const std::string& what) {
  ASSERT_TRUE(got.ran) << what;
  ASSERT_TRUE(want.ran) << what;
  ASSERT_EQ(got.buffer.size(), want.buffer.size()) << what;
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.count; ++i) {
    if (!sameBits(got.buffer[i], want.buffer[i]) && bad++ == 0) first = i;
  }
  EXPECT_EQ(bad, 0u) << what << ": first at " << first << " got " << got.buffer[first] << " want "
                     << want.buffer[first];
  for (size_t i = got.count + spill; i < got.buffer.size(); ++i) {
    EXPECT_TRUE(sameBits(got.buffer[i], want.buffer[i]) && sameBits(got.buffer[i], got.buffer.back()))
        << what << ": wrote past its output at " << i;
  }
}

// ------------------------------------------------------------ 3x3, 4-channel blocks: planes

struct PlanesCase {
  const char* kernel;  // the kernel the layer takes
  ConvShape s;
  Target t;
};

// A 3x3 layer: ConvShape with the kernel filled in.
ConvShape k3(int32_t inH, int32_t inW, int32_t inC, int32_t outC, int32_t sh, int32_t sw, int32_t pt, int32_t pb,
             int32_t pl, int32_t pr, int32_t dh, int32_t dw) {
  return ConvShape{inH, inW, inC, outC, 3, 3, sh, sw, pt, pb, pl, pr, dh, dw};
}

const char* const kOc4 = "x86_conv3x3_oc4";
const char* const kS2d2 = "x86_conv3x3_s2d2_oc4";
const char* const kGeneral = "x86_conv3x3_oc4_general";

const PlanesCase kPlanesCases[] = {
    // x86_conv3x3_oc4: the model's layers.
    {kOc4, shape3x3(56, 56, 4, 4), {}},
    {kOc4, shape3x3(56, 56, 4, 4), {12, 8}},
    {kOc4, shape3x3(112, 112, 4, 4), {}},
    {kOc4, shape3x3(56, 56, 8, 4), {}},
    {kOc4, shape3x3(28, 28, 4, 3), {}},
    {kOc4, shape3x3(28, 28, 4, 3), {92, 86}},
    {kOc4, shape3x3(28, 28, 3, 3), {}},
    {kOc4, shape3x3(14, 14, 8, 2), {}},
    {kOc4, shape3x3(14, 14, 8, 2), {110, 104}},
    {kOc4, shape3x3(14, 14, 2, 2), {}},
    // Rows of one group, of a group and a tail, of whole and partial steps.
    {kOc4, shape3x3(3, 8, 4, 4), {}},
    {kOc4, shape3x3(4, 9, 1, 2), {}},
    {kOc4, shape3x3(5, 15, 5, 3), {}},
    {kOc4, shape3x3(2, 17, 3, 4), {}},
    {kOc4, shape3x3(3, 23, 2, 2), {}},
    {kOc4, shape3x3(3, 25, 7, 3), {}},
    {kOc4, shape3x3(2, 31, 16, 2), {}},
    {kOc4, shape3x3(3, 33, 4, 4), {}},
    {kOc4, shape3x3(2, 41, 6, 3), {}},
    // One row, two rows, height stride 2, top and bottom pads 0, right pad 0.
    {kOc4, shape3x3(1, 20, 4, 4), {}},
    {kOc4, shape3x3(2, 12, 3, 2), {}},
    {kOc4, shape3x3(9, 19, 4, 3, 2), {}},
    {kOc4, shape3x3(7, 16, 4, 4, 1, 0, 0), {}},
    {kOc4, shape3x3(6, 18, 3, 2, 1, 1, 1, 0), {}},
    // Slices at the start, the middle and the end of a pixel.
    {kOc4, shape3x3(5, 21, 4, 4), {4, 0}},
    {kOc4, shape3x3(5, 21, 4, 2), {7, 0}},
    {kOc4, shape3x3(5, 21, 3, 3), {9, 4}},
    {kOc4, shape3x3(5, 21, 4, 4), {9, 5}},
    {kOc4, shape3x3(4, 13, 8, 2), {5, 3}},
    // x86_conv3x3_s2d2_oc4: the model's two, then other widths (even and
    // odd, right pads 1 and 2), channel counts, row strides and dilations
    // and slices.
    {kS2d2, k3(224, 224, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2), {}},
    {kS2d2, k3(112, 112, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2), {}},
    {kS2d2, k3(224, 224, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2), {12, 8}},
    {kS2d2, k3(9, 16, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2), {}},
    {kS2d2, k3(9, 17, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2), {}},
    {kS2d2, k3(7, 35, 5, 4, 1, 2, 1, 1, 2, 1, 1, 2), {}},
    {kS2d2, k3(11, 50, 2, 2, 3, 2, 0, 0, 2, 2, 3, 2), {}},
    {kS2d2, k3(6, 41, 4, 4, 2, 2, 2, 2, 2, 1, 2, 2), {}},
    {kS2d2, k3(6, 66, 1, 3, 1, 2, 1, 1, 2, 2, 1, 2), {}},
    {kS2d2, k3(5, 36, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2), {5, 1}},
    {kS2d2, k3(5, 36, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2), {7, 4}},
    // x86_conv3x3_oc4_general: the model's four, then strides 1 and 2 with
    // other pads and dilations, interiors of one group or little more, and
    // slices.
    {kGeneral, k3(224, 224, 3, 2, 2, 2, 3, 3, 3, 3, 3, 3), {}},
    {kGeneral, k3(112, 112, 4, 2, 2, 2, 3, 3, 3, 3, 3, 3), {}},
    {kGeneral, k3(56, 56, 8, 2, 1, 1, 2, 2, 2, 2, 2, 2), {}},
    {kGeneral, k3(28, 28, 16, 4, 1, 1, 2, 2, 2, 2, 2, 2), {}},
    {kGeneral, k3(224, 224, 3, 2, 2, 2, 3, 3, 3, 3, 3, 3), {12, 10}},
    {kGeneral, k3(56, 56, 8, 2, 1, 1, 2, 2, 2, 2, 2, 2), {16, 6}},
    {kGeneral, k3(9, 41, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1), {}},
    {kGeneral, k3(8, 33, 5, 4, 1, 2, 0, 2, 0, 3, 2, 1), {}},
    {kGeneral, k3(7, 50, 4, 2, 3, 2, 1, 1, 4, 1, 1, 4), {}},
    {kGeneral, k3(6, 20, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3), {}},
    {kGeneral, k3(6, 19, 2, 4, 2, 1, 1, 1, 0, 0, 1, 1), {}},
    {kGeneral, k3(5, 27, 6, 2, 1, 1, 2, 1, 2, 2, 1, 2), {5, 2}},
    {kGeneral, k3(5, 40, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3), {8, 5}},
};

bool (*olderForm(const std::string& kernel))(core::Conv&) {
  if (kernel == kS2d2) return x86::x86_conv3x3_s2d2_oc4_six_pixels;
  if (kernel == kGeneral) return x86::x86_conv3x3_oc4_general_six_pixels;
  return x86::x86_conv3x3_oc4_six_pixels;
}

bool (*currentForm(const std::string& kernel))(core::Conv&) {
  if (kernel == kS2d2) return x86::x86_conv3x3_s2d2_oc4;
  if (kernel == kGeneral) return x86::x86_conv3x3_oc4_general;
  return x86::x86_conv3x3_oc4;
}

TEST(X86ConvForms, PlanesGiveTheSixPixelBits) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  uint32_t seed = 3000;
  for (bool relu : {false, true}) {
    for (const PlanesCase& c : kPlanesCases) {
      const ConvData d = makeConvData(c.s, seed += 11);
      const std::string what = std::string(c.kernel) + " " + describeShape(c.s) + (relu ? " relu" : "") + " slice " +
                               std::to_string(c.t.slice) + "/" + std::to_string(c.t.offset);
      {
        ConvRig rig(c.s, d);
        ASSERT_TRUE(rig.prepared) << what;
        ASSERT_STREQ(rig.layer->handKernelName(), c.kernel) << what;
        EXPECT_TRUE(x86::handConvTakesPlanes(*rig.layer)) << what;
      }
      const FormRun got = runForm(c.s, d, relu, c.t, currentForm(c.kernel));
      const FormRun want = runForm(c.s, d, relu, c.t, olderForm(c.kernel));
      expectSameWrites(got, want, c.t.slice ? 0 : size_t(4 - c.s.outC), what);
    }
  }
}

// The zero columns of the planes stand for left-out taps only where adding
// input 0 times the weight changes no bit: not for a bias of -0 (whose sum
// stays -0 while the products are -0) nor for an infinite weight (0 x inf is
// NaN). Such layers keep the six-pixel form, in both kernels that read
// zero columns.
TEST(X86ConvForms, PlanesStandAsideForANegativeZeroBiasOrAnInfiniteWeight) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  struct Layer {
    const char* kernel;
    ConvShape s;
  };
  // In both, the first tap of a row's first pixel lies left of the input:
  // kernel column 0 (channel 0) of kernel row 1 in the first output row
  // (which has no kernel row 0), of kernel row 0 in the others.
  const Layer layers[] = {{kOc4, shape3x3(4, 16, 2, 3)}, {kS2d2, k3(4, 32, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2)}};
  for (const Layer& l : layers) {
    const ConvShape& s = l.s;
    auto firstTap = [&](int32_t oc, int32_t ky) { return (size_t(oc) * 3 + ky) * 3 * s.inC; };
    struct Case {
      const char* what;
      ConvData d;
    };
    // All-zero input, negative weights but positive ones on those taps, a
    // bias of -0: the sums of each row's first pixel stay -0 where the tap
    // is left out.
    ConvData negZero = makeConvData(s, 77);
    std::fill(negZero.input.begin(), negZero.input.end(), 0.f);
    for (float& w : negZero.weight) w = -std::fabs(w) - 0.125f;
    for (int32_t oc = 0; oc < s.outC; ++oc) {
      for (int32_t ky = 0; ky < 2; ++ky) negZero.weight[firstTap(oc, ky)] = 0.5f;
    }
    negZero.bias.assign(size_t(s.outC), -0.f);
    // An infinite weight on the tap the first pixel of each row but the
    // first leaves out.
    ConvData inf = makeConvData(s, 78);
    inf.weight[firstTap(0, 0)] = std::numeric_limits<float>::infinity();
    const Case cases[] = {{"bias -0", negZero}, {"infinite weight", inf}};
    for (const Case& c : cases) {
      const std::string what = std::string(l.kernel) + " " + c.what;
      {
        ConvRig rig(s, c.d);
        ASSERT_TRUE(rig.prepared);
        ASSERT_STREQ(rig.layer->handKernelName(), l.kernel);
        EXPECT_FALSE(x86::handConvTakesPlanes(*rig.layer)) << what;
      }
      const FormRun got = runForm(s, c.d, false, Target(), currentForm(l.kernel));
      const FormRun want = runForm(s, c.d, false, Target(), olderForm(l.kernel));
      expectSameWrites(got, want, 1, what);
      // What the guard is for: the six-pixel form's first output of the
      // second row is -0 (bias -0) or finite (infinite weight left out).
      const int32_t outW = convExtent(s.inW, s.pl, s.pr, 3, s.dw, s.sw);
      const float second = want.buffer[size_t(outW) * s.outC];
      if (c.d.bias[0] == 0.f) {
        EXPECT_TRUE(second == 0.f && std::signbit(second)) << what << ": " << second;
      } else {
        EXPECT_TRUE(std::isfinite(second)) << what << ": " << second;
      }
    }
  }
}

}  // namespace

// ------------------------------------------------------------ slices of the 1x1 kernels

// A 1x1 hand-scheduled kernel writing into a slice of a wider tensor: the
// slice's channels hold the dense output's values bit for bit, and the
// other channels are untouched, for whole blocks and for a last block that
// passes the slice's channels.
TEST(X86ConvForms, OneByOneKernelsWriteSlicesWithTheDenseBits) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  struct Case {
    const char* kernel;
    ConvShape s;
    Target t;
  } cases[] = {
      {"x86_conv1x1_oc32", shape3x3(7, 9, 13, 32), {48, 16}},
      {"x86_conv1x1_oc32", shape3x3(5, 5, 6, 27), {40, 3}},
      {"x86_conv1x1_oc24", shape3x3(4, 7, 9, 20), {30, 9}},
      {"x86_conv1x1_oc16", shape3x3(6, 5, 5, 12), {20, 5}},
      {"x86_conv1x1_oc16", shape3x3(3, 11, 7, 16), {17, 1}},
  };
  uint32_t seed = 7000;
  for (Case& c : cases) {
    c.s.kh = c.s.kw = 1;
    c.s.pt = c.s.pb = c.s.pl = c.s.pr = 0;
    for (bool relu : {false, true}) {
      const ConvData d = makeConvData(c.s, seed += 13);
      const std::string what = std::string(c.kernel) + " " + describeShape(c.s) + (relu ? " relu" : "");
      {
        ConvRig rig(c.s, d);
        ASSERT_TRUE(rig.prepared) << what;
        ASSERT_STREQ(rig.layer->handKernelName(), c.kernel) << what;
      }
      bool (*kernel)(core::Conv&) = c.s.outC > 24 ? x86::x86_conv1x1_oc32
                                    : c.s.outC > 16 ? x86::x86_conv1x1_oc24
                                                    : x86::x86_conv1x1_oc16;
      const FormRun dense = runForm(c.s, d, relu, Target(), kernel);
      const FormRun slice = runForm(c.s, d, relu, c.t, kernel);
      ASSERT_TRUE(dense.ran && slice.ran) << what;
      const size_t pixels = size_t(c.s.inH) * c.s.inW;
      size_t bad = 0;
      for (size_t p = 0; p < pixels; ++p) {
        for (int32_t k = 0; k < c.t.slice; ++k) {
          const float got = slice.buffer[p * c.t.slice + k];
          const bool inside = k >= c.t.offset && k < c.t.offset + c.s.outC;
          const float want = inside ? dense.buffer[p * c.s.outC + (k - c.t.offset)] : -12345.f;
          bad += !sameBits(got, want);
        }
      }
      EXPECT_EQ(bad, 0u) << what;
    }
  }
}
