// BackgroundReplace::Replace over a run of random frames: sizes, strides
// with padding, rotations (the usual four and any other value), mattes of
// the frame's or another size, and background changes in between (colours,
// pictures of random size, pass-through, off), now and then the debug
// overlay. Frames and mattes are exactly
// sized heap blocks, so any access outside them is a sanitizer report; the
// stride padding carries a canary, and a frame-sized matte of 255 everywhere
// must leave the frame as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PictureWriter.h"
#include "ScratchFile.h"
#include "modules/segment/BackgroundReplace.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

constexpr uint8_t kCanary = 0xC3;
// Rows of `width` bytes with values, the stride padding with the canary.
void FillPlane(std::vector<uint8_t>& p, int stride, int width, int rows, uint8_t start) {
  std::memset(p.data(), kCanary, p.size());
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = p.data() + static_cast<size_t>(r) * stride;
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(start + r * 7 + x);
  }
}

bool PaddingKept(const std::vector<uint8_t>& p, int stride, int width, int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = p.data() + static_cast<size_t>(r) * stride;
    for (int x = width; x < stride; ++x) {
      if (row[x] != kCanary) return false;
    }
  }
  return true;
}

int Rotation(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return 0;
    case 1:
      return 90;
    case 2:
      return 180;
    case 3:
      return 270;
    default:
      return in.ConsumeIntegral<int>();
  }
}

void ChangeBackground(FuzzedDataProvider& in, BackgroundReplace& br) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      br.SetColor(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>());
      break;
    case 1:
    case 2: {
      vqpic::PngPicture p;
      p.width = in.ConsumeIntegralInRange<int>(1, 96);
      p.height = in.ConsumeIntegralInRange<int>(1, 96);
      p.color_type = PNG_COLOR_TYPE_RGB;
      p.samples.resize(static_cast<size_t>(p.width) * p.height * 3);
      const uint8_t seed = in.ConsumeIntegral<uint8_t>();
      for (size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = static_cast<uint8_t>(seed + i * 13);
      if (vqpic::WriteFile(vqfuzz::ScratchPath(), vqpic::EncodePng(p))) br.ReadImg(vqfuzz::ScratchPath().c_str());
      break;
    }
    case 3:
      br.SetPassThrough();
      break;
    case 4:
      br.Disable();
      break;
    default:
      break;  // keep the background
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vqfuzz::MakeScratch("fuzz_replace");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  BackgroundReplace br;
  const int frames = in.ConsumeIntegralInRange<int>(1, 4);
  for (int n = 0; n < frames; ++n) {
    ChangeBackground(in, br);
    const int w = in.ConsumeIntegralInRange<int>(1, 200);
    const int h = in.ConsumeIntegralInRange<int>(1, 200);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int sy = w + in.ConsumeIntegralInRange<int>(0, 40);
    const int su = cw + in.ConsumeIntegralInRange<int>(0, 40);
    const int sv = cw + in.ConsumeIntegralInRange<int>(0, 40);
    std::vector<uint8_t> y(static_cast<size_t>(sy) * h), u(static_cast<size_t>(su) * ch),
        v(static_cast<size_t>(sv) * ch);
    const uint8_t fill = in.ConsumeIntegral<uint8_t>();
    FillPlane(y, sy, w, h, fill);
    FillPlane(u, su, cw, ch, static_cast<uint8_t>(fill * 3));
    FillPlane(v, sv, cw, ch, static_cast<uint8_t>(fill * 5));

    const bool same_size = in.ConsumeBool();
    const int mw = same_size ? w : in.ConsumeIntegralInRange<int>(1, 256);
    const int mh = same_size ? h : in.ConsumeIntegralInRange<int>(1, 256);
    std::vector<uint8_t> matte(static_cast<size_t>(mw) * mh);
    const bool opaque = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    if (opaque) {
      std::memset(matte.data(), 255, matte.size());
    } else {
      const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(matte.size());
      if (bytes.empty()) {
        std::memset(matte.data(), 0, matte.size());
      } else {
        for (size_t off = 0; off < matte.size(); off += bytes.size()) {
          std::memcpy(matte.data() + off, bytes.data(), std::min(bytes.size(), matte.size() - off));
        }
      }
    }
    const std::vector<uint8_t> y0 = y, u0 = u, v0 = v;
    MaskBuffer mask;
    mask.width = mw;
    mask.height = mh;
    mask.data = matte.data();
    const I420FrameDesc frame{w, h, sy, su, sv, y.data(), u.data(), v.data()};
    if (br.Replace(&frame, &mask, Rotation(in)) != 0) std::abort();
    // The overlay walks every pixel: small frames only, to keep the rate up.
    const bool overlay = w * h <= 64 * 64 && in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (overlay && br.DrawDebugOverlay(&frame, &mask) != 0) std::abort();

    if (!PaddingKept(y, sy, w, h) || !PaddingKept(u, su, cw, ch) || !PaddingKept(v, sv, cw, ch)) {
      std::abort();
    }
    // A frame-sized opaque matte keeps the frame exactly (a scaled one may
    // not: libyuv's box filter can average 255s to 254).
    if (opaque && same_size && !overlay && (y != y0 || u != u0 || v != v0)) std::abort();
  }
  return 0;
}
