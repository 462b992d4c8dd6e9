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

#include "ScratchFile.h"
#include "modules/segment/BackgroundReplace.h"
#include "modules/segment/JpegDecoding.h"
#include "modules/segment/PngProcessing.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// Decoding is tried up to this many pixels (16 MiB of B,G,R,x); larger
// headers are still probed.
constexpr int64_t kDecodePixels = int64_t{1} << 22;

void Decode(bool png, int w, int h) {
  if (w <= 0 || h <= 0 || int64_t{w} * h > kDecodePixels) return;
  // Exactly the probed size: a write past it is a sanitizer report.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  if (png) {
    PngProcessing::GetPngData(vqfuzz::ScratchPath().c_str(), out.data(), w, h);
  } else {
    DecodeJpegFile(vqfuzz::ScratchPath().c_str(), out.data(), w, h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vqfuzz::MakeScratch("fuzz_decoders");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!vqfuzz::WriteScratch(data, size)) std::abort();
  int w = 0, h = 0;
  char alpha = 0;
  int64_t pixels = 0;
  if (PngProcessing::GetPngInfo(vqfuzz::ScratchPath().c_str(), &w, &h, &alpha) == 0) {
    Decode(true, w, h);
    pixels = int64_t{w} * h;
  }
  if (ReadJpegInfo(vqfuzz::ScratchPath().c_str(), &w, &h) == 0) {
    Decode(false, w, h);
    pixels = int64_t{w} * h;
  }
  PngProcessing::SetPngPath(vqfuzz::ScratchPath().c_str());
  if (pixels > 0 && pixels <= (int64_t{1} << 18)) {
    BackgroundReplace replace;
    replace.ReadImg(vqfuzz::ScratchPath().c_str());
  }
  return 0;
}
