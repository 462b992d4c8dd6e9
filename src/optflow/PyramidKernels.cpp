// Pyramid construction and image gradients of the DIS optical flow.
#include <emmintrin.h>

#include <cstring>

#include "image/ImageDesc.h"
#include "optflow/FlowKernels.h"

namespace OptFlowDIS {

// Builds the coarser images of an image pyramid and the gradients and planes that go with them, in
// functions that share no state and work row by row from one Mat into another. Sizes and types are
// settled first, then a row helper does the arithmetic, with SSE2 for blocks of pixels and a
// scalar loop for what remains. When its checks fail, a function returns early and leaves the
// output pixels unwritten, so callers have to look at the result or, for downscaleLevel, at the
// returned flag.
ParallelLoopBody1::~ParallelLoopBody1() = default;

// Widens the image by repeating its edge pixels. With left = 2 and right = 1, a row 5 9 becomes 5
// 5 5 9 9. The source rows are read after dst is created, so src and dst must be different images.
void padReplicate(const Mat& src, Mat& dst, int top, int bottom, int left, int right) {
  if (src.empty() || top < 0 || bottom < 0 || left < 0 || right < 0) return;
  const int rows = src.rows;
  const int cols = src.cols;
  dst.create(rows + top + bottom, cols + left + right, kTypeU8);
  if (dst.empty()) return;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src.rowData<uint8_t>(r);
    uint8_t* d = dst.rowData<uint8_t>(r + top);
    std::memset(d, s[0], static_cast<size_t>(left));
    std::memcpy(d + left, s, static_cast<size_t>(cols));
    std::memset(d + left + cols, s[cols - 1], static_cast<size_t>(right));
  }
  const size_t rowBytes = static_cast<size_t>(dst.cols);
  // The top and bottom rows copy rows that already have their left and right padding, so the
  // corners take the value of the nearest corner pixel. This has to follow the loop above.
  for (int r = 0; r < top; ++r) std::memcpy(dst.rowData<uint8_t>(r), dst.rowData<uint8_t>(top), rowBytes);
  for (int r = 0; r < bottom; ++r)
    std::memcpy(dst.rowData<uint8_t>(top + rows + r), dst.rowData<uint8_t>(top + rows - 1), rowBytes);
}

// Each output is the rounded mean of a 2x2 block: 10, 11, 12 and 14 sum to 47, and (47 + 2) >> 2
// gives 12. Both rows must hold 2 * dstWidth readable bytes.
void average2x2U8Row(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int dstWidth) {
  int i = 0;
  const __m128i lowMask = _mm_set1_epi16(0x00FF);
  const __m128i two = _mm_set1_epi16(2);
  for (; i + 8 <= dstWidth; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * i));
    // The mask keeps the even bytes and the shift brings down the odd ones, so each 16-bit lane
    // adds one horizontal pair. Four pixels plus the rounding term reach at most 1022, which
    // cannot overflow the lane.
    __m128i s = _mm_add_epi16(_mm_and_si128(a, lowMask), _mm_srli_epi16(a, 8));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_and_si128(b, lowMask), _mm_srli_epi16(b, 8)));
    s = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
    // After the shift each lane is at most 255, so the saturating pack changes nothing; only its
    // low eight bytes are stored.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(s, s));
  }
  for (; i < dstWidth; ++i)
    dst[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
}

void average2x2U8(const Mat& src, Mat& dst) {
  if (src.empty() || src.depth() != kDepthU8 || src.channels() != 1) return;
  // Integer halving drops an odd last row or column: a 5 x 7 source gives 2 x 3.
  const int dh = src.rows / 2, dw = src.cols / 2;
  dst.create(dh, dw, kTypeU8);
  if (dst.empty()) return;
  for (int r = 0; r < dh; ++r)
    average2x2U8Row(src.rowData<uint8_t>(2 * r), src.rowData<uint8_t>(2 * r + 1),
                    dst.rowData<uint8_t>(r), dw);
}

void average2x2FloatRow(const float* r0, const float* r1, float* dst, int dstWidth) {
  for (int i = 0; i < dstWidth; ++i)
    dst[i] = (((r0[2 * i] + r0[2 * i + 1]) + r1[2 * i]) + r1[2 * i + 1]) * 0.25f;
}

void average2x2Float(const Mat& src, Mat& dst) {
  if (src.empty() || src.depth() != kDepthF32 || src.channels() != 1) return;
  const int dh = src.rows / 2, dw = src.cols / 2;
  dst.create(dh, dw, kTypeF32);
  if (dst.empty()) return;
  for (int r = 0; r < dh; ++r)
    average2x2FloatRow(src.rowData<float>(2 * r), src.rowData<float>(2 * r + 1),
                       dst.rowData<float>(r), dw);
}

// Averages n x n blocks into one output row, rounding to nearest: for n = 3, a sum of 50 gives (50
// + 4) / 9 = 6. src points at the first of n rows that lie sstep bytes apart, and n must be at
// least 1.
void averageBlockRowU8(const uint8_t* src, size_t sstep, uint8_t* dst, int dstWidth, int n) {
  if (n == 1) {
    std::memcpy(dst, src, static_cast<size_t>(dstWidth));
    return;
  }
  // The 2x2 helper rounds exactly as the general formula does for n = 2, where area is 4 and half
  // is 2, so this path only gains speed.
  if (n == 2) {
    average2x2U8Row(src, src + sstep, dst, dstWidth);
    return;
  }
  const uint32_t area = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
  const uint32_t half = area / 2;
  if (n <= 128) {
    // Column sums of the n rows (16 bit: at most 128 * 255), 16 columns a
    // step, in chunks; then the n-wide sums of each block.
    constexpr int kChunk = 1024;
    alignas(16) uint16_t colSum[kChunk];
    // With n at most 128 this is at least 8, so the chunk loop always advances. For n = 3 it is
    // 341 blocks, or 1023 columns, which fits colSum.
    const int perChunk = kChunk / n;  // whole blocks per chunk
    for (int c0 = 0; c0 < dstWidth; c0 += perChunk) {
      const int blocks = dstWidth - c0 < perChunk ? dstWidth - c0 : perChunk;
      const int cols = blocks * n;
      const uint8_t* base = src + static_cast<size_t>(c0) * static_cast<size_t>(n);
      int x = 0;
      // Loads stop at the last whole group of 16 inside the chunk, so nothing beyond the blocks is
      // read. x stays a multiple of 16, which keeps the aligned stores below valid.
      for (; x + 16 <= cols; x += 16) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        const __m128i z = _mm_setzero_si128();
        for (int y = 0; y < n; ++y) {
          const __m128i v =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + static_cast<size_t>(y) * sstep + x));
          lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, z));
          hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, z));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(colSum + x), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(colSum + x + 8), hi);
      }
      for (; x < cols; ++x) {
        uint32_t s = 0;
        for (int y = 0; y < n; ++y) s += base[static_cast<size_t>(y) * sstep + x];
        colSum[x] = static_cast<uint16_t>(s);
      }
      for (int b = 0; b < blocks; ++b) {
        uint32_t sum = 0;
        for (int k = 0; k < n; ++k) sum += colSum[b * n + k];
        dst[c0 + b] = static_cast<uint8_t>((sum + half) / area);
      }
    }
    return;
  }
  // Larger blocks are summed pixel by pixel straight into 32 bits, without the 16-bit column sums.
  for (int c = 0; c < dstWidth; ++c) {
    uint32_t sum = 0;
    const uint8_t* block = src + static_cast<size_t>(c) * static_cast<size_t>(n);
    for (int y = 0; y < n; ++y) {
      const uint8_t* row = block + static_cast<size_t>(y) * sstep;
      for (int x = 0; x < n; ++x) sum += row[x];
    }
    dst[c] = static_cast<uint8_t>((sum + half) / area);
  }
}

// The caller sizes dst beforehand, and n alone sets the scale. Source rows and columns beyond
// dst.rows * n and dst.cols * n are ignored.
void downsampleArea(const Mat& src, Mat& dst, int n) {
  if (src.empty() || dst.empty() || n < 1) return;
  // The products are taken in 64 bits so that a large n cannot overflow int and slip past the
  // check.
  if (dst.rows * static_cast<int64_t>(n) > src.rows || dst.cols * static_cast<int64_t>(n) > src.cols)
    return;
  for (int r = 0; r < dst.rows; ++r)
    averageBlockRowU8(src.rowData<uint8_t>(r * n), src.step[0], dst.rowData<uint8_t>(r), dst.cols, n);
}

// Wraps both images in descriptors that point at their own pixels, without copying, and lets Scale
// write into dst. The caller chooses the target size through dst.
bool downscaleLevel(const Mat& src, Mat& dst) {
  if (src.empty() || dst.empty() || src.cols >= kImageMaxSide || src.rows >= kImageMaxSide)
    return false;
  ImageDesc s{};
  s.planes[0] = src.data;
  s.widths[0] = src.cols;
  s.heights[0] = src.rows;
  // The stride is the width, not the step of the Mat, so the rows of both images must be
  // contiguous with one byte per pixel.
  s.strides[0] = src.cols;
  s.format = kImageFormatGray;
  ImageDesc d{};
  d.planes[0] = dst.data;
  d.widths[0] = dst.cols;
  d.heights[0] = dst.rows;
  d.strides[0] = dst.cols;
  d.format = kImageFormatGray;
  s.Scale(&d, kScaleBilinear);
  return true;
}

namespace {

// Mirrors an index about the edge pixel without repeating it: for n = 5, -1 becomes 1 and 5
// becomes 3. It is meant for indices one step outside. A single pixel has no neighbour to mirror
// to, hence the case for n == 1.
inline int reflect101(int i, int n) {
  if (n == 1) return 0;
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

// The neighbour columns are passed in separately so that callers can mirror them at the edges.
// Each result lies within -1020 .. 1020, so the cast to 16 bits loses nothing.
inline void sobelAt(const uint8_t* up, const uint8_t* mid, const uint8_t* dn, int cl, int c, int cr,
                    int16_t* dx, int16_t* dy) {
  const int gx = (up[cr] - up[cl]) + 2 * (mid[cr] - mid[cl]) + (dn[cr] - dn[cl]);
  const int gy = (dn[cl] + 2 * dn[c] + dn[cr]) - (up[cl] + 2 * up[c] + up[cr]);
  *dx = static_cast<int16_t>(gx);
  *dy = static_cast<int16_t>(gy);
}

inline __m128i load8u16(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

}  // namespace

// Unsupported arguments leave dx and dy untouched. Mirrored borders make dx zero in the first and
// last columns and dy zero in the first and last rows, because both neighbours are then the same
// pixel.
void spatialGradient(const Mat& img, Mat& dx, Mat& dy, int ksize, int borderType) {
  if (img.empty() || img.depth() != kDepthU8 || img.channels() != 1 || ksize != 3 ||
      borderType != 4)
    return;
  const int R = img.rows, C = img.cols;
  dx.create(R, C, kTypeS16);
  dy.create(R, C, kTypeS16);
  if (dx.empty() || dy.empty()) return;
  for (int r = 0; r < R; ++r) {
    const uint8_t* up = img.rowData<uint8_t>(reflect101(r - 1, R));
    const uint8_t* mid = img.rowData<uint8_t>(r);
    const uint8_t* dn = img.rowData<uint8_t>(reflect101(r + 1, R));
    int16_t* ox = dx.rowData<int16_t>(r);
    int16_t* oy = dy.rowData<int16_t>(r);
    sobelAt(up, mid, dn, reflect101(-1, C), 0, reflect101(1, C), &ox[0], &oy[0]);
    int c = 1;
    // Eight columns a step while the right neighbours c+1 .. c+8 stay inside.
    for (; c + 8 < C; c += 8) {
      const __m128i ul = load8u16(up + c - 1), uc = load8u16(up + c), ur = load8u16(up + c + 1);
      const __m128i ml = load8u16(mid + c - 1), mr = load8u16(mid + c + 1);
      const __m128i dl = load8u16(dn + c - 1), dc = load8u16(dn + c), dr = load8u16(dn + c + 1);
      const __m128i md = _mm_sub_epi16(mr, ml);
      const __m128i gx = _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(ur, ul), _mm_add_epi16(md, md)),
                                       _mm_sub_epi16(dr, dl));
      const __m128i sd = _mm_add_epi16(_mm_add_epi16(dl, _mm_add_epi16(dc, dc)), dr);
      const __m128i su = _mm_add_epi16(_mm_add_epi16(ul, _mm_add_epi16(uc, uc)), ur);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ox + c), gx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(oy + c), _mm_sub_epi16(sd, su));
    }
    // Takes the columns left over by the vector loop and the last column, whose right neighbour
    // has to be mirrored.
    for (; c < C; ++c) sobelAt(up, mid, dn, reflect101(c - 1, C), c, reflect101(c + 1, C), &ox[c], &oy[c]);
  }
}

// Interleaves two planes of 4-byte elements: 1 3 and 2 4 become 1 2 3 4. Elements move as raw
// 32-bit words, so floats keep their exact bits.
void mergePlanes(const Mat& a, const Mat& b, Mat& dst) {
  if (a.empty() || b.empty() || a.elemSize() != 4 || b.elemSize() != 4 || a.rows != b.rows ||
      a.cols != b.cols)
    return;
  const int type = matMakeType(a.depth(), 2);
  // A dst that already fits is written in place, which lets calc put its result back into the
  // caller's flow.
  if (dst.empty() || dst.rows != a.rows || dst.cols != a.cols || dst.type() != type)
    dst.create(a.rows, a.cols, type);
  if (dst.empty()) return;
  for (int r = 0; r < a.rows; ++r) {
    const uint32_t* pa = a.rowData<uint32_t>(r);
    const uint32_t* pb = b.rowData<uint32_t>(r);
    uint32_t* d = dst.rowData<uint32_t>(r);
    for (int c = 0; c < a.cols; ++c) {
      d[2 * c] = pa[c];
      d[2 * c + 1] = pb[c];
    }
  }
}

// The inverse of mergePlanes: it sends even words to a and odd words to b, and reuses either
// output when its size and type already match.
void splitPlanes(const Mat& src, Mat& a, Mat& b) {
  if (src.empty() || src.channels() != 2 || matDepthSize(src.depth()) != 4) return;
  const int type = src.depth();
  if (a.empty() || a.rows != src.rows || a.cols != src.cols || a.depth() != type || a.channels() != 1)
    a.create(src.rows, src.cols, type);
  if (b.empty() || b.rows != src.rows || b.cols != src.cols || b.depth() != type || b.channels() != 1)
    b.create(src.rows, src.cols, type);
  if (a.empty() || b.empty()) return;
  for (int r = 0; r < src.rows; ++r) {
    const uint32_t* s = src.rowData<uint32_t>(r);
    uint32_t* pa = a.rowData<uint32_t>(r);
    uint32_t* pb = b.rowData<uint32_t>(r);
    for (int c = 0; c < src.cols; ++c) {
      pa[c] = s[2 * c];
      pb[c] = s[2 * c + 1];
    }
  }
}

}  // namespace OptFlowDIS
