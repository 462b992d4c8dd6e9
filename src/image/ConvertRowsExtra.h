// Colour-conversion rows that no conversion code uses: NV12 / NV21 to
// B,G,R,255, RAW to RGB24, a 32-pixel widening of 3-byte pixels to 4-byte
// pixels, RAW to Y and U,V staged through 4-byte pixels, and a Y row whose
// weights the caller gives. Each kind has the vector, any-width and
// reference forms and a selector, with the rule of ImageRows.h (reference
// rows when the switch is on, the vector row for a multiple of its block,
// the any-width row otherwise).
#pragma once

#include <cstdint>

#include "image/ImageRows.h"

// Order of the chroma pairs of the interleaved plane: NV12 U,V; NV21 V,U.
enum NvChromaOrder : int32_t { kChromaUV = 0, kChromaVU = 1 };

// Y row and interleaved chroma row (one pair per two pixels) to B,G,R,255,
// with the arithmetic of YuvToPackedRow (every form the same numbers).
using NvToPackedRowFn = void (*)(const uint8_t* y, const uint8_t* uv, uint8_t* dst,
                                 const YuvToRgbCoefficients* c, int width);

// Caller-weighted Y of 4-byte pixels: weights[k] is the signed weight of
// byte k of a pixel. Y = (sum >> 7) + 16 in the vector row's 16-bit lanes:
// the two byte pairs of a pixel are each summed with signed saturation,
// their sum wraps, is shifted as unsigned, limited to 255, and 16 is added
// modulo 256. With (13, 65, 33, 0) on B,G,R,A this is the ARGB ToYRow.
using ToYRowWeightedFn = void (*)(const uint8_t* src, uint8_t* dst_y, const int8_t weights[4],
                                  int width);

// Widening kinds (3-byte pixels to B,G,R,255), 32 pixels a vector step.
enum WidenKind : int32_t { kWidenRGB24ToARGB = 0, kWidenRAWToARGB = 1 };

constexpr int kNvToPackedBlock = 8;
constexpr int kRawToRgb24Block = 16;
constexpr int kWidenBlock = 32;
constexpr int kRawStagedBlock = 16;
constexpr int kToYWeightedBlock = 16;

NvToPackedRowFn NvToPackedRowForm(NvChromaOrder order, RowForm form);
SwizzleRowFn RawToRgb24RowForm(RowForm form);
SwizzleRowFn WidenRowForm(WidenKind kind, RowForm form);
// RAW to Y and U,V through a B,G,R,255 staging buffer; the same numbers as
// ToYRow and ToUVRow of RAW in the same form.
ToYRowFn RawToYStagedRowForm(RowForm form);
ToUVRowFn RawToUVStagedRowForm(RowForm form);
ToYRowWeightedFn ToYRowWeightedForm(RowForm form);

NvToPackedRowFn SelectNvToPackedRow(NvChromaOrder order, int width);
SwizzleRowFn SelectRawToRgb24Row(int width);
SwizzleRowFn SelectWidenRow(WidenKind kind, int width);
ToYRowFn SelectRawToYStagedRow(int width);
ToUVRowFn SelectRawToUVStagedRow(int width);
ToYRowWeightedFn SelectToYRowWeighted(int width);
