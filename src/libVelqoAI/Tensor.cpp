/*
 * Allocates zero-filled aligned memory and manages a tensor's float, half and byte buffers,
 * including the element order of the floats. Each buffer has a flag telling whether it is
 * borrowed; the setters and the destructor free only owned ones, through alignedFree. data() is
 * the way to the floats: it allocates on the first request, repacks into a new buffer when another
 * order is wanted, and then updates layout, allocCount and possibly n and c. Pointers obtained
 * earlier may therefore be stale after a call with a different order.
 */
#include "Tensor.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

void* alignedAlloc(size_t bytes, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  if (bytes > std::numeric_limits<size_t>::max() - 2 * align - 8 || align > (size_t(1) << 30)) {
    return nullptr;
  }
  // 8 bytes hold the heap pointer and at most align bytes go to rounding up, which leaves at least
  // align bytes behind the block.
  const size_t total = bytes + 2 * align + 8;
  void* raw = std::calloc(1, total);
  if (!raw) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to a multiple strictly above base + 8, so the saved pointer fits below it. With
  // align 64, base 0x1000 gives 0x1040, and base 0x1038 gives 0x1080.
  const uintptr_t aligned = ((base + 8) | (align - 1)) + 1;
  std::memcpy(reinterpret_cast<void*>(aligned - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(aligned);
}

// Accepts only blocks from alignedAlloc, as it reads the heap pointer stored below p. A buffer
// installed as not external must come from there too.
void alignedFree(void* p) {
  if (!p) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(p) - 8, sizeof raw);
  std::free(raw);
}

float* allocFloats(int64_t count) {
  if (count < 0 || static_cast<uint64_t>(count) > (std::numeric_limits<size_t>::max() / 8) / sizeof(float)) {
    return nullptr;
  }
  return static_cast<float*>(alignedAlloc(static_cast<size_t>(count) * sizeof(float), 64));
}

bool layoutInfo(int32_t code, LayoutFamily* family, int32_t* block) {
  // Indexed directly by layout code, so the entries must stay in the order of LayoutCode.
  static const struct {
    LayoutFamily family;
    int32_t block;
  } kTable[] = {
      {LayoutFamily::HWI, 1},  {LayoutFamily::IHW, 1},  {LayoutFamily::HWI, 32}, {LayoutFamily::HWI, 24},
      {LayoutFamily::HWI, 16}, {LayoutFamily::HWI, 8},  {LayoutFamily::HWI, 4},  {LayoutFamily::HWI, 2},
      {LayoutFamily::HWI, 1},  {LayoutFamily::HIW, 24}, {LayoutFamily::HIW, 16}, {LayoutFamily::HIW, 12},
      {LayoutFamily::HIW, 8},  {LayoutFamily::HIW, 4},  {LayoutFamily::HIW, 2},  {LayoutFamily::HIW, 1},
      {LayoutFamily::IHW, 4},  {LayoutFamily::IHW, 8},  {LayoutFamily::HWI, 1},
  };
  if (code >= 0 && code <= 18) {
    *family = kTable[code].family;
    *block = kTable[code].block;
    return true;
  }
  if (code == kLayoutHWIAll) {
    *family = LayoutFamily::HWI;
    *block = 0;  // the whole outer dimension, decided by the caller
    return true;
  }
  return false;
}

Tensor::Tensor() = default;

Tensor::~Tensor() {
  if (!floatExternal) alignedFree(floatData);
  if (!halfExternal) alignedFree(halfData);
  if (!byteExternal) alignedFree(byteData);
}

void Tensor::setName(std::string newName) { name = std::move(newName); }

namespace {

// Product of non-negative factors, or -1 on a negative factor or overflow.
int64_t checkedProduct(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0) return -1;
    if (f != 0 && p > std::numeric_limits<int64_t>::max() / f) return -1;
    p *= f;
  }
  return p;
}

}  // namespace

int64_t Tensor::elementCount() const {
  if (allocCount != 0) return allocCount > 0 ? allocCount : 0;
  const int64_t p = checkedProduct({n, h, w, c});
  return p < 0 ? 0 : p;
}

void Tensor::setFloatBuffer(float* p, bool external) {
  // Installing the same pointer again frees nothing and only changes who owns it.
  if (floatData != p && !floatExternal) alignedFree(floatData);
  floatData = p;
  floatExternal = external;
}

void Tensor::setHalfBuffer(uint16_t* p, bool external) {
  if (halfData != p && !halfExternal) alignedFree(halfData);
  halfData = p;
  halfExternal = external;
}

void Tensor::setByteBuffer(uint8_t* p, bool external) {
  if (byteData != p && !byteExternal) alignedFree(byteData);
  byteData = p;
  byteExternal = external;
}

float* Tensor::data(int32_t code, bool variant) {
  // The address is worked out again on every call because the parent may have moved its floats to
  // a new buffer.
  if (viewOf) {
    if (code != kLayoutNHWC || variant) return nullptr;
    float* parent = viewOf->data(kLayoutNHWC);
    floatData = parent ? parent + viewOffset : nullptr;
    floatExternal = true;
    layout = kLayoutNHWC;
    return floatData;
  }
  // The new zeroed buffer counts as being in the current layout; if another order was asked for,
  // the repacking below still runs.
  if (!floatData) {
    floatData = allocFloats(elementCount());
    floatExternal = false;
  }
  if (floatData && (code != layout || variant != layoutVariant)) {
    LayoutFamily family;
    int32_t block;
    if (!layoutInfo(code, &family, &block)) return nullptr;
    // Only the two plain orders can be read back; a blocked buffer has lost
    // the element positions of its overlapping and padded blocks.
    if (layout != kLayoutNHWC && layout != kLayoutNCHW) return nullptr;
    // The variant form swaps the roles of n and c, and the loop below also mirrors both spatial
    // axes.
    const int64_t outer = variant ? c : n;
    const int64_t inner = variant ? n : c;
    if (code == kLayoutHWIAll) block = static_cast<int32_t>(variant ? c : n);
    if (outer <= 0 || inner <= 0 || h <= 0 || w <= 0 || block <= 0) return nullptr;
    const int64_t blocks = (outer + block - 1) / block;
    const int64_t count = checkedProduct({blocks, block, h, w, inner});
    if (count < 0) return nullptr;
    float* packed = allocFloats(count);
    if (!packed) return nullptr;
    const float* src = floatData;
    const int64_t C = c, H = h, W = w;
    const bool srcNchw = layout == kLayoutNCHW;
    for (int64_t k = 0; k < blocks; ++k) {
      int64_t start = k * block;
      // The last block is moved back to end at the edge: 10 outer elements in blocks of 4 start at
      // 0, 4 and 6, so 6 and 7 are stored twice. With fewer elements than one block it starts at 0
      // and the spare lanes stay zero.
      if (k == blocks - 1 && outer % block != 0) start = outer - block > 0 ? outer - block : 0;
      for (int64_t b = 0; b < block; ++b) {
        const int64_t o = start + b;
        if (o >= outer) continue;  // partial single block: zeros
        for (int64_t i = 0; i < inner; ++i) {
          for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
              int64_t en, ec, eh, ew;
              if (variant) {
                en = i, ec = o, eh = H - 1 - y, ew = W - 1 - x;
              } else {
                en = o, ec = i, eh = y, ew = x;
              }
              const int64_t from = srcNchw ? ((en * C + ec) * H + eh) * W + ew
                                           : ((en * H + eh) * W + ew) * C + ec;
              int64_t to;
              switch (family) {
                case LayoutFamily::HWI: to = (((k * H + y) * W + x) * inner + i) * block + b; break;
                case LayoutFamily::HIW: to = (((k * H + y) * inner + i) * W + x) * block + b; break;
                default: to = (((k * inner + i) * H + y) * W + x) * block + b; break;
              }
              packed[to] = src[from];
            }
          }
        }
      }
    }
    if (variant) std::swap(n, c);
    // Counts repeated and padded lanes, so elementCount() now gives the buffer's size, which can
    // exceed n*h*w*c.
    allocCount = count;
    layout = code;
    layoutVariant = variant;
    // Comes after the copy because it frees the source buffer unless that one is borrowed.
    setFloatBuffer(packed, false);
  }
  if (!floatData) {
    floatData = allocFloats(elementCount());
    floatExternal = false;
  }
  return floatData;
}
