// Forward operations of BinaryOp, MMA and the matte output.
#include <algorithm>

#include "BasicLayers.h"
#include "common/CpuInfo.h"
#include "MovementKernels.h"

namespace {

// These are the two operation codes the BinaryOp methods accept; with any other code they return
// false before reading a buffer.
constexpr int32_t kOpAdd = 0;
constexpr int32_t kOpMul = 2;

// kAdd is a compile-time choice, so the operation is settled once per loop instead of being tested
// for every element.
template <bool kAdd>
inline __m128 opLanes(__m128 a, __m128 b) {
  return kAdd ? _mm_add_ps(a, b) : _mm_mul_ps(a, b);
}

template <bool kAdd>
inline float opValue(float a, float b) {
  return kAdd ? a + b : a * b;
}

// Such an operand holds one value per channel, which broadcastChannel repeats at every position.
bool isOneByOne(const Tensor* t) { return t->h == 1 && t->w == 1; }

// out[i] = a[i] op b[i] over n values, then the fused activation.
template <bool kAdd>
void combineRun(const float* a, const float* b, float* out, int64_t n, const FusedActivation& act) {
  int64_t i = 0;
  // Unaligned loads and stores let a run start at any offset. For n = 10 this loop covers 0 to 7
  // and the scalar loop below finishes 8 and 9, so nothing past n is read or written.
  for (; i + 4 <= n; i += 4) {
    const __m128 v = opLanes<kAdd>(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    _mm_storeu_ps(out + i, applyFusedActivation(act, v));
  }
  for (; i < n; ++i) out[i] = applyFusedActivation(act, opValue<kAdd>(a[i], b[i]));
}

// out[k] = t[k] op s over n values (t first, as the A/B order requires
// only for the caller's choice of t; both operations commute).
template <bool kAdd>
void combineScalarRun(const float* t, float s, float* out, int64_t n, const FusedActivation& act) {
  const __m128 vs = _mm_set1_ps(s);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, applyFusedActivation(act, opLanes<kAdd>(_mm_loadu_ps(t + i), vs)));
  }
  for (; i < n; ++i) out[i] = applyFusedActivation(act, opValue<kAdd>(t[i], s));
}

}  // namespace

namespace simd {

// ---------------------------------------------------------------------------
// BinaryOp

bool BinaryOp::forward(core::RunEnv&) {
  // The shape-specific methods below test only the list sizes, so these null checks must come
  // before the dispatch to them.
  if (inputs.size() < 2 || outputs.empty() || !inputs[0] || !inputs[1] || !outputs[0]) return false;
  // Every processor route runs the same SSE loops.
  const Tensor* a = inputs[0];
  const Tensor* b = inputs[1];
  const bool sameHw = a->h == b->h && a->w == b->w;
  // The order of the tests matters: equal shapes go first, so broadcastChannel is never reached
  // from here with both operands 1x1. An 8x8x16 with an 8x8x1 goes to broadcastPosition, with a
  // 1x1x16 to broadcastChannel, and with a 1x1x1 to the general path.
  if (a->c == b->c && sameHw) return elementwise();
  // If neither channel count is 1, broadcastPosition returns false and the general path is not
  // tried afterwards.
  if (a->c != b->c && sameHw) return broadcastPosition();
  if (a->c == b->c && (isOneByOne(a) || isOneByOne(b))) return broadcastChannel();
  return broadcastGeneral();
}

// Treats both operands as flat arrays with the first one's element count, ignoring positions and
// channels. That holds because forward sends only equal shapes here.
bool BinaryOp::elementwise() {
  if (opCode != kOpAdd && opCode != kOpMul) return false;
  if (inputs.size() < 2 || outputs.empty()) return false;
  Tensor* at = inputs[0];
  Tensor* bt = inputs[1];
  Tensor* yt = outputs[0];
  const int64_t n = at->elementCount();
  if (n <= 0) return false;
  const float* a = kernels::floatsOf(at, n);
  const float* b = kernels::floatsOf(bt, n);
  float* y = kernels::floatsOf(yt, n);
  if (!a || !b || !y) return false;
  // takeFusedActivation comes after the pointer checks, when the run can no longer fail.
  // Multiplication gets a default FusedActivation instead.
  if (opCode == kOpAdd) {
    combineRun<true>(a, b, y, n, takeFusedActivation(*this));
  } else {
    combineRun<false>(a, b, y, n, FusedActivation());
  }
  return true;
}

// Combines one value per position with every channel at that position. With s[p] = 2 and channels
// 1, 3, 5, addition gives 3, 5, 7 before the activation.
bool BinaryOp::broadcastPosition() {
  if (opCode != kOpAdd && opCode != kOpMul) return false;
  if (inputs.size() < 2 || outputs.empty()) return false;
  Tensor* at = inputs[0];
  Tensor* bt = inputs[1];
  Tensor* yt = outputs[0];
  // Either operand may be the one-channel side, because both operations commute. If neither is, st
  // ends up as bt and the channel check below rejects it.
  Tensor* st = at->c == 1 ? at : bt;
  Tensor* tt = at->c == 1 ? bt : at;
  // The per-position operand must have one channel, and the other must
  // match the output, or the reads would run past the smaller operand.
  const int64_t c = yt->c;
  const int64_t positions = kernels::positionsOf(yt);
  if (st->c != 1 || tt->c != c || c <= 0 || positions <= 0) return false;
  if (!kernels::sameSpatial(st, yt) || !kernels::sameSpatial(tt, yt)) return false;
  const float* s = kernels::floatsOf(st, positions);
  const float* t = kernels::floatsOf(tt, positions * c);
  float* y = kernels::floatsOf(yt, positions * c);
  if (!s || !t || !y) return false;
  if (opCode == kOpAdd) {
    // Taken once outside the loop, because the call also marks a follower as fused and every
    // position needs the same activation.
    const FusedActivation act = takeFusedActivation(*this);
    // The channels of a position lie next to each other, so position p starts at p * c in both t
    // and y.
    for (int64_t p = 0; p < positions; ++p) combineScalarRun<true>(t + p * c, s[p], y + p * c, c, act);
  } else {
    for (int64_t p = 0; p < positions; ++p) combineScalarRun<false>(t + p * c, s[p], y + p * c, c, FusedActivation());
  }
  return true;
}

// Applies a vector of one value per channel at every position. With v = {1, 10} and a position
// holding {2, 3}, addition gives {3, 13} before the activation.
bool BinaryOp::broadcastChannel() {
  if (opCode != kOpAdd && opCode != kOpMul) return false;
  if (inputs.size() < 2 || outputs.empty()) return false;
  Tensor* at = inputs[0];
  Tensor* bt = inputs[1];
  Tensor* yt = outputs[0];
  Tensor* vt = isOneByOne(at) ? at : bt;
  Tensor* tt = isOneByOne(at) ? bt : at;
  const int64_t c = yt->c;
  const int64_t positions = kernels::positionsOf(yt);
  // v is read in full for each position, so vt needs exactly the output's channel count, while tt
  // must match the output in height and width as well.
  if (vt->c != c || tt->c != c || c <= 0 || positions <= 0 || !kernels::sameSpatial(tt, yt)) return false;
  const float* v = kernels::floatsOf(vt, c);
  const float* t = kernels::floatsOf(tt, positions * c);
  float* y = kernels::floatsOf(yt, positions * c);
  if (!v || !t || !y) return false;
  if (opCode == kOpAdd) {
    const FusedActivation act = takeFusedActivation(*this);
    for (int64_t p = 0; p < positions; ++p) combineRun<true>(t + p * c, v, y + p * c, c, act);
  } else {
    for (int64_t p = 0; p < positions; ++p) combineRun<false>(t + p * c, v, y + p * c, c, FusedActivation());
  }
  return true;
}

namespace {

// Walks the output and clamps each index to the operand's last row, column and channel. A
// dimension of 1 is thus repeated: with at->h = 1, output row 5 reads row 0. A shorter dimension
// above 1 repeats its last entry: with at->h = 3, row 5 reads row 2.
template <bool kAdd>
bool broadcastGeneralLoop(Tensor* at, Tensor* bt, Tensor* yt, const FusedActivation& act) {
  const int32_t H = yt->h, W = yt->w, C = yt->c;
  const float* a = kernels::floatsOf(at, kernels::valuesOf(at));
  const float* b = kernels::floatsOf(bt, kernels::valuesOf(bt));
  float* y = kernels::floatsOf(yt, kernels::valuesOf(yt));
  if (!a || !b || !y) return false;
  for (int32_t oy = 0; oy < H; ++oy) {
    // Holding the indices as int64_t keeps the offset products below in 64-bit arithmetic.
    const int64_t ay = std::min(oy, at->h - 1), by = std::min(oy, bt->h - 1);
    for (int32_t ox = 0; ox < W; ++ox) {
      const int64_t ax = std::min(ox, at->w - 1), bx = std::min(ox, bt->w - 1);
      const float* pa = a + (ay * at->w + ax) * at->c;
      const float* pb = b + (by * bt->w + bx) * bt->c;
      float* py = y + (int64_t(oy) * W + ox) * C;
      // When both operands have all the output channels, the vector run can take them; otherwise
      // each channel index has to be clamped separately.
      if (at->c == C && bt->c == C) {
        combineRun<kAdd>(pa, pb, py, C, act);
      } else {
        for (int32_t k = 0; k < C; ++k) {
          const float va = pa[std::min(k, at->c - 1)];
          const float vb = pb[std::min(k, bt->c - 1)];
          py[k] = applyFusedActivation(act, opValue<kAdd>(va, vb));
        }
      }
    }
  }
  return true;
}

}  // namespace

bool BinaryOp::broadcastGeneral() {
  if (opCode != kOpAdd && opCode != kOpMul) return false;
  if (inputs.size() < 2 || outputs.empty()) return false;
  Tensor* at = inputs[0];
  Tensor* bt = inputs[1];
  Tensor* yt = outputs[0];
  // A zero dimension would make the clamps in the loop yield index -1, so every dimension must be
  // positive first.
  for (const Tensor* t : {at, bt, yt}) {
    if (t->h <= 0 || t->w <= 0 || t->c <= 0) return false;
  }
  if (opCode == kOpAdd) {
    // Check the buffers before marking a follower fused.
    if (at->elementCount() < kernels::valuesOf(at) || bt->elementCount() < kernels::valuesOf(bt) ||
        yt->elementCount() < kernels::valuesOf(yt)) {
      return false;
    }
    return broadcastGeneralLoop<true>(at, bt, yt, takeFusedActivation(*this));
  }
  // Multiplication marks no follower, so a refusal inside the loop function leaves nothing to
  // undo.
  return broadcastGeneralLoop<false>(at, bt, yt, FusedActivation());
}

// ---------------------------------------------------------------------------
// MMA

bool MMA::forward(core::RunEnv&) {
  // Every processor route runs the same SSE loop.
  return compute();
}

// Tells by shape alone which of the second and third inputs is the channel gate and which the
// spatial gate. The out parameters are written only when it returns true. gatedPositions relies on
// it, while compute makes the same tests itself.
bool MMA::gates(Tensor** channelGate, Tensor** spatialGate) {
  if (inputs.size() < 3 || outputs.empty()) return false;
  Tensor* xt = inputs[0];
  Tensor* g1 = inputs[1];
  Tensor* g2 = inputs[2];
  Tensor* yt = outputs[0];
  if (!xt || !g1 || !g2 || !yt) return false;
  const int64_t c = yt->c;
  if (c <= 0 || kernels::positionsOf(yt) <= 0 || xt->c != yt->c || !kernels::sameSpatial(xt, yt)) return false;
  auto channelOnly = [&](const Tensor* g) { return g->h == 1 && g->w == 1 && g->c == c; };
  auto spatialOnly = [&](const Tensor* g) { return g->c == 1 && kernels::sameSpatial(g, yt); };
  // If the output is a single position with one channel, both gates pass both tests and the first
  // order wins. The gates are only added together, so the result is the same.
  if (channelOnly(g1) && spatialOnly(g2)) {
    *channelGate = g1;
    *spatialGate = g2;
  } else if (channelOnly(g2) && spatialOnly(g1)) {
    *channelGate = g2;
    *spatialGate = g1;
  } else {
    return false;
  }
  return true;
}

// Computes the same gated product as compute for count positions starting at first, but applies no
// activation. dst is indexed from the start of the range, so position first lands at dst[0], and
// it must hold count * c floats. A count of 0 writes nothing and still returns true.
bool MMA::gatedPositions(int64_t first, int64_t count, float* dst) {
  Tensor* gct;
  Tensor* gst;
  if (!gates(&gct, &gst)) return false;
  Tensor* xt = inputs[0];
  const int64_t c = xt->c;
  const int64_t positions = kernels::positionsOf(xt);
  if (first < 0 || count < 0 || first + count > positions) return false;
  const float* x = kernels::floatsOf(xt, positions * c);
  const float* gc = kernels::floatsOf(gct, c);
  const float* gs = kernels::floatsOf(gst, positions);
  if (!x || !gc || !gs) return false;
  for (int64_t p = first; p < first + count; ++p) {
    const float s = gs[p];
    const __m128 vs = _mm_set1_ps(s);
    const float* xp = x + p * c;
    float* yp = dst + (p - first) * c;
    int64_t k = 0;
    for (; k + 4 <= c; k += 4) _mm_storeu_ps(yp + k, _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(gc + k), vs), _mm_loadu_ps(xp + k)));
    for (; k < c; ++k) yp[k] = (gc[k] + s) * xp[k];
  }
  return true;
}

// Scales each input value by the sum of its channel gate and its position's spatial gate. With
// gc[k] = 0.25, gs[p] = 0.5 and an input of 4 the product is 3, which then goes through the fused
// activation.
bool MMA::compute() {
  if (inputs.size() < 3 || outputs.empty()) return false;
  Tensor* xt = inputs[0];
  Tensor* g1 = inputs[1];
  Tensor* g2 = inputs[2];
  Tensor* yt = outputs[0];
  if (!xt || !g1 || !g2 || !yt) return false;
  const int64_t c = yt->c;
  const int64_t positions = kernels::positionsOf(yt);
  if (c <= 0 || positions <= 0 || xt->c != yt->c || !kernels::sameSpatial(xt, yt)) return false;
  // The gates are told apart by their shapes: the channel gate holds one
  // value per channel of a single position, the spatial gate one value per
  // position. The model order comes first; the swapped order is accepted.
  auto channelGate = [&](const Tensor* g) { return g->h == 1 && g->w == 1 && g->c == c; };
  auto spatialGate = [&](const Tensor* g) { return g->c == 1 && kernels::sameSpatial(g, yt); };
  Tensor* gct;
  Tensor* gst;
  if (channelGate(g1) && spatialGate(g2)) {
    gct = g1;
    gst = g2;
  } else if (channelGate(g2) && spatialGate(g1)) {
    gct = g2;
    gst = g1;
  } else {
    return false;
  }
  const float* x = kernels::floatsOf(xt, positions * c);
  const float* gc = kernels::floatsOf(gct, c);
  const float* gs = kernels::floatsOf(gst, positions);
  float* y = kernels::floatsOf(yt, positions * c);
  if (!x || !gc || !gs || !y) return false;
  // Every refusal comes before this line, so the activation is taken only when the output will
  // really be written.
  const FusedActivation act = takeFusedActivation(*this);
  for (int64_t p = 0; p < positions; ++p) {
    const float s = gs[p];
    const __m128 vs = _mm_set1_ps(s);
    const float* xp = x + p * c;
    float* yp = y + p * c;
    int64_t k = 0;
    for (; k + 4 <= c; k += 4) {
      const __m128 g = _mm_add_ps(_mm_loadu_ps(gc + k), vs);
      _mm_storeu_ps(yp + k, applyFusedActivation(act, _mm_mul_ps(g, _mm_loadu_ps(xp + k))));
    }
    for (; k < c; ++k) yp[k] = applyFusedActivation(act, (gc[k] + s) * xp[k]);
  }
  return true;
}

}  // namespace simd

// ---------------------------------------------------------------------------
// Matte output

namespace {

// Scales a value from the range 0 to 1 to a byte by truncation: 0.5 becomes 127.5 and then 127,
// and 1 becomes 255. Anything below 1 after scaling, negatives included, gives 0.
inline uint8_t maskByte(float x) {
  const float v = x * 255.f;
  // The comparison is negated because any ordered comparison with NaN is false, which sends NaN
  // into this branch and away from the integer cast.
  if (!(v >= 1.f)) return 0;  // also NaN
  if (v > 255.f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// trunc(x * 255) in 0..255 for four lanes; the clamps run in float, so the
// conversion never sees a value outside the int32 range. max(NaN, 0) is 0.
inline __m128i maskLanes(__m128 x) {
  __m128 v = _mm_mul_ps(x, _mm_set1_ps(255.f));
  // Operand order matters: _mm_max_ps returns its second operand when either one is NaN, so the
  // zero has to come second.
  v = _mm_max_ps(v, _mm_setzero_ps());
  v = _mm_min_ps(v, _mm_set1_ps(255.f));
  return _mm_cvttps_epi32(v);
}

}  // namespace

// Converts width * height floats in three stages. For n = 23, 16 values go through the first loop,
// 4 through the second and 3 through maskByte. An empty image returns true without writing.
bool maskFromFloat(const float* values, uint8_t* bytes, int32_t width, int32_t height) {
  if (!values || !bytes || width < 0 || height < 0) return false;
  const int64_t n = int64_t(width) * height;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = maskLanes(_mm_loadu_ps(values + i));
    const __m128i b = maskLanes(_mm_loadu_ps(values + i + 4));
    const __m128i c = maskLanes(_mm_loadu_ps(values + i + 8));
    const __m128i d = maskLanes(_mm_loadu_ps(values + i + 12));
    // Both packs saturate, but the lanes already lie in 0 to 255, so they only narrow the values
    // and keep the order a, b, c, d.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), packed);
  }
  for (; i + 4 <= n; i += 4) {
    const __m128i a = maskLanes(_mm_loadu_ps(values + i));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, a), _mm_setzero_si128());
    // Only the low four bytes are wanted. Copying them with memcpy writes no byte beyond these
    // four and asks no alignment of the destination.
    const int32_t word = _mm_cvtsi128_si32(packed);
    std::memcpy(bytes + i, &word, 4);
  }
  for (; i < n; ++i) bytes[i] = maskByte(values[i]);
  return true;
}

namespace matting {

bool Mask::forward(core::RunEnv&) {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0]) return false;
  Tensor* xt = inputs[0];
  Tensor* yt = outputs[0];
  // The result goes to byteData rather than to a float buffer, so an output without one is
  // refused.
  if (!yt->byteData) return false;
  // One float is read per position, so the input is taken as a single-channel map.
  const int64_t n = kernels::positionsOf(xt);
  if (n <= 0 || !kernels::sameSpatial(xt, yt)) return false;
  const float* x = kernels::floatsOf(xt, n);
  if (!x) return false;
  return maskFromFloat(x, yt->byteData, xt->w, xt->h);
}

}  // namespace matting
