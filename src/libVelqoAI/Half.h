// Half/float conversion and 8-bit normalisation helpers.
#pragma once

#include <cstddef>
#include <cstdint>

float halfBitsToFloat(uint16_t h);
uint16_t floatToHalfBits(float f);  // truncates toward zero

// Bulk conversions: F16C for each complete group of 8 when the processor has
// it, the scalar rules for the rest.
void halfToFloat(const uint16_t* src, float* dst, size_t count);
void floatToHalf(const float* src, uint16_t* dst, size_t count);
// F16C only, groups of 8 values; false (nothing written) without F16C.
bool halfToFloat8(float* dst, const uint16_t* src, size_t groups);
bool floatToHalf8(uint16_t* dst, const float* src, size_t groups);

// dst[i] = (src[i] - mean) * scale, in single precision.
void normalizeU8(const uint8_t* src, float* dst, size_t count, float mean, float scale);
void normalizeU8ToInt16(const uint8_t* src, int16_t* dst, size_t count, float mean, float scale);
// One row of packed 3-byte pixels into three channel rows of width + 2
// values, channel k at k*(width + 2) + 1 + i, with a zero at each end.
void splitNormalizeU8(const uint8_t* src, float* dst, int32_t width, float mean, float scale);
void splitNormalizeU8ToInt16(const uint8_t* src, int16_t* dst, int32_t width, float mean, float scale);
// Doubles a plane in both directions; height must be even.
void upsample2xU8(const uint8_t* src, uint8_t* dst, int32_t srcStride, int32_t dstStride,
                  int32_t width, int32_t height);
