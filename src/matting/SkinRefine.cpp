// Skin-colour map from the chroma planes, its plus-shaped dilation, and the
// refinement of the matte on skin pixels followed by the 9x9 median.
#include <emmintrin.h>

#include <cstring>

#include "matting/MaskOps.h"

namespace VelqoMatting {

namespace {

// The skin box in chroma, both bounds inclusive.
constexpr int kSkinUMin = 101;
constexpr int kSkinUMax = 119;
constexpr int kSkinVMin = 141;
constexpr int kSkinVMax = 174;

// One output row of the dilation: up and down may be null (no such row).
void DilateRowScalar(const uint8_t* up, const uint8_t* cur, const uint8_t* down, uint8_t* out,
                     int32_t width, int32_t from, int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    uint8_t v = cur[c];
    if (c > 0) v |= cur[c - 1];
    if (c + 1 < width) v |= cur[c + 1];
    if (up) v |= up[c];
    if (down) v |= down[c];
    out[c] = v;
  }
}

void DilateRowSimd(const uint8_t* up, const uint8_t* cur, const uint8_t* down, uint8_t* out,
                   int32_t width) {
  const int32_t head = width < 1 ? width : 1;
  DilateRowScalar(up, cur, down, out, width, 0, head);
  int32_t c = 1;
  // Loads reach cur[c + 16], which must be inside the row.
  if (up && down) {
    for (; c + 17 <= width; c += 16) {
      __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c - 1)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c)));
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c + 1)));
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c)));
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + c)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), v);
    }
  } else {
    const uint8_t* other = up ? up : down;  // the one neighbour row, or none
    for (; c + 17 <= width; c += 16) {
      __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c - 1)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c)));
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + c + 1)));
      if (other) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(other + c)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), v);
    }
  }
  if (c < width) DilateRowScalar(up, cur, down, out, width, c, width);
}

// The ring holds undilated copies of three consecutive rows, row k in slot
// k % 3: rows 0..2 first, then after output row r (r >= 1) row r + 2 replaces
// row r - 1. Every output row reads only the ring.
template <bool kSimd>
void DilateImpl(uint8_t* map, uint8_t* ring, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  auto slot = [&](int32_t row) { return ring + static_cast<size_t>(row % 3) * w; };
  for (int32_t k = 0; k < 3 && k < height; ++k) std::memcpy(slot(k), map + k * w, w);
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* up = r > 0 ? slot(r - 1) : nullptr;
    const uint8_t* down = r + 1 < height ? slot(r + 1) : nullptr;
    if (kSimd)
      DilateRowSimd(up, slot(r), down, map + r * w, width);
    else
      DilateRowScalar(up, slot(r), down, map + r * w, width, 0, width);
    if (r >= 1 && r + 2 < height) std::memcpy(slot(r + 2), map + (r + 2) * w, w);
  }
}

}  // namespace

void BuildSkinMap(const uint8_t* u, const uint8_t* v, uint8_t* skinMap, int32_t width,
                  int32_t height, int32_t stride) {
  if (width <= 0 || height <= 0) return;
  std::memset(skinMap, 0, static_cast<size_t>(width) * height);
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* ur = u + static_cast<int64_t>(r) * stride;
    const uint8_t* vr = v + static_cast<int64_t>(r) * stride;
    uint8_t* out = skinMap + static_cast<int64_t>(r) * width;
    for (int32_t c = 0; c < width; ++c) {
      if (ur[c] >= kSkinUMin && ur[c] <= kSkinUMax && vr[c] >= kSkinVMin && vr[c] <= kSkinVMax)
        out[c] = 1;
    }
  }
}

void DetectSkin(const uint8_t* u, const uint8_t* v, uint8_t* skinMap, uint8_t* ring,
                int32_t width, int32_t height, int32_t stride) {
  BuildSkinMap(u, v, skinMap, width, height, stride);
  DilateMap3x3(skinMap, ring, width, height);
}

void DilateMap3x3(uint8_t* map, uint8_t* ring, int32_t width, int32_t height) {
  DilateImpl<true>(map, ring, width, height);
}

void DilateMap3x3Scalar(uint8_t* map, uint8_t* ring, int32_t width, int32_t height) {
  DilateImpl<false>(map, ring, width, height);
}

void RefineSkinMask(uint8_t* mask, const uint8_t* skinMap, uint8_t* work, int32_t width,
                    int32_t height, int32_t window) {
  if (width <= 0 || height <= 0) return;
  const int64_t count = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t m = mask[i];
    if (skinMap[i] && m >= 3 && m <= 63) mask[i] = static_cast<uint8_t>(m + 191);
  }
  if (window < 1) return;
  const int32_t n = window / 2;
  PadColumns(mask, work, width, height, n);
  MedianBlur(work, mask, window, width + 2 * n, width, height);
}

}  // namespace VelqoMatting
