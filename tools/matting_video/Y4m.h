// YUV4MPEG2 (Y4M) streams: the header's parameters, I420 frames in,
// monochrome frames out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace y4m {

struct Header {
  int32_t width = 0, height = 0;
  std::string frameRate = "30:1";  // F, as written
  std::string aspect = "0:0";      // A, as written
  char interlacing = 'p';          // I
  std::string colourSpace = "420jpeg";  // C (420jpeg when absent)
};

// Reads the stream header. False with a message for anything but a
// progressive 8-bit 4:2:0 stream of positive size.
bool ReadHeader(std::FILE* f, Header* h, std::string* error);

// Reads the next frame's planes (Y, then U and V of (w+1)/2 x (h+1)/2).
// Returns 1 for a frame, 0 at the clean end of the stream, -1 with a message
// for a bad frame marker or a truncated frame.
int ReadFrame(std::FILE* f, const Header& h, std::vector<uint8_t>* y, std::vector<uint8_t>* u,
              std::vector<uint8_t>* v, std::string* error);

// The header of the monochrome output: the colour space "Cmono" (the C
// parameter with value mono, as ffmpeg reads and writes it); each frame is
// then "FRAME\n" and one plane.
std::string MonoHeader(const Header& h);

}  // namespace y4m
