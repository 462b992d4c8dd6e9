// Background replacement: fill colours, crops, pictures, mattes of another
// size, rotation, modes, and colour/picture changes racing with frames.
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <png.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "PictureWriter.h"
#include "modules/segment/BackgroundReplace.h"
#include "segment_test_util.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;
using vqtest::Frame;
using vqtest::Matte;

// The reference blend for the tests below, where b is a sample of the new background. Alpha 0
// gives exactly b, so an all-zero matte shows the background itself and can be compared without a
// tolerance.
int Formula(int f, int b, int a) { return (f * a + b * (255 - a) + 255) >> 8; }

// The members are int, so failure messages print numbers instead of characters.
struct Yuv {
  int y, u, v;
};

// Takes int components on purpose: values outside 0 to 255 reach ColorToYuv unchanged, which the
// last row of the table below relies on.
Yuv ColorYuv(int r, int g, int b) {
  uint8_t y, u, v;
  BackgroundReplace::ColorToYuv(r, g, b, &y, &u, &v);
  return {y, u, v};
}

// The chroma sums are shifted right, which rounds towards minus infinity. For yellow, -28560 / 256
// = -111.56 becomes -112 and U is 128 - 112 = 16; division in C++ would give -111 and 17. In the
// last row 511, -256 and 0x1FF keep the low bytes 255, 0 and 255.
TEST(FillColor, ValuesTable) {
  struct Case {
    int r, g, b;
    Yuv want;
  } cases[] = {
      {255, 255, 255, {235, 128, 128}},  // white
      {0, 0, 0, {16, 128, 128}},         // black
      {255, 0, 0, {81, 90, 239}},        // red
      {0, 255, 0, {144, 54, 34}},        // green
      {0, 0, 255, {40, 239, 110}},       // blue
      {255, 255, 0, {210, 16, 145}},     // U sum -28560: shifted towards minus infinity
      {0, 0, 1, {16, 128, 127}},         // V sum -18 gives -1, not 0
      {511, -256, 0x1FF, {106, 201, 221}},  // low 8 bits: magenta
  };
  for (const Case& c : cases) {
    const Yuv got = ColorYuv(c.r, c.g, c.b);
    EXPECT_EQ(got.y, c.want.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(got.u, c.want.u) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(got.v, c.want.v) << c.r << "," << c.g << "," << c.b;
  }
}

// Every luma and chroma sample of the frame (padding excluded) has the value.
void ExpectUniform(Frame& f, Yuv want, const std::string& what) {
  // A failed ASSERT returns from this helper but not from the test that called it, so one bad
  // frame gives one message and the caller goes on.
  for (int r = 0; r < f.height; ++r)
    for (int x = 0; x < f.width; ++x) ASSERT_EQ(f.Y(x, r), want.y) << what << " Y " << x << "," << r;
  for (int r = 0; r < f.ch(); ++r)
    for (int x = 0; x < f.cw(); ++x) {
      ASSERT_EQ(f.U(x, r), want.u) << what << " U " << x << "," << r;
      ASSERT_EQ(f.V(x, r), want.v) << what << " V " << x << "," << r;
    }
}

// The same within one step: the box scaler's fixed-point average may lose
// one on a constant picture.
void ExpectUniformNear(Frame& f, Yuv want, const std::string& what) {
  // Used where a picture is scaled to another size; tests of plain colours use the exact form
  // above.
  for (int r = 0; r < f.height; ++r)
    for (int x = 0; x < f.width; ++x) ASSERT_NEAR(f.Y(x, r), want.y, 1) << what << " Y " << x << "," << r;
  for (int r = 0; r < f.ch(); ++r)
    for (int x = 0; x < f.cw(); ++x) {
      ASSERT_NEAR(f.U(x, r), want.u, 1) << what << " U " << x << "," << r;
      ASSERT_NEAR(f.V(x, r), want.v, 1) << what << " V " << x << "," << r;
    }
}

// The canary must be the byte the frame was created with. Samples from the width up to the stride
// belong to the caller's buffer and must survive a replacement.
void ExpectPaddingKept(Frame& f, uint8_t canary) {
  for (int r = 0; r < f.height; ++r)
    for (int x = f.width; x < f.stride_y; ++x) ASSERT_EQ(f.Y(x, r), canary);
  for (int r = 0; r < f.ch(); ++r)
    for (int x = f.cw(); x < f.stride_c; ++x) {
      ASSERT_EQ(f.U(x, r), canary);
      ASSERT_EQ(f.V(x, r), canary);
    }
}

// Describes the frame anew on each call and blends into it in place. A test that checks for a
// change must therefore refill the frame between calls.
int Replace(BackgroundReplace& br, Frame& f, Matte& m, int rotation = 0) {
  const I420FrameDesc d = f.Desc();
  return br.Replace(&d, &m.buffer, rotation);
}

// No colour is set, so this also fixes the starting state: colour mode with white. The matte is 0
// everywhere, so any sample that is missed keeps 50, 60 or 70, most likely in the last column or
// row of an odd size.
TEST(BackgroundReplace, NewOneReplacesWithWhiteEverywhereIncludingOddEdges) {
  for (int w : {64, 33, 1, 2}) {
    for (int h : {48, 17, 1}) {
      BackgroundReplace br;
      Frame f(w, h, 5, 0xA5);
      f.Fill(50, 60, 70);
      Matte m(w, h, 0);
      EXPECT_EQ(Replace(br, f, m), 0);
      ExpectUniform(f, {235, 128, 128}, std::to_string(w) + "x" + std::to_string(h));
      ExpectPaddingKept(f, 0xA5);
    }
  }
}

TEST(BackgroundReplace, MatteDecidesPerPixel) {
  BackgroundReplace br;
  ASSERT_EQ(br.SetColor(0, 0, 0), 0);
  const int w = 40, h = 20;
  Frame f(w, h);
  f.Fill(200, 100, 50);
  Matte m(w, h, 0);
  // The cast wraps modulo 256. As 7 is odd, the 800 pixels run through all 256 alpha values.
  for (int i = 0; i < w * h; ++i) m.data[i] = static_cast<uint8_t>(i * 7);
  Replace(br, f, m);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) ASSERT_EQ(f.Y(x, r), Formula(200, 16, m.data[r * w + x]));
  // Chroma uses the odd matte column of the even row. Sample (1, 1) uses index 2 * 40 + 3 = 83,
  // alpha 581 mod 256 = 69, and gives (100 * 69 + 128 * 186 + 255) >> 8 = 120.
  for (int r = 0; r < f.ch(); ++r)
    for (int x = 0; x < f.cw(); ++x) ASSERT_EQ(f.U(x, r), Formula(100, 128, m.data[2 * r * w + 2 * x + 1]));
}

// The first replacement runs with the starting white, so a background kept from it would show in
// the next frame. Each refill removes the earlier result before the new colour is checked.
TEST(BackgroundReplace, ColourChangesTakeEffectAtOnce) {
  BackgroundReplace br;
  Frame f(16, 16);
  Matte m(16, 16, 0);
  Replace(br, f, m);
  ASSERT_EQ(br.SetColor(0, 0, 0), 0);
  f.Fill(1, 2, 3);
  Replace(br, f, m);
  ExpectUniform(f, {16, 128, 128}, "black");
  ASSERT_EQ(br.SetColor(0, 0, 255), 0);
  f.Fill(1, 2, 3);
  Replace(br, f, m);
  ExpectUniform(f, {40, 239, 110}, "blue");
}

TEST(BackgroundReplace, DisableAndPassThroughLeaveFramesAlone) {
  BackgroundReplace br;
  Frame f(16, 8);
  Matte m(16, 8, 0);
  // Off and pass-through are separate modes, but both return 0 and leave the frame alone. Setting
  // a colour is enough to leave the off mode.
  br.Disable();
  EXPECT_EQ(br.mode(), BackgroundReplace::kModeOff);
  f.Fill(9, 8, 7);
  EXPECT_EQ(Replace(br, f, m), 0);
  ExpectUniform(f, {9, 8, 7}, "disabled");
  br.SetColor(255, 0, 0);
  Replace(br, f, m);
  ExpectUniform(f, {81, 90, 239}, "on again");
  EXPECT_EQ(br.SetPassThrough(), 0);
  f.Fill(9, 8, 7);
  Replace(br, f, m);
  ExpectUniform(f, {9, 8, 7}, "pass-through");
  // Must have no effect on the mode.
  br.Reserved();
  EXPECT_EQ(br.mode(), BackgroundReplace::kModePassThrough);
}

// Unusable input is not reported: Replace returns 0, the same as on success, so the pixels are the
// real check. The matte is all 0, so a blend that ran anyway would turn the frame white.
TEST(BackgroundReplace, UnusableFramesAndMattesAreLeftUnchanged) {
  BackgroundReplace br;
  Frame f(16, 8);
  f.Fill(9, 8, 7);
  Matte m(16, 8, 0);
  I420FrameDesc d = f.Desc();
  EXPECT_EQ(br.Replace(nullptr, &m.buffer, 0), 0);
  EXPECT_EQ(br.Replace(&d, nullptr, 0), 0);
  I420FrameDesc bad = d;
  bad.u = nullptr;
  EXPECT_EQ(br.Replace(&bad, &m.buffer, 0), 0);
  bad = d;
  // One less than the width of 16; the chroma stride of 7 below is one less than the chroma width
  // of 8.
  bad.stride_y = 15;
  EXPECT_EQ(br.Replace(&bad, &m.buffer, 0), 0);
  bad = d;
  bad.stride_v = 7;
  EXPECT_EQ(br.Replace(&bad, &m.buffer, 0), 0);
  bad = d;
  bad.height = 0;
  EXPECT_EQ(br.Replace(&bad, &m.buffer, 0), 0);
  // A copy of the descriptor is changed, so the matte itself stays valid for the next case.
  MaskBuffer empty_mask = m.buffer;
  empty_mask.data = nullptr;
  EXPECT_EQ(br.Replace(&d, &empty_mask, 0), 0);
  empty_mask = m.buffer;
  empty_mask.width = 0;
  EXPECT_EQ(br.Replace(&d, &empty_mask, 0), 0);
  ExpectUniform(f, {9, 8, 7}, "unchanged");
}

TEST(BackgroundReplace, SmallerMatteIsBoxScaledToTheFrame) {
  BackgroundReplace br;
  br.SetColor(0, 0, 0);
  Frame f(640, 360);
  f.Fill(220, 30, 200);
  Matte m(320, 180, 0);
  uint32_t seed = 31;
  for (auto& a : m.data) a = static_cast<uint8_t>(vqtest::NextRandom(seed));
  std::vector<uint8_t> alpha(640 * 360);
  // The expected alpha is made by the same libyuv scaler and filter, so the comparison can be
  // exact; another filter in the replacement would fail here.
  libyuv::ScalePlane(m.data.data(), 320, 320, 180, alpha.data(), 640, 640, 360, libyuv::kFilterBox);
  Replace(br, f, m);
  for (int r = 0; r < 360; ++r)
    for (int x = 0; x < 640; ++x) ASSERT_EQ(f.Y(x, r), Formula(220, 16, alpha[r * 640 + x])) << x << "," << r;
  // The chroma alpha is picked from the matte after scaling to 640 x 360, not from the 320 x 180
  // original, although that has the size of the chroma plane.
  for (int r = 0; r < 180; ++r)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(f.V(x, r), Formula(200, 128, alpha[2 * r * 640 + 2 * x + 1]));
}

// First row worked: the picture's aspect is 2 and the frame's 4/3, so a third of the width goes,
// trunc(333.3) = 333 columns. The 667 left are rounded down to 666, and the offset 333 / 2 = 166
// is already even. In the third row 1110 / 2 = 555 is odd and becomes 554.
TEST(BackgroundReplace, WorkedCrops) {
  struct Case {
    int pw, ph, tw, th;
    int x, y, cw, ch;
  } cases[] = {
      {1000, 500, 640, 480, 166, 0, 666, 500},
      {500, 1000, 640, 480, 0, 312, 500, 374},
      {1920, 1080, 480, 640, 554, 0, 810, 1080},  // 640 x 480 frame turned by 90
      {9, 9, 640, 480, 0, 0, 9, 9},               // below 10 x 10: whole
      {3, 2, 640, 480, 0, 0, 3, 2},
      {641, 481, 641, 481, 0, 0, 640, 480},       // same aspect: sides rounded to even
      {10, 1000, 1000, 10, 0, 498, 10, 1},        // a cut leaving one row keeps it
      {1280, 720, 1280, 720, 0, 0, 1280, 720},
  };
  for (const Case& c : cases) {
    // Starts at -1, so an output that was not written cannot pass as a result.
    int x = -1, y = -1, cw = -1, ch = -1;
    BackgroundReplace::PictureCrop(c.pw, c.ph, c.tw, c.th, &x, &y, &cw, &ch);
    EXPECT_EQ(x, c.x) << c.pw << "x" << c.ph << " into " << c.tw << "x" << c.th;
    EXPECT_EQ(y, c.y) << c.pw << "x" << c.ph << " into " << c.tw << "x" << c.th;
    EXPECT_EQ(cw, c.cw) << c.pw << "x" << c.ph << " into " << c.tw << "x" << c.th;
    EXPECT_EQ(ch, c.ch) << c.pw << "x" << c.ph << " into " << c.tw << "x" << c.th;
    // The rounded offset and size together must stay inside the picture, or the crop would read
    // past its edge.
    EXPECT_LE(x + cw, c.pw);
    EXPECT_LE(y + ch, c.ph);
  }
  // FitAspect has no minimum, and leaves its outputs alone for empty sizes.
  int x = 7, y = 7, cw = 7, ch = 7;
  // The same 9 x 9 picture that PictureCrop uses whole is cut here.
  BackgroundReplace::FitAspect(9, 9, 16, 9, &x, &y, &cw, &ch);
  EXPECT_EQ(cw, 8);  // 9 rounded down to even
  EXPECT_EQ(ch, 6);  // cut trunc((1 - 9/16) * 9) = 3
  x = y = cw = ch = 7;
  // Each round spoils one of the four sizes, with 0 for the widths and -1 for the heights. The
  // four outputs keep their 7, so their sum stays 28.
  for (int zero = 0; zero < 4; ++zero) {
    int s[4] = {100, 100, 50, 50};
    s[zero] = zero % 2 ? -1 : 0;
    BackgroundReplace::FitAspect(s[0], s[1], s[2], s[3], &x, &y, &cw, &ch);
    EXPECT_EQ(x + y + cw + ch, 28);
  }
}

// Pictures written in the test, and their I420 form by libyuv.
class Pictures : public ::testing::Test {
 protected:
  // An RGB PNG; pixel (x, y) from `rgb`.
  std::string Png(const std::string& name, int w, int h, std::vector<uint8_t> rgb) {
    vqpic::PngPicture p;
    p.width = w;
    p.height = h;
    p.color_type = PNG_COLOR_TYPE_RGB;
    p.samples.assign(rgb.begin(), rgb.end());
    const std::string path = dir_.File(name);
    // An EXPECT, because this function returns a value and an ASSERT cannot be used in it.
    EXPECT_TRUE(vqpic::WriteFile(path, vqpic::EncodePng(p)));
    return path;
  }
  std::string SolidPng(const std::string& name, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
    return Png(name, w, h, rgb);
  }
  // Red grows with x, green with y, and blue is random from the seed, so a mirrored, turned or
  // shifted picture, or swapped channels, differs from the original. The same arguments give the
  // same pixels.
  static std::vector<uint8_t> PatternRgb(int w, int h, uint32_t seed) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<uint8_t>(x * 255 / w);
        p[1] = static_cast<uint8_t>(y * 255 / h);
        p[2] = static_cast<uint8_t>(vqtest::NextRandom(seed));
      }
    return rgb;
  }
  // The I420 frame libyuv makes of RGB pixels (through B,G,R,x as the
  // replacement does).
  static Frame ToI420(int w, int h, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4, 255);
    // libyuv's ARGB lies in memory as B, G, R, A, so red moves from offset 0 to offset 2.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      bgrx[4 * i] = rgb[3 * i + 2];
      bgrx[4 * i + 1] = rgb[3 * i + 1];
      bgrx[4 * i + 2] = rgb[3 * i];
    }
    Frame f(w, h);
    I420FrameDesc d = f.Desc();
    libyuv::ARGBToI420(bgrx.data(), w * 4, d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, w, h);
    return f;
  }
  // Four equal pixels make exactly one chroma sample. This goes through libyuv's conversion, as
  // pictures do, while ColorYuv uses the fill colour's own arithmetic; the two must not be
  // exchanged in expected values.
  static Yuv SolidYuv(uint8_t r, uint8_t g, uint8_t b) {
    Frame f = ToI420(2, 2, {r, g, b, r, g, b, r, g, b, r, g, b});
    return {f.Y(0, 0), f.U(0, 0), f.V(0, 0)};
  }
  // googletest builds a new fixture for each test, so file names need to be unique only within one
  // test.
  vqtest::TempDir dir_;
};

TEST_F(Pictures, SmallPictureIsUsedWholeAndOneWideIsRefused) {
  BackgroundReplace br;
  const std::vector<uint8_t> rgb = PatternRgb(3, 2, 4);
  // Picture and frame are both 3 x 2 and the picture is below the size at which crops start, so
  // the result must equal the plain conversion byte for byte.
  ASSERT_EQ(br.ReadImg(Png("small.png", 3, 2, rgb).c_str()), 0);
  EXPECT_EQ(br.mode(), BackgroundReplace::kModePicture);
  Frame want = ToI420(3, 2, rgb);
  Frame f(3, 2);
  Matte m(3, 2, 0);
  Replace(br, f, m);
  EXPECT_EQ(f.y, want.y);
  EXPECT_EQ(f.u, want.u);
  EXPECT_EQ(f.v, want.v);

  // A second object that never loads a picture: after four refusals it must still be in colour
  // mode and fill with white.
  BackgroundReplace colour;
  EXPECT_EQ(colour.ReadImg(SolidPng("thin.png", 1, 100, 0, 0, 0).c_str()), -1);
  EXPECT_EQ(colour.ReadImg(SolidPng("flat.png", 100, 1, 0, 0, 0).c_str()), -1);
  EXPECT_EQ(colour.ReadImg(dir_.File("missing.png").c_str()), -1);
  EXPECT_EQ(colour.ReadImg(nullptr), -1);
  EXPECT_EQ(colour.mode(), BackgroundReplace::kModeColor);
  Frame g(8, 8);
  Matte gm(8, 8, 0);
  Replace(colour, g, gm);
  ExpectUniform(g, {235, 128, 128}, "still white");
}

// A refused picture comes with what is wrong with it.
TEST_F(Pictures, ARefusedPictureSaysWhatIsWrongWithIt) {
  std::vector<uint8_t> rgb(96 * 64 * 4, 0);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13);
  const std::vector<uint8_t> jpeg = vqpic::EncodeJpeg(rgb.data(), 96, 64, false, TJSAMP_420, 90, false);
  // CMYK pixels make a YCCK JPEG (Adobe transform), which TurboJPEG cannot
  // turn into B,G,R.
  std::vector<uint8_t> cmyk;
  {
    tjhandle c = tjInitCompress();
    unsigned char* j = nullptr;
    unsigned long n = 0;
    // The buffer made for the 96 x 64 JPEG is reused as 24 x 16 CMYK pixels; pitch 0 means tightly
    // packed rows of 24 * 4 = 96 bytes. TurboJPEG allocates the output, so it is copied first and
    // then released with tjFree.
    ASSERT_EQ(0, tjCompress2(c, rgb.data(), 24, 0, 16, TJPF_CMYK, &j, &n, TJSAMP_444, 90, 0));
    cmyk.assign(j, j + n);
    tjFree(j);
    tjDestroy(c);
  }
  std::vector<uint8_t> damaged_png = vqpic::EncodePng([] {
    vqpic::PngPicture p;
    p.width = 40;
    p.height = 30;
    p.color_type = PNG_COLOR_TYPE_RGB;
    p.bit_depth = 8;
    p.samples.assign(40 * 30 * 3, 77);
    return p;
  }());
  // A PNG ends with a 12-byte end chunk, preceded by the 4-byte checksum of the data chunk, so the
  // 20th byte from the end still lies in the compressed data. The header stays valid and the
  // damage appears only while decoding.
  damaged_png[damaged_png.size() - 20] ^= 0x55;  // inside the picture data
  // `why` is the start of the expected message, not all of it. The two JPEG cuts differ: dropping
  // 2 bytes removes just the end marker, halving the file loses picture data too. Twenty bytes of
  // a PNG hold the signature and part of the header chunk.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"cmyk.jpg", cmyk, "a CMYK JPEG"},
      {"no_end.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 2), "the JPEG data is incomplete or damaged"},
      {"half.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
       "the JPEG data is incomplete or damaged"},
      {"header.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20), "the JPEG header is damaged or incomplete"},
      {"thin.png", {}, "the picture is 1 x 100 pixels; both sides must be at least 2"},
      {"flat.jpg", vqpic::EncodeJpeg(rgb.data(), 100, 1, false, TJSAMP_444, 90, false),
       "the picture is 100 x 1 pixels; both sides must be at least 2"},
      {"damaged.png", damaged_png, "the PNG data is damaged or incomplete"},
      {"header.png", std::vector<uint8_t>(damaged_png.begin(), damaged_png.begin() + 20),
       "the PNG header is damaged or incomplete"},
      {"text.txt", std::vector<uint8_t>(100, 'x'), "neither a PNG nor a JPEG file"},
      {"empty.png", {}, "the file is empty"},
  };
  for (const Case& k : cases) {
    const std::string path = dir_.File(k.name);
    // The table has no bytes for this entry; SolidPng writes the file under the same name.
    if (std::string(k.name) == "thin.png") {
      SolidPng(k.name, 1, 100, 0, 0, 0);
    } else {
      ASSERT_TRUE(vqpic::WriteFile(path, k.bytes));
    }
    // A new object for each file, so its mode tells about this refusal alone.
    BackgroundReplace br;
    std::string why;
    EXPECT_EQ(br.ReadImg(path.c_str(), &why), -1) << k.name;
    // Position 0 means that the message begins with the expected text; anything may follow it.
    EXPECT_EQ(0u, why.find(k.why)) << k.name << ": " << why;
    EXPECT_EQ(br.mode(), BackgroundReplace::kModeColor) << k.name;
  }
  std::string why;
  BackgroundReplace br;
  EXPECT_EQ(br.ReadImg(dir_.File("missing.png").c_str(), &why), -1);
  EXPECT_EQ(0u, why.find("the file cannot be opened (")) << why;
  EXPECT_EQ(br.ReadImg(dir_.path().c_str(), &why), -1);
  EXPECT_EQ(0u, why.find("not a regular file")) << why;
  // A good picture leaves the text alone.
  why = "untouched";
  ASSERT_TRUE(vqpic::WriteFile(dir_.File("good.jpg"), jpeg));
  EXPECT_EQ(br.ReadImg(dir_.File("good.jpg").c_str(), &why), 0);
  EXPECT_EQ("untouched", why);
}

TEST_F(Pictures, OddSizedPictureConvertsWithinItsPlanes) {
  // 641 x 481: 241 chroma rows of 321 samples; the frame's last chroma row
  // and column are written.
  BackgroundReplace br;
  // PictureCrop gives 640 x 480 for a picture and frame of 641 x 481. With a single colour the
  // expected value is the same at every sample, wherever the crop lies.
  ASSERT_EQ(br.ReadImg(SolidPng("odd.png", 641, 481, 30, 200, 90).c_str()), 0);
  Frame f(641, 481, 3, 0xA5);
  f.Fill(0, 0, 0);
  Matte m(641, 481, 0);
  Replace(br, f, m);
  ExpectUniform(f, SolidYuv(30, 200, 90), "odd picture");
  // The last chroma sample of a row is followed directly by padding, so a row written one sample
  // too far would be caught here.
  ExpectPaddingKept(f, 0xA5);
}

TEST_F(Pictures, JpegPictureAndFailedLoadsKeepThePrevious) {
  BackgroundReplace br;
  std::vector<uint8_t> green(32 * 32 * 3);
  for (size_t i = 0; i < green.size(); i += 3) green[i] = 20, green[i + 1] = 230, green[i + 2] = 40;
  const std::string jpg = dir_.File("green.jpg");
  // JPEG is lossy, so even at quality 100 without chroma subsampling the colours are compared
  // within 3.
  ASSERT_TRUE(vqpic::WriteFile(jpg, vqpic::EncodeJpeg(green.data(), 32, 32, false, TJSAMP_444, 100, false)));
  ASSERT_EQ(br.ReadImg(jpg.c_str()), 0);
  Frame f(32, 32);
  Matte m(32, 32, 0);
  Replace(br, f, m);
  const Yuv g = SolidYuv(20, 230, 40);
  EXPECT_NEAR(f.Y(5, 5), g.y, 3);
  EXPECT_NEAR(f.U(5, 5), g.u, 3);
  // Kept as the reference for the failed loads: the frame must come out the same after them.
  const Frame first = f;

  // Broken files fail and the picture stays.
  std::vector<uint8_t> broken = vqpic::EncodeJpeg(green.data(), 32, 32, false, TJSAMP_444, 90, false);
  broken.resize(broken.size() / 2);
  ASSERT_TRUE(vqpic::WriteFile(dir_.File("broken.jpg"), broken));
  EXPECT_EQ(br.ReadImg(dir_.File("broken.jpg").c_str()), -1);
  ASSERT_TRUE(vqpic::WriteFile(dir_.File("empty.png"), {}));
  EXPECT_EQ(br.ReadImg(dir_.File("empty.png").c_str()), -1);
  EXPECT_EQ(br.mode(), BackgroundReplace::kModePicture);
  // Overwrites the earlier result; without it the comparison would hold even if Replace did
  // nothing.
  f.Fill(1, 1, 1);
  Replace(br, f, m);
  EXPECT_EQ(f.y, first.y);

  // A new picture is used from the next frame on.
  ASSERT_EQ(br.ReadImg(SolidPng("red.png", 16, 16, 255, 0, 0).c_str()), 0);
  Replace(br, f, m);
  ExpectUniform(f, SolidYuv(255, 0, 0), "second picture");

  // A colour after a picture fills the background; the picture is kept for
  // nothing else.
  br.SetColor(0, 0, 0);
  Replace(br, f, m);
  ExpectUniform(f, {16, 128, 128}, "colour after picture");
}

TEST_F(Pictures, CentreCropOfAWidePicture) {
  // 1000 x 500 into 640 x 480: columns 166 to 831 scaled to the frame. Left
  // and right thirds of the picture are black, the middle white; the crop
  // keeps the bands at its edges narrow.
  std::vector<uint8_t> rgb(1000 * 500 * 3, 0);
  // White covers columns 200 to 799. The pattern does not change from row to row, so checking one
  // row is enough.
  for (int y = 0; y < 500; ++y)
    for (int x = 200; x < 800; ++x) std::memset(&rgb[(y * 1000 + x) * 3], 255, 3);
  BackgroundReplace br;
  ASSERT_EQ(br.ReadImg(Png("wide.png", 1000, 500, rgb).c_str()), 0);
  Frame f(640, 480);
  Matte m(640, 480, 0);
  Replace(br, f, m);
  // Black band: (200 - 166) / 666 * 640 = 32.7 columns on the left.
  EXPECT_LT(f.Y(30, 240), 30);
  EXPECT_GT(f.Y(36, 240), 220);
  EXPECT_GT(f.Y(603, 240), 220);
  EXPECT_LT(f.Y(613, 240), 30);
}

// The rotation passed to Replace, paired with the libyuv mode that undoes it.
struct RotationCase {
  int rotation;
  libyuv::RotationMode upright;  // the clockwise turn that makes the frame upright
};

// Test names show the parameters in words (the default printer dumps bytes).
void PrintTo(const RotationCase& r, std::ostream* os) {
  *os << "turn " << r.rotation << ", upright by " << static_cast<int>(r.upright);
}

// Pictures is already a googletest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PictureRotation : public Pictures, public ::testing::WithParamInterface<RotationCase> {};

// A picture of the upright frame's size: no crop and no scale, so the
// delivered frame turned upright must be exactly the picture.
TEST_P(PictureRotation, BlendedFrameTurnsUprightIntoThePicture) {
  const RotationCase c = GetParam();
  const int uw = 64, uh = 48;
  // For quarter turns the delivered frame lies on its side, 48 x 64, while the picture keeps the
  // upright 64 x 48.
  const bool quarter = c.rotation == 90 || c.rotation == 270;
  const int fw = quarter ? uh : uw, fh = quarter ? uw : uh;
  const std::vector<uint8_t> rgb = PatternRgb(uw, uh, 17);
  BackgroundReplace br;
  ASSERT_EQ(br.ReadImg(Png("p.png", uw, uh, rgb).c_str()), 0);
  Frame f(fw, fh);
  Matte m(fw, fh, 0);
  Replace(br, f, m, c.rotation);
  Frame upright(uw, uh);
  I420FrameDesc d = f.Desc(), u = upright.Desc();
  ASSERT_EQ(libyuv::I420Rotate(d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, u.y, u.stride_y, u.u,
                               u.stride_u, u.v, u.stride_v, fw, fh, c.upright),
            0);
  // The comparison is exact because the sizes are even: the 32 x 24 chroma samples are moved by
  // the turn and not computed again.
  const Frame want = ToI420(uw, uh, rgb);
  EXPECT_EQ(upright.y, want.y);
  EXPECT_EQ(upright.u, want.u);
  EXPECT_EQ(upright.v, want.v);
}

INSTANTIATE_TEST_SUITE_P(Rotations, PictureRotation,
                         ::testing::Values(RotationCase{0, libyuv::kRotate0}, RotationCase{90, libyuv::kRotate90},
                                           RotationCase{180, libyuv::kRotate180},
                                           RotationCase{270, libyuv::kRotate270}));

TEST_F(Pictures, RotationChangeRebuildsTheBackground) {
  const std::vector<uint8_t> rgb = PatternRgb(32, 32, 23);
  BackgroundReplace br;
  // Picture and frame are square, so the frame size is the same for both rotations. A background
  // that was rebuilt only on a size change would stay straight in the second call.
  ASSERT_EQ(br.ReadImg(Png("sq.png", 32, 32, rgb).c_str()), 0);
  Frame f(32, 32);
  Matte m(32, 32, 0);
  Replace(br, f, m, 0);
  const Frame straight = ToI420(32, 32, rgb);
  EXPECT_EQ(f.y, straight.y);
  Replace(br, f, m, 90);
  // A quarter turn counter-clockwise (libyuv mode 270).
  Frame want(32, 32);
  Frame src = straight;
  // Turning the frame by 90 makes it upright, so what is blended into it is the picture turned the
  // other way.
  I420FrameDesc s = src.Desc(), w = want.Desc();
  libyuv::I420Rotate(s.y, s.stride_y, s.u, s.stride_u, s.v, s.stride_v, w.y, w.stride_y, w.u, w.stride_u,
                     w.v, w.stride_v, 32, 32, libyuv::kRotate270);
  EXPECT_EQ(f.y, want.y);
  EXPECT_EQ(f.u, want.u);
}

TEST_F(Pictures, FrameSizeChangeRebuildsTheBackground) {
  BackgroundReplace br;
  ASSERT_EQ(br.ReadImg(SolidPng("s.png", 40, 30, 90, 90, 250).c_str()), 0);
  const Yuv want = SolidYuv(90, 90, 250);
  // The frames are 16 x 13, 48 x 37, 17 x 13 and 16 x 13 again: larger, smaller, a width one above
  // an earlier one, and a return to the first size. The same object serves them all, so a
  // background left from the size before would not fit.
  for (int size : {16, 48, 17, 16}) {
    Frame f(size, size * 3 / 4 + 1);
    Matte m(f.width, f.height, 0);
    Replace(br, f, m);
    ExpectUniformNear(f, want, "size " + std::to_string(size));
  }
}

// Colour and picture changes from another thread while frames are replaced:
// every frame shows one whole background, never a mix.
TEST_F(Pictures, ColourAndPictureChangesNeverMixInAFrame) {
  BackgroundReplace br;
  // As large as the frames below, so the picture is neither cropped nor scaled and its colour can
  // be compared exactly.
  const std::string pic = SolidPng("g.png", 24, 18, 0, 255, 0);
  // Green comes from a picture and so from libyuv's conversion; the others are fill colours. All
  // are computed before the setter thread starts.
  const Yuv green = SolidYuv(0, 255, 0), red = ColorYuv(255, 0, 0), blue = ColorYuv(0, 0, 255),
            white = ColorYuv(255, 255, 255);
  std::atomic<bool> stop{false};
  // Goes round red, blue and the picture without pause until `stop` is set, so changes can fall at
  // any point of a replacement.
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      switch (i % 3) {
        case 0:
          br.SetColor(255, 0, 0);
          break;
        case 1:
          br.SetColor(0, 0, 255);
          break;
        default:
          br.ReadImg(pic.c_str());
          break;
      }
    }
  });
  int mixed = 0;
  // Ends at the first mixed frame, so a failure is reported once.
  for (int n = 0; n < 1500 && mixed == 0; ++n) {
    Frame f(24, 18);
    Matte m(24, 18, 0);
    // Seven frames with 0, then seven with 180. A half turn keeps the frame size, and the single
    // colour looks the same either way, so the expected values do not depend on it.
    Replace(br, f, m, (n / 7) % 2 ? 180 : 0);  // rotation changes rebuild now and then
    const int y0 = f.Y(0, 0), u0 = f.U(0, 0), v0 = f.V(0, 0);
    // The first sample of each plane must belong to the same background; Y of one colour with U of
    // another is already a mix. The loops below then compare the rest of the frame with these
    // three values.
    const bool known = (y0 == red.y && u0 == red.u && v0 == red.v) ||
                       (y0 == blue.y && u0 == blue.u && v0 == blue.v) ||
                       (y0 == green.y && u0 == green.u && v0 == green.v) ||
                       (y0 == white.y && u0 == white.u && v0 == white.v);  // before the first change
    bool uniform = known;
    for (int r = 0; r < f.height && uniform; ++r)
      for (int x = 0; x < f.width; ++x) uniform = uniform && f.Y(x, r) == y0;
    for (int r = 0; r < f.ch() && uniform; ++r)
      for (int x = 0; x < f.cw(); ++x) uniform = uniform && f.U(x, r) == u0 && f.V(x, r) == v0;
    if (!uniform) {
      ++mixed;
      // Adds a failure without returning. Leaving the test here would destroy a thread that is
      // still joinable, which ends the program.
      ADD_FAILURE() << "frame " << n << " starts with " << y0 << "," << u0 << "," << v0;
    }
  }
  // Must come before the join, as the setter's loop ends only when it sees this flag.
  stop = true;
  setter.join();
  EXPECT_EQ(mixed, 0);
}

TEST(SetImageData, KeepsACopyAndRefusesBadInput) {
  BackgroundReplace br;
  std::vector<uint8_t> rgb(10 * 4 * 3, 7);
  // A row length equal to or above the width is accepted, a shorter one refused, as are a null
  // pointer and sizes of zero or less. The first case comes again as the third, so replacing data
  // that is already held is tried too.
  struct Case {
    const uint8_t* data;
    int row, w, h, result;
  } cases[] = {
      {rgb.data(), 10, 10, 4, 0},  {rgb.data(), 12, 10, 3, 0}, {rgb.data(), 10, 10, 4, 0},
      {nullptr, 10, 10, 4, -1},    {rgb.data(), 9, 10, 4, -1}, {rgb.data(), 10, 0, 4, -1},
      {rgb.data(), 10, 10, -4, -1}, {rgb.data(), 10, -1, 4, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(br.SetImageData(c.data, c.row, c.w, c.h), c.result) << c.row << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(br.mode(), BackgroundReplace::kModeColor) << "the mode does not change";
}

TEST(DrawDebugOverlay, DrawsTheCornerSquareAndMatteBlock) {
  BackgroundReplace br;
  Frame f(200, 120);
  f.Fill(128, 128, 128);
  // The matte has another size than the frame, since the overlay draws into each by its own
  // coordinates.
  Matte m(192, 108, 0);
  I420FrameDesc d = f.Desc();
  ASSERT_EQ(br.DrawDebugOverlay(&d, &m.buffer), 0);
  // The whole matte is checked: a block of 40 columns by 80 rows in the corner becomes 255 and the
  // rest stays 0.
  for (int r = 0; r < 108; ++r)
    for (int x = 0; x < 192; ++x) ASSERT_EQ(m.data[r * 192 + x], (r < 80 && x < 40) ? 255 : 0) << x << "," << r;
  // The square covers 100 x 100 pixels of the frame, with column 99 and row 99 in blue; (150, 110)
  // lies outside it both ways.
  EXPECT_NEAR(f.Y(10, 10), 235, 2);   // white inside the square
  EXPECT_NEAR(f.Y(99, 50), 41, 3);    // blue last column
  EXPECT_NEAR(f.Y(50, 99), 41, 3);    // blue last row
  EXPECT_NEAR(f.Y(150, 110), 128, 3);  // untouched outside
  // Frames and mattes smaller than the drawing stay inside their planes.
  Frame small(30, 20);
  // Both are smaller than what is drawn, 30 x 20 against the square and 8 x 5 against the block,
  // so the drawing has to be cut to the planes and still return 0. A null frame gives -1.
  Matte tiny(8, 5, 0);
  I420FrameDesc s = small.Desc();
  EXPECT_EQ(br.DrawDebugOverlay(&s, &tiny.buffer), 0);
  EXPECT_EQ(br.DrawDebugOverlay(nullptr, &tiny.buffer), -1);
}

}  // namespace
