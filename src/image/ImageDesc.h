// Image descriptor and the image operations: colour conversion, scaling
// (point, linear, bilinear, box, bicubic), plane copy and I420 alpha blend.
//
// Every operation works on caller-owned planes and allocates nothing that
// outlives the call. All operations may run concurrently on disjoint images.
#pragma once

#include <cstddef>
#include <cstdint>

// Format code of an ImageDesc (read from the source descriptor by Scale and
// CropScale only).
enum ImageFormat : int32_t {
  kImageFormatPacked4_0 = 0,  // packed 4-byte pixels (0..3 are not told apart)
  kImageFormatPacked4_1 = 1,
  kImageFormatPacked4_2 = 2,
  kImageFormatPacked4_3 = 3,
  kImageFormatPacked3 = 4,    // packed 3-byte pixels
  kImageFormatBGR24 = 5,      // packed B,G,R (what conversion code 16 writes)
  kImageFormatI420 = 6,       // three planes Y, U, V; chroma (w+1)/2 x (h+1)/2
  kImageFormatNV12 = 7,       // not scaled
  kImageFormatNV21 = 8,       // not scaled
  kImageFormatGray = 9,       // one 8-bit plane (gray image or matte)
};

// Conversion codes of ImageDesc::Convert (source -> destination).
// Layouts by byte order in memory: ARGB = B,G,R,A; ABGR = R,G,B,A;
// BGRA = A,R,G,B; RGBA = A,B,G,R; RGB24 = B,G,R; RAW = R,G,B.
enum ConvertCode : int32_t {
  kConvertRGB24ToARGB = 0,
  kConvertARGBToRGB24 = 1,
  kConvertRAWToARGB = 2,
  kConvertNone3 = 3,  // codes 3, 4 and 5 do nothing
  kConvertNone4 = 4,
  kConvertNone5 = 5,
  kConvertRGB24ToY = 6,
  kConvertRAWToY = 7,  // always the reference formula
  kConvertARGBToY = 8,
  kConvertABGRToY = 9,
  kConvertRAWToI420 = 10,
  kConvertRGB24ToI420 = 11,
  kConvertABGRToI420 = 12,
  kConvertARGBToI420 = 13,
  kConvertBGRAToI420 = 14,
  kConvertRGBAToI420 = 15,
  kConvertI420ToRGB24 = 16,  // packed B,G,R
  kConvertI420ToRAW = 17,    // packed R,G,B
  kConvertI420ToARGB = 18,
  kConvertI420ToABGR = 19,
  kConvertI420ToRGBA = 20,
  kConvertI420ToBGRA = 21,
  kConvertI420ToNV21 = 22,
  kConvertI420ToNV12 = 23,
  kConvertNV12ToI420 = 24,
  kConvertNV21ToI420 = 25,
};

// Filters of ImageDesc::Scale.
enum ScaleFilter : int32_t {
  kScalePoint = 0,
  kScaleLinear = 1,
  kScaleBilinear = 2,
  kScaleBox = 3,  // refused for I420 and packed images
  kScaleBicubic = 4,
};

// Largest accepted image side (exclusive) on every path.
constexpr int32_t kImageMaxSide = 32768;

struct ImageDesc {
  uint8_t* planes[3];  // I420: Y, U, V; NV12/NV21: Y, interleaved chroma; else plane 0
  int32_t widths[3];   // only widths[0] (the image width in pixels) is read
  int32_t heights[3];  // only heights[0] (the image height in rows) is read
  int32_t strides[3];  // bytes from one row of the plane to the next
  int32_t format;      // ImageFormat

  // Converts this image into `dst` by conversion code `code`. The size is
  // this image's widths[0] x heights[0]; `dst` must hold an image of that size
  // at its strides. Returns 0 when the conversion was done; -1 (destination
  // untouched) for a null descriptor or plane, a size <= 0 or >= 32768, or a
  // code that converts nothing (3, 4, 5 and anything outside 0..25).
  int32_t Convert(ImageDesc* dst, int32_t code) const;

  // Resamples this image (by its format) to the size of `dst` with `filter`.
  // Returns 0 when done; -1 (destination untouched) for a null descriptor or
  // plane, a size <= 0 or >= 32768, a format that is not scaled (7, 8, other)
  // or a filter refused for the format (box for I420 and packed, > 4).
  int32_t Scale(ImageDesc* dst, int32_t filter) const;

  // Resamples the rectangle rect = {x, y, w, h} (source pixels) into `dst`
  // like Scale. Returns -1 for a rectangle that is not inside the source
  // (or w, h <= 0) and for everything Scale refuses, else 0.
  int32_t CropScale(ImageDesc* dst, const int32_t* rect, int32_t filter) const;
};
static_assert(sizeof(ImageDesc) == 64, "ImageDesc is a 64-byte record");
static_assert(offsetof(ImageDesc, widths) == 24 && offsetof(ImageDesc, heights) == 36 &&
                  offsetof(ImageDesc, strides) == 48 && offsetof(ImageDesc, format) == 60,
              "ImageDesc field layout");

// Copies `rows` rows of `width` bytes. Contiguous planes are copied as one
// row; a plane copied onto itself (same pointer and stride) is left as is.
// Returns -1 for a null plane or a size <= 0, else 0.
int32_t ImageCopyPlane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t rows);

// Copies a packed image of `bpp`-byte pixels. -1 for a null plane or a size <= 0.
int32_t ImageCopyPacked(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height, int32_t bpp);

// Scales one 8-bit plane with filter 0..4. -1 (nothing written) for a null
// plane, a size <= 0 or >= 32768 or a filter outside 0..4, else 0.
int32_t ImageScalePlane(const uint8_t* src, int32_t src_stride, int32_t src_width,
                        int32_t src_height, uint8_t* dst, int32_t dst_stride, int32_t dst_width,
                        int32_t dst_height, int32_t filter);

// Scales an I420 image (chroma planes (w+1)/2 x (h+1)/2) with filter 0, 1, 2
// or 4. -1 (nothing written) for bad input, else 0.
int32_t ImageScaleI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u,
                       int32_t src_stride_u, const uint8_t* src_v, int32_t src_stride_v,
                       int32_t src_width, int32_t src_height, uint8_t* dst_y,
                       int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u,
                       uint8_t* dst_v, int32_t dst_stride_v, int32_t dst_width,
                       int32_t dst_height, int32_t filter);

// Scales a packed image of 3- or 4-byte pixels with filter 0, 1, 2 or 4.
// -1 (nothing written) for bad input, else 0.
int32_t ImageScalePacked(const uint8_t* src, int32_t src_stride, int32_t src_width,
                         int32_t src_height, uint8_t* dst, int32_t dst_stride, int32_t dst_width,
                         int32_t dst_height, int32_t bpp, int32_t filter);

// Blends two I420 images under a full-resolution alpha plane (255 selects the
// first image, 0 the second): d = (a*s0 + (255-a)*s1 + 255) >> 8. Chroma
// sample (i, j) uses alpha (2i+1, 2j), clamped to the image for odd sizes;
// chroma planes are (w+1)/2 x (h+1)/2. -1 for a null plane or a size <= 0
// or >= 32768, else 0.
int32_t ImageBlendI420(const uint8_t* src_y0, int32_t stride_y0, const uint8_t* src_u0,
                       int32_t stride_u0, const uint8_t* src_v0, int32_t stride_v0,
                       const uint8_t* src_y1, int32_t stride_y1, const uint8_t* src_u1,
                       int32_t stride_u1, const uint8_t* src_v1, int32_t stride_v1,
                       const uint8_t* alpha, int32_t alpha_stride, uint8_t* dst_y,
                       int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u,
                       uint8_t* dst_v, int32_t dst_stride_v, int32_t width, int32_t height);

// Blends one full-resolution plane under its alpha plane.
int32_t ImageBlendPlane(const uint8_t* src0, int32_t stride0, const uint8_t* src1,
                        int32_t stride1, const uint8_t* alpha, int32_t alpha_stride,
                        uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);

// Blends one chroma plane (width, height in chroma samples) under the
// full-resolution alpha plane of the image; `luma_width`/`luma_height` bound
// the alpha positions (2i+1 and 2j are clamped to them).
int32_t ImageBlendChromaPlane(const uint8_t* src0, int32_t stride0, const uint8_t* src1,
                              int32_t stride1, const uint8_t* alpha, int32_t alpha_stride,
                              uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                              int32_t luma_width, int32_t luma_height);

// Process-wide switch: non-zero makes every row selector return the
// reference (pixel-by-pixel) rows. Off at load; atomic.
void SetReferenceRows(int32_t on);
int32_t GetReferenceRows();
