// PNG background pictures: header probe and decoder into B,G,R,x pixels.
#pragma once

#include <cstdint>
#include <string>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// Stateless; every operation opens the file itself and returns 0 or -1. A
// path that is not a regular file is refused unopened. On failure the
// probe and the decoder say what is wrong in *why (if given); the probe
// leaves it empty for a file that is no PNG.
class PngProcessing {
 public:
  // Reads the header: width, height, and has_alpha set to 0 for an RGB
  // picture (3 channels or colour type 2), then to 1 for an RGBA one (4
  // channels or colour type 6), unchanged otherwise. Fails for a picture
  // beyond the decoders' size limits.
  static int GetPngInfo(const char* path, int* width, int* height, char* has_alpha, std::string* why = nullptr);
  // Decodes the picture into `out`, width x height pixels of 4 bytes, rows
  // packed, writing B, G, R and leaving the fourth byte; alpha is composited
  // over white. Fails unless the file is exactly width x height (the size
  // its probe gave), so a file changed since the probe is refused. On
  // failure `out` may be partly written.
  static int GetPngData(const char* path, uint8_t* out, int width, int height, std::string* why = nullptr);
  // Only checks that the file starts with the PNG signature.
  static int SetPngPath(const char* path);
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
