// The I420 alpha blend of background replacement: foreground (the camera
// frame) and background mixed through a full-resolution matte,
//   d = (f * a + b * (255 - a) + 255) >> 8,
// which gives f exactly for a = 255 and b exactly for a = 0. Strides are in
// bytes; the destination may be the foreground itself.
#pragma once

#include <cstdint>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// The blend of one byte.
inline uint8_t AlphaBlendPixel(int f, int b, int a) {
  return static_cast<uint8_t>((f * a + b * (255 - a) + 255) >> 8);
}

// Whole frame: luma through the matte byte per pixel, chroma sample (i, j)
// through the matte byte at column 2i + 1 of row 2j (column width - 1 for the
// last sample of an odd width). Both chroma planes are (width + 1) / 2 x
// (height + 1) / 2. -1 (nothing written) for a null plane pointer or a width
// or height of 0 or less, else 0.
int AlphaBlendI420(const uint8_t* fg_y, int fg_stride_y, const uint8_t* fg_u, int fg_stride_u,
                   const uint8_t* fg_v, int fg_stride_v, const uint8_t* bg_y, int bg_stride_y,
                   const uint8_t* bg_u, int bg_stride_u, const uint8_t* bg_v, int bg_stride_v,
                   const uint8_t* alpha, int alpha_stride, uint8_t* dst_y, int dst_stride_y,
                   uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                   int height);

// One chroma plane of width x height samples; the alpha of sample (i, j) is
// alpha[2 * j * alpha_stride + 2 * i + 1], so the matte has at least 2 * width
// columns and 2 * height - 1 rows. -1 for a null pointer or a size of 0 or
// less.
int AlphaBlendChromaPlane(const uint8_t* fg, int fg_stride, const uint8_t* bg, int bg_stride,
                          const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                          int width, int height);

// One full-resolution plane, as a single row when every stride equals the
// width. Same checks as AlphaBlendChromaPlane.
int AlphaBlendPlane(const uint8_t* fg, int fg_stride, const uint8_t* bg, int bg_stride,
                    const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride, int width,
                    int height);

// n bytes, one alpha byte per byte.
void AlphaBlendRow(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst, int n);
// n bytes; byte i takes alpha[2 * i + 1].
void AlphaBlendRowHalfAlpha(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                            uint8_t* dst, int n);

// U and V of one chroma row at once: byte i of each plane takes
// alpha[2 * i + 1], the same as two half-alpha rows.
void AlphaBlendRowPairHalfAlpha(const uint8_t* fg_u, const uint8_t* bg_u, uint8_t* dst_u,
                                const uint8_t* fg_v, const uint8_t* bg_v, uint8_t* dst_v,
                                const uint8_t* alpha, int n);

using AlphaBlendRowFn = void (*)(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                 uint8_t* dst, int n);
// The half-alpha row when `half` is non-zero, the full-alpha row otherwise.
AlphaBlendRowFn SelectAlphaBlendRow(int half);

// The forms behind the rows: plain C; SSSE3 (16 bytes a step with a plain
// tail), which may run only when the processor reports SSSE3; AVX2 (32 bytes
// a step, then the SSSE3 form), only where SSSE3 and AVX2 are reported. The
// rows above take, at every call, the widest that the processor record
// (common/CpuInfo.h) reports.
void AlphaBlendRow_C(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst,
                     int n);
void AlphaBlendRowHalfAlpha_C(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                              uint8_t* dst, int n);
void AlphaBlendRow_SSSE3(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst,
                         int n);
void AlphaBlendRowHalfAlpha_SSSE3(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                  uint8_t* dst, int n);
void AlphaBlendRow_AVX2(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha, uint8_t* dst,
                        int n);
void AlphaBlendRowHalfAlpha_AVX2(const uint8_t* fg, const uint8_t* bg, const uint8_t* alpha,
                                 uint8_t* dst, int n);
using AlphaBlendPairRowFn = void (*)(const uint8_t* fg_u, const uint8_t* bg_u, uint8_t* dst_u,
                                     const uint8_t* fg_v, const uint8_t* bg_v, uint8_t* dst_v,
                                     const uint8_t* alpha, int n);
void AlphaBlendRowPairHalfAlpha_C(const uint8_t* fg_u, const uint8_t* bg_u, uint8_t* dst_u,
                                  const uint8_t* fg_v, const uint8_t* bg_v, uint8_t* dst_v,
                                  const uint8_t* alpha, int n);
void AlphaBlendRowPairHalfAlpha_SSSE3(const uint8_t* fg_u, const uint8_t* bg_u, uint8_t* dst_u,
                                      const uint8_t* fg_v, const uint8_t* bg_v, uint8_t* dst_v,
                                      const uint8_t* alpha, int n);
void AlphaBlendRowPairHalfAlpha_AVX2(const uint8_t* fg_u, const uint8_t* bg_u, uint8_t* dst_u,
                                     const uint8_t* fg_v, const uint8_t* bg_v, uint8_t* dst_v,
                                     const uint8_t* alpha, int n);

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
