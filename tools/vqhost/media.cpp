#include "media.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"

namespace vqhost {

namespace {
constexpr int kMaxSide = 16384;
}

void Planar::Resize(int w_, int h_) {
  w = w_;
  h = h_;
  y.assign((size_t)w * h, 0);
  u.assign((size_t)cw() * ch(), 128);
  v.assign((size_t)cw() * ch(), 128);
}

bool Y4mReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    int c = fgetc(f_);
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (line->size() > 4096) return false;
    line->push_back((char)c);
  }
}

bool Y4mReader::Open(FILE* f, std::string* error) {
  f_ = f;
  std::string line;
  if (!ReadLine(&line) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
    *error = "not a Y4M stream (no YUV4MPEG2 header)";
    return false;
  }
  std::string colour = "420jpeg";
  size_t pos = 10;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string tok = line.substr(pos, end - pos);
    pos = end + 1;
    if (tok.empty()) continue;
    const std::string val = tok.substr(1);
    switch (tok[0]) {
      case 'W': w_ = atoi(val.c_str()); break;
      case 'H': h_ = atoi(val.c_str()); break;
      case 'F': rate_ = val; break;
      case 'A': aspect_ = val; break;
      case 'C': colour = val; break;
      case 'I':
        if (val != "p" && val != "?") {
          *error = "interlaced Y4M (I" + val + ") is not supported; deinterlace first";
          return false;
        }
        break;
      default: break;  // X and unknown tags are ignored
    }
  }
  if (colour != "420jpeg" && colour != "420paldv" && colour != "420mpeg2" && colour != "420") {
    *error = "unsupported Y4M colour space C" + colour + " (only 8-bit 4:2:0)";
    return false;
  }
  if (w_ < 1 || h_ < 1 || w_ > kMaxSide || h_ > kMaxSide) {
    *error = "bad Y4M frame size " + std::to_string(w_) + "x" + std::to_string(h_);
    return false;
  }
  return true;
}

int Y4mReader::Next(Planar* out, std::string* error) {
  std::string line;
  int c = fgetc(f_);
  if (c == EOF) return 0;
  ungetc(c, f_);
  if (!ReadLine(&line) || line.compare(0, 5, "FRAME") != 0) {
    *error = "malformed Y4M frame header at frame " + std::to_string(frames_ + 1);
    return -1;
  }
  out->Resize(w_, h_);
  if (fread(out->y.data(), 1, out->y.size(), f_) != out->y.size() ||
      fread(out->u.data(), 1, out->u.size(), f_) != out->u.size() ||
      fread(out->v.data(), 1, out->v.size(), f_) != out->v.size()) {
    *error = "truncated Y4M frame " + std::to_string(frames_ + 1);
    return -1;
  }
  ++frames_;
  return 1;
}

bool WriteY4mHeader(FILE* f, int w, int h, const std::string& rate, const std::string& aspect, bool mono) {
  return fprintf(f, "YUV4MPEG2 W%d H%d F%s Ip A%s C%s\n", w, h, rate.c_str(), aspect.c_str(),
                 mono ? "mono" : "420jpeg") > 0;
}

bool WriteY4mFrame(FILE* f, const Planar& p) {
  return fputs("FRAME\n", f) >= 0 && fwrite(p.y.data(), 1, p.y.size(), f) == p.y.size() &&
         fwrite(p.u.data(), 1, p.u.size(), f) == p.u.size() && fwrite(p.v.data(), 1, p.v.size(), f) == p.v.size();
}

bool WriteY4mMono(FILE* f, const uint8_t* data, int w, int h) {
  const size_t n = (size_t)w * h;
  return fputs("FRAME\n", f) >= 0 && fwrite(data, 1, n, f) == n;
}

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool RgbaToPlanar(const uint8_t* rgba, int w, int h, Planar* out) {
  out->Resize(w, h);
  // libyuv's ABGR is R,G,B,A in memory.
  return libyuv::ABGRToI420(rgba, w * 4, out->y.data(), w, out->u.data(), out->cw(), out->v.data(), out->cw(), w,
                            h) == 0;
}

}  // namespace

bool ReadStill(const std::string& path, Planar* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) {
    *error = "cannot read " + path;
    return false;
  }
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
      *error = "malformed PNG " + path + ": " + img.message;
      return false;
    }
    if ((int)img.width < 1 || (int)img.height < 1 || img.width > (unsigned)kMaxSide || img.height > (unsigned)kMaxSide) {
      png_image_free(&img);
      *error = "unsupported PNG size in " + path;
      return false;
    }
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
      *error = "malformed PNG " + path + ": " + img.message;
      png_image_free(&img);
      return false;
    }
    return RgbaToPlanar(rgba.data(), (int)img.width, (int)img.height, out);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    tjhandle tj = tjInitDecompress();
    if (!tj) {
      *error = "cannot start the JPEG decoder";
      return false;
    }
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, bytes.data(), (unsigned long)bytes.size(), &w, &h, &sub, &cs) == 0 && w >= 1 &&
              h >= 1 && w <= kMaxSide && h <= kMaxSide;
    std::vector<uint8_t> rgba;
    if (ok) {
      rgba.resize((size_t)w * h * 4);
      ok = tjDecompress2(tj, bytes.data(), (unsigned long)bytes.size(), rgba.data(), w, w * 4, h, TJPF_RGBA,
                         TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(tj);
    if (!ok) {
      *error = "malformed JPEG " + path;
      return false;
    }
    return RgbaToPlanar(rgba.data(), w, h, out);
  }
  *error = path + " is neither PNG nor JPEG";
  return false;
}

bool WritePng(const std::string& path, const Planar& p, std::string* error) {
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
  if (!png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), p.w * 3, nullptr)) {
    *error = "cannot write " + path + ": " + img.message;
    return false;
  }
  return true;
}

}  // namespace vqhost
