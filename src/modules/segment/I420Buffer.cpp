/*
 * Holds one I420 picture in three separately allocated, 64-byte aligned planes guarded by a mutex.
 * CopyFrom, CropRotate and Scale build their result in a temporary Planes object and install it
 * with Adopt only when complete, so a failure keeps the old picture. Allocate differs: it drops
 * the old picture first. Public methods take the mutex themselves, while ReleaseLocked and Adopt
 * rely on their caller for it.
 */
#include "modules/segment/I420Buffer.h"

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// The stride is rounded up to a multiple of 64 only to size the block (65 counts as 128); rows are
// still laid out at the stride the caller passed.
uint8_t* AllocPlane(int rows, int stride) {
  if (rows <= 0 || stride <= 0) return nullptr;
  const size_t rounded = (static_cast<size_t>(stride) + 63u) & ~static_cast<size_t>(63);
  const size_t bytes = static_cast<size_t>(rows) * rounded + 136u;
  void* block = std::malloc(bytes);
  if (!block) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(block);
  // The first multiple of 64 above base + 8: base 4112 gives 4120, then 4159, then 4160. The plane
  // starts 9 to 72 bytes into the block, which leaves room for the pointer stored below it and
  // stays within the 136 extra bytes.
  uint8_t* plane = reinterpret_cast<uint8_t*>(((base + 8u) | 63u) + 1u);
  std::memcpy(plane - 8, &block, sizeof block);
  return plane;
}

// Accepts only null or a pointer from AllocPlane, because it reads the real block address from the
// 8 bytes before the plane.
void FreePlane(uint8_t* plane) {
  if (!plane) return;
  void* block = nullptr;
  std::memcpy(&block, plane - 8, sizeof block);
  std::free(block);
}

namespace {

libyuv::RotationMode ModeFor(int rotation) {
  // libyuv turns clockwise: the picture turns against the frame's rotation.
  switch (rotation) {
    case 90:
      return libyuv::kRotate270;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate90;
    // Any other rotation, 0 included, means no turn.
    default:
      return libyuv::kRotate0;
  }
}

bool StridesFit(int w, int h, int sy, int su, int sv) {
  if (w <= 0 || h <= 0) return false;
  // Chroma width is rounded up, so a 5-pixel row needs a chroma stride of at least 3.
  const int cw = w / 2 + (w & 1);
  return sy >= w && su >= cw && sv >= cw;
}

// Owns planes under construction. If one allocation fails or a method returns early, the
// destructor frees those already made.
struct Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  Planes() = default;
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  ~Planes() {
    FreePlane(y);
    FreePlane(u);
    FreePlane(v);
  }
  bool Make(int h, int sy, int su, int sv) {
    const int ch = I420Buffer::ChromaRows(h);
    y = AllocPlane(h, sy);
    u = AllocPlane(ch, su);
    v = AllocPlane(ch, sv);
    return y && u && v;
  }
  void Hand(uint8_t** py, uint8_t** pu, uint8_t** pv) {
    *py = y;
    *pu = u;
    *pv = v;
    // Clearing the pointers passes ownership on; otherwise the destructor would free planes now in
    // use.
    y = u = v = nullptr;
  }
};

}  // namespace

I420Buffer::~I420Buffer() { ReleaseLocked(); }

void I420Buffer::ReleaseLocked() {
  FreePlane(y_);
  FreePlane(u_);
  FreePlane(v_);
  y_ = u_ = v_ = nullptr;
  width_ = height_ = stride_y_ = stride_u_ = stride_v_ = 0;
}

// Frees the current planes first, so callers must have finished reading them.
void I420Buffer::Adopt(int w, int h, int sy, int su, int sv, uint8_t* y, uint8_t* u, uint8_t* v) {
  ReleaseLocked();
  width_ = w;
  height_ = h;
  stride_y_ = sy;
  stride_u_ = su;
  stride_v_ = sv;
  y_ = y;
  u_ = u;
  v_ = v;
}

bool I420Buffer::Allocate(int w, int h, int stride_y, int stride_u, int stride_v) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
  // A one-pixel-wide picture has one chroma column, so the requested chroma strides are replaced
  // by 1.
  if (w == 1) stride_u = stride_v = 1;
  if (!StridesFit(w, h, stride_y, stride_u, stride_v)) return false;
  Planes p;
  if (!p.Make(h, stride_y, stride_u, stride_v)) return false;
  uint8_t *y, *u, *v;
  p.Hand(&y, &u, &v);
  Adopt(w, h, stride_y, stride_u, stride_v, y, u, v);
  return true;
}

void I420Buffer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
}

// Locks only this buffer. The caller must keep the source unchanged meanwhile, as
// BackgroundReplace does with its image_mutex_.
bool I420Buffer::CopyFrom(const I420Buffer& source) {
  if (&source == this) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const int w = source.width_, h = source.height_;
  if (w <= 0 || h <= 0 || !source.y_ || !source.u_ || !source.v_) return false;
  const int sy = source.stride_y_, su = source.stride_u_, sv = source.stride_v_;
  Planes p;
  if (!p.Make(h, sy, su, sv)) return false;
  const size_t ch = static_cast<size_t>(ChromaRows(h));
  // Whole strides are copied, padding included, which works because the copy keeps the source's
  // strides.
  std::memcpy(p.y, source.y_, static_cast<size_t>(sy) * static_cast<size_t>(h));
  std::memcpy(p.u, source.u_, static_cast<size_t>(su) * ch);
  std::memcpy(p.v, source.v_, static_cast<size_t>(sv) * ch);
  uint8_t *y, *u, *v;
  p.Hand(&y, &u, &v);
  Adopt(w, h, sy, su, sv, y, u, v);
  return true;
}

bool I420Buffer::CropRotate(int x, int y, int crop_w, int crop_h, int rotation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!y_ || width_ <= 0 || height_ <= 0) return false;
  // Rounded before the bounds check so luma and chroma start at the same place: x = 5 becomes 4,
  // chroma column 2.
  x &= ~1;
  y &= ~1;
  // Comparing against width_ - x avoids the overflow that x + crop_w could cause.
  if (x < 0 || y < 0 || crop_w <= 0 || crop_h <= 0 || crop_w > width_ - x || crop_h > height_ - y) {
    return false;
  }
  const libyuv::RotationMode mode = ModeFor(rotation);
  const bool quarter = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  // A quarter turn exchanges the sides: a 100 x 60 crop becomes 60 x 100 with chroma stride 30.
  const int rw = quarter ? crop_h : crop_w;
  const int rh = quarter ? crop_w : crop_h;
  const int rsy = rw;
  const int rsc = rw / 2 + (rw & 1);
  Planes p;
  if (!p.Make(rh, rsy, rsc, rsc)) return false;
  const uint8_t* sy = y_ + x + static_cast<ptrdiff_t>(y) * stride_y_;
  const uint8_t* su = u_ + x / 2 + static_cast<ptrdiff_t>(y / 2) * stride_u_;
  const uint8_t* sv = v_ + x / 2 + static_cast<ptrdiff_t>(y / 2) * stride_v_;
  if (libyuv::I420Rotate(sy, stride_y_, su, stride_u_, sv, stride_v_, p.y, rsy, p.u, rsc, p.v, rsc,
                         crop_w, crop_h, mode) != 0) {
    return false;
  }
  uint8_t *ny, *nu, *nv;
  p.Hand(&ny, &nu, &nv);
  Adopt(rw, rh, rsy, rsc, rsc, ny, nu, nv);
  return true;
}

bool I420Buffer::Scale(int w, int h, int stride_y, int stride_u, int stride_v) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!y_ || width_ <= 0 || height_ <= 0) return false;
  // Nothing is rebuilt at the same size, so the existing strides stay even if others were
  // requested.
  if (width_ == w && height_ == h) return true;
  if (w == 1) stride_u = stride_v = 1;
  if (!StridesFit(w, h, stride_y, stride_u, stride_v)) return false;
  Planes p;
  if (!p.Make(h, stride_y, stride_u, stride_v)) return false;
  // The last argument turns interpolation on.
  if (libyuv::Scale(y_, u_, v_, stride_y_, stride_u_, stride_v_, width_, height_, p.y, p.u, p.v,
                    stride_y, stride_u, stride_v, w, h, 1) != 0) {
    return false;
  }
  uint8_t *ny, *nu, *nv;
  p.Hand(&ny, &nu, &nv);
  Adopt(w, h, stride_y, stride_u, stride_v, ny, nu, nv);
  return true;
}

void I420Buffer::Fill(uint8_t yv, uint8_t uv, uint8_t vv) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty buffer is left alone, with no planes to write to.
  if (!y_) return;
  const size_t ch = static_cast<size_t>(ChromaRows(height_));
  std::memset(y_, yv, static_cast<size_t>(stride_y_) * static_cast<size_t>(height_));
  std::memset(u_, uv, static_cast<size_t>(stride_u_) * ch);
  std::memset(v_, vv, static_cast<size_t>(stride_v_) * ch);
}

// The size is read in its own scope because CropRotate locks the same non-recursive mutex; holding
// it across the call would deadlock. An empty buffer passes 0 x 0 and gets false.
bool I420Buffer::Rotate(int rotation) {
  int w, h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w = width_;
    h = height_;
  }
  return CropRotate(0, 0, w, h, rotation);
}

void I420Buffer::Swap(I420Buffer& other) {
  // Swapping with itself would lock one mutex twice.
  if (&other == this) return;
  // Takes both mutexes without risk of deadlock, even if another thread swaps the same pair in
  // reverse. Only pointers and sizes move, no pixels.
  std::scoped_lock lock(mutex_, other.mutex_);
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(stride_y_, other.stride_y_);
  std::swap(stride_u_, other.stride_u_);
  std::swap(stride_v_, other.stride_v_);
  std::swap(y_, other.y_);
  std::swap(u_, other.u_);
  std::swap(v_, other.v_);
}

bool I420Buffer::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return y_ == nullptr;
}

// The answer holds only for the moment of the call, so code that goes on to use the planes checks
// again under Mutex().
bool I420Buffer::HasSize(int w, int h) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return y_ != nullptr && width_ == w && height_ == h;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
