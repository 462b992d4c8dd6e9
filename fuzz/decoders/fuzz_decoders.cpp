// The picture probes and decoders on arbitrary file contents. They take
// paths, so every input is written to one scratch file first. Pictures the
// probes accept are decoded into a buffer of exactly the probed size, and
// small ones also go through BackgroundReplace::ReadImg (probe order,
// decode, conversion to I420).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/segment/BackgroundReplace.h"
#include "modules/segment/JpegDecoding.h"
#include "modules/segment/PngProcessing.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// Decoding is tried up to this many pixels (16 MiB of B,G,R,x); larger
// headers are still probed.
constexpr int64_t kDecodePixels = int64_t{1} << 22;

std::string g_path;

void RemoveScratch() {
  if (!g_path.empty()) unlink(g_path.c_str());
}

bool WriteScratch(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

void Decode(bool png, int w, int h) {
  if (w <= 0 || h <= 0 || int64_t{w} * h > kDecodePixels) return;
  // Exactly the probed size: a write past it is a sanitizer report.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  if (png) {
    PngProcessing::GetPngData(g_path.c_str(), out.data(), w, h);
  } else {
    DecodeJpegFile(g_path.c_str(), out.data(), w, h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_decoders_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) std::abort();
  close(fd);
  g_path = buf.data();
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteScratch(data, size)) std::abort();
  int w = 0, h = 0;
  char alpha = 0;
  int64_t pixels = 0;
  if (PngProcessing::GetPngInfo(g_path.c_str(), &w, &h, &alpha) == 0) {
    Decode(true, w, h);
    pixels = int64_t{w} * h;
  }
  if (ReadJpegInfo(g_path.c_str(), &w, &h) == 0) {
    Decode(false, w, h);
    pixels = int64_t{w} * h;
  }
  PngProcessing::SetPngPath(g_path.c_str());
  if (pixels > 0 && pixels <= (int64_t{1} << 18)) {
    BackgroundReplace replace;
    replace.ReadImg(g_path.c_str());
  }
  return 0;
}
