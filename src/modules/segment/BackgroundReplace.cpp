/*
 * Setters called by the host record a source and a mode, while Replace does the per-frame work,
 * and the two sides meet through atomics and image_mutex_. SetColor refills the finished
 * background at once, whereas ReadImg decodes without a lock, swaps the picture in and raises a
 * flag. Replace rebuilds background_ from image_ or the colour when the flag, the frame size or
 * the rotation calls for it, then BlendFrame mixes it into the frame. image_mutex_ is always taken
 * before background_'s own mutex.
 */
#include "modules/segment/BackgroundReplace.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "modules/segment/AlphaBlend.h"
#include "modules/segment/JpegDecoding.h"
#include "modules/segment/PictureFile.h"
#include "modules/segment/PngProcessing.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// Pairs with malloc: the buffers held this way must not come from new[].
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Equals (v + 1) / 2 but cannot overflow at INT_MAX; a width of 5 gives 3 chroma samples.
inline int HalfUp(int v) { return v / 2 + (v & 1); }

// A frame whose planes can be read and written over its width and height.
bool FrameUsable(const I420FrameDesc* f) {
  if (!f || f->width <= 0 || f->height <= 0 || !f->y || !f->u || !f->v) return false;
  const int cw = HalfUp(f->width);
  // Negative strides fail here too, so bottom-up frames are refused.
  return f->stride_y >= f->width && f->stride_u >= cw && f->stride_v >= cw;
}

// MaskBuffer rows are taken as packed, one byte per pixel with the width as stride, so there is no
// stride to check.
bool MaskUsable(const MaskBuffer* m) {
  return m && m->data && m->width > 0 && m->height > 0;
}

}  // namespace

BackgroundReplace::BackgroundReplace() = default;

BackgroundReplace::~BackgroundReplace() {
  std::free(rgb_data_);
  rgb_data_ = nullptr;
  image_.Release();
  background_.Release();
}

// Integer conversion with luma offset 16 and chroma offset 128. White gives 56100 >> 8 = 219, so y
// = 235, u = v = 128. Pure red gives u = (-9690 >> 8) + 128 = -38 + 128 = 90.
void BackgroundReplace::ColorToYuv(int red, int green, int blue, uint8_t* y, uint8_t* u,
                                   uint8_t* v) {
  const int r = red & 0xFF, g = green & 0xFF, b = blue & 0xFF;
  // No rounding term; >> of a negative value rounds towards minus infinity.
  *y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
  *u = static_cast<uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

// The caller holds image_mutex_, which guards the three colour bytes.
void BackgroundReplace::FillColorLocked() {
  uint8_t y, u, v;
  ColorToYuv(red_, green_, blue_, &y, &u, &v);
  background_.Fill(y, u, v);  // nothing while the background is empty
}

int BackgroundReplace::SetColor(int red, int green, int blue) {
  std::lock_guard<std::mutex> lock(image_mutex_);
  red_ = static_cast<uint8_t>(red);
  green_ = static_cast<uint8_t>(green);
  blue_ = static_cast<uint8_t>(blue);
  // Filled before the mode changes, so a frame that sees colour mode finds an existing background
  // already in the new colour. With no background yet, the next Replace builds one.
  FillColorLocked();
  mode_.store(kModeColor);
  return 0;
}

int BackgroundReplace::SetImageData(const uint8_t* rgb24, int row_pixels, int width, int height) {
  if (!rgb24 || width <= 0 || height <= 0 || row_pixels < width) return -1;
  const size_t row = static_cast<size_t>(width) * 3u;
  // row_pixels counts pixels, not bytes: with width 2 and row_pixels 4, 6 bytes are kept out of
  // each 12.
  const size_t src_row = static_cast<size_t>(row_pixels) * 3u;
  const size_t rows = static_cast<size_t>(height);
  std::lock_guard<std::mutex> lock(image_mutex_);
  // The block is reused while the size stays the same. Otherwise the old copy goes first, and a
  // failed allocation leaves a null pointer with size 0 x 0, so the next call allocates again.
  if (!rgb_data_ || rgb_width_ != width || rgb_height_ != height) {
    std::free(rgb_data_);
    rgb_data_ = nullptr;
    rgb_width_ = rgb_height_ = 0;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(row * rows));
    if (!block) return -1;
    rgb_data_ = block;
    rgb_width_ = width;
    rgb_height_ = height;
  }
  for (size_t r = 0; r < rows; ++r) std::memcpy(rgb_data_ + r * row, rgb24 + r * src_row, row);
  return 0;
}

int BackgroundReplace::ReadImg(const char* path) { return ReadImg(path, nullptr); }

int BackgroundReplace::ReadImg(const char* path, std::string* why) {
  if (!path) {
    SetWhy(why, "no path");
    return -1;
  }
  // JPEG header first, then PNG; a PNG file is decoded as PNG.
  int jpeg_w = 0, jpeg_h = 0, png_w = 0, png_h = 0;
  char has_alpha = 0;
  std::string jpeg_why, png_why;
  const bool jpeg = ReadJpegInfo(path, &jpeg_w, &jpeg_h, &jpeg_why) == 0;
  const bool png = PngProcessing::GetPngInfo(path, &png_w, &png_h, &has_alpha, &png_why) == 0;
  if (!jpeg && !png) {
    // The reason of the format the file claims to be, if any.
    SetWhy(why, !png_why.empty()    ? png_why
                : !jpeg_why.empty() ? jpeg_why
                                    : "neither a PNG nor a JPEG file");
    return -1;
  }
  const int width = png ? png_w : jpeg_w;
  const int height = png ? png_h : jpeg_h;
  // Pictures one pixel wide or high are refused along with sizes for which PictureBufferBytes
  // gives 0.
  const size_t bytes = width <= 1 || height <= 1 ? 0 : PictureBufferBytes(width, height);
  if (bytes == 0) {
    SetWhy(why, PictureSizeText(width, height));
    return -1;
  }
  HeapBytes pixels(static_cast<uint8_t*>(std::malloc(bytes)));
  if (!pixels) {
    SetWhy(why, "no memory for the picture");
    return -1;
  }
  // Any byte the decoder leaves unwritten then has a defined value of 255.
  std::memset(pixels.get(), 255, bytes);
  // Decoding and conversion run without image_mutex_, so frames are not held up by a slow file.
  const int decoded = png ? PngProcessing::GetPngData(path, pixels.get(), width, height, why)
                          : DecodeJpegFile(path, pixels.get(), width, height, why);
  if (decoded != 0) return -1;

  // Converted beside the current picture, which stays until the new one is
  // complete.
  I420Buffer picture;
  const int cs = HalfUp(width);
  if (!picture.Allocate(width, height, width, cs, cs) ||
      libyuv::ARGBToI420(pixels.get(), width * 4, picture.y(), picture.stride_y(), picture.u(),
                         picture.stride_u(), picture.v(), picture.stride_v(), width, height) != 0) {
    SetWhy(why, "no memory for the picture");
    return -1;
  }
  // The ARGB pixels are no longer needed, so they are freed before a possible wait for the mutex.
  pixels.reset();
  // The picture, then the mode, then the new-picture flag, all under the
  // picture mutex: a colour set meanwhile comes wholly before or after.
  std::lock_guard<std::mutex> lock(image_mutex_);
  // `picture` is declared before the lock, so it is destroyed after the mutex is released, with
  // whatever planes Swap left in it.
  image_.Swap(picture);
  mode_.store(kModePicture);
  new_image_.store(true);
  return 0;
}

// Buffers are kept, but picture mode is entered again only through ReadImg, which also raises the
// new-picture flag.
int BackgroundReplace::SetPassThrough() {
  mode_.store(kModePassThrough);
  return 0;
}

void BackgroundReplace::FitAspect(int src_w, int src_h, int dst_w, int dst_h, int* x, int* y,
                                  int* crop_w, int* crop_h) {
  if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return;
  const float a = static_cast<float>(src_w) / static_cast<float>(src_h);
  const float t = static_cast<float>(dst_w) / static_cast<float>(dst_h);
  int cx = 0, cy = 0, cw = src_w, ch = src_h;
  if (a > t) {
    // Too wide: columns are cut equally from both sides. For 202 x 101 into a square, a = 2 and t
    // = 1, so cut = 101, cw = 101 and cx = 50; the rounding below then gives a 100 x 100 crop at x
    // = 50, y = 0.
    const int cut = static_cast<int>((a - t) * static_cast<float>(src_h));
    cw = src_w - cut;
    cx = cut / 2;
  } else if (a < t) {
    // Too tall: the inverse ratios express the cut in units of the width. For 100 x 400 into 100 x
    // 200 it is (4 - 2) * 100 = 200 rows, leaving ch = 200 at cy = 100.
    const float inv_a = static_cast<float>(src_h) / static_cast<float>(src_w);
    const float inv_t = static_cast<float>(dst_h) / static_cast<float>(dst_w);
    const int cut = static_cast<int>((inv_a - inv_t) * static_cast<float>(src_w));
    ch = src_h - cut;
    cy = cut / 2;
  }
  // A cut rounded up to the whole side would leave nothing.
  if (cw < 1) cw = 1;
  if (ch < 1) ch = 1;
  // Keeps offset plus size inside the picture after a size was raised to 1.
  if (cx > src_w - cw) cx = src_w - cw;
  if (cy > src_h - ch) cy = src_h - ch;
  // Even offsets fall on a whole chroma sample, since I420 chroma covers 2 x 2 pixels. Rounding
  // down only shrinks the crop, and a size of 1 is exempt because it would become 0.
  cx &= ~1;
  cy &= ~1;
  if (cw != 1) cw &= ~1;
  if (ch != 1) ch &= ~1;
  *x = cx;
  *y = cy;
  *crop_w = cw;
  *crop_h = ch;
}

void BackgroundReplace::PictureCrop(int src_w, int src_h, int dst_w, int dst_h, int* x, int* y,
                                    int* crop_w, int* crop_h) {
  *x = 0;
  *y = 0;
  *crop_w = src_w;
  *crop_h = src_h;
  // One short side is enough: a 9 x 300 picture is not cropped, and the later scaling stretches it
  // to the frame.
  if (src_w < 10 || src_h < 10) return;  // small pictures are used whole
  FitAspect(src_w, src_h, dst_w, dst_h, x, y, crop_w, crop_h);
}

// Runs under image_mutex_. The picture is copied first because crop, rotation and scaling change
// background_ itself; image_ stays whole for the next size or rotation.
void BackgroundReplace::PrepareBackgroundLocked(int w, int h) {
  const int cs = HalfUp(w);
  const int mode = mode_.load();
  // Picture mode without a picture falls back to the colour.
  if (mode == kModeColor || (mode == kModePicture && image_.Empty())) {
    if (background_.Allocate(w, h, w, cs, cs)) FillColorLocked();
    return;
  }
  if (mode != kModePicture) return;
  // image_ is guarded by image_mutex_, which the caller holds.
  bool ok = background_.CopyFrom(image_);
  if (ok) {
    int tw = w, th = h;
    // The crop is taken before the rotation, so a quarter turn swaps the target. A 640 x 480 frame
    // at 90 degrees needs a 480:640 crop, which becomes 640:480 once turned.
    if (rotation_ == 90 || rotation_ == 270) {
      tw = h;
      th = w;
    }
    int x, y, cw, ch;
    PictureCrop(image_.width(), image_.height(), tw, th, &x, &y, &cw, &ch);
    ok = background_.CropRotate(x, y, cw, ch, rotation_) && background_.Scale(w, h, w, cs, cs);
  }
  // Nothing half-built is ever blended.
  if (!ok) background_.Release();
}

int BackgroundReplace::Replace(const I420FrameDesc* frame, const MaskBuffer* mask, int rotation) {
  if (mode_.load() == kModeOff) return 0;
  if (!FrameUsable(frame)) return 0;
  const int w = frame->width, h = frame->height;
  // The mode is tested first, so the flag is consumed only in picture mode. It is cleared before
  // the rebuild, so a picture arriving later raises it again for the next frame.
  if (mode_.load() == kModePicture && new_image_.exchange(false)) {
    std::lock_guard<std::mutex> lock(image_mutex_);
    PrepareBackgroundLocked(w, h);
  }
  if (!background_.HasSize(w, h) || rotation != rotation_) {
    // Stored before the rebuild, which reads the member and not the argument.
    rotation_ = rotation;
    std::lock_guard<std::mutex> lock(image_mutex_);
    PrepareBackgroundLocked(w, h);
  }
  // Read again because another thread may have switched replacement off or to pass-through during
  // the preparation.
  const int mode = mode_.load();
  if (mode != kModeColor && mode != kModePicture) return 0;
  BlendFrame(frame, mask);
  return 0;
}

int BackgroundReplace::BlendFrame(const I420FrameDesc* frame, const MaskBuffer* mask) {
  if (!FrameUsable(frame) || !MaskUsable(mask)) return -1;
  const int w = frame->width, h = frame->height;
  const uint8_t* alpha = mask->data;
  HeapBytes scaled;
  // The blend needs one matte byte per luma pixel, so a matte of another size is scaled first,
  // outside the background's lock.
  if (mask->width != w || mask->height != h) {
    scaled.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * static_cast<size_t>(h))));
    if (!scaled) return -1;
    libyuv::ScalePlane(mask->data, mask->width, mask->width, mask->height, scaled.get(), w, w, h,
                       libyuv::kFilterBox);
    alpha = scaled.get();
  }
  std::lock_guard<std::mutex> lock(background_.Mutex());
  // Checked under the lock, since a failed preparation releases the background and BlendFrame can
  // also be called without any preparation.
  if (!background_.y() || background_.width() != w || background_.height() != h) return -1;
  // The frame is both foreground and destination. The matte stride is w in either case, as an
  // unscaled matte is exactly w wide.
  return AlphaBlendI420(frame->y, frame->stride_y, frame->u, frame->stride_u, frame->v,
                        frame->stride_v, background_.y(), background_.stride_y(), background_.u(),
                        background_.stride_u(), background_.v(), background_.stride_v(), alpha, w,
                        frame->y, frame->stride_y, frame->u, frame->stride_u, frame->v,
                        frame->stride_v, w, h);
}

int BackgroundReplace::DrawDebugOverlay(const I420FrameDesc* frame, MaskBuffer* mask) {
  // The RGB24 stride w * 3 is passed to libyuv as an int and must not overflow.
  if (!FrameUsable(frame) || !MaskUsable(mask) || frame->width > INT_MAX / 3) return -1;
  const int w = frame->width, h = frame->height;
  const int mw = mask->width, mh = mask->height;
  const size_t row = static_cast<size_t>(w) * 3u;
  const size_t bytes = row * static_cast<size_t>(h);
  HeapBytes rgb(static_cast<uint8_t*>(std::malloc(bytes)));
  HeapBytes copy(static_cast<uint8_t*>(std::malloc(bytes)));
  if (!rgb || !copy) return -1;
  libyuv::I420ToRGB24(frame->y, frame->stride_y, frame->u, frame->stride_u, frame->v,
                      frame->stride_v, rgb.get(), w * 3, w, h);

  // A 40 x 80 block of the matte at its top-left corner set to 255 (rows of
  // the matte's own width).
  for (int r = 0; r < 80 && r < mh; ++r) {
    std::memset(mask->data + static_cast<size_t>(r) * mw, 255, static_cast<size_t>(mw < 40 ? mw : 40));
  }

  // Pixels on a matte edge (their matte value differs from the right or
  // lower neighbour's) take the 3 x 3 mean of the unsmoothed copy.
  std::memcpy(copy.get(), rgb.get(), bytes);
  // Maps a frame pixel to its matte byte, rounding down. With w = 640 and mw = 256, x = 639 gives
  // 255, so the index stays below mw; the 64-bit product avoids overflow.
  auto matte_at = [&](int x, int y) {
    const int mx = static_cast<int>(static_cast<int64_t>(x) * mw / w);
    const int my = static_cast<int>(static_cast<int64_t>(y) * mh / h);
    return mask->data[static_cast<size_t>(my) * mw + mx];
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t m = matte_at(x, y);
      const bool edge = (x + 1 < w && matte_at(x + 1, y) != m) || (y + 1 < h && matte_at(x, y + 1) != m);
      if (!edge) continue;
      for (int c = 0; c < 3; ++c) {
        int sum = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int sx = x + dx, sy = y + dy;
            // Neighbours outside the frame are left out of the mean: a corner pixel averages 4
            // values, an inner one 9. The pixel itself always counts, so n is never 0.
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            sum += copy.get()[static_cast<size_t>(sy) * row + static_cast<size_t>(sx) * 3 + c];
            ++n;
          }
        }
        // Adding n / 2 rounds to nearest: a sum of 14 over 9 values gives 18 / 9 = 2.
        rgb.get()[static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3 + c] =
            static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }

  // 100 x 100 white square at the top-left corner, its last column and last
  // row blue (bytes B, G, R).
  const int sq_w = w < 100 ? w : 100, sq_h = h < 100 ? h : 100;
  for (int y = 0; y < sq_h; ++y) {
    uint8_t* p = rgb.get() + static_cast<size_t>(y) * row;
    for (int x = 0; x < sq_w; ++x, p += 3) {
      // In a frame narrower or lower than 100 pixels the matching blue line is not drawn.
      const bool border = x == 99 || y == 99;
      p[0] = 255;
      p[1] = border ? 0 : 255;
      p[2] = border ? 0 : 255;
    }
  }
  // Rewrites all three planes, so pixels outside the drawn areas also pass through the RGB
  // conversion.
  libyuv::RGB24ToI420(rgb.get(), w * 3, frame->y, frame->stride_y, frame->u, frame->stride_u,
                      frame->v, frame->stride_v, w, h);
  return 0;
}

void BackgroundReplace::Reserved() {}

// Only the mode changes; the picture and background stay allocated, and Replace returns at its
// first test.
void BackgroundReplace::Disable() { mode_.store(kModeOff); }

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
