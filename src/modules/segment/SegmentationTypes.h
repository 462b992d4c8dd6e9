// Records shared by the controller, the segmenter and the background
// replacement.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// One 8-bit matte: 255 keeps the camera pixel, 0 shows the background.
// Host-facing through SegmentationController::GetMask.
struct MaskBuffer {
  int32_t width = 0;
  int32_t height = 0;
  int64_t timestamp = 0;  // host timestamp of the frame it was computed for
  uint8_t* data = nullptr;
};
static_assert(sizeof(MaskBuffer) == 24 && offsetof(MaskBuffer, timestamp) == 8 &&
                  offsetof(MaskBuffer, data) == 16,
              "MaskBuffer layout seen by the host");

// An I420 frame as the controller hands it on: strides in bytes, chroma
// planes (width + 1) / 2 x (height + 1) / 2.
struct I420FrameDesc {
  int32_t width;
  int32_t height;
  int32_t stride_y;
  int32_t stride_u;
  int32_t stride_v;
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
