// Tensor: the engine's only data container, and its 64-byte aligned allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Layer;

// Returns a zero-filled block of `bytes` whose address is a multiple of
// `align` (a non-zero power of two), with at least `align` spare bytes behind
// it; null for a bad alignment, an overflowing size or when the heap refuses.
// The heap address is kept in the 8 bytes just below the returned block.
void* alignedAlloc(size_t bytes, size_t align);
void alignedFree(void* p);

// Layout codes of Tensor::data. 0: channels fastest (n, h, w, c);
// 1: width fastest (n, c, h, w); others are blocked orders for kernels.
enum LayoutCode : int32_t {
  kLayoutNHWC = 0,
  kLayoutNCHW = 1,
  kLayoutHWI32 = 2,
  kLayoutHWI24 = 3,
  kLayoutHWI16 = 4,
  kLayoutHWI8 = 5,
  kLayoutHWI4 = 6,
  kLayoutHWI2 = 7,
  kLayoutHWI1 = 8,
  kLayoutHIW24 = 9,
  kLayoutHIW16 = 10,
  kLayoutHIW12 = 11,
  kLayoutHIW8 = 12,
  kLayoutHIW4 = 13,
  kLayoutHIW2 = 14,
  kLayoutHIW1 = 15,
  kLayoutIHW4 = 16,
  kLayoutIHW8 = 17,
  kLayoutHWI1b = 18,
  kLayoutHWIAll = 20,
};

// Block size and loop family of a layout code; false for undefined codes.
enum class LayoutFamily { HWI, HIW, IHW };
bool layoutInfo(int32_t code, LayoutFamily* family, int32_t* block);

class Tensor {
 public:
  Tensor();
  virtual ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  void setName(std::string newName);

  // The float buffer in the order of `code` (see LayoutCode), allocated on
  // the first request and repacked once when the order changes. Cheap when
  // the stored order already matches. Null when memory cannot be had.
  float* data(int32_t code = kLayoutNHWC, bool variant = false);

  // n*h*w*c, or allocCount when set; 0 for negative dimensions or overflow.
  int64_t elementCount() const;

  // Install a buffer: the old one of that kind is released unless borrowed.
  // `external` marks a borrowed buffer that the tensor never frees.
  void setFloatBuffer(float* p, bool external);
  void setHalfBuffer(uint16_t* p, bool external);
  void setByteBuffer(uint8_t* p, bool external);

  int32_t n = 0, h = 0, w = 0, c = 0;
  int64_t allocCount = 0;
  int32_t layout = kLayoutNHWC;
  std::string name;
  float mean[3] = {0.f, 0.f, 0.f};
  float scale[3] = {1.f, 1.f, 1.f};
  float* floatData = nullptr;
  uint16_t* halfData = nullptr;
  uint8_t* byteData = nullptr;
  bool layoutVariant = false;
  bool floatExternal = false;
  bool halfExternal = false;
  bool byteExternal = false;
  Layer* producer = nullptr;
  std::vector<Layer*> consumers;

  // A slice of another tensor's channels: the values live in viewOf's float
  // buffer, channels viewOffset .. viewOffset + c - 1 of each of its pixels,
  // so that a producer writes straight into a concatenation. data() then
  // serves the plain order only, and consecutive pixels are stride() floats
  // apart (c for an ordinary tensor).
  Tensor* viewOf = nullptr;
  int32_t viewOffset = 0;
  int32_t stride() const { return viewOf ? viewOf->stride() : c; }
};

// Name -> tensor. Entries never move once inserted, so layers keep plain
// pointers into it; operator[] inserts an empty tensor for a new name.
using TensorMap = std::map<std::string, Tensor>;

// Allocates `count` floats (zero-filled, 64-byte aligned); null on overflow.
float* allocFloats(int64_t count);
