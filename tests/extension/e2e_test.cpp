// End to end through the command-line host: the extension library loaded as
// the host loads it, the real engine, pipeline and background replacement.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "media.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace {

// The size of this picture is built into the tests: the portrait test expects 565x800 in the
// host's report, and MakeClip cuts 481x641 windows out of it, so a replacement needs those numbers
// changed too.
const char kPortrait[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
const char kScene[] = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// A path as the command interpreter takes it (backslashes on Windows, where
// a drive-less path reaches the Linux files through the current drive).
std::string Native(std::string p) {
#ifdef _WIN32
  for (char& c : p)
    if (c == '/') c = '\\';
#endif
  return p;
}

// The static is initialised once, so the folder is created on the first call and shared by the
// tests after that. LeftoverTemp and the output checks of the error test look in this same folder.
std::string Dir() {
  static std::string d = [] {
    std::string t = std::string(VQ_TEST_TMP) + "/e2e";
    std::filesystem::create_directories(t);
    return t;
  }();
  return d;
}

// The host program: beside this one on Windows.
std::string Host() {
#ifdef _WIN32
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  // find_last_of finds the last separator, and the + 1 keeps it in the prefix. Without a separator
  // npos + 1 wraps to 0, which leaves the bare program name.
  std::string p(self, n);
  return "\"" + p.substr(0, p.find_last_of("\\/") + 1) + "vqhost.exe\"";
#else
  return VQHOST;
#endif
}

// Runs the host through the command interpreter and returns its exit code. The arguments are
// pasted in as they are, which is what lets a caller put "<" and ">" redirections in them. The log
// is overwritten by each run, so err holds the messages of this run alone.
int RunHost(const std::string& args, std::string* err = nullptr) {
  const std::string log = Dir() + "/stderr.txt";
  std::string cmd = Host() + " " + args + " 2> " + Native(log);
#ifdef _WIN32
  cmd = "\"" + cmd + "\"";  // cmd /c keeps the quotes of the program path then
#endif
  const int status = std::system(cmd.c_str());
  if (err) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    *err = ss.str();
  }
#ifdef _WIN32
  return status;
#else
  // A status that is not a normal exit, including the -1 of a failed system call, becomes 128. No
  // test expects that value, so a crash cannot pass for the error codes 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Any file of the folder whose name contains "part" (a temporary output).
bool LeftoverTemp() {
  // The match is on the file name and not on the folder. The tests' own files must therefore avoid
  // "part" in their names; "portrait" does not contain it.
  for (const auto& e : std::filesystem::directory_iterator(Dir()))
    if (e.path().filename().string().find("part") != std::string::npos) return true;
  return false;
}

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

// Gives an empty list when the file cannot be opened or its header is refused, and then leaves w
// and h untouched. Reading ends at the first result other than 1, so a damaged frame shows up as a
// lower count, which the callers compare.
std::vector<vqhost::Planar> ReadY4m(const std::string& path, int* w, int* h) {
  std::vector<vqhost::Planar> frames;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return frames;
  vqhost::Y4mReader r;
  std::string err;
  if (r.Open(f, &err)) {
    *w = r.width();
    *h = r.height();
    vqhost::Planar p;
    while (r.Next(&p, &err) == 1) frames.push_back(p);
  }
  fclose(f);
  return frames;
}

// Mono Y4M: header then "FRAME\n" + w*h bytes.
std::vector<std::vector<uint8_t>> ReadMono(const std::string& path, int w, int h) {
  // The size comes from the caller and is not taken from the header, so w and h have to be those
  // of the video the matte belongs to.
  std::vector<std::vector<uint8_t>> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char line[256];
  if (!fgets(line, sizeof line, f) || !strstr(line, " Cmono")) {
    fclose(f);
    return out;
  }
  // This fgets takes the frame's marker line, which leaves the file at the first matte byte. A
  // last frame with too few bytes is dropped, and the caller's count check then fails.
  while (fgets(line, sizeof line, f)) {
    std::vector<uint8_t> m((size_t)w * h);
    if (fread(m.data(), 1, m.size(), f) != m.size()) break;
    out.push_back(m);
  }
  fclose(f);
  return out;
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
vqhost::Planar ExpectedBackground(const vqhost::Planar& pic, int rotation) {
  // Upright target = picture size here, so the crop only evens the sides.
  const int cw = pic.w & ~1, ch = pic.h & ~1;
  // With the 565x800 picture cw is 564 and ch is 800. At rotation 90 inv is 270, turned is
  // 800x564, delivered is 800x565 and the result is 565x800 again.
  const bool quarter = rotation == 90 || rotation == 270;
  const int inv = rotation == 90 ? 270 : rotation == 270 ? 90 : rotation;
  vqhost::Planar turned;
  turned.Resize(quarter ? ch : cw, quarter ? cw : ch);
  // The strides are those of the whole picture while the size is cw x ch, so an odd last column or
  // row is left out. The centred crop starts at 0 here, because (565 - 564) / 2 rounds down to 0.
  libyuv::I420Rotate(pic.y.data(), pic.w, pic.u.data(), pic.cw(), pic.v.data(), pic.cw(), turned.y.data(), turned.w,
                     turned.u.data(), turned.cw(), turned.v.data(), turned.cw(), cw, ch,
                     static_cast<libyuv::RotationMode>(inv));
  vqhost::Planar delivered;
  delivered.Resize(quarter ? pic.h : pic.w, quarter ? pic.w : pic.h);
  // The results are compared byte for byte, so the order of turning and scaling and the filter
  // matter here: another filter would give slightly different values and fail the test.
  libyuv::I420Scale(turned.y.data(), turned.w, turned.u.data(), turned.cw(), turned.v.data(), turned.cw(), turned.w,
                    turned.h, delivered.y.data(), delivered.w, delivered.u.data(), delivered.cw(), delivered.v.data(),
                    delivered.cw(), delivered.w, delivered.h, libyuv::kFilterBox);
  vqhost::Planar up;
  up.Resize(pic.w, pic.h);
  libyuv::I420Rotate(delivered.y.data(), delivered.w, delivered.u.data(), delivered.cw(), delivered.v.data(),
                     delivered.cw(), up.y.data(), up.w, up.u.data(), up.cw(), up.v.data(), up.cw(), delivered.w,
                     delivered.h, static_cast<libyuv::RotationMode>(rotation));
  return up;
}

// The parameter is the rotation in degrees. The pictures are static and prepared once for the
// suite, so the rotations share them and the test must leave them unchanged.
class EndToEnd : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    // The background: the scene scaled to the portrait's size, as a PNG.
    int pw, ph, sw, sh;
    // Only the size is wanted here; the returned pixels are dropped.
    DecodeJpeg(kPortrait, TJPF_BGRX, &pw, &ph);
    std::vector<uint8_t> scene = DecodeJpeg(kScene, TJPF_BGRX, &sw, &sh);
    bg_bgrx_.resize((size_t)pw * ph * 4);
    ASSERT_EQ(0, libyuv::ARGBScale(scene.data(), sw * 4, sw, sh, bg_bgrx_.data(), pw * 4, pw, ph, libyuv::kFilterBox));
    // The fourth byte of BGRX carries no picture data, but the PNG is written as BGRA, where it is
    // the alpha. Setting it to 255 makes the picture opaque.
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
    // libyuv's ARGB has the byte order B, G, R, A in memory, so the BGRX pixels fit without
    // swapping.
    ASSERT_EQ(0, libyuv::ARGBToI420(bg_bgrx_.data(), pw * 4, bg_.y.data(), pw, bg_.u.data(), bg_.cw(), bg_.v.data(),
                                    bg_.cw(), pw, ph));
    // The portrait as the host reads it.
    std::string err;
    // Reading the portrait with vqhost's own reader gives the same samples the host starts from. A
    // separate JPEG conversion could round differently and break the exact comparison of the
    // foreground.
    ASSERT_TRUE(vqhost::ReadStill(kPortrait, &portrait_, &err)) << err;
  }
  static std::vector<uint8_t> bg_bgrx_;
  static vqhost::Planar bg_, portrait_;
  static int w_, h_;
};
std::vector<uint8_t> EndToEnd::bg_bgrx_;
vqhost::Planar EndToEnd::bg_, EndToEnd::portrait_;
int EndToEnd::w_, EndToEnd::h_;

TEST_P(EndToEnd, PortraitKeepsThePersonOverThePicture) {
  const int rotation = GetParam();
  const std::string out = Dir() + "/portrait_" + std::to_string(rotation) + ".y4m";
  const std::string mattes = Dir() + "/portrait_mattes_" + std::to_string(rotation) + ".y4m";
  std::string err;
  // The host writes the composed video and the matte it used in one run, so the checks below can
  // use the matte to tell which source each pixel should come from.
  ASSERT_EQ(0, RunHost(Native(kPortrait) + " -b " + Native(Dir() + "/background.png") + " -r " +
                           std::to_string(rotation) + " -n 2 -q -o " + Native(out) + " -m " + Native(mattes),
                   &err))
      << err;
  // The summary is expected although -q is given, and it names the upright size for the quarter
  // turns too.
  EXPECT_NE(std::string::npos, err.find("2 frames of 565x800"));
  int w = 0, h = 0;
  auto frames = ReadY4m(out, &w, &h);
  ASSERT_EQ(2u, frames.size());
  ASSERT_EQ(w_, w);
  ASSERT_EQ(h_, h);
  auto ms = ReadMono(mattes, w, h);
  ASSERT_EQ(2u, ms.size());
  const std::vector<uint8_t>& m = ms.back();
  const vqhost::Planar& f = frames.back();
  const vqhost::Planar bg = ExpectedBackground(bg_, rotation);
  // The person: the centre of the portrait; the background: its top corners.
  EXPECT_GT(Mean(m, w, w / 2 - 60, h / 2 - 60, 120, 120), 220.0);
  EXPECT_LT(Mean(m, w, 0, 0, 60, 60), 30.0);
  EXPECT_LT(Mean(m, w, w - 60, 0, 60, 60), 30.0);
  // Where the matte is 0 the output is the picture, where it is 255 the camera.
  size_t bg_px = 0, bg_diff = 0, fg_px = 0, fg_diff = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t)y * w + x;
      // Only the two extremes are compared, as values in between may mix both sources. That is why
      // no tolerance is needed: one differing sample is a failure.
      if (m[i] == 0) {
        ++bg_px;
        bg_diff += f.y[i] != bg.y[i];
      } else if (m[i] == 255) {
        ++fg_px;
        fg_diff += f.y[i] != portrait_.y[i];
      }
    }
  // Zero differences would also be found in an empty set, so both areas need a minimum size. For
  // 565x800 these are more than 22600 background and 150666 foreground pixels.
  EXPECT_GT(bg_px, (size_t)w * h / 20);
  EXPECT_GT(fg_px, (size_t)w * h / 3);
  EXPECT_EQ(0u, bg_diff) << "of " << bg_px;
  EXPECT_EQ(0u, fg_diff) << "of " << fg_px;
  // Chroma of 2x2 blocks wholly in the background is the picture's too.
  size_t blocks = 0, cdiff = 0;
  // The halves round down, which leaves out the incomplete block of an odd side. With w = 565, cx
  // ends at 281 and the block's right pixel is column 563, so i + 1 stays in the row.
  for (int cy = 0; cy < h / 2; ++cy)
    for (int cx = 0; cx < w / 2; ++cx) {
      const size_t i = (size_t)2 * cy * w + 2 * cx;
      // One chroma sample covers four luma pixels. If any of them has a matte above 0 the sample
      // may contain the camera's colour, so the block is skipped.
      if (m[i] | m[i + 1] | m[i + w] | m[i + w + 1]) continue;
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

// A clip: a window panning over the portrait.
std::string MakeClip(int frames, int w, int h) {
  vqhost::Planar p;
  std::string err;
  EXPECT_TRUE(vqhost::ReadStill(kPortrait, &p, &err));
  const std::string path = Dir() + "/clip.y4m";
  FILE* f = fopen(path.c_str(), "wb");
  vqhost::WriteY4mHeader(f, w, h, "25:1", "1:1", false);
  vqhost::Planar win;
  win.Resize(w, h);
  for (int i = 0; i < frames; ++i) {
    // Halving before and doubling after keeps the offsets even, so ox / 2 and oy / 2 land on whole
    // chroma samples. From 565x800 with 481x641 windows and 24 frames, frame 23 starts at ox = 80,
    // oy = 150 and ends at column 561 and row 791, inside the portrait.
    const int ox = 2 * ((p.w - w) / 2 * i / frames), oy = 2 * ((p.h - h) / 2 * i / frames);
    for (int y = 0; y < h; ++y) memcpy(&win.y[(size_t)y * w], &p.y[(size_t)(oy + y) * p.w + ox], w);
    for (int y = 0; y < win.ch(); ++y) {
      memcpy(&win.u[(size_t)y * win.cw()], &p.u[(size_t)(oy / 2 + y) * p.cw() + ox / 2], win.cw());
      memcpy(&win.v[(size_t)y * win.cw()], &p.v[(size_t)(oy / 2 + y) * p.cw() + ox / 2], win.cw());
    }
    vqhost::WriteY4mFrame(f, win);
  }
  fclose(f);
  return path;
}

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
  // Writes an input file and returns its path, so it can be used inside an argument string. The
  // inputs are created while the table is built, before the first host run.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(d + "/" + name, std::ios::binary) << bytes;
    return d + "/" + name;
  };
  // A whole 4x2 frame: 8 luma bytes and 2 for each chroma plane. Cases using it have a complete
  // frame, so the header is what the host has to refuse.
  const std::string frame4x2 = "FRAME\n" + std::string(8 + 2 + 2, 'a');
  // In this table code 1 goes with input, output and loading failures and code 2 with mistakes on
  // the command line. The message needs to be only a part of what is printed.
  struct Case {
    std::string args;
    int code;
    const char* message;
  } cases[] = {
      {d + "/missing.y4m -o " + d + "/e.y4m", 1, "cannot open input"},
      {write("bad.y4m", "YUV4MPEG2 W4 H2 F25:1 C444\n" + frame4x2) + " -o " + d + "/e.y4m", 1,
       "unsupported Y4M colour space C444"},
      {write("mono.y4m", "YUV4MPEG2 W4 H2 Cmono\n") + " -o " + d + "/e.y4m", 1, "unsupported Y4M colour space"},
      {write("inter.y4m", "YUV4MPEG2 W4 H2 It\n" + frame4x2) + " -o " + d + "/e.y4m", 1, "interlaced"},
      {write("size.y4m", "YUV4MPEG2 W0 H2\n") + " -o " + d + "/e.y4m", 1, "bad Y4M frame size"},
      {write("trunc.y4m", "YUV4MPEG2 W64 H64\nFRAME\n" + std::string(64 * 64 * 3 / 2, 'a') + "FRAME\n" +
                              std::string(100, 'a')) +
           " -o " + d + "/e.y4m",
       1, "truncated Y4M frame 2"},
      {write("header.y4m", "YUV4MPEG2 W64 H64\nFRAMX\n") + " -o " + d + "/e.y4m", 1, "malformed Y4M frame header"},
      {write("empty.y4m", "YUV4MPEG2 W64 H64\n") + " -o " + d + "/e.y4m", 1, "no frames"},
      {write("junk.jpg", "this is not a picture") + " -o " + d + "/e.png", 1, "neither PNG nor JPEG"},
      {write("cut.jpg", std::string("\xff\xd8\xff\xe0", 4) + "abc") + " -o " + d + "/e.png", 1, "malformed JPEG"},
      {std::string(kPortrait) + " -b " + write("nobg.png", "garbage") + " -o " + d + "/e.png", 1,
       "cannot read the background picture"},
      {std::string(kPortrait) + " -b " + d + "/nowhere.jpg -o " + d + "/e.png", 1, "cannot read the background"},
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
    // An empty argument string is replaced by "-q", so the "no input" case runs with an option but
    // without an input.
    EXPECT_EQ(k.code, RunHost(k.args.empty() ? "-q" : k.args, &err)) << k.args;
    EXPECT_NE(std::string::npos, err.find(k.message)) << k.args << "\n" << err;
    // The truncated clip has one good frame of 6144 bytes before the 100 bytes of the second, so
    // this also demands that output already begun is not left behind. The cases share the two
    // output names, so a file left by one fails the later ones as well.
    EXPECT_FALSE(Exists(d + "/e.y4m")) << k.args;
    EXPECT_FALSE(Exists(d + "/e.png")) << k.args;
    EXPECT_FALSE(LeftoverTemp()) << k.args;
  }
}

}  // namespace
