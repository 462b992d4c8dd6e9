// YUV4MPEG2 (Y4M) streams of the command-line tools: the stream header
// checked strictly, 8-bit 4:2:0 frames (or monochrome ones, when asked for)
// read one by one from an Input, and the bytes of headers and frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Input.h"

namespace vqtool {

// Largest side of a frame.
constexpr int kMaxSide = 16384;

// A frame's planes, tightly packed; chroma (w+1)/2 x (h+1)/2, none in a
// monochrome frame.
struct Planar {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  void Resize(int w_, int h_);
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
};

// The stream header's parameters.
struct Y4mInfo {
  int w = 0, h = 0;
  std::string rate = "30:1", aspect = "1:1", colour = "420jpeg";
  std::string range;  // "FULL" or "LIMITED" from XCOLORRANGE, empty when not given
  int64_t header_bytes = 0;
  bool mono() const { return colour == "mono"; }
};

// Whether the input's first bytes are a Y4M stream header's.
bool LooksLikeY4m(Input* in);

class Y4mReader {
 public:
  enum { kOk = 0, kNotY4m = 1, kRefused = 2 };
  // Reads and checks the stream header: kOk; kNotY4m when the input is not
  // a Y4M stream or cannot be read; kRefused for a header whose values the
  // tools do not take (the message says which, and how to fix it). A
  // monochrome stream (Cmono) is taken only with accept_mono.
  int Open(Input* in, std::string* error, bool accept_mono = false);
  // The next frame: 1 read, 0 clean end of stream, -1 error (also when the
  // input was stopped inside a frame; see Input::stopped).
  int Next(Planar* out, std::string* error);
  const Y4mInfo& info() const { return info_; }
  int width() const { return info_.w; }
  int height() const { return info_.h; }
  int frames() const { return frames_; }
  // Whole frames a regular file of `size` bytes holds after the header, with
  // plain frame markers; -1 when not known.
  int64_t FramesInSize(int64_t size) const;

 private:
  bool ReadLine(std::string* line);
  Input* in_ = nullptr;
  Y4mInfo info_;
  int frames_ = 0;
};

// "YUV4MPEG2 ...\n" for frames of `info` (its colour space and range kept),
// or C mono for mattes.
std::string Y4mHeader(const Y4mInfo& info, bool mono);

// Writes one frame, its marker and planes (a frame without chroma planes
// is a monochrome one), to a sink with bool Write(const void*, size_t).
template <class Sink>
bool WriteY4mFrame(Sink* sink, const Planar& p) {
  return sink->Write("FRAME\n", 6) && sink->Write(p.y.data(), p.y.size()) &&
         (p.u.empty() || sink->Write(p.u.data(), p.u.size())) && (p.v.empty() || sink->Write(p.v.data(), p.v.size()));
}

// A sink that appends to a string.
struct StringSink {
  std::string* bytes;
  bool Write(const void* data, size_t n) {
    bytes->append(static_cast<const char*>(data), n);
    return true;
  }
};

}  // namespace vqtool
