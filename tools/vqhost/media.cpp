#include "media.h"

#include <png.h>
#include <turbojpeg.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vqhost {

namespace {
constexpr size_t kChunk = 65536;
// The most libpng may allocate for one ancillary chunk (text, profiles).
constexpr png_alloc_size_t kPngChunkMax = png_alloc_size_t{4} << 20;
}  // namespace

void Planar::Resize(int w_, int h_) {
  w = w_;
  h = h_;
  y.assign((size_t)w * h, 0);
  u.assign((size_t)cw() * ch(), 128);
  v.assign((size_t)cw() * ch(), 128);
}

// ---- Input ----

Input::~Input() {
  if (owned_ && fd_ >= 0) {
#if defined(_WIN32)
    _close(fd_);
#else
    close(fd_);
#endif
  }
}

bool Input::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    Adopt(0);
    return true;
  }
#if defined(_WIN32)
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a FIFO waits here for its writer
  } while (fd < 0 && errno == EINTR && !(stop_ && *stop_));
#endif
  if (fd < 0) {
    errno_ = errno;
    if (errno_ == EINTR) stopped_ = true;
    *error = "cannot open input " + path + ": " + strerror(errno_);
    return false;
  }
  Adopt(fd);
  owned_ = true;
  return true;
}

void Input::Adopt(int fd) {
  fd_ = fd;
#if defined(_WIN32)
  _setmode(fd, _O_BINARY);
  struct _stat64 st;
  if (_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
#else
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
#endif
    regular_ = true;
    size_ = st.st_size;
  }
}

void Input::SetStop(const volatile sig_atomic_t* stop, int wake_fd) {
  stop_ = stop;
  wake_fd_ = wake_fd;
}

size_t Input::Raw(uint8_t* dst, size_t n) {
  if (fd_ < 0 || eof_ || stopped_ || errno_) return 0;
  for (;;) {
    if (stop_ && *stop_ && !regular_) {
      stopped_ = true;
      return 0;
    }
#if defined(_WIN32)
    const int r = _read(fd_, dst, n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n));
#else
    if (!regular_ && wake_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        errno_ = errno;
        return 0;
      }
      if (fds[1].revents & POLLIN) {
        stopped_ = true;
        return 0;
      }
    }
    const ssize_t r = read(fd_, dst, n);
#endif
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    errno_ = errno;
    return 0;
  }
}

size_t Input::Peek(size_t n, const uint8_t** data) {
  if (end_ - pos_ < n) {
    if (pos_ > 0) {
      memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < n) buf_.resize(n < kChunk ? kChunk : n);
    while (end_ < n) {
      const size_t got = Raw(buf_.data() + end_, buf_.size() - end_);
      if (got == 0) break;
      end_ += got;
    }
  }
  *data = buf_.data() + pos_;
  return end_ - pos_ < n ? end_ - pos_ : n;
}

size_t Input::Read(void* dst, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    if (pos_ < end_) {
      const size_t k = (end_ - pos_ < n - done) ? end_ - pos_ : n - done;
      memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
      continue;
    }
    if (n - done >= kChunk) {
      const size_t got = Raw(out + done, n - done);
      if (got == 0) break;
      done += got;
    } else {
      const uint8_t* p;
      pos_ = end_ = 0;
      if (Peek(1, &p) == 0) break;
    }
  }
  return done;
}

int Input::Get() {
  if (pos_ < end_) return buf_[pos_++];
  const uint8_t* p;
  if (Peek(1, &p) == 0) return -1;
  return buf_[pos_++];
}

Kind Sniff(Input* in) {
  const uint8_t* p;
  const size_t n = in->Peek(10, &p);
  if (n >= 10 && memcmp(p, "YUV4MPEG2", 9) == 0 && (p[9] == ' ' || p[9] == '\n')) return Kind::kY4m;
  if (n >= 8 && png_sig_cmp(p, 0, 8) == 0) return Kind::kPng;
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return Kind::kJpeg;
  return Kind::kUnknown;
}

// ---- Y4M ----

namespace {

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseSide(const std::string& s, int* out) {
  if (!AllDigits(s)) return false;
  const long v = strtol(s.c_str(), nullptr, 10);
  if (v < 1 || v > kMaxSide) return false;
  *out = (int)v;
  return true;
}

// "n:d" with decimal numbers; both positive unless zero is allowed.
bool ParseRatio(const std::string& s, bool zero_ok) {
  const size_t c = s.find(':');
  if (c == std::string::npos) return false;
  const std::string a = s.substr(0, c), b = s.substr(c + 1);
  if (!AllDigits(a) || !AllDigits(b)) return false;
  const long x = strtol(a.c_str(), nullptr, 10), y = strtol(b.c_str(), nullptr, 10);
  return zero_ok ? (x == 0) == (y == 0) : (x > 0 && y > 0);
}

bool IsI420(const std::string& c) { return c == "420jpeg" || c == "420paldv" || c == "420mpeg2" || c == "420"; }

}  // namespace

bool Y4mReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    const int c = in_->Get();
    if (c < 0) return false;
    if (c == '\n') return true;
    if (line->size() >= 4096) return false;
    line->push_back((char)c);
  }
}

int Y4mReader::Open(Input* in, std::string* error) {
  in_ = in;
  std::string line;
  if (!ReadLine(&line) || line.compare(0, 9, "YUV4MPEG2") != 0 || (line.size() > 9 && line[9] != ' ')) {
    *error = in->stopped() ? "stopped" : "not a Y4M stream (no YUV4MPEG2 header)";
    return kNotY4m;
  }
  info_.header_bytes = (int64_t)line.size() + 1;
  bool have_w = false, have_h = false;
  size_t pos = 9;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string tok = line.substr(pos, end - pos);
    pos = end;
    const std::string val = tok.substr(1);
    switch (tok[0]) {
      case 'W':
      case 'H':
        if (!ParseSide(val, tok[0] == 'W' ? &info_.w : &info_.h)) {
          *error = "bad Y4M frame size " + tok + " (sides are whole numbers from 1 to " + std::to_string(kMaxSide) +
                   ")";
          return kRefused;
        }
        (tok[0] == 'W' ? have_w : have_h) = true;
        break;
      case 'F':
        if (!ParseRatio(val, false)) {
          *error = "bad Y4M frame rate " + tok + " (want F<num>:<den>)";
          return kRefused;
        }
        info_.rate = val;
        break;
      case 'A':
        if (!ParseRatio(val, true)) {
          *error = "bad Y4M pixel aspect " + tok + " (want A<num>:<den>)";
          return kRefused;
        }
        info_.aspect = val;
        break;
      case 'C': info_.colour = val; break;
      case 'I':
        if (val != "p" && val != "?") {
          *error = "interlaced Y4M (I" + val + ") is not supported; deinterlace first (ffmpeg: -vf yadif)";
          return kRefused;
        }
        break;
      case 'X':
        if (val == "COLORRANGE=FULL") info_.range = "FULL";
        if (val == "COLORRANGE=LIMITED") info_.range = "LIMITED";
        break;
      default: break;  // unknown tags are ignored
    }
  }
  if (!have_w || !have_h) {
    *error = "bad Y4M frame size: the header gives no W or no H";
    return kRefused;
  }
  if (!IsI420(info_.colour)) {
    *error = "unsupported Y4M colour space C" + info_.colour +
             " (vqhost takes 8-bit 4:2:0; from ffmpeg, add -pix_fmt yuv420p)";
    return kRefused;
  }
  return kOk;
}

int Y4mReader::Next(Planar* out, std::string* error) {
  const std::string which = "Y4M frame " + std::to_string(frames_ + 1);
  auto broken = [&](const std::string& what) {
    if (in_->stopped())
      *error = "stopped inside " + which;
    else if (in_->error())
      *error = "cannot read " + which + ": " + strerror(in_->error());
    else
      *error = what;
    return -1;
  };
  const uint8_t* p;
  if (in_->Peek(1, &p) == 0) {
    if (in_->stopped() || in_->error()) return broken("");
    return 0;
  }
  std::string line;
  if (!ReadLine(&line)) {
    const bool cut = line.size() < 4096 && (line.size() <= 5 ? std::string("FRAME").compare(0, line.size(), line) == 0
                                                              : line.compare(0, 6, "FRAME ") == 0);
    if (cut) return broken("truncated " + which);
    return broken("malformed Y4M frame header at frame " + std::to_string(frames_ + 1));
  }
  if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' '))
    return broken("malformed Y4M frame header at frame " + std::to_string(frames_ + 1));
  out->Resize(info_.w, info_.h);
  if (in_->Read(out->y.data(), out->y.size()) != out->y.size() ||
      in_->Read(out->u.data(), out->u.size()) != out->u.size() ||
      in_->Read(out->v.data(), out->v.size()) != out->v.size())
    return broken("truncated " + which);
  ++frames_;
  return 1;
}

int64_t Y4mReader::FramesInSize(int64_t size) const {
  if (size < info_.header_bytes) return -1;
  const int64_t frame = 6 + (int64_t)info_.w * info_.h + 2 * (int64_t)((info_.w + 1) / 2) * ((info_.h + 1) / 2);
  return (size - info_.header_bytes) / frame;
}

std::string Y4mHeader(const Y4mInfo& info, bool mono) {
  std::string s = "YUV4MPEG2 W" + std::to_string(info.w) + " H" + std::to_string(info.h) + " F" + info.rate +
                  " Ip A" + info.aspect + " C" + (mono ? std::string("mono") : info.colour);
  if (!mono && !info.range.empty()) s += " XCOLORRANGE=" + info.range;
  return s + "\n";
}

bool WriteY4mHeader(FILE* f, int w, int h, const std::string& rate, const std::string& aspect, bool mono) {
  Y4mInfo info;
  info.w = w;
  info.h = h;
  info.rate = rate;
  info.aspect = aspect;
  const std::string s = Y4mHeader(info, mono);
  return fwrite(s.data(), 1, s.size(), f) == s.size();
}

bool WriteY4mFrame(FILE* f, const Planar& p) {
  return fputs("FRAME\n", f) >= 0 && fwrite(p.y.data(), 1, p.y.size(), f) == p.y.size() &&
         fwrite(p.u.data(), 1, p.u.size(), f) == p.u.size() && fwrite(p.v.data(), 1, p.v.size(), f) == p.v.size();
}

// ---- Stills ----

namespace {

bool RgbaToPlanar(const uint8_t* rgba, int w, int h, Planar* out) {
  out->Resize(w, h);
  // libyuv's ABGR is R,G,B,A in memory.
  return libyuv::ABGRToI420(rgba, w * 4, out->y.data(), w, out->u.data(), out->cw(), out->v.data(), out->cw(), w,
                            h) == 0;
}

bool StillSizeOk(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxStillPixels;
}

struct PngSource {
  Input* in;
  char message[200];
};

void PngError(png_structp png, png_const_charp msg) {
  PngSource* s = static_cast<PngSource*>(png_get_error_ptr(png));
  snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t n) {
  PngSource* s = static_cast<PngSource*>(png_get_io_ptr(png));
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
  if (!StillSizeOk(pw, ph)) {
    *too_large = true;
    png_error(png, "picture too large");
  }
  png_set_expand(png);
#ifdef PNG_READ_SCALE_16_TO_8_SUPPORTED
  png_set_scale_16(png);
#else
  png_set_strip_16(png);
#endif
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != (size_t)pw * 4) png_error(png, "unexpected row layout");
  bool allocated = true;
  try {
    rgba->resize((size_t)pw * ph * 4);
    rows->resize(ph);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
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
      if ((int64_t)have > kMaxStillBytes) {
        *error = "the JPEG " + name + " is larger than " + std::to_string(kMaxStillBytes >> 20) + " MiB";
        return false;
      }
      bytes.resize(have + kChunk);
      const size_t got = in->Read(bytes.data() + have, kChunk);
      bytes.resize(have + got);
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
  if (in->stopped()) {
    *error = "stopped";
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
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = p.w;
  img.height = p.h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), p.w * 3, nullptr)) {
    *error = std::string("cannot encode the PNG: ") + img.message;
    return false;
  }
  png->resize(size);
  if (!png_image_write_to_memory(&img, png->data(), &size, 0, rgb.data(), p.w * 3, nullptr)) {
    *error = std::string("cannot encode the PNG: ") + img.message;
    return false;
  }
  png->resize(size);
  return true;
}

}  // namespace vqhost
