// Tracking of the previous matte along the forward optical flow, checked
// against the backward flow.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "matting/MaskOps.h"

namespace VelqoMatting {

// The tables hold their own positions (0, 1, 2, ...), so that a target is flow plus table entry
// and a whole run of columns can be loaded into a vector register. Entries are 16-bit, so a side
// must not go past 32768.
void FillIndexTables(int16_t* xIndex, int16_t* yIndex, int32_t w, int32_t h) {
  for (int32_t i = 0; i < w; ++i) xIndex[i] = static_cast<int16_t>(i);
  for (int32_t j = 0; j < h; ++j) yIndex[j] = static_cast<int16_t>(j);
}

// The source is planar, all x components first and then all y components; the result alternates
// them. For w = 2, h = 1 the flow {1, 2, 3, 4} becomes {1, 3, 2, 4}. pairs needs room for 2 * w *
// h values and must not overlap flow.
void InterleaveFlowScalar(int16_t* pairs, const int16_t* flow, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  const int16_t* fy = flow + n;
  for (int64_t i = 0; i < n; ++i) {
    pairs[2 * i] = flow[i];
    pairs[2 * i + 1] = fy[i];
  }
}

// Interleaves one row of x and y components: 16 pixels per step, the rest in
// plain code.
static inline void InterleaveRow(int16_t* pairs, const int16_t* fx, const int16_t* fy,
                                 int32_t w) {
  int32_t c = 0;
  // The condition tests the end of the block, so no load reaches past the row. With w = 20 one
  // step runs and the last 4 pixels go to the plain loop.
  for (; c + 16 <= w; c += 16) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fx + c));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fx + c + 8));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fy + c));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fy + c + 8));
    __m128i* out = reinterpret_cast<__m128i*>(pairs + 2 * c);
    // The low unpack yields x0 y0 x1 y1 x2 y2 x3 y3 and the high one lanes 4 to 7, so the four
    // stores must keep this order for the pairs to stay in pixel order.
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(x0, y0));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(x0, y0));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(x1, y1));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(x1, y1));
  }
  for (; c < w; ++c) {
    pairs[2 * c] = fx[c];
    pairs[2 * c + 1] = fy[c];
  }
}

// Gives the same pairs as InterleaveFlowScalar. Going row by row means a width that is no multiple
// of 16 has a plain tail in each row.
void InterleaveFlow(int16_t* pairs, const int16_t* flow, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    InterleaveRow(pairs + 2 * o, flow + o, flow + n + o, w);
  }
}

// Has the effect of two InterleaveFlow calls but walks both fields in one loop over the rows. The
// four buffers must not overlap.
void InterleaveFlowBoth(int16_t* fwdPairs, int16_t* bwdPairs, const int16_t* fwdFlow,
                        const int16_t* bwdFlow, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    InterleaveRow(fwdPairs + 2 * o, fwdFlow + o, fwdFlow + n + o, w);
    InterleaveRow(bwdPairs + 2 * o, bwdFlow + o, bwdFlow + n + o, w);
  }
}

// The limits are tested while the value is still a float, because converting an out-of-range float
// to an integer is undefined. Thus 40000.0 gives 32767 and -40000.0 gives -32768.
static inline int16_t RoundSaturate16(float v) {
  if (!(v == v)) return 0;  // NaN
  // Follows the current rounding mode; in the default one ties go to the even neighbour, so 2.5
  // becomes 2 and 3.5 becomes 4.
  const float r = std::nearbyint(v);
  if (r >= 32767.0f) return 32767;
  if (r <= -32768.0f) return -32768;
  return static_cast<int16_t>(r);
}

void FlowFloatToInt16(const float* fwd, const float* bwd, int16_t* fwdOut, int16_t* bwdOut,
                      int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  // Twice the pixel count, since both components are converted. The layout is kept as it is: a
  // planar field stays planar.
  const int64_t n = 2 * static_cast<int64_t>(w) * h;
  for (int64_t i = 0; i < n; ++i) {
    fwdOut[i] = RoundSaturate16(fwd[i]);
    bwdOut[i] = RoundSaturate16(bwd[i]);
  }
}

// Target of one row: t = flow + index (wrapping 16-bit sum), inBounds cleared
// where t < 0 or t > bound - 1. index advances with the column when step is 1
// and stays put (one index for the row) when step is 0.
static inline void TargetRowScalar(const int16_t* flow, const int16_t* index, int32_t step,
                                   uint8_t* inBounds, int16_t* target, int32_t w, int32_t bound,
                                   int32_t c) {
  for (; c < w; ++c) {
    // With an index of 0 or more, a sum that overflows always wraps to a negative value (32767 + 1
    // gives -32768), so the test below still counts it as out of bounds.
    const int16_t t = static_cast<int16_t>(flow[c] + index[c * step]);
    target[c] = t;
    // The flag is only ever cleared. The x and y passes can therefore run one after the other on
    // the same array, which the caller must have filled with nonzero values first.
    if (t < 0 || t >= bound) inBounds[c] = 0;
  }
}

// Lanes outside 0..maxIndex become all ones, the others zero. maxIndex is the last allowed
// position, not the bound itself, as there is only a greater-than compare here.
static inline __m128i OutsideMask(__m128i t, __m128i maxIndex) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_or_si128(_mm_cmplt_epi16(t, zero), _mm_cmpgt_epi16(t, maxIndex));
}

// 16 pixels per step: two 8-lane sums, their out-of-range masks packed to
// bytes and used to clear inBounds.
static inline int32_t TargetRowSimd(const int16_t* flow, const int16_t* index, bool perColumn,
                                    uint8_t* inBounds, int16_t* target, int32_t w,
                                    int32_t bound) {
  // Targets are 16-bit, so a bound above 32767 never clears anything.
  const int32_t last = bound - 1 < 32767 ? bound - 1 : 32767;
  const __m128i maxIndex = _mm_set1_epi16(static_cast<int16_t>(last));
  const __m128i rowIndex = _mm_set1_epi16(index[0]);
  int32_t c = 0;
  for (; c + 16 <= w; c += 16) {
    const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flow + c));
    const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flow + c + 8));
    __m128i i0 = rowIndex, i1 = rowIndex;
    if (perColumn) {
      i0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + c));
      i1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + c + 8));
    }
    const __m128i t0 = _mm_add_epi16(f0, i0);
    const __m128i t1 = _mm_add_epi16(f1, i1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + c), t0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + c + 8), t1);
    // Signed packing turns a lane of -1 into the byte 0xFF and a lane of 0 into 0, so the 16 mask
    // bytes line up with the 16 flags of this step.
    const __m128i out = _mm_packs_epi16(OutsideMask(t0, maxIndex), OutsideMask(t1, maxIndex));
    __m128i* ib = reinterpret_cast<__m128i*>(inBounds + c);
    // Keeps a flag byte where the mask is 0 and zeroes it where the mask is 0xFF, as the scalar
    // row does.
    _mm_storeu_si128(ib, _mm_andnot_si128(out, _mm_loadu_si128(ib)));
  }
  // The first column not yet done: 32 for w = 40, and 0 for a row shorter than 16, which is then
  // left entirely to TargetRowScalar.
  return c;
}

void ComputeFlowTargetXScalar(const int16_t* flowX, const int16_t* xIndex, uint8_t* inBounds,
                              int16_t* targetX, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    TargetRowScalar(flowX + o, xIndex, 1, inBounds + o, targetX + o, w, w, 0);
  }
}

// The vector part reports where it stopped and the scalar part goes on from that column, so the
// result equals ComputeFlowTargetXScalar for any width.
void ComputeFlowTargetX(const int16_t* flowX, const int16_t* xIndex, uint8_t* inBounds,
                        int16_t* targetX, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    const int32_t c = TargetRowSimd(flowX + o, xIndex, true, inBounds + o, targetX + o, w, w);
    TargetRowScalar(flowX + o, xIndex, 1, inBounds + o, targetX + o, w, w, c);
  }
}

void ComputeFlowTargetYScalar(const int16_t* flowY, const int16_t* yIndex, uint8_t* inBounds,
                              int16_t* targetY, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    // yIndex + r with step 0 makes index[c * step] the row number for the whole row; the bound is
    // the height here, not the width.
    TargetRowScalar(flowY + o, yIndex + r, 0, inBounds + o, targetY + o, w, h, 0);
  }
}

void ComputeFlowTargetY(const int16_t* flowY, const int16_t* yIndex, uint8_t* inBounds,
                        int16_t* targetY, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    const int32_t c = TargetRowSimd(flowY + o, yIndex + r, false, inBounds + o, targetY + o, w, h);
    TargetRowScalar(flowY + o, yIndex + r, 0, inBounds + o, targetY + o, w, h, c);
  }
}

// Matches ComputeFlowTargetX but takes the x components from the even places of interleaved pairs.
// Empty sizes need no test, as the loops then do not run.
void ComputeFlowTargetXFromPairs(const int16_t* pairs, const int16_t* xIndex, uint8_t* inBounds,
                                 int16_t* targetX, int32_t w, int32_t h) {
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    for (int32_t c = 0; c < w; ++c) {
      const int16_t t = static_cast<int16_t>(pairs[2 * (o + c)] + xIndex[c]);
      targetX[o + c] = t;
      if (t < 0 || t >= w) inBounds[o + c] = 0;
    }
  }
}

void ComputeFlowTargetYFromPairs(const int16_t* pairs, const int16_t* yIndex, uint8_t* inBounds,
                                 int16_t* targetY, int32_t w, int32_t h) {
  for (int32_t r = 0; r < h; ++r) {
    const int64_t o = static_cast<int64_t>(r) * w;
    for (int32_t c = 0; c < w; ++c) {
      const int16_t t = static_cast<int16_t>(pairs[2 * (o + c) + 1] + yIndex[r]);
      targetY[o + c] = t;
      if (t < 0 || t >= h) inBounds[o + c] = 0;
    }
  }
}

// Both target passes must have run before, since inBounds guards the lookup only when it covers x
// and y. warped must not overlap bwdPairs: a later pixel may read a pair from any position.
void WarpBackwardFlow(const int16_t* bwdPairs, int16_t* warped, const int16_t* targetX,
                      const int16_t* targetY, const uint8_t* inBounds, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  // One pass: pair i is the backward flow at the target when the target is
  // in bounds and pair i itself otherwise (what a copy followed by the
  // gather would leave).
  const int64_t n = static_cast<int64_t>(w) * h;
  for (int64_t i = 0; i < n; ++i) {
    // With w = 4, pixel 1 and target (2, 1) read pair 2 + 4 * 1 = 6.
    const int64_t k = inBounds[i] ? targetX[i] + static_cast<int64_t>(w) * targetY[i] : i;
    int32_t pair;
    // Copying the two 16-bit components as one 32-bit unit through memcpy avoids any alignment or
    // aliasing demand on the arrays.
    std::memcpy(&pair, bwdPairs + 2 * k, sizeof(pair));
    std::memcpy(warped + 2 * i, &pair, sizeof(pair));
  }
}

// (fx + bx)^2 + (fy + by)^2: each sum spans -65536..65534, so the squares and
// their total need 64 bits.
static inline int64_t FlowDisagreement(const int16_t* f, const int16_t* b) {
  const int64_t dx = static_cast<int64_t>(f[0]) + b[0];
  const int64_t dy = static_cast<int64_t>(f[1]) + b[1];
  return dx * dx + dy * dy;
}

// The OR of the four components is zero only if each of them is zero, so one compare is enough.
static inline bool StillPair(const int16_t* f, const int16_t* b) {
  return (f[0] | f[1] | b[0] | b[1]) == 0;
}

// Pushes the old matte forward: the value at pixel i lands at that pixel's target if forward and
// backward flow cancel out closely enough. Targets that nothing reaches keep tracked = 0 and valid
// = 0. If several pixels reach the same target, the last one in scan order wins. With tracked and
// valid zeroed first, CheckFlowConsistency followed by MoveMask gives the same result.
void TrackMask(const int16_t* fwdPairs, const int16_t* warped, const uint8_t* prevFused,
               uint8_t* tracked, uint8_t* inBounds, uint8_t* valid, const int16_t* targetX,
               const int16_t* targetY, float* weights, int32_t threshold, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  std::memset(tracked, 0, static_cast<size_t>(n));
  std::memset(valid, 0, static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Everything pixel i needs is read before anything is written.
    const int16_t* f = fwdPairs + 2 * i;
    const int16_t* b = warped + 2 * i;
    const uint8_t value = prevFused[i];
    const int64_t k = targetX[i] + static_cast<int64_t>(w) * targetY[i];
    const bool still = StillPair(f, b);
    // The limit is on the squared length: with a threshold of 8 a leftover of (2, 1) gives 5 and
    // passes, while (2, 2) gives 8 and is dropped.
    if (FlowDisagreement(f, b) >= threshold) {
      inBounds[i] = 0;
      continue;
    }
    if (!inBounds[i]) continue;
    valid[k] = 1;
    tracked[k] = value;
    // Lowers the weight only where there is no motion either way; other targets keep the value the
    // caller filled in, so weights must be set before this call.
    if (still) weights[k] = 0.05f;
  }
}

// The first half of TrackMask: it settles inBounds and the weights but moves no matte values.
// MoveMask must come after it, or inconsistent pixels would be moved as well.
void CheckFlowConsistency(const int16_t* fwdPairs, const int16_t* warped, uint8_t* inBounds,
                          const int16_t* targetX, const int16_t* targetY, float* weights,
                          int32_t threshold, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  for (int64_t i = 0; i < n; ++i) {
    const int16_t* f = fwdPairs + 2 * i;
    const int16_t* b = warped + 2 * i;
    if (FlowDisagreement(f, b) >= threshold) {
      inBounds[i] = 0;
      continue;
    }
    if (inBounds[i] && StillPair(f, b))
      weights[targetX[i] + static_cast<int64_t>(w) * targetY[i]] = 0.05f;
  }
}

// Writes only the targets that are reached and clears nothing, so the caller has to zero tracked
// and valid beforehand.
void MoveMask(const uint8_t* prevFused, uint8_t* tracked, const uint8_t* inBounds, uint8_t* valid,
              const int16_t* targetX, const int16_t* targetY, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  const int64_t n = static_cast<int64_t>(w) * h;
  for (int64_t i = 0; i < n; ++i) {
    if (!inBounds[i]) continue;
    const int64_t k = targetX[i] + static_cast<int64_t>(w) * targetY[i];
    valid[k] = 1;
    tracked[k] = prevFused[i];
  }
}

}  // namespace VelqoMatting
