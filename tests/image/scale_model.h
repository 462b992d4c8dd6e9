// Pixel-by-pixel models of the scalers' arithmetic, written straight from
// the rules (16.16 positions, row blend, column filters per form, halving
// rows), for comparison with the vector implementation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/ImageRows.h"

namespace vqmodel {

// Channel k of pixel (r, c) is byte (r * w + c) * bpp + k: with w = 4 and bpp = 3, at(1, 2, 1) is
// byte 19. Neither accessor checks bounds, so callers must clamp their positions first.
struct Image {
  int w = 0, h = 0, bpp = 1;
  std::vector<uint8_t> px;  // rows of w*bpp bytes without gaps
  uint8_t at(int r, int c, int k = 0) const { return px[(static_cast<size_t>(r) * w + c) * bpp + k]; }
  uint8_t& at(int r, int c, int k = 0) { return px[(static_cast<size_t>(r) * w + c) * bpp + k]; }
};

inline Image Make(int w, int h, int bpp) {
  Image m;
  m.w = w;
  m.h = h;
  m.bpp = bpp;
  m.px.assign(static_cast<size_t>(w) * h * bpp, 0);
  return m;
}

// f is the weight of b in 256ths, 0 to 255. For a = 10, b = 20, f = 64 the sum is 1920 + 1280 +
// 128 = 3328, which gives 13. Both shortcuts yield what the general line would; at f = 0 b has no
// influence, so callers may pass a again when there is no row below.
inline int BlendPair(int a, int b, int f) {
  if (f == 0) return a;
  if (f == 128) return (a + b + 1) >> 1;
  return (a * (256 - f) + b * f + 128) >> 8;
}

// Column filter: which formula applies to destination column i of n.
enum ColumnFormula { kVec1, kRef16, kVec3Pair, kVec3Tail, kVec4 };

// The formulas keep 7, 16 or 6 bits of the fraction, and all but kRef16 round. Halfway between a =
// 0 and b = 255, kRef16 cuts 127.5 to 127 and the others give 128. kVec3Tail equals kVec1, since
// 128 * a leaves the shift whole; for b < a this relies on an arithmetic right shift.
inline int ColumnValue(ColumnFormula formula, int a, int b, int64_t pos) {
  const int f16 = static_cast<int>(pos & 0xffff);
  const int f7 = static_cast<int>((pos >> 9) & 127);
  switch (formula) {
    case kVec1:
    case kVec4: return (a * (128 - f7) + b * f7 + 64) >> 7;
    case kRef16: return a + (((b - a) * f16) >> 16);
    case kVec3Pair: {
      const int f6 = f16 >> 10;
      return (a * (64 - f6) + b * f6 + 32) >> 6;
    }
    case kVec3Tail: return a + (((b - a) * f7 + 64) >> 7);
  }
  return 0;
}

// Formula of column i when n columns go through the selected row function.
inline ColumnFormula FormulaFor(int bpp, int i, int n, bool reference) {
  // Tested before the reference flag, which therefore changes nothing for 4-byte pixels.
  if (bpp == 4) return kVec4;  // every 4-byte form
  if (reference) return kRef16;
  // Whole blocks of 8 columns, then the remainder: n = 222 splits into 216 and 6.
  if (bpp == 1) return i < (n & ~7) ? kVec1 : kRef16;
  // Leaves an even count for the pairs: n = 7 splits into 6 + 1, n = 8 into 6 + 2.
  const int tail = n <= 2 ? n : ((n & 1) ? 1 : 2);
  return i < n - tail ? kVec3Pair : kVec3Tail;
}

// Filtered row (dw columns) of a source row of sw pixels; columns at or past
// the last source pixel repeat it.
inline std::vector<int> Columns(const uint8_t* row, int sw, int dw, int64_t x, int64_t dx, int bpp,
                                int filter, bool reference) {
  std::vector<int> out(static_cast<size_t>(dw) * bpp);
  // From this position on a pixel has no right neighbour. With sw = 3, x = 0 and dx = 0x8000 the
  // limit is 2.0, so n becomes 4 and the columns from 4 on copy pixel 2.
  const int64_t limit = static_cast<int64_t>(sw - 1) << 16;
  int n = 0;
  while (n < dw && x + n * dx < limit) ++n;
  if (dx <= 0 && x < limit) n = dw;
  for (int i = 0; i < dw; ++i) {
    const int64_t pos = x + i * dx;
    const int64_t xi = pos >> 16;
    for (int k = 0; k < bpp; ++k) {
      if (filter == 0) {
        out[i * bpp + k] = row[xi * bpp + k];
      } else if (i >= n) {
        out[i * bpp + k] = row[static_cast<int64_t>(sw - 1) * bpp + k];
      } else {
        // The formula is chosen with n, not dw: repeated columns at the end don't count towards
        // the vector blocks.
        out[i * bpp + k] = ColumnValue(FormulaFor(bpp, i, n, reference), row[xi * bpp + k],
                                       row[(xi + 1) * bpp + k], pos);
      }
    }
  }
  return out;
}

// Clears the outputs first because both callers pass uninitialised locals.
inline void Steps(int sw, int sh, int dw, int dh, int filter, int32_t* x, int32_t* y, int32_t* dx, int32_t* dy) {
  *x = *y = *dx = *dy = 0;
  ComputeScaleSteps(sw, sh, dw, dh, filter, x, y, dx, dy);
}

// Vertical blend of row yi and yi+1 per destination row (dw == sw paths).
inline Image Vertical(const Image& s, int dh, int64_t x, int64_t y, int64_t dy, int filter, int out_w) {
  Image d = Make(out_w, dh, s.bpp);
  // One unit below the last row, so that row yi + 1 exists. Four rows give 0x2FFFF: row 2 with
  // fraction 255. A single row is held at position 0, where the fraction is 0.
  const int64_t max_y = s.h > 1 ? (static_cast<int64_t>(s.h) << 16) - 65537 : 0;
  const int x0 = static_cast<int>(x >> 16);
  for (int j = 0; j < dh; ++j) {
    if (y > max_y) y = max_y;
    const int yi = static_cast<int>(y >> 16);
    // Filter 1 blends rows here as well, while Down and Up take one row for it.
    const int f = filter != 0 ? static_cast<int>((y >> 8) & 255) : 0;
    for (int c = 0; c < out_w; ++c) {
      for (int k = 0; k < s.bpp; ++k) {
        const int a = s.at(yi, x0 + c, k);
        const int b = f ? s.at(yi + 1, x0 + c, k) : a;
        d.at(j, c, k) = static_cast<uint8_t>(BlendPair(a, b, f));
      }
    }
    y += dy;
  }
  return d;
}

// Reduction: blend two source rows (filter 1: take the row), then columns.
inline Image Down(const Image& s, int dw, int dh, int32_t x, int32_t y32, int32_t dx, int32_t dy,
                  int filter, bool reference) {
  Image d = Make(dw, dh, s.bpp);
  // A whole row number, so a clamped position has fraction 0 and the row past the end is not read.
  const int64_t max_y = static_cast<int64_t>(s.h - 1) << 16;
  int64_t y = std::min<int64_t>(y32, max_y);
  std::vector<uint8_t> row(static_cast<size_t>(s.w) * s.bpp);
  for (int j = 0; j < dh; ++j) {
    const int yi = static_cast<int>(y >> 16);
    const int f = filter == 1 ? 0 : static_cast<int>((y >> 8) & 255);
    // Rows are blended and rounded to 8 bits before the column filter runs. Up works in the
    // opposite order; swapping either one would change the rounding.
    for (int c = 0; c < s.w * s.bpp; ++c) {
      const int a = s.px[static_cast<size_t>(yi) * s.w * s.bpp + c];
      const int b = f ? s.px[static_cast<size_t>(yi + 1) * s.w * s.bpp + c] : a;
      row[c] = static_cast<uint8_t>(BlendPair(a, b, f));
    }
    const auto cols = Columns(row.data(), s.w, dw, x, dx, s.bpp, filter, reference);
    for (int c = 0; c < dw * s.bpp; ++c) d.px[static_cast<size_t>(j) * dw * s.bpp + c] = static_cast<uint8_t>(cols[c]);
    y = std::min<int64_t>(y + dy, max_y);
  }
  return d;
}

// Enlargement: columns of rows yi and yi+1, blended with the fraction.
inline Image Up(const Image& s, int dw, int dh, int32_t x, int32_t y32, int32_t dx, int32_t dy,
                int filter, bool reference) {
  Image d = Make(dw, dh, s.bpp);
  const int64_t max_y = static_cast<int64_t>(s.h - 1) << 16;
  int64_t y = y32;
  for (int j = 0; j < dh; ++j) {
    // Only the copy is clamped; y itself runs on in 64 bits.
    const int64_t yc = std::min(y, max_y);
    const int yi = static_cast<int>(yc >> 16);
    // On the last row both inputs are the same row, which also covers a source of height 1.
    const int y2 = std::min(yi + 1, s.h - 1);
    const auto a = Columns(&s.px[static_cast<size_t>(yi) * s.w * s.bpp], s.w, dw, x, dx, s.bpp, filter, reference);
    const auto b = Columns(&s.px[static_cast<size_t>(y2) * s.w * s.bpp], s.w, dw, x, dx, s.bpp, filter, reference);
    const int f = filter == 1 ? 0 : static_cast<int>((yc >> 8) & 255);
    for (int c = 0; c < dw * s.bpp; ++c) {
      d.px[static_cast<size_t>(j) * dw * s.bpp + c] = static_cast<uint8_t>(BlendPair(a[c], b[c], f));
    }
    y += dy;
  }
  return d;
}

// Positions are not clamped, so the start and steps must keep the last sample inside the source.
// For 640 to 224 columns (x = 93622, dx = 187245) the last one is 638.
inline Image Point(const Image& s, int dw, int dh, int64_t x, int64_t y, int64_t dx, int64_t dy) {
  Image d = Make(dw, dh, s.bpp);
  for (int j = 0; j < dh; ++j) {
    for (int i = 0; i < dw; ++i) {
      for (int k = 0; k < s.bpp; ++k) d.at(j, i, k) = s.at(static_cast<int>((y + j * dy) >> 16), static_cast<int>((x + i * dx) >> 16), k);
    }
  }
  return d;
}

// Halving rows: kind 0 point (q), 1 linear, 2 box; `vector_box` columns use
// avg(avg(p, r), avg(q, s)) for multi-byte pixels.
inline Image Halve(const Image& s, int dw, int dh, int first_row, int row_step, int kind,
                   int vector_box_columns) {
  Image d = Make(dw, dh, s.bpp);
  for (int j = 0; j < dh; ++j) {
    const int r0 = first_row + j * row_step;
    for (int i = 0; i < dw; ++i) {
      for (int k = 0; k < s.bpp; ++k) {
        const int p = s.at(r0, 2 * i, k), q = s.at(r0, 2 * i + 1, k);
        int v;
        if (kind == 0) {
          v = q;
        } else if (kind == 1) {
          v = (p + q + 1) >> 1;
        } else {
          const int r = s.at(r0 + 1, 2 * i, k), t = s.at(r0 + 1, 2 * i + 1, k);
          // Averaging in two stages rounds up twice: p = 1 with the other three 0 gives 1, while
          // the plain mean below gives 0.
          if (s.bpp > 1 && i < vector_box_columns) {
            v = (((p + r + 1) >> 1) + ((q + t + 1) >> 1) + 1) >> 1;
          } else {
            v = (p + q + r + t + 2) >> 2;
          }
        }
        d.at(j, i, k) = static_cast<uint8_t>(v);
      }
    }
  }
  return d;
}

// One 8-bit plane, filters 0..3 (filter 4 is modelled in the bicubic tests).
inline Image ScalePlane(const Image& s, int dw, int dh, int filter, bool reference) {
  const int sw = s.w, sh = s.h;
  if (dw == sw && dh == sh) return s;
  // With equal heights there is nothing to blend between rows, so Down must take each row alone.
  if (filter == 2 && dh == sh) filter = 1;
  if (dw == sw && filter != 3) {
    return Vertical(s, dh, 0, 0, FixedRatio(sh, dh), filter, dw);
  }
  if (sw == 2 * dw && sh == 2 * dh) {
    // Filters 2 and 3 are the same box mean here. Point starts at row 1, the others at row 0.
    const int kind = filter == 0 ? 0 : (filter == 1 ? 1 : 2);
    return Halve(s, dw, dh, filter == 0 ? 1 : 0, 2, kind, 0);
  }
  int32_t x, y, dx, dy;
  Steps(sw, sh, dw, dh, filter, &x, &y, &dx, &dy);
  if (filter != 0 && dh > sh) return Up(s, dw, dh, x, y, dx, dy, filter, reference);
  if (filter != 0) return Down(s, dw, dh, x, y, dx, dy, filter, reference);
  return Point(s, dw, dh, x, y, dx, dy);
}

// Packed 3- or 4-byte pixels, filters 0..2 (whole destination).
inline Image ScalePacked(const Image& s, int dw, int dh, int filter, bool reference) {
  const int sw = s.w, sh = s.h;
  int32_t x, y, dx, dy;
  Steps(sw, sh, dw, dh, filter, &x, &y, &dx, &dy);
  // Done after Steps, so the start positions are still those of filter 2.
  if (filter == 2 && dh == sh) filter = 1;
  if ((dx & 0xffff) == 0 && (dy & 0xffff) == 0) {
    const bool dx_odd = (dx >> 16) & 1, dy_odd = (dy >> 16) & 1;
    if (!dx_odd && !dy_odd && dx == 0x20000 && dy != 0) {
      const int kind = filter == 0 ? 0 : (filter == 1 ? 1 : 2);
      const int block = s.bpp == 4 ? 4 : 16;
      const int vector_cols = reference ? 0 : dw - dw % block;
      // The first row comes from the computed start: with dy = 0x20000, filter 1 starts at 1.0 and
      // takes row 1, filter 2 starts at 0.5 and takes row 0.
      return Halve(s, dw, dh, y >> 16, dy >> 16, kind, vector_cols);
    }
    // An odd whole step has a middle pixel: with step 3 the centre is pixel 1 of each three, so no
    // blending is needed.
    if (dx_odd && dy_odd) {
      filter = 0;
      if (dx == 0x10000 && dy == 0x10000) return s;
    }
  }
  if (dx == 0x10000 && (x & 0xffff) == 0) return Vertical(s, dh, x, y, dy, filter, dw);
  if (filter == 0) return Point(s, dw, dh, x, y, dx, dy);
  // Equal heights give dy = 0x10000 and go through Down.
  if (dy < 0x10000) return Up(s, dw, dh, x, y, dx, dy, filter, reference);
  return Down(s, dw, dh, x, y, dx, dy, filter, reference);
}

}  // namespace vqmodel
