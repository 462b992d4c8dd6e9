// Hand-scheduled AVX+FMA convolution kernels and their dispatchers.
//
// Each kernel is written for one register blocking and one family of
// layers; the dispatcher sends a layer to a kernel only when the processor
// has AVX and FMA and every assumption of that kernel holds (kernel size,
// strides, pads, dilations, channel counts and an output row wide enough for
// its pixel group), and otherwise leaves it to the SSE kernels. Interiors
// add with fused multiply-add; column workers and border columns multiply,
// then add. Only a following ReLU is fused.
#pragma once

#include <cstdint>
#include <memory>

#include "ConvKernels.h"
#include "ConvLayers.h"

#if defined(__GNUC__)
#define VQ_AVX_FMA __attribute__((target("avx,fma")))
#else
#define VQ_AVX_FMA
#endif

namespace x86 {

enum class HandConvKernel : int32_t {
  None = 0,
  Conv1x1Oc32,
  Conv1x1Oc24,
  Conv1x1Oc16,
  Conv3x3Oc24,
  Conv3x3Oc16,
  Conv3x3Oc16General,
  Conv3x3Oc4,
  Conv3x3S2d2Oc4,
  Conv3x3Oc4General,
  Conv3x3C3Oc1,
};
const char* handConvKernelName(HandConvKernel k);

// The dispatcher's rules alone (processor test, kernel size, channel count,
// width stride, left pad, width dilation), as the kernels were designed.
HandConvKernel handConvRule(const core::Conv& layer);
// The kernel the layer really takes: the rule's choice when every
// assumption of that kernel holds for the layer's tensors, else None.
// inputReady: the input's buffer will be there when the layer runs (a
// convolution that gates its input rows itself hands the kernel its own).
HandConvKernel handConvChoice(const core::Conv& layer, bool inputReady = false);
// Runs `k` on the layer; false when it could not (missing buffers).
bool runHandConvKernel(core::Conv& layer, HandConvKernel k);

// True when it ran a hand-scheduled kernel, false when it ran none.
bool x86_conv_select(core::Conv& layer);

bool x86_conv1x1_oc32(core::Conv& layer);
bool x86_conv1x1_oc24(core::Conv& layer);
bool x86_conv1x1_oc16(core::Conv& layer);
bool x86_conv3x3_oc24(core::Conv& layer);
bool x86_conv3x3_oc16(core::Conv& layer);
bool x86_conv3x3_oc16_general(core::Conv& layer);
bool x86_conv3x3_oc4(core::Conv& layer);
bool x86_conv3x3_s2d2_oc4(core::Conv& layer);
bool x86_conv3x3_oc4_general(core::Conv& layer);
bool x86_conv3x3_c3_oc1(core::Conv& layer);

// x86_conv3x3_oc4, x86_conv3x3_s2d2_oc4 and x86_conv3x3_oc4_general in
// their six-pixel forms, which compute every layer these kernels take. For
// 2 to 4 output channels (and width stride 1 or 2, rows of at least 8
// computed pixels; the first two also need a bias without -0 and a finite
// weight) the kernels run 8 pixels per register from channel planes of the
// input rows instead, with the same bits.
bool x86_conv3x3_oc4_six_pixels(core::Conv& layer);
bool x86_conv3x3_s2d2_oc4_six_pixels(core::Conv& layer);
bool x86_conv3x3_oc4_general_six_pixels(core::Conv& layer);
// Whether the layer's hand-scheduled kernel takes its planes form
// (repacks the weight as the kernel would, and touches nothing else).
bool handConvTakesPlanes(core::Conv& layer);
// The planes form of kernel k over the checked geometry of one call:
// whether it applies, and the run (false when it does not apply or its row
// buffer cannot be had).
bool conv3x3PlanesFit(HandConvKernel k, const ConvGeometry& g);
bool conv3x3Planes(HandConvKernel k, const ConvGeometry& g, bool relu);

// Column worker of x86_conv3x3_oc4_general: output columns of row `oy` from
// *cursor up to `limit`, one at a time, every tap clipped to the input.
void x86_conv3x3_oc4_columns(const ConvGeometry& g, int32_t oy, int32_t* cursor, int32_t limit);
// Its interior: output columns [*L, *L + *count), count a multiple of 6,
// whose taps all lie inside the input; the rest go to the column worker.
void x86_conv3x3_oc4_interior(const ConvGeometry& g, int32_t* L, int32_t* count);

// Shared by the kernel files: the layer's geometry and buffers for kernel
// `k` (its weight order and channel block), the fused ReLU taken. Not ok
// (nothing to be written) when the layer breaks an assumption of the kernel
// or a buffer is missing.
class HandConvCall {
 public:
  HandConvCall(core::Conv& layer, HandConvKernel k);
  bool ok() const { return ok_; }
  ConvGeometry g;
  bool relu = false;

 private:
  std::unique_ptr<ConvBuffers> buffers_;
  bool ok_ = false;
};

// ------------------------------------------------------------ depthwise

enum class HandDepthwiseKernel : int32_t {
  None = 0,
  Conv3x3,        // x86_depthwise_conv3x3: 4 pixels x 16 channels
  Conv3x3S1Wide,  // x86_depthwise_conv3x3_s1_wide: 5 pixels x 16 channels
};
const char* handDepthwiseKernelName(HandDepthwiseKernel k);

// The depthwise dispatcher's choice for a layer whose output channel count
// equals its group count: the rule's kernel when the processor has AVX and
// FMA and the layer is a 3x3, left pad 1 depthwise convolution over a
// multiple of 16 channels, with as many input as output channels and no
// dilation; else None.
HandDepthwiseKernel handDepthwiseChoice(const core::DepthwiseConv& layer);
bool runHandDepthwiseKernel(core::DepthwiseConv& layer, HandDepthwiseKernel k);

// True when it ran a kernel, false when it ran none.
bool x86_depthwise_conv_select(core::DepthwiseConv& layer);
bool x86_depthwise_conv3x3(core::DepthwiseConv& layer);
bool x86_depthwise_conv3x3_s1_wide(core::DepthwiseConv& layer);

}  // namespace x86
