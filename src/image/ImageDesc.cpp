// ImageDesc operations: Convert, Scale, CropScale, and the plane copies.
#include "image/ImageDesc.h"

#include <climits>
#include <cstdint>

#include "image/ImageRows.h"

namespace {

// Carries out the descriptor-level image operations by checking planes and then running row
// functions over them. Convert checks the size once and switches on the code to one helper per
// conversion family. Each helper checks its source and destination planes before it writes, picks
// a row function for the width, and steps through the rows by stride. Scale and CropScale meet in
// ScaleByFormat, which hands plane origins, strides and sizes to the scaler for the source's
// format. The copy functions stand alone but also move the luma plane in the I420 and NV
// conversions.
inline bool SizeOk(int32_t w, int32_t h) { return w > 0 && h > 0 && w < kImageMaxSide && h < kImageMaxSide; }

// A plane of `rows` rows of `row_bytes` bytes must be present and its rows
// must not overlap.
inline bool PlaneOk(const uint8_t* p, int32_t stride, int64_t row_bytes) {
  // Callers pass a positive row size, so zero and negative strides fail here and bottom-up images
  // are refused. For example, 5 pixels of 3 bytes need a stride of at least 15.
  return p != nullptr && stride >= row_bytes;
}

// Tests the upper bound alone, which is enough because callers pass products of positive numbers.
// They must form the product in 64 bits first: 32767 * 32767 * 4 is 4294705156, which an int
// cannot hold.
inline bool FitsInt(int64_t v) { return v <= INT_MAX; }

// ------------------------------------------------------ conversion families

int32_t ConvertPackedToPacked(const ImageDesc& s, ImageDesc* d, int w, int h, SwizzleKind kind,
                              int in_bpp, int out_bpp) {
  if (!PlaneOk(s.planes[0], s.strides[0], int64_t{w} * in_bpp) ||
      !PlaneOk(d->planes[0], d->strides[0], int64_t{w} * out_bpp)) {
    return -1;
  }
  const uint8_t* src = s.planes[0];
  uint8_t* dst = d->planes[0];
  // Strides are widened to ptrdiff_t so that r * ss is computed at pointer width; late rows of a
  // large image can lie more than INT_MAX bytes from the start.
  ptrdiff_t ss = s.strides[0], ds = d->strides[0];
  int width = w, rows = h;
  // When neither plane has padding, the whole image is one long row. The limit uses the larger
  // pixel size so that byte counts on both sides fit an int. A 640 x 480 image going from 3 to 4
  // bytes has strides 1920 and 2560 and becomes a single row of 307200 pixels.
  if (ss == int64_t{w} * in_bpp && ds == int64_t{w} * out_bpp &&
      FitsInt(int64_t{w} * h * (in_bpp > out_bpp ? in_bpp : out_bpp))) {
    width = w * h;
    rows = 1;
  }
  // The row must be chosen after the merge, because the form depends on the final width. Sixteen
  // unpadded rows of 10 pixels become 160, a multiple of the 16-pixel block, while 10 alone is
  // not.
  const SwizzleRowFn row = SelectSwizzleRow(kind, width);
  for (int r = 0; r < rows; ++r) row(src + r * ss, dst + r * ds, width);
  return 0;
}

int32_t ConvertPackedToY(const ImageDesc& s, ImageDesc* d, int w, int h, PackedLayout layout,
                         int bpp, bool reference) {
  if (!PlaneOk(s.planes[0], s.strides[0], int64_t{w} * bpp) ||
      !PlaneOk(d->planes[0], d->strides[0], w)) {
    return -1;
  }
  // Asking for the reference form directly bypasses the selector, so the result does not depend on
  // the width or on the process-wide switch. Convert sets this flag for RAW to Y and leaves it off
  // for the other Y codes.
  const ToYRowFn row = reference ? ToYRowForm(layout, kRowReference) : SelectToYRow(layout, w);
  const ptrdiff_t ss = s.strides[0], ds = d->strides[0];
  for (int r = 0; r < h; ++r) row(s.planes[0] + r * ss, d->planes[0] + r * ds, w);
  return 0;
}

int32_t ConvertPackedToI420(const ImageDesc& s, ImageDesc* d, int w, int h, PackedLayout layout,
                            int bpp) {
  // Chroma width rounds up so that an odd last column still gets a sample: w = 5 gives 3.
  const int cw = (w + 1) / 2;
  if (!PlaneOk(s.planes[0], s.strides[0], int64_t{w} * bpp) ||
      !PlaneOk(d->planes[0], d->strides[0], w) || !PlaneOk(d->planes[1], d->strides[1], cw) ||
      !PlaneOk(d->planes[2], d->strides[2], cw)) {
    return -1;
  }
  const ToYRowFn to_y = SelectToYRow(layout, w);
  const ToUVRowFn to_uv = SelectToUVRow(layout, w);
  const ptrdiff_t ss = s.strides[0], sy = d->strides[0], su = d->strides[1], sv = d->strides[2];
  const uint8_t* src = s.planes[0];
  uint8_t* y = d->planes[0];
  uint8_t* u = d->planes[1];
  uint8_t* v = d->planes[2];
  int r = 0;
  // Each pass turns two source rows into two Y rows and one row each of U and V, so the source and
  // Y advance by two strides and the chroma planes by one. With h = 5 it handles rows 0 to 3 and
  // leaves r at 4.
  for (; r + 1 < h; r += 2) {
    to_uv(src, ss, u, v, w);
    to_y(src, y, w);
    to_y(src + ss, y + sy, w);
    src += 2 * ss;
    y += 2 * sy;
    u += su;
    v += sv;
  }
  if (r < h) {
    // A stride of 0 makes the row below the same as the current one, so the last row of an
    // odd-height image is paired with itself and nothing past the image is read.
    to_uv(src, 0, u, v, w);
    to_y(src, y, w);
  }
  return 0;
}

int32_t ConvertI420ToPacked(const ImageDesc& s, ImageDesc* d, int w, int h, PackedOutputKind kind,
                            bool swapped) {
  const int cw = (w + 1) / 2;
  const int out_bpp = kind == kPackedOutBGR ? 3 : 4;
  if (!PlaneOk(s.planes[0], s.strides[0], w) || !PlaneOk(s.planes[1], s.strides[1], cw) ||
      !PlaneOk(s.planes[2], s.strides[2], cw) ||
      !PlaneOk(d->planes[0], d->strides[0], int64_t{w} * out_bpp)) {
    return -1;
  }
  const YuvToPackedRowFn row = SelectYuvToPackedRow(kind, w);
  // Swapping red and blue needs no extra row functions: the U and V inputs trade places and the
  // matching coefficient set is used. The same kind then writes R,G,B where it would have written
  // B,G,R. Planes, strides and coefficients must be switched together.
  const YuvToRgbCoefficients* c = swapped ? &Bt601SwappedCoefficients : &Bt601Coefficients;
  const uint8_t* u = swapped ? s.planes[2] : s.planes[1];
  const uint8_t* v = swapped ? s.planes[1] : s.planes[2];
  const ptrdiff_t su = swapped ? s.strides[2] : s.strides[1];
  const ptrdiff_t sv = swapped ? s.strides[1] : s.strides[2];
  const ptrdiff_t sy = s.strides[0], ds = d->strides[0];
  int r = 0;
  // The selector may return null, in which case r stays 0 and the single-row loop below does the
  // whole image. Otherwise pairs are consumed here and at most one row remains.
  if (const YuvToPackedTwoRowsFn pair = SelectYuvToPackedTwoRows(kind)) {
    for (; r + 1 < h; r += 2) {
      pair(s.planes[0] + r * sy, s.planes[0] + (r + 1) * sy, u + (r / 2) * su, v + (r / 2) * sv,
           d->planes[0] + r * ds, d->planes[0] + (r + 1) * ds, c, w);
    }
  }
  for (; r < h; ++r) {
    // r / 2 finds the chroma row from either starting point. With h = 5, luma row 4 uses chroma
    // row 2, the last of three.
    row(s.planes[0] + r * sy, u + (r / 2) * su, v + (r / 2) * sv, d->planes[0] + r * ds, c, w);
  }
  return 0;
}

int32_t ConvertI420ToNV(const ImageDesc& s, ImageDesc* d, int w, int h, bool v_first) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The interleaved plane needs 2 * cw bytes a row, which is one more than the width when it is
  // odd: w = 5 needs 6.
  if (!PlaneOk(s.planes[0], s.strides[0], w) || !PlaneOk(s.planes[1], s.strides[1], cw) ||
      !PlaneOk(s.planes[2], s.strides[2], cw) || !PlaneOk(d->planes[0], d->strides[0], w) ||
      !PlaneOk(d->planes[1], d->strides[1], 2 * cw)) {
    return -1;
  }
  // The result can be ignored because the copy refuses null planes and non-positive sizes, and
  // both were ruled out before this point.
  ImageCopyPlane(s.planes[0], s.strides[0], d->planes[0], d->strides[0], w, h);
  const uint8_t* first = v_first ? s.planes[2] : s.planes[1];
  const uint8_t* second = v_first ? s.planes[1] : s.planes[2];
  ptrdiff_t s1 = v_first ? s.strides[2] : s.strides[1];
  ptrdiff_t s2 = v_first ? s.strides[1] : s.strides[2];
  ptrdiff_t ds = d->strides[1];
  int pairs = cw, rows = ch;
  // Chroma is merged into one row separately from luma, and only if all three chroma strides are
  // tight. The row function counts pairs, so the merged length is cw * ch while the byte count
  // checked is twice that.
  if (s1 == cw && s2 == cw && ds == 2 * cw && FitsInt(int64_t{2} * cw * ch)) {
    pairs = cw * ch;
    rows = 1;
  }
  const InterleaveUVRowFn row = SelectInterleaveUVRow(pairs);
  for (int r = 0; r < rows; ++r) row(first + r * s1, second + r * s2, d->planes[1] + r * ds, pairs);
  return 0;
}

int32_t ConvertNVToI420(const ImageDesc& s, ImageDesc* d, int w, int h, bool u_first) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (!PlaneOk(s.planes[0], s.strides[0], w) || !PlaneOk(s.planes[1], s.strides[1], 2 * cw) ||
      !PlaneOk(d->planes[0], d->strides[0], w) || !PlaneOk(d->planes[1], d->strides[1], cw) ||
      !PlaneOk(d->planes[2], d->strides[2], cw)) {
    return -1;
  }
  ImageCopyPlane(s.planes[0], s.strides[0], d->planes[0], d->strides[0], w, h);
  // The first byte of each pair goes to U for NV12 and to V for NV21. The destination strides
  // below follow the same choice, since U and V may have different ones.
  uint8_t* first = u_first ? d->planes[1] : d->planes[2];
  uint8_t* second = u_first ? d->planes[2] : d->planes[1];
  ptrdiff_t d1 = u_first ? d->strides[1] : d->strides[2];
  ptrdiff_t d2 = u_first ? d->strides[2] : d->strides[1];
  ptrdiff_t ss = s.strides[1];
  int pairs = cw, rows = ch;
  if (ss == 2 * cw && d1 == cw && d2 == cw && FitsInt(int64_t{2} * cw * ch)) {
    pairs = cw * ch;
    rows = 1;
  }
  // Chosen from the pair count after any merge, as it decides between the block and any-width
  // forms.
  const DeinterleaveUVRowFn row = SelectDeinterleaveUVRow(pairs);
  for (int r = 0; r < rows; ++r) row(s.planes[1] + r * ss, first + r * d1, second + r * d2, pairs);
  return 0;
}

// ------------------------------------------------------------------ scaling

// Scales from explicit origins and size by the source's format.
int32_t ScaleByFormat(int32_t format, const uint8_t* const planes[3], const int32_t strides[3],
                      int32_t sw, int32_t sh, ImageDesc* dst, int32_t filter) {
  // The target size comes from dst, but its format field is not read. The destination planes must
  // therefore already be laid out in the source's format.
  const int32_t dw = dst->widths[0], dh = dst->heights[0];
  switch (format) {
    case kImageFormatPacked4_0:
    case kImageFormatPacked4_1:
    case kImageFormatPacked4_2:
    case kImageFormatPacked4_3:
      return ImageScalePacked(planes[0], strides[0], sw, sh, dst->planes[0], dst->strides[0], dw,
                              dh, 4, filter);
    case kImageFormatPacked3:
    case kImageFormatBGR24:
      return ImageScalePacked(planes[0], strides[0], sw, sh, dst->planes[0], dst->strides[0], dw,
                              dh, 3, filter);
    case kImageFormatI420:
      return ImageScaleI420(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], sw,
                            sh, dst->planes[0], dst->strides[0], dst->planes[1], dst->strides[1],
                            dst->planes[2], dst->strides[2], dw, dh, filter);
    case kImageFormatGray:
      return ImageScalePlane(planes[0], strides[0], sw, sh, dst->planes[0], dst->strides[0], dw, dh,
                             filter);
    // NV12, NV21 and unknown formats end here before anything is written.
    default:
      return -1;
  }
}

}  // namespace

int32_t ImageCopyPlane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t rows) {
  if (src == nullptr || dst == nullptr || width <= 0 || rows <= 0) return -1;
  // Conversions that keep luma in place, with the same pointer and stride on both sides, skip the
  // copy here.
  if (src == dst && src_stride == dst_stride) return 0;
  int w = width, h = rows;
  // Strides are not compared with the width except for this merge, so callers must supply ones
  // that fit. A 1920 x 1080 plane with both strides 1920 becomes one copy of 2073600 bytes.
  if (src_stride == width && dst_stride == width && FitsInt(int64_t{width} * rows)) {
    w = width * rows;
    h = 1;
  }
  const CopyRowFn row = SelectCopyRow(w);
  const ptrdiff_t ss = src_stride, ds = dst_stride;
  for (int r = 0; r < h; ++r) row(src + r * ss, dst + r * ds, w);
  return 0;
}

int32_t ImageCopyPacked(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height, int32_t bpp) {
  // The byte width is checked in 64 bits here so that the int multiplication in the call below
  // cannot overflow.
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || bpp <= 0 ||
      !FitsInt(int64_t{width} * bpp)) {
    return -1;
  }
  return ImageCopyPlane(src, src_stride, dst, dst_stride, width * bpp, height);
}

int32_t ImageDesc::Convert(ImageDesc* dst, int32_t code) const {
  if (dst == nullptr) return -1;
  const int32_t w = widths[0], h = heights[0];
  // The bound also keeps later int arithmetic in range: the largest w * h is 32767 * 32767 =
  // 1073676289, below INT_MAX.
  if (!SizeOk(w, h)) return -1;
  switch (code) {
    // In the packed cases the byte counts must match the layout named beside them, because the
    // helpers use them for the stride checks and, here, for the merge test.
    case kConvertRGB24ToARGB: return ConvertPackedToPacked(*this, dst, w, h, kSwizzleRGB24ToARGB, 3, 4);
    case kConvertARGBToRGB24: return ConvertPackedToPacked(*this, dst, w, h, kSwizzleARGBToRGB24, 4, 3);
    case kConvertRAWToARGB: return ConvertPackedToPacked(*this, dst, w, h, kSwizzleRAWToARGB, 3, 4);
    case kConvertRGB24ToY: return ConvertPackedToY(*this, dst, w, h, kLayoutRGB24, 3, false);
    case kConvertRAWToY: return ConvertPackedToY(*this, dst, w, h, kLayoutRAW, 3, true);
    case kConvertARGBToY: return ConvertPackedToY(*this, dst, w, h, kLayoutARGB, 4, false);
    case kConvertABGRToY: return ConvertPackedToY(*this, dst, w, h, kLayoutABGR, 4, false);
    case kConvertRAWToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutRAW, 3);
    case kConvertRGB24ToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutRGB24, 3);
    case kConvertABGRToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutABGR, 4);
    case kConvertARGBToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutARGB, 4);
    case kConvertBGRAToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutBGRA, 4);
    case kConvertRGBAToI420: return ConvertPackedToI420(*this, dst, w, h, kLayoutRGBA, 4);
    // Three output kinds and the swap flag cover six codes. The 255,B,G,R kind with the flag set,
    // for instance, gives 255,R,G,B, which is the BGRA layout.
    case kConvertI420ToRGB24: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutBGR, false);
    case kConvertI420ToRAW: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutBGR, true);
    case kConvertI420ToARGB: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutBGRA, false);
    case kConvertI420ToABGR: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutBGRA, true);
    case kConvertI420ToRGBA: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutABGR, false);
    case kConvertI420ToBGRA: return ConvertI420ToPacked(*this, dst, w, h, kPackedOutABGR, true);
    case kConvertI420ToNV21: return ConvertI420ToNV(*this, dst, w, h, true);
    case kConvertI420ToNV12: return ConvertI420ToNV(*this, dst, w, h, false);
    case kConvertNV12ToI420: return ConvertNVToI420(*this, dst, w, h, true);
    case kConvertNV21ToI420: return ConvertNVToI420(*this, dst, w, h, false);
    default: return -1;  // 3, 4, 5 and unknown codes convert nothing
  }
}

int32_t ImageDesc::Scale(ImageDesc* dst, int32_t filter) const {
  if (dst == nullptr) return -1;
  // Sizes and planes are not checked here; the scaling function reached through ScaleByFormat
  // refuses bad ones.
  return ScaleByFormat(format, planes, strides, widths[0], heights[0], dst, filter);
}

int32_t ImageDesc::CropScale(ImageDesc* dst, const int32_t* rect, int32_t filter) const {
  if (dst == nullptr || rect == nullptr) return -1;
  // Held in 64 bits so that x + w and y + h cannot wrap. In 32 bits, x = 2147483647 with w = 1
  // would overflow before the bounds test.
  const int64_t x = rect[0], y = rect[1], w = rect[2], h = rect[3];
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > widths[0] || y + h > heights[0]) return -1;
  const uint8_t* origins[3] = {nullptr, nullptr, nullptr};
  int64_t bpp = 0;
  switch (format) {
    case kImageFormatPacked4_0:
    case kImageFormatPacked4_1:
    case kImageFormatPacked4_2:
    case kImageFormatPacked4_3: bpp = 4; break;
    case kImageFormatPacked3:
    case kImageFormatBGR24: bpp = 3; break;
    case kImageFormatI420:
    case kImageFormatGray: bpp = 1; break;
    default: return -1;
  }
  // Gray and packed images use plane 0 alone; their other two origins stay null and ScaleByFormat
  // does not read them.
  const int planes_used = format == kImageFormatI420 ? 3 : 1;
  for (int p = 0; p < planes_used; ++p) {
    if (planes[p] == nullptr) return -1;
  }
  // The origins are only formed inside planes whose rows do not overlap.
  if (strides[0] < int64_t{widths[0]} * bpp) return -1;
  // Chroma rows must hold the rounded-up half width, so a 7-pixel-wide image needs strides of at
  // least 4.
  if (format == kImageFormatI420 &&
      (strides[1] < (int64_t{widths[0]} + 1) / 2 || strides[2] < (int64_t{widths[0]} + 1) / 2)) {
    return -1;
  }
  origins[0] = planes[0] + y * strides[0] + x * bpp;
  if (format == kImageFormatI420) {
    // Odd offsets round down to the chroma sample covering that pixel: x = 5, y = 3 starts at
    // column 2, row 1. The rounded-up chroma size still fits: in a width of 7, x = 4 and w = 3 use
    // columns 2 and 3 of 4.
    origins[1] = planes[1] + (y / 2) * strides[1] + x / 2;
    origins[2] = planes[2] + (y / 2) * strides[2] + x / 2;
  }
  // The full image's strides are passed on because cropping moves the origin but not the row
  // spacing. The casts lose nothing, since w and h were bounded by the source size.
  return ScaleByFormat(format, origins, strides, static_cast<int32_t>(w), static_cast<int32_t>(h), dst,
                       filter);
}
