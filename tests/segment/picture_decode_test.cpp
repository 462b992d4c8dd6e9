// PNG and JPEG decoding into B,G,R,x: pictures of every kind written by
// libpng and TurboJPEG in the test, checked against values computed from the
// source samples; broken, changed and oversized files fail with nothing left
// open.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include <chrono>
#include <future>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#endif

#include "PictureWriter.h"
#include "modules/segment/JpegDecoding.h"
#include "modules/segment/PictureFile.h"
#include "modules/segment/PngProcessing.h"
#include "segment_test_util.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;
using vqpic::PngPicture;

// Compositing over white as the decoder documents it.
int OverWhite(int c, int alpha) {
  // The float and double steps matter because the sum is truncated and the tests compare exactly:
  // a sum just under a whole number comes out one lower. Value 30 at alpha 128 gives about 15.06 +
  // 127 = 142.06, so 142. Alpha 0 gives 255 for any value, and alpha 255 gives the value back.
  const float a = static_cast<float>(alpha / 255.0);
  const double k = (1.0 - a) * 255.0;
  return static_cast<int>(static_cast<double>(static_cast<float>(c) * a) + k);
}

// One expected pixel at 8 bits per channel, before any blending. The flag belongs to the picture
// and not the pixel: an opaque pixel of a picture with alpha is blended too.
struct Rgba {
  int r, g, b, a;
  bool alpha_channel;  // the decoded picture carries alpha
};

int To8(int v, int depth) {
  if (depth == 16) return v >> 8;  // strip 16 keeps the high byte
  if (depth == 8) return v;
  // Depths 1, 2 and 4 divide evenly, as 255 is a multiple of 1, 3 and 15. At depth 2 the values 0
  // to 3 become 0, 85, 170 and 255.
  return v * 255 / ((1 << depth) - 1);  // low-depth grey scaled up
}

// The picture's pixel (x, y) as libpng's expand and strip-16 make it.
Rgba SourcePixel(const PngPicture& p, int x, int y) {
  const int ch = vqpic::PngChannels(p.color_type);
  // The samples are one 16-bit entry per channel at any depth, with rows directly after one
  // another, so no bit unpacking is needed here.
  const uint16_t* s = p.samples.data() + (static_cast<size_t>(y) * p.width + x) * ch;
  const int d = p.bit_depth;
  switch (p.color_type) {
    case PNG_COLOR_TYPE_GRAY: {
      const int g = To8(s[0], d);
      const bool t = p.has_trns_color;
      // The transparent grey is compared with the raw sample, not with the scaled one: two 16-bit
      // greys may share a high byte and still differ.
      return {g, g, g, t && s[0] == p.trns_gray ? 0 : 255, t};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
      const int g = To8(s[0], d);
      return {g, g, g, To8(s[1], d), true};
    }
    case PNG_COLOR_TYPE_RGB: {
      const bool t = p.has_trns_color;
      // All three raw channels have to match for the pixel to be clear; a partial match stays
      // opaque.
      const bool clear = t && s[0] == p.trns_rgb[0] && s[1] == p.trns_rgb[1] && s[2] == p.trns_rgb[2];
      return {To8(s[0], d), To8(s[1], d), To8(s[2], d), clear ? 0 : 255, t};
    }
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return {To8(s[0], d), To8(s[1], d), To8(s[2], d), To8(s[3], d), true};
    default: {
      const int i = s[0];
      const bool t = !p.palette_alpha.empty();
      // The alpha table may be shorter than the palette, and entries behind its end are opaque.
      const int a = i < static_cast<int>(p.palette_alpha.size()) ? p.palette_alpha[i] : 255;
      return {p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2], a, t};
    }
  }
}

// Builds a picture with random samples that are valid for the depth. The caller adds transparency
// or interlacing afterwards.
PngPicture RandomPicture(int w, int h, int color_type, int depth, uint32_t seed) {
  PngPicture p;
  p.width = w;
  p.height = h;
  p.color_type = color_type;
  p.bit_depth = depth;
  p.samples.resize(static_cast<size_t>(w) * h * vqpic::PngChannels(color_type));
  // A palette picture gets the full number of entries its depth can address, 4 at depth 2. A count
  // of 0 marks the other kinds and skips the palette loop.
  const int entries = color_type == PNG_COLOR_TYPE_PALETTE ? (1 << depth) : 0;
  for (auto& s : p.samples) {
    const uint32_t r = vqtest::NextRandom(seed);
    // The modulus keeps a palette index inside the palette. Other samples are masked to the depth,
    // for example r & 15 at depth 4.
    s = static_cast<uint16_t>(entries ? r % entries : r & ((1u << depth) - 1u));
  }
  for (int i = 0; i < entries; ++i) {
    for (int c = 0; c < 3; ++c) p.palette.push_back(static_cast<uint8_t>(vqtest::NextRandom(seed)));
  }
  return p;
}

// Gives each test a temporary folder and compares the number of open file descriptors before and
// after, so a probe or decoder that returns early without closing its file fails the test.
class PictureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Counted once the folder exists and compared in TearDown, before the folder member is
    // destroyed, so the folder's own work stays out of the difference.
    fds_ = vqtest::OpenFdCount();
  }
  void TearDown() override { EXPECT_EQ(vqtest::OpenFdCount(), fds_) << "a file was left open"; }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Tests write the same
  // name repeatedly and count on the new bytes replacing the old ones.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(vqpic::WriteFile(path, bytes));
    return path;
  }
  vqtest::TempDir dir_;
  int fds_ = 0;
};

struct PngCase {
  // Serves as the test name and as the file name, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  int color_type, depth;
  enum Trns { kNone, kTrns } trns;
  bool interlace;
  int w, h;
};

// Test listings name the picture kind (the default printer dumps its bytes).
void PrintTo(const PngCase& c, std::ostream* os) {
  *os << "colour type " << c.color_type << ", depth " << c.depth << (c.trns == PngCase::kTrns ? ", tRNS" : "")
      << (c.interlace ? ", interlaced" : "") << ", " << c.w << "x" << c.h;
}

// PictureFiles already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class PngDecode : public PictureFiles, public ::testing::WithParamInterface<PngCase> {};

TEST_P(PngDecode, PixelsComputedFromTheSource) {
  const PngCase c = GetParam();
  // The seed depends only on the width and the depth, so a failing case gives the same picture on
  // the next run.
  PngPicture p = RandomPicture(c.w, c.h, c.color_type, c.depth, 1000u + c.w * 7u + c.depth);
  p.interlace = c.interlace;
  if (c.trns == PngCase::kTrns) {
    if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
      // At most 40 entries get an alpha, so with 256 entries the rest must decode as opaque. The
      // values wrap at 256: entry 5 gets 265 - 256 = 9.
      for (int i = 0; i < (1 << c.depth) && i < 40; ++i) p.palette_alpha.push_back(static_cast<uint8_t>(i * 53));
      p.palette_alpha[0] = 0;  // entry 0 fully transparent, and used
      p.samples[0] = 0;
    } else {
      // The clear colour is taken from the first pixel, so at least that one pixel is transparent.
      p.has_trns_color = true;
      p.trns_gray = p.samples[0];
      for (int k = 0; k < 3; ++k) p.trns_rgb[k] = p.samples[k];
    }
  }
  const std::string path = Write(std::string(c.name) + ".png", vqpic::EncodePng(p));

  int w = 0, h = 0;
  // A start value that is neither 0 nor 1 shows whether the probe wrote the flag at all.
  char has_alpha = 7;
  ASSERT_EQ(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &has_alpha), 0);
  EXPECT_EQ(w, c.w);
  EXPECT_EQ(h, c.h);
  // The probe reports alpha only for the two true-colour types. For grey and palette pictures,
  // even those with transparency, the caller's value stays, so it has to be set before the call.
  const char want_alpha = c.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 1
                          : c.color_type == PNG_COLOR_TYPE_RGB     ? 0
                                                                   : 7;  // left unchanged
  EXPECT_EQ(has_alpha, want_alpha);

  // The decoder gets four bytes per pixel, and the fourth is expected to hold 255 at the end, so
  // the buffer is filled with 255 beforehand.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  ASSERT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), w, h), 0);
  int transparent = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba s = SourcePixel(p, x, y);
      const uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
      int b = s.b, g = s.g, r = s.r;
      // Without alpha the source values must come out unchanged, only in the order B, G, R.
      if (s.alpha_channel) {
        b = OverWhite(s.b, s.a);
        g = OverWhite(s.g, s.a);
        r = OverWhite(s.r, s.a);
        transparent += s.a == 0;
        if (s.a == 0) {
          // A clear pixel has to be plain white, whatever colour the file stores beneath it.
          ASSERT_TRUE(b == 255 && g == 255 && r == 255);
        }
      }
      ASSERT_EQ(o[0], b) << "B at " << x << "," << y;
      ASSERT_EQ(o[1], g) << "G at " << x << "," << y;
      ASSERT_EQ(o[2], r) << "R at " << x << "," << y;
      ASSERT_EQ(o[3], 255) << "the fourth byte keeps the prefill";
    }
  }
  // Without this check a transparency case could pass with no transparent pixel in it.
  if (c.trns == PngCase::kTrns) {
    EXPECT_GT(transparent, 0) << "the case shows no transparent pixel";
  }
}

// The narrow depths use widths that end inside a byte: 13 one-bit pixels fill one byte and 5 bits
// of the next, so the unpacking of a partial last byte is covered. The lambda turns each case's
// name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngDecode,
    ::testing::Values(PngCase{"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, PngCase::kNone, false, 37, 11},
                      PngCase{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, PngCase::kNone, false, 9, 5},
                      PngCase{"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, PngCase::kNone, true, 19, 13},
                      PngCase{"rgb8", PNG_COLOR_TYPE_RGB, 8, PngCase::kNone, false, 16, 7},
                      PngCase{"rgb16", PNG_COLOR_TYPE_RGB, 16, PngCase::kNone, false, 6, 6},
                      PngCase{"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, PngCase::kTrns, false, 3, 2},
                      PngCase{"gray1", PNG_COLOR_TYPE_GRAY, 1, PngCase::kNone, false, 13, 3},
                      PngCase{"gray2", PNG_COLOR_TYPE_GRAY, 2, PngCase::kNone, false, 13, 3},
                      PngCase{"gray4", PNG_COLOR_TYPE_GRAY, 4, PngCase::kNone, false, 13, 3},
                      PngCase{"gray8", PNG_COLOR_TYPE_GRAY, 8, PngCase::kNone, false, 20, 4},
                      PngCase{"gray16", PNG_COLOR_TYPE_GRAY, 16, PngCase::kNone, false, 20, 4},
                      PngCase{"gray4_trns", PNG_COLOR_TYPE_GRAY, 4, PngCase::kTrns, false, 10, 10},
                      PngCase{"gray8_trns", PNG_COLOR_TYPE_GRAY, 8, PngCase::kTrns, false, 4, 4},
                      PngCase{"grayalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PngCase::kNone, false, 31, 9},
                      PngCase{"grayalpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, PngCase::kNone, false, 8, 8},
                      PngCase{"palette1", PNG_COLOR_TYPE_PALETTE, 1, PngCase::kNone, false, 17, 2},
                      PngCase{"palette2", PNG_COLOR_TYPE_PALETTE, 2, PngCase::kNone, false, 9, 3},
                      PngCase{"palette4", PNG_COLOR_TYPE_PALETTE, 4, PngCase::kNone, false, 9, 3},
                      PngCase{"palette8", PNG_COLOR_TYPE_PALETTE, 8, PngCase::kNone, false, 25, 25},
                      PngCase{"palette2_trns", PNG_COLOR_TYPE_PALETTE, 2, PngCase::kTrns, false, 12, 5},
                      PngCase{"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, PngCase::kTrns, false, 25, 25}),
    [](const ::testing::TestParamInfo<PngCase>& info) { return info.param.name; });

TEST_F(PictureFiles, WorkedRgbaPixelAndInfoLine) {
  PngPicture p;
  p.width = 2;
  p.height = 1;
  p.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  // Two pixels with the same colour, one at alpha 128 and one at alpha 0. Red 10 becomes 132,
  // green 20 becomes 137 and blue 30 becomes 142, stored in reverse order; the second pixel turns
  // white.
  p.samples = {10, 20, 30, 128, 10, 20, 30, 0};
  const std::string path = Write("worked.png", vqpic::EncodePng(p));
  std::vector<uint8_t> out(8, 255);
  testing::internal::CaptureStdout();
  ASSERT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), 2, 1), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, (std::vector<uint8_t>{142, 137, 132, 255, 255, 255, 255, 255}));
  EXPECT_NE(text.find("[PngProcessing::GetPngData] libpng version:1.6.32\n"), std::string::npos) << text;
  // The line is matched to the letter, including the colon that only the width has.
  EXPECT_NE(text.find("[PngProcessing::GetPngData] width:2 height1 bit_depth8 channels4 color_type6\n"),
            std::string::npos)
      << text;
  // Only the start of the timing line is matched, because the time differs from run to run.
  EXPECT_NE(text.find("[PngProcessing::GetPngData] cost_time: "), std::string::npos) << text;
}

TEST_F(PictureFiles, InfoLineOfAnRgbPicture) {
  PngPicture p = RandomPicture(640, 480, PNG_COLOR_TYPE_RGB, 8, 5);
  const std::string path = Write("vga.png", vqpic::EncodePng(p));
  int w = 0, h = 0;
  // Starts at 1 so that the 0 expected for an RGB picture must have been written by the probe.
  char alpha = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha), 0);
  std::vector<uint8_t> out(640 * 480 * 4, 255);
  ASSERT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), w, h), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(alpha, 0);
  // A reverse search limited to position 0 asks whether the output begins with this text, so the
  // probe may print nothing before its timing line.
  EXPECT_EQ(text.rfind("[PngProcessing::GetPngInfo] cost_time: ", 0), 0u) << text;
  EXPECT_NE(text.find("width:640 height480 bit_depth8 channels3 color_type2\n"), std::string::npos) << text;
}

// JPEGs: lossy, so the decoded pixels are held to the source within the
// coder's error on a smooth picture.
struct JpegCase {
  // Used for the test name and for the names of the files the two tests write, so it follows the
  // same naming rule as for the PNG cases.
  const char* name;
  int w, h;
  bool gray;
  int subsampling;
  bool progressive;
};

void PrintTo(const JpegCase& c, std::ostream* os) {
  *os << (c.progressive ? "progressive" : "baseline") << (c.gray ? " grey" : "") << ", subsampling " << c.subsampling
      << ", " << c.w << "x" << c.h;
}

class JpegDecode : public PictureFiles, public ::testing::WithParamInterface<JpegCase> {};

// Builds gradients that stay between 40 and 189, away from 0 and 255 where clipping would hide
// errors, and changing slowly enough for shared chroma samples to do little harm.
TEST_P(JpegDecode, PixelsCloseToTheSource) {
  const JpegCase c = GetParam();
  const int channels = c.gray ? 1 : 3;
  std::vector<uint8_t> src(static_cast<size_t>(c.w) * c.h * channels);
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x)
      for (int k = 0; k < channels; ++k)
        src[(static_cast<size_t>(y) * c.w + x) * channels + k] =
            static_cast<uint8_t>(40 + (k == 0 ? x * 150 / c.w : k == 1 ? y * 150 / c.h : (x + y) * 60 / (c.w + c.h)));
  const std::string path =
      Write(std::string(c.name) + ".jpg",
            vqpic::EncodeJpeg(src.data(), c.w, c.h, c.gray, c.subsampling, 95, c.progressive));
  // A start value of -1 cannot be mistaken for a size, so the probe must have stored both sides.
  int w = -1, h = -1;
  ASSERT_EQ(ReadJpegInfo(path.c_str(), &w, &h), 0);
  ASSERT_EQ(w, c.w);
  ASSERT_EQ(h, c.h);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  ASSERT_EQ(DecodeJpegFile(path.c_str(), out.data(), w, h), 0);
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const uint8_t* o = &out[i * 4];
    const uint8_t* s = &src[i * channels];
    // The source is R, G, B and the output B, G, R, so the order is reversed here. A grey sample
    // is expected in all three channels.
    const int want[3] = {c.gray ? s[0] : s[2], c.gray ? s[0] : s[1], s[0]};  // B, G, R
    for (int k = 0; k < 3; ++k) {
      const int d = std::abs(o[k] - want[k]);
      sum += d;
      worst = std::max(worst, d);
    }
    ASSERT_EQ(o[3], 255);
  }
  // The two limits catch different faults. A shift of 2 on every pixel passes the limit of 8 but
  // not the mean of 1.5, while a single bad pixel hardly moves the mean.
  EXPECT_LT(sum / (3.0 * w * h), 1.5) << "mean error";
  EXPECT_LE(worst, 8) << "largest error";
}

// TurboJPEG's own decode of the file with the decoder's flags: full size,
// B,G,R,x, accurate integer inverse DCT.
std::vector<uint8_t> TurboJpegDecode(const std::vector<uint8_t>& jpeg, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  tjhandle handle = tjInitDecompress();
  EXPECT_NE(handle, nullptr);
  // EXPECT does not leave the function, so a missing handle has to be caught here before it is
  // used.
  if (!handle) return out;
  // A pitch of 0 tells TurboJPEG that rows follow each other without gaps, w * 4 bytes each, which
  // is the layout the output is compared in.
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.data(), w, 0, h,
                          TJPF_BGRX, TJFLAG_ACCURATEDCT),
            0)
      << tjGetErrorStr2(handle);
  tjDestroy(handle);
  return out;
}

// A textured picture (every DCT coefficient in use, so that another inverse
// DCT or another upsampling changes pixels) decodes to exactly the pixels
// TurboJPEG gives with the same flags.
TEST_P(JpegDecode, PixelsEqualTurboJpegsAccurateDecode) {
  const JpegCase c = GetParam();
  const int channels = c.gray ? 1 : 3;
  std::vector<uint8_t> src(static_cast<size_t>(c.w) * c.h * channels);
  uint32_t seed = 77;
  // The sum is at most 199 + 55 = 254, so the cast to a byte loses nothing.
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<uint8_t>((i * 7) % 200 + vqtest::NextRandom(seed) % 56);
  const std::vector<uint8_t> jpeg = vqpic::EncodeJpeg(src.data(), c.w, c.h, c.gray, c.subsampling, 90, c.progressive);
  const std::string path = Write(std::string(c.name) + "_textured.jpg", jpeg);
  // This buffer starts at 0 and the reference at 255, so equal fourth bytes cannot come from both
  // decoders leaving the prefill alone.
  std::vector<uint8_t> out(static_cast<size_t>(c.w) * c.h * 4, 0);
  ASSERT_EQ(DecodeJpegFile(path.c_str(), out.data(), c.w, c.h), 0);
  const std::vector<uint8_t> want = TurboJpegDecode(jpeg, c.w, c.h);
  // Counting the differences instead of stopping at the first shows whether a failure touches a
  // few pixels or the whole picture.
  size_t differing = 0;
  for (size_t i = 0; i < out.size(); ++i) differing += out[i] != want[i];
  EXPECT_EQ(differing, 0u) << "of " << out.size() << " bytes";
}

// Sizes such as 61x37 and 33x17 are no multiple of the 8-pixel JPEG block, so the coder pads the
// last blocks and the decoder has to drop that padding.
INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegDecode,
    ::testing::Values(JpegCase{"baseline444", 64, 48, false, TJSAMP_444, false},
                      JpegCase{"baseline420_odd", 61, 37, false, TJSAMP_420, false},
                      JpegCase{"baseline422", 40, 24, false, TJSAMP_422, false},
                      JpegCase{"baseline_gray", 33, 17, true, TJSAMP_GRAY, false},
                      JpegCase{"progressive420", 64, 64, false, TJSAMP_420, true},
                      JpegCase{"progressive_gray", 21, 13, true, TJSAMP_GRAY, true}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return info.param.name; });

TEST_F(PictureFiles, JpegChannelOrderIsBgrx) {
  const int w = 16, h = 16;
  std::vector<uint8_t> red(w * h * 3);
  // Three clearly different channel values make any swapped order visible, far beyond the
  // tolerance of 3 that allows for coding loss.
  for (int i = 0; i < w * h; ++i) red[3 * i] = 250, red[3 * i + 1] = 10, red[3 * i + 2] = 60;
  const std::string path = Write("red.jpg", vqpic::EncodeJpeg(red.data(), w, h, false, TJSAMP_444, 100, false));
  std::vector<uint8_t> out(w * h * 4, 0);
  ASSERT_EQ(DecodeJpegFile(path.c_str(), out.data(), w, h), 0);
  EXPECT_NEAR(out[0], 60, 3);
  EXPECT_NEAR(out[1], 10, 3);
  EXPECT_NEAR(out[2], 250, 3);
}

// One PNG chunk: length, type, data, CRC. The length written is the data's
// unless another is claimed; a claimed length adds no CRC (the file then
// ends inside the chunk).
std::vector<uint8_t> PngChunk(const char* type, const std::vector<uint8_t>& data, int64_t claimed = -1) {
  std::vector<uint8_t> b;
  // The claimed length replaces the true one in the header only; the data written stays as it was
  // passed.
  const uint32_t n = static_cast<uint32_t>(claimed < 0 ? data.size() : claimed);
  // Numbers in a PNG are stored with the high byte first: a length of 13 becomes 0, 0, 0, 13.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
  // Type and data are gathered together because the checksum covers both, but not the length.
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  b.insert(b.end(), body.begin(), body.end());
  if (claimed >= 0) return b;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
  return b;
}

// A PNG with `chunk` inserted right after its IHDR chunk.
std::vector<uint8_t> WithChunkAfterHeader(std::vector<uint8_t> png, const std::vector<uint8_t>& chunk) {
  // The picture is taken by value, so the caller's bytes stay as they are. The 25 bytes are length
  // 4, type 4, data 13 and CRC 4. A second insertion lands in front of the first.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature 8 + IHDR 25
  return png;
}

// The peak resident memory of this process so far, in kB (0 where unknown).
long PeakResidentKb() {
#ifdef _WIN32
  // Windows reports the peak in bytes, so it is divided down to the kB that the other branch reads
  // directly.
  PROCESS_MEMORY_COUNTERS pmc;
  return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? (long)(pmc.PeakWorkingSetSize / 1024) : 0;
#else
  long kb = 0;
  // The peak does not fall when memory is freed, so two readings around a call show whether the
  // call pushed it higher. The file is closed again, or the fixture's descriptor count would be
  // off.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
  }
  return kb;
#endif
}

// A PNG header declaring any size (no picture data).
std::vector<uint8_t> PngHeaderOnly(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> c = PngChunk(type, data);
    b.insert(b.end(), c.begin(), c.end());
  };
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  // After the two 4-byte sides come depth 8, colour type 2 for RGB, and zeros for compression,
  // filter and interlace: 13 bytes in all. The header is valid, so only the size can be a reason
  // to refuse it.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C});  // the header probe stops at the first IDAT
  chunk("IEND", {});
  return b;
}

// A JPEG whose frame header is made to declare another size.
std::vector<uint8_t> JpegWithSize(std::vector<uint8_t> jpeg, int w, int h) {
  // Starts behind the 2-byte start marker and looks for the first baseline (C0) or progressive
  // (C2) frame header. The bound keeps the last byte written, i + 8, inside the file.
  for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // Behind the marker come two length bytes and one for the precision, then the height and
      // only then the width, each with the high byte first. Sides above 65535 do not fit.
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      break;
    }
  }
  return jpeg;
}

std::vector<uint8_t> SmallJpeg(int w, int h, bool progressive = false) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  // The values wrap at 256, which gives some texture, so that the coded file has real picture data
  // to cut.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  return vqpic::EncodeJpeg(px.data(), w, h, false, TJSAMP_420, 90, progressive);
}

// Every probe and decoder on one file must fail.
void ExpectAllFail(const std::string& path, int w, int h, const std::string& what) {
  int pw = 0, ph = 0;
  char alpha = 0;
  EXPECT_EQ(PngProcessing::GetPngInfo(path.c_str(), &pw, &ph, &alpha), -1) << what;
  EXPECT_EQ(ReadJpegInfo(path.c_str(), &pw, &ph), -1) << what;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 255);
  EXPECT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), w, h), -1) << what;
  EXPECT_EQ(DecodeJpegFile(path.c_str(), out.data(), w, h), -1) << what;
}

TEST_F(PictureFiles, EmptyMissingAndWrongSignatureFail) {
  // Covers what may sit at a path instead of a picture: no bytes, no file, a folder, a PNG with
  // one signature byte changed, and text longer than any signature.
  ExpectAllFail(Write("empty", {}), 4, 4, "empty file");
  ExpectAllFail(dir_.File("missing.png"), 4, 4, "missing file");
  ExpectAllFail(dir_.path(), 4, 4, "a folder");
  std::vector<uint8_t> png = vqpic::EncodePng(RandomPicture(4, 4, PNG_COLOR_TYPE_RGB, 8, 3));
  png[1] = 'Q';
  ExpectAllFail(Write("badsig.png", png), 4, 4, "wrong signature");
  ExpectAllFail(Write("text.txt", std::vector<uint8_t>(300, 'x')), 4, 4, "text");
}

TEST_F(PictureFiles, TruncatedPngFails) {
  const PngPicture p = RandomPicture(24, 24, PNG_COLOR_TYPE_RGB_ALPHA, 8, 11);
  const std::vector<uint8_t> full = vqpic::EncodePng(p);
  // The cuts fall inside the signature (4), right behind it (8), inside the header chunk (20), at
  // its end (33) and later. The last two take away the 12-byte end chunk and one byte of its
  // checksum, so the pixel data is complete and the decode must still fail.
  for (size_t cut : {size_t{4}, size_t{8}, size_t{20}, size_t{33}, size_t{60}, full.size() / 2,
                     full.size() - 12, full.size() - 1}) {
    const std::string path = Write("cut.png", std::vector<uint8_t>(full.begin(), full.begin() + cut));
    int w = 0, h = 0;
    char alpha = 0;
    const int info = PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha);
    // Below 33 bytes the header chunk is incomplete and the probe has to fail. From 33 on only the
    // decoders are held to a result.
    if (cut < 33) {
      EXPECT_EQ(info, -1) << "header of a file cut at " << cut;
    }
    std::vector<uint8_t> out(24 * 24 * 4, 255);
    EXPECT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), 24, 24), -1) << "cut at " << cut;
    EXPECT_EQ(DecodeJpegFile(path.c_str(), out.data(), 24, 24), -1);
  }
}

TEST_F(PictureFiles, TruncatedJpegFails) {
  for (bool progressive : {false, true}) {
    const std::vector<uint8_t> full = SmallJpeg(40, 30, progressive);
    // Cutting 2 bytes leaves only the start marker, and full.size() - 2 removes only the end
    // marker. Even then the decoder must report failure and not hand over the picture.
    for (size_t cut : {size_t{2}, size_t{40}, full.size() / 2, full.size() - 2}) {
      const std::string path = Write("cut.jpg", std::vector<uint8_t>(full.begin(), full.begin() + cut));
      std::vector<uint8_t> out(40 * 30 * 4, 255);
      EXPECT_EQ(DecodeJpegFile(path.c_str(), out.data(), 40, 30), -1)
          << (progressive ? "progressive" : "baseline") << " cut at " << cut;
      std::vector<uint8_t> png_out(40 * 30 * 4, 255);
      // The PNG decoder gets the same cut file and has to refuse it, as it is no PNG at any
      // length.
      EXPECT_EQ(PngProcessing::GetPngData(path.c_str(), png_out.data(), 40, 30), -1);
    }
  }
}

TEST_F(PictureFiles, OverLimitPicturesAreRefusedAtTheProbe) {
  int w = 0, h = 0;
  char alpha = 0;
  // 8192 x 8192 is the largest pixel count taken.
  EXPECT_EQ(PngProcessing::GetPngInfo(Write("cap.png", PngHeaderOnly(8192, 8192)).c_str(), &w, &h, &alpha), 0);
  EXPECT_EQ(w, 8192);
  struct Size {
    uint32_t w, h;
  };
  // 8193x8192 is one column over the limit. 70000x1 has few pixels, so it is the length of the
  // side that is refused. 0x7FFFFFFF times 2 is 4294967294, which a 32-bit int would hold as -2,
  // so the product needs a wider type.
  for (Size s : {Size{8193, 8192}, Size{9000, 9000}, Size{70000, 1}, Size{1, 70000}, Size{0x7FFFFFFF, 2}}) {
    const std::string path = Write("big.png", PngHeaderOnly(s.w, s.h));
    EXPECT_EQ(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha), -1) << s.w << "x" << s.h;
    // A JPEG stores each side in 16 bits, so larger sides are cut down: 70000 becomes 4464.
    const std::string jpath = Write("big.jpg", JpegWithSize(SmallJpeg(16, 16), static_cast<int>(s.w & 0xFFFF), static_cast<int>(s.h & 0xFFFF)));
    // After the cut some sizes are within the limit again, such as 4464x1, and are skipped.
    // 8193x8192 and 9000x9000 stay above it.
    if (static_cast<int64_t>(s.w & 0xFFFF) * (s.h & 0xFFFF) > kMaxPicturePixels) {
      // The sides start at 5 so that the 0 below must come from the probe, which clears them when
      // it refuses.
      w = h = 5;
      EXPECT_EQ(ReadJpegInfo(jpath.c_str(), &w, &h), -1) << s.w << "x" << s.h;
      EXPECT_EQ(w, 0);
    }
  }
  // The decoders refuse such sizes before touching the buffer.
  uint8_t one[4] = {1, 2, 3, 4};
  // The file is really 16x16 and the buffer holds one pixel, so a decoder that trusted the size
  // arguments would write far past it. The first byte must still be 1 afterwards.
  EXPECT_EQ(DecodeJpegFile(Write("j.jpg", SmallJpeg(16, 16)).c_str(), one, 9000, 9000), -1);
  EXPECT_EQ(PngProcessing::GetPngData(Write("p.png", PngHeaderOnly(9000, 9000)).c_str(), one, 9000, 9000), -1);
  EXPECT_EQ(one[0], 1);
}

// A chunk's length is the file's word: a 44-byte file whose text chunk
// claims 2 GiB must not make the probe or the decoder allocate it.
TEST_F(PictureFiles, ChunksClaimingGibibytesAreNotAllocated) {
  const std::vector<uint8_t> png = vqpic::EncodePng(RandomPicture(4, 4, PNG_COLOR_TYPE_RGB, 8, 5));
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT"}) {
    // Keeps the signature and the header chunk, 33 bytes. The chunk adds length 4, type 4 and data
    // 3, which makes the 44 bytes checked below.
    std::vector<uint8_t> file(png.begin(), png.begin() + 33);
    const std::vector<uint8_t> claim = PngChunk(type, {'k', 0, 'v'}, 0x7FFFFFFF);
    file.insert(file.end(), claim.begin(), claim.end());
    ASSERT_EQ(44u, file.size());
    const std::string path = Write("claim.png", file);
    // Read anew for each chunk type, because the peak keeps whatever the previous round reached.
    const long before = PeakResidentKb();
    int w = 0, h = 0;
    char alpha = 0;
    EXPECT_EQ(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha), -1) << type;
    std::vector<uint8_t> out(4 * 4 * 4, 255);
    EXPECT_EQ(PngProcessing::GetPngData(path.c_str(), out.data(), 4, 4), -1) << type;
    // The limit of 256 MiB leaves room for ordinary work and lies far below the 2 GiB claimed.
    EXPECT_LT(PeakResidentKb() - before, 256 * 1024) << type << ": the claimed length was allocated";
  }
}

// A pipe is no picture file: with no writer an ordinary open would wait for
// one, with a silent writer every read would. Both are refused at once.
TEST_F(PictureFiles, PipesAreRefusedWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs on a Windows path";
#else
  for (const bool silent_writer : {false, true}) {
    SCOPED_TRACE(silent_writer ? "a writer that never writes" : "no writer");
    const std::string path = dir_.File(silent_writer ? "fed.fifo" : "idle.fifo");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    // Open for reading and writing: a FIFO end that never blocks.
    int writer = silent_writer ? open(path.c_str(), O_RDWR) : -1;
    ASSERT_EQ(silent_writer, writer >= 0);
    // The calls run on a second thread so that this one can notice when they hang. They use path
    // by reference, so the result has to be collected before the loop round ends.
    auto results = std::async(std::launch::async, [&] {
      std::vector<int> r;
      int w = 0, h = 0;
      char alpha = 0;
      std::vector<uint8_t> out(4 * 4 * 4, 255);
      r.push_back(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha));
      r.push_back(ReadJpegInfo(path.c_str(), &w, &h));
      r.push_back(PngProcessing::GetPngData(path.c_str(), out.data(), 4, 4));
      r.push_back(DecodeJpegFile(path.c_str(), out.data(), 4, 4));
      r.push_back(PngProcessing::SetPngPath(path.c_str()));
      return r;
    });
    bool waited = false;
    // The first wait gives the calls 5 seconds. Once that has run out, the loop only polls and
    // pokes the pipe, because each of the calls may hang in turn.
    while (results.wait_for(std::chrono::seconds(waited ? 0 : 5)) != std::future_status::ready) {
      // Stuck in an open or a read: a writer that closes at once ends it.
      waited = true;
      // A read on a pipe ends once no writer is left, so the silent writer is closed. Setting it
      // to -1 avoids closing it twice.
      if (writer >= 0) close(writer);
      writer = -1;
      // Opening the write end releases a reader stuck in open, and closing it gives that reader an
      // end of file. O_NONBLOCK makes this open fail instead of waiting when nobody is reading.
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(waited) << "a probe or decoder waited on the pipe";
    // One -1 for each call pushed above. Calls freed by the loop could also return -1, so the
    // check on waited is needed as well.
    EXPECT_EQ(std::vector<int>(5, -1), results.get());
    // Closed before TearDown counts the open descriptors.
    if (writer >= 0) close(writer);
  }
#endif
}

// Ancillary chunks, large or odd, change nothing about the pixels.
TEST_F(PictureFiles, AncillaryChunksLeaveThePixelsAlone) {
  const PngPicture p = RandomPicture(16, 12, PNG_COLOR_TYPE_RGB, 8, 9);
  const std::vector<uint8_t> plain = vqpic::EncodePng(p);
  std::vector<uint8_t> text(6u << 20, 'x');  // above the chunk limit
  // The zero ends a three-letter keyword, so the 6 MiB chunk is well formed and only its size is
  // unusual.
  text[3] = 0;
  // The gAMA chunk must not make the decoder adjust any sample. In the zTXt chunk the bytes 1, 2,
  // 3 are no zlib stream, so a failure to unpack the text must not fail the picture.
  const std::vector<uint8_t> chunks[] = {PngChunk("tEXt", text), PngChunk("gAMA", {0, 0, 0xB1, 0x8F}),
                                         PngChunk("zTXt", {'k', 0, 0, 1, 2, 3}), PngChunk("vpAg", {1, 2, 3})};
  std::vector<uint8_t> dressed = plain;
  // Each chunk goes in at the same place, so they end up in reverse order, with vpAg first behind
  // the header.
  for (const auto& c : chunks) dressed = WithChunkAfterHeader(dressed, c);
  std::vector<uint8_t> want(16 * 12 * 4, 255), got(16 * 12 * 4, 255);
  // The same picture without the extra chunks gives the expected pixels, so any difference comes
  // from the chunks alone.
  ASSERT_EQ(PngProcessing::GetPngData(Write("plain.png", plain).c_str(), want.data(), 16, 12), 0);
  const std::string path = Write("dressed.png", dressed);
  int w = 0, h = 0;
  char alpha = 5;
  ASSERT_EQ(PngProcessing::GetPngInfo(path.c_str(), &w, &h, &alpha), 0);
  EXPECT_EQ(16, w);
  EXPECT_EQ(12, h);
  EXPECT_EQ(0, alpha);
  ASSERT_EQ(PngProcessing::GetPngData(path.c_str(), got.data(), 16, 12), 0);
  EXPECT_EQ(want, got);
}

TEST_F(PictureFiles, FilesOfTwoGibibytesAreRefused) {
  const std::string png = Write("huge.png", vqpic::EncodePng(RandomPicture(8, 8, PNG_COLOR_TYPE_RGB, 8, 1)));
  const std::string jpg = Write("huge.jpg", SmallJpeg(8, 8));
  int w = 0, h = 0;
  char alpha = 0;
  // Both probes succeed on the files at their normal size. The start of each file stays valid when
  // it grows, so the later refusals are due to the length alone.
  ASSERT_EQ(PngProcessing::GetPngInfo(png.c_str(), &w, &h, &alpha), 0);
  ASSERT_EQ(ReadJpegInfo(jpg.c_str(), &w, &h), 0);
  // Sparse where the file system allows: no disk space is used.
  std::error_code e1, e2;
  // 2^31 bytes is 2147483648, one more than a signed 32-bit number can hold.
  std::filesystem::resize_file(png, uintmax_t{1} << 31, e1);
  std::filesystem::resize_file(jpg, uintmax_t{1} << 31, e2);
  if (e1 || e2) GTEST_SKIP() << "no large files here";
  EXPECT_EQ(PngProcessing::GetPngInfo(png.c_str(), &w, &h, &alpha), -1);
  EXPECT_EQ(ReadJpegInfo(jpg.c_str(), &w, &h), -1);
  std::vector<uint8_t> out(8 * 8 * 4);
  EXPECT_EQ(PngProcessing::GetPngData(png.c_str(), out.data(), 8, 8), -1);
  EXPECT_EQ(DecodeJpegFile(jpg.c_str(), out.data(), 8, 8), -1);
  std::filesystem::remove(png, e1);
  std::filesystem::remove(jpg, e2);
}

TEST_F(PictureFiles, FileChangedAfterTheProbeFailsCleanly) {
  struct Change {
    int w, h;
  };
  // The new file is larger in both sides, taller at the same width, or smaller. The smaller one
  // would fit into the buffer but is refused too: the file's size must equal the size passed in.
  for (Change c : {Change{20, 20}, Change{10, 40}, Change{5, 5}}) {
    const std::string png = dir_.File("changing.png");
    const std::string jpg = dir_.File("changing.jpg");
    ASSERT_TRUE(vqpic::WriteFile(png, vqpic::EncodePng(RandomPicture(10, 10, PNG_COLOR_TYPE_RGB, 8, 2))));
    ASSERT_TRUE(vqpic::WriteFile(jpg, SmallJpeg(10, 10)));
    int w = 0, h = 0;
    char alpha = 0;
    ASSERT_EQ(PngProcessing::GetPngInfo(png.c_str(), &w, &h, &alpha), 0);
    ASSERT_EQ(ReadJpegInfo(jpg.c_str(), &w, &h), 0);
    ASSERT_TRUE(vqpic::WriteFile(png, vqpic::EncodePng(RandomPicture(c.w, c.h, PNG_COLOR_TYPE_RGB, 8, 2))));
    ASSERT_TRUE(vqpic::WriteFile(jpg, SmallJpeg(c.w, c.h)));
    // Exactly the probe's size: a write past it shows under the sanitizer.
    std::vector<uint8_t> out(10 * 10 * 4, 255);
    EXPECT_EQ(PngProcessing::GetPngData(png.c_str(), out.data(), 10, 10), -1) << c.w << "x" << c.h;
    EXPECT_EQ(DecodeJpegFile(jpg.c_str(), out.data(), 10, 10), -1) << c.w << "x" << c.h;
  }
}

// The two probes leave their results differently on failure: the JPEG one sets both sides to 0,
// the PNG one keeps the caller's values. Callers therefore have to go by the return value.
TEST_F(PictureFiles, JpegProbeOfAPngLeavesZeroSize) {
  const std::string png = Write("a.png", vqpic::EncodePng(RandomPicture(8, 8, PNG_COLOR_TYPE_RGB, 8, 1)));
  int w = 77, h = 77;
  EXPECT_EQ(ReadJpegInfo(png.c_str(), &w, &h), -1);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  const std::string jpg = Write("a.jpg", SmallJpeg(8, 8));
  char alpha = 3;
  w = h = 77;
  EXPECT_EQ(PngProcessing::GetPngInfo(jpg.c_str(), &w, &h, &alpha), -1);
  EXPECT_EQ(w, 77);
  EXPECT_EQ(alpha, 3);
}

// The files are valid, so in each call the null argument is the only reason to fail.
TEST_F(PictureFiles, NullArgumentsFail) {
  const std::string png = Write("a.png", vqpic::EncodePng(RandomPicture(8, 8, PNG_COLOR_TYPE_RGB, 8, 1)));
  const std::string jpg = Write("a.jpg", SmallJpeg(8, 8));
  int w = 0, h = 0;
  char alpha = 0;
  EXPECT_EQ(PngProcessing::GetPngInfo(nullptr, &w, &h, &alpha), -1);
  EXPECT_EQ(PngProcessing::GetPngInfo(png.c_str(), nullptr, &h, &alpha), -1);
  EXPECT_EQ(PngProcessing::GetPngData(png.c_str(), nullptr, 8, 8), -1);
  EXPECT_EQ(ReadJpegInfo(nullptr, &w, &h), -1);
  EXPECT_EQ(ReadJpegInfo(jpg.c_str(), &w, nullptr), -1);
  EXPECT_EQ(DecodeJpegFile(jpg.c_str(), nullptr, 8, 8), -1);
}

TEST_F(PictureFiles, SetPngPathChecksTheSignature) {
  const std::string png = Write("a.png", vqpic::EncodePng(RandomPicture(8, 8, PNG_COLOR_TYPE_RGB, 8, 1)));
  struct Case {
    std::string path;
    int result;
    const char* message;
  } cases[] = {
      {png, 0, nullptr},
      {dir_.File("none.png"), -1, "[PngProcessing::SetPngPath] png file open failed\n"},
      {Write("short.png", {0x89, 'P', 'N'}), -1, "[PngProcessing::SetPngPath] png checkheader fread failed\n"},
      {Write("b.jpg", SmallJpeg(8, 8)), -1, "[PngProcessing::SetPngPath] not supported png file\n"},
  };
  for (const Case& c : cases) {
    // Capturing starts anew for each case, so the text holds this call's output only. It is
    // compared whole: success must print nothing, and a failure exactly one message.
    testing::internal::CaptureStdout();
    EXPECT_EQ(PngProcessing::SetPngPath(c.path.c_str()), c.result) << c.path;
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, c.message ? c.message : "") << c.path;
  }
}

}  // namespace
