// The dispatcher of the hand-scheduled convolution kernels: the rules that
// pick a kernel, the assumptions each kernel needs, and the buffers of one
// call.
#include <cstdlib>

#include "BasicLayers.h"
#include "common/CpuInfo.h"
#include "X86Conv.h"

namespace x86 {

// A value without a case of its own, None included, gives "none", so the result is never null.
const char* handConvKernelName(HandConvKernel k) {
  switch (k) {
    case HandConvKernel::Conv1x1Oc32: return "x86_conv1x1_oc32";
    case HandConvKernel::Conv1x1Oc24: return "x86_conv1x1_oc24";
    case HandConvKernel::Conv1x1Oc16: return "x86_conv1x1_oc16";
    case HandConvKernel::Conv3x3Oc24: return "x86_conv3x3_oc24";
    case HandConvKernel::Conv3x3Oc16: return "x86_conv3x3_oc16";
    case HandConvKernel::Conv3x3Oc16General: return "x86_conv3x3_oc16_general";
    case HandConvKernel::Conv3x3Oc4: return "x86_conv3x3_oc4";
    case HandConvKernel::Conv3x3S2d2Oc4: return "x86_conv3x3_s2d2_oc4";
    case HandConvKernel::Conv3x3Oc4General: return "x86_conv3x3_oc4_general";
    case HandConvKernel::Conv3x3C3Oc1: return "x86_conv3x3_c3_oc1";
    default: return "none";
  }
}

namespace {

// Both ends count: upTo(c, 17, 23) accepts 17 and 23. The rules use it for channel counts that
// fill only part of a single block.
bool upTo(int32_t c, int32_t lo, int32_t hi) { return c >= lo && c <= hi; }

// x86_conv3x3_oc4 computes 8 output channels as one block of 8 lanes (the
// same fused multiply-adds per value as two blocks of 4).
bool eightLaneOc4(HandConvKernel k, int32_t outC) { return k == HandConvKernel::Conv3x3Oc4 && outC == 8; }

// The layout the kernel reads its weight in. handConvChoice compares a packed weight with it, and
// HandConvCall hands it to ConvBuffers. The eight-lane test must come first: Conv3x3Oc4 with 8
// outputs would otherwise match its case below and give the 4-channel layout.
int32_t weightCodeOf(HandConvKernel k, int32_t outC) {
  if (eightLaneOc4(k, outC)) return kLayoutHWI8;
  switch (k) {
    case HandConvKernel::Conv1x1Oc32: return kLayoutHWI32;
    case HandConvKernel::Conv1x1Oc24:
    case HandConvKernel::Conv3x3Oc24: return kLayoutHWI24;
    case HandConvKernel::Conv1x1Oc16:
    case HandConvKernel::Conv3x3Oc16:
    case HandConvKernel::Conv3x3Oc16General: return kLayoutHWI16;
    case HandConvKernel::Conv3x3Oc4:
    case HandConvKernel::Conv3x3S2d2Oc4:
    case HandConvKernel::Conv3x3Oc4General: return kLayoutHWI4;
    case HandConvKernel::Conv3x3C3Oc1: return kLayoutHIW1;
    default: return -1;
  }
}

// Must be changed together with weightCodeOf, since HandConvCall passes both results to the same
// ConvBuffers. The block does not follow from the layout alone: Conv3x3C3Oc1 pairs kLayoutHIW1
// with a block of 8.
int32_t blockOf(HandConvKernel k, int32_t outC) {
  if (eightLaneOc4(k, outC)) return 8;
  switch (k) {
    case HandConvKernel::Conv1x1Oc32: return 32;
    case HandConvKernel::Conv1x1Oc24:
    case HandConvKernel::Conv3x3Oc24: return 24;
    case HandConvKernel::Conv1x1Oc16:
    case HandConvKernel::Conv3x3Oc16:
    case HandConvKernel::Conv3x3Oc16General: return 16;
    case HandConvKernel::Conv3x3C3Oc1: return 8;
    default: return 4;
  }
}

// What each kernel assumes beyond the rule that chose it.
bool assumptionsHold(HandConvKernel k, const ConvGeometry& g) {
  const bool k3 = g.kh == 3 && g.kw == 3;
  switch (k) {
    case HandConvKernel::Conv1x1Oc32:
    case HandConvKernel::Conv1x1Oc24:
    case HandConvKernel::Conv1x1Oc16:
      // Output pixel i reads input pixel i.
      return g.kh == 1 && g.kw == 1 && g.sw == 1 && g.sh == 1 && g.pl == 0 && g.pr == 0 && g.pt == 0 &&
             g.pb == 0 && g.outH == g.inH && g.outW == g.inW;
    case HandConvKernel::Conv3x3Oc24:
    case HandConvKernel::Conv3x3Oc16:
    case HandConvKernel::Conv3x3Oc4: {
      // Only the first tap of a row's first pixel and the last tap of its
      // last pixel may lie outside the input; rows one input row apart.
      const int32_t P = k == HandConvKernel::Conv3x3Oc24 ? 3 : k == HandConvKernel::Conv3x3Oc16 ? 4 : 6;
      // handConvRule has not looked at the row dilation, the right pad or the output width, so a
      // layer it picked can still be turned down here.
      return k3 && g.sw == 1 && g.pl == 1 && g.dw == 1 && g.dh == 1 && g.pr >= 0 && g.pr <= 1 && g.outW >= P;
    }
    case HandConvKernel::Conv3x3Oc16General:
      return k3 && g.sw == 1 && (g.outC <= 16 || g.outC % 16 == 0);
    // The last pixel reads columns 2 * outW - 4, 2 * outW - 2 and 2 * outW. The middle one is
    // inside while 2 * outW <= inW + 1: with inW = 11 and outW = 6 the taps are 8, 10 and 12, and
    // only 12 is outside. The 64-bit product cannot overflow.
    case HandConvKernel::Conv3x3S2d2Oc4:
      // Only the last tap of a row's last pixel may pass the right edge.
      return k3 && g.sw == 2 && g.dw == 2 && g.pl == 2 && g.outW >= 6 && 2 * int64_t(g.outW) <= int64_t(g.inW) + 1;
    case HandConvKernel::Conv3x3Oc4General:
      return k3 && g.outC <= 4;
    case HandConvKernel::Conv3x3C3Oc1:
      return k3 && g.inC == 3 && g.outC == 1 && g.sw == 1 && g.sh == 1 && g.dw == 1 && g.dh == 1 && g.pl == 1 &&
             g.pr == 1 && g.pt == 1 && g.pb == 1 && g.outW >= 48;
    default:
      return false;
  }
}

}  // namespace

// Picks by output channels and width parameters alone; the first match wins, so the order of the
// tests is part of the rule. The result is provisional until assumptionsHold has seen the full
// geometry.
HandConvKernel handConvRule(const core::Conv& L) {
  if (!cpuHasAvxFma()) return HandConvKernel::None;
  if (L.inputs.empty() || !L.inputs[0] || !L.weight) return HandConvKernel::None;
  // The hand kernels read dense inputs, not slices of a concatenation.
  if (L.inputs[0]->stride() != L.inputs[0]->c) return HandConvKernel::None;
  const int32_t c = L.weight->n;
  if (c < 1) return HandConvKernel::None;
  if (L.kernelH == 3) {
    if (L.kernelW != 3) return HandConvKernel::None;
    // Tested before 16 because some counts divide by both: 48 goes to Oc24 here, but with a left
    // pad other than 1 it falls through to Oc16General.
    if ((c % 24 == 0 || upTo(c, 17, 23)) && L.strideW == 1 && L.padLeft == 1 && L.dilationW == 1) {
      return HandConvKernel::Conv3x3Oc24;
    }
    if ((c % 16 == 0 || upTo(c, 9, 15)) && L.strideW == 1) {
      return L.padLeft == 1 && L.dilationW == 1 ? HandConvKernel::Conv3x3Oc16 : HandConvKernel::Conv3x3Oc16General;
    }
    // A single output channel ends here either way and never reaches the 4-channel kernels below.
    if (c == 1) {
      const bool fits = L.inputs[0]->c == 3 && L.strideW == 1 && L.padLeft == 1 && L.dilationH == 1;
      return fits ? HandConvKernel::Conv3x3C3Oc1 : HandConvKernel::None;
    }
    // Takes every count left over, not just small ones: 8 runs as one eight-lane block, and 40, a
    // multiple of neither 24 nor 16, also lands here.
    if (L.strideW == 1 && L.padLeft == 1 && L.dilationW == 1) return HandConvKernel::Conv3x3Oc4;
    // From here on c is 2, 3 or 4, which Conv3x3Oc4General relies on.
    if (c > 4) return HandConvKernel::None;
    if (L.strideW == 2 && L.padLeft == 2 && L.dilationW == 2) return HandConvKernel::Conv3x3S2d2Oc4;
    return HandConvKernel::Conv3x3Oc4General;
  }
  if (L.kernelH == 1) {
    if (L.kernelW != 1 || L.strideW != 1 || L.dilationH != 1) return HandConvKernel::None;
    // Widest block first: 96 divides by 32, 24 and 16 and takes Oc32, while 48 takes Oc24. Counts
    // such as 8 or 40 match no line and give None.
    if (c % 32 == 0 || upTo(c, 25, 31)) return HandConvKernel::Conv1x1Oc32;
    if (c % 24 == 0 || upTo(c, 17, 23)) return HandConvKernel::Conv1x1Oc24;
    if (c % 16 == 0 || upTo(c, 9, 15)) return HandConvKernel::Conv1x1Oc16;
  }
  return HandConvKernel::None;
}

// Narrows the rule's pick by geometry, weight layout and input data, in that order. inputReady
// waives only the data test, for a caller that asks before the input holds data.
HandConvKernel handConvChoice(const core::Conv& L, bool inputReady) {
  const HandConvKernel k = handConvRule(L);
  if (k == HandConvKernel::None) return k;
  ConvGeometry g;
  if (!convShape(L, &g) || !assumptionsHold(k, g)) return HandConvKernel::None;
  // A weight already packed for another kernel cannot be repacked.
  const int32_t stored = L.weight->layout;
  // For example, an 8-channel Conv3x3Oc4 layer accepts a weight packed as kLayoutHWI8 but not one
  // packed as kLayoutHWI4.
  if (stored != kLayoutNHWC && stored != kLayoutNCHW && stored != weightCodeOf(k, L.weight->n)) {
    return HandConvKernel::None;
  }
  const Tensor* in = L.inputs[0];
  if (!inputReady && !in->floatData && !in->byteData) return HandConvKernel::None;
  return k;
}

bool runHandConvKernel(core::Conv& L, HandConvKernel k) {
  switch (k) {
    case HandConvKernel::Conv1x1Oc32: return x86_conv1x1_oc32(L);
    case HandConvKernel::Conv1x1Oc24: return x86_conv1x1_oc24(L);
    case HandConvKernel::Conv1x1Oc16: return x86_conv1x1_oc16(L);
    case HandConvKernel::Conv3x3Oc24: return x86_conv3x3_oc24(L);
    case HandConvKernel::Conv3x3Oc16: return x86_conv3x3_oc16(L);
    case HandConvKernel::Conv3x3Oc16General: return x86_conv3x3_oc16_general(L);
    case HandConvKernel::Conv3x3Oc4: return x86_conv3x3_oc4(L);
    case HandConvKernel::Conv3x3S2d2Oc4: return x86_conv3x3_s2d2_oc4(L);
    case HandConvKernel::Conv3x3Oc4General: return x86_conv3x3_oc4_general(L);
    case HandConvKernel::Conv3x3C3Oc1: return x86_conv3x3_c3_oc1(L);
    default: return false;
  }
}

// False is returned before any kernel is called, so the caller still has to compute the layer some
// other way.
bool x86_conv_select(core::Conv& L) {
  const HandConvKernel k = handConvChoice(L);
  if (k == HandConvKernel::None) return false;
  runHandConvKernel(L, k);
  return true;
}

// Checks the geometry again because k comes from the caller. ok_ is set only at the very end, so
// test it before using g or relu.
HandConvCall::HandConvCall(core::Conv& layer, HandConvKernel k) {
  if (!convShape(layer, &g) || !assumptionsHold(k, g)) return;
  const int32_t outC = layer.weight ? layer.weight->n : 0;
  buffers_.reset(new ConvBuffers(layer, &g, weightCodeOf(k, outC), blockOf(k, outC)));
  if (!buffers_->ok()) return;
  // Taken only once the buffers are ready, so a constructor that gives up earlier has not asked
  // for the activation.
  relu = takeFusedActivation(layer, true).type == kActivationRelu;
  // Rebuilt from the default so that g.act agrees with relu and keeps nothing set earlier.
  g.act = FusedActivation();
  if (relu) g.act.type = kActivationRelu;
  ok_ = true;
}

}  // namespace x86
