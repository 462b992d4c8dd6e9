// A small I420 image guarded by its own mutex, with 64-byte aligned planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// Plane memory: one heap block of rows x (stride rounded up to 64) + 136
// bytes per plane; the plane starts at the first 64-byte boundary at least 9
// bytes into the block, and the block address sits in the 8 bytes just below
// the plane. The Y plane has `height` rows, each chroma plane
// (height + 1) / 2. The strides recorded are the ones requested.
//
// Every operation takes the buffer's mutex for its whole run. The plane
// accessors do not: a caller that reads or writes the planes holds Mutex()
// across that use.
class I420Buffer {
 public:
  I420Buffer() = default;
  ~I420Buffer();
  I420Buffer(const I420Buffer&) = delete;
  I420Buffer& operator=(const I420Buffer&) = delete;

  // Releases the planes, records the size and strides (both chroma strides
  // become 1 when w is 1) and makes new, uninitialised planes. Refuses (and
  // leaves the buffer empty) a size that is not positive, a Y stride below w
  // or a chroma stride below (w + 1) / 2; false then, or when memory runs out.
  bool Allocate(int w, int h, int stride_y, int stride_u, int stride_v);
  // Releases the three planes; the buffer is empty afterwards.
  void Release();
  // A copy of `source` (size, strides and planes) when source is another,
  // non-empty buffer. Only this buffer's mutex is taken: the caller guards
  // source. The buffer keeps its planes when the copy cannot be made.
  bool CopyFrom(const I420Buffer& source);
  // Replaces the planes with the crop_w x crop_h rectangle at (x, y) (x and y
  // rounded down to even) turned against `rotation`: libyuv mode 270 for 90,
  // 180 for 180, 90 for 270, a plain copy otherwise. The result is
  // crop_h x crop_w for 90 and 270, with Y stride its width and chroma
  // strides (width + 1) / 2. False (nothing changed) for an empty buffer or a
  // rectangle outside the picture.
  bool CropRotate(int x, int y, int crop_w, int crop_h, int rotation);
  // Box-scales into new planes of w x h with the given strides when the size
  // differs; does nothing when it is already w x h.
  bool Scale(int w, int h, int stride_y, int stride_u, int stride_v);
  // Sets every byte of each plane (all rows of the stride) to the value.
  void Fill(uint8_t y, uint8_t u, uint8_t v);
  // Turns the buffer in place with the mode mapping of CropRotate.
  bool Rotate(int rotation);
  // Exchanges contents with another buffer (both mutexes, in address order).
  void Swap(I420Buffer& other);

  // Size under the mutex.
  bool Empty() const;
  bool HasSize(int w, int h) const;

  // Unlocked field access for callers that hold Mutex().
  std::mutex& Mutex() const { return mutex_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride_y() const { return stride_y_; }
  int stride_u() const { return stride_u_; }
  int stride_v() const { return stride_v_; }
  uint8_t* y() const { return y_; }
  uint8_t* u() const { return u_; }
  uint8_t* v() const { return v_; }

  // Rows of a chroma plane for a picture of `height` rows.
  static int ChromaRows(int height) { return (height + 1) / 2; }

 private:
  void ReleaseLocked();
  void Adopt(int w, int h, int sy, int su, int sv, uint8_t* y, uint8_t* u, uint8_t* v);

  mutable std::mutex mutex_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_y_ = 0;
  int32_t stride_u_ = 0;
  int32_t stride_v_ = 0;
  uint8_t* y_ = nullptr;
  uint8_t* u_ = nullptr;
  uint8_t* v_ = nullptr;
};

// One plane block by the rule above; null when rows or stride is not
// positive, when the size overflows, or when the heap refuses it.
uint8_t* AllocPlane(int rows, int stride);
void FreePlane(uint8_t* plane);

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
