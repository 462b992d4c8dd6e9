// Stand-in for the background replacement until its implementation is in
// the tree: colour fill of the frame where the matte is 0, a readable file
// switches to picture mode.
#include <cstdio>
#include <cstring>

#include "modules/segment/BackgroundReplace.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

BackgroundReplace::BackgroundReplace() = default;
BackgroundReplace::~BackgroundReplace() { delete[] rgb_data_; }
int BackgroundReplace::SetColor(int r, int g, int b) {
  red_ = r, green_ = g, blue_ = b;
  mode_ = kModeColor;
  return 0;
}
// Only checks the arguments: no pixels are kept and the mode stays as it was.
int BackgroundReplace::SetImageData(const uint8_t* rgb24, int, int w, int h) { return rgb24 && w > 0 && h > 0 ? 0 : -1; }
// The file is opened just to see that it can be read, and its contents are not looked at. On
// failure the earlier mode stays in force.
int BackgroundReplace::ReadImg(const char* path) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return -1;
  fclose(f);
  mode_ = kModePicture;
  return 0;
}
int BackgroundReplace::SetPassThrough() {
  mode_ = kModePassThrough;
  return 0;
}
int BackgroundReplace::Replace(const I420FrameDesc* frame, const MaskBuffer* mask, int) {
  // Colour and picture mode both go on to the fill below, which uses the colour set last.
  if (mode_ == kModeOff || mode_ == kModePassThrough) return 0;
  uint8_t y, u, v;
  ColorToYuv(red_, green_, blue_, &y, &u, &v);
  for (int r = 0; r < frame->height; ++r)
    for (int c = 0; c < frame->width; ++c) {
      // Nearest matte sample, rounded down. With a frame 640 wide and a matte 160 wide, column 639
      // gives 639 * 160 / 640 = 159, the last one, so the index stays in range.
      const int mx = c * mask->width / frame->width, my = r * mask->height / frame->height;
      if (mask->data[(size_t)my * mask->width + mx] == 0) frame->y[(size_t)r * frame->stride_y + c] = y;
    }
  return 0;
}
int BackgroundReplace::DrawDebugOverlay(const I420FrameDesc*, MaskBuffer*) { return 0; }
void BackgroundReplace::Reserved() {}
void BackgroundReplace::Disable() { mode_ = kModeOff; }
// Fixed-point conversion with weights scaled by 256. Black gives y = 16; white gives 220 * 255 >>
// 8 = 219, so y = 235, with u and v at 128.
void BackgroundReplace::ColorToYuv(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = (uint8_t)(((66 * r + 129 * g + 25 * b) >> 8) + 16);
  *u = (uint8_t)(((112 * b - 74 * g - 38 * r) >> 8) + 128);
  *v = (uint8_t)(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
