// Row functions and internal steps of the image operations.
//
// Every row kind exists in three forms: a vector row (SSSE3, a fixed block of
// pixels per step, width a multiple of the block), an any-width row (vector
// bulk plus one block through a small zeroed buffer) and a reference row
// (pixel by pixel). Selectors pick the form per call; the process-wide
// reference-rows switch makes them return the reference rows. The SSSE3 rows
// run without a processor test. Where the processor record reports AVX2
// (cpuHasAvx2), some vector rows run their bulk 32 bytes a step with the
// same arithmetic; rows selected after a change of the record's test
// override follow it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/ImageDesc.h"

enum RowForm : int32_t { kRowVector = 0, kRowAny = 1, kRowReference = 2 };

// Packed pixel layouts by byte order in memory.
enum PackedLayout : int32_t {
  kLayoutRGB24 = 0,  // B,G,R
  kLayoutRAW = 1,    // R,G,B
  kLayoutARGB = 2,   // B,G,R,A
  kLayoutABGR = 3,   // R,G,B,A
  kLayoutBGRA = 4,   // A,R,G,B
  kLayoutRGBA = 5,   // A,B,G,R
};

bool ReferenceRowsOn();

// ---------------------------------------------------------------------------
// Colour-conversion rows.

// Y,U,V -> B,G,R coefficients: per channel a signed byte pair (for U, for V),
// an int16 bias, and the int16 luma gain; each stored as 16 copies.
struct alignas(32) YuvToRgbCoefficients {
  int8_t b_weights[32];
  int8_t g_weights[32];
  int8_t r_weights[32];
  int16_t b_bias[16];
  int16_t g_bias[16];
  int16_t r_bias[16];
  int16_t luma_gain[16];
};
extern const YuvToRgbCoefficients Bt601Coefficients;
extern const YuvToRgbCoefficients Bt601SwappedCoefficients;

// Output kinds of YuvToPackedRow.
enum PackedOutputKind : int32_t {
  kPackedOutBGRA = 1,   // B,G,R,255
  kPackedOutABGR = 2,   // 255,B,G,R
  kPackedOutBGR = 3,    // B,G,R
};

using ToYRowFn = void (*)(const uint8_t* src, uint8_t* dst_y, int width);
using ToUVRowFn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u,
                           uint8_t* dst_v, int width);
using YuvToPackedRowFn = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                  uint8_t* dst, const YuvToRgbCoefficients* c, int width);
using SwizzleRowFn = void (*)(const uint8_t* src, uint8_t* dst, int width);
using InterleaveUVRowFn = void (*)(const uint8_t* first, const uint8_t* second, uint8_t* dst,
                                   int pairs);
using DeinterleaveUVRowFn = void (*)(const uint8_t* src, uint8_t* first, uint8_t* second,
                                     int pairs);
using CopyRowFn = void (*)(const uint8_t* src, uint8_t* dst, int count);

// Swizzles: RGB24->ARGB, RAW->ARGB, ARGB->RGB24 (the conversion codes) and
// RGB24->BGRA (selectable, used by no code).
enum SwizzleKind : int32_t {
  kSwizzleRGB24ToARGB = 0,
  kSwizzleRAWToARGB = 1,
  kSwizzleARGBToRGB24 = 2,
  kSwizzleRGB24ToBGRA = 3,
};

constexpr int kToYBlock = 16;
constexpr int kToUVBlock = 16;
constexpr int kYuvToPackedBlock = 8;
constexpr int kSwizzleBlock = 16;
constexpr int kInterleaveBlock = 16;
constexpr int kCopyBlock = 32;

ToYRowFn ToYRowForm(PackedLayout layout, RowForm form);
ToUVRowFn ToUVRowForm(PackedLayout layout, RowForm form);
YuvToPackedRowFn YuvToPackedRowForm(PackedOutputKind kind, RowForm form);
SwizzleRowFn SwizzleRowForm(SwizzleKind kind, RowForm form);
InterleaveUVRowFn InterleaveUVRowForm(RowForm form);
DeinterleaveUVRowFn DeinterleaveUVRowForm(RowForm form);
CopyRowFn CopyRowForm(RowForm form);

// Two output rows that share one chroma row (I420 rows 2k and 2k+1): the
// chroma terms are computed once. The same numbers as two YuvToPackedRow
// calls. Null unless the AVX2 bulk can run and the reference rows are off.
using YuvToPackedTwoRowsFn = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                      const uint8_t* v, uint8_t* dst0, uint8_t* dst1,
                                      const YuvToRgbCoefficients* c, int width);
YuvToPackedTwoRowsFn SelectYuvToPackedTwoRows(PackedOutputKind kind);

ToYRowFn SelectToYRow(PackedLayout layout, int width);
ToUVRowFn SelectToUVRow(PackedLayout layout, int width);
YuvToPackedRowFn SelectYuvToPackedRow(PackedOutputKind kind, int width);
SwizzleRowFn SelectSwizzleRow(SwizzleKind kind, int width);
InterleaveUVRowFn SelectInterleaveUVRow(int pairs);
DeinterleaveUVRowFn SelectDeinterleaveUVRow(int pairs);
CopyRowFn SelectCopyRow(int count);

// ---------------------------------------------------------------------------
// Scaling: fixed-point helpers, row functions and internal steps.

// (a * 65536) / b in 64 bits, truncated toward zero.
int32_t FixedRatio(int32_t a, int32_t b);
// (a * 65536 - 65537) / (b - 1) in 64 bits, truncated toward zero (b > 1).
int32_t FixedRatioEnds(int32_t a, int32_t b);

// Start positions and steps (16.16) for a filter. x, y, dx, dy are set.
void ComputeScaleSteps(int32_t src_width, int32_t src_height, int32_t dst_width,
                       int32_t dst_height, int32_t filter, int32_t* x, int32_t* y, int32_t* dx,
                       int32_t* dy);

// Vertical blend of a row and the one a stride below with an 8-bit fraction.
using BlendRowPairFn = void (*)(uint8_t* dst, const uint8_t* src, ptrdiff_t src_stride,
                                int width, int fraction);
// Horizontal interpolation of dst_width pixels at positions x + i*dx.
using FilterColumnsFn = void (*)(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x,
                                 int32_t dx);
// One destination row from source pixel pairs (2i, 2i+1), box also from the
// row a stride below.
using HalveRowFn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                            int dst_width);

enum HalveKind : int32_t { kHalvePoint = 0, kHalveLinear = 1, kHalveBox = 2 };

BlendRowPairFn BlendRowPairForm(RowForm form);
// bpp 1, 3 or 4. 1 byte: vector = 8 a step; any = vector bulk + 16-bit
// reference tail. 3 bytes: vector and any are the one every-width function.
// 4 bytes: vector = 4 a step, any = vector bulk + reference tail.
FilterColumnsFn FilterColumnsForm(int bpp, RowForm form);
// Nearest-sample columns (one form).
FilterColumnsFn PointColumnsRow(int bpp);
void DoubleColumns(uint8_t* dst, const uint8_t* src, int dst_width, int32_t x, int32_t dx);
// Forms that do not exist fall back to the reference row.
HalveRowFn HalveRowForm(int bpp, HalveKind kind, RowForm form);

BlendRowPairFn SelectBlendRowPair(int width, int bpp, int filter);
FilterColumnsFn SelectFilterColumns(int dst_width, int bpp, int filter);
HalveRowFn SelectHalveRow(int dst_width, int bpp, int filter);

// Internal steps. They assume checked input (sizes in 1..32767, planes set).
// Those that allocate return -1 when a row buffer cannot be had.
void ImageScalePlaneVertical(int src_height, int width, int dst_height, ptrdiff_t src_stride,
                             ptrdiff_t dst_stride, const uint8_t* src, uint8_t* dst, int32_t x,
                             int32_t y, int32_t dy, int bpp, int filter);
int32_t ImageScalePlaneDown(int src_width, int src_height, int dst_width, int dst_height,
                            ptrdiff_t src_stride, ptrdiff_t dst_stride, const uint8_t* src,
                            uint8_t* dst, int filter);
int32_t ImageScalePlaneUp(int src_width, int src_height, int dst_width, int dst_height,
                          ptrdiff_t src_stride, ptrdiff_t dst_stride, const uint8_t* src,
                          uint8_t* dst, int filter);
int32_t ImageScalePackedUp(int src_width, int src_height, int dst_width, int dst_height,
                           ptrdiff_t src_stride, ptrdiff_t dst_stride, const uint8_t* src,
                           uint8_t* dst, int32_t x, int32_t y, int32_t dx, int32_t dy, int bpp,
                           int filter);
int32_t ImageScalePackedClip(const uint8_t* src, ptrdiff_t src_stride, int src_width,
                             int src_height, uint8_t* dst, ptrdiff_t dst_stride, int dst_width,
                             int dst_height, int clip_x, int clip_y, int clip_width,
                             int clip_height, int bpp, int filter);

// ---------------------------------------------------------------------------
// Bicubic scaling (Catmull-Rom, integer fixed point, edges repeated).

int32_t BicubicUp2Plane(int src_width, int src_height, ptrdiff_t src_stride, const uint8_t* src,
                        uint8_t* dst, ptrdiff_t dst_stride);
int32_t BicubicScalePlane(int src_width, int src_height, int dst_width, int dst_height,
                          ptrdiff_t src_stride, ptrdiff_t dst_stride, const uint8_t* src,
                          uint8_t* dst);
int32_t BicubicScalePacked(int src_width, int src_height, int dst_width, int dst_height,
                           ptrdiff_t src_stride, ptrdiff_t dst_stride, const uint8_t* src,
                           uint8_t* dst, int bpp);
// True when the general bicubic arithmetic applies to these sizes (source at
// least 3 x 3, destination at least 2 x 2); otherwise filter 2 is used.
bool BicubicGeneralFits(int src_width, int src_height, int dst_width, int dst_height);

// One source row of width w to 2w samples at positions j/2 - 1/4.
void BicubicUp2Row(const uint8_t* src, uint8_t* dst, int width);
// Vertical passes of the double-size path over rows[0..3].
void BicubicUp2RowPair(const uint8_t* const rows[4], uint8_t* dst, ptrdiff_t dst_stride,
                       int length);
void BicubicUp2FirstRow(const uint8_t* const rows[4], uint8_t* dst, int length);
void BicubicUp2LastRow(const uint8_t* const rows[4], uint8_t* dst, int length);
// Four 1/128 weights of one column from its 16-bit fraction.
void BicubicWeights(int32_t fraction, int16_t weights[4]);
void BicubicColumns(const uint8_t* src, uint8_t* dst, int src_width, int dst_width,
                    const int32_t* columns, const int16_t* weights);
void BicubicColumnsPacked(const uint8_t* src, uint8_t* dst, int src_width, int dst_width,
                          const int32_t* columns, const int16_t* weights, int bpp);
// Four 1/64 row weights from a 16-bit fraction, and the vertical pass.
void BicubicRowWeights(int32_t fraction, int16_t weights[4]);
void BicubicRows(const uint8_t* const rows[4], uint8_t* dst, int length, int32_t fraction);

// ---------------------------------------------------------------------------
// Blend rows: d = (a*s0 + (255-a)*s1 + 255) >> 8.

using BlendRowFn = void (*)(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                            uint8_t* dst, int width);
void ImageBlendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst,
                   int width);
// Sample i uses alpha[2i + 1] (the alpha row is twice as long).
void ImageBlendRowHalfAlpha(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                            uint8_t* dst, int width);
void ImageBlendRowReference(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha,
                            uint8_t* dst, int width);
void ImageBlendRowHalfAlphaReference(const uint8_t* src0, const uint8_t* src1,
                                     const uint8_t* alpha, uint8_t* dst, int width);
BlendRowFn SelectImageBlendRow(int half);
