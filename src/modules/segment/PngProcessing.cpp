// PNG pictures through libpng. Every libpng call that can raise an error runs
// inside a guarded function whose frame holds only plain values: libpng's
// error jump lands there and returns failure, and the caller's reader object
// releases the file and the read structures on every path.
#include "modules/segment/PngProcessing.h"

#include <png.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <iostream>

#include "modules/segment/PictureFile.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// The libpng version the reader is created for (any 1.6 library accepts it).
constexpr char kPngVersionText[] = "1.6.32";

// strip 16-bit, packing and expand: 1 to 4 channels of 8 bits.
constexpr int kPngTransforms = PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND;
static_assert(kPngTransforms == 21, "transform set");

// The most libpng may allocate for one chunk it buffers.
constexpr png_alloc_size_t kPngChunkMax = png_alloc_size_t{4} << 20;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct PngReader {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;

  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) fclose(file);
  }
};

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int color_type = 0;
  int bit_depth = 0;
  png_size_t rowbytes = 0;
  png_bytepp rows = nullptr;
};

// Opening up to the point where libpng can raise errors: the file, its
// signature, the read and info structures.
bool OpenPng(const char* path, PngReader& r, std::string* why) {
  int64_t size = 0;
  r.file = OpenPictureFile(path, &size, why);
  if (!r.file) return false;
  png_byte sig[8];
  if (fread(sig, 1, sizeof sig, r.file) != sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0) {
    SetWhy(why, "");  // no PNG
    return false;
  }
  r.png = png_create_read_struct(kPngVersionText, nullptr, nullptr, nullptr);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.info) SetWhy(why, "no memory for the PNG reader");
  return r.info != nullptr;
}

void ReadFields(const PngReader& r, PngHeader* h) {
  h->channels = png_get_channels(r.png, r.info);
  h->color_type = png_get_color_type(r.png, r.info);
  h->bit_depth = png_get_bit_depth(r.png, r.info);
  h->width = png_get_image_width(r.png, r.info);
  h->height = png_get_image_height(r.png, r.info);
  h->rowbytes = png_get_rowbytes(r.png, r.info);
}

// No ancillary chunk but tRNS matters to the pixels (no gamma, colour
// management or text is applied), so libpng skips all the others unread
// instead of buffering them: a chunk's length is the file's word, and this
// libpng only warns before allocating (and zeroing) a text chunk of the
// claimed length. Chunks it still buffers are held to kPngChunkMax.
void LimitChunks(png_structp png) {
  png_set_chunk_malloc_max(png, kPngChunkMax);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// Header only. Sides above max_w / max_h are a libpng error.
bool ReadHeaderGuarded(PngReader& r, png_uint_32 max_w, png_uint_32 max_h, PngHeader* h) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  LimitChunks(r.png);
  png_set_user_limits(r.png, max_w, max_h);
  png_init_io(r.png, r.file);
  png_set_sig_bytes(r.png, 8);
  png_read_info(r.png, r.info);
  ReadFields(r, h);
  return true;
}

// The whole picture, transformed, rows held by the info structure. The user
// limits keep libpng from allocating rows for anything larger than the size
// the caller expects.
bool ReadImageGuarded(PngReader& r, png_uint_32 max_w, png_uint_32 max_h, PngHeader* h) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  LimitChunks(r.png);
  png_set_user_limits(r.png, max_w, max_h);
  png_init_io(r.png, r.file);
  png_set_sig_bytes(r.png, 8);
  png_read_png(r.png, r.info, kPngTransforms, nullptr);
  ReadFields(r, h);
  h->rows = png_get_rows(r.png, r.info);
  return true;
}

// Over white: a = A / 255 (double, then float), k = (1 - a) * 255 (double),
// c' = trunc(float(c * a) + k). A 255 keeps c, A 0 gives 255.
inline uint8_t OverWhite(int c, float a, double k) {
  const float p = static_cast<float>(c) * a;
  return static_cast<uint8_t>(static_cast<int>(static_cast<double>(p) + k));
}

void ConvertRow(const png_byte* in, uint8_t* out, png_uint_32 width, int channels) {
  switch (channels) {
    case 4:
      for (png_uint_32 x = 0; x < width; ++x, in += 4, out += 4) {
        const float a = static_cast<float>(in[3] / 255.0);
        const double k = (1.0 - a) * 255.0;
        out[0] = OverWhite(in[2], a, k);
        out[1] = OverWhite(in[1], a, k);
        out[2] = OverWhite(in[0], a, k);
      }
      break;
    case 3:
      for (png_uint_32 x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      break;
    case 2:
      for (png_uint_32 x = 0; x < width; ++x, in += 2, out += 4) {
        const float a = static_cast<float>(in[1] / 255.0);
        const double k = (1.0 - a) * 255.0;
        out[0] = out[1] = out[2] = OverWhite(in[0], a, k);
      }
      break;
    default:
      for (png_uint_32 x = 0; x < width; ++x, ++in, out += 4) out[0] = out[1] = out[2] = in[0];
      break;
  }
}

}  // namespace

int PngProcessing::GetPngInfo(const char* path, int* width, int* height, char* has_alpha, std::string* why) {
  const Clock::time_point start = Clock::now();
  if (!width || !height || !has_alpha) return -1;
  PngHeader h;
  {
    PngReader r;
    if (!OpenPng(path, r, why)) return -1;
    // The header alone allocates nothing by the size: libpng reads any size
    // up to its own limit, and the size limits are applied below.
    if (!ReadHeaderGuarded(r, PNG_UINT_31_MAX, PNG_UINT_31_MAX, &h)) {
      SetWhy(why, "the PNG header is damaged or incomplete");
      return -1;
    }
  }
  if (!PictureSizeAllowed(h.width, h.height)) {
    SetWhy(why, PictureSizeText(h.width, h.height));
    return -1;
  }
  *width = static_cast<int>(h.width);
  *height = static_cast<int>(h.height);
  if (h.channels == 3 || h.color_type == PNG_COLOR_TYPE_RGB) *has_alpha = 0;
  if (h.channels == 4 || h.color_type == PNG_COLOR_TYPE_RGB_ALPHA) *has_alpha = 1;
  std::cout << "[PngProcessing::GetPngInfo] cost_time: " << MillisecondsSince(start) << "ms"
            << std::endl;
  return 0;
}

int PngProcessing::GetPngData(const char* path, uint8_t* out, int width, int height, std::string* why) {
  const Clock::time_point start = Clock::now();
  std::cout << "[PngProcessing::GetPngData] libpng version:" << kPngVersionText << std::endl;
  if (!out || !PictureSizeAllowed(width, height)) {
    SetWhy(why, out ? PictureSizeText(width, height) : "no pixel buffer");
    return -1;
  }
  PngReader r;
  if (!OpenPng(path, r, why)) {
    if (why && why->empty()) *why = "the file is no longer a PNG";
    return -1;
  }
  PngHeader h;
  // Sides above the probed ones (a file changed since) are a libpng error
  // before any row is allocated.
  if (!ReadImageGuarded(r, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), &h)) {
    SetWhy(why, "the PNG data is damaged or incomplete, or the file changed after its header was read");
    return -1;
  }
  std::cout << "[PngProcessing::GetPngData] width:" << h.width << " height" << h.height
            << " bit_depth" << h.bit_depth << " channels" << h.channels << " color_type"
            << h.color_type << std::endl;
  if (h.channels < 1 || h.channels > 4 || h.bit_depth != 8 || !h.rows ||
      h.rowbytes < static_cast<png_size_t>(h.width) * static_cast<png_size_t>(h.channels)) {
    SetWhy(why, "the PNG pixel layout is not one the decoder takes");
    return -1;
  }
  // The buffer was sized from the probe: a file that changed since is refused.
  if (h.width != static_cast<png_uint_32>(width) || h.height != static_cast<png_uint_32>(height)) {
    SetWhy(why, "the file changed after its header was read");
    return -1;
  }
  const size_t out_row = static_cast<size_t>(width) * 4u;
  for (png_uint_32 y = 0; y < h.height; ++y) {
    ConvertRow(h.rows[y], out + static_cast<size_t>(y) * out_row, h.width, h.channels);
  }
  std::cout << "[PngProcessing::GetPngData] cost_time: " << MillisecondsSince(start) << "ms"
            << std::endl;
  return 0;
}

int PngProcessing::SetPngPath(const char* path) {
  FILE* f = OpenRegularFile(path);
  if (!f) {
    std::cout << "[PngProcessing::SetPngPath] png file open failed" << std::endl;
    return -1;
  }
  ScopedFile file(f);
  png_byte sig[8];
  if (fread(sig, 1, sizeof sig, f) != sizeof sig) {
    std::cout << "[PngProcessing::SetPngPath] png checkheader fread failed" << std::endl;
    return -1;
  }
  if (png_sig_cmp(sig, 0, sizeof sig) != 0) {
    std::cout << "[PngProcessing::SetPngPath] not supported png file" << std::endl;
    return -1;
  }
  return 0;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
