// Mask operations of the matting pipeline: tracking the previous matte along
// dense optical flow, fusing, smoothing, stretching and filtering 8-bit mattes,
// and the skin-colour map with its refinement of the matte.
//
// All functions work on caller-owned buffers and allocate nothing. Planes are
// row-major; unless a stride is given, rows are exactly `width` (or `w`)
// entries apart. Every function touches exactly the entries of its planes,
// whatever the width (the SSE2 paths finish each row with scalar code).
//
// Functions with a `...Scalar` twin have an SSE2 body; the twin is the same
// function in plain code, kept as the reference the vector path is tested
// against. Both give identical results for every input.
#pragma once

#include <cstdint>

namespace VelqoMatting {

// ---------------------------------------------------------------------------
// Tracking along the optical flow.
//
// A flow field is w x h int16 x displacements followed by w x h int16 y
// displacements (the layout DISOpticalFlow::calc writes). Flow pairs are the
// same field interleaved: pair i is entries 2i (x) and 2i + 1 (y).
// ---------------------------------------------------------------------------

// xIndex[i] = i for i < w, yIndex[j] = j for j < h.
void FillIndexTables(int16_t* xIndex, int16_t* yIndex, int32_t w, int32_t h);

// pairs[2i] = flow[i], pairs[2i + 1] = flow[n + i], n = w * h.
void InterleaveFlow(int16_t* pairs, const int16_t* flow, int32_t w, int32_t h);
void InterleaveFlowScalar(int16_t* pairs, const int16_t* flow, int32_t w, int32_t h);

// Both interleaves of the tracking pass in one sweep.
void InterleaveFlowBoth(int16_t* fwdPairs, int16_t* bwdPairs, const int16_t* fwdFlow,
                        const int16_t* bwdFlow, int32_t w, int32_t h);

// Converts two float flow fields of 2 * w * h values each (x plane then y
// plane) to int16, rounded to nearest and saturated to the int16 range.
void FlowFloatToInt16(const float* fwd, const float* bwd, int16_t* fwdOut, int16_t* bwdOut,
                      int32_t w, int32_t h);

// targetX[r*w + c] = flowX[r*w + c] + xIndex[c] as a wrapping 16-bit sum;
// inBounds[r*w + c] is cleared where the target is < 0 or >= w (never set).
void ComputeFlowTargetX(const int16_t* flowX, const int16_t* xIndex, uint8_t* inBounds,
                        int16_t* targetX, int32_t w, int32_t h);
void ComputeFlowTargetXScalar(const int16_t* flowX, const int16_t* xIndex, uint8_t* inBounds,
                              int16_t* targetX, int32_t w, int32_t h);

// The same for rows: targetY[r*w + c] = flowY[r*w + c] + yIndex[r], bound h.
void ComputeFlowTargetY(const int16_t* flowY, const int16_t* yIndex, uint8_t* inBounds,
                        int16_t* targetY, int32_t w, int32_t h);
void ComputeFlowTargetYScalar(const int16_t* flowY, const int16_t* yIndex, uint8_t* inBounds,
                              int16_t* targetY, int32_t w, int32_t h);

// ComputeFlowTargetX / ComputeFlowTargetY reading interleaved flow pairs.
void ComputeFlowTargetXFromPairs(const int16_t* pairs, const int16_t* xIndex, uint8_t* inBounds,
                                 int16_t* targetX, int32_t w, int32_t h);
void ComputeFlowTargetYFromPairs(const int16_t* pairs, const int16_t* yIndex, uint8_t* inBounds,
                                 int16_t* targetY, int32_t w, int32_t h);

// warped = copy of bwdPairs; then for every pixel i with inBounds[i] != 0,
// pair i of warped = pair (targetX[i] + w * targetY[i]) of bwdPairs.
// inBounds must only be set where both targets lie inside the frame (as the
// two target computations leave it).
void WarpBackwardFlow(const int16_t* bwdPairs, int16_t* warped, const int16_t* targetX,
                      const int16_t* targetY, const uint8_t* inBounds, int32_t w, int32_t h);

// Moves the previous fused matte along the forward flow. Clears tracked and
// valid; then for each pixel i in row-major order, with (fx, fy) = fwdPairs
// pair i and (bx, by) = warped pair i, d = (fx + bx)^2 + (fy + by)^2 in 64-bit
// arithmetic: d >= threshold clears inBounds[i]; otherwise, if inBounds[i],
// k = targetX[i] + w * targetY[i] gets valid[k] = 1, tracked[k] = prevFused[i]
// and, when fx, fy, bx and by are all 0, weights[k] = 0.05f. The last pixel in
// row-major order reaching k wins in tracked. The pipeline passes threshold 8.
void TrackMask(const int16_t* fwdPairs, const int16_t* warped, const uint8_t* prevFused,
               uint8_t* tracked, uint8_t* inBounds, uint8_t* valid, const int16_t* targetX,
               const int16_t* targetY, float* weights, int32_t threshold, int32_t w, int32_t h);

// The consistency test of TrackMask alone: clears inBounds where the flows
// disagree and lowers the weight at the targets of still pixels; moves nothing.
void CheckFlowConsistency(const int16_t* fwdPairs, const int16_t* warped, uint8_t* inBounds,
                          const int16_t* targetX, const int16_t* targetY, float* weights,
                          int32_t threshold, int32_t w, int32_t h);

// Moves prevFused to the targets of all in-bounds pixels without the
// consistency test (tracked[k] = prevFused[i], valid[k] = 1); clears nothing.
void MoveMask(const uint8_t* prevFused, uint8_t* tracked, const uint8_t* inBounds, uint8_t* valid,
              const int16_t* targetX, const int16_t* targetY, int32_t w, int32_t h);

// ---------------------------------------------------------------------------
// Fusion, smoothing, stretch and output filters.
// ---------------------------------------------------------------------------

// out = cur, then where valid[i] != 0, with t = tracked[i], n = cur[i]:
// out[i] = trunc(t*0.7 + n*0.3) when (double)weights[i] < 0.1, else
// trunc(t*0.1 + n*0.9), all in double precision.
// out may equal cur.
void FuseMask(const uint8_t* cur, const uint8_t* tracked, const uint8_t* valid,
              const float* weights, uint8_t* out, int32_t width, int32_t height);
void FuseMaskScalar(const uint8_t* cur, const uint8_t* tracked, const uint8_t* valid,
                    const float* weights, uint8_t* out, int32_t width, int32_t height);

// 3x3 binomial smoothing ([1 2 1] x [1 2 1] / 16, rounded), reflect-101
// borders. ring holds at least 3 * width int16. dst may equal src.
// Needs width >= 2 and height >= 2; smaller planes are copied unchanged.
void SmoothMask(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width, int32_t height);
void SmoothMaskScalar(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                      int32_t height);

// Contrast stretch: y = x * scale + offset in single precision, scale =
// 1 / (high - low), offset = (low / (high - low)) * -255; truncated toward zero
// and saturated to 0..255. src may equal dst. The pipeline passes 0.2, 0.8.
void StretchMask(const uint8_t* src, uint8_t* dst, float low, float high, int32_t width,
                 int32_t height);
void StretchMaskScalar(const uint8_t* src, uint8_t* dst, float low, float high, int32_t width,
                       int32_t height);

// Every one of the count bytes that is not above threshold becomes 0.
void ZeroBelow(uint8_t* mask, int32_t threshold, int32_t count);
void ZeroBelowScalar(uint8_t* mask, int32_t threshold, int32_t count);

// 5x5 binomial blur ([1 4 6 4 1] x [1 4 6 4 1] / 256, rounded), reflect-101
// borders. ring holds at least 5 * width int16. dst may equal src (in place).
// Needs width >= 4 and height >= 3; smaller planes are copied unchanged.
void GaussianBlur5x5(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                     int32_t height);
void GaussianBlur5x5Scalar(const uint8_t* src, uint8_t* dst, int16_t* ring, int32_t width,
                           int32_t height);

// Median over a window x window neighbourhood by sliding coarse (16-bin) and
// fine (256-bin) histograms, four output columns at a time. src rows are
// srcStride bytes apart and carry window/2 extra (padded) columns on each side:
// output (r, c) is the value of rank window*window/2 among columns
// c .. c + window - 1 of src and rows r - window/2 .. r + window/2, rows
// outside the plane repeating the nearest edge row. dst rows are width bytes
// apart. window must be odd, 1..255; any other window copies the centre
// columns (offset window/2) unchanged.
void MedianBlur(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                int32_t width, int32_t height);

// MedianBlur one output column at a time, each column walked top to bottom and
// the next bottom to top. Same arguments and results.
void MedianBlurColumns(const uint8_t* src, uint8_t* dst, int32_t window, int32_t srcStride,
                       int32_t width, int32_t height);

// Copies width x height rows of src into dst with n replicated edge columns on
// each side; dst rows are width + 2n bytes apart.
void PadColumns(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t n);

// Sets the bytes of plane below 192 to 0 (in place), then writes into padded a
// copy with padX replicated columns left and right and padY replicated rows
// above and below; padded rows are width + 2 * padX bytes apart and it holds
// height + 2 * padY rows.
void ClearAndPad(uint8_t* plane, uint8_t* padded, int32_t width, int32_t height, int32_t padX,
                 int32_t padY);

// ---------------------------------------------------------------------------
// Skin detection and refinement.
// ---------------------------------------------------------------------------

// Skin map without dilation: skinMap (width x height, rows width apart) is
// cleared, then 1 where 101 <= u <= 119 and 141 <= v <= 174 (u, v at
// r * stride + c).
void BuildSkinMap(const uint8_t* u, const uint8_t* v, uint8_t* skinMap, int32_t width,
                  int32_t height, int32_t stride);

// BuildSkinMap followed by DilateMap3x3 with ring (3 * width bytes).
void DetectSkin(const uint8_t* u, const uint8_t* v, uint8_t* skinMap, uint8_t* ring,
                int32_t width, int32_t height, int32_t stride);

// In place: each byte becomes the OR of itself and its left, right, upper and
// lower neighbours (neighbours outside the map are left out), all read from the
// undilated map. ring holds 3 * width bytes. Any size from 1 x 1 works.
void DilateMap3x3(uint8_t* map, uint8_t* ring, int32_t width, int32_t height);
void DilateMap3x3Scalar(uint8_t* map, uint8_t* ring, int32_t width, int32_t height);

// Lifts weak matte values on skin: where skinMap != 0 and 3 <= mask <= 63,
// mask += 191. Then pads the matte into work (width + 2 * (window/2) bytes per
// row, height rows) and median-filters it back into mask with the window.
// The pipeline passes window 9; a window below 1 skips the median.
void RefineSkinMask(uint8_t* mask, const uint8_t* skinMap, uint8_t* work, int32_t width,
                    int32_t height, int32_t window);

}  // namespace VelqoMatting
