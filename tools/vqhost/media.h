// Y4M reading and writing, PNG/JPEG stills, for the command-line host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vqhost {

struct Planar {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed; chroma (w+1)/2 x (h+1)/2
  void Resize(int w_, int h_);
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
};

class Y4mReader {
 public:
  // Reads and checks the stream header. False with a message in error.
  bool Open(FILE* f, std::string* error);
  // The next frame: 1 read, 0 clean end of stream, -1 error.
  int Next(Planar* out, std::string* error);
  int width() const { return w_; }
  int height() const { return h_; }
  const std::string& rate() const { return rate_; }
  const std::string& aspect() const { return aspect_; }

 private:
  bool ReadLine(std::string* line);
  FILE* f_ = nullptr;
  int w_ = 0, h_ = 0;
  std::string rate_ = "30:1", aspect_ = "1:1";
  int frames_ = 0;
};

// Writes "YUV4MPEG2 ..." with C420jpeg (or C mono when mono) and frames.
bool WriteY4mHeader(FILE* f, int w, int h, const std::string& rate, const std::string& aspect, bool mono);
bool WriteY4mFrame(FILE* f, const Planar& p);
bool WriteY4mMono(FILE* f, const uint8_t* data, int w, int h);

// Decodes a PNG or JPEG file (told by its first bytes) into I420.
bool ReadStill(const std::string& path, Planar* out, std::string* error);
// Writes I420 as an RGB PNG.
bool WritePng(const std::string& path, const Planar& p, std::string* error);

}  // namespace vqhost
