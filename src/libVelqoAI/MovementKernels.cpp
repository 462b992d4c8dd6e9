// Forward operations of the data-movement layers: Concat, Resize, Pad,
// Shuffle, ShuffleSplit2, Split and Slice.
#include "MovementKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "BasicLayers.h"
#include "common/CpuInfo.h"

using kernels::copyFloats;
using kernels::fillFloats;
using kernels::floatsOf;
using kernels::positionsOf;
using kernels::sameSpatial;

namespace {

// One pixel's channels: the few widths of the model's concatenations as
// straight moves, the rest through copyFloats.
inline void copyChannels(float* dst, const float* src, int64_t n) {
  // Each case reads and writes exactly n floats. A wider move would spill into the next input's
  // channels in the output, and at the last pixel it would read beyond the source.
  switch (n) {
    case 1:
      dst[0] = src[0];
      return;
    case 2:
      // Moves the low two floats only; the zero register just gives the unused upper half a
      // defined value.
      _mm_storel_pi(reinterpret_cast<__m64*>(dst), _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(src)));
      return;
    case 3:
      _mm_storel_pi(reinterpret_cast<__m64*>(dst), _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(src)));
      dst[2] = src[2];
      return;
    case 4:
      _mm_storeu_ps(dst, _mm_loadu_ps(src));
      return;
    case 8:
      _mm_storeu_ps(dst, _mm_loadu_ps(src));
      _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + 4));
      return;
    case 12:
      _mm_storeu_ps(dst, _mm_loadu_ps(src));
      _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + 4));
      _mm_storeu_ps(dst + 8, _mm_loadu_ps(src + 8));
      return;
    default:
      copyFloats(dst, src, n);
  }
}

// The counts are minimums: additional entries in either list are accepted and not looked at.
// Kernels call this before they dereference a tensor.
bool linked(const Layer* layer, size_t inCount, size_t outCount) {
  if (layer->inputs.size() < inCount || layer->outputs.size() < outCount) return false;
  for (size_t i = 0; i < inCount; ++i) {
    if (!layer->inputs[i]) return false;
  }
  for (size_t i = 0; i < outCount; ++i) {
    if (!layer->outputs[i]) return false;
  }
  return true;
}

// Whether the range gives exactly `count` entries and begin + step*i stays
// inside [0, extent) for each of them.
bool rangeInside(const core::SliceRange& r, int64_t count, int64_t extent) {
  if (count <= 0 || r.step == 0) return false;
  // The division truncates, so a partial last step is dropped: begin 0, end 5, step 2 gives 2
  // entries (0 and 2). A negative step works too: begin 5, end -1, step -2 gives -6 / -2 = 3
  // entries, 5, 3 and 1.
  if ((int64_t(r.end) - r.begin) / r.step != count) return false;
  const int64_t first = r.begin;
  const int64_t last = first + int64_t(r.step) * (count - 1);
  // The indices run in one direction, so checking the two ends covers those between them. Both
  // bounds are tested on both ends because a negative step makes the first index the largest.
  return first >= 0 && first < extent && last >= 0 && last < extent;
}

}  // namespace

namespace simd {

// ---------------------------------------------------------------------------
// Concat

bool Concat::forward(core::RunEnv&) {
  // Every processor route runs the same copies.
  return compute();
}

// Joins the inputs along the channel axis. It first classifies each input as in place, strided or
// densely packed, then picks the cheapest loop that handles the mix. It returns false before
// copying anything if shapes or buffers do not fit.
bool Concat::compute() {
  if (inputs.empty() || !linked(this, inputs.size(), 1)) return false;
  Tensor* yt = outputs[0];
  const int64_t positions = positionsOf(yt);
  if (positions <= 0) return false;
  // Every input must cover the output's positions, and together exactly its
  // channels; otherwise the copies would read past an input.
  int64_t channels = 0;
  for (const Tensor* t : inputs) {
    if (!sameSpatial(t, yt) || t->c < 0) return false;
    channels += t->c;
  }
  if (channels != yt->c || channels <= 0) return false;
  float* y = floatsOf(yt, positions * channels);
  if (!y) return false;
  const size_t count = inputs.size();
  std::vector<const float*> src(count);
  std::vector<int64_t> widths(count);
  // An input that is a view of its channels in the output was written
  // there by its producer: nothing to copy. An input that is a slice of
  // another tensor is read with that tensor's pixel stride.
  std::vector<int64_t> strides(count);
  bool inPlace = false, stridedInput = false;
  int64_t offset = 0;
  for (size_t j = 0; j < count; ++j) {
    widths[j] = inputs[j]->c;
    strides[j] = inputs[j]->stride();
    // The view must also sit at the offset this input has in the concatenation. With widths 8 and
    // 4, the second input counts as in place only at view offset 8; at another offset its values
    // are still copied. The null pointer is the in-place mark that the later steps test.
    if (inputs[j]->viewOf == yt && inputs[j]->viewOffset == offset) {
      src[j] = nullptr;
      inPlace = true;
    } else {
      src[j] = floatsOf(inputs[j], positions * widths[j]);
      if (!src[j]) return false;
      stridedInput = stridedInput || strides[j] != widths[j];
    }
    // In-place inputs advance the offset as well, since their channels still take up room in the
    // output pixel.
    offset += widths[j];
  }
  const int64_t step = yt->stride();
  // A buffer that could not be obtained has already returned false, so null here can only mean in
  // place.
  if (std::find(src.begin(), src.end(), nullptr) != src.end() &&
      std::count(src.begin(), src.end(), nullptr) == static_cast<std::ptrdiff_t>(count)) {
    return true;  // every input is in place
  }
  // The packed loops below assume that no input is null, that input j has widths[j] floats per
  // pixel and that the output has `channels` floats per pixel. One exception to that sends the
  // whole job through this general loop.
  if (inPlace || stridedInput || step != channels) {
    // Output pixels `step` floats apart (the output is itself a slice of
    // another concatenation), inputs already in place or strided inputs:
    // the others' channels, pixel by pixel.
    for (int64_t p = 0; p < positions; ++p, y += step) {
      float* d = y;
      for (size_t j = 0; j < count; ++j) {
        if (src[j]) copyChannels(d, src[j] + p * strides[j], widths[j]);
        // The destination moves on even when nothing is copied, which steps over channels that a
        // producer has already written.
        d += widths[j];
      }
    }
    return true;
  }
  // Packed case: with widths 8 and 4, pixel p goes to y + 12p and is read from src[0] + 8p and
  // src[1] + 4p.
  if (count == 2) {
    const int64_t c0 = widths[0], c1 = widths[1];
    for (int64_t p = 0; p < positions; ++p, y += channels) {
      copyChannels(y, src[0] + p * c0, c0);
      copyChannels(y + c0, src[1] + p * c1, c1);
    }
  } else if (count == 3) {
    const int64_t c0 = widths[0], c1 = widths[1], c2 = widths[2];
    for (int64_t p = 0; p < positions; ++p, y += channels) {
      copyChannels(y, src[0] + p * c0, c0);
      copyChannels(y + c0, src[1] + p * c1, c1);
      copyChannels(y + c0 + c1, src[2] + p * c2, c2);
    }
  } else {
    for (int64_t p = 0; p < positions; ++p) {
      for (size_t j = 0; j < count; ++j) {
        copyFloats(y, src[j] + p * widths[j], widths[j]);
        // The inner loop moves y by the sum of the widths, which was checked to equal `channels`,
        // so y is at the next pixel when it ends.
        y += widths[j];
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pad

bool Pad::forward(core::RunEnv&) {
  return compute();
}

// Writes the body rows with their left and right borders first, then the rows above and below.
// Mode 0 fills the border with padValue; mode 2 repeats the nearest edge pixel.
bool Pad::compute() {
  if (!linked(this, 1, 1)) return false;
  if (padMode != 0 && padMode != 2) return false;
  if (padLeft < 0 || padRight < 0 || padTop < 0 || padBottom < 0) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int64_t c = xt->c, inW = xt->w, inH = xt->h;
  if (c <= 0 || inW <= 0 || inH <= 0 || yt->c != c) return false;
  // The output must match exactly, since the row offsets below are derived from its width: input
  // width 4 with padLeft 1 and padRight 2 needs output width 7.
  if (int64_t(yt->w) != inW + padLeft + padRight || int64_t(yt->h) != inH + padTop + padBottom) return false;
  const int64_t rowValues = int64_t(yt->w) * c;  // R
  const float* x = floatsOf(xt, inH * inW * c);
  float* y = floatsOf(yt, rowValues * yt->h);
  if (!x || !y) return false;
  // Horizontal padding is counted in pixels, so it is scaled by the channel count to get floats.
  const int64_t left = padLeft * c, right = padRight * c, inRow = inW * c;
  for (int64_t i = 0; i < inH; ++i) {
    const float* src = x + i * inRow;
    float* dst = y + (i + padTop) * rowValues;
    if (padMode == 0) {
      fillFloats(dst, padValue, left);
      copyFloats(dst + left, src, inRow);
      fillFloats(dst + left + inRow, padValue, right);
    } else {
      // Copies a whole pixel at a time so that channels stay in order. A row a b c with padLeft 2
      // and padRight 1 becomes a a a b c c.
      for (int64_t k = 0; k < padLeft; ++k) copyFloats(dst + k * c, src, c);
      copyFloats(dst + left, src, inRow);
      for (int64_t k = 0; k < padRight; ++k) copyFloats(dst + left + inRow + k * c, src + inRow - c, c);
    }
  }
  if (padMode == 0) {
    fillFloats(y, padValue, padTop * rowValues);
    fillFloats(y + (inH + padTop) * rowValues, padValue, padBottom * rowValues);
  } else {
    // These are finished output rows, side borders included, so copying them also fills the
    // corners. That is why this must come after the loop over the body rows.
    const float* first = y + padTop * rowValues;
    const float* last = y + (inH + padTop - 1) * rowValues;
    for (int64_t r = 0; r < padTop; ++r) copyFloats(y + r * rowValues, first, rowValues);
    for (int64_t r = inH + padTop; r < inH + padTop + padBottom; ++r) copyFloats(y + r * rowValues, last, rowValues);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Resize

bool Resize::forward(core::RunEnv&) {
  return compute();
}

// Computes the input step per output pixel for each axis and hands over to the kernel for the
// mode. Modes other than 0 and 1 fail with the output untouched.
bool Resize::compute() {
  if (!linked(this, 1, 1)) return false;
  const Tensor* xt = inputs[0];
  const Tensor* yt = outputs[0];
  if (xt->w <= 0 || xt->h <= 0 || xt->c <= 0 || yt->w <= 0 || yt->h <= 0 || yt->c != xt->c) return false;
  // Aligned corners map the last output pixel onto the last input pixel: 3 to 5 pixels gives a
  // ratio of 2/4 = 0.5, and output 4 lands on input 2. Without alignment the ratio is 3/5 = 0.6.
  // An output of size 1 skips the subtraction, which would otherwise make the divisor zero.
  const int32_t aw = alignCorners && yt->w > 1 ? 1 : 0;
  const int32_t ah = alignCorners && yt->h > 1 ? 1 : 0;
  const float ratioW = static_cast<float>(xt->w - aw) / static_cast<float>(yt->w - aw);
  const float ratioH = static_cast<float>(xt->h - ah) / static_cast<float>(yt->h - ah);
  if (resizeMode == 0) return resizeNearest(ratioW, ratioH);
  if (resizeMode == 1) return resizeBilinear(ratioW, ratioH);
  return false;
}

namespace {

// Source index of output index o: round (aligned corners) or floor of
// o * ratio, limited to the input.
inline int32_t nearestSource(int32_t o, float ratio, bool aligned, int32_t extent) {
  const float t = static_cast<float>(o) * ratio;
  // With 2 input and 4 output pixels, floor of 0, 0.5, 1, 1.5 picks 0, 0, 1, 1. The aligned form
  // rounds halves up: 3 to 5 pixels gives 0, 1, 1, 2, 2.
  const float s = aligned ? std::round(t) : std::floor(t);
  // Limits the value while it is still a float, so the integer cast below sees a value within the
  // input. The negated test also sends a NaN to the last index.
  if (!(s < static_cast<float>(extent - 1))) return extent - 1;
  return s > 0.f ? static_cast<int32_t>(s) : 0;
}

}  // namespace

// Returns the batch normalisation that resizeNearest may compute together with the resize, or null
// to keep the two separate. When it is folded the resize output itself is not written, so that
// tensor must have no other consumer.
Batchnorm* Resize::foldableNorm() const {
  if (outputs.empty() || !outputs[0] || outputs[0]->consumers.size() != 1) return nullptr;
  Tensor* out = outputs[0];
  auto* bn = dynamic_cast<Batchnorm*>(out->consumers[0]);
  if (!bn || bn->inputs.size() != 1 || bn->inputs[0] != out || bn->outputs.size() != 1) return nullptr;
  if (!bn->inPlaceFollowers.empty()) return nullptr;
  const Tensor* y = bn->outputs[0];
  // The combined result goes straight to the normalisation's output, which therefore needs the
  // same shape and must be a different tensor. A resize output that is a view is excluded, because
  // its values belong inside another tensor and must be written there.
  if (!y || y == out || out->viewOf || y->n != out->n || y->h != out->h || y->w != out->w || y->c != out->c) {
    return nullptr;
  }
  return bn;
}

// Picks a source row for each output row and a source pixel for each output column. The
// destination is either the layer's own output or, when folding, the output of the following
// normalisation.
bool Resize::resizeNearest(float ratioW, float ratioH) {
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int32_t inW = xt->w, inH = xt->h, outW = yt->w, outH = yt->h;
  const int64_t c = xt->c;
  const float* x = floatsOf(xt, int64_t(inW) * inH * c);
  // Source pixels are addressed as c consecutive floats, which does not hold for a view with a
  // wider pixel stride.
  if (!x || xt->viewOf) return false;
  // A following batch normalisation is applied once per source row, into a
  // row buffer, and the normalised values are copied: each value is
  // x * factor[k] + offset[k], as that layer computes it.
  Batchnorm* bn = foldableNorm();
  std::vector<float> factor, offset, normRow;
  if (bn) {
    factor.resize(static_cast<size_t>(c) + 4);
    offset.resize(static_cast<size_t>(c) + 4);
    normRow.resize(static_cast<size_t>(inW * c) + 4);
    // If the factors are unavailable the resize falls back to writing its own output. Clearing the
    // flag keeps a true value from an earlier run from surviving.
    if (!bn->factors(c, factor.data(), offset.data())) {
      bn->fused = false;
      bn = nullptr;
    }
  }
  Tensor* dt = bn ? bn->outputs[0] : yt;
  float* y = floatsOf(dt, int64_t(outW) * outH * c);
  if (!y) {
    if (bn) bn->fused = false;
    return false;
  }
  // Set only once the factors and the destination buffer are both in hand; from here on the
  // function cannot fail, so the flag matches what is actually written.
  if (bn) bn->fused = true;
  foldedNorm = bn != nullptr;
  const int64_t step = dt->stride();
  // Handles folding and outputs whose pixels lie `step` floats apart. It copies c floats per pixel
  // and leaves the floats between them alone.
  if (bn || step != c) {
    std::vector<int32_t> sx(static_cast<size_t>(outW));
    for (int32_t ox = 0; ox < outW; ++ox) sx[ox] = nearestSource(ox, ratioW, alignCorners, inW);
    // Source indices are never negative, so -1 makes the first output row take the full path
    // instead of copying from before the buffer.
    int32_t prevSy = -1;
    for (int32_t oy = 0; oy < outH; ++oy) {
      const int32_t sy = nearestSource(oy, ratioH, alignCorners, inH);
      float* dst = y + int64_t(oy) * outW * step;
      if (sy == prevSy) {
        // The previous output row came from the same source row and is already normalised, so it
        // is copied as is. It goes pixel by pixel because a full-row copy would overwrite the
        // channels between the pixels when step is larger than c.
        for (int32_t ox = 0; ox < outW; ++ox) copyFloats(dst + ox * step, dst - outW * step + ox * step, c);
        continue;
      }
      const float* srcRow = x + int64_t(sy) * inW * c;
      if (bn) {
        // Normalising before the enlargement saves work: for 20x10 to 40x20 pixels this loop
        // handles 200 pixels, where normalising the result would take 800.
        for (int64_t i = 0; i < inW; ++i) {
          const float* xp = srcRow + i * c;
          float* np = normRow.data() + i * c;
          int64_t k = 0;
          for (; k + 4 <= c; k += 4) {
            _mm_storeu_ps(np + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(xp + k), _mm_loadu_ps(factor.data() + k)),
                                             _mm_loadu_ps(offset.data() + k)));
          }
          for (; k < c; ++k) np[k] = xp[k] * factor[k] + offset[k];
        }
        // The column table indexes the buffer just as it does the source row, since both hold inW
        // pixels of c floats.
        srcRow = normRow.data();
      }
      for (int32_t ox = 0; ox < outW; ++ox) copyFloats(dst + ox * step, srcRow + int64_t(sx[ox]) * c, c);
      prevSy = sy;
    }
    return true;
  }
  // Packed output without folding: rows have no gaps, so a repeated row is copied in one piece.
  std::vector<int32_t> sx(static_cast<size_t>(outW));
  for (int32_t ox = 0; ox < outW; ++ox) sx[ox] = nearestSource(ox, ratioW, alignCorners, inW);
  const int64_t outRow = int64_t(outW) * c;
  int32_t prevSy = -1;
  for (int32_t oy = 0; oy < outH; ++oy) {
    const int32_t sy = nearestSource(oy, ratioH, alignCorners, inH);
    float* dst = y + oy * outRow;
    if (sy == prevSy) {
      copyFloats(dst, dst - outRow, outRow);
      continue;
    }
    const float* srcRow = x + int64_t(sy) * inW * c;
    for (int32_t ox = 0; ox < outW; ++ox) copyFloats(dst + ox * c, srcRow + int64_t(sx[ox]) * c, c);
    prevSy = sy;
  }
  return true;
}

// Interpolates one input row horizontally to outW pixels; resizeBilinear blends two such rows
// vertically.
void Resize::resizeBilinearRow(const float* src, float* dst, int32_t inW, int32_t outW, int32_t c, float ratioW) {
  const __m128 one = _mm_set1_ps(1.f);
  for (int32_t ox = 0; ox < outW; ++ox) {
    const float u = static_cast<float>(ox) * ratioW;
    // The cast equals floor because u is not negative. At ratio 0.5, ox 3 gives u = 1.5, so pixels
    // 1 and 2 are mixed half and half.
    int32_t x0 = static_cast<int32_t>(u);
    if (x0 > inW - 1) x0 = inW - 1;
    // At the right edge both neighbours become the last pixel. The weights sum to 1, so the result
    // is that pixel, up to rounding, and nothing past the row is read.
    const int32_t x1 = std::min(inW - 1, x0 + 1);
    const float fx = u - static_cast<float>(x0);
    const float gx = 1.f - fx;
    const float* a = src + int64_t(x0) * c;
    const float* b = src + int64_t(x1) * c;
    float* d = dst + int64_t(ox) * c;
    int32_t k = 0;
    const __m128 vf = _mm_set1_ps(fx);
    const __m128 vg = _mm_sub_ps(one, vf);
    for (; k + 4 <= c; k += 4) {
      _mm_storeu_ps(d + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(a + k), vg), _mm_mul_ps(_mm_loadu_ps(b + k), vf)));
    }
    for (; k < c; ++k) d[k] = a[k] * gx + b[k] * fx;
  }
}

// Keeps two horizontally interpolated rows with the input row number of each, and blends them for
// every output row. Neighbouring output rows often share input rows, so most of the horizontal
// work is reused when enlarging.
bool Resize::resizeBilinear(float ratioW, float ratioH) {
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int32_t inW = xt->w, inH = xt->h, outW = yt->w, outH = yt->h, c = xt->c;
  const float* x = floatsOf(xt, int64_t(inW) * inH * c);
  float* y = floatsOf(yt, int64_t(outW) * outH * c);
  if (!x || !y) return false;
  const int64_t outRow = int64_t(outW) * c;
  const int64_t inRow = int64_t(inW) * c;
  float* block = allocFloats(2 * outRow);
  if (!block) return false;
  float* top = block;
  float* bottom = block + outRow;
  // -1 marks a buffer that holds no row yet.
  int32_t topIndex = -1, bottomIndex = -1;
  const __m128 one = _mm_set1_ps(1.f);
  for (int32_t oy = 0; oy < outH; ++oy) {
    const float t = static_cast<float>(oy) * ratioH;
    int32_t y0 = static_cast<int32_t>(t);
    if (y0 > inH - 1) y0 = inH - 1;
    const int32_t y1 = std::min(inH - 1, y0 + 1);
    const float fy = t - static_cast<float>(y0);
    // Interpolated rows are reused: both when the pair is unchanged, the
    // old bottom row when it becomes the new top row.
    if (y0 != topIndex) {
      // The top row must be settled before the bottom one, as the bottom buffer may hold the row
      // wanted here. At ratio 0.5, output rows 0 and 1 use input rows 0 and 1; output row 2 needs
      // 1 and 2, so the swap keeps row 1 and only row 2 is computed.
      if (y0 == bottomIndex) {
        std::swap(top, bottom);
        std::swap(topIndex, bottomIndex);
      } else {
        resizeBilinearRow(x + y0 * inRow, top, inW, outW, c, ratioW);
        topIndex = y0;
      }
    }
    // After a swap this buffer holds the old top row and is normally refilled. At the lower edge
    // y0 and y1 are both inH - 1, so that row is then computed a second time into this buffer.
    if (y1 != bottomIndex) {
      resizeBilinearRow(x + y1 * inRow, bottom, inW, outW, c, ratioW);
      bottomIndex = y1;
    }
    float* dst = y + oy * outRow;
    const float gy = 1.f - fy;
    const __m128 vf = _mm_set1_ps(fy);
    const __m128 vg = _mm_sub_ps(one, vf);
    int64_t i = 0;
    // The vertical weight is the same for the whole row, so pixels and channels are blended as one
    // flat run of floats.
    for (; i + 4 <= outRow; i += 4) {
      _mm_storeu_ps(dst + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(top + i), vg), _mm_mul_ps(_mm_loadu_ps(bottom + i), vf)));
    }
    for (; i < outRow; ++i) dst[i] = top[i] * gy + bottom[i] * fy;
  }
  // Frees through the original pointer, because top may point at the second half of the block
  // after a swap.
  alignedFree(block);
  return true;
}

// ---------------------------------------------------------------------------
// Shuffle

bool Shuffle::forward(core::RunEnv&) {
  return compute();
}

// Reorders the channels within each pixel by interleaving the groups; positions stay where they
// are.
bool Shuffle::compute() {
  if (!linked(this, 1, 1)) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const int32_t g = groups, cin = xt->c, cout = yt->c;
  if (g <= 0 || cin <= 0 || cin % g != 0 || cout != cin || !sameSpatial(xt, yt)) return false;
  const int64_t positions = positionsOf(xt);
  if (positions <= 0) return false;
  const float* x = floatsOf(xt, positions * cin);
  float* y = floatsOf(yt, positions * cout);
  // Working in place would overwrite channels that later entries of the same pixel still have to
  // read.
  if (!x || !y || x == y) return false;
  const int32_t s = cin / g;
  std::vector<int32_t> index(static_cast<size_t>(cout));
  // Output channels take one channel from each group in turn. With 6 channels and 2 groups, s is 3
  // and the table is 0, 3, 1, 4, 2, 5. It depends on k alone, so one table serves every pixel.
  for (int32_t k = 0; k < cout; ++k) index[k] = (k % g) * s + k / g;
  for (int64_t p = 0; p < positions; ++p) {
    const float* xp = x + p * cin;
    float* yp = y + p * cout;
    for (int32_t k = 0; k < cout; ++k) yp[k] = xp[index[k]];
  }
  return true;
}

// ---------------------------------------------------------------------------
// ShuffleSplit2

bool ShuffleSplit2::forward(core::RunEnv&) {
  return compute();
}

// Performs a concatenation of two inputs, a channel shuffle and a split in one pass, without
// storing the joined tensor. With two outputs each gets half of the shuffled channels; otherwise
// the first output holds both halves side by side.
bool ShuffleSplit2::compute() {
  if (inputs.size() < 2 || outputs.empty() || !linked(this, 2, outputs.size())) return false;
  Tensor* at = inputs[0];
  Tensor* bt = inputs[1];
  const bool twoOutputs = outputs.size() == 2;
  Tensor* y0t = outputs[0];
  // c is the width of one half, and each input must have that width as well.
  const int32_t c = twoOutputs ? y0t->c : y0t->c / 2;
  const int32_t g = groups;
  // Only the two shuffles the layer is made for; anything else would leave
  // the outputs unwritten, so it fails.
  if (c <= 0 || c % 2 != 0 || (g != 2 && g != c)) return false;
  if (at->c != c || bt->c != c || !sameSpatial(at, bt)) return false;
  const int64_t positions = positionsOf(at);
  if (positions <= 0) return false;
  if (twoOutputs) {
    if (outputs[1]->c != c || !sameSpatial(y0t, at) || !sameSpatial(outputs[1], at)) return false;
  } else if (y0t->c != 2 * c || !sameSpatial(y0t, at)) {
    return false;
  }
  const float* a = floatsOf(at, positions * c);
  const float* b = floatsOf(bt, positions * c);
  float* y0 = floatsOf(y0t, positions * y0t->c);
  float* y1 = twoOutputs ? floatsOf(outputs[1], positions * c) : nullptr;
  if (!a || !b || !y0 || (twoOutputs && !y1)) return false;
  // Zs[k] = Z[(k mod g) * (2c / g) + k div g], Z = (A channels, B channels).
  const int32_t total = 2 * c;
  const int32_t groupSize = total / g;
  std::vector<int32_t> index(static_cast<size_t>(total));
  // For c = 4 and g = 2 the table is 0, 4, 1, 5, 2, 6, 3, 7, so the first half is a0 b0 a1 b1. For
  // g = c = 4 it is 0, 2, 4, 6, 1, 3, 5, 7: the even channels of A and B first, then the odd ones.
  for (int32_t k = 0; k < total; ++k) index[k] = (k % g) * groupSize + k / g;
  for (int64_t p = 0; p < positions; ++p) {
    const float* ap = a + p * c;
    const float* bp = b + p * c;
    float* out0 = twoOutputs ? y0 + p * c : y0 + p * total;
    // With a single output the second half starts c floats into the same pixel, so the loop below
    // needs no separate case for it.
    float* out1 = twoOutputs ? y1 + p * c : out0 + c;
    for (int32_t k = 0; k < total; ++k) {
      const int32_t z = index[k];
      // Indices below c belong to A; the rest are shifted down by c to index B.
      const float v = z < c ? ap[z] : bp[z - c];
      if (k < c) {
        out0[k] = v;
      } else {
        out1[k - c] = v;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Split

bool Split::forward(core::RunEnv&) {
  return compute();
}

// Deals consecutive channel blocks of equal width to the outputs, block j to output j.
bool Split::compute() {
  if (outputs.empty() || !linked(this, 1, outputs.size())) return false;
  Tensor* xt = inputs[0];
  const int64_t m = static_cast<int64_t>(outputs.size());
  const int64_t cout = outputs[0]->c;
  const int64_t cin = xt->c;
  // The outputs may cover less than the input: with 10 channels and three outputs of 3, channel 9
  // is not copied. Asking for more than the input holds fails.
  if (cout <= 0 || m * cout > cin) return false;
  for (const Tensor* t : outputs) {
    if (t->c != cout || !sameSpatial(t, xt)) return false;
  }
  const int64_t positions = positionsOf(xt);
  if (positions <= 0) return false;
  const float* x = floatsOf(xt, positions * cin);
  if (!x) return false;
  std::vector<float*> dst(static_cast<size_t>(m));
  // Gets each destination before the first copy, so a missing buffer fails without a partly
  // written result.
  for (int64_t j = 0; j < m; ++j) {
    dst[j] = floatsOf(outputs[j], positions * cout);
    if (!dst[j]) return false;
  }
  for (int64_t p = 0; p < positions; ++p) {
    const float* xp = x + p * cin;
    for (int64_t j = 0; j < m; ++j) copyFloats(dst[j] + p * cout, xp + j * cout, cout);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Slice

bool Slice::forward(core::RunEnv&) {
  return compute();
}

// Copies a strided box of rows, columns and channels. The output's shape sets how many entries are
// taken, and the ranges say where they come from; ranges[0] is not consulted.
bool Slice::compute() {
  if (!linked(this, 1, 1)) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  const core::SliceRange& rh = ranges[1];
  const core::SliceRange& rw = ranges[2];
  const core::SliceRange& rc = ranges[3];
  const int64_t outH = yt->h, outW = yt->w, outC = yt->c;
  // Every index the output asks for must lie inside the input (this also
  // rejects a layer whose ranges were never completed by prepare).
  if (!rangeInside(rh, outH, xt->h) || !rangeInside(rw, outW, xt->w) || !rangeInside(rc, outC, xt->c)) return false;
  const int64_t inW = xt->w, inC = xt->c;
  const float* x = floatsOf(xt, int64_t(xt->h) * inW * inC);
  float* y = floatsOf(yt, outH * outW * outC);
  if (!x || !y) return false;
  // Start 0 and step 1 also describe a crop that ends early, so the shortcut additionally requires
  // equal height and width. Input and output pixels then share one running index.
  const bool wholeRows = rh.begin == 0 && rh.step == 1 && rw.begin == 0 && rw.step == 1;
  if (rc.step == 1 && wholeRows && sameSpatial(xt, yt)) {
    const int64_t positions = outH * outW;
    for (int64_t p = 0; p < positions; ++p) copyFloats(y + p * outC, x + p * inC + rc.begin, outC);
    return true;
  }
  for (int64_t i = 0; i < outH; ++i) {
    // A negative step walks backwards: begin 3, end -1, step -1 with 4 output rows reads rows 3,
    // 2, 1, 0.
    const int64_t sy = rh.begin + int64_t(rh.step) * i;
    for (int64_t j = 0; j < outW; ++j) {
      const int64_t sx = rw.begin + int64_t(rw.step) * j;
      const float* src = x + (sy * inW + sx) * inC + rc.begin;
      float* dst = y + (i * outW + j) * outC;
      if (rc.step == 1) {
        copyFloats(dst, src, outC);
      } else {
        // src already includes rc.begin, so the offset is just k steps from there, and it goes
        // below src when the step is negative.
        for (int64_t k = 0; k < outC; ++k) dst[k] = src[k * rc.step];
      }
    }
  }
  return true;
}

}  // namespace simd
