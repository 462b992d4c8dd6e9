// Eight-lane (AVX, no fused multiply-add) forms of the SSE convolution
// loops: the same products and sums per output value as the 4-wide loops,
// eight lanes at a time. Callers check cpuHasAvx() first.
#pragma once

#include <cstdint>

#include "ConvKernels.h"

namespace simd {
namespace avx {

// The blocked and 1x1 kernels in blocks of 8 output channels (C_out >= 8;
// the weight in blocks of 8, the bias padded to a multiple of 8): every
// output value in the reference order.
void convBlocked8(const ConvGeometry& g);

// Input row `row` (W pixels `step` floats apart, C channels each) as
// channel planes `ps` floats apart: input column x, channel c at plane
// (x mod par) * C + c, column lead + x / par; the planes' other columns are
// left as they are. Four pixels of one parity and four channels at a time
// are one 4 x 4 transpose, and no load passes the row's last float.
void rowToChannelPlanes(const float* row, int32_t W, int32_t C, int32_t step, int32_t par, int32_t lead,
                        ptrdiff_t ps, float* planes);

// The blocked kernels' sums for 2 to 4 output channels (the weight in
// blocks of 4), eight output pixels of one channel per register from
// channel planes of the input rows: whether the form applies (width stride
// 1 or 2, at most 8 kernel columns, rows of at least 8 pixels, a bias
// without -0 and a finite weight), and the run (false when its row buffer
// cannot be had).
bool blockedPlanesFit(const ConvGeometry& g);
bool blockedPlanes(const ConvGeometry& g);

// The 1x1 kernel for exactly 4 output channels (the weight in blocks of 4,
// pads 0): sixteen pixels per step, then eight, then one, each sum in the
// reference order.
void conv1x1Out4(const ConvGeometry& g);

// Interior pixels ox .. ox + 7 of the one-output kernel (taps one pixel
// apart, every column inside the input).
void oneOutputInterior8(const ConvGeometry& g, int32_t oy, int32_t y0, int32_t ky0, int32_t ky1, int32_t ox);

// The one-output kernel with stride 1 in width and C_in a multiple of 4,
// from channel planes: channelPlanes turns one input row (width pixels of
// `channels` floats) into `channels` planes of `width` floats, planeStride
// apart. oneOutputPlaneRow8 computes interior pixels L, L + 8, ... of
// output row oy in groups of 8 while a whole group fits before X, from the
// planes of input rows y0 + ky for ky = ky0 .. ky1 - 1 (planes[ky - ky0]),
// with the 4-wide interior's sums; returns the first pixel it left.
void channelPlanes(const float* row, int32_t width, int32_t channels, float* planes, ptrdiff_t planeStride);
int32_t oneOutputPlaneRow8(const ConvGeometry& g, const float* const* planes, ptrdiff_t planeStride, int32_t oy,
                           int32_t ky0, int32_t ky1, int32_t L, int32_t X);

// One output row of the first-layer kernel with C_in = cin (3 or 1), C_out a
// multiple of 8, W_out >= 8, the weight in blocks of 8; rows[0..2] are input
// rows 2*oy - 1 .. 2*oy + 1 (rows[0] null for oy = 0).
void firstLayerRow8(const ConvGeometry& g, int32_t cin, const float* const* rows, int32_t oy);

// The 2x2 stride-2 transposed convolution without pads that doubles its
// input (C_out a multiple of 4, weight repacked in blocks of 4), by rows:
// output pixels 2j and
// 2j + 1 of a block side by side in one register, each value bias + the
// input channels' products in ascending order; with `factor`, then
// value * factor + offset; then the fused activation.
// One output row oy, whose taps are kernel row t and kernel columns sE (even
// output columns) and sO (odd ones).
void deconvDoublingRow8(const DeconvGeometry& g, int32_t oy, int32_t t, int32_t sE, int32_t sO,
                        const float* factor, const float* offset);

}  // namespace avx
}  // namespace simd
