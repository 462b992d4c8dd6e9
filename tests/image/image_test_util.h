// Test helpers for the image operations: planes whose row padding is filled
// with a guard pattern (and poisoned under AddressSanitizer, so a read of it
// is reported), deterministic random fills and small plane builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/CpuInfo.h"
#include "image/ImageDesc.h"
#include "image/ImageRows.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VQ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VQ_POISON(p, n) ((void)(p), (void)(n))
#define VQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vqtest {

constexpr uint8_t kGuardByte = 0xA5;

// Full colour sweeps are cut to a sample when built with sanitizers.
#if defined(VQ_IMAGE_SAMPLED_SWEEP)
constexpr int kSweepStep = 17;
#else
constexpr int kSweepStep = 1;
#endif

// A plane of `rows` rows of `row_bytes` bytes. With padding, every row is
// followed by guard bytes up to the next row (stride a multiple of 8 so
// that whole padding ranges can be poisoned); a guard block precedes the
// first row and follows the last. Without padding the rows are contiguous
// (stride == row_bytes) and the block ends right after the last row.
class GuardedPlane {
 public:
  GuardedPlane(int row_bytes, int rows, bool padded = true)
      : row_bytes_(row_bytes), rows_(rows), padded_(padded) {
    stride_ = padded ? ((row_bytes + 16 + 7) & ~7) : row_bytes;
    front_ = padded ? 32 : 0;
    back_ = padded ? 32 : 0;
    mem_.assign(static_cast<size_t>(front_) + static_cast<size_t>(stride_) * rows + back_, kGuardByte);
    for (int r = 0; r < rows; ++r) std::memset(Row(r), 0, static_cast<size_t>(row_bytes));
    Poison();
  }
  ~GuardedPlane() { Unpoison(); }
  GuardedPlane(const GuardedPlane&) = delete;
  GuardedPlane& operator=(const GuardedPlane&) = delete;

  uint8_t* Data() { return mem_.data() + front_; }
  const uint8_t* Data() const { return mem_.data() + front_; }
  uint8_t* Row(int r) { return Data() + static_cast<ptrdiff_t>(r) * stride_; }
  const uint8_t* Row(int r) const { return Data() + static_cast<ptrdiff_t>(r) * stride_; }
  uint8_t& At(int r, int c) { return Row(r)[c]; }
  uint8_t At(int r, int c) const { return Row(r)[c]; }
  int stride() const { return stride_; }
  int row_bytes() const { return row_bytes_; }
  int rows() const { return rows_; }

  // True when no byte outside the rows was changed.
  bool GuardsIntact() {
    Unpoison();
    bool ok = true;
    for (int i = 0; i < front_; ++i) ok &= mem_[i] == kGuardByte;
    for (int r = 0; r < rows_; ++r) {
      const uint8_t* row = Row(r);
      const int pad_end = r + 1 < rows_ ? stride_ : stride_ + back_;
      for (int i = row_bytes_; i < pad_end; ++i) ok &= row[i] == kGuardByte;
    }
    Poison();
    return ok;
  }

  void Fill(uint8_t v) {
    for (int r = 0; r < rows_; ++r) std::memset(Row(r), v, static_cast<size_t>(row_bytes_));
  }
  void FillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int r = 0; r < rows_; ++r) {
      for (int c = 0; c < row_bytes_; ++c) Row(r)[c] = static_cast<uint8_t>(rng() >> 24);
    }
  }
  // Row-by-row copy of the rows only.
  std::vector<uint8_t> Pixels() const {
    std::vector<uint8_t> out(static_cast<size_t>(row_bytes_) * rows_);
    for (int r = 0; r < rows_; ++r) std::memcpy(&out[static_cast<size_t>(r) * row_bytes_], Row(r), static_cast<size_t>(row_bytes_));
    return out;
  }

 private:
  void Poison() {
    if (!padded_) return;
    VQ_POISON(mem_.data(), front_);
    for (int r = 0; r < rows_; ++r) {
      const int pad_end = r + 1 < rows_ ? stride_ : stride_ + back_;
      VQ_POISON(Row(r) + row_bytes_, pad_end - row_bytes_);
    }
  }
  void Unpoison() { VQ_UNPOISON(mem_.data(), mem_.size()); }

  int row_bytes_, rows_;
  bool padded_;
  int stride_ = 0, front_ = 0, back_ = 0;
  std::vector<uint8_t> mem_;
};

// An I420 image of guarded planes; chroma (w+1)/2 x (h+1)/2.
struct GuardedI420 {
  GuardedI420(int w, int h, bool padded = true)
      : width(w), height(h), y(w, h, padded), u((w + 1) / 2, (h + 1) / 2, padded),
        v((w + 1) / 2, (h + 1) / 2, padded) {}
  ImageDesc Desc() {
    ImageDesc d{};
    d.planes[0] = y.Data();
    d.planes[1] = u.Data();
    d.planes[2] = v.Data();
    d.widths[0] = width;
    d.widths[1] = d.widths[2] = (width + 1) / 2;
    d.heights[0] = height;
    d.heights[1] = d.heights[2] = (height + 1) / 2;
    d.strides[0] = y.stride();
    d.strides[1] = u.stride();
    d.strides[2] = v.stride();
    d.format = kImageFormatI420;
    return d;
  }
  void FillRandom(uint32_t seed) {
    y.FillRandom(seed);
    u.FillRandom(seed * 7 + 1);
    v.FillRandom(seed * 13 + 2);
  }
  bool GuardsIntact() { return y.GuardsIntact() && u.GuardsIntact() && v.GuardsIntact(); }
  int width, height;
  GuardedPlane y, u, v;
};

inline ImageDesc PackedDesc(GuardedPlane& p, int width, int height, int32_t format) {
  ImageDesc d{};
  d.planes[0] = p.Data();
  d.widths[0] = width;
  d.heights[0] = height;
  d.strides[0] = p.stride();
  d.format = format;
  return d;
}

// A heap block of exactly n bytes (so that a sanitizer sees any access past
// either end), with a guard copy kept separately for release builds.
class ExactBuffer {
 public:
  explicit ExactBuffer(size_t n) : data_(new uint8_t[n + 2 * kPad]), n_(n) {
    std::memset(data_, kGuardByte, n + 2 * kPad);
    std::memset(data_ + kPad, 0, n);
    VQ_POISON(data_, kPad);
    VQ_POISON(data_ + kPad + n, kPad);
  }
  ~ExactBuffer() {
    VQ_UNPOISON(data_, n_ + 2 * kPad);
    delete[] data_;
  }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  uint8_t* get() { return data_ + kPad; }
  size_t size() const { return n_; }
  bool GuardsIntact() {
    VQ_UNPOISON(data_, n_ + 2 * kPad);
    bool ok = true;
    for (size_t i = 0; i < kPad; ++i) ok &= data_[i] == kGuardByte && data_[kPad + n_ + i] == kGuardByte;
    VQ_POISON(data_, kPad);
    VQ_POISON(data_ + kPad + n_, kPad);
    return ok;
  }
  void FillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n_; ++i) get()[i] = static_cast<uint8_t>(rng() >> 24);
  }

 private:
  static constexpr size_t kPad = 64;
  uint8_t* data_;
  size_t n_;
};

// Turns the reference rows on for one scope.
class ReferenceRowsScope {
 public:
  explicit ReferenceRowsScope(bool on) : old_(GetReferenceRows()) { SetReferenceRows(on ? 1 : 0); }
  ~ReferenceRowsScope() { SetReferenceRows(old_); }

 private:
  int32_t old_;
};

// Runs `body` with the AVX2 bulk allowed and then, with AVX2 hidden from the
// processor record, with SSSE3 rows only.
template <typename Body>
void ForEachVectorWidth(Body body) {
  const uint32_t hidden = cpuFeaturesHiddenForTesting();
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "AVX2 bulk where supported" : "SSSE3 rows only");
    setCpuFeaturesHiddenForTesting(avx2 ? hidden : hidden | kCpuFeatureAvx2);
    body();
    setCpuFeaturesHiddenForTesting(hidden);
  }
}

}  // namespace vqtest
