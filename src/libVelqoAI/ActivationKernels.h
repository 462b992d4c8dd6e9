// Four-lane single-precision math functions (exponential, logarithm, sine,
// cosine): the Cephes polynomial approximations evaluated lane by lane with
// SSE2, every product rounded before it is added.
#pragma once

#include <emmintrin.h>

namespace vqmath {

// The bounds are about 127.5 times ln 2, which keeps k near the ends of the 8-bit exponent field.
// Widening them would let k + 127 spill into the sign bit when 2^k is built.
constexpr float kExpHi = 88.3762626647949f;
constexpr float kExpLo = -88.3762626647949f;
constexpr float kLog2e = 1.44269504088896341f;
// C1 + C2 equals ln 2. C1 is 355/512, so k*C1 is exact in single precision for the k that occur,
// and C2 carries the small remainder.
constexpr float kExpC1 = 0.693359375f;
constexpr float kExpC2 = -2.12194440e-4f;
constexpr float kExpP0 = 1.9875691500e-4f;
constexpr float kExpP1 = 1.3981999507e-3f;
constexpr float kExpP2 = 8.3334519073e-3f;
constexpr float kExpP3 = 4.1665795894e-2f;
constexpr float kExpP4 = 1.6666665459e-1f;
constexpr float kExpP5 = 5.0000001201e-1f;

// exp of lanes already clamped to [kExpLo, kExpHi].
inline __m128 expClampedPs(__m128 x) {
  const __m128 one = _mm_set1_ps(1.f);
  // k = floor(x * log2(e) + 0.5), as a truncation corrected downwards.
  __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(kLog2e)), _mm_set1_ps(0.5f));
  const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
  // The conversion truncates towards zero, which is too high for negative values. For x = -1, fx
  // is -0.943 and t is 0, so one is subtracted and k becomes -1.
  fx = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, fx), one));
  // r = x - k*C1 - k*C2, two separate subtractions.
  x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(kExpC1)));
  // Subtracting k*ln 2 in one product would lose the low bits that the split constants preserve.
  // For x = -1 the remainder is -1 + 0.6931 = -0.3069.
  x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(kExpC2)));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(kExpP0);
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP1));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP2));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP3));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP4));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP5));
  // The Horner chain holds the terms from x^2 upwards, so this and the next line form 1 + x + x^2
  // * P(x).
  y = _mm_add_ps(_mm_mul_ps(y, z), x);
  y = _mm_add_ps(y, one);
  // 2^k from the exponent bits.
  __m128i k = _mm_cvttps_epi32(fx);
  // Adding the bias 127 and shifting by 23 builds the float 2^k directly. For k = -1 the field is
  // 126, which is 0.5, and 0.7357 * 0.5 gives e^-1 = 0.3679.
  k = _mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(0x7f)), 23);
  return _mm_mul_ps(y, _mm_castsi128_ps(k));
}

}  // namespace vqmath

inline __m128 expPs(__m128 x) {
  // _mm_min_ps returns its second operand when a lane is NaN, so a NaN input continues as kExpHi
  // and the result is not NaN.
  x = _mm_min_ps(x, _mm_set1_ps(vqmath::kExpHi));
  x = _mm_max_ps(x, _mm_set1_ps(vqmath::kExpLo));
  return vqmath::expClampedPs(x);
}

// Natural logarithm; lanes <= 0 (and NaN lanes) give a NaN.
inline __m128 logPs(__m128 x) {
  const __m128 one = _mm_set1_ps(1.f);
  // The mask is taken before x is modified, because the next line replaces the very lanes it has
  // to remember.
  const __m128 invalid = _mm_cmpngt_ps(x, _mm_setzero_ps());
  x = _mm_max_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x00800000)));  // smallest normal
  // After the maximum above, the sign bit is clear, so the shift yields the biased exponent alone.
  __m128i emm0 = _mm_srli_epi32(_mm_castps_si128(x), 23);
  x = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(~0x7f800000)));
  // The mantissa gets the exponent of 0.5 and lies in [0.5, 1), which is why e is one more than
  // the unbiased exponent.
  x = _mm_or_ps(x, _mm_set1_ps(0.5f));
  emm0 = _mm_sub_epi32(emm0, _mm_set1_epi32(0x7f));
  __m128 e = _mm_add_ps(_mm_cvtepi32_ps(emm0), one);
  // Mantissas below sqrt(1/2) are doubled and e is lowered by one, so that x - 1 stays close to
  // zero for the polynomial. For 8, e is 4 and x is 0.5; they become 3 and 0, and 3 * ln 2 =
  // 2.079.
  const __m128 mask = _mm_cmplt_ps(x, _mm_set1_ps(0.707106781186547524f));
  const __m128 tmp = _mm_and_ps(x, mask);
  x = _mm_sub_ps(x, one);
  e = _mm_sub_ps(e, _mm_and_ps(one, mask));
  x = _mm_add_ps(x, tmp);
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(7.0376836292e-2f);
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.1514610310e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.1676998740e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.2420140846e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.4249322787e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-1.6668057665e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(2.0000714765e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(-2.4999993993e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(3.3333331174e-1f));
  y = _mm_mul_ps(y, x);
  y = _mm_mul_ps(y, z);
  // e * ln 2 is added in two parts, the small one here and the large one last, so the low bits are
  // not rounded away early.
  y = _mm_add_ps(y, _mm_mul_ps(e, _mm_set1_ps(-2.12194440e-4f)));
  y = _mm_sub_ps(y, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  x = _mm_add_ps(x, y);
  x = _mm_add_ps(x, _mm_mul_ps(e, _mm_set1_ps(0.693359375f)));
  // Setting all bits of an invalid lane makes it a NaN whatever was computed there.
  return _mm_or_ps(x, invalid);
}

namespace vqmath {

constexpr float kFourOverPi = 1.27323954473516f;
// The three constants sum to pi/4, and subtracting them one after another keeps more precision
// than one rounded product.
constexpr float kDp1 = 0.78515625f;
constexpr float kDp2 = 2.4187564849853515625e-4f;
constexpr float kDp3 = 3.77489497744594108e-8f;

// Range reduction shared by sine and cosine: |x| reduced by j*pi/4, with j
// the even octant index.
inline __m128 reduceOctant(__m128 ax, __m128i* jOut) {
  __m128i j = _mm_cvttps_epi32(_mm_mul_ps(ax, _mm_set1_ps(kFourOverPi)));
  // Odd octants are rounded up to the next even one, which leaves a remainder within about pi/4 of
  // zero. For 2.0 the product is 2.546, j is 2 and the remainder is 2 - pi/2 = 0.4292.
  j = _mm_and_si128(_mm_add_epi32(j, _mm_set1_epi32(1)), _mm_set1_epi32(~1));
  const __m128 fj = _mm_cvtepi32_ps(j);
  ax = _mm_sub_ps(ax, _mm_mul_ps(fj, _mm_set1_ps(kDp1)));
  ax = _mm_sub_ps(ax, _mm_mul_ps(fj, _mm_set1_ps(kDp2)));
  ax = _mm_sub_ps(ax, _mm_mul_ps(fj, _mm_set1_ps(kDp3)));
  *jOut = j;
  return ax;
}

// Takes z = r^2 and evaluates 1 - z/2 + z^2 * P(z).
inline __m128 cosPoly(__m128 z) {
  __m128 y = _mm_set1_ps(2.443315711809948e-5f);
  y = _mm_add_ps(_mm_mul_ps(y, z), _mm_set1_ps(-1.388731625493765e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, z), _mm_set1_ps(4.166664568298827e-2f));
  y = _mm_mul_ps(y, z);
  y = _mm_mul_ps(y, z);
  y = _mm_sub_ps(y, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  return _mm_add_ps(y, _mm_set1_ps(1.f));
}

// Takes z = r^2 and evaluates r + r * z * P(z), so the sign of r carries through.
inline __m128 sinPoly(__m128 z, __m128 r) {
  __m128 y = _mm_set1_ps(-1.9515295891e-4f);
  y = _mm_add_ps(_mm_mul_ps(y, z), _mm_set1_ps(8.3321608736e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, z), _mm_set1_ps(-1.6666654611e-1f));
  y = _mm_mul_ps(y, z);
  y = _mm_mul_ps(y, r);
  return _mm_add_ps(y, r);
}

// Works bit by bit, so the lanes of mask must be all ones or all zeros, as the compare
// instructions produce them.
inline __m128 select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline __m128 signMask() { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u))); }

}  // namespace vqmath

inline void sincosPs(__m128 x, __m128* s, __m128* c) {
  using namespace vqmath;
  const __m128 sign = signMask();
  __m128 sinSign = _mm_and_ps(x, sign);
  const __m128 ax = _mm_andnot_ps(sign, x);
  __m128i j;
  const __m128 r = reduceOctant(ax, &j);
  const __m128i four = _mm_set1_epi32(4);
  const __m128i two = _mm_set1_epi32(2);
  // Sine: sign flipped by bit 2 of j (and the input's sign); sine
  // polynomial where bit 1 of j is clear.
  sinSign = _mm_xor_ps(sinSign, _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(j, four), 29)));
  // For x = 2.0, j is 2, so the sine takes the cosine polynomial: cos(0.4292) = 0.9093.
  const __m128 sinPolyMask = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, two), _mm_setzero_si128()));
  // Cosine: the same rules on j - 2, its sign bit inverted.
  const __m128i j2 = _mm_sub_epi32(j, two);
  // For j = 2, j2 is 0 and the inverted bit makes the result negative: -sin(0.4292) = -0.4161 =
  // cos 2. For j = 0, j2 is -2, whose bit 2 is set, so the sign stays positive.
  const __m128 cosSign = _mm_castsi128_ps(_mm_slli_epi32(_mm_andnot_si128(j2, four), 29));
  const __m128 cosPolyMask = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j2, two), _mm_setzero_si128()));
  const __m128 z = _mm_mul_ps(r, r);
  const __m128 pc = cosPoly(z);
  const __m128 ps = sinPoly(z, r);
  *s = _mm_xor_ps(select(sinPolyMask, ps, pc), sinSign);
  *c = _mm_xor_ps(select(cosPolyMask, ps, pc), cosSign);
}

// Computes the cosine as well and drops it; callers that need both should call sincosPs once.
inline __m128 sinPs(__m128 x) {
  __m128 s, c;
  sincosPs(x, &s, &c);
  return s;
}

inline __m128 cosPs(__m128 x) {
  __m128 s, c;
  sincosPs(x, &s, &c);
  return c;
}
