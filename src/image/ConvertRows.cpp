// Colour-conversion rows: packed to Y, packed to U,V, Y,U,V to packed,
// swizzles, chroma interleave/deinterleave and byte copy.
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "common/CpuInfo.h"
#include "image/ImageRows.h"

// Converts single rows of pixels between packed RGB layouts and YUV, and picks which
// implementation a caller should run. Each row family has three forms: a vector loop that works in
// whole blocks, an "any" wrapper that runs the vector loop on the whole blocks and then on a
// padded stack copy of the tail, and a plain scalar reference. The Select functions choose a form
// from the width and the global reference switch, then look up a function pointer in a table.
// SSSE3 rows are chosen without a run-time test, while AVX2 rows are reached only after
// cpuHasAvx2() returns true. Callers should select with the same width they later pass to the row,
// because the vector form does not handle partial blocks.
#define VQ_SSSE3 __attribute__((target("ssse3")))
// Allows AVX2 instructions in the marked function whatever baseline the file is built for, so such
// a function must only be reached behind a cpuHasAvx2() test.
#define VQ_AVX2 __attribute__((target("avx2")))

namespace {

// Nonzero makes FormFor pick scalar rows. It is read when a row is selected, not while it runs, so
// a pointer already handed out keeps its form after the switch changes.
std::atomic<uint8_t> g_reference_rows{0};

// Describes a pixel by byte offsets, which lets one template serve all six layouts. A 4-byte
// pixel's remaining offset is its alpha, which the conversions to Y and U,V ignore.
struct Layout {
  int bpp;
  int ob, og, orr;  // byte offsets of B, G and R inside a pixel
};

// Indexed by the numeric PackedLayout value through the template argument L. The order must stay
// in step with that enum and with the rows of kToYRows and kToUVRows.
constexpr Layout kLayouts[6] = {
    {3, 0, 1, 2},  // RGB24: B,G,R
    {3, 2, 1, 0},  // RAW: R,G,B
    {4, 0, 1, 2},  // ARGB: B,G,R,A
    {4, 2, 1, 0},  // ABGR: R,G,B,A
    {4, 3, 2, 1},  // BGRA: A,R,G,B
    {4, 1, 2, 3},  // RGBA: A,B,G,R
};

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Byte pattern of per-channel weights over four 4-byte pixels.
VQ_SSSE3 inline __m128i ChannelWeights(const Layout& l, int wb, int wg, int wr) {
  // Aligned because _mm_load_si128 below faults on an address that is not a multiple of 16.
  alignas(16) int8_t w[16];
  for (int j = 0; j < 16; ++j) {
    const int c = j & 3;
    // A byte that is not B, G or R gets weight 0, so alpha, or the zero filler of a spread 3-byte
    // pixel, adds nothing. For offsets {3, 2, 1} and weights 13, 65, 33 each group of four is 0,
    // 33, 65, 13.
    w[j] = static_cast<int8_t>(c == l.ob ? wb : (c == l.og ? wg : (c == l.orr ? wr : 0)));
  }
  return _mm_load_si128(reinterpret_cast<const __m128i*>(w));
}

// Loads 16 pixels as four vectors of four 4-byte pixels; 3-byte pixels are
// spread over 4 bytes with a zero fourth byte.
template <int BPP>
VQ_SSSE3 inline void Load16Pixels(const uint8_t* s, __m128i q[4]) {
  if (BPP == 4) {
    for (int k = 0; k < 4; ++k) q[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
  } else {
    // In a byte shuffle an index with its top bit set writes zero, so -128 produces the filler
    // byte after each 3-byte pixel.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    // Three loads cover exactly the 48 bytes of 16 pixels, so nothing past the block is read. A
    // fourth load at the 12-byte pixel groups would run over the end.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    q[0] = _mm_shuffle_epi8(v0, spread);
    // Each group of four pixels starts at a multiple of 12 bytes and can straddle two loads.
    // Joining v0 and v1 and dropping 12 bytes gives bytes 12 to 27, whose first 12 are pixels 4 to
    // 7. The next lines reach bytes 24 and 36 in the same way.
    q[1] = _mm_shuffle_epi8(_mm_alignr_epi8(v1, v0, 12), spread);
    q[2] = _mm_shuffle_epi8(_mm_alignr_epi8(v2, v1, 8), spread);
    q[3] = _mm_shuffle_epi8(_mm_srli_si128(v2, 4), spread);
  }
}

// ----------------------------------------------------------------- ToYRow

template <int L>
VQ_SSSE3 void ToYRowVector(const uint8_t* src, uint8_t* dst_y, int width) {
  // Requires a width that is a multiple of 16: each step reads 16 pixels and writes 16 bytes even
  // if fewer remain. A width of 0 does nothing.
  constexpr Layout l = kLayouts[L];
  // These are about half of the reference weights 25, 129 and 66, because the multiply takes
  // signed bytes and 129 would not fit. The shift below is therefore 7 instead of 8.
  const __m128i w = ChannelWeights(l, 13, 65, 33);
  const __m128i k16 = _mm_set1_epi8(16);
  for (ptrdiff_t i = 0; i < width; i += 16) {
    __m128i q[4];
    Load16Pixels<l.bpp>(src + i * l.bpp, q);
    // The multiply-add leaves two partial sums per pixel and the horizontal add joins them, giving
    // pixels 0 to 7 in order. The largest total is 255 * (13 + 65 + 33) = 28305, which stays
    // inside a signed 16-bit lane.
    __m128i lo = _mm_hadd_epi16(_mm_maddubs_epi16(q[0], w), _mm_maddubs_epi16(q[1], w));
    __m128i hi = _mm_hadd_epi16(_mm_maddubs_epi16(q[2], w), _mm_maddubs_epi16(q[3], w));
    lo = _mm_srli_epi16(lo, 7);
    hi = _mm_srli_epi16(hi, 7);
    // The offset is added after narrowing. White gives 28305 >> 7 = 221, then 237, so the byte
    // addition cannot wrap.
    const __m128i y = _mm_add_epi8(_mm_packus_epi16(lo, hi), k16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_y + i), y);
  }
}

// Handles any width without touching memory beyond the row: whole blocks go straight through, and
// the tail goes through stack buffers of full block size.
template <int L>
void ToYRowAny(const uint8_t* src, uint8_t* dst_y, int width) {
  constexpr Layout l = kLayouts[L];
  // The mask rounds down to a multiple of the block and works only if the block is a power of two.
  // With a block of 16, width 37 splits into 32 and 5.
  const int whole = width & ~(kToYBlock - 1);
  if (whole > 0) ToYRowVector<L>(src, dst_y, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // Zero filled so that the unused pixels of the padded block have defined values. At 4 bytes a
  // pixel the buffer holds 32 pixels, which is the upper limit for kToYBlock.
  alignas(16) uint8_t in[128] = {};
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * l.bpp, static_cast<size_t>(rest) * l.bpp);
  ToYRowVector<L>(in, out, kToYBlock);
  // Only the real pixels are copied back; results computed from the padding stay in the stack
  // buffer.
  std::memcpy(dst_y + whole, out, static_cast<size_t>(rest));
}

// Scalar form, accepting any width. It uses finer weights than the vector form, so the two are not
// bit-identical.
template <int L>
void ToYRowReference(const uint8_t* src, uint8_t* dst_y, int width) {
  constexpr Layout l = kLayouts[L];
  for (ptrdiff_t i = 0; i < width; ++i) {
    const uint8_t* p = src + i * l.bpp;
    // 4224 is 16 * 256 + 128: the luma offset of 16 plus half a unit for rounding. White gives
    // (221 * 255 + 4224) >> 8 = 236, black gives 16.
    dst_y[i] = static_cast<uint8_t>((66 * p[l.orr] + 129 * p[l.og] + 25 * p[l.ob] + 4224) >> 8);
  }
}

// ---------------------------------------------------------------- ToUVRow

template <int L>
VQ_SSSE3 void ToUVRowVector(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u,
                            uint8_t* dst_v, int width) {
  // Averages 2x2 pixels and produces one U and one V for each. The second row is src + src_stride,
  // so a stride of 0 pairs the row with itself. The width must be a multiple of 16, and each step
  // writes 8 bytes to each chroma plane.
  constexpr Layout l = kLayouts[L];
  // Each set of weights sums to zero, so a grey pixel gives no chroma and lands on 128. The
  // extreme sums are +28560 and -28560 (255 * 112), so the 16-bit lanes do not overflow.
  const __m128i wu = ChannelWeights(l, 112, -74, -38);
  const __m128i wv = ChannelWeights(l, -18, -94, 112);
  const __m128i k128 = _mm_set1_epi8(-128);
  for (ptrdiff_t i = 0; i < width; i += 16) {
    __m128i a[4], b[4];
    Load16Pixels<l.bpp>(src + i * l.bpp, a);
    Load16Pixels<l.bpp>(src + src_stride + i * l.bpp, b);
    // Rows are averaged first, then columns. Each step rounds up: averaging 1 and 2 gives 2. The
    // reference form sums all four samples and truncates, so results can differ slightly.
    for (int k = 0; k < 4; ++k) a[k] = _mm_avg_epu8(a[k], b[k]);
    const __m128 f0 = _mm_castsi128_ps(a[0]), f1 = _mm_castsi128_ps(a[1]);
    const __m128 f2 = _mm_castsi128_ps(a[2]), f3 = _mm_castsi128_ps(a[3]);
    // Treating each pixel as one 32-bit lane, 0x88 gathers the even pixels of both vectors and
    // 0xdd the odd ones. Averaging the two therefore merges horizontal neighbours 0 and 1, 2 and
    // 3, and so on. The float casts only change the type, not the bits.
    const __m128i p0 = _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88)),
                                    _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xdd)));
    const __m128i p1 = _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(f2, f3, 0x88)),
                                    _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0xdd)));
    __m128i u = _mm_hadd_epi16(_mm_maddubs_epi16(p0, wu), _mm_maddubs_epi16(p1, wu));
    __m128i v = _mm_hadd_epi16(_mm_maddubs_epi16(p0, wv), _mm_maddubs_epi16(p1, wv));
    // The shift must be arithmetic since the sums are signed. The result runs from -112 to 111.
    u = _mm_srai_epi16(u, 8);
    v = _mm_srai_epi16(v, 8);
    // Adding the byte -128 modulo 256 is the same as adding 128, moving -112..111 to 16..239.
    // After the pack, U fills the low 8 bytes and V the high 8, which is why the V store shifts
    // down by 8.
    const __m128i uv = _mm_add_epi8(_mm_packs_epi16(u, v), k128);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_u + i / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_v + i / 2), _mm_srli_si128(uv, 8));
  }
}

template <int L>
void ToUVRowAny(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u, uint8_t* dst_v,
                int width) {
  constexpr Layout l = kLayouts[L];
  // The whole part must be even as well as block-aligned, because whole / 2 is used below as the
  // chroma position.
  const int whole = width & ~(kToUVBlock - 1);
  if (whole > 0) ToUVRowVector<L>(src, src_stride, dst_u, dst_v, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // Two rows of 128 bytes, matching the stride of 128 passed to the vector row below. Together
  // with 16-byte outputs this allows a block of at most 32 pixels.
  alignas(16) uint8_t in[2][128] = {};
  alignas(16) uint8_t out_u[16], out_v[16];
  const uint8_t* s0 = src + static_cast<ptrdiff_t>(whole) * l.bpp;
  const size_t bytes = static_cast<size_t>(rest) * l.bpp;
  std::memcpy(in[0], s0, bytes);
  std::memcpy(in[1], s0 + src_stride, bytes);
  // With an odd tail the last pixel has no right neighbour, so it is repeated and averages with
  // itself instead of with zero padding. For 5 pixels of 3 bytes, bytes 12 to 14 are copied to 15
  // to 17 in both rows.
  if (rest & 1) {
    std::memcpy(in[0] + bytes, in[0] + bytes - l.bpp, l.bpp);
    std::memcpy(in[1] + bytes, in[1] + bytes - l.bpp, l.bpp);
  }
  ToUVRowVector<L>(in[0], 128, out_u, out_v, kToUVBlock);
  // An odd tail still owns a chroma sample, hence the rounding up: 5 pixels write 3 samples.
  std::memcpy(dst_u + whole / 2, out_u, static_cast<size_t>((rest + 1) / 2));
  std::memcpy(dst_v + whole / 2, out_v, static_cast<size_t>((rest + 1) / 2));
}

template <int L>
void ToUVRowReference(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst_u, uint8_t* dst_v,
                      int width) {
  // Scalar form. It walks pixel pairs and finishes an odd width with a one-column average, so
  // (width + 1) / 2 samples are written to each plane.
  constexpr Layout l = kLayouts[L];
  const uint8_t* s1 = src + src_stride;
  ptrdiff_t i = 0;
  for (; i + 1 < width; i += 2) {
    const uint8_t* a = src + i * l.bpp;
    const uint8_t* b = s1 + i * l.bpp;
    const int bb = (a[l.ob] + a[l.ob + l.bpp] + b[l.ob] + b[l.ob + l.bpp]) >> 2;
    const int gg = (a[l.og] + a[l.og + l.bpp] + b[l.og] + b[l.og + l.bpp]) >> 2;
    const int rr = (a[l.orr] + a[l.orr + l.bpp] + b[l.orr] + b[l.orr + l.bpp]) >> 2;
    // 32896 is 128 * 256 + 128: it centres chroma on 128, rounds to nearest, and keeps the sum
    // positive before the shift. Pure blue gives (28560 + 32896) >> 8 = 240 for U.
    dst_u[i / 2] = static_cast<uint8_t>((112 * bb - 74 * gg - 38 * rr + 32896) >> 8);
    dst_v[i / 2] = static_cast<uint8_t>((112 * rr - 94 * gg - 18 * bb + 32896) >> 8);
  }
  // Last column of an odd width: only two samples exist, one from each row, so the sum is halved
  // instead of quartered.
  if (i < width) {
    const uint8_t* a = src + i * l.bpp;
    const uint8_t* b = s1 + i * l.bpp;
    const int bb = (a[l.ob] + b[l.ob]) >> 1;
    const int gg = (a[l.og] + b[l.og]) >> 1;
    const int rr = (a[l.orr] + b[l.orr]) >> 1;
    dst_u[i / 2] = static_cast<uint8_t>((112 * bb - 74 * gg - 38 * rr + 32896) >> 8);
    dst_v[i / 2] = static_cast<uint8_t>((112 * rr - 94 * gg - 18 * bb + 32896) >> 8);
  }
}

// --------------------------------------------------------- YuvToPackedRow

template <int Kind>
VQ_SSSE3 void YuvToPackedBlocks(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                uint8_t* dst, const YuvToRgbCoefficients* c, int width) {
  // Aligned loads, so the coefficient arrays must sit on 16-byte boundaries here and on 32-byte
  // ones for LoadAvx2.
  const __m128i wb = _mm_load_si128(reinterpret_cast<const __m128i*>(c->b_weights));
  const __m128i wg = _mm_load_si128(reinterpret_cast<const __m128i*>(c->g_weights));
  const __m128i wr = _mm_load_si128(reinterpret_cast<const __m128i*>(c->r_weights));
  const __m128i bias_b = _mm_load_si128(reinterpret_cast<const __m128i*>(c->b_bias));
  const __m128i bias_g = _mm_load_si128(reinterpret_cast<const __m128i*>(c->g_bias));
  const __m128i bias_r = _mm_load_si128(reinterpret_cast<const __m128i*>(c->r_bias));
  const __m128i gain = _mm_load_si128(reinterpret_cast<const __m128i*>(c->luma_gain));
  const __m128i ff = _mm_set1_epi8(-1);
  const __m128i pack3 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  // Each step handles 8 pixels with 4 U and 4 V samples, so the width must be a multiple of 8.
  for (ptrdiff_t i = 0; i < width; i += 8) {
    int32_t u4, v4;
    // Copying 4 bytes reads exactly the chroma that 8 pixels need and puts no alignment demand on
    // the planes.
    std::memcpy(&u4, u + i / 2, 4);
    std::memcpy(&v4, v + i / 2, 4);
    __m128i uv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), _mm_cvtsi32_si128(v4));
    // Doubles each U,V pair so that two neighbouring pixels share it: U0 V0 U0 V0 U1 V1 U1 V1. The
    // byte order must match the weights, which alternate U and V.
    uv = _mm_unpacklo_epi16(uv, uv);
    __m128i yy = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i));
    // Pairing a byte with itself makes y * 257, which spreads 0..255 over the full 16-bit range.
    // The high half of the product with the gain is luma in units of 1/64: y = 235 gives 17506 and
    // y = 255 gives 18996.
    yy = _mm_mulhi_epu16(_mm_unpacklo_epi8(yy, yy), gain);
    // The weighted chroma is subtracted, so a channel that rises with U or V has a negative
    // weight. At U = V = 128 the sum cancels the weight part of the bias and leaves -1160.
    __m128i b = _mm_sub_epi16(bias_b, _mm_maddubs_epi16(uv, wb));
    __m128i g = _mm_sub_epi16(bias_g, _mm_maddubs_epi16(uv, wg));
    __m128i r = _mm_sub_epi16(bias_r, _mm_maddubs_epi16(uv, wr));
    // The saturating add matters. With Bt601Coefficients, U = 255 and y = 255 blue reaches 15096 +
    // 18996 = 34092, beyond 32767; a wrapping add would turn it negative and pack it to 0.
    // Saturated, it shifts to 511 and packs to 255.
    b = _mm_srai_epi16(_mm_adds_epi16(b, yy), 6);
    g = _mm_srai_epi16(_mm_adds_epi16(g, yy), 6);
    r = _mm_srai_epi16(_mm_adds_epi16(r, yy), 6);
    const __m128i b8 = _mm_packus_epi16(b, b);
    const __m128i g8 = _mm_packus_epi16(g, g);
    const __m128i r8 = _mm_packus_epi16(r, r);
    uint8_t* d = dst + i * out_bpp;
    // Kind is a template constant, so the choice costs nothing per pixel. This kind puts the 255
    // byte first: 255, B, G, R.
    if (Kind == kPackedOutABGR) {
      const __m128i ab = _mm_unpacklo_epi8(ff, b8);
      const __m128i gr = _mm_unpacklo_epi8(g8, r8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(ab, gr));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(ab, gr));
    } else {
      const __m128i bg = _mm_unpacklo_epi8(b8, g8);
      const __m128i ra = _mm_unpacklo_epi8(r8, ff);
      const __m128i lo = _mm_unpacklo_epi16(bg, ra);
      const __m128i hi = _mm_unpackhi_epi16(bg, ra);
      if (Kind == kPackedOutBGRA) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), hi);
      } else {
        // Drops the fourth byte of each pixel, leaving 12 useful bytes and 4 zeros in each half.
        // The zeros let the halves be merged with a plain OR.
        const __m128i l12 = _mm_shuffle_epi8(lo, pack3);
        const __m128i h12 = _mm_shuffle_epi8(hi, pack3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(l12, _mm_slli_si128(h12, 12)));
        // The first store took 4 bytes of the upper half, so the other 8 go here. Storing only 8
        // keeps the step at exactly 24 bytes and does not write past the last block.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm_srli_si128(h12, 4));
      }
    }
  }
}

// 16 pixels a step with 256-bit lanes: pixels 0-7 in the low lane, 8-15 in
// the high lane, the same operations as the 128-bit row.
struct Avx2Coefficients {
  // The coefficient vectors, loaded once per call and passed by reference to both helpers so the
  // loops do not reload them from the struct.
  __m256i wb, wg, wr, bias_b, bias_g, bias_r, gain;
};

VQ_AVX2 inline Avx2Coefficients LoadAvx2(const YuvToRgbCoefficients* c) {
  Avx2Coefficients k;
  k.wb = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->b_weights));
  k.wg = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->g_weights));
  k.wr = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->r_weights));
  k.bias_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->b_bias));
  k.bias_g = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->g_bias));
  k.bias_r = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->r_bias));
  k.gain = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->luma_gain));
  return k;
}

// Bias minus weighted chroma for 16 pixels (8 U, 8 V samples).
VQ_AVX2 inline void ChromaTerms(const uint8_t* u, const uint8_t* v, const Avx2Coefficients& k, __m256i* b,
                                __m256i* g, __m256i* r) {
  const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
  const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  const __m128i uv = _mm_unpacklo_epi8(u8, v8);
  // Each half of the chroma is doubled into its own lane, so chroma 0-3 serves pixels 0-7 and
  // chroma 4-7 serves pixels 8-15. The later unpack and pack steps work within a lane and depend
  // on this split.
  const __m256i uv2 = _mm256_set_m128i(_mm_unpackhi_epi16(uv, uv), _mm_unpacklo_epi16(uv, uv));
  *b = _mm256_sub_epi16(k.bias_b, _mm256_maddubs_epi16(uv2, k.wb));
  *g = _mm256_sub_epi16(k.bias_g, _mm256_maddubs_epi16(uv2, k.wg));
  *r = _mm256_sub_epi16(k.bias_r, _mm256_maddubs_epi16(uv2, k.wr));
}

// Adds the luma of 16 pixels to the chroma terms and stores them.
template <int Kind>
VQ_AVX2 inline void StorePixels16(const uint8_t* y, __m256i b, __m256i g, __m256i r, const Avx2Coefficients& k,
                                  uint8_t* d) {
  const __m256i ff = _mm256_set1_epi8(-1);
  const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  // Splits luma into lanes the same way as ChromaTerms, so that each luma value meets the chroma
  // of its own pixel.
  __m256i yy = _mm256_set_m128i(_mm_unpackhi_epi8(y16, y16), _mm_unpacklo_epi8(y16, y16));
  yy = _mm256_mulhi_epu16(yy, k.gain);
  // Saturating for the same reason as in the 128-bit row. The inputs are by-value copies, so a
  // caller can pass the same chroma terms again for a second luma row.
  b = _mm256_srai_epi16(_mm256_adds_epi16(b, yy), 6);
  g = _mm256_srai_epi16(_mm256_adds_epi16(g, yy), 6);
  r = _mm256_srai_epi16(_mm256_adds_epi16(r, yy), 6);
  if (Kind == kPackedOutBGR) {
    // Per lane (8 pixels): B and G bytes from one packed vector, R from
    // another, shuffled straight into 16 + 8 output bytes.
    const __m256i bg = _mm256_packus_epi16(b, g);  // lane: B0..B7 G0..G7
    const __m256i rr = _mm256_packus_epi16(r, r);  // lane: R0..R7 R0..R7
    // m0 and r0 fill complementary positions and write zero elsewhere, so an OR combines them. The
    // first 16 bytes end with B5; m1 and r1 therefore resume at G5 (index 13), then R5, and finish
    // pixel 7 after 8 bytes.
    const __m256i m0 = _mm256_setr_epi8(0, 8, -128, 1, 9, -128, 2, 10, -128, 3, 11, -128, 4, 12, -128, 5,
                                        0, 8, -128, 1, 9, -128, 2, 10, -128, 3, 11, -128, 4, 12, -128, 5);
    const __m256i r0 = _mm256_setr_epi8(-128, -128, 0, -128, -128, 1, -128, -128, 2, -128, -128, 3, -128, -128, 4, -128,
                                        -128, -128, 0, -128, -128, 1, -128, -128, 2, -128, -128, 3, -128, -128, 4, -128);
    const __m256i m1 = _mm256_setr_epi8(13, -128, 6, 14, -128, 7, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                        13, -128, 6, 14, -128, 7, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m256i r1 = _mm256_setr_epi8(-128, 5, -128, -128, 6, -128, -128, 7, -128, -128, -128, -128, -128, -128, -128, -128,
                                        -128, 5, -128, -128, 6, -128, -128, 7, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m256i out0 = _mm256_or_si256(_mm256_shuffle_epi8(bg, m0), _mm256_shuffle_epi8(rr, r0));
    const __m256i out1 = _mm256_or_si256(_mm256_shuffle_epi8(bg, m1), _mm256_shuffle_epi8(rr, r1));
    // Each lane yields 24 bytes as 16 + 8, so the high lane starts at offset 24. The total is
    // exactly 48 bytes for 16 pixels.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(out0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(out1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_extracti128_si256(out0, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), _mm256_extracti128_si256(out1, 1));
    return;
  }
  const __m256i b8 = _mm256_packus_epi16(b, b);
  const __m256i g8 = _mm256_packus_epi16(g, g);
  const __m256i r8 = _mm256_packus_epi16(r, r);
  __m256i lo, hi;  // per lane: pixels 0-3 / 4-7 of the lane
  if (Kind == kPackedOutABGR) {
    const __m256i ab = _mm256_unpacklo_epi8(ff, b8);
    const __m256i gr = _mm256_unpacklo_epi8(g8, r8);
    lo = _mm256_unpacklo_epi16(ab, gr);
    hi = _mm256_unpackhi_epi16(ab, gr);
  } else {
    const __m256i bg = _mm256_unpacklo_epi8(b8, g8);
    const __m256i ra = _mm256_unpacklo_epi8(r8, ff);
    lo = _mm256_unpacklo_epi16(bg, ra);
    hi = _mm256_unpackhi_epi16(bg, ra);
  }
  // The unpacks leave lo with pixels 0-3 and 8-11 and hi with 4-7 and 12-15. Selector 0x20 joins
  // the two low lanes into pixels 0-7 and 0x31 the two high lanes into 8-15, restoring row order.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Returns the number of pixels done (a multiple of 16).
template <int Kind>
VQ_AVX2 int YuvToPackedAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                            const YuvToRgbCoefficients* c, int width) {
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  const Avx2Coefficients k = LoadAvx2(c);
  const int whole = width & ~15;
  for (ptrdiff_t i = 0; i < whole; i += 16) {
    __m256i b, g, r;
    ChromaTerms(u + i / 2, v + i / 2, k, &b, &g, &r);
    StorePixels16<Kind>(y + i, b, g, r, k, dst + i * out_bpp);
  }
  return whole;
}

template <int Kind>
VQ_AVX2 void YuvToPackedVectorAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                   uint8_t* dst, const YuvToRgbCoefficients* c, int width) {
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  // AVX2 covers multiples of 16 and the 128-bit row takes what is left. Width 24 runs as 16 + 8.
  // The remainder must be a multiple of 8, so the width must be one too.
  const int done = YuvToPackedAvx2<Kind>(y, u, v, dst, c, width);
  if (done < width) {
    YuvToPackedBlocks<Kind>(y + done, u + done / 2, v + done / 2, dst + static_cast<ptrdiff_t>(done) * out_bpp, c,
                            width - done);
  }
}

// The vector row: 8 pixels a step, the bulk 16 a step where AVX2 runs.
template <int Kind>
void YuvToPackedVector(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                       const YuvToRgbCoefficients* c, int width) {
  // Tested on each call, for callers that arrive through the table or from YuvToPackedAny.
  // YuvToPackedRowForm skips this test by returning the AVX2 row directly.
  if (cpuHasAvx2()) {
    YuvToPackedVectorAvx2<Kind>(y, u, v, dst, c, width);
  } else {
    YuvToPackedBlocks<Kind>(y, u, v, dst, c, width);
  }
}

// Declared ahead because the two-row function below hands its tail to it.
template <int Kind>
void YuvToPackedAny(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                    const YuvToRgbCoefficients* c, int width);

// Converts two luma rows that share one chroma row. The chroma terms are computed once per 16
// pixels and used for both rows, saving that work for the second.
template <int Kind>
VQ_AVX2 void YuvToPackedTwoRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                                    uint8_t* d0, uint8_t* d1, const YuvToRgbCoefficients* c, int width) {
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  const Avx2Coefficients k = LoadAvx2(c);
  const int whole = width & ~15;
  for (ptrdiff_t i = 0; i < whole; i += 16) {
    __m256i b, g, r;
    ChromaTerms(u + i / 2, v + i / 2, k, &b, &g, &r);
    StorePixels16<Kind>(y0 + i, b, g, r, k, d0 + i * out_bpp);
    StorePixels16<Kind>(y1 + i, b, g, r, k, d1 + i * out_bpp);
  }
  // Any width is accepted: the last 1 to 15 pixels of each row go through the padded single-row
  // path. whole is a multiple of 16, so whole / 2 lands on a chroma sample boundary.
  if (whole < width) {
    const ptrdiff_t o = static_cast<ptrdiff_t>(whole) * out_bpp;
    YuvToPackedAny<Kind>(y0 + whole, u + whole / 2, v + whole / 2, d0 + o, c, width - whole);
    YuvToPackedAny<Kind>(y1 + whole, u + whole / 2, v + whole / 2, d1 + o, c, width - whole);
  }
}

template <int Kind>
void YuvToPackedAny(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                    const YuvToRgbCoefficients* c, int width) {
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  const int whole = width & ~(kYuvToPackedBlock - 1);
  if (whole > 0) YuvToPackedVector<Kind>(y, u, v, dst, c, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // One buffer split into three 64-byte areas for Y, U and V, at offsets 0, 64 and 128. The
  // 128-byte output limits a block to 32 pixels at 4 bytes each.
  alignas(16) uint8_t in[192] = {};
  alignas(16) uint8_t out[128];
  // Rounded up because the last pixel of an odd tail has its own chroma sample: 5 pixels need 3.
  const int chroma = (rest + 1) / 2;
  std::memcpy(in, y + whole, static_cast<size_t>(rest));
  std::memcpy(in + 64, u + whole / 2, static_cast<size_t>(chroma));
  std::memcpy(in + 128, v + whole / 2, static_cast<size_t>(chroma));
  if (rest & 1) {
    in[64 + chroma] = in[64 + chroma - 1];
    in[128 + chroma] = in[128 + chroma - 1];
  }
  YuvToPackedVector<Kind>(in, in + 64, in + 128, out, c, kYuvToPackedBlock);
  std::memcpy(dst + static_cast<ptrdiff_t>(whole) * out_bpp, out, static_cast<size_t>(rest) * out_bpp);
}

template <int Kind>
void YuvToPackedReference(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                          const YuvToRgbCoefficients* c, int width) {
  constexpr int out_bpp = Kind == kPackedOutBGR ? 3 : 4;
  // Element 0 holds the U weight and element 1 the V weight; the pairs repeat through the arrays,
  // so the first pair is enough.
  const int ub = c->b_weights[0], vb = c->b_weights[1];
  const int ug = c->g_weights[0], vg = c->g_weights[1];
  const int ur = c->r_weights[0], vr = c->r_weights[1];
  const int bb = c->b_bias[0], bg = c->g_bias[0], br = c->r_bias[0];
  const uint32_t gain = static_cast<uint32_t>(c->luma_gain[0]);
  for (ptrdiff_t i = 0; i < width; ++i) {
    const int U = u[i / 2], V = v[i / 2];
    // Unsigned arithmetic mirrors the vector's high-half multiply. The largest product, 65535 *
    // 18997, still fits in 32 bits.
    const int y1 = static_cast<int>((y[i] * 257u * gain) >> 16);
    // Plain int needs no saturating add, since clamping after the shift gives the same byte. With
    // neutral chroma, y = 16 gives (1191 - 1160) >> 6 = 0 and y = 235 gives (17506 - 1160) >> 6 =
    // 255.
    const uint8_t B = Clamp255((y1 + bb - (ub * U + vb * V)) >> 6);
    const uint8_t G = Clamp255((y1 + bg - (ug * U + vg * V)) >> 6);
    const uint8_t R = Clamp255((y1 + br - (ur * U + vr * V)) >> 6);
    uint8_t* d = dst + i * out_bpp;
    if (Kind == kPackedOutABGR) {
      d[0] = 255; d[1] = B; d[2] = G; d[3] = R;
    } else {
      d[0] = B; d[1] = G; d[2] = R;
      if (Kind == kPackedOutBGRA) d[3] = 255;
    }
  }
}

// ------------------------------------------------------------- SwizzleRow

struct SwizzleInfo {
  int in_bpp, out_bpp;
};
// Indexed by the SwizzleKind value. The {4, 3} entry has to stay at the position of
// kSwizzleARGBToRGB24, the one kind that shrinks pixels.
constexpr SwizzleInfo kSwizzles[4] = {{3, 4}, {3, 4}, {4, 3}, {3, 4}};

template <int K>
VQ_SSSE3 void SwizzleVector(const uint8_t* src, uint8_t* dst, int width) {
  // 64 bytes in, 48 out. Each shuffled vector holds 12 bytes followed by 4 zeros, and the three
  // stores stitch them together as 12 + 4, 8 + 8 and 4 + 12.
  if (K == kSwizzleARGBToRGB24) {
    const __m128i m = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    for (ptrdiff_t i = 0; i < width; i += 16) {
      const uint8_t* s = src + i * 4;
      const __m128i q0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), m);
      const __m128i q1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), m);
      const __m128i q2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), m);
      const __m128i q3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), m);
      uint8_t* d = dst + i * 3;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                       _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                       _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
    }
    return;
  }
  __m128i m, alpha;
  if (K == kSwizzleRGB24ToARGB) {
    m = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    // On a little-endian machine the top byte of each 32-bit lane is the fourth byte in memory, so
    // this sets d[3] to 255. The last kind uses 0xff to set d[0] instead.
    alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  } else if (K == kSwizzleRAWToARGB) {
    m = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  } else {
    // Moves the zero slot to the front and reverses the three colour bytes, matching 255, p[2],
    // p[1], p[0] in the scalar form.
    m = _mm_setr_epi8(-128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9);
    alpha = _mm_set1_epi32(0xff);
  }
  for (ptrdiff_t i = 0; i < width; i += 16) {
    const uint8_t* s = src + i * 3;
    // Reads 48 bytes and regroups them at offsets 0, 12, 24 and 36, as Load16Pixels does. The
    // shuffle leaves zero in the alpha slot, so the OR sets it to 255.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    uint8_t* d = dst + i * 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(_mm_shuffle_epi8(v0, m), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(v1, v0, 12), m), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(v2, v1, 8), m), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(v2, 4), m), alpha));
  }
}

template <int K>
void SwizzleReference(const uint8_t* src, uint8_t* dst, int width) {
  constexpr SwizzleInfo s = kSwizzles[K];
  for (ptrdiff_t i = 0; i < width; ++i) {
    const uint8_t* p = src + i * s.in_bpp;
    uint8_t* d = dst + i * s.out_bpp;
    // All three bytes are read before anything is written to d, so the assignments below do not
    // depend on their order.
    const uint8_t a = p[0], b = p[1], c = p[2];
    if (K == kSwizzleRGB24ToARGB) {
      d[0] = a; d[1] = b; d[2] = c; d[3] = 255;
    } else if (K == kSwizzleRAWToARGB) {
      d[0] = c; d[1] = b; d[2] = a; d[3] = 255;
    } else if (K == kSwizzleARGBToRGB24) {
      d[0] = a; d[1] = b; d[2] = c;
    } else {
      d[0] = 255; d[1] = c; d[2] = b; d[3] = a;
    }
  }
}

template <int K>
void SwizzleAny(const uint8_t* src, uint8_t* dst, int width) {
  constexpr SwizzleInfo s = kSwizzles[K];
  const int whole = width & ~(kSwizzleBlock - 1);
  if (whole > 0) SwizzleVector<K>(src, dst, whole);
  const int rest = width - whole;
  if (rest == 0) return;
  // Both buffers hold 32 pixels at 4 bytes each, so kSwizzleBlock must not exceed 32. Input and
  // output sizes differ per pixel, so each side is scaled by its own byte count.
  alignas(16) uint8_t in[128] = {};
  alignas(16) uint8_t out[128];
  std::memcpy(in, src + static_cast<ptrdiff_t>(whole) * s.in_bpp, static_cast<size_t>(rest) * s.in_bpp);
  SwizzleVector<K>(in, out, kSwizzleBlock);
  std::memcpy(dst + static_cast<ptrdiff_t>(whole) * s.out_bpp, out, static_cast<size_t>(rest) * s.out_bpp);
}

// ------------------------------------------------- chroma (de)interleave

VQ_SSSE3 void InterleaveVector(const uint8_t* first, const uint8_t* second, uint8_t* dst, int pairs) {
  // Takes 16 bytes from each plane and writes 32, so pairs must be a multiple of 16. The low
  // unpack gives pairs 0-7 and the high one pairs 8-15.
  for (ptrdiff_t i = 0; i < pairs; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(a, b));
  }
}

void InterleaveReference(const uint8_t* first, const uint8_t* second, uint8_t* dst, int pairs) {
  for (ptrdiff_t i = 0; i < pairs; ++i) {
    dst[2 * i] = first[i];
    dst[2 * i + 1] = second[i];
  }
}

// Counts are in pairs, not bytes: offsets and sizes on the interleaved side are doubled.
void InterleaveAny(const uint8_t* first, const uint8_t* second, uint8_t* dst, int pairs) {
  const int whole = pairs & ~(kInterleaveBlock - 1);
  if (whole > 0) InterleaveVector(first, second, dst, whole);
  const int rest = pairs - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[2][64] = {};
  // 64 bytes hold 32 pairs, the largest block this tail path can take.
  alignas(16) uint8_t out[64];
  std::memcpy(in[0], first + whole, static_cast<size_t>(rest));
  std::memcpy(in[1], second + whole, static_cast<size_t>(rest));
  InterleaveVector(in[0], in[1], out, kInterleaveBlock);
  std::memcpy(dst + 2 * static_cast<ptrdiff_t>(whole), out, 2 * static_cast<size_t>(rest));
}

VQ_SSSE3 void DeinterleaveVector(const uint8_t* src, uint8_t* first, uint8_t* second, int pairs) {
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (ptrdiff_t i = 0; i < pairs; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
}

void DeinterleaveReference(const uint8_t* src, uint8_t* first, uint8_t* second, int pairs) {
  for (ptrdiff_t i = 0; i < pairs; ++i) {
    first[i] = src[2 * i];
    second[i] = src[2 * i + 1];
  }
}

void DeinterleaveAny(const uint8_t* src, uint8_t* first, uint8_t* second, int pairs) {
  const int whole = pairs & ~(kInterleaveBlock - 1);
  if (whole > 0) DeinterleaveVector(src, first, second, whole);
  const int rest = pairs - whole;
  if (rest == 0) return;
  alignas(16) uint8_t in[64] = {};
  alignas(16) uint8_t out[2][64];
  std::memcpy(in, src + 2 * static_cast<ptrdiff_t>(whole), 2 * static_cast<size_t>(rest));
  DeinterleaveVector(in, out[0], out[1], kInterleaveBlock);
  std::memcpy(first + whole, out[0], static_cast<size_t>(rest));
  std::memcpy(second + whole, out[1], static_cast<size_t>(rest));
}

// ---------------------------------------------------------------- CopyRow

VQ_SSSE3 void CopyVector(const uint8_t* src, uint8_t* dst, int count) {
  // Moves 32 bytes a step, so the count must be a multiple of 32.
  for (ptrdiff_t i = 0; i < count; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
  }
}

void CopyReference(const uint8_t* src, uint8_t* dst, int count) {
  for (ptrdiff_t i = 0; i < count; ++i) dst[i] = src[i];
}

void CopyAny(const uint8_t* src, uint8_t* dst, int count) {
  const int whole = count & ~(kCopyBlock - 1);
  if (whole > 0) CopyVector(src, dst, whole);
  const int rest = count - whole;
  if (rest == 0) return;
  // The lower 64 bytes serve as padded source and the upper 64 as destination, so a block of up to
  // 64 bytes fits without overlap.
  alignas(16) uint8_t buf[128] = {};
  std::memcpy(buf, src + whole, static_cast<size_t>(rest));
  CopyVector(buf, buf + 64, kCopyBlock);
  std::memcpy(dst + whole, buf + 64, static_cast<size_t>(rest));
}

constexpr YuvToRgbCoefficients MakeCoefficients(int ub, int vb, int ug, int vg, int ur, int vr) {
  YuvToRgbCoefficients c{};
  // Sixteen copies of each U,V weight pair fill a 256-bit vector; the 128-bit rows use the first
  // half. Weights must lie in -128..127. They are in 1/64 units, so -128 adds 2 to the channel for
  // each step of U or V above 128.
  for (int i = 0; i < 16; ++i) {
    c.b_weights[2 * i] = static_cast<int8_t>(ub);
    c.b_weights[2 * i + 1] = static_cast<int8_t>(vb);
    c.g_weights[2 * i] = static_cast<int8_t>(ug);
    c.g_weights[2 * i + 1] = static_cast<int8_t>(vg);
    c.r_weights[2 * i] = static_cast<int8_t>(ur);
    c.r_weights[2 * i + 1] = static_cast<int8_t>(vr);
    // Bias: the channel's weights times 128, summed, minus 1160.
    c.b_bias[i] = static_cast<int16_t>((ub + vb) * 128 - 1160);
    c.g_bias[i] = static_cast<int16_t>((ug + vg) * 128 - 1160);
    c.r_bias[i] = static_cast<int16_t>((ur + vr) * 128 - 1160);
    // With the * 257 spread this makes one luma step worth about 74.5, or 1.164 output levels
    // after the shift by 6.
    c.luma_gain[i] = 18997;
  }
  return c;
}

// Table lookup shared by all families. An index or form out of range yields nullptr instead of
// reading beyond the table, so callers passing unchecked values must test the result.
template <typename Fn, size_t N>
Fn Pick(const Fn (&table)[N][3], int index, RowForm form) {
  if (index < 0 || index >= static_cast<int>(N) || form < kRowVector || form > kRowReference) {
    return nullptr;
  }
  return table[index][form];
}

// Columns follow the RowForm values in the order vector, any, reference; Pick indexes them
// directly. The same holds for the tables below.
const ToYRowFn kToYRows[6][3] = {
    {ToYRowVector<0>, ToYRowAny<0>, ToYRowReference<0>},
    {ToYRowVector<1>, ToYRowAny<1>, ToYRowReference<1>},
    {ToYRowVector<2>, ToYRowAny<2>, ToYRowReference<2>},
    {ToYRowVector<3>, ToYRowAny<3>, ToYRowReference<3>},
    {ToYRowVector<4>, ToYRowAny<4>, ToYRowReference<4>},
    {ToYRowVector<5>, ToYRowAny<5>, ToYRowReference<5>},
};
const ToUVRowFn kToUVRows[6][3] = {
    {ToUVRowVector<0>, ToUVRowAny<0>, ToUVRowReference<0>},
    {ToUVRowVector<1>, ToUVRowAny<1>, ToUVRowReference<1>},
    {ToUVRowVector<2>, ToUVRowAny<2>, ToUVRowReference<2>},
    {ToUVRowVector<3>, ToUVRowAny<3>, ToUVRowReference<3>},
    {ToUVRowVector<4>, ToUVRowAny<4>, ToUVRowReference<4>},
    {ToUVRowVector<5>, ToUVRowAny<5>, ToUVRowReference<5>},
};
// Rows hold kinds 1 to 3, so the lookup uses kind - 1.
const YuvToPackedRowFn kYuvRows[3][3] = {
    {YuvToPackedVector<1>, YuvToPackedAny<1>, YuvToPackedReference<1>},
    {YuvToPackedVector<2>, YuvToPackedAny<2>, YuvToPackedReference<2>},
    {YuvToPackedVector<3>, YuvToPackedAny<3>, YuvToPackedReference<3>},
};
const SwizzleRowFn kSwizzleRows[4][3] = {
    {SwizzleVector<0>, SwizzleAny<0>, SwizzleReference<0>},
    {SwizzleVector<1>, SwizzleAny<1>, SwizzleReference<1>},
    {SwizzleVector<2>, SwizzleAny<2>, SwizzleReference<2>},
    {SwizzleVector<3>, SwizzleAny<3>, SwizzleReference<3>},
};
const InterleaveUVRowFn kInterleaveRows[1][3] = {{InterleaveVector, InterleaveAny, InterleaveReference}};
const DeinterleaveUVRowFn kDeinterleaveRows[1][3] = {
    {DeinterleaveVector, DeinterleaveAny, DeinterleaveReference}};
const CopyRowFn kCopyRows[1][3] = {{CopyVector, CopyAny, CopyReference}};

inline RowForm FormFor(int width, int block) {
  // The reference switch takes priority over the width. Otherwise an exact multiple of the block
  // gets the vector form and the rest the padded one. Width 0 counts as a multiple, and the vector
  // loops then do nothing.
  if (ReferenceRowsOn()) return kRowReference;
  return width % block == 0 ? kRowVector : kRowAny;
}

}  // namespace

const YuvToRgbCoefficients Bt601Coefficients = MakeCoefficients(-128, 0, 25, 52, 0, -102);
// The same conversion with the roles of U and V, and of blue and red, exchanged. Passing the V
// plane as u and the U plane as v puts red in the B slot and blue in the R slot, so the BGRA kind
// writes R, G, B, 255.
const YuvToRgbCoefficients Bt601SwappedCoefficients = MakeCoefficients(-102, 0, 52, 25, 0, -128);

void SetReferenceRows(int32_t on) {
  // Only the low byte is kept, and GetReferenceRows returns that byte and not just 0 or 1: storing
  // -1 reads back as 255. Relaxed order is enough because no other data is published through this
  // flag.
  g_reference_rows.store(static_cast<uint8_t>(on & 0xff), std::memory_order_relaxed);
}
int32_t GetReferenceRows() { return g_reference_rows.load(std::memory_order_relaxed); }
bool ReferenceRowsOn() { return g_reference_rows.load(std::memory_order_relaxed) != 0; }

ToYRowFn ToYRowForm(PackedLayout layout, RowForm form) { return Pick(kToYRows, layout, form); }
ToUVRowFn ToUVRowForm(PackedLayout layout, RowForm form) { return Pick(kToUVRows, layout, form); }
YuvToPackedRowFn YuvToPackedRowForm(PackedOutputKind kind, RowForm form) {
  // The CPU test happens once here, at selection, so the returned row does not repeat it on each
  // call. An unknown kind leaves the switch and gets nullptr from Pick.
  if (form == kRowVector && cpuHasAvx2()) {
    switch (kind) {
      case kPackedOutBGRA: return YuvToPackedVectorAvx2<kPackedOutBGRA>;
      case kPackedOutABGR: return YuvToPackedVectorAvx2<kPackedOutABGR>;
      case kPackedOutBGR: return YuvToPackedVectorAvx2<kPackedOutBGR>;
    }
  }
  return Pick(kYuvRows, kind - 1, form);
}
SwizzleRowFn SwizzleRowForm(SwizzleKind kind, RowForm form) { return Pick(kSwizzleRows, kind, form); }
InterleaveUVRowFn InterleaveUVRowForm(RowForm form) { return Pick(kInterleaveRows, 0, form); }
DeinterleaveUVRowFn DeinterleaveUVRowForm(RowForm form) { return Pick(kDeinterleaveRows, 0, form); }
CopyRowFn CopyRowForm(RowForm form) { return Pick(kCopyRows, 0, form); }

YuvToPackedTwoRowsFn SelectYuvToPackedTwoRows(PackedOutputKind kind) {
  // A nullptr means there is no two-row version for now, and the caller has to convert the rows
  // one by one. Reference mode also returns it, so that the scalar rows are not bypassed.
  if (ReferenceRowsOn() || !cpuHasAvx2()) return nullptr;
  switch (kind) {
    case kPackedOutBGRA: return YuvToPackedTwoRowsAvx2<kPackedOutBGRA>;
    case kPackedOutABGR: return YuvToPackedTwoRowsAvx2<kPackedOutABGR>;
    case kPackedOutBGR: return YuvToPackedTwoRowsAvx2<kPackedOutBGR>;
  }
  return nullptr;
}

ToYRowFn SelectToYRow(PackedLayout layout, int width) {
  return ToYRowForm(layout, FormFor(width, kToYBlock));
}
ToUVRowFn SelectToUVRow(PackedLayout layout, int width) {
  return ToUVRowForm(layout, FormFor(width, kToUVBlock));
}
YuvToPackedRowFn SelectYuvToPackedRow(PackedOutputKind kind, int width) {
  return YuvToPackedRowForm(kind, FormFor(width, kYuvToPackedBlock));
}
SwizzleRowFn SelectSwizzleRow(SwizzleKind kind, int width) {
  return SwizzleRowForm(kind, FormFor(width, kSwizzleBlock));
}
InterleaveUVRowFn SelectInterleaveUVRow(int pairs) {
  return InterleaveUVRowForm(FormFor(pairs, kInterleaveBlock));
}
DeinterleaveUVRowFn SelectDeinterleaveUVRow(int pairs) {
  return DeinterleaveUVRowForm(FormFor(pairs, kInterleaveBlock));
}
CopyRowFn SelectCopyRow(int count) { return CopyRowForm(FormFor(count, kCopyBlock)); }
