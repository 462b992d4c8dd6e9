// The hand-scheduled AVX+FMA convolution kernels: the dispatcher's choices
// (the rules and every kernel's own assumptions), each kernel against a
// double-precision reference and, bit for bit, against a scalar replay of
// its order of additions (fused multiply-add in the interiors, multiply then
// add in the column workers), over tables of shapes that include the
// model's. Output buffers are exact-size with a canary tail and inputs
// exact-size, so a write or read past them shows (and AddressSanitizer sees
// the reads).
#include <cmath>
#include <cstdio>
#include <limits>

#include "impl_x86/X86Conv.h"
#include "test_conv_support.h"

using namespace convtest;
using x86::HandConvKernel;

namespace {

// Builds a square kernel with the same stride, pad and dilation both ways. Uneven cases spell out
// ConvShape directly: kernel, stride and dilation are given height before width, and the two
// vertical pads come before the two horizontal ones.
ConvShape shape(int32_t inH, int32_t inW, int32_t inC, int32_t outC, int32_t k, int32_t stride, int32_t pad,
                int32_t dil = 1) {
  return ConvShape{inH, inW, inC, outC, k, k, stride, stride, pad, pad, pad, pad, dil, dil};
}

// Returns the name the layer chose while being prepared. A layer that failed to prepare gets its
// own word, so a broken setup can't pass for a layer that declined each kernel.
std::string kernelOf(const ConvShape& s) {
  const ConvData d = makeConvData(s, 1);
  ConvRig rig(s, d);
  if (!rig.prepared) return "unprepared";
  const char* n = rig.layer->handKernelName();
  return n ? n : "none";
}

// ------------------------------------------------------------ selection

struct SelectionCase {
  const char* what;
  ConvShape s;
  const char* kernel;
};

TEST(X86ConvSelect, PicksTheKernelOfEachRuleAndDeclinesWhatNoKernelAssumes) {
  // Without these features the layers decline the hand-written kernels, so the names in the table
  // hold only on a processor that has them.
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  // Several rows sit on both sides of a limit: 5 and 6 pixels for oc4, 2 and 3 for oc24, 47 and 48
  // for the 3->1 kernel. The limit applies to the output row, not the input: in "s2d2 row of 5"
  // the input is 10 wide, pads add 4, the dilated kernel spans 5, and (10 + 4 - 5) / 2 + 1 = 5.
  const SelectionCase cases[] = {
      // The model's layers (224 x 224 input).
      {"dense 3x3 4->4 @56", shape(56, 56, 4, 4, 3, 1, 1), "x86_conv3x3_oc4"},
      {"dense 3x3 4->3 @28", shape(28, 28, 4, 3, 3, 1, 1), "x86_conv3x3_oc4"},
      {"dense 3x3 8->2 @14", shape(14, 14, 8, 2, 3, 1, 1), "x86_conv3x3_oc4"},
      {"decoder 3x3 16->8 @56", shape(56, 56, 16, 8, 3, 1, 1), "x86_conv3x3_oc4"},
      {"decoder 3x3 32->16 @28", shape(28, 28, 32, 16, 3, 1, 1), "x86_conv3x3_oc16"},
      {"head 3x3 4->1 @224", shape(224, 224, 4, 1, 3, 1, 1), "none"},
      {"encoder 3x3s2 p2 d2 3->2", shape(224, 224, 3, 2, 3, 2, 2, 2), "x86_conv3x3_s2d2_oc4"},
      {"encoder 3x3s2 p3 d3 3->2", shape(224, 224, 3, 2, 3, 2, 3, 3), "x86_conv3x3_oc4_general"},
      {"encoder 3x3s2 p2 d2 32->8", shape(56, 56, 32, 8, 3, 2, 2, 2), "none"},
      {"decoder 3x3 p2 d2 16->4", shape(28, 28, 16, 4, 3, 1, 2, 2), "x86_conv3x3_oc4_general"},
      {"first layer 3x3s2 3->8", shape(224, 224, 3, 8, 3, 2, 1), "none"},
      {"1x1 232->928", shape(1, 1, 232, 928, 1, 1, 0), "x86_conv1x1_oc32"},
      {"1x1 928->232", shape(1, 1, 928, 232, 1, 1, 0), "none"},
      {"1x1 192->48", shape(1, 1, 192, 48, 1, 1, 0), "x86_conv1x1_oc24"},
      {"1x1 40 outputs", shape(4, 4, 8, 40, 1, 1, 0), "none"},
      {"1x1 104->104", shape(28, 28, 104, 104, 1, 1, 0), "none"},
      {"1x1 48->16", shape(56, 56, 48, 16, 1, 1, 0), "x86_conv1x1_oc16"},
      {"1x1 24->8", shape(56, 56, 24, 8, 1, 1, 0), "none"},
      {"1x1 28 outputs", shape(3, 5, 6, 28, 1, 1, 0), "x86_conv1x1_oc32"},
      {"1x1 20 outputs", shape(3, 5, 6, 20, 1, 1, 0), "x86_conv1x1_oc24"},
      {"1x1 12 outputs", shape(3, 5, 6, 12, 1, 1, 0), "x86_conv1x1_oc16"},
      // Other cases of the rules.
      {"3x3 12 outputs pads 0", shape(10, 10, 5, 12, 3, 1, 0), "x86_conv3x3_oc16_general"},
      {"3x3 37 outputs", shape(9, 9, 3, 37, 3, 1, 1), "x86_conv3x3_oc4"},
      {"3x3 24 outputs", shape(9, 9, 3, 24, 3, 1, 1), "x86_conv3x3_oc24"},
      {"3x3 20 outputs", shape(9, 9, 3, 20, 3, 1, 1), "x86_conv3x3_oc24"},
      {"3x3 48 outputs pads 2", shape(9, 9, 3, 48, 3, 1, 2), "x86_conv3x3_oc16_general"},
      {"3x3 48 outputs stride 2", shape(9, 9, 3, 48, 3, 2, 1), "none"},
      {"3x3 3->1 @48 wide", shape(10, 48, 3, 1, 3, 1, 1), "x86_conv3x3_c3_oc1"},
      {"3x3 stride 2 3 outputs pads 1", shape(20, 20, 3, 3, 3, 2, 1), "x86_conv3x3_oc4_general"},
      {"3x3 stride 3 4 outputs", shape(20, 20, 3, 4, 3, 3, 1), "x86_conv3x3_oc4_general"},
      {"5x5 kernel", shape(9, 9, 3, 8, 5, 1, 2), "none"},
      {"3x1 kernel", ConvShape{9, 9, 3, 8, 3, 1, 1, 1, 1, 1, 0, 0, 1, 1}, "none"},
      // Rows narrower than a kernel's pixel group, and parameters the
      // kernels do not handle, go to the SSE kernels.
      {"3x3 oc4 row of 5", shape(5, 5, 4, 4, 3, 1, 1), "none"},
      {"3x3 oc4 row of 6", shape(5, 6, 4, 4, 3, 1, 1), "x86_conv3x3_oc4"},
      {"3x3 oc16 row of 3", shape(5, 3, 4, 16, 3, 1, 1), "none"},
      {"3x3 oc24 row of 2", shape(5, 2, 4, 24, 3, 1, 1), "none"},
      {"3x3 oc24 row of 3", shape(5, 3, 4, 24, 3, 1, 1), "x86_conv3x3_oc24"},
      {"3x3 3->1 row of 47", shape(10, 47, 3, 1, 3, 1, 1), "none"},
      {"s2d2 row of 5", shape(10, 10, 3, 2, 3, 2, 2, 2), "none"},
      {"oc4 right pad 2", ConvShape{9, 9, 3, 4, 3, 3, 1, 1, 1, 1, 1, 2, 1, 1}, "none"},
      {"oc4 height dilation 2", ConvShape{9, 9, 3, 4, 3, 3, 1, 1, 2, 2, 1, 1, 2, 1}, "none"},
      {"s2d2 right pad 5", ConvShape{9, 20, 3, 4, 3, 3, 2, 2, 2, 2, 2, 5, 2, 2}, "none"},
      {"1x1 with pads", shape(6, 6, 4, 16, 1, 1, 1), "none"},
      {"1x1 stride 2", shape(6, 6, 4, 16, 1, 2, 0), "none"},
      {"3->1 pads 1 but height stride 2", ConvShape{10, 60, 3, 1, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1}, "none"},
  };
  for (const SelectionCase& c : cases) EXPECT_EQ(kernelOf(c.s), c.kernel) << c.what << ": " << describeShape(c.s);
}

TEST(X86ConvSelect, DeclinesEveryLayerWithoutAvxOrFma) {
  // Each of these shapes gets a kernel in the test above when the processor has both features, so
  // a refusal here comes from the hidden feature. No skip is needed, as the layers must also
  // decline on a processor that lacks them.
  const ConvShape shapes[] = {shape(56, 56, 4, 4, 3, 1, 1), shape(1, 1, 232, 928, 1, 1, 0),
                              shape(10, 48, 3, 1, 3, 1, 1), shape(224, 224, 3, 2, 3, 2, 2, 2)};
  for (uint32_t hidden : {uint32_t(kCpuFeatureFma), uint32_t(kCpuFeatureAvx), uint32_t(kCpuFeatureAvx | kCpuFeatureFma)}) {
    // The route must exist before the rig is built, because preparing the layer already chooses a
    // kernel. It lasts until the end of the loop body, so each round hides just its own features.
    CpuRoute route(hidden);
    for (const ConvShape& s : shapes) {
      const ConvData d = makeConvData(s, 3);
      ConvRig rig(s, d);
      ASSERT_TRUE(rig.prepared);
      EXPECT_EQ(x86::handConvRule(*rig.layer), HandConvKernel::None) << describeShape(s);
      EXPECT_FALSE(x86::x86_conv_select(*rig.layer)) << describeShape(s);
      EXPECT_EQ(rig.layer->handKernelName(), nullptr);
    }
  }
}

// A kernel called directly on a layer it was not written for writes nothing.
TEST(X86ConvSelect, KernelsRefuseLayersOutsideTheirAssumptions) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  struct Case {
    ConvShape s;
    bool (*kernel)(core::Conv&);
  } cases[] = {
      {shape(5, 5, 4, 4, 3, 1, 1), x86::x86_conv3x3_oc4},          // row of 5 < 6
      {shape(5, 3, 4, 16, 3, 1, 1), x86::x86_conv3x3_oc16},        // row of 3 < 4
      {shape(6, 6, 4, 32, 1, 1, 1), x86::x86_conv1x1_oc32},        // pads
      {shape(10, 47, 3, 1, 3, 1, 1), x86::x86_conv3x3_c3_oc1},     // row of 47 < 48
      {shape(10, 10, 3, 2, 3, 2, 2, 2), x86::x86_conv3x3_s2d2_oc4},  // row of 5 < 6
      {shape(9, 9, 3, 8, 3, 1, 1), x86::x86_conv3x3_oc4_general},  // 8 channels
  };
  for (const Case& c : cases) {
    const ConvData d = makeConvData(c.s, 5);
    ConvRig rig(c.s, d);
    ASSERT_TRUE(rig.prepared);
    // The output is filled with a known value first. A kernel that checked its assumptions too
    // late, after storing some pixels, would return false but leave other values behind.
    rig.poisonOutput(123.f);
    EXPECT_FALSE(c.kernel(*rig.layer)) << describeShape(c.s);
    for (float v : rig.output()) ASSERT_EQ(v, 123.f) << describeShape(c.s);
  }
}

// ------------------------------------------------------------ results

// The order of additions each kernel uses, replayed one output at a time.
enum class Order { Fma, MulAdd };

struct Replay {
  HandConvKernel kernel;
  // Whether column ox of the output row is a border column (multiply, add
  // in kernel row, kernel column, input channel order) rather than an
  // interior one (FMA in kernel row, input channel, kernel column order).
  std::vector<bool> border;
};

// Works out which output columns the kernel handles outside its fused pixel groups. This has to
// follow the kernel's own split, since float addition depends on order and a column put in the
// wrong class can differ in its last bits.
Replay replayOf(HandConvKernel k, const ConvShape& s, int32_t outW) {
  Replay r{k, std::vector<bool>(static_cast<size_t>(outW), false)};
  // Counts the output columns whose window begins in the padding: a left pad of 3 with stride 2
  // gives (3 + 2 - 1) / 2 = 2. No pad gives 0.
  auto ceilDiv = [](int32_t a, int32_t b) { return a <= 0 ? 0 : (a + b - 1) / b; };
  if (k == HandConvKernel::Conv3x3Oc16General) {
    const int32_t L = std::min(ceilDiv(s.pl, s.sw), outW), R = ceilDiv(s.pr, s.sw);
    // The interior runs in groups of four pixels, and what is left joins the right border. With
    // outW = 13 and L = R = 2, (13 - 4) / 4 = 2 groups, so X = 2 + 8 = 10 and columns 0, 1 and 10
    // to 12 are border.
    int32_t X = L + 4 * ((outW - R - L) / 4);
    // On a row narrower than its two borders the group count can be negative, which would put X
    // before L. The clamp then leaves no interior at all.
    if (X < L) X = L;
    for (int32_t ox = 0; ox < outW; ++ox) r.border[ox] = ox < L || ox >= X;
  } else if (k == HandConvKernel::Conv3x3Oc4General) {
    const int32_t L = std::min(ceilDiv(s.pl, s.sw), outW), R = ceilDiv(s.pr, s.sw);
    const int32_t K = outW - L - R;
    // Same split in groups of six. With outW = 56 and L = R = 2, K = 52 and n = 48, so columns 2
    // to 49 are fused and 50 to 55 are border. A K of zero or less gives no interior.
    const int32_t n = K > 0 ? K - K % 6 : 0;
    for (int32_t ox = 0; ox < outW; ++ox) r.border[ox] = ox < L || ox >= L + n;
  }
  // For the other kernels no column is marked, so the whole row is replayed with fused steps.
  return r;
}

std::vector<float> replay(const Replay& r, const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW,
                          bool relu) {
  std::vector<float> out(static_cast<size_t>(outH) * outW * s.outC);
  for (int32_t oy = 0; oy < outH; ++oy)
    for (int32_t ox = 0; ox < outW; ++ox)
      for (int32_t oc = 0; oc < s.outC; ++oc) {
        // The sum starts from the bias and is kept in single precision throughout, because the
        // result must round at the same steps as the kernel.
        float sum = s.hasBias ? d.bias[oc] : 0.f;
        // Adds one input times weight. Positions outside the input are skipped, as padding adds
        // nothing: with oy = 0, stride 2, pad 3 and dilation 3, kernel rows 0, 1, 2 land on y =
        // -3, 0, 3, and the first is left out.
        auto tap = [&](int32_t ky, int32_t kx, int32_t ic, bool fused) {
          const int32_t y = oy * s.sh - s.pt + ky * s.dh;
          const int32_t x = ox * s.sw - s.pl + kx * s.dw;
          if (y < 0 || y >= s.inH || x < 0 || x >= s.inW) return;
          const float in = d.input[(static_cast<size_t>(y) * s.inW + x) * s.inC + ic];
          const float w = d.weight[((static_cast<size_t>(oc) * s.kh + ky) * s.kw + kx) * s.inC + ic];
          // The fused step rounds once, after the addition. The other branch rounds the product
          // and then the sum, which can differ in the last bit.
          if (fused) {
            sum = std::fma(in, w, sum);
          } else {
            const float p = in * w;
            sum = sum + p;
          }
        };
        // Both branches visit the same taps. Only the nesting of kernel column and input channel
        // differs, and swapping those loops would change the rounding.
        if (r.border[ox]) {
          for (int32_t ky = 0; ky < s.kh; ++ky)
            for (int32_t kx = 0; kx < s.kw; ++kx)
              for (int32_t ic = 0; ic < s.inC; ++ic) tap(ky, kx, ic, false);
        } else {
          for (int32_t ky = 0; ky < s.kh; ++ky)
            for (int32_t ic = 0; ic < s.inC; ++ic)
              for (int32_t kx = 0; kx < s.kw; ++kx) tap(ky, kx, ic, true);
        }
        // Clamping comes after the last addition. Doing it on partial sums would lose negative
        // terms that later ones make up for.
        if (relu && sum < 0.f) sum = 0.f;
        out[(static_cast<size_t>(oy) * outW + ox) * s.outC + oc] = sum;
      }
  return out;
}

// |bias| + sum of |input x weight| over the taps of each output: the scale
// of the rounding error any order of additions can make.
std::vector<double> magnitudes(const ConvShape& s, const ConvData& d, int32_t outH, int32_t outW) {
  // Errors are judged against this scale and not against the result, which can be near zero
  // through cancellation: terms of 100 and -100 give 0, but their scale is 200.
  std::vector<double> m(static_cast<size_t>(outH) * outW * s.outC);
  for (int32_t oy = 0; oy < outH; ++oy)
    for (int32_t ox = 0; ox < outW; ++ox)
      for (int32_t oc = 0; oc < s.outC; ++oc) {
        double a = s.hasBias ? std::fabs(d.bias[oc]) : 0.0;
        for (int32_t ky = 0; ky < s.kh; ++ky)
          for (int32_t kx = 0; kx < s.kw; ++kx) {
            const int32_t y = oy * s.sh - s.pt + ky * s.dh, x = ox * s.sw - s.pl + kx * s.dw;
            // Skips the same padded positions as the replay, so terms that never enter the sum
            // don't loosen the tolerance.
            if (y < 0 || y >= s.inH || x < 0 || x >= s.inW) continue;
            // The product of two floats fits a double exactly, so the terms themselves carry no
            // rounding error.
            for (int32_t ic = 0; ic < s.inC; ++ic)
              a += std::fabs(double(d.input[(size_t(y) * s.inW + x) * s.inC + ic]) *
                             d.weight[((size_t(oc) * s.kh + ky) * s.kw + kx) * s.inC + ic]);
          }
        m[(size_t(oy) * outW + ox) * s.outC + oc] = a;
      }
  return m;
}

// The named kernel is an expectation as well as an instruction: runExact checks that the
// dispatcher would choose it for this shape, then runs it.
struct KernelCase {
  HandConvKernel kernel;
  ConvShape s;
};

// A new row must be a shape its kernel accepts and the dispatcher gives it. Odd sizes are
// deliberate: 27 outputs fill part of one block of 32, 37 outputs leave one over after nine blocks
// of 4, and an image one row high puts the kernel's upper and lower rows in the padding.
const KernelCase kKernelCases[] = {
    // 1x1, the model's and odd shapes (partial blocks, shifted blocks,
    // pixel counts that are not a multiple of the group).
    {HandConvKernel::Conv1x1Oc32, shape(56, 56, 32, 32, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(14, 14, 128, 128, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(1, 1, 232, 928, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(28, 28, 232, 32, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(1, 1, 8, 32, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(5, 7, 3, 27, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc32, shape(2, 5, 9, 96, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc24, shape(1, 1, 192, 48, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc24, shape(4, 5, 9, 17, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc24, shape(7, 1, 13, 72, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc16, shape(56, 56, 48, 16, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc16, shape(1, 1, 64, 16, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc16, shape(1, 1, 1, 16, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc16, shape(5, 3, 7, 9, 1, 1, 0)},
    {HandConvKernel::Conv1x1Oc16, shape(3, 3, 5, 80, 1, 1, 0)},
    // 3x3, stride 1, pad 1.
    {HandConvKernel::Conv3x3Oc24, shape(9, 10, 5, 24, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc24, shape(6, 3, 3, 17, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc24, ConvShape{8, 8, 7, 48, 3, 3, 1, 1, 1, 0, 1, 0, 1, 1}},
    {HandConvKernel::Conv3x3Oc16, shape(28, 28, 32, 16, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc16, shape(7, 4, 5, 12, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc16, ConvShape{9, 9, 3, 32, 3, 3, 2, 1, 0, 2, 1, 1, 1, 1}},
    {HandConvKernel::Conv3x3Oc4, shape(56, 56, 4, 4, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(28, 28, 4, 3, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(28, 28, 3, 3, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(14, 14, 8, 2, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(14, 14, 2, 2, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(28, 28, 16, 8, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(112, 112, 4, 4, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(9, 9, 3, 37, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, shape(6, 6, 5, 7, 3, 1, 1)},
    {HandConvKernel::Conv3x3Oc4, ConvShape{9, 13, 3, 5, 3, 3, 2, 1, 1, 1, 1, 0, 1, 1}},
    // 3x3 with other pads, strides and dilations.
    {HandConvKernel::Conv3x3Oc16General, shape(10, 11, 5, 12, 3, 1, 0)},
    {HandConvKernel::Conv3x3Oc16General, shape(12, 13, 4, 16, 3, 1, 2, 2)},
    {HandConvKernel::Conv3x3Oc16General, ConvShape{9, 14, 3, 16, 3, 3, 2, 1, 0, 2, 0, 2, 1, 1}},
    {HandConvKernel::Conv3x3Oc16General, ConvShape{15, 17, 6, 32, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3}},
    {HandConvKernel::Conv3x3S2d2Oc4, shape(224, 224, 3, 2, 3, 2, 2, 2)},
    {HandConvKernel::Conv3x3S2d2Oc4, shape(56, 56, 4, 2, 3, 2, 2, 2)},
    {HandConvKernel::Conv3x3S2d2Oc4, ConvShape{11, 25, 5, 3, 3, 3, 1, 2, 1, 1, 2, 2, 1, 2}},
    {HandConvKernel::Conv3x3S2d2Oc4, ConvShape{13, 26, 3, 4, 3, 3, 3, 2, 0, 0, 2, 1, 2, 2}},
    {HandConvKernel::Conv3x3Oc4General, shape(224, 224, 3, 2, 3, 2, 3, 3)},
    {HandConvKernel::Conv3x3Oc4General, shape(56, 56, 4, 2, 3, 2, 3, 3)},
    {HandConvKernel::Conv3x3Oc4General, shape(28, 28, 16, 4, 3, 1, 2, 2)},
    {HandConvKernel::Conv3x3Oc4General, shape(56, 56, 8, 2, 3, 1, 2, 2)},
    {HandConvKernel::Conv3x3Oc4General, ConvShape{17, 23, 3, 3, 3, 3, 3, 3, 1, 0, 2, 1, 1, 2}},
    {HandConvKernel::Conv3x3Oc4General, shape(7, 7, 2, 4, 3, 2, 1)},
    {HandConvKernel::Conv3x3C3Oc1, shape(50, 48, 3, 1, 3, 1, 1)},
    {HandConvKernel::Conv3x3C3Oc1, shape(20, 100, 3, 1, 3, 1, 1)},
    {HandConvKernel::Conv3x3C3Oc1, shape(1, 200, 3, 1, 3, 1, 1)},
};

// Runs the case's kernel on a rig whose input and output are exact-size
// buffers; `spill` floats behind the output may be written (a single block
// wider than the channel count stores whole blocks).
struct ExactRun {
  std::vector<float> out;
  // Stays false when the layer can't be prepared, so callers must check it before using the other
  // fields.
  bool ran = false;
  bool canaryIntact = true;
  int32_t outH = 0, outW = 0;
};

// Gives how many output channels a kernel stores at once, which runExact needs to size the room
// behind the output. The default covers the three oc4 kernels, so a new kernel of another width
// needs its own case.
int32_t blockWidth(HandConvKernel k) {
  switch (k) {
    case HandConvKernel::Conv1x1Oc32: return 32;
    case HandConvKernel::Conv1x1Oc24:
    case HandConvKernel::Conv3x3Oc24: return 24;
    case HandConvKernel::Conv1x1Oc16:
    case HandConvKernel::Conv3x3Oc16:
    case HandConvKernel::Conv3x3Oc16General: return 16;
    case HandConvKernel::Conv3x3C3Oc1: return 1;
    default: return 4;
  }
}

ExactRun runExact(const KernelCase& c, const ConvData& d, bool relu) {
  ExactRun r;
  ConvRig rig(c.s, d);
  if (!rig.prepared) return r;
  std::unique_ptr<Follower> follower;
  // Attached before the kernel runs, since the run is what marks it as fused. It is declared after
  // the rig and so destroyed first, while the rig's blobs still exist.
  if (relu) follower.reset(new Follower(rig.blobs, "y", "Relu", kActivationRelu));
  Tensor& y = rig.out();
  r.outH = y.h;
  r.outW = y.w;
  const size_t count = size_t(y.h) * y.w * y.c;
  const int32_t B = blockWidth(c.kernel);
  // With 27 channels and a block of 32, the last pixel's store can reach 5 floats past the output.
  // From one full block upwards the room is zero, so a single float too many hits the canary.
  const size_t spill = c.s.outC < B ? size_t(B - c.s.outC) : 0;
  constexpr size_t kCanary = 16;
  // NaN serves twice: a canary that is no longer NaN was overwritten, and an output that is still
  // NaN was never written.
  std::vector<float> outBuf(count + spill + kCanary, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> inBuf(d.input);
  // Both buffers are lent as external, so the vectors keep ownership and the tensors don't free
  // them.
  rig.blobs["x"].setFloatBuffer(inBuf.data(), true);
  y.setFloatBuffer(outBuf.data(), true);
  EXPECT_EQ(x86::handConvChoice(*rig.layer), c.kernel) << describeShape(c.s);
  // Calls the kernel directly and not through forward, so a refusal shows as false and no other
  // route can fill the output in its place.
  r.ran = x86::runHandConvKernel(*rig.layer, c.kernel);
  if (relu) {
    EXPECT_TRUE(follower->layer->fused) << describeShape(c.s);
  }
  for (size_t i = count + spill; i < outBuf.size(); ++i) r.canaryIntact = r.canaryIntact && std::isnan(outBuf[i]);
  r.out.assign(outBuf.begin(), outBuf.begin() + static_cast<ptrdiff_t>(count));
  // The vectors are destroyed before the rig, so the tensors let go of them here and don't keep
  // pointers to freed memory.
  rig.blobs["x"].setFloatBuffer(nullptr, true);
  y.setFloatBuffer(nullptr, true);
  return r;
}

TEST(X86ConvKernels, MatchADoublePrecisionReference) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  uint32_t seed = 100;
  for (const KernelCase& c : kKernelCases) {
    // Each case gets its own seed, so the data differ between shapes but repeat from run to run.
    const ConvData d = makeConvData(c.s, seed += 7);
    const ExactRun r = runExact(c, d, false);
    ASSERT_TRUE(r.ran) << x86::handConvKernelName(c.kernel) << " " << describeShape(c.s);
    EXPECT_TRUE(r.canaryIntact) << x86::handConvKernelName(c.kernel) << " wrote past its output " << describeShape(c.s);
    const std::vector<float> want = referenceConv(c.s, d, r.outH, r.outW);
    const std::vector<double> mag = magnitudes(c.s, d, r.outH, r.outW);
    ASSERT_EQ(r.out.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_FALSE(std::isnan(r.out[i])) << x86::handConvKernelName(c.kernel) << " left output " << i << " unwritten "
                                         << describeShape(c.s);
      // The floor avoids dividing zero by zero when an output has no bias and all its terms are
      // zero.
      worst = std::max(worst, std::fabs(double(r.out[i]) - want[i]) / std::max(mag[i], 1e-30));
    }
    // Single-precision sums of at most a few thousand terms.
    EXPECT_LT(worst, 2e-6) << x86::handConvKernelName(c.kernel) << " " << describeShape(c.s);
  }
}

TEST(X86ConvKernels, EqualTheirOrderOfAdditionsBitForBit) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  uint32_t seed = 900;
  // The second pass fuses a ReLU into each kernel. The seed runs on, so it also uses new data.
  for (bool relu : {false, true}) {
    for (const KernelCase& c : kKernelCases) {
      const ConvData d = makeConvData(c.s, seed += 5);
      const ExactRun r = runExact(c, d, relu);
      ASSERT_TRUE(r.ran) << x86::handConvKernelName(c.kernel) << " " << describeShape(c.s);
      EXPECT_TRUE(r.canaryIntact) << x86::handConvKernelName(c.kernel) << " " << describeShape(c.s);
      const std::vector<float> want = replay(replayOf(c.kernel, c.s, r.outW), c.s, d, r.outH, r.outW, relu);
      ASSERT_EQ(r.out.size(), want.size());
      size_t bad = 0, first = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        // Written as a negated equality so that NaN counts as a mismatch. Zero and negative zero
        // count as equal.
        if (!(r.out[i] == want[i])) {
          if (bad++ == 0) first = i;
        }
      }
      EXPECT_EQ(bad, 0u) << x86::handConvKernelName(c.kernel) << (relu ? " relu " : " ") << describeShape(c.s)
                         << ": first at " << first << " got " << r.out[first] << " want " << want[first];
    }
  }
}

// A layer without a bias tensor adds zero; the fused follower must be a
// ReLU: a LeakyRelu is left to run as its own layer.
TEST(X86ConvKernels, NoBiasAddsZeroAndOnlyReluIsFused) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  ConvShape s = shape(12, 12, 4, 4, 3, 1, 1);
  // Cleared before the data and the rig are made, so both are built for a layer without bias.
  s.hasBias = false;
  const ConvData d = makeConvData(s, 41);
  ConvRig rig(s, d);
  ASSERT_TRUE(rig.prepared);
  Follower leaky(rig.blobs, "y", "LeakyRelu", kActivationLeakyRelu, 0.1f);
  ASSERT_STREQ(rig.layer->handKernelName(), "x86_conv3x3_oc4");
  // Runs the layer through forward, the normal route, after checking that it holds a hand-written
  // kernel.
  ASSERT_TRUE(rig.layer->forward(rig.env));
  EXPECT_FALSE(leaky.layer->fused);
  // The reference is the plain convolution. If the LeakyRelu had been fused, negative outputs
  // would be changed and the comparison would fail.
  const std::vector<float> want = referenceConv(s, d, rig.out().h, rig.out().w);
  EXPECT_LT(maxRelativeError(rig.output(), want), 2e-6);
}

// The compiled-in model at 224 x 224: 61 of its 106 convolutions take a
// hand-scheduled kernel, in the numbers each kernel gets.
TEST(X86ConvSelect, TheModelTakes61HandScheduledConvolutions) {
  if (!cpuHasAvxFma()) GTEST_SKIP() << "no AVX with FMA on this processor";
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Net> net(createNet(0, 0));
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(net, nullptr);
  std::vector<uint8_t> px(224 * 224 * 3, 90), mask(224 * 224);
  // One inference at this size comes before counting, because the choice of kernel depends on the
  // layers' dimensions, such as the output row's width.
  ASSERT_EQ(net->inferMask(px.data(), mask.data(), 224, 224), 0);
  std::map<std::string, int> perKernel;
  int convs = 0;
  for (Layer* l : net->layers) {
    auto* conv = dynamic_cast<x86::Conv*>(l);
    // Counts a layer only if it has this class and also the type name "Conv"; the total of 106
    // rests on both tests.
    if (!conv || conv->type != "Conv") continue;
    ++convs;
    if (const char* k = conv->handKernelName()) ++perKernel[k];
  }
  EXPECT_EQ(convs, 106);
  EXPECT_EQ(x86::handScheduledConvCount(net->layers), 61);
  // The entries add up to 43 + 7 + 4 + 3 + 2 + 1 + 1 = 61. Comparing whole maps also fails on a
  // kernel that isn't listed, which the total alone could miss.
  const std::map<std::string, int> want = {
      {"x86_conv3x3_oc4", 43},        {"x86_conv1x1_oc32", 7}, {"x86_conv3x3_oc4_general", 4},
      {"x86_conv1x1_oc16", 3},        {"x86_conv3x3_s2d2_oc4", 2}, {"x86_conv3x3_oc16", 1},
      {"x86_conv1x1_oc24", 1},
  };
  EXPECT_EQ(perKernel, want);
  // Hiding FMA after the run brings the count to zero, so the count follows the features in force
  // now and not the earlier choice.
  CpuRoute sse(kCpuFeatureFma);
  EXPECT_EQ(x86::handScheduledConvCount(net->layers), 0);
}

}  // namespace
