/*
 * Recognises an input by its first bytes, decodes PNG and JPEG stills to planar 4:2:0 frames, and
 * encodes such a frame as PNG. ReadStill lets Sniff choose the decoder; both decoders produce
 * R,G,B,A rows, which RgbaToPlanar converts through libyuv. Picture sizes are checked from the
 * header before the pixel buffer is allocated. libpng errors while reading travel by longjmp, so
 * DecodePngRgba keeps its C++ objects in ReadStill.
 */
#include "media.h"

#include <png.h>
#include <turbojpeg.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"

namespace vqhost {

namespace {
constexpr size_t kChunk = 65536;
// The most libpng may allocate for one ancillary chunk (text, profiles).
constexpr png_alloc_size_t kPngChunkMax = png_alloc_size_t{4} << 20;

// The containers' own marks at the start of a file.
bool IsVideoFile(const uint8_t* p, size_t n) {
  // The length is tested before the comparison, so short input simply fails to match. strlen
  // measures the mark, which therefore cannot contain a zero byte; the MPEG program stream test
  // compares byte by byte for that reason.
  auto at = [&](size_t off, const char* mark) {
    const size_t k = strlen(mark);
    return n >= off + k && memcmp(p + off, mark, k) == 0;
  };
  if (at(4, "ftyp")) return true;                                       // MP4, MOV, 3GP
  if (at(0, "\x1a\x45\xdf\xa3")) return true;                          // Matroska, WebM
  if (at(0, "RIFF") && at(8, "AVI ")) return true;                      // AVI
  if (at(0, "FLV\x01") || at(0, "OggS")) return true;                   // FLV, Ogg
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) return true;  // MPEG program stream
  // Transport packets are 188 bytes long and start with 0x47. Three starts in a row need 2 * 188 +
  // 1 = 377 bytes.
  return n >= 377 && p[0] == 0x47 && p[188] == 0x47 && p[376] == 0x47;  // MPEG transport stream
}
}  // namespace

Kind Sniff(Input* in) {
  if (vqtool::LooksLikeY4m(in)) return Kind::kY4m;
  // Enough for the 8-byte PNG signature and the 3 bytes of a JPEG, so a short still does not wait
  // for more.
  const uint8_t* p;
  size_t n = in->Peek(10, &p);
  if (n >= 8 && png_sig_cmp(p, 0, 8) == 0) return Kind::kPng;
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return Kind::kJpeg;
  // Only what is neither waits for the bytes a transport stream shows.
  n = in->Peek(377, &p);
  return IsVideoFile(p, n) ? Kind::kVideoFile : Kind::kUnknown;
}

// ---- Stills ----

namespace {

// The alpha channel is ignored: transparent pixels keep whatever colour they carry.
bool RgbaToPlanar(const uint8_t* rgba, int w, int h, Planar* out) {
  out->Resize(w, h);
  // libyuv's ABGR is R,G,B,A in memory.
  return libyuv::ABGRToI420(rgba, w * 4, out->y.data(), w, out->u.data(), out->cw(), out->v.data(), out->cw(), w,
                            h) == 0;
}

// The 64-bit parameters keep w * h from overflowing, and the sides are bounded before the product
// is taken.
bool StillSizeOk(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxStillPixels;
}

// Serves libpng both as the io pointer and as the error pointer, so one object supplies the bytes
// and receives the message.
struct PngSource {
  Input* in;
  char message[200];
};

// libpng requires that an error handler does not return. The text is copied first, since msg may
// not outlive the jump.
void PngError(png_structp png, png_const_charp msg) {
  PngSource* s = static_cast<PngSource*>(png_get_error_ptr(png));
  snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t n) {
  PngSource* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // A short read cannot be returned to libpng, so it becomes an error; the text tells an
  // interrupted input from a truncated file.
  if (s->in->Read(data, n) != n) png_error(png, s->in->stopped() ? "stopped" : "read beyond end of data");
}

// The pixels as R,G,B,A rows. Every C++ object lives in the caller, so the
// jump back from a libpng error skips no destructor.
bool DecodePngRgba(PngSource* src, std::vector<uint8_t>* rgba, std::vector<png_bytep>* rows, int* w, int* h,
                   bool* too_large) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // From here on, errors raised by libpng, by PngRead or by the checks below land here, where both
  // structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, src, PngRead);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kPngChunkMax);
  // Past that limit libpng only warns and still allocates for a text chunk
  // what its length claims: skip (without reading them into memory) every
  // chunk but those the pixels need.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  const png_uint_32 pw = png_get_image_width(png, info), ph = png_get_image_height(png, info);
  // The user limits bound each side; this also bounds the number of pixels. The flag lets
  // ReadStill report the size instead of a malformed file.
  if (!StillSizeOk(pw, ph)) {
    *too_large = true;
    png_error(png, "picture too large");
  }
  // Turns palettes into RGB, widens grey below 8 bits and makes tRNS an alpha channel. With the
  // steps that follow, all colour types end as four 8-bit channels.
  png_set_expand(png);
#ifdef PNG_READ_SCALE_16_TO_8_SUPPORTED
  png_set_scale_16(png);
#else
  png_set_strip_16(png);
#endif
  png_set_gray_to_rgb(png);
  // Adds opaque alpha only to pictures that have none.
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows below are spaced pw * 4 bytes apart, 400 for a width of 100; with any other row size
  // libpng would not fit that layout.
  if (png_get_rowbytes(png, info) != (size_t)pw * 4) png_error(png, "unexpected row layout");
  // The failure is carried out in a flag because a longjmp from inside the catch block would leave
  // the exception unfinished.
  bool allocated = true;
  try {
    rgba->resize((size_t)pw * ph * 4);
    rows->resize(ph);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
  // Taken after the resize, which may move the buffer.
  for (png_uint_32 y = 0; y < ph; ++y) (*rows)[y] = rgba->data() + (size_t)y * pw * 4;
  png_read_image(png, rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  *w = (int)pw;
  *h = (int)ph;
  return true;
}

}  // namespace

bool ReadStill(Input* in, const std::string& name, Planar* out, std::string* error) {
  const Kind kind = Sniff(in);
  if (kind == Kind::kPng) {
    // The preset text is what the user sees if libpng fails to start and PngError never runs.
    PngSource src{in, "cannot start the PNG decoder"};
    std::vector<uint8_t> rgba;
    std::vector<png_bytep> rows;
    int w = 0, h = 0;
    bool too_large = false;
    if (!DecodePngRgba(&src, &rgba, &rows, &w, &h, &too_large)) {
      *error = too_large ? "unsupported PNG size in " + name + " (at most " + std::to_string(kMaxSide) +
                               " a side and " + std::to_string(kMaxStillPixels >> 20) + " Mpx)"
                         : "malformed PNG " + name + ": " + src.message;
      return false;
    }
    return RgbaToPlanar(rgba.data(), w, h, out);
  }
  if (kind == Kind::kJpeg) {
    std::vector<uint8_t> bytes;
    for (;;) {
      const size_t have = bytes.size();
      // Tested before each chunk, so memory stays bounded at one chunk beyond the limit however
      // long the input is.
      if ((int64_t)have > kMaxStillBytes) {
        *error = "the JPEG " + name + " is larger than " + std::to_string(kMaxStillBytes >> 20) + " MiB";
        return false;
      }
      bytes.resize(have + kChunk);
      const size_t got = in->Read(bytes.data() + have, kChunk);
      bytes.resize(have + got);
      // A short read means the end, a stop or an error; the check after the loop tells them apart.
      if (got < kChunk) break;
    }
    if (in->stopped() || in->error()) {
      *error = in->stopped() ? "stopped" : "cannot read " + name + ": " + strerror(in->error());
      return false;
    }
    tjhandle tj = tjInitDecompress();
    if (!tj) {
      *error = "cannot start the JPEG decoder";
      return false;
    }
    int w = 0, h = 0, sub = 0, cs = 0;
    // Reads only the header, so the size can be refused before memory is taken for the pixels.
    bool ok = tjDecompressHeader3(tj, bytes.data(), (unsigned long)bytes.size(), &w, &h, &sub, &cs) == 0 && w >= 1 &&
              h >= 1;
    if (ok && !StillSizeOk(w, h)) {
      tjDestroy(tj);
      *error = "unsupported JPEG size in " + name + " (at most " + std::to_string(kMaxSide) + " a side and " +
               std::to_string(kMaxStillPixels >> 20) + " Mpx)";
      return false;
    }
    std::vector<uint8_t> rgba;
    if (ok) {
      rgba.resize((size_t)w * h * 4);
      ok = tjDecompress2(tj, bytes.data(), (unsigned long)bytes.size(), rgba.data(), w, w * 4, h, TJPF_RGBA,
                         TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(tj);
    if (!ok) {
      *error = "malformed JPEG " + name;
      return false;
    }
    return RgbaToPlanar(rgba.data(), w, h, out);
  }
  // An interrupted input may have shown too few bytes to be recognised, so this comes before any
  // message about its format.
  if (in->stopped()) {
    *error = "stopped";
    return false;
  }
  if (kind == Kind::kVideoFile) {
    *error = name + " is a video file, which vqhost does not read: it takes Y4M, e.g. from ffmpeg: ffmpeg -i " +
             (name == "standard input" ? std::string("VIDEO") : name) + " -f yuv4mpegpipe -pix_fmt yuv420p - | vqhost - ...";
    return false;
  }
  *error = name + " is neither PNG nor JPEG" + (kind == Kind::kY4m ? "" : " (nor a Y4M video)");
  return false;
}

bool ReadStill(const std::string& path, Planar* out, std::string* error) {
  Input in;
  if (!in.Open(path, error)) return false;
  return ReadStill(&in, path, out, error);
}

bool EncodePng(const Planar& p, std::vector<uint8_t>* png, std::string* error) {
  std::vector<uint8_t> rgb((size_t)p.w * p.h * 3);
  // libyuv's RAW is R,G,B in memory.
  if (libyuv::I420ToRAW(p.y.data(), p.w, p.u.data(), p.cw(), p.v.data(), p.cw(), rgb.data(), p.w * 3, p.w, p.h) != 0) {
    *error = "cannot convert the frame to RGB";
    return false;
  }
  png_image img;
  // libpng's simplified API expects the fields not set below to be zero, its opaque pointer among
  // them.
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = p.w;
  img.height = p.h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only finds the size needed; the second one writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), p.w * 3, nullptr)) {
    *error = std::string("cannot encode the PNG: ") + img.message;
    return false;
  }
  png->resize(size);
  if (!png_image_write_to_memory(&img, png->data(), &size, 0, rgb.data(), p.w * 3, nullptr)) {
    *error = std::string("cannot encode the PNG: ") + img.message;
    return false;
  }
  // The second call sets size to the bytes really written, so any surplus is cut off.
  png->resize(size);
  return true;
}

}  // namespace vqhost
