/*
 * Implements a reference-counted matrix header, the aligned heap blocks behind it, and depth
 * conversion between element types. A header gets its buffer in create, which asks the header's
 * own allocator or the process-wide default one; copying a header shares the buffer and raises its
 * count, and release lowers the count and hands the buffer to its allocator at zero. Copying and
 * converting go row by row through the steps, so source and destination may have different row
 * padding. Failures are not thrown: a refused or unrepresentable size leaves an empty matrix, so
 * callers check the data after create.
 */
#include "optflow/Mat.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// Under AddressSanitizer the slack behind each fastMalloc block is poisoned,
// so a read or write just past a matrix is reported instead of landing in
// the padding.
#if defined(__SANITIZE_ADDRESS__)
#define VQ_OPTFLOW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_OPTFLOW_ASAN 1
#endif
#endif
#ifdef VQ_OPTFLOW_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace OptFlowDIS {

namespace {

// Bytes per value, indexed by depth code. Codes 8 to 15 have a size of 1, so create can still size
// such a matrix, while convertTo and setTo turn those codes away.
constexpr size_t kDepthSizes[16] = {1, 1, 2, 2, 4, 4, 4, 8, 1, 1, 1, 1, 1, 1, 1, 1};

// Largest block fastMalloc serves: the header room must not overflow and the
// result must fit a signed pointer difference.
constexpr size_t kMaxBlock = static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) - 128;

// Tests by division before multiplying, since size_t wraps silently. The result is written only on
// success, and because a and b are passed by value, out may point at the variable that supplied
// one of them, as allocate does with t.
bool mulOverflows(size_t a, size_t b, size_t* out) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return true;
  *out = a * b;
  return false;
}

// Null means that no default has been chosen yet; getDefaultAllocator fills it on first use.
std::atomic<MatAllocator*> g_defaultAllocator{nullptr};

}  // namespace

size_t matDepthSize(int32_t depth) { return kDepthSizes[depth & 15]; }

// The 72 extra bytes cover up to 63 bytes of alignment plus the 8-byte slot for the heap pointer.
// Adding 71 and masking puts the result 8 to 71 bytes past raw: raw 0x1010 gives 0x1057, masked to
// 0x1040, with the slot at 0x1038. At least 8 bytes thus lie below the result, and at least 1
// spare byte follows the n requested.
void* fastMalloc(size_t n) {
  if (n > kMaxBlock) return nullptr;
  void* raw = std::malloc(n + 72);
  if (raw == nullptr) return nullptr;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 71) & ~static_cast<uintptr_t>(63);
  void** slot = reinterpret_cast<void**>(aligned) - 1;
  *slot = raw;
#ifdef VQ_OPTFLOW_ASAN
  // From the block's end to the end of the heap block (1 to 64 bytes); the
  // allocator unpoisons it again when the memory is handed out anew.
  char* end = reinterpret_cast<char*>(aligned) + n;
  ASAN_POISON_MEMORY_REGION(end, static_cast<size_t>(static_cast<char*>(raw) + n + 72 - end));
#endif
  return reinterpret_cast<void*>(aligned);
}

// Accepts only pointers returned by fastMalloc: it reads the heap pointer from the slot below p,
// which no other block has.
void fastFree(void* p) {
  if (p == nullptr) return;
  std::free(*(reinterpret_cast<void**>(p) - 1));
}

// ---------------------------------------------------------------------------
// Allocators

MatAllocator::~MatAllocator() = default;

// Does nothing by default; a derived allocator can override it.
void MatAllocator::map(MatBuffer*) const {}

// The caller lowers the count first, as Mat::release does; a buffer that still has references is
// left alone.
void MatAllocator::unmap(MatBuffer* u) const {
  if (u != nullptr && u->refcount == 0) deallocate(u);
}

// Returns null only when the record itself cannot be allocated; a failed block gives a record with
// null data. The count starts at 0, and the caller adds its own reference.
MatBuffer* StdMatAllocator::allocate(int dims, const int32_t* sizes, int type, void* data,
                                     size_t* steps) const {
  const size_t e = matElemSize(type);
  size_t t = e;
  bool overflow = false;
  // Runs from the innermost dimension outwards, with t holding the bytes covered so far. A 3 x 5
  // float32 matrix gets steps[1] = 4 and steps[0] = 20, and t ends at 60. For caller data a
  // nonzero step replaces t, so row padding counts towards the size.
  for (int i = dims - 1; i >= 0; --i) {
    if (steps != nullptr) {
      if (data != nullptr && steps[i] != 0)
        t = steps[i];
      else
        steps[i] = t;
    }
    const int32_t s = sizes[i];
    if (s < 0 || mulOverflows(t, static_cast<size_t>(s), &t)) {
      overflow = true;
      break;
    }
  }
  MatBuffer* u = new (std::nothrow) MatBuffer;
  if (u == nullptr) return nullptr;
  u->allocator = this;
  u->refcount = 0;
  u->elemSize = e;
  if (data != nullptr) {
    u->data = static_cast<uint8_t*>(data);
    u->userData = true;
    u->size = overflow ? 0 : t;
  } else {
    u->data = overflow ? nullptr : static_cast<uint8_t*>(fastMalloc(t));
    u->size = u->data != nullptr ? t : 0;
  }
  return u;
}

// Frees the record in any case, but the block only when it came from fastMalloc; memory supplied
// by the caller stays with the caller.
void StdMatAllocator::deallocate(MatBuffer* u) const {
  if (u == nullptr) return;
  if (u->data != nullptr && !u->userData) fastFree(u->data);
  u->data = nullptr;
  u->size = 0;
  u->elemSize = 0;
  u->allocator = nullptr;
  delete u;
}

MatAllocator* getStdAllocator() {
  // Made on first use and never destroyed, so that matrices released during
  // static destruction still find their allocator.
  static MatAllocator* const instance = new StdMatAllocator;
  return instance;
}

MatAllocator* getDefaultAllocator() {
  MatAllocator* a = g_defaultAllocator.load(std::memory_order_acquire);
  if (a == nullptr) {
    a = getStdAllocator();
    MatAllocator* expected = nullptr;
    // Several threads may get here at once. The exchange lets one store win; a loser finds the
    // winning pointer in expected and returns that, so a default set in the meantime is not
    // overwritten.
    if (!g_defaultAllocator.compare_exchange_strong(expected, a, std::memory_order_acq_rel))
      a = expected;
  }
  return a;
}

// Stores the pointer without taking ownership, so the allocator must outlive its use. Existing
// buffers are still released through the allocator recorded in them. Passing null makes the next
// getDefaultAllocator call install the standard one.
void setDefaultAllocator(MatAllocator* allocator) {
  g_defaultAllocator.store(allocator, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Mat

Mat::Mat()
    : flags(0), dims(0), rows(0), cols(0), data(nullptr), allocator(nullptr), u(nullptr),
      size(&rows), step(stepBuf), stepBuf{0, 0} {}

// Shares the buffer instead of copying elements: a write through one header shows in the other.
Mat::Mat(const Mat& m) : Mat() {
  copyHeader(m);
  if (u != nullptr) ++u->refcount;
}

// Takes over m's reference, so the count stays unchanged. Clearing m.u keeps m's destructor from
// dropping that reference; m keeps its type, dims and steps.
Mat::Mat(Mat&& m) noexcept : Mat() {
  copyHeader(m);
  m.u = nullptr;
  m.data = nullptr;
  m.rows = 0;
  m.cols = 0;
}

Mat& Mat::operator=(const Mat& m) {
  if (this == &m) return *this;
  if (m.u != nullptr) ++m.u->refcount;  // before release: m may share our buffer
  release();
  copyHeader(m);
  return *this;
}

Mat& Mat::operator=(Mat&& m) noexcept {
  if (this == &m) return *this;
  // Even if both headers share one buffer, m still holds its own reference, so this release cannot
  // free it.
  release();
  copyHeader(m);
  m.u = nullptr;
  m.data = nullptr;
  m.rows = 0;
  m.cols = 0;
  return *this;
}

Mat::~Mat() { release(); }

void Mat::copyHeader(const Mat& m) {
  flags = m.flags;
  dims = m.dims;
  rows = m.rows;
  cols = m.cols;
  data = m.data;
  allocator = m.allocator;
  u = m.u;
  // size and step must point into this object. Copying m's pointers would leave them dangling once
  // m is gone, so only the step values are copied.
  resetPointers();
  stepBuf[0] = m.step[0];
  stepBuf[1] = m.step[1];
}

void Mat::resetPointers() {
  size = &rows;
  step = stepBuf;
}

void Mat::release() {
  if (u != nullptr) {
    MatBuffer* buf = u;
    // The header lets go of the buffer before the count is lowered, so it no longer refers to the
    // record when the allocator may delete it.
    u = nullptr;
    if (--buf->refcount == 0) {
      const MatAllocator* a = buf->allocator;
      // The allocator recorded in the buffer comes first, because the block has to return to the
      // one that made it; the header's allocator and the default are fallbacks.
      if (a == nullptr) a = allocator;
      if (a == nullptr) a = getDefaultAllocator();
      a->unmap(buf);
    }
  }
  u = nullptr;
  data = nullptr;
  rows = 0;
  cols = 0;
}

// Changes only the header: data and buffer are untouched, and more than two or negative dimensions
// are ignored. One dimension of n is stored as n x 1 with dims 2, and steps are then computed, not
// taken from the argument.
void Mat::setSize(int ndims, const int32_t* sizes, const size_t* steps) {
  if (ndims < 0 || ndims > 2) return;
  dims = ndims == 0 ? 0 : 2;
  const size_t e = elemSize();
  if (ndims == 0) {
    rows = cols = 0;
    stepBuf[0] = stepBuf[1] = 0;
    return;
  }
  rows = sizes[0];
  cols = ndims == 2 ? sizes[1] : 1;
  stepBuf[1] = e;
  stepBuf[0] = (steps != nullptr && ndims == 2) ? steps[0]
                                                : static_cast<size_t>(cols < 0 ? 0 : cols) * e;
}

void Mat::finalizeHeader() {
  // Negative sizes make empty() true and total() 0, so the element loops skip such a header.
  if (dims > 2) rows = cols = -1;
  if (u != nullptr) data = u->data;
}

void Mat::create(int ndims, const int32_t* sizes, int type) {
  type &= 0xFF;
  // The sizes are copied before release, which zeroes rows and cols: a caller may pass this
  // matrix's own size pointer.
  int32_t req[2] = {0, 0};
  if (ndims >= 1) req[0] = sizes[0];
  if (ndims >= 2) req[1] = sizes[1];
  if (ndims == 1) req[1] = 1;

  if (data != nullptr && (ndims == dims || (ndims == 1 && dims <= 2)) && type == (flags & 0xFF) &&
      (ndims == 0 || (rows == req[0] && cols == req[1])))
    return;

  release();
  if (ndims == 0) {
    flags = type;
    dims = 0;
    stepBuf[0] = stepBuf[1] = 0;
    return;
  }
  flags = type;
  if (ndims < 0 || ndims > 2 || req[0] < 0 || req[1] < 0) {
    // Not supported: the matrix stays empty.
    dims = ndims < 0 ? 0 : (ndims > 2 ? 0 : 2);
    stepBuf[0] = stepBuf[1] = 0;
    return;
  }
  dims = 2;
  const size_t e = matElemSize(type);
  size_t rowBytes = 0;
  size_t total = 0;
  stepBuf[1] = e;
  if (mulOverflows(e, static_cast<size_t>(req[1]), &rowBytes) ||
      mulOverflows(rowBytes, static_cast<size_t>(req[0]), &total) || total > kMaxBlock) {
    stepBuf[0] = 0;
    return;  // byte size not representable: empty
  }
  stepBuf[0] = rowBytes;
  rows = req[0];
  cols = req[1];
  // data stays null here, so a matrix with a zero size counts as empty although its rows and cols
  // read as requested.
  if (total == 0) return;  // sizes stored, no buffer

  const MatAllocator* a = allocator != nullptr ? allocator : getDefaultAllocator();
  size_t steps[2] = {0, 0};
  MatBuffer* buf = a->allocate(2, req, type, nullptr, steps);
  if (buf == nullptr || buf->data == nullptr) {
    // The count is still 0 at this point, so the record is given back directly instead of through
    // release.
    if (buf != nullptr) a->deallocate(buf);
    rows = cols = 0;
    return;  // heap refused: empty
  }
  ++buf->refcount;
  u = buf;
  data = buf->data;
}

void Mat::create(int32_t nrows, int32_t ncols, int type) {
  const int32_t sz[2] = {nrows, ncols};
  create(2, sz, type);
}

void Mat::copyRowsTo(Mat& dst, int dstType) const {
  if (!(dst.dims == 2 && dst.rows == rows && dst.cols == cols && dst.data != nullptr &&
        dst.type() == (dstType & 0xFF)))
    dst.create(rows, cols, dstType);
  if (dst.data == nullptr || dst.data == data) return;
  const size_t bytes = static_cast<size_t>(cols) * elemSize();
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(dst.data + static_cast<size_t>(r) * dst.step[0],
                data + static_cast<size_t>(r) * step[0], bytes);
}

void Mat::copyTo(Mat& dst) const {
  // Only the depth of dst's type carries over, since convertTo keeps the source's channel count.
  // convertTo calls back here only when both type bytes are equal, so the two cannot recurse
  // endlessly.
  if (dst.type() != type()) {
    convertTo(dst, dst.type(), 1.0, 0.0);
    return;
  }
  if (empty()) {
    if (&dst != this) dst.release();
    return;
  }
  // Same type byte: the destination is kept when it already has the size.
  if (!(dst.dims == 2 && dst.rows == rows && dst.cols == cols && dst.data != nullptr))
    dst.create(rows, cols, type());
  if (dst.data == nullptr || dst.data == data) return;
  const size_t bytes = static_cast<size_t>(cols) * elemSize();
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(dst.data + static_cast<size_t>(r) * dst.step[0],
                data + static_cast<size_t>(r) * step[0], bytes);
}

namespace {

template <typename T> inline T saturateTo(double v);

// NaN gives 0. The limits are compared as doubles before the cast, because casting an out-of-range
// double to an integer is undefined. For uint8, 300 gives 255 and -7 gives 0; in the default
// rounding mode ties go to even, so 2.5 gives 2 and 3.5 gives 4.
template <typename T> inline T saturateInt(double v) {
  if (!(v == v)) return 0;
  const double r = std::nearbyint(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}
template <> inline int8_t saturateTo<int8_t>(double v) { return saturateInt<int8_t>(v); }
template <> inline uint8_t saturateTo<uint8_t>(double v) { return saturateInt<uint8_t>(v); }
template <> inline int16_t saturateTo<int16_t>(double v) { return saturateInt<int16_t>(v); }
template <> inline uint16_t saturateTo<uint16_t>(double v) { return saturateInt<uint16_t>(v); }
template <> inline int32_t saturateTo<int32_t>(double v) { return saturateInt<int32_t>(v); }
template <> inline uint32_t saturateTo<uint32_t>(double v) { return saturateInt<uint32_t>(v); }
// Floating-point targets are neither rounded to whole numbers nor clamped.
template <> inline float saturateTo<float>(double v) { return static_cast<float>(v); }
template <> inline double saturateTo<double>(double v) { return v; }

// n counts single values, channels included. The arithmetic is in double, which holds every 32-bit
// integer exactly.
template <typename S, typename D>
void convertRow(const uint8_t* src, uint8_t* dst, size_t n, double scale, double offset) {
  const S* s = reinterpret_cast<const S*>(src);
  D* d = reinterpret_cast<D*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = saturateTo<D>(static_cast<double>(s[i]) * scale + offset);
}

using ConvertRowFn = void (*)(const uint8_t*, uint8_t*, size_t, double, double);

template <typename S> ConvertRowFn convertRowFor(int ddepth) {
  switch (ddepth) {
    case kDepthS8: return convertRow<S, int8_t>;
    case kDepthU8: return convertRow<S, uint8_t>;
    case kDepthS16: return convertRow<S, int16_t>;
    case kDepthU16: return convertRow<S, uint16_t>;
    case kDepthS32: return convertRow<S, int32_t>;
    case kDepthU32: return convertRow<S, uint32_t>;
    case kDepthF32: return convertRow<S, float>;
    case kDepthF64: return convertRow<S, double>;
    default: return nullptr;
  }
}

// Picks the source type, then convertRowFor picks the destination type, so the type choice is made
// once per matrix and not per value. A code outside the table gives null.
ConvertRowFn selectConvertRow(int sdepth, int ddepth) {
  switch (sdepth) {
    case kDepthS8: return convertRowFor<int8_t>(ddepth);
    case kDepthU8: return convertRowFor<uint8_t>(ddepth);
    case kDepthS16: return convertRowFor<int16_t>(ddepth);
    case kDepthU16: return convertRowFor<uint16_t>(ddepth);
    case kDepthS32: return convertRowFor<int32_t>(ddepth);
    case kDepthU32: return convertRowFor<uint32_t>(ddepth);
    case kDepthF32: return convertRowFor<float>(ddepth);
    case kDepthF64: return convertRowFor<double>(ddepth);
    default: return nullptr;
  }
}

}  // namespace

void Mat::convertTo(Mat& dst, int rtype, double scale, double offset) const {
  if (empty()) {
    if (&dst != this) dst.release();
    return;
  }
  const int srcType = type();
  int target;
  if (rtype == -1) {
    // Rebuilding the type turns a channel nibble of 0 into 1: type byte 6 becomes 0x16, which
    // create treats as a different type.
    target = matMakeType(dst.depth(), matTypeChannels(dst.type()));
    if (matTypeChannels(target) != channels()) return;  // channel layout would not match
  } else {
    target = matMakeType(rtype & 15, channels());
  }
  const int sdepth = depth();
  const int ddepth = matTypeDepth(target);
  if (sdepth > kDepthF64 || ddepth > kDepthF64) return;

  const double eps = std::numeric_limits<double>::epsilon();
  if (std::fabs(scale - 1.0) < eps && std::fabs(offset) < eps &&
      matDepthSize(ddepth) == matDepthSize(sdepth)) {
    // Identity between depths of one size (for example 1 and 17, or int16
    // and uint16): a plain row copy; the destination keeps the target type.
    if (dst.type() == srcType)
      copyTo(dst);
    else
      copyRowsTo(dst, target);
    return;
  }

  ConvertRowFn fn = selectConvertRow(sdepth, ddepth);
  if (fn == nullptr) return;
  const Mat src(*this);  // keeps the old buffer alive when converting in place
  if (!(dst.dims == 2 && dst.rows == rows && dst.cols == cols && dst.data != nullptr &&
        dst.type() == target))
    dst.create(rows, cols, target);
  if (dst.data == nullptr) return;
  const size_t n = static_cast<size_t>(cols) * static_cast<size_t>(channels());
  // Rows are read through src because create may have given this matrix a new buffer and step when
  // it is also the destination.
  for (int32_t r = 0; r < src.rows; ++r)
    fn(src.data + static_cast<size_t>(r) * src.step[0],
       dst.data + static_cast<size_t>(r) * dst.step[0], n, scale, offset);
}

void Mat::setTo(float value) {
  if (empty()) return;
  const int d = depth();
  if (d > kDepthF64) return;
  const size_t n = static_cast<size_t>(cols) * static_cast<size_t>(channels());
  const double v = static_cast<double>(value);
  // Only row 0 is converted value by value; the loop at the end copies it to the other rows.
  // Padding between rows is not written.
  switch (d) {
    case kDepthS8: { int8_t* p = rowData<int8_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<int8_t>(v); break; }
    case kDepthU8: { uint8_t* p = rowData<uint8_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<uint8_t>(v); break; }
    case kDepthS16: { int16_t* p = rowData<int16_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<int16_t>(v); break; }
    case kDepthU16: { uint16_t* p = rowData<uint16_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<uint16_t>(v); break; }
    case kDepthS32: { int32_t* p = rowData<int32_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<int32_t>(v); break; }
    case kDepthU32: { uint32_t* p = rowData<uint32_t>(0); for (size_t i = 0; i < n; ++i) p[i] = saturateTo<uint32_t>(v); break; }
    case kDepthF32: { float* p = rowData<float>(0); for (size_t i = 0; i < n; ++i) p[i] = value; break; }
    case kDepthF64: { double* p = rowData<double>(0); for (size_t i = 0; i < n; ++i) p[i] = v; break; }
    default: return;
  }
  const size_t bytes = n * matDepthSize(d);
  for (int32_t r = 1; r < rows; ++r) std::memcpy(rowData(r), rowData(0), bytes);
}

// Integer depths are rounded after each call, so repeated scaling accumulates error: uint8 5
// scaled by 0.5 gives 2, and scaling by 2 then gives 4.
void Mat::scale(float factor) { convertTo(*this, -1, static_cast<double>(factor), 0.0); }

}  // namespace OptFlowDIS
