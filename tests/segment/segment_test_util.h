// Helpers of the background-replacement tests: scratch folders, open-file
// counts, and I420 frames with padded strides.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#endif

#include "modules/segment/SegmentationTypes.h"

namespace vqtest {

// A scratch folder removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty() && !ec; ++attempt) {
      const fs::path p = base / ("vq_segment_" + std::to_string(rd()) + std::to_string(attempt));
      if (fs::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Open file descriptors of this process (0 where it cannot be counted, so
// before/after comparisons still hold).
inline int OpenFdCount() {
  int n = 0;
#ifndef _WIN32
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
#endif
  return n;
}

// An I420 frame with its own planes; strides may carry padding, which is
// filled with a canary so writes past the width show.
struct Frame {
  int width = 0, height = 0, stride_y = 0, stride_c = 0;
  std::vector<uint8_t> y, u, v;
  Frame(int w, int h, int pad = 0, uint8_t canary = 0xA5)
      : width(w), height(h), stride_y(w + pad), stride_c((w + 1) / 2 + pad) {
    y.assign(static_cast<size_t>(stride_y) * h, canary);
    u.assign(static_cast<size_t>(stride_c) * ((h + 1) / 2), canary);
    v.assign(static_cast<size_t>(stride_c) * ((h + 1) / 2), canary);
  }
  int cw() const { return (width + 1) / 2; }
  int ch() const { return (height + 1) / 2; }
  uint8_t& Y(int x, int r) { return y[static_cast<size_t>(r) * stride_y + x]; }
  uint8_t& U(int x, int r) { return u[static_cast<size_t>(r) * stride_c + x]; }
  uint8_t& V(int x, int r) { return v[static_cast<size_t>(r) * stride_c + x]; }
  VelqoRTC::VideoSegmentationModule::I420FrameDesc Desc() {
    return {width, height, stride_y, stride_c, stride_c, y.data(), u.data(), v.data()};
  }
  void Fill(uint8_t yv, uint8_t uv, uint8_t vv) {
    for (int r = 0; r < height; ++r)
      for (int x = 0; x < width; ++x) Y(x, r) = yv;
    for (int r = 0; r < ch(); ++r)
      for (int x = 0; x < cw(); ++x) U(x, r) = uv, V(x, r) = vv;
  }
};

// A matte with its own storage.
struct Matte {
  std::vector<uint8_t> data;
  VelqoRTC::VideoSegmentationModule::MaskBuffer buffer;
  Matte(int w, int h, uint8_t value) : data(static_cast<size_t>(w) * h, value) {
    buffer.width = w;
    buffer.height = h;
    buffer.data = data.data();
  }
};

inline uint32_t NextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

}  // namespace vqtest
