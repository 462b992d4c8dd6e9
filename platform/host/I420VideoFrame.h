// The host SDK's video frame (velqo_rtc_sdk): an I420 image with strides,
// a 64-bit timestamp and a rotation in degrees. Frames are made by alloc and
// released by free; in shared pointers they carry I420VideoFrame::deleter.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(VQ_SDK_BUILD)
#define VQ_SDK_API __declspec(dllexport)
#else
#define VQ_SDK_API __declspec(dllimport)
#endif
#else
#define VQ_SDK_API __attribute__((visibility("default")))
#endif

namespace VelqoRTC {

class VQ_SDK_API I420VideoFrame {
 public:
  // Largest side CreatePlanes accepts.
  static constexpr int kMaxSide = 16384;

  static I420VideoFrame* alloc();
  static void free(I420VideoFrame* frame);
  // The deleter of shared pointers to frames made by alloc.
  static void deleter(I420VideoFrame* frame);

  // Gives the frame new planes of width x height: Y stride_y x height bytes,
  // U and V stride x (height + 1) / 2 bytes each, zero-filled. Refuses (-1,
  // frame unchanged) sides below 1 or above kMaxSide, a Y stride below width,
  // a chroma stride below (width + 1) / 2, or strides above 4 x kMaxSide.
  virtual int CreatePlanes(int width, int height, int stride_y, int stride_u, int stride_v);
  // Plane 0 Y, 1 U, 2 V; null and 0 for another plane or an empty frame.
  virtual uint8_t* PlaneData(int plane) const;
  virtual int PlaneStride(int plane) const;
  virtual int Width() const;
  virtual int Height() const;
  virtual int64_t Timestamp() const;
  virtual int Rotation() const;

  void SetTimestamp(int64_t timestamp) { timestamp_ = timestamp; }
  void SetRotation(int rotation) { rotation_ = rotation; }

 protected:
  I420VideoFrame();
  virtual ~I420VideoFrame();

 private:
  I420VideoFrame(const I420VideoFrame&) = delete;
  I420VideoFrame& operator=(const I420VideoFrame&) = delete;
  void Release();

  uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  int strides_[3] = {0, 0, 0};
  int width_ = 0;
  int height_ = 0;
  int64_t timestamp_ = 0;
  int rotation_ = 0;
};

}  // namespace VelqoRTC
