/*
 * Owns the three planes of an I420 image as separate heap blocks. CreatePlanes builds a complete
 * new set before giving up the old one, and Release frees planes both there and in the destructor.
 * PlaneData hands out the frame's own memory, so its pointers die at the next successful
 * CreatePlanes or with the frame.
 */
#include "I420VideoFrame.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace VelqoRTC {

I420VideoFrame::I420VideoFrame() = default;

I420VideoFrame::~I420VideoFrame() { Release(); }

// Gives null instead of throwing when memory runs out.
I420VideoFrame* I420VideoFrame::alloc() { return new (std::nothrow) I420VideoFrame; }

void I420VideoFrame::free(I420VideoFrame* frame) { delete frame; }

void I420VideoFrame::deleter(I420VideoFrame* frame) { free(frame); }

// Leaves timestamp and rotation alone, so they survive a CreatePlanes.
void I420VideoFrame::Release() {
  for (uint8_t*& p : planes_) {
    std::free(p);
    p = nullptr;
  }
  strides_[0] = strides_[1] = strides_[2] = 0;
  width_ = height_ = 0;
}

int I420VideoFrame::CreatePlanes(int width, int height, int stride_y, int stride_u, int stride_v) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -1;
  // Rounds up so that an odd side keeps its last column or row: width 5 gives 3 chroma samples.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  if (stride_y < width || stride_u < cw || stride_v < cw) return -1;
  if (stride_y > 4 * kMaxSide || stride_u > 4 * kMaxSide || stride_v > 4 * kMaxSide) return -1;
  const size_t sizes[3] = {(size_t)stride_y * height, (size_t)stride_u * ch, (size_t)stride_v * ch};
  uint8_t* p[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    p[i] = static_cast<uint8_t*>(std::calloc(sizes[i], 1));
    if (!p[i]) {
      for (int j = 0; j < i; ++j) std::free(p[j]);
      return -1;
    }
  }
  // Nothing can fail from here on, so a refused call leaves the old image whole.
  Release();
  for (int i = 0; i < 3; ++i) planes_[i] = p[i];
  strides_[0] = stride_y;
  strides_[1] = stride_u;
  strides_[2] = stride_v;
  width_ = width;
  height_ = height;
  return 0;
}

uint8_t* I420VideoFrame::PlaneData(int plane) const { return plane >= 0 && plane < 3 ? planes_[plane] : nullptr; }

int I420VideoFrame::PlaneStride(int plane) const { return plane >= 0 && plane < 3 ? strides_[plane] : 0; }

int I420VideoFrame::Width() const { return width_; }

int I420VideoFrame::Height() const { return height_; }

int64_t I420VideoFrame::Timestamp() const { return timestamp_; }

int I420VideoFrame::Rotation() const { return rotation_; }

}  // namespace VelqoRTC
