// JPEG background pictures through TurboJPEG: header probe and decoder into
// B,G,R,x pixels. Both read the whole file into one buffer first.
#pragma once

#include <cstdint>
#include <string>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// Sets width and height to 0 once the file is read, then to the header's
// size. 0, or -1 for an unreadable or empty file, one of 2 GiB or more, a
// header TurboJPEG refuses or a picture beyond the decoders' size limits.
// A path that is not a regular file is refused unopened. On failure *why
// (if given) says what is wrong, or stays empty for a file that is no JPEG.
int ReadJpegInfo(const char* path, int* width, int* height, std::string* why = nullptr);

// Decodes the picture into `out`, width x height pixels of 4 bytes (B, G, R,
// x), rows packed, with the accurate integer inverse DCT. Fails unless the
// file is exactly width x height (the size its probe gave), for CMYK
// pictures, and for corrupt or truncated data (also when only the end
// marker is missing); `out` may then be partly written, and *why (if given)
// says what is wrong.
int DecodeJpegFile(const char* path, uint8_t* out, int width, int height, std::string* why = nullptr);

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
