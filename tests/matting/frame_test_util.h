// Real frames for the matting-frame tests: a photograph of a person (OpenCV's
// sample data, Debian package opencv-doc) decoded with TurboJPEG, converted to
// I420, and cut into a sequence of frames by a window that pans across it.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/ImageDesc.h"
#include "matting/Matting.h"

#ifndef VQ_TEST_PICTURE
#define VQ_TEST_PICTURE "/usr/share/doc/opencv-doc/examples/data/messi5.jpg"
#endif

namespace matting_test {

// An engine from CreateMatting, destroyed with DestroyMatting.
struct EngineDeleter {
  void operator()(VelqoMatting::MattingFrame* f) const { DestroyMatting(f); }
};
using Engine = std::unique_ptr<VelqoMatting::MattingFrame, EngineDeleter>;

// A packed B,G,R picture.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

inline bool LoadJpeg(const std::string& path, Picture* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return false;
  int w = 0, h = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                                &h, &sub, &cs) == 0;
  if (ok) {
    out->width = w;
    out->height = h;
    out->bgr.assign(static_cast<size_t>(w) * h * 3, 0);
    ok = tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()),
                       out->bgr.data(), w, w * 3, h, TJPF_BGR, TJFLAG_ACCURATEDCT) == 0;
  }
  tjDestroy(tj);
  return ok;
}

// One I420 frame with its own planes (chroma (w+1)/2 x (h+1)/2).
struct I420Frame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  ImageDesc desc{};

  void Allocate(int32_t w, int32_t h) {
    width = w;
    height = h;
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.assign(static_cast<size_t>(w) * h, 0);
    u.assign(static_cast<size_t>(cw) * ch, 128);
    v.assign(static_cast<size_t>(cw) * ch, 128);
    Describe();
  }
  void Describe() {
    desc = ImageDesc{};
    desc.planes[0] = y.data();
    desc.planes[1] = u.data();
    desc.planes[2] = v.data();
    desc.widths[0] = width;
    desc.heights[0] = height;
    desc.widths[1] = desc.widths[2] = (width + 1) / 2;
    desc.heights[1] = desc.heights[2] = (height + 1) / 2;
    desc.strides[0] = width;
    desc.strides[1] = desc.strides[2] = (width + 1) / 2;
    desc.format = kImageFormatI420;
  }
};

// The window of the picture at (x, y), w x h (even), as an I420 frame.
inline I420Frame CutFrame(const Picture& pic, int32_t x, int32_t y, int32_t w, int32_t h) {
  I420Frame f;
  f.Allocate(w, h);
  ImageDesc src{};
  src.planes[0] = const_cast<uint8_t*>(pic.bgr.data()) + (static_cast<size_t>(y) * pic.width + x) * 3;
  src.widths[0] = w;
  src.heights[0] = h;
  src.strides[0] = pic.width * 3;
  src.format = kImageFormatBGR24;
  src.Convert(&f.desc, kConvertRGB24ToI420);
  return f;
}

// `count` frames of w x h panning over the picture by (dx, dy) pixels a frame.
inline std::vector<I420Frame> PanningFrames(const Picture& pic, int32_t count, int32_t w, int32_t h,
                                            int32_t dx = 2, int32_t dy = 1) {
  std::vector<I420Frame> frames;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t x = (i * dx) % (pic.width - w + 1);
    const int32_t yy = (i * dy) % (pic.height - h + 1);
    frames.push_back(CutFrame(pic, x, yy, w, h));
  }
  return frames;
}

}  // namespace matting_test
