// Small matrix type of the optical-flow component: a header (sizes, steps,
// type) over a reference-counted, 64-byte-aligned buffer that several headers
// may share, and the allocator objects that make those buffers.
//
// Reference counts are plain integers: a matrix and every header over its
// buffer belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OptFlowDIS {

// Element depth: the low four bits of a type byte.
enum MatDepth : int32_t {
  kDepthS8 = 0,
  kDepthU8 = 1,
  kDepthS16 = 2,
  kDepthU16 = 3,
  kDepthS32 = 4,
  kDepthU32 = 5,
  kDepthF32 = 6,
  kDepthF64 = 7,
};

// Type byte: (channels << 4) | depth. A channel nibble of 0 means one channel.
enum MatType : int32_t {
  kTypeU8 = kDepthU8,        // uint8 typed matrices of the pyramids
  kTypeS16 = kDepthS16,      // int16 gradients
  kTypeF32 = kDepthF32,      // float32 work buffers
  kTypeGray8 = 0x11,         // 17: one-channel uint8 (gray image)
  kTypeFlowS16 = 0x22,       // 34: two-channel int16 (flow field, planar)
  kTypeFlowF32 = 0x26,       // 38: two-channel float32
};

inline int32_t matTypeDepth(int32_t type) { return type & 15; }
inline int32_t matTypeChannels(int32_t type) {
  const int32_t c = (type >> 4) & 15;
  return c == 0 ? 1 : c;
}
inline int32_t matMakeType(int32_t depth, int32_t channels) {
  return ((channels & 15) << 4) | (depth & 15);
}
// Bytes of one value of the depth (codes 8..15 read as code 0).
size_t matDepthSize(int32_t depth);
// Bytes of one element of the type, channels included.
inline size_t matElemSize(int32_t type) {
  return matDepthSize(matTypeDepth(type)) * static_cast<size_t>(matTypeChannels(type));
}

// Depth code of an element type; 0 for any type not in the table.
template <typename T> struct MatDepthOf { static constexpr int32_t value = kDepthS8; };
template <> struct MatDepthOf<int8_t> { static constexpr int32_t value = kDepthS8; };
template <> struct MatDepthOf<uint8_t> { static constexpr int32_t value = kDepthU8; };
template <> struct MatDepthOf<int16_t> { static constexpr int32_t value = kDepthS16; };
template <> struct MatDepthOf<uint16_t> { static constexpr int32_t value = kDepthU16; };
template <> struct MatDepthOf<int32_t> { static constexpr int32_t value = kDepthS32; };
template <> struct MatDepthOf<uint32_t> { static constexpr int32_t value = kDepthU32; };
template <> struct MatDepthOf<float> { static constexpr int32_t value = kDepthF32; };
template <> struct MatDepthOf<double> { static constexpr int32_t value = kDepthF64; };
template <typename T> constexpr int32_t matDepthOf() { return MatDepthOf<T>::value; }

// 64-byte-aligned heap block; the heap pointer is kept in the 8 bytes just
// below the returned pointer. Returns null when the heap refuses or n is too
// large to be served. The block is not cleared.
void* fastMalloc(size_t n);
// Frees a block of fastMalloc; null does nothing.
void fastFree(void* p);

class MatAllocator;

// Buffer shared by every header over it; made by an allocator.
struct MatBuffer {
  const MatAllocator* allocator = nullptr;
  int32_t refcount = 0;
  uint8_t* data = nullptr;
  size_t size = 0;      // bytes of the block
  size_t elemSize = 0;  // element size with channels
  bool userData = false;  // data supplied by the caller: never freed here
};

class MatAllocator {
 public:
  virtual ~MatAllocator();
  // Makes a buffer for a matrix of `dims` sizes and `type`. With `data` null
  // the block is allocated (the record's data is null when the heap refuses
  // or the size overflows); otherwise the buffer wraps the caller's data.
  // `steps` (may be null) receives the steps that were used.
  virtual MatBuffer* allocate(int dims, const int32_t* sizes, int type, void* data,
                              size_t* steps) const = 0;
  virtual void deallocate(MatBuffer* u) const = 0;
  virtual void map(MatBuffer* u) const;
  // Deallocates the buffer when its reference count is 0.
  virtual void unmap(MatBuffer* u) const;
};

class StdMatAllocator : public MatAllocator {
 public:
  MatBuffer* allocate(int dims, const int32_t* sizes, int type, void* data,
                      size_t* steps) const override;
  void deallocate(MatBuffer* u) const override;
};

// The default allocator; the single StdMatAllocator unless another was set.
MatAllocator* getDefaultAllocator();
void setDefaultAllocator(MatAllocator* allocator);
// The single StdMatAllocator instance (made on first use, never destroyed).
MatAllocator* getStdAllocator();

class Mat {
 public:
  Mat();
  Mat(const Mat& m);
  Mat(Mat&& m) noexcept;
  Mat& operator=(const Mat& m);
  Mat& operator=(Mat&& m) noexcept;
  ~Mat();

  // Gives the matrix ndims (0, 1 or 2) sizes and `type` (a type byte). Keeps
  // the buffer and contents when data is present and the type byte and sizes
  // already match. A one-dimensional request of n is n rows x 1 column.
  // Negative sizes, more than two dimensions, an element count whose byte
  // size overflows, or a refused allocation leave the matrix empty (no
  // buffer, sizes 0), with `dims` and the type byte of the request.
  void create(int ndims, const int32_t* sizes, int type);
  void create(int32_t nrows, int32_t ncols, int type);

  // Drops this header's reference; the matrix keeps dims, type and steps.
  void release();

  // Copies into dst. Different type bytes: a conversion into dst's type (a
  // row copy when the element sizes agree). An empty source releases dst.
  void copyTo(Mat& dst) const;

  // Converts into dst: value x scale + offset, rounded and saturated for
  // integer depths. rtype -1 uses dst's type; otherwise the depth is
  // rtype & 15 and the channel count stays the source's. Converting into
  // the source itself is allowed. An empty source releases dst; a source
  // whose channel count differs from the target's (rtype -1) or a depth
  // code above 7 on either side leaves dst untouched.
  void convertTo(Mat& dst, int rtype, double scale = 1.0, double offset = 0.0) const;

  // Writes `value` (rounded and saturated to the depth) into every element
  // and channel. Does nothing on an empty matrix or a depth code above 7.
  void setTo(float value);

  // In-place convertTo with rtype -1, factor `factor`, offset 0.
  void scale(float factor);

  // Sets dimensions, sizes and steps of the header (at most two dims);
  // steps null: continuous rows.
  void setSize(int ndims, const int32_t* sizes, const size_t* steps);

  // Completes a header whose fields were set by hand: with more than two
  // dimensions rows and cols read -1 (two fields cannot describe it), and
  // data points at the start of the header's buffer when it has one (a
  // header without a buffer keeps its data pointer).
  void finalizeHeader();

  template <typename T = uint8_t> T* rowData(int r) const {
    return reinterpret_cast<T*>(data + static_cast<size_t>(r) * step[0]);
  }

  int type() const { return flags & 0xFF; }
  int depth() const { return flags & 15; }
  int channels() const { return matTypeChannels(flags & 0xFF); }
  size_t elemSize() const { return matElemSize(flags & 0xFF); }
  size_t total() const {
    return static_cast<size_t>(rows < 0 ? 0 : rows) * static_cast<size_t>(cols < 0 ? 0 : cols);
  }
  // True when the matrix has no data or no elements.
  bool empty() const { return data == nullptr || dims == 0 || rows <= 0 || cols <= 0; }
  bool isContinuous() const { return rows <= 1 || step[0] == static_cast<size_t>(cols) * step[1]; }

  int32_t flags;
  int32_t dims;
  int32_t rows;
  int32_t cols;
  uint8_t* data;
  MatAllocator* allocator;
  MatBuffer* u;
  int32_t* size;
  size_t* step;
  size_t stepBuf[2];

 private:
  void copyHeader(const Mat& m);
  void resetPointers();
  // Row copy into dst created with `dstType` (same element size).
  void copyRowsTo(Mat& dst, int dstType) const;
};

// Matrix whose type byte is preset to the depth of T (channel nibble 0).
template <typename T> class TypedMat : public Mat {
 public:
  TypedMat() { flags = matDepthOf<T>(); }
  TypedMat(const TypedMat&) = default;
  TypedMat(TypedMat&&) noexcept = default;
  TypedMat& operator=(const TypedMat&) = default;
  TypedMat& operator=(TypedMat&&) noexcept = default;

  void create(int32_t nrows, int32_t ncols) { Mat::create(nrows, ncols, matDepthOf<T>()); }
  T* ptr(int r = 0) const { return rowData<T>(r); }
};

}  // namespace OptFlowDIS
