// Small PNG and JPEG encoders for test pictures and fuzzing seeds, on libpng
// and TurboJPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqpic {

// A PNG to encode. `samples` holds, row after row, every channel of every
// pixel at the picture's bit depth (palette index for a palette picture; 0
// to 65535 for 16 bits). Channels: 1 grey / palette, 2 grey+alpha, 3 RGB,
// 4 RGBA.
struct PngPicture {
  int width = 0;
  int height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlace = false;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;        // R, G, B per entry
  std::vector<uint8_t> palette_alpha;  // tRNS of a palette picture
  bool has_trns_color = false;         // tRNS of a grey or RGB picture
  uint16_t trns_gray = 0;
  uint16_t trns_rgb[3] = {0, 0, 0};
};

int PngChannels(int color_type);
// The file's bytes; empty when libpng refused the picture.
std::vector<uint8_t> EncodePng(const PngPicture& picture);

// A JPEG of packed R, G, B (or grey) pixels. subsampling is a TJSAMP_* value.
std::vector<uint8_t> EncodeJpeg(const uint8_t* pixels, int width, int height, bool gray,
                                int subsampling, int quality, bool progressive);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The seed pictures: tiny PNGs of every colour type and bit depth (with and
// without transparency, plain and interlaced) and baseline and progressive
// JPEGs, each with a file name.
struct NamedBytes {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<NamedBytes> SeedPictures();

}  // namespace vqpic
