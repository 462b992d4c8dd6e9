// The Y4M reader of matting_video: header parameters, refused streams, frames
// of odd sizes, truncation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Y4m.h"

namespace {

// A stream in a temporary file, rewound for reading.
std::FILE* Stream(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // A stream opened for update needs a repositioning call between writing and reading, and reading
  // has to start at byte 0. std::tmpfile opens in binary mode, so the payload bytes stay as
  // written, and the file vanishes on fclose.
  std::rewind(f);
  return f;
}

TEST(Y4mTest, HeaderParameters) {
  // The X parameter also names a colour space, in upper case. The lower-case value expected below
  // shows that it comes from C alone.
  std::FILE* f = Stream("YUV4MPEG2 W5 H3 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n");
  y4m::Header h;
  std::string err;
  ASSERT_TRUE(y4m::ReadHeader(f, &h, &err)) << err;
  EXPECT_EQ(h.width, 5);
  EXPECT_EQ(h.height, 3);
  EXPECT_EQ(h.frameRate, "25:1");
  EXPECT_EQ(h.aspect, "1:1");
  EXPECT_EQ(h.colourSpace, "420mpeg2");
  std::fclose(f);
}

TEST(Y4mTest, RefusedStreams) {
  const struct {
    const char* header;
    const char* message;
  } cases[] = {
      {"YUV4MPEG2 W8 H8 F30:1 It C420jpeg\n", "interlaced"},
      {"YUV4MPEG2 W8 H8 F30:1 Ib\n", "interlaced"},
      {"YUV4MPEG2 W8 H8 F30:1 Ip C444\n", "colour space C444"},
      {"YUV4MPEG2 W8 H8 Cmono\n", "colour space Cmono"},
      {"YUV4MPEG2 W8 H8 C420p10\n", "colour space C420p10"},
      {"YUV4MPEG2 W0 H8\n", "bad width"},
      {"YUV4MPEG2 W8 H-2\n", "bad height"},
      {"YUV4MPEG2 H8\n", "no W"},
      {"YUV4MPEG W8 H8\n", "signature"},
      {"", "no header"},
      {"YUV4MPEG2 W8 H8 Q1\n", "unknown header parameter"},
  };
  for (const auto& c : cases) {
    std::FILE* f = Stream(c.header);
    y4m::Header h;
    std::string err;
    EXPECT_FALSE(y4m::ReadHeader(f, &h, &err)) << c.header;
    // Only a fragment has to appear, so the wording around it may change without breaking the
    // table.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.header << " -> " << err;
    std::fclose(f);
  }
}

TEST(Y4mTest, FramesOfOddSizeAndTruncation) {
  // 5 x 3: Y 15 bytes, chroma 3 x 2 = 6 bytes each.
  std::string s = "YUV4MPEG2 W5 H3 F30:1\n";
  s += "FRAME\n" + std::string(15, 'y') + std::string(6, 'u') + std::string(6, 'v');
  s += "FRAME Ixyz\n" + std::string(15, 'Y') + std::string(6, 'U') + std::string(6, 'V');
  // A full frame needs 15 + 6 + 6 = 27 bytes; 20 cover the Y plane and all but one byte of the
  // first chroma plane.
  s += "FRAME\n" + std::string(20, 'z');  // truncated
  std::FILE* f = Stream(s);
  y4m::Header h;
  std::string err;
  ASSERT_TRUE(y4m::ReadHeader(f, &h, &err));
  std::vector<uint8_t> y, u, v;
  // ReadFrame goes on from where ReadHeader stopped and takes the plane sizes from h. It returns 1
  // for a frame, 0 at the end of the stream and -1 on an error. The vectors are reused between
  // calls, so the exact sizes also show that old content is replaced.
  ASSERT_EQ(y4m::ReadFrame(f, h, &y, &u, &v, &err), 1);
  EXPECT_EQ(y.size(), 15u);
  EXPECT_EQ(u, std::vector<uint8_t>(6, 'u'));
  ASSERT_EQ(y4m::ReadFrame(f, h, &y, &u, &v, &err), 1);
  EXPECT_EQ(v, std::vector<uint8_t>(6, 'V'));
  EXPECT_EQ(y4m::ReadFrame(f, h, &y, &u, &v, &err), -1);
  EXPECT_EQ(err, "truncated frame");
  std::fclose(f);

  // The six payload bytes are just what a 2 x 2 frame needs (4 + 1 + 1), so only the marker can
  // cause the failure.
  std::FILE* g = Stream("YUV4MPEG2 W2 H2\nFRAMX\n123456");
  ASSERT_TRUE(y4m::ReadHeader(g, &h, &err));
  EXPECT_EQ(y4m::ReadFrame(g, h, &y, &u, &v, &err), -1);
  std::fclose(g);
  std::FILE* e = Stream("YUV4MPEG2 W2 H2\n");
  ASSERT_TRUE(y4m::ReadHeader(e, &h, &err));
  EXPECT_EQ(y4m::ReadFrame(e, h, &y, &u, &v, &err), 0);  // no frames: a clean end
  std::fclose(e);
}

}  // namespace
