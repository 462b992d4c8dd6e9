// JPEG pictures through TurboJPEG. The reader object releases the file, the
// file buffer and the decompressor on every path.
#include "modules/segment/JpegDecoding.h"

#include <turbojpeg.h>

#include <cstdio>
#include <string>

#include "modules/segment/PictureFile.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

struct JpegReader {
  FILE* file = nullptr;
  unsigned char* data = nullptr;
  unsigned long size = 0;
  tjhandle handle = nullptr;

  JpegReader() = default;
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() {
    if (file) fclose(file);
    if (data) tjFree(data);
    if (handle) tjDestroy(handle);
  }
};

// Reads the whole file and opens a decompressor. `reached_header` is set
// once the file is known readable and non-empty: from there on the probe
// reports a size (0 until the header gives one).
bool LoadJpeg(const char* path, JpegReader& r, bool* reached_header, std::string* why) {
  *reached_header = false;
  int64_t size = 0;
  r.file = OpenPictureFile(path, &size, why);
  if (!r.file) return false;
  if (size <= 0) {
    SetWhy(why, "the file is empty");
    return false;
  }
  // A file that does not start with the start-of-image marker is refused by
  // the header reader anyway; it is not read into memory first.
  unsigned char soi[2] = {0, 0};
  const size_t head = size < 2 ? 1 : 2;
  if (fread(soi, 1, head, r.file) != head) {
    SetWhy(why, "the file cannot be read");
    return false;
  }
  if (head < 2 || soi[0] != 0xFF || soi[1] != 0xD8) {
    *reached_header = true;
    SetWhy(why, "");  // no JPEG
    return false;
  }
  r.data = tjAlloc(static_cast<int>(size));
  if (!r.data) {
    SetWhy(why, "no memory for the JPEG file");
    return false;
  }
  r.data[0] = soi[0];
  r.data[1] = soi[1];
  const size_t rest = static_cast<size_t>(size) - 2;
  if (fread(r.data + 2, 1, rest, r.file) != rest) {
    SetWhy(why, "the file cannot be read");
    return false;
  }
  fclose(r.file);
  r.file = nullptr;
  r.size = static_cast<unsigned long>(size);
  r.handle = tjInitDecompress();
  *reached_header = r.handle != nullptr;
  if (!r.handle) SetWhy(why, "no JPEG decompressor");
  return r.handle != nullptr;
}

bool ReadHeader(JpegReader& r, int* width, int* height, int* colorspace, std::string* why) {
  int subsampling = 0;
  if (tjDecompressHeader3(r.handle, r.data, r.size, width, height, &subsampling, colorspace) >= 0) return true;
  SetWhy(why, std::string("the JPEG header is damaged or incomplete (") + tjGetErrorStr2(r.handle) + ")");
  return false;
}

}  // namespace

int ReadJpegInfo(const char* path, int* width, int* height, std::string* why) {
  if (!width || !height) return -1;
  JpegReader r;
  bool reached_header = false;
  const bool loaded = LoadJpeg(path, r, &reached_header, why);
  if (reached_header) {
    *width = 0;
    *height = 0;
  }
  if (!loaded) return -1;
  int w = 0;
  int h = 0;
  int colorspace = 0;
  if (!ReadHeader(r, &w, &h, &colorspace, why)) return -1;
  if (!PictureSizeAllowed(w, h)) {
    // Tables only, when the file ends before the frame header.
    SetWhy(why, w <= 0 || h <= 0 ? "the JPEG header is damaged or incomplete (no picture size)"
                                 : PictureSizeText(w, h));
    return -1;
  }
  *width = w;
  *height = h;
  return 0;
}

int DecodeJpegFile(const char* path, uint8_t* out, int width, int height, std::string* why) {
  if (!out || !PictureSizeAllowed(width, height)) {
    SetWhy(why, out ? PictureSizeText(width, height) : "no pixel buffer");
    return -1;
  }
  JpegReader r;
  bool reached_header = false;
  if (!LoadJpeg(path, r, &reached_header, why)) {
    if (why && why->empty()) *why = "the file is no longer a JPEG";
    return -1;
  }
  int w = 0;
  int h = 0;
  int colorspace = 0;
  if (!ReadHeader(r, &w, &h, &colorspace, why)) return -1;
  // The buffer was sized from the probe: a file that changed since is refused.
  if (w != width || h != height) {
    SetWhy(why, "the file changed after its header was read");
    return -1;
  }
  // TurboJPEG turns no CMYK (or YCCK) picture into B,G,R.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    SetWhy(why, "a CMYK JPEG; only grey, RGB and YCbCr JPEGs are taken");
    return -1;
  }
  // A progressive file of more than 500 scans is refused rather than decoded
  // for minutes.
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS;
  if (tjDecompress2(r.handle, r.data, r.size, out, width, 0, height, TJPF_BGRX, flags) < 0) {
    // A warning (data ending early, a missing end marker) fails the decoding
    // as an error does.
    const bool warning = tjGetErrorCode(r.handle) == TJERR_WARNING;
    SetWhy(why, std::string(warning ? "the JPEG data is incomplete or damaged (" : "the JPEG data is damaged (") +
                    tjGetErrorStr2(r.handle) + ")");
    return -1;
  }
  return 0;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
