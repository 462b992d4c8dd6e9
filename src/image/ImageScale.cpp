// Plane, I420 and packed scalers with point, linear, bilinear and box
// filtering; bicubic is handed to the bicubic scalers.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "image/ImageDesc.h"
#include "image/ImageRows.h"

namespace {

// Both limits are strict, so a side equal to kImageMaxSide is refused along with zero and negative
// sides. Positive sides also keep the divisions in FixedRatio away from zero.
inline bool SizeOk(int32_t w, int32_t h) {
  return w > 0 && h > 0 && w < kImageMaxSide && h < kImageMaxSide;
}

// Row buffers: one heap block per call, 64-byte aligned inside a block 63
// bytes larger.
class RowBuffer {
 public:
  // The extra 63 bytes leave room to round the address up. They also keep the request above zero,
  // so even a zero-byte buffer yields a pointer and null from get() means that malloc failed.
  explicit RowBuffer(size_t bytes) : raw_(static_cast<uint8_t*>(std::malloc(bytes + 63))) {}
  ~RowBuffer() { std::free(raw_); }
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  uint8_t* get() const {
    if (raw_ == nullptr) return nullptr;
    // Rounds up to a multiple of 64, for example 0x1001 to 0x1040; raw_ keeps the unrounded
    // address because free() needs it.
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw_) + 63) & ~uintptr_t{63});
  }

 private:
  uint8_t* raw_;
};

int32_t Half(int32_t v) { return v >= 0 ? (v >> 1) : -((-v) >> 1); }
// Half a step less half a pixel lines up the pixel centres. A step of 0x20000 gives 65536 - 32768
// = 32768, halfway between pixels 0 and 1, so both weigh the same.
int32_t Centred(int32_t v) { return v >= 0 ? (v >> 1) - 32768 : 32768 - ((-v) >> 1); }

// Columns whose right neighbour lies inside the source row (position below
// (src_width - 1) << 16) go through the row function; columns at the last
// source pixel repeat it, so nothing right of the row is read.
void FilterColumnsInside(FilterColumnsFn fn, int filter, uint8_t* dst, const uint8_t* src,
                         int src_width, int dst_width, int32_t x, int32_t dx, int bpp) {
  // The filters read the pixel at the position and the one after it, so a position below this
  // limit has its neighbour at src_width - 1 at the furthest.
  const int64_t limit = static_cast<int64_t>(src_width - 1) << 16;
  int64_t n;
  if (x >= limit) {
    n = 0;
  } else if (dx <= 0) {
    n = dst_width;
  } else {
    // Counts the columns below the limit, rounding up. With src_width 4, x 0 and dx 0x8000 the
    // limit is 196608 and n is 229375 / 32768 = 6: column 5 sits at 2.5, column 6 at 3.0, the last
    // pixel.
    n = std::min<int64_t>(dst_width, (limit - x + dx - 1) / dx);
  }
  if (n == dst_width) {
    fn(dst, src, dst_width, x, dx);
    return;
  }
  // fn was picked for dst_width and n may not fill the same blocks, so the function is picked
  // again; a block form run on an uneven n would read past the limit.
  if (n > 0) SelectFilterColumns(static_cast<int>(n), bpp, filter)(dst, src, static_cast<int>(n), x, dx);
  const uint8_t* last = src + static_cast<ptrdiff_t>(src_width - 1) * bpp;
  for (int64_t i = n; i < dst_width; ++i) std::memcpy(dst + i * bpp, last, static_cast<size_t>(bpp));
}

// Enlargement core shared by planes and packed images: two filtered rows,
// blended vertically per destination row.
int32_t ScaleUp(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds, const uint8_t* src,
                uint8_t* dst, int32_t x, int32_t y32, int32_t dx, int32_t dy, int bpp, int filter) {
  const ptrdiff_t row_size = (static_cast<ptrdiff_t>(dw) * bpp + 31) & ~ptrdiff_t{31};
  RowBuffer buffer(static_cast<size_t>(row_size) * 2);
  uint8_t* rows = buffer.get();
  if (rows == nullptr) return -1;
  const FilterColumnsFn cols = SelectFilterColumns(dw, bpp, filter);
  const BlendRowPairFn blend = SelectBlendRowPair(dw, bpp, filter);
  const int64_t max_y = static_cast<int64_t>(sh - 1) << 16;
  int64_t y = std::min<int64_t>(y32, max_y);
  int yi = static_cast<int>(y >> 16);
  uint8_t* current = rows;
  // rowstride leads from the row in current to the row below it. The two halves of the buffer swap
  // roles on the way down, so it flips between +row_size and -row_size.
  ptrdiff_t rowstride = row_size;
  FilterColumnsInside(cols, filter, current, src + yi * ss, sw, dw, x, dx, bpp);
  const int second = std::min(yi + 1, sh - 1);
  FilterColumnsInside(cols, filter, current + rowstride, src + second * ss, sw, dw, x, dx, bpp);
  int next = yi + 2;
  int lasty = yi;
  const int bytes = dw * bpp;
  for (int j = 0; j < dh; ++j) {
    yi = static_cast<int>(y >> 16);
    if (yi != lasty) {
      // Past the end the last source row is the one to filter, so both buffers come to hold it and
      // the fraction no longer matters.
      if (y > max_y) {
        y = max_y;
        yi = static_cast<int>(y >> 16);
        next = yi;
      }
      if (yi != lasty) {
        // Overwrites the older row, then makes the former lower row the upper one. One new row per
        // step is enough only while dy stays below 0x10000; a larger step would skip source rows
        // and blend the wrong pair.
        FilterColumnsInside(cols, filter, current, src + std::min(next, sh - 1) * ss, sw, dw, x, dx, bpp);
        current += rowstride;
        rowstride = -rowstride;
        lasty = yi;
        ++next;
      }
    }
    if (filter == kScaleLinear) {
      blend(dst, current, 0, bytes, 0);
    } else {
      // The blend takes the top eight fraction bits: y 0x18000 gives 128, an even mix of rows 1
      // and 2.
      blend(dst, current, rowstride, bytes, static_cast<int>((y >> 8) & 255));
    }
    dst += ds;
    y += dy;
  }
  return 0;
}

// Reduction core: per destination row a vertical blend of two source rows
// into a row buffer (filter 1 reads the source row directly), then columns.
int32_t ScaleDown(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds, const uint8_t* src,
                  uint8_t* dst, int32_t x, int32_t y32, int32_t dx, int32_t dy, int bpp, int filter) {
  RowBuffer buffer(filter == kScaleLinear ? 0 : static_cast<size_t>(sw) * bpp);
  uint8_t* row = buffer.get();
  if (row == nullptr) return -1;
  const FilterColumnsFn cols = SelectFilterColumns(dw, bpp, filter);
  // The blend covers the source width because it runs before the column filter, which works on the
  // destination width.
  const BlendRowPairFn blend = SelectBlendRowPair(sw, bpp, filter);
  const int64_t max_y = static_cast<int64_t>(sh - 1) << 16;
  int64_t y = std::min<int64_t>(y32, max_y);
  for (int j = 0; j < dh; ++j) {
    const uint8_t* s = src + (y >> 16) * ss;
    if (filter == kScaleLinear) {
      FilterColumnsInside(cols, filter, dst, s, sw, dw, x, dx, bpp);
    } else {
      blend(row, s, ss, sw * bpp, static_cast<int>((y >> 8) & 255));
      FilterColumnsInside(cols, filter, dst, row, sw, dw, x, dx, bpp);
    }
    dst += ds;
    // At max_y the fraction is 0, for which the blend copies the row and does not read the one
    // below, which would lie outside the image.
    y = std::min<int64_t>(y + dy, max_y);
  }
  return 0;
}

// Goes from special cases to the general cores, and the order counts: bicubic is finished or
// turned into bilinear before filter is tested again, and equal sizes have already left, so an
// equal width means a changed height.
int32_t ScalePlaneChecked(const uint8_t* src, ptrdiff_t ss, int sw, int sh, uint8_t* dst,
                          ptrdiff_t ds, int dw, int dh, int filter) {
  if (dw == sw && dh == sh) {
    return ImageCopyPlane(src, static_cast<int32_t>(ss), dst, static_cast<int32_t>(ds), sw, sh);
  }
  if (filter == kScaleBicubic) {
    if (dw == 2 * sw && dh == 2 * sh) return BicubicUp2Plane(sw, sh, ss, src, dst, ds);
    if (BicubicGeneralFits(sw, sh, dw, dh)) return BicubicScalePlane(sw, sh, dw, dh, ss, ds, src, dst);
    filter = kScaleBilinear;  // below the bicubic minimum sizes
  }
  if (filter == kScaleBilinear && dh == sh) filter = kScaleLinear;
  // Rows start at position 0 here, not centred: 4 rows to 2 gives a step of 0x20000 and picks rows
  // 0 and 2. Box is kept out and goes on to the general cores.
  if (dw == sw && filter != kScaleBox) {
    ImageScalePlaneVertical(sh, sw, dh, ss, ds, src, dst, 0, 0, FixedRatio(sh, dh), 1, filter);
    return 0;
  }
  if (sw == 2 * dw && sh == 2 * dh) {
    const HalveRowFn row = SelectHalveRow(dw, 1, filter);
    const ptrdiff_t stride = (filter == kScalePoint || filter == kScaleLinear) ? 0 : ss;
    // The point row takes the odd column of each pair, so moving down one row selects pixel (2i +
    // 1, 2j + 1).
    if (filter == kScalePoint) src += ss;
    for (int j = 0; j < dh; ++j) {
      row(src, stride, dst, dw);
      src += 2 * ss;
      dst += ds;
    }
    return 0;
  }
  // The height alone decides, because the enlarging core depends on a row step below one; the
  // width may grow or shrink in either core.
  if (filter != kScalePoint && dh > sh) return ImageScalePlaneUp(sw, sh, dw, dh, ss, ds, src, dst, filter);
  if (filter != kScalePoint) return ImageScalePlaneDown(sw, sh, dw, dh, ss, ds, src, dst, filter);
  int32_t x = 0, y = 0, dx = 0, dy = 0;
  ComputeScaleSteps(sw, sh, dw, dh, kScalePoint, &x, &y, &dx, &dy);
  // Doubling steps by 0x8000 from 0x4000, so positions 0.25, 0.75 and 1.25 pick pixels 0, 0 and 1,
  // just as DoubleColumns does without the position arithmetic.
  const FilterColumnsFn row = (sw * 2 == dw && x < 32768) ? DoubleColumns : PointColumnsRow(1);
  int64_t yy = y;
  for (int j = 0; j < dh; ++j) {
    row(dst, src + (yy >> 16) * ss, dw, x, dx);
    dst += ds;
    yy += dy;
  }
  return 0;
}

}  // namespace

// Ratio in 16.16 fixed point: 3 / 2 gives 0x18000. b must not be zero, and the quotient must stay
// below 32768 to fit the result.
int32_t FixedRatio(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) << 16) / b);
}

// Puts the last of b positions just under source pixel a - 1, so its right neighbour exists: a 2
// and b 3 give 65535 / 2 = 32767 and a last position of 65534. b must be above 1.
int32_t FixedRatioEnds(int32_t a, int32_t b) {
  return static_cast<int32_t>(((static_cast<int64_t>(a) << 16) - 65537) / (b - 1));
}

void ComputeScaleSteps(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t filter, int32_t* x,
                       int32_t* y, int32_t* dx, int32_t* dy) {
  // Filters 1 and 2 enlarge corner to corner; a one-pixel source has no
  // second pixel to reach, so its step stays 0 there.
  const auto linear_axis = [](int32_t s, int32_t d, int32_t* pos, int32_t* step) {
    // When one pixel is enlarged neither branch runs and both outputs keep the caller's values, so
    // callers must set them to 0 first.
    if (d <= s) {
      *step = FixedRatio(s, d);
      *pos = Centred(*step);
    } else if (s > 1 && d > 1) {
      *step = FixedRatioEnds(s, d);
      *pos = 0;
    }
  };
  if (filter == kScaleBilinear) {
    linear_axis(sw, dw, x, dx);
    linear_axis(sh, dh, y, dy);
  } else if (filter == kScaleLinear) {
    linear_axis(sw, dw, x, dx);
    *dy = FixedRatio(sh, dh);
    *y = *dy >> 1;
  } else {
    *dx = FixedRatio(sw, dw);
    *x = Half(*dx);
    *dy = FixedRatio(sh, dh);
    *y = Half(*dy);
  }
}

void ImageScalePlaneVertical(int sh, int width, int dh, ptrdiff_t ss, ptrdiff_t ds,
                             const uint8_t* src, uint8_t* dst, int32_t x, int32_t y32, int32_t dy,
                             int bpp, int filter) {
  // Stops one unit short of the last row so that a row below exists: sh 4 gives 196607, row 2 with
  // fraction 255. A single row stays at 0, where the blend reads that row alone.
  const int64_t max_y = sh > 1 ? (static_cast<int64_t>(sh) << 16) - 65537 : 0;
  src += static_cast<ptrdiff_t>(x >> 16) * bpp;
  const int bytes = width * bpp;
  const BlendRowPairFn blend = SelectBlendRowPair(width, bpp, filter);
  int64_t y = y32;
  for (int j = 0; j < dh; ++j) {
    if (y > max_y) y = max_y;
    const int f = filter != kScalePoint ? static_cast<int>((y >> 8) & 255) : 0;
    blend(dst, src + (y >> 16) * ss, ss, bytes, f);
    dst += ds;
    y += dy;
  }
}

int32_t ImageScalePlaneDown(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds,
                            const uint8_t* src, uint8_t* dst, int filter) {
  int32_t x = 0, y = 0, dx = 0, dy = 0;
  ComputeScaleSteps(sw, sh, dw, dh, filter, &x, &y, &dx, &dy);
  return ScaleDown(sw, sh, dw, dh, ss, ds, src, dst, x, y, dx, dy, 1, filter);
}

int32_t ImageScalePlaneUp(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds,
                          const uint8_t* src, uint8_t* dst, int filter) {
  int32_t x = 0, y = 0, dx = 0, dy = 0;
  ComputeScaleSteps(sw, sh, dw, dh, filter, &x, &y, &dx, &dy);
  return ScaleUp(sw, sh, dw, dh, ss, ds, src, dst, x, y, dx, dy, 1, filter);
}

int32_t ImageScalePackedUp(int sw, int sh, int dw, int dh, ptrdiff_t ss, ptrdiff_t ds,
                           const uint8_t* src, uint8_t* dst, int32_t x, int32_t y, int32_t dx,
                           int32_t dy, int bpp, int filter) {
  return ScaleUp(sw, sh, dw, dh, ss, ds, src, dst, x, y, dx, dy, bpp, filter);
}

int32_t ImageScalePackedClip(const uint8_t* src, ptrdiff_t ss, int sw, int sh, uint8_t* dst,
                             ptrdiff_t ds, int dw, int dh, int clip_x, int clip_y, int clip_w,
                             int clip_h, int bpp, int filter) {
  if (filter == kScaleBicubic) {
    if (BicubicGeneralFits(sw, sh, dw, dh)) return BicubicScalePacked(sw, sh, dw, dh, ss, ds, src, dst, bpp);
    filter = kScaleBilinear;  // below the bicubic minimum sizes
  }
  int32_t x32 = 0, y32 = 0, dx = 0, dy = 0;
  ComputeScaleSteps(sw, sh, dw, dh, filter, &x32, &y32, &dx, &dy);
  // Switching after the steps are computed keeps the bilinear row start of 0; the linear start
  // would be 0x8000.
  if (filter == kScaleBilinear && dh == sh) filter = kScaleLinear;
  // Clip window: positions move to the window's first column and row.
  const int64_t x = x32 + static_cast<int64_t>(clip_x) * dx;
  const int64_t y = y32 + static_cast<int64_t>(clip_y) * dy;
  // dst points at the origin of the full destination, not at the window, and clip_x and clip_y
  // count destination pixels.
  dst += static_cast<ptrdiff_t>(clip_y) * ds + static_cast<ptrdiff_t>(clip_x) * bpp;

  if ((dx & 0xffff) == 0 && (dy & 0xffff) == 0) {
    const bool dx_odd = ((dx >> 16) & 1) != 0, dy_odd = ((dy >> 16) & 1) != 0;
    // dy is 0 only for a one-row source being enlarged: no row pairs to halve.
    if (!dx_odd && !dy_odd && dx == 0x20000 && dy != 0) {
      ptrdiff_t column = 0;
      if (filter == kScaleBilinear) column = x >> 16;
      // The point row reads the odd pixel of each pair, so the pair begins one pixel before the
      // position. With clip_x 3 the position is 7 and the pair starts at 6.
      if (filter == kScalePoint) column = (x >> 16) - 1;
      const uint8_t* s = src + (y >> 16) * ss + column * bpp;
      const HalveRowFn row = SelectHalveRow(clip_w, bpp, filter);
      const ptrdiff_t stride = filter == kScaleLinear ? 0 : ss;
      for (int j = 0; j < clip_h; ++j) {
        row(s, stride, dst, clip_w);
        s += (dy >> 16) * ss;
        dst += ds;
      }
      return 0;
    }
    if (dx_odd && dy_odd) {
      // Odd whole steps put the centred positions on whole pixels: a step of 3 starts at 98304 -
      // 32768 = 65536, the middle of three. Filtering would return that pixel unchanged, so
      // picking it is enough.
      filter = kScalePoint;
      if (dx == 0x10000 && dy == 0x10000) {
        return ImageCopyPlane(src + (y >> 16) * ss + (x >> 16) * bpp, static_cast<int32_t>(ss), dst,
                              static_cast<int32_t>(ds), clip_w * bpp, clip_h);
      }
    }
  }
  // Columns map one to one, so only rows need work. Point starts half a pixel in, which leaves a
  // fraction in x and sends it to the branch below.
  if (dx == 0x10000 && (x & 0xffff) == 0) {
    ImageScalePlaneVertical(sh, clip_w, clip_h, ss, ds, src, dst, static_cast<int32_t>(x),
                            static_cast<int32_t>(y), dy, bpp, filter);
    return 0;
  }
  if (filter == kScalePoint) {
    const FilterColumnsFn cols = PointColumnsRow(bpp == 3 ? 3 : 4);
    int64_t yy = y;
    for (int j = 0; j < clip_h; ++j) {
      cols(dst, src + (yy >> 16) * ss, clip_w, static_cast<int32_t>(x), dx);
      dst += ds;
      yy += dy;
    }
    return 0;
  }
  if (dy < 0x10000) {
    return ImageScalePackedUp(sw, sh, clip_w, clip_h, ss, ds, src, dst, static_cast<int32_t>(x),
                              static_cast<int32_t>(y), dx, dy, bpp, filter);
  }
  // Reduction over the source columns the window reaches.
  const int64_t xl = (x >> 16) & ~int64_t{3};
  // The end covers the last column's right neighbour and rounds up to four pixels. If the last
  // column is at pixel 9, pixel 10 is needed and (9 + 5) & ~3 = 12 takes it in; sw caps the
  // result.
  const int64_t xr = std::min<int64_t>(((((x + static_cast<int64_t>(clip_w - 1) * dx) >> 16) + 5) & ~int64_t{3}), sw);
  return ScaleDown(static_cast<int>(xr - xl), sh, clip_w, clip_h, ss, ds, src + xl * bpp, dst,
                   static_cast<int32_t>(x - (xl << 16)), static_cast<int32_t>(y), dx, dy, bpp, filter);
}

int32_t ImageScalePlane(const uint8_t* src, int32_t src_stride, int32_t src_width,
                        int32_t src_height, uint8_t* dst, int32_t dst_stride, int32_t dst_width,
                        int32_t dst_height, int32_t filter) {
  if (src == nullptr || dst == nullptr || !SizeOk(src_width, src_height) ||
      !SizeOk(dst_width, dst_height) || filter < kScalePoint || filter > kScaleBicubic ||
      src_stride < src_width || dst_stride < dst_width) {
    return -1;
  }
  return ScalePlaneChecked(src, src_stride, src_width, src_height, dst, dst_stride, dst_width,
                           dst_height, filter);
}

int32_t ImageScaleI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u,
                       int32_t src_stride_u, const uint8_t* src_v, int32_t src_stride_v,
                       int32_t src_width, int32_t src_height, uint8_t* dst_y,
                       int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u,
                       uint8_t* dst_v, int32_t dst_stride_v, int32_t dst_width,
                       int32_t dst_height, int32_t filter) {
  if (!src_y || !src_u || !src_v || !dst_y || !dst_u || !dst_v || !SizeOk(src_width, src_height) ||
      !SizeOk(dst_width, dst_height) || filter < kScalePoint || filter == kScaleBox ||
      filter > kScaleBicubic) {
    return -1;
  }
  // Odd sizes round up, so a width of 5 has 3 chroma columns and the last luma column keeps its
  // sample.
  const int scw = (src_width + 1) / 2, sch = (src_height + 1) / 2;
  const int dcw = (dst_width + 1) / 2, dch = (dst_height + 1) / 2;
  if (src_stride_y < src_width || src_stride_u < scw || src_stride_v < scw ||
      dst_stride_y < dst_width || dst_stride_u < dcw || dst_stride_v < dcw) {
    return -1;
  }
  // Bad arguments have been refused before this first write, but a failure in a later plane leaves
  // the earlier planes already written.
  if (ScalePlaneChecked(src_y, src_stride_y, src_width, src_height, dst_y, dst_stride_y, dst_width,
                        dst_height, filter) != 0 ||
      ScalePlaneChecked(src_u, src_stride_u, scw, sch, dst_u, dst_stride_u, dcw, dch, filter) != 0 ||
      ScalePlaneChecked(src_v, src_stride_v, scw, sch, dst_v, dst_stride_v, dcw, dch, filter) != 0) {
    return -1;
  }
  return 0;
}

int32_t ImageScalePacked(const uint8_t* src, int32_t src_stride, int32_t src_width,
                         int32_t src_height, uint8_t* dst, int32_t dst_stride, int32_t dst_width,
                         int32_t dst_height, int32_t bpp, int32_t filter) {
  if (src == nullptr || dst == nullptr || !SizeOk(src_width, src_height) ||
      !SizeOk(dst_width, dst_height) || (bpp != 3 && bpp != 4) || filter < kScalePoint ||
      filter == kScaleBox || filter > kScaleBicubic ||
      src_stride < static_cast<int64_t>(src_width) * bpp ||
      dst_stride < static_cast<int64_t>(dst_width) * bpp) {
    return -1;
  }
  return ImageScalePackedClip(src, src_stride, src_width, src_height, dst, dst_stride, dst_width,
                              dst_height, 0, 0, dst_width, dst_height, bpp, filter);
}
