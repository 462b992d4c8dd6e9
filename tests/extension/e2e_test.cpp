// End to end through the command-line host: the extension library loaded as
// the host loads it, the real engine, pipeline and background replacement.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "libyuv/convert.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "media.h"

namespace {

using namespace e2e;

// Returns tightly packed rows of four bytes a pixel, so pixel_format has to be a four-byte one.
// The header is read first because it sets w and h, which size the buffer.
std::vector<uint8_t> DecodeJpeg(const char* path, int pixel_format, int* w, int* h) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  int sub, cs;
  EXPECT_EQ(0, tjDecompressHeader3(tj, bytes.data(), bytes.size(), w, h, &sub, &cs));
  std::vector<uint8_t> px((size_t)*w * *h * 4);
  EXPECT_EQ(0, tjDecompress2(tj, bytes.data(), bytes.size(), px.data(), *w, *w * 4, *h, pixel_format, TJFLAG_ACCURATEDCT));
  tjDestroy(tj);
  return px;
}

// Average matte value over the bw x bh box at (x0, y0). The box is not clipped, so it has to lie
// inside the matte and must not be empty.
double Mean(const std::vector<uint8_t>& m, int w, int x0, int y0, int bw, int bh) {
  double s = 0;
  for (int y = y0; y < y0 + bh; ++y)
    for (int x = x0; x < x0 + bw; ++x) s += m[(size_t)y * w + x];
  return s / (bw * bh);
}

// The picture as the background replacement lays it under a frame delivered
// turned by rotation, seen upright: centre-cropped to the frame's aspect with
// even sides, turned against the rotation, box-scaled to the delivered size,
// then turned upright again like the output.
vqtool::Planar ExpectedBackground(const vqtool::Planar& pic, int rotation) {
  // Upright target = picture size here, so the crop only evens the sides.
  const int cw = pic.w & ~1, ch = pic.h & ~1;
  const bool quarter = rotation == 90 || rotation == 270;
  const int inv = rotation == 90 ? 270 : rotation == 270 ? 90 : rotation;
  vqtool::Planar turned;
  turned.Resize(quarter ? ch : cw, quarter ? cw : ch);
  libyuv::I420Rotate(pic.y.data(), pic.w, pic.u.data(), pic.cw(), pic.v.data(), pic.cw(), turned.y.data(), turned.w,
                     turned.u.data(), turned.cw(), turned.v.data(), turned.cw(), cw, ch,
                     static_cast<libyuv::RotationMode>(inv));
  vqtool::Planar delivered;
  delivered.Resize(quarter ? pic.h : pic.w, quarter ? pic.w : pic.h);
  libyuv::I420Scale(turned.y.data(), turned.w, turned.u.data(), turned.cw(), turned.v.data(), turned.cw(), turned.w,
                    turned.h, delivered.y.data(), delivered.w, delivered.u.data(), delivered.cw(), delivered.v.data(),
                    delivered.cw(), delivered.w, delivered.h, libyuv::kFilterBox);
  vqtool::Planar up;
  up.Resize(pic.w, pic.h);
  libyuv::I420Rotate(delivered.y.data(), delivered.w, delivered.u.data(), delivered.cw(), delivered.v.data(),
                     delivered.cw(), up.y.data(), up.w, up.u.data(), up.cw(), up.v.data(), up.cw(), delivered.w,
                     delivered.h, static_cast<libyuv::RotationMode>(rotation));
  return up;
}

class EndToEnd : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    // The background: the scene scaled to the portrait's size, as a PNG.
    int pw, ph, sw, sh;
    DecodeJpeg(kPortrait, TJPF_BGRX, &pw, &ph);
    std::vector<uint8_t> scene = DecodeJpeg(kScene, TJPF_BGRX, &sw, &sh);
    bg_bgrx_.resize((size_t)pw * ph * 4);
    ASSERT_EQ(0, libyuv::ARGBScale(scene.data(), sw * 4, sw, sh, bg_bgrx_.data(), pw * 4, pw, ph, libyuv::kFilterBox));
    for (size_t i = 3; i < bg_bgrx_.size(); i += 4) bg_bgrx_[i] = 255;
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    img.width = pw;
    img.height = ph;
    img.format = PNG_FORMAT_BGRA;
    ASSERT_TRUE(png_image_write_to_file(&img, (Dir() + "/background.png").c_str(), 0, bg_bgrx_.data(), pw * 4, nullptr));
    w_ = pw;
    h_ = ph;
    // The picture's pixels as the frame's I420.
    bg_.Resize(pw, ph);
    ASSERT_EQ(0, libyuv::ARGBToI420(bg_bgrx_.data(), pw * 4, bg_.y.data(), pw, bg_.u.data(), bg_.cw(), bg_.v.data(),
                                    bg_.cw(), pw, ph));
    // The portrait as the host reads it.
    std::string err;
    ASSERT_TRUE(vqhost::ReadStill(kPortrait, &portrait_, &err)) << err;
  }
  static std::vector<uint8_t> bg_bgrx_;
  static vqtool::Planar bg_, portrait_;
  static int w_, h_;
};
std::vector<uint8_t> EndToEnd::bg_bgrx_;
vqtool::Planar EndToEnd::bg_, EndToEnd::portrait_;
int EndToEnd::w_, EndToEnd::h_;

TEST_P(EndToEnd, PortraitKeepsThePersonOverThePicture) {
  const int rotation = GetParam();
  const std::string out = Dir() + "/portrait_" + std::to_string(rotation) + ".y4m";
  const std::string mattes = Dir() + "/portrait_mattes_" + std::to_string(rotation) + ".y4m";
  std::string err;
  ASSERT_EQ(0, RunHost(Native(kPortrait) + " -b " + Native(Dir() + "/background.png") + " -r " +
                           std::to_string(rotation) + " -n 2 -q -o " + Native(out) + " -m " + Native(mattes),
                   &err))
      << err;
  EXPECT_NE(std::string::npos, err.find("2 frames of 565x800"));
  int w = 0, h = 0;
  auto frames = ReadY4m(out, &w, &h);
  ASSERT_EQ(2u, frames.size());
  ASSERT_EQ(w_, w);
  ASSERT_EQ(h_, h);
  auto ms = ReadMono(mattes, w, h);
  ASSERT_EQ(2u, ms.size());
  const std::vector<uint8_t>& m = ms.back();
  const vqtool::Planar& f = frames.back();
  const vqtool::Planar bg = ExpectedBackground(bg_, rotation);
  // The person: the centre of the portrait; the background: its top corners.
  EXPECT_GT(Mean(m, w, w / 2 - 60, h / 2 - 60, 120, 120), 220.0);
  EXPECT_LT(Mean(m, w, 0, 0, 60, 60), 30.0);
  EXPECT_LT(Mean(m, w, w - 60, 0, 60, 60), 30.0);
  // Where the matte is 0 the output is the picture, where it is 255 the camera.
  size_t bg_px = 0, bg_diff = 0, fg_px = 0, fg_diff = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t)y * w + x;
      if (m[i] == 0) {
        ++bg_px;
        bg_diff += f.y[i] != bg.y[i];
      } else if (m[i] == 255) {
        ++fg_px;
        fg_diff += f.y[i] != portrait_.y[i];
      }
    }
  EXPECT_GT(bg_px, (size_t)w * h / 20);
  EXPECT_GT(fg_px, (size_t)w * h / 3);
  EXPECT_EQ(0u, bg_diff) << "of " << bg_px;
  EXPECT_EQ(0u, fg_diff) << "of " << fg_px;
  // Chroma of 2x2 blocks in the background is the picture's too. The blend
  // takes each chroma sample's alpha from one matte pixel of its block in
  // the delivered orientation; turned back upright, an odd side shifts that
  // block by a pixel. So the blocks checked are those away from the edges
  // whose matte is 0 over the block and the pixel around it.
  size_t blocks = 0, cdiff = 0;
  for (int cy = 1; cy + 1 < h / 2; ++cy)
    for (int cx = 1; cx + 1 < w / 2; ++cx) {
      bool clear = true;
      for (int y = 2 * cy - 1; y <= 2 * cy + 2 && clear; ++y)
        for (int x = 2 * cx - 1; x <= 2 * cx + 2 && clear; ++x) clear = m[(size_t)y * w + x] == 0;
      if (!clear) continue;
      ++blocks;
      const size_t c = (size_t)cy * bg.cw() + cx;
      cdiff += f.u[c] != bg.u[c] || f.v[c] != bg.v[c];
    }
  EXPECT_GT(blocks, 0u);
  EXPECT_EQ(0u, cdiff) << "of " << blocks;
}

// The generator names the cases r0, r90, r180 and r270, so a failing rotation can be read from the
// test name instead of from an index.
INSTANTIATE_TEST_SUITE_P(Rotations, EndToEnd, ::testing::Values(0, 90, 180, 270),
                         [](const auto& i) { return "r" + std::to_string(i.param); });

TEST(EndToEndClip, SameNumberOfFramesOutFromAFileAndFromAPipe) {
  // Both sides are odd, so the chroma planes are rounded up to 241x321 on the whole way through
  // the host.
  const std::string clip = MakeClip(24, 481, 641);
  std::string err;
  ASSERT_EQ(0, RunHost(Native(clip) + " -b 0,176,64 -o " + Native(Dir() + "/clip_out.y4m"), &err)) << err;
  int w = 0, h = 0;
  EXPECT_EQ(24u, ReadY4m(Dir() + "/clip_out.y4m", &w, &h).size());
  EXPECT_EQ(481, w);
  EXPECT_EQ(641, h);
  EXPECT_NE(std::string::npos, err.find("24 frames of 481x641"));
  EXPECT_NE(std::string::npos, err.find("fps"));
  // Standard input to standard output.
  ASSERT_EQ(0, RunHost("- -q -r 270 -o - < " + Native(clip) + " > " + Native(Dir() + "/clip_pipe.y4m"), &err)) << err;
  // The video travels over standard output, so stray text printed there would corrupt what is read
  // here. The width is still 481 after -r 270, since the output is upright.
  auto frames = ReadY4m(Dir() + "/clip_pipe.y4m", &w, &h);
  EXPECT_EQ(24u, frames.size());
  EXPECT_EQ(481, w);
  EXPECT_FALSE(LeftoverTemp());
}

TEST(EndToEndErrors, ClearErrorsAndNothingLeftBehind) {
  const std::string d = Dir();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(d + "/" + name, std::ios::binary) << bytes;
    return d + "/" + name;
  };
  const std::string frame4x2 = "FRAME\n" + std::string(8 + 2 + 2, 'a');
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {d + "/missing.y4m -o " + d + "/e.y4m", 1, "cannot open input"},
      // Header values the host does not take are refused like bad options.
      {write("bad.y4m", "YUV4MPEG2 W4 H2 F25:1 C444\n" + frame4x2) + " -o " + d + "/e.y4m", 2,
       "unsupported Y4M colour space C444"},
      {write("mono.y4m", "YUV4MPEG2 W4 H2 Cmono\n") + " -o " + d + "/e.y4m", 2, "unsupported Y4M colour space"},
      {write("inter.y4m", "YUV4MPEG2 W4 H2 It\n" + frame4x2) + " -o " + d + "/e.y4m", 2, "interlaced"},
      {write("size.y4m", "YUV4MPEG2 W0 H2\n") + " -o " + d + "/e.y4m", 2, "bad Y4M frame size"},
      // Broken before its first whole frame: nothing to keep.
      {write("trunc.y4m", "YUV4MPEG2 W64 H64\nFRAME\n" + std::string(100, 'a')) + " -o " + d + "/e.y4m", 1,
       "truncated Y4M frame 1"},
      {write("header.y4m", "YUV4MPEG2 W64 H64\nFRAMX\n") + " -o " + d + "/e.y4m", 1, "malformed Y4M frame header"},
      {write("empty.y4m", "YUV4MPEG2 W64 H64\n") + " -o " + d + "/e.y4m", 1, "no frames"},
      {write("junk.jpg", "this is not a picture") + " -o " + d + "/e.png", 1, "neither PNG nor JPEG"},
      // A video file in a container: where to turn it into Y4M.
      {write("clip.mp4", std::string("\0\0\0\x20" "ftypisom\0\0\2\0isomiso2avc1mp41", 32)) + " -o " + d + "/e.y4m", 1,
       "clip.mp4 is a video file, which vqhost does not read: it takes Y4M, e.g. from ffmpeg: ffmpeg -i " + d +
           "/clip.mp4 -f yuv4mpegpipe -pix_fmt yuv420p - | vqhost -"},
      {write("cut.jpg", std::string("\xff\xd8\xff\xe0", 4) + "abc") + " -o " + d + "/e.png", 1, "malformed JPEG"},
      {std::string(kPortrait) + " -b " + write("nobg.png", "garbage") + " -o " + d + "/e.png", 1,
       "cannot read the background picture " + d + "/nobg.png: neither a PNG nor a JPEG file"},
      {std::string(kPortrait) + " -b " + d + "/nowhere.jpg -o " + d + "/e.png", 1,
       "cannot read the background picture " + d + "/nowhere.jpg: the file cannot be opened"},
      {std::string(kPortrait) + " -o /nonexistent/dir/out.y4m -n 2", 1, "cannot write /nonexistent/dir/out.y4m"},
      {std::string(kPortrait) + " -o /nonexistent/dir/out.png", 1, "cannot write"},
      {std::string(kPortrait) + " -r 45", 2, "-r wants"},
      {std::string(kPortrait) + " --model 100x100", 2, "--model wants"},
      {std::string(kPortrait) + " --bogus", 2, "unknown option"},
      {"", 2, "no input"},
      {std::string(kPortrait) + " --lib " + d + "/nolib.so -o " + d + "/e.png", 1, "cannot load the extension"},
  };
  for (const Case& k : cases) {
    std::string err;
    EXPECT_EQ(k.code, RunHost(k.args.empty() ? "-q" : k.args, &err)) << k.args;
    EXPECT_NE(std::string::npos, err.find(k.message)) << k.args << "\n" << err;
    EXPECT_EQ(std::string::npos, err.find(".part")) << "names a temporary file: " << err;
    EXPECT_FALSE(Exists(d + "/e.y4m")) << k.args;
    EXPECT_FALSE(Exists(d + "/e.png")) << k.args;
    EXPECT_FALSE(LeftoverTemp()) << k.args;
  }
}


// What the host cannot do as asked is refused before any frame, with exit 2
// and a message that says what is wrong; nothing is written.
TEST(EndToEndErrors, RefusalsComeBeforeAnyFrame) {
  const std::string d = Dir();
  const Clip clip = MakeClipBytes(2, 64, 64);
  const std::string frames = clip.All().substr(clip.header.size());
  auto video = [&](const std::string& name, const std::string& header) {
    Spit(d + "/" + name, header + "\n" + frames);
    return d + "/" + name;
  };
  const std::string still = std::string(kPortrait) + " ";
  const std::string e = " -o " + d + "/e.y4m";
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {still + "--model 2048x2048" + e, "--model wants"},
      {still + "--model 4096x16" + e, "--model wants"},
      {still + "--model 224x224junk" + e, "--model wants"},
      {still + "--model x224" + e, "--model wants"},
      {still + "-o " + d + "/e.jpg", "vqhost writes Y4M"},
      {still + "-o " + d + "/e.mp4", "vqhost writes Y4M"},
      {still + "-m " + d + "/e.png" + e, "the mattes are monochrome Y4M"},
      {still + "-b \"#12zzzz\"" + e, "bad colour #12zzzz"},
      {still + "-b \"#-12345\"" + e, "bad colour"},
      {still + "-b \"#0x1234\"" + e, "bad colour"},
      {still + "-b \"#12345\"" + e, "bad colour"},
      {still + "-b 1,2,300" + e, "bad colour"},
      {still + "-b 1,2,3,4" + e, "bad colour"},
      {still + "-b purple" + e, "no colour or picture named purple"},
      {video("w_junk.y4m", "YUV4MPEG2 W64abc H64") + e, "bad Y4M frame size W64abc"},
      {video("w_wrap.y4m", "YUV4MPEG2 W4294967360 H64") + e, "bad Y4M frame size W4294967360"},
      {video("h_sign.y4m", "YUV4MPEG2 W64 H+64") + e, "bad Y4M frame size H+64"},
      {video("rate.y4m", "YUV4MPEG2 W64 H64 F25:x") + e, "bad Y4M frame rate"},
      {video("repeat.y4m", "YUV4MPEG2 W64 H64") + " -n 3" + e, "-n repeats a still"},
      {video("c422.y4m", "YUV4MPEG2 W64 H64 C422") + e, "-pix_fmt yuv420p"},
  };
  for (const Case& k : cases) {
    for (const char* out : {"/e.y4m", "/e.jpg", "/e.mp4", "/e.png"}) std::filesystem::remove(d + out);
    std::string err;
    EXPECT_EQ(2, RunHost(k.args, &err)) << k.args << "\n" << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << k.args << "\n" << err;
    // Refused before the extension ran a frame: no summary line.
    EXPECT_EQ(std::string::npos, err.find("frames of")) << k.args;
    for (const char* out : {"/e.y4m", "/e.jpg", "/e.mp4", "/e.png"}) EXPECT_FALSE(Exists(d + out)) << k.args;
    EXPECT_FALSE(LeftoverTemp()) << k.args;
  }
}

// A stream that breaks keeps every whole frame before the break, committed
// as a complete output, and the run says where the input broke.
TEST(EndToEndInput, ABrokenInputKeepsEveryWholeFrame) {
  const Clip clip = MakeClipBytes(4, 64, 48);
  const std::string good = clip.Bytes(3);
  struct Case {
    const char* name;
    std::string tail;  // what follows the three whole frames
    const char* message;
  } cases[] = {
      {"inside the planes", clip.frames[3].substr(0, 1000), "truncated Y4M frame 4"},
      {"inside the marker", "FRA", "truncated Y4M frame 4"},
      {"a bad marker", "FRAMX\n" + clip.frames[3].substr(6), "malformed Y4M frame header at frame 4"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string in = Dir() + "/broken.y4m", out = Dir() + "/broken_out.y4m",
                      mattes = Dir() + "/broken_mattes.y4m";
    Spit(in, good + k.tail);
    std::filesystem::remove(out);
    std::filesystem::remove(mattes);
    std::string err;
    EXPECT_EQ(1, RunHost(Native(in) + " -q -o " + Native(out) + " -m " + Native(mattes), &err)) << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << err;
    EXPECT_NE(std::string::npos, err.find("the 3 whole frames before it were written")) << err;
    const Y4mFile y = ParseY4m(out);
    EXPECT_EQ(3u, y.frames.size());
    EXPECT_TRUE(y.clean) << "the output ends inside a frame";
    EXPECT_EQ(3u, ReadMono(mattes, 64, 48).size());
    EXPECT_FALSE(LeftoverTemp());
  }
}

// An output that is the input, or the other output, is refused before
// anything is read or written: the input and what the outputs name stay
// as they were.
TEST(EndToEndOutputs, NoOutputIsTheInputOrTheOtherOutput) {
  const std::string d = Dir() + "/same";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  const std::string clip = d + "/clip.y4m", kept = d + "/kept.y4m", fresh = d + "/fresh.y4m";
  const std::string clip_bytes = MakeClipBytes(3, 64, 48).All();
  Spit(clip, clip_bytes);
  Spit(kept, "kept");
  bool links = false;
#ifndef _WIN32
  std::filesystem::create_symlink("clip.y4m", d + "/clip_link.y4m");
  std::filesystem::create_symlink("kept.y4m", d + "/kept_link.y4m");
  links = true;
#endif
  struct Case {
    std::string args;
    const char* message;
    bool needs_links;
  } cases[] = {
      {Native(clip) + " -o " + Native(clip), "is the input", false},
      {Native(clip) + " -o " + Native(d + "/./clip.y4m"), "is the input", false},
      {Native(clip) + " -o " + Native(fresh) + " -m " + Native(clip), "is the input", false},
      {"- -o " + Native(clip) + " < " + Native(clip), "is the input", false},
      {Native(clip) + " -o " + Native(fresh) + " -m " + Native(d + "/./fresh.y4m"), "need different files", false},
      {Native(clip) + " -o " + Native(kept) + " -m " + Native(d + "/../same/kept.y4m"), "need different files",
       false},
      {Native(clip) + " -o " + Native(d + "/clip_link.y4m"), "is the input", true},
      {Native(clip) + " -o " + Native(kept) + " -m " + Native(d + "/kept_link.y4m"), "need different files", true},
  };
  for (const Case& k : cases) {
    if (k.needs_links && !links) continue;
    std::string err;
    EXPECT_EQ(2, RunHost(k.args + " -q", &err)) << k.args << "\n" << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << k.args << "\n" << err;
    EXPECT_EQ(clip_bytes, Slurp(clip)) << k.args;
    EXPECT_EQ("kept", Slurp(kept)) << k.args;
    EXPECT_FALSE(Exists(fresh)) << k.args;
    EXPECT_FALSE(LeftoverTemp(d)) << k.args;
  }
}

// matting_video writes its mattes under a temporary name and renames them
// into place when the run keeps them, and never writes over its input. A
// damaged input keeps its whole frames, as vqhost keeps them.
TEST(EndToEndMattingVideo, WritesThenRenamesAndNeverItsInput) {
  const std::string d = Dir() + "/mv";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  const Clip clip = MakeClipBytes(3, 64, 48);
  const std::string in = d + "/in.y4m", cut = d + "/cut.y4m", out = d + "/out.y4m";
  Spit(in, clip.All());
  Spit(cut, clip.Bytes(2) + clip.frames[2].substr(0, 500));
  bool links = false;
#ifndef _WIN32
  std::filesystem::create_symlink("in.y4m", d + "/in_link.y4m");
  links = true;
#endif
  struct Case {
    std::string in, out;
    int code;
    const char* message;
    bool needs_links;
    size_t mattes;  // what out holds after: 0, "kept" as it was
  } cases[] = {
      {in, in, 2, "is the input", false, 0},
      {in, d + "/./in.y4m", 2, "is the input", false, 0},
      {in, d + "/in_link.y4m", 2, "is the input", true, 0},
      {cut, out, 1, "truncated Y4M frame 3; the 2 whole frames before it were written", false, 2},
  };
  for (const Case& k : cases) {
    if (k.needs_links && !links) continue;
    Spit(out, "kept");
    std::string err;
    EXPECT_EQ(k.code, RunProgram(MattingVideo(), Native(k.in) + " " + Native(k.out), &err)) << k.out << "\n" << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << err;
    EXPECT_EQ(clip.All(), Slurp(in)) << k.out;
    if (k.mattes == 0)
      EXPECT_EQ("kept", Slurp(out)) << k.out;
    else
      EXPECT_EQ(k.mattes, ReadMono(out, 64, 48).size()) << k.out;
    EXPECT_FALSE(LeftoverTemp(d)) << k.out;
  }
  // A complete run replaces the file.
  std::string err;
  ASSERT_EQ(0, RunProgram(MattingVideo(), Native(in) + " " + Native(out), &err)) << err;
  EXPECT_EQ(3u, ReadMono(out, 64, 48).size());
  EXPECT_FALSE(LeftoverTemp(d));
}

// matting_video reads its input as vqhost does, through the same reader:
// the headers one refuses the other refuses, with the same message, before
// anything is written; and the model sizes one refuses the other refuses.
TEST(EndToEndMattingVideo, RefusesWhatVqhostRefuses) {
  const std::string d = Dir() + "/mv_refused";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  const Clip clip = MakeClipBytes(2, 64, 48);
  const std::string frames = clip.All().substr(clip.header.size());
  const std::string e = d + "/e.y4m";
  const struct {
    const char* header;
    const char* message;
  } headers[] = {
      {"YUV4MPEG2 W64 H48 F%s%s%n%n", "bad Y4M frame rate F%s%s%n%n"},
      {"YUV4MPEG2 W64 H48 F0:0", "bad Y4M frame rate F0:0"},
      {"YUV4MPEG2 W64 H48 F25:x", "bad Y4M frame rate F25:x"},
      {"YUV4MPEG2 W64 H48 F25:1 A1:0", "bad Y4M pixel aspect A1:0"},
      {"YUV4MPEG2 W64 H48 F25:1 A%n%n", "bad Y4M pixel aspect A%n%n"},
      {"YUV4MPEG2 W64abc H48", "bad Y4M frame size W64abc"},
      {"YUV4MPEG2 W4294967360 H48", "bad Y4M frame size W4294967360"},
      {"YUV4MPEG2 W64 H+48", "bad Y4M frame size H+48"},
      {"YUV4MPEG2 W64", "the header gives no W or no H"},
      {"YUV4MPEG2 W64 H48 C444", "unsupported Y4M colour space C444"},
      {"YUV4MPEG2 W64 H48 Cmono", "unsupported Y4M colour space Cmono"},
      {"YUV4MPEG2 W64 H48 It", "interlaced Y4M (It)"},
  };
  for (const auto& k : headers) {
    SCOPED_TRACE(k.header);
    const std::string in = d + "/in.y4m";
    Spit(in, std::string(k.header) + "\n" + frames);
    std::string err;
    EXPECT_EQ(2, RunHost(Native(in) + " -q -o " + Native(e), &err)) << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << err;
    EXPECT_EQ(2, RunProgram(MattingVideo(), Native(in) + " " + Native(e), &err)) << err;
    EXPECT_NE(std::string::npos, err.find(k.message)) << err;
    EXPECT_FALSE(Exists(e));
    EXPECT_FALSE(LeftoverTemp(d));
  }
  for (const char* size : {"4096x4096", "2048x2048", "1040x224", "100x100", "0x0", "224X224", "224x", "16x16x16"}) {
    SCOPED_TRACE(size);
    std::string err;
    EXPECT_EQ(2, RunHost(Native(kPortrait) + " -q --model " + size + " -o " + Native(e), &err)) << err;
    EXPECT_NE(std::string::npos, err.find("--model wants")) << err;
    // Refused before the input is looked at.
    EXPECT_EQ(2, RunProgram(MattingVideo(), std::string("--model=") + size + " " + Native(d + "/none.y4m") + " " +
                                               Native(e),
                            &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("--model wants")) << err;
    EXPECT_FALSE(Exists(e));
  }
}

// Help, version and the run's own lines, as users of command-line video
// tools expect them.
TEST(EndToEndConventions, HelpVersionAndTheRunsLines) {
  const std::string out = Dir() + "/stdout.txt";
  std::string err;
  // -h: the text on standard output, exit 0.
  EXPECT_EQ(0, Shell("\"" + Host() + "\" -h > " + Native(out) + " 2> " + Native(Dir() + "/stderr.txt")));
  const std::string help = Slurp(out);
  EXPECT_EQ(0u, help.find("usage: vqhost"));
  for (const char* s : {"-pix_fmt yuv420p", "white, black, red", "--timings", "--version", "ffplay -f yuv4mpegpipe -",
                        "the compiled-in model was trained at"})
    EXPECT_NE(std::string::npos, help.find(s)) << s;
  EXPECT_EQ("", Slurp(Dir() + "/stderr.txt"));
  // An unknown option: one line that points to -h.
  EXPECT_EQ(2, RunHost("--bogus " + Native(kPortrait), &err));
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_NE(std::string::npos, err.find("vqhost -h")) << err;
  // --version: the extension's version text.
  EXPECT_EQ(0, Shell("\"" + Host() + "\" --version > " + Native(out)));
  EXPECT_EQ("\"matting_release_2.0.1\"\n", Slurp(out));
  // One still: no frame rate.
  ASSERT_EQ(0, RunHost(Native(kPortrait) + " -q -o " + Native(Dir() + "/one.png"), &err)) << err;
  EXPECT_NE(std::string::npos, err.find("1 frame of 565x800")) << err;
  EXPECT_EQ(std::string::npos, err.find("fps")) << err;
  EXPECT_EQ(std::string::npos, err.find(" in 0.")) << "a time the still does not tell: " << err;
  // A full-range input keeps its tag.
  const Clip full = MakeClipBytes(2, 64, 48, " XCOLORRANGE=FULL");
  Spit(Dir() + "/full.y4m", full.All());
  ASSERT_EQ(0, RunHost(Native(Dir() + "/full.y4m") + " -q -o " + Native(Dir() + "/full_out.y4m"), &err)) << err;
  EXPECT_NE(std::string::npos, ParseY4m(Dir() + "/full_out.y4m").header.find(" XCOLORRANGE=FULL"));
  // The progress line gives the total that the input file's size tells
  // (a line after the first frame, then one for every second of the run).
  const std::string many = MakeClip(150, 64, 48, "many.y4m");
  ASSERT_EQ(0, RunHost(Native(many) + " -o " + Native(Dir() + "/many_out.y4m"), &err)) << err;
  EXPECT_NE(std::string::npos, err.find("frame 1 of 150")) << err;
}

// --timings passes a model width with the diagnostics bits through
// SetParams; the matting frame then prints its stage timings, which the
// host sends to standard error.
TEST(EndToEndDiagnostics, TimingsOptionPrintsTheStageTimings) {
  std::string err;
  ASSERT_EQ(0, RunHost(Native(kPortrait) + " --timings -n 2 -q -o " + Native(Dir() + "/timed.y4m"), &err)) << err;
  // Every frame's line: its stages, each "%s %f,", and the total.
  for (const char* stage : {"pre resize ", "inference ", "mask gf5x5 ", "totaltime "})
    EXPECT_NE(std::string::npos, err.find(stage)) << stage << "\n" << err;
  int w = 0, h = 0;
  EXPECT_EQ(2u, ReadY4m(Dir() + "/timed.y4m", &w, &h).size());
  // Without the option nothing of the kind.
  ASSERT_EQ(0, RunHost(Native(kPortrait) + " -n 2 -q -o " + Native(Dir() + "/untimed.y4m"), &err)) << err;
  EXPECT_EQ(std::string::npos, err.find("totaltime")) << err;
}

}  // namespace
