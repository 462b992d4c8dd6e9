// The tools' Y4M reader and writer: header parameters, refused streams,
// frames of odd sizes, truncation, monochrome streams, and the bytes the
// writer makes read back as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Y4m.h"

namespace {

// A stream in a temporary file, for an Input to read.
class Stream {
 public:
  // Input reads through the file's descriptor, not through the FILE, so the bytes must be in the
  // file and its offset at 0 before Adopt. f_ stays owned by Stream, which has to outlive each
  // reader opened on it.
  explicit Stream(const std::string& bytes) : f_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f_);
    // Without the flush the bytes could still sit in stdio's buffer, where a read on the
    // descriptor does not see them.
    std::fflush(f_);
    std::rewind(f_);
    in_.Adopt(fileno(f_));
  }
  ~Stream() { std::fclose(f_); }
  vqtool::Input* in() { return &in_; }

 private:
  std::FILE* f_;
  vqtool::Input in_;
};

TEST(Y4mTest, HeaderParameters) {
  // The values come back without their tag letter, so C420mpeg2 reads as "420mpeg2"; the rate and
  // aspect stay as text.
  Stream s("YUV4MPEG2 W5 H3 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n");
  vqtool::Y4mReader r;
  std::string err;
  ASSERT_EQ(vqtool::Y4mReader::kOk, r.Open(s.in(), &err)) << err;
  EXPECT_EQ(r.width(), 5);
  EXPECT_EQ(r.height(), 3);
  EXPECT_EQ(r.info().rate, "25:1");
  EXPECT_EQ(r.info().aspect, "1:1");
  EXPECT_EQ(r.info().colour, "420mpeg2");
  // Tags the reader does not know are passed over.
  Stream unknown("YUV4MPEG2 W8 H8 Q1\n");
  // This header also has no F, I, A or C, so only the size is needed to open a stream.
  EXPECT_EQ(vqtool::Y4mReader::kOk, vqtool::Y4mReader().Open(unknown.in(), &err)) << err;
}

TEST(Y4mTest, RefusedStreams) {
  const struct {
    const char* header;
    int result;
    const char* message;
  } cases[] = {
      {"YUV4MPEG2 W8 H8 F30:1 It C420jpeg\n", vqtool::Y4mReader::kRefused, "interlaced"},
      {"YUV4MPEG2 W8 H8 F30:1 Ib\n", vqtool::Y4mReader::kRefused, "interlaced"},
      {"YUV4MPEG2 W8 H8 F30:1 Ip C444\n", vqtool::Y4mReader::kRefused, "colour space C444"},
      {"YUV4MPEG2 W8 H8 Cmono\n", vqtool::Y4mReader::kRefused, "colour space Cmono"},
      {"YUV4MPEG2 W8 H8 C420p10\n", vqtool::Y4mReader::kRefused, "colour space C420p10"},
      {"YUV4MPEG2 W0 H8\n", vqtool::Y4mReader::kRefused, "bad Y4M frame size W0"},
      {"YUV4MPEG2 W8 H-2\n", vqtool::Y4mReader::kRefused, "bad Y4M frame size H-2"},
      {"YUV4MPEG2 W16385 H8\n", vqtool::Y4mReader::kRefused, "bad Y4M frame size W16385"},
      {"YUV4MPEG2 H8\n", vqtool::Y4mReader::kRefused, "no W"},
      {"YUV4MPEG2 W8 H8 F%s%s%n%n\n", vqtool::Y4mReader::kRefused, "bad Y4M frame rate F%s%s%n%n"},
      {"YUV4MPEG2 W8 H8 F0:0\n", vqtool::Y4mReader::kRefused, "bad Y4M frame rate F0:0"},
      {"YUV4MPEG2 W8 H8 F30\n", vqtool::Y4mReader::kRefused, "bad Y4M frame rate F30"},
      {"YUV4MPEG2 W8 H8 A1:0\n", vqtool::Y4mReader::kRefused, "bad Y4M pixel aspect A1:0"},
      {"YUV4MPEG2 W8 H8 A%n\n", vqtool::Y4mReader::kRefused, "bad Y4M pixel aspect"},
      {"YUV4MPEG W8 H8\n", vqtool::Y4mReader::kNotY4m, "not a Y4M stream"},
      {"", vqtool::Y4mReader::kNotY4m, "not a Y4M stream"},
  };
  // Each case gets its own Stream and reader, so no state carries over; the empty header gives an
  // empty file.
  for (const auto& c : cases) {
    Stream s(c.header);
    vqtool::Y4mReader r;
    std::string err;
    EXPECT_EQ(c.result, r.Open(s.in(), &err)) << c.header;
    // The message is matched as a substring. For the F%s%s%n%n case the tag must come back
    // character for character, which shows that header text is not used as a format string.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.header << " -> " << err;
  }
}

TEST(Y4mTest, FramesOfOddSizeAndTruncation) {
  // 5 x 3: Y 15 bytes, chroma 3 x 2 = 6 bytes each.
  std::string bytes = "YUV4MPEG2 W5 H3 F30:1\n";
  bytes += "FRAME\n" + std::string(15, 'y') + std::string(6, 'u') + std::string(6, 'v');
  // Parameters after FRAME are skipped up to the newline, and the planes start right behind it.
  bytes += "FRAME Ixyz\n" + std::string(15, 'Y') + std::string(6, 'U') + std::string(6, 'V');
  // A whole frame takes 15 + 6 + 6 = 27 bytes; these 20 fill Y and leave U one byte short.
  bytes += "FRAME\n" + std::string(20, 'z');  // truncated
  Stream s(bytes);
  vqtool::Y4mReader r;
  std::string err;
  ASSERT_EQ(vqtool::Y4mReader::kOk, r.Open(s.in(), &err));
  vqtool::Planar p;
  ASSERT_EQ(r.Next(&p, &err), 1);
  EXPECT_EQ(p.y.size(), 15u);
  EXPECT_EQ(p.u, std::vector<uint8_t>(6, 'u'));
  ASSERT_EQ(r.Next(&p, &err), 1);
  EXPECT_EQ(p.v, std::vector<uint8_t>(6, 'V'));
  EXPECT_EQ(r.Next(&p, &err), -1);
  // The message numbers frames from 1, while frames() counts only those read whole, so it stays at
  // 2.
  EXPECT_EQ(err, "truncated Y4M frame 3");
  EXPECT_EQ(r.frames(), 2);

  // The six bytes would make a whole 2 x 2 frame (4 + 1 + 1), so only the FRAMX line can cause the
  // failure.
  Stream g("YUV4MPEG2 W2 H2\nFRAMX\n123456");
  vqtool::Y4mReader rg;
  ASSERT_EQ(vqtool::Y4mReader::kOk, rg.Open(g.in(), &err));
  EXPECT_EQ(rg.Next(&p, &err), -1);
  EXPECT_EQ(err, "malformed Y4M frame header at frame 1");
  Stream e("YUV4MPEG2 W2 H2\n");
  vqtool::Y4mReader re;
  ASSERT_EQ(vqtool::Y4mReader::kOk, re.Open(e.in(), &err));
  EXPECT_EQ(re.Next(&p, &err), 0);  // no frames: a clean end
}

// What the writer makes, read back: the header's values and every plane,
// for colour frames and for mattes (which the reader takes when asked to).
TEST(Y4mTest, WrittenFramesReadBackAsTheyWere) {
  vqtool::Y4mInfo info;
  info.w = 5;
  info.h = 3;
  info.rate = "30000:1001";
  // An aspect of 0:0 is accepted, unlike 1:0 and unlike a rate of 0:0.
  info.aspect = "0:0";
  info.range = "FULL";
  vqtool::Planar a;
  a.Resize(5, 3);
  // The values run from 0 to 98, all different, so a shifted or swapped luma byte shows in the
  // comparison.
  for (size_t i = 0; i < a.y.size(); ++i) a.y[i] = static_cast<uint8_t>(i * 7);
  a.u[1] = 1;
  a.v[5] = 250;
  for (bool mono : {false, true}) {
    SCOPED_TRACE(mono ? "mono" : "I420");
    vqtool::Planar f = a;
    // A matte carries luma only; the empty chroma planes must also come back empty.
    if (mono) f.u.clear(), f.v.clear();
    // The header goes in first and the sink adds the frames to the same string, so the header must
    // still be found at position 0.
    std::string bytes = vqtool::Y4mHeader(info, mono);
    vqtool::StringSink sink{&bytes};
    ASSERT_TRUE(vqtool::WriteY4mFrame(&sink, f));
    ASSERT_TRUE(vqtool::WriteY4mFrame(&sink, f));
    EXPECT_EQ(0u, bytes.find(mono ? "YUV4MPEG2 W5 H3 F30000:1001 Ip A0:0 Cmono\n"
                                  : "YUV4MPEG2 W5 H3 F30000:1001 Ip A0:0 C420jpeg XCOLORRANGE=FULL\n"));
    Stream s(bytes);
    vqtool::Y4mReader r;
    std::string err;
    // Without the last argument the reader refuses Cmono, as the refused streams above show.
    ASSERT_EQ(vqtool::Y4mReader::kOk, r.Open(s.in(), &err, mono)) << err;
    EXPECT_EQ(info.rate, r.info().rate);
    EXPECT_EQ(info.aspect, r.info().aspect);
    // The mono header has no XCOLORRANGE tag, so the range set in info is lost there.
    EXPECT_EQ(mono ? "" : "FULL", r.info().range);
    // The count depends on the layout: behind the header, a frame with a plain FRAME line takes 6
    // + 27 = 33 bytes in colour and 6 + 15 = 21 in mono.
    EXPECT_EQ(2, r.FramesInSize(static_cast<int64_t>(bytes.size())));
    vqtool::Planar back;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(1, r.Next(&back, &err)) << err;
      EXPECT_EQ(f.y, back.y);
      EXPECT_EQ(f.u, back.u);
      EXPECT_EQ(f.v, back.v);
    }
    // A 0 here, not -1, shows that the writer left no stray bytes after the second frame.
    EXPECT_EQ(0, r.Next(&back, &err));
  }
}

}  // namespace
