// Internal kernels of the DIS optical flow: pyramid construction, image
// gradients, the patch distance kernels of the inverse search, and the flow
// resizers with their row kernels. Exposed for the component's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "optflow/Mat.h"

namespace OptFlowDIS {

// Loop body over a range of stripes; bodies are built on the caller's stack
// and called directly on the calling thread.
class ParallelLoopBody1 {
 public:
  virtual ~ParallelLoopBody1();
  virtual void operator()(int start, int end) const = 0;
};

// ---------------------------------------------------------------------------
// Pyramid helpers (uint8 images)

// dst (created uint8) = src surrounded by replicated edges of the given widths.
void padReplicate(const Mat& src, Mat& dst, int top, int bottom, int left, int right);

// One output row of 2x2 means (a + b + c + d + 2) >> 2 from rows r0 and r1.
void average2x2U8Row(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int dstWidth);
// dst (created uint8, half size rounded down) = rounded 2x2 means of src.
void average2x2U8(const Mat& src, Mat& dst);
// One output row of 2x2 means (a + b + c + d) * 0.25 of float rows.
void average2x2FloatRow(const float* r0, const float* r1, float* dst, int dstWidth);
// dst (created float32, half size rounded down) = 2x2 means of src.
void average2x2Float(const Mat& src, Mat& dst);

// One output row of rounded n x n block means: src points at the block row's
// first source row, sstep bytes between source rows.
void averageBlockRowU8(const uint8_t* src, size_t sstep, uint8_t* dst, int dstWidth, int n);

// dst(r, c) = rounded mean of the n x n block at (r*n, c*n). dst must already
// have its size with dst.rows*n <= src.rows and dst.cols*n <= src.cols.
void downsampleArea(const Mat& src, Mat& dst, int n);

// dst (already sized, about half of src) = src scaled with the bilinear
// image scaler. Returns false when the sizes cannot be scaled.
bool downscaleLevel(const Mat& src, Mat& dst);

// 3x3 Sobel derivatives of a uint8 image into int16 matrices (type byte 2),
// reflect-101 borders (ksize 3 and border 4 are the only values supported).
void spatialGradient(const Mat& img, Mat& dx, Mat& dy, int ksize = 3, int borderType = 4);

// Interleaves two one-channel 32-bit matrices into a two-channel one (dst is
// created when it has no data or another shape).
void mergePlanes(const Mat& a, const Mat& b, Mat& dst);
// Splits a two-channel 32-bit matrix into two one-channel matrices.
void splitPlanes(const Mat& src, Mat& a, Mat& b);

// ---------------------------------------------------------------------------
// Patch kernels: I0 points at the patch's first pixel, I1 at the bilinear
// sample's first pixel in the extended second image; stride0 and stride1 are
// their row strides in pixels. Sums run in row-major order.

float plainPatchSSD(const uint8_t* I0, const uint8_t* I1, int stride0, int stride1, float w00,
                    float w01, float w10, float w11, int psz);
float computeSSDMeanNorm(const uint8_t* I0, const uint8_t* I1, int stride0, int stride1,
                         float w00, float w01, float w10, float w11, int psz);
float processPatch(float& dUx, float& dUy, const uint8_t* I0, const uint8_t* I1,
                   const int16_t* Ix, const int16_t* Iy, int stride0, int stride1, float w00,
                   float w01, float w10, float w11, int psz);
float processPatchMeanNorm(float& dUx, float& dUy, const uint8_t* I0, const uint8_t* I1,
                           const int16_t* Ix, const int16_t* Iy, int stride0, int stride1,
                           float w00, float w01, float w10, float w11, int psz,
                           float xGradSum, float yGradSum);

// ---------------------------------------------------------------------------
// Flow resizing

// Scratch of the flow resizers (index and weight tables, two row buffers per
// plane); grows on demand and is reused across calls.
class FlowResizeScratch {
 public:
  FlowResizeScratch() = default;
  FlowResizeScratch(const FlowResizeScratch&) = delete;
  FlowResizeScratch& operator=(const FlowResizeScratch&) = delete;
  ~FlowResizeScratch();
  // Makes room for a destination of dw x dh; false when the heap refuses.
  bool reserve(int dw, int dh);
  void release();

  int32_t* xofs = nullptr;
  float* xw = nullptr;   // 2 per column: w0, w1 (the factor included)
  int32_t* yofs = nullptr;
  float* yw = nullptr;   // 2 per row: w0, w1
  float* rows = nullptr;  // 4 rows of rowStride floats: x ring (2), y ring (2)
  int rowStride = 0;

 private:
  void* block_ = nullptr;
  size_t capacity_ = 0;
};

// Bilinear resize of a planar float flow from sw x sh to dw x dh, values
// multiplied by s. Destination planes are continuous rows of dw values.
// Returns false for non-positive sizes or when scratch memory is refused.
bool upscaleFlowLevel(int sw, int sh, int dw, int dh, float s, const float* srcX,
                      const float* srcY, float* dstX, float* dstY,
                      FlowResizeScratch* scratch = nullptr);
// The same, rounded and saturated to int16 (nearest-even in the first
// dw - dw % 16 columns, floor(v + 0.5) in the rest).
bool upscaleFlowToOutput(int sw, int sh, int dw, int dh, float s, const float* srcX,
                         const float* srcY, int16_t* dstX, int16_t* dstY,
                         FlowResizeScratch* scratch = nullptr);

// out[x] = src[xofs[x]] * xw[2x] + src[x1] * xw[2x + 1], x1 = min(xofs[x] + 1,
// xofs[dw - 1]).
void resizeRowHorizontal(float* dst, const float* src, int dw, const int32_t* xofs,
                         const float* xw);
void resizeRowPairHorizontal(float* dstX, float* dstY, const float* srcX, const float* srcY,
                             int dw, const int32_t* xofs, const float* xw);
// dst = round(second * w1 + first * w0) with second = first + secondOffset.
void blendRowsToInt16(int16_t* dst, const float* first, ptrdiff_t secondOffset, int width,
                      float w1, float w0);
void blendRowsFloat(float* dst, const float* first, ptrdiff_t secondOffset, int width, float w1,
                    float w0);
// dst = round(src), with the same two rounding rules as blendRowsToInt16.
void roundRowToInt16(const float* src, int16_t* dst, int width);

// Rounding of the flow output: nearest with ties to even, saturated to int16
// (NaN gives 0); and floor(v + 0.5) in double precision, saturated.
int16_t roundNearestEvenS16(float v);
int16_t roundHalfUpS16(float v);

}  // namespace OptFlowDIS
