// Background replacement: keeps the chosen background (a colour or a decoded
// PNG/JPEG picture) as a frame-sized I420 image and blends it into each frame
// in place through the matte.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "modules/segment/I420Buffer.h"
#include "modules/segment/SegmentationTypes.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

class BackgroundReplace {
 public:
  enum Mode : int32_t {
    kModeOff = 0,
    kModeColor = 1,
    kModePicture = 2,
    kModePassThrough = 3,
  };

  // Colour mode, white.
  BackgroundReplace();
  // Releases the RGB24 copy, the picture and the background.
  virtual ~BackgroundReplace();

  // Stores the colour (low 8 bits of each), refills an existing background
  // with it and switches to colour mode. Returns 0.
  virtual int SetColor(int red, int green, int blue);
  // Keeps a copy of width x height RGB24 pixels, rows row_pixels pixels
  // apart. The mode and the background do not change. 0, or -1 for null
  // data, a size that is not positive, rows shorter than the width, or no
  // memory.
  virtual int SetImageData(const uint8_t* rgb24, int row_pixels, int width, int height);
  // Loads a PNG or JPEG picture as the background and switches to picture
  // mode. 0, or -1 (mode and previous picture unchanged).
  virtual int ReadImg(const char* path);
  // The same; on failure *why (if given) says what is wrong with the file.
  int ReadImg(const char* path, std::string* why);
  // Leaves frames untouched from now on. Returns 0.
  virtual int SetPassThrough();
  // Replaces the background of `frame` in place through `mask` (255 keeps the
  // camera pixel); `rotation` is the frame's rotation in degrees, the
  // background being built for the frame as delivered. Always 0: a frame it
  // cannot blend is left unchanged.
  virtual int Replace(const I420FrameDesc* frame, const MaskBuffer* mask, int rotation);
  // Test drawing over the frame (matte block, edge smoothing, corner
  // square). Returns 0; nothing calls it.
  virtual int DrawDebugOverlay(const I420FrameDesc* frame, MaskBuffer* mask);
  virtual void Reserved();
  // Switches replacement off.
  virtual void Disable();

  // Steps 5 to 7 of Replace (scale the matte, blend) without the mode test
  // and the background preparation. 0, or -1 when nothing was blended.
  int BlendFrame(const I420FrameDesc* frame, const MaskBuffer* mask);

  // Centre crop of a src_w x src_h picture to the aspect of dst_w x dst_h:
  // x, y rounded down to even, crop sizes rounded down to even unless 1. The
  // outputs are left untouched when a size is 0 or less.
  static void FitAspect(int src_w, int src_h, int dst_w, int dst_h, int* x, int* y, int* crop_w,
                        int* crop_h);
  // The crop the background preparation uses: FitAspect, except that a
  // picture smaller than 10 x 10 is used whole.
  static void PictureCrop(int src_w, int src_h, int dst_w, int dst_h, int* x, int* y, int* crop_w,
                          int* crop_h);
  // The I420 values of a colour, as the background fill uses them.
  static void ColorToYuv(int red, int green, int blue, uint8_t* y, uint8_t* u, uint8_t* v);

  int mode() const { return mode_.load(); }

 private:
  void FillColorLocked();
  void PrepareBackgroundLocked(int w, int h);

  int32_t rotation_ = 0;
  std::atomic<bool> new_image_{false};
  // Guards image_, the colour and every rebuild or refill of background_, so
  // a colour fill and a picture preparation never mix. Taken before a
  // buffer's own mutex.
  std::mutex image_mutex_;
  std::atomic<int32_t> mode_{kModeColor};
  uint8_t blue_ = 255;
  uint8_t green_ = 255;
  uint8_t red_ = 255;
  I420Buffer background_;
  I420Buffer image_;
  int32_t rgb_width_ = 0;
  int32_t rgb_height_ = 0;
  uint8_t* rgb_data_ = nullptr;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
