// Helpers of the mask-operation tests: exactly sized heap buffers (so the
// address sanitizer reports any read past an input), output buffers framed by
// canary bytes (so a stray write shows in every build), random planes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ops_test {

// n elements with kGuard canary elements before and after.
template <class T>
class Guarded {
 public:
  static constexpr size_t kGuard = 32;
  explicit Guarded(int n, T fill = T(0))
      : n_(n > 0 ? static_cast<size_t>(n) : 0), buf_(n_ + 2 * kGuard) {
    uint8_t* b = reinterpret_cast<uint8_t*>(buf_.data());
    for (size_t i = 0; i < buf_.size() * sizeof(T); ++i) b[i] = kCanary;
    for (size_t i = 0; i < n_; ++i) buf_[kGuard + i] = fill;
  }
  T* data() { return buf_.data() + kGuard; }
  const T* data() const { return buf_.data() + kGuard; }
  T& operator[](size_t i) { return data()[i]; }
  size_t size() const { return n_; }
  std::vector<T> contents() const { return std::vector<T>(data(), data() + n_); }
  // True when no byte outside the n elements changed.
  bool CanariesIntact() const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf_.data());
    const size_t guardBytes = kGuard * sizeof(T);
    const size_t tail = (kGuard + n_) * sizeof(T);
    for (size_t i = 0; i < guardBytes; ++i)
      if (b[i] != kCanary || b[tail + i] != kCanary) return false;
    return true;
  }

 private:
  static constexpr uint8_t kCanary = 0xA5;
  size_t n_;
  std::vector<T> buf_;
};

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(d(rng));
  return v;
}

inline std::vector<int16_t> RandomWords(std::mt19937& rng, size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  return v;
}

// Reflect-101 index for the brute-force filters.
inline int Reflect(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

}  // namespace ops_test
