// Limits and file access shared by the PNG and JPEG picture decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace VelqoRTC {
namespace VideoSegmentationModule {

// Largest picture side and pixel count a decoder accepts (the B,G,R,x buffer
// of the largest picture is 256 MiB).
constexpr int kMaxPictureSide = 65535;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 26;
// Files of 2 GiB or more are refused.
constexpr int64_t kMaxPictureFileBytes = (int64_t{1} << 31) - 1;

inline bool PictureSizeAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

// Bytes of the B,G,R,x buffer of a picture; 0 for a size not allowed.
inline size_t PictureBufferBytes(int width, int height) {
  if (!PictureSizeAllowed(width, height)) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;
}

// Why a picture was refused, in words for the host's log. The decoders set
// it (when given one) on failure, and leave it empty when the file simply is
// not of their format.
inline void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}
// "W x H pixels is over the size limit" and the like, for a probed size.
std::string PictureSizeText(int64_t width, int64_t height);

// Opens `path` for reading ("rb") only when it names a regular file. A FIFO,
// a device or a folder is refused without blocking: a FIFO with no writer
// would hold an ordinary open, one with a silent writer every read. Null
// (nothing left open) on refusal.
FILE* OpenRegularFile(const char* path, std::string* why = nullptr);

// OpenRegularFile, then measures the file and positions it at its start.
// Null (nothing left open) when it cannot be opened or measured, is not a
// regular file, or is larger than kMaxPictureFileBytes (2 GiB or more).
FILE* OpenPictureFile(const char* path, int64_t* size, std::string* why = nullptr);

// Closes the file when the scope ends.
class ScopedFile {
 public:
  explicit ScopedFile(FILE* f) : f_(f) {}
  ~ScopedFile() {
    if (f_) fclose(f_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
