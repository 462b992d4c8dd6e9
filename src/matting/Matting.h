// The matting engine's entry points: plain functions over an opaque handle,
// called by the segmenter of the host extension.
#pragma once

#include <cstdint>

#include "image/ImageDesc.h"

namespace VelqoMatting {
class MattingFrame;
}

// One 8-bit matte plane, width x height bytes, rows without gaps; borrowed for
// the call.
struct MaskPlane {
  uint8_t* data;
  int32_t width;
  int32_t height;
};

// Per-call settings of ProcessMatting.
struct MattingParams {
  int32_t model_width = 224;
  int32_t model_height = 224;
  int32_t reset_state = 0;
  int32_t enable_tracking = 1;
  int32_t enable_skin = 0;
};
static_assert(sizeof(MattingParams) == 20, "MattingParams is five 32-bit ints");

// Makes a matting frame whose network runs at modelWidth x modelHeight (bits
// 16-19 of either may carry the diagnostics switches: all four set in the
// width switch on stage timing, in the height hex dumps; the low 16 bits are
// then the size). Null when the sizes cannot be run: each side, without the
// switch bits, must be a positive multiple of 16 up to 4096.
VelqoMatting::MattingFrame* CreateMatting(int32_t modelWidth, int32_t modelHeight);

// Computes the matte of one I420 frame into mask (mask->width x
// mask->height). aux is never read and may be null. The frame's format code
// is ignored (always I420). 0 on success, -1 on failure: a null engine,
// frame, mask, mask data or params; model sizes CreateMatting would refuse;
// an output side <= 0 (or below 4 x 3 with skin refinement); a frame with a
// null plane, a side <= 0 or a stride below its plane's width. A model size
// other than the engine's (or one carrying the switch bits) rebuilds the
// engine first and restarts tracking. No exception leaves the call.
int32_t ProcessMatting(VelqoMatting::MattingFrame* engine, const ImageDesc* frame,
                       const MaskPlane* aux, MaskPlane* mask, const MattingParams* params);

// Stops the worker, then releases everything; null is ignored. A worker that
// does not end within 10 s keeps the engine's memory until it ends.
void DestroyMatting(VelqoMatting::MattingFrame* engine);

// The constant version text, double quotes included.
const char* GetMattingVersion();
