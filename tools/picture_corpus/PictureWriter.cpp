/*
 * Builds PNG and JPEG files in memory, and a fixed set of small pictures made with them.
 * SeedPictures fills PngPicture values with generated samples and hands them to EncodePng, which
 * packs the rows, converts the palette and leaves the libpng calls that can fail to EncodeGuarded.
 * JPEGs take a shorter path through one TurboJPEG call in EncodeJpeg. Both encoders return an
 * empty vector on failure, and nothing reaches the disk until a caller passes the bytes to
 * WriteFile.
 */
#include "PictureWriter.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>

namespace vqpic {

// Grey and palette pictures both carry one sample per pixel, so they share the default with any
// unknown value.
int PngChannels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

namespace {

// libpng hands over its output piece by piece; the io pointer is the vector that EncodeGuarded
// registered.
void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// One row at the picture's bit depth, packed as PNG stores it.
std::vector<uint8_t> PackRow(const PngPicture& p, int y) {
  const int n = p.width * PngChannels(p.color_type);
  const uint16_t* s = p.samples.data() + static_cast<size_t>(y) * n;
  std::vector<uint8_t> row;
  if (p.bit_depth == 16) {
    for (int i = 0; i < n; ++i) {
      // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
      row.push_back(static_cast<uint8_t>(s[i] >> 8));
      row.push_back(static_cast<uint8_t>(s[i] & 0xFF));
    }
  } else if (p.bit_depth == 8) {
    for (int i = 0; i < n; ++i) row.push_back(static_cast<uint8_t>(s[i]));
  } else {
    const int per_byte = 8 / p.bit_depth;
    // Rounded up to whole bytes: 5 samples of 2 bits need (5 + 3) / 4 = 2 bytes, the spare bits
    // staying 0.
    row.assign((n + per_byte - 1) / per_byte, 0);
    for (int i = 0; i < n; ++i) {
      // The first sample takes the highest bits. At 2 bits the shifts run 6, 4, 2, 0 and then
      // start again in the next byte.
      const int shift = 8 - p.bit_depth * (i % per_byte + 1);
      // The mask keeps an oversized sample from spilling into its neighbours.
      row[i / per_byte] |= static_cast<uint8_t>((s[i] & ((1 << p.bit_depth) - 1)) << shift);
    }
  }
  return row;
}

// A libpng error jumps back to the setjmp below. The vectors are owned by the caller, so that jump
// skips no destructor; a local with a destructor must not be added here.
bool EncodeGuarded(png_structp png, png_infop info, const PngPicture& p,
                   std::vector<std::vector<uint8_t>>& rows, std::vector<png_bytep>& pointers,
                   std::vector<png_color>& palette, std::vector<uint8_t>& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, p.width, p.height, p.bit_depth, p.color_type,
               p.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    // The alpha list may be shorter than the palette; entries past its end count as opaque.
    if (!p.palette_alpha.empty()) {
      png_set_tRNS(png, info, const_cast<png_bytep>(p.palette_alpha.data()),
                   static_cast<int>(p.palette_alpha.size()), nullptr);
    }
  } else if (p.has_trns_color) {
    png_color_16 c{};
    c.gray = p.trns_gray;
    c.red = p.trns_rgb[0];
    c.green = p.trns_rgb[1];
    c.blue = p.trns_rgb[2];
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  // The header, palette and transparency must be set before this call, which writes them ahead of
  // the pixels.
  png_write_info(png, info);
  // Takes the whole picture at once, so libpng runs the interlace passes itself.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const PngPicture& p) {
  std::vector<uint8_t> out;
  const size_t n = static_cast<size_t>(p.width) * p.height * PngChannels(p.color_type);
  // PackRow indexes samples without checks, so their count must match the dimensions exactly.
  if (p.width <= 0 || p.height <= 0 || p.samples.size() != n) return out;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_bytep> pointers;
  for (int y = 0; y < p.height; ++y) rows.push_back(PackRow(p, y));
  // These point into the buffers of rows, which must stay unchanged until encoding ends.
  for (auto& r : rows) pointers.push_back(r.data());
  std::vector<png_color> palette;
  // An incomplete last entry is dropped: 7 bytes give 2 colours.
  for (size_t i = 0; i + 2 < p.palette.size(); i += 3) {
    palette.push_back(png_color{p.palette[i], p.palette[i + 1], p.palette[i + 2]});
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && EncodeGuarded(png, info, p, rows, pointers, palette, out);
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  // Bytes appended before an error would be a truncated PNG, so they are discarded.
  if (!ok) out.clear();
  return out;
}

std::vector<uint8_t> EncodeJpeg(const uint8_t* pixels, int width, int height, bool gray,
                                int subsampling, int quality, bool progressive) {
  std::vector<uint8_t> out;
  tjhandle tj = tjInitCompress();
  if (!tj) return out;
  // A null buffer makes TurboJPEG allocate one, which is why it is released with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int format = gray ? TJPF_GRAY : TJPF_RGB;
  const int flags = TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0);
  if (tjCompress2(tj, pixels, width, 0, height, format, &jpeg, &size,
                  gray ? TJSAMP_GRAY : subsampling, quality, flags) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector still creates an empty file.
  const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close runs even after a failed write, and its result counts because buffered bytes may
  // only go out then.
  return fclose(f) == 0 && ok;
}

namespace {

// Deterministic sample values.
uint16_t Sample(uint32_t& state, int bit_depth) {
  // A linear congruential step that wraps modulo 2^32; the low 8 bits, which repeat soonest, are
  // shifted away below.
  state = state * 1664525u + 1013904223u;
  return static_cast<uint16_t>((state >> 8) & ((1u << bit_depth) - 1u));
}

// The seed is taken by value, so equal arguments give equal pictures.
PngPicture Filled(int w, int h, int color_type, int bit_depth, uint32_t seed) {
  PngPicture p;
  p.width = w;
  p.height = h;
  p.color_type = color_type;
  p.bit_depth = bit_depth;
  p.samples.resize(static_cast<size_t>(w) * h * PngChannels(color_type));
  for (auto& s : p.samples) s = Sample(seed, bit_depth);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    // One entry for each possible index, so no sample points outside the palette. The casts wrap:
    // entry 7 is 3, 178, 4.
    const int entries = 1 << bit_depth;
    for (int i = 0; i < entries; ++i) {
      p.palette.push_back(static_cast<uint8_t>(i * 37));
      p.palette.push_back(static_cast<uint8_t>(255 - i * 11));
      p.palette.push_back(static_cast<uint8_t>(i * 73 + 5));
    }
  }
  return p;
}

}  // namespace

std::vector<NamedBytes> SeedPictures() {
  std::vector<NamedBytes> seeds;
  struct Kind {
    const char* name;
    int color_type;
    std::vector<int> depths;
  };
  const Kind kinds[] = {
      {"gray", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
      {"rgb", PNG_COLOR_TYPE_RGB, {8, 16}},
      {"palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
      {"grayalpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
  };
  uint32_t seed = 1;
  for (const Kind& k : kinds) {
    for (int depth : k.depths) {
      // Variant 0 is plain, 1 adds transparency and 2 is interlaced. At 9x7 every Adam7 pass holds
      // pixels, while 5x3 would leave the pass that starts at row 4 empty.
      for (int variant = 0; variant < 3; ++variant) {
        PngPicture p = Filled(variant == 2 ? 9 : 5, variant == 2 ? 7 : 3, k.color_type, depth, seed++);
        std::string name = "png_" + std::string(k.name) + std::to_string(depth);
        if (variant == 1) {
          // With transparency where the type allows a tRNS chunk.
          if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
            // Two alphas are the most that a 1-bit palette can take.
            p.palette_alpha = {0, 128};
          } else if (k.color_type == PNG_COLOR_TYPE_GRAY || k.color_type == PNG_COLOR_TYPE_RGB) {
            p.has_trns_color = true;
            // Taken from the first pixel, so at least one pixel matches the transparent colour.
            p.trns_gray = p.samples[0];
            for (int c = 0; c < 3; ++c) p.trns_rgb[c] = p.samples[c % p.samples.size()];
          } else {
            // Types with their own alpha channel cannot carry tRNS.
            continue;
          }
          name += "_trns";
        }
        if (variant == 2) {
          p.interlace = true;
          name += "_interlaced";
        }
        seeds.push_back({name + ".png", EncodePng(p)});
      }
    }
  }
  // JPEGs: baseline in each subsampling and grey, progressive, odd sizes.
  struct Jpeg {
    const char* name;
    int w, h;
    bool gray;
    int subsampling;
    bool progressive;
  };
  // A size such as 13x7 under 4:2:0 ends inside a 16x16 block group, so partial edges occur too.
  const Jpeg jpegs[] = {
      {"jpeg_baseline_444", 16, 16, false, TJSAMP_444, false},
      {"jpeg_baseline_422", 16, 8, false, TJSAMP_422, false},
      {"jpeg_baseline_420", 13, 7, false, TJSAMP_420, false},
      {"jpeg_baseline_gray", 9, 9, true, TJSAMP_GRAY, false},
      {"jpeg_progressive_420", 16, 16, false, TJSAMP_420, true},
      {"jpeg_progressive_444", 11, 5, false, TJSAMP_444, true},
      {"jpeg_progressive_gray", 8, 8, true, TJSAMP_GRAY, true},
  };
  for (const Jpeg& j : jpegs) {
    const int channels = j.gray ? 1 : 3;
    std::vector<uint8_t> pixels(static_cast<size_t>(j.w) * j.h * channels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 29 + (i / 7) * 3);
    seeds.push_back({std::string(j.name) + ".jpg",
                     EncodeJpeg(pixels.data(), j.w, j.h, j.gray, j.subsampling, 80, j.progressive)});
  }
  return seeds;
}

}  // namespace vqpic
