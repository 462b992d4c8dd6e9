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

// ------------------------------------------------------------ x86_conv3x3_oc4: planes

struct PlanesCase {
  ConvShape s;
  Target t;
};

const PlanesCase kPlanesCases[] = {
    // The model's layers.
    {shape3x3(56, 56, 4, 4), {}},
    {shape3x3(56, 56, 4, 4), {12, 8}},
    {shape3x3(112, 112, 4, 4), {}},
    {shape3x3(56, 56, 8, 4), {}},
    {shape3x3(28, 28, 4, 3), {}},
    {shape3x3(28, 28, 4, 3), {92, 86}},
    {shape3x3(28, 28, 3, 3), {}},
    {shape3x3(14, 14, 8, 2), {}},
    {shape3x3(14, 14, 8, 2), {110, 104}},
    {shape3x3(14, 14, 2, 2), {}},
    // Rows of one group, of a group and a tail, of whole and partial steps.
    {shape3x3(3, 8, 4, 4), {}},
    {shape3x3(4, 9, 1, 2), {}},
    {shape3x3(5, 15, 5, 3), {}},
    {shape3x3(2, 17, 3, 4), {}},
    {shape3x3(3, 23, 2, 2), {}},
    {shape3x3(3, 25, 7, 3), {}},
    {shape3x3(2, 31, 16, 2), {}},
    {shape3x3(3, 33, 4, 4), {}},
    {shape3x3(2, 41, 6, 3), {}},
    // One row, two rows, height stride 2, top and bottom pads 0, right pad 0.
    {shape3x3(1, 20, 4, 4), {}},
    {shape3x3(2, 12, 3, 2), {}},
    {shape3x3(9, 19, 4, 3, 2), {}},
    {shape3x3(7, 16, 4, 4, 1, 0, 0), {}},
    {shape3x3(6, 18, 3, 2, 1, 1, 1, 0), {}},
    // Slices at the start, the middle and the end of a pixel.
    {shape3x3(5, 21, 4, 4), {4, 0}},
    {shape3x3(5, 21, 4, 2), {7, 0}},
    {shape3x3(5, 21, 3, 3), {9, 4}},
    {shape3x3(5, 21, 4, 4), {9, 5}},
    {shape3x3(4, 13, 8, 2), {5, 3}},
};

TEST(X86ConvForms, PlanesGiveTheSixPixelBits) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  uint32_t seed = 3000;
  for (bool relu : {false, true}) {
    for (const PlanesCase& c : kPlanesCases) {
      const ConvData d = makeConvData(c.s, seed += 11);
      const std::string what =
          describeShape(c.s) + (relu ? " relu" : "") + " slice " + std::to_string(c.t.slice) + "/" +
          std::to_string(c.t.offset);
      {
        ConvRig rig(c.s, d);
        ASSERT_TRUE(rig.prepared) << what;
        ASSERT_STREQ(rig.layer->handKernelName(), "x86_conv3x3_oc4") << what;
        EXPECT_TRUE(x86::x86_conv3x3_oc4_takes_planes(*rig.layer)) << what;
      }
      const FormRun got = runForm(c.s, d, relu, c.t, x86::x86_conv3x3_oc4);
      const FormRun want = runForm(c.s, d, relu, c.t, x86::x86_conv3x3_oc4_six_pixels);
      expectSameWrites(got, want, c.t.slice ? 0 : size_t(4 - c.s.outC), what);
    }
  }
}

// The zero columns of the planes stand for left-out taps only where adding
// input 0 times the weight changes no bit: not for a bias of -0 (whose sum
// stays -0 while the products are -0) nor for an infinite weight (0 x inf is
// NaN). Such layers keep the six-pixel form.
TEST(X86ConvForms, PlanesStandAsideForANegativeZeroBiasOrAnInfiniteWeight) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  const ConvShape s = shape3x3(4, 16, 2, 3);
  struct Case {
    const char* what;
    ConvData d;
  };
  // All-zero input, negative weights but positive ones on the first tap of
  // a row's first pixel (column 0, channel 0 of kernel rows 0 and 1: the
  // first row has no kernel row 0), a bias of -0: the sums of each row's
  // first pixel stay -0 where that tap is left out.
  ConvData negZero = makeConvData(s, 77);
  std::fill(negZero.input.begin(), negZero.input.end(), 0.f);
  for (float& w : negZero.weight) w = -std::fabs(w) - 0.125f;
  for (int32_t oc = 0; oc < s.outC; ++oc) {
    for (int32_t ky = 0; ky < 2; ++ky) negZero.weight[(size_t(oc) * 3 + ky) * 3 * s.inC] = 0.5f;
  }
  negZero.bias.assign(size_t(s.outC), -0.f);
  // An infinite weight on the tap the first pixel of each row leaves out.
  ConvData inf = makeConvData(s, 78);
  inf.weight[(size_t(1) * 3 + 0) * s.inC] = std::numeric_limits<float>::infinity();
  const Case cases[] = {{"bias -0", negZero}, {"infinite weight", inf}};
  for (const Case& c : cases) {
    {
      ConvRig rig(s, c.d);
      ASSERT_TRUE(rig.prepared);
      EXPECT_FALSE(x86::x86_conv3x3_oc4_takes_planes(*rig.layer)) << c.what;
    }
    const FormRun got = runForm(s, c.d, false, Target(), x86::x86_conv3x3_oc4);
    const FormRun want = runForm(s, c.d, false, Target(), x86::x86_conv3x3_oc4_six_pixels);
    expectSameWrites(got, want, 1, c.what);
    // The case shows what the guard is for: the six-pixel form's first
    // output is -0 (bias -0) or finite (infinite weight left out).
    const float first = want.buffer[0];
    if (c.d.bias[0] == 0.f) {
      EXPECT_TRUE(first == 0.f && std::signbit(first)) << c.what << ": " << first;
    } else {
      EXPECT_TRUE(std::isfinite(first)) << c.what << ": " << first;
    }
  }
}

}  // namespace
