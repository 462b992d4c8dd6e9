// The segmentation wrapper and the segmenter over a double of the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeMatting.h"
#include "modules/segment/VideoSegmentationWrapper.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// The tests drive the wrapper, or the segmenter on its own, and then read back what the engine
// double recorded: creations, model sizes, destructions and the parameters of each process call.
// Image and Mask own pixel storage and expose it through descriptors holding raw pointers, so they
// must outlive the calls that use them. The double's records are shared by all tests, which is why
// the fixture resets them first. Init has to succeed before Warmup does.
struct Image {
  int w, h;
  std::vector<uint8_t> y, u, v;
  I420FrameDesc desc;
  // Members initialise in declaration order, so w and h are set before the plane sizes use them,
  // and u is filled before v copies it. Chroma rounds up: 33 x 17 gets planes of 17 x 9.
  Image(int w_, int h_) : w(w_), h(h_), y((size_t)w * h, 50), u((size_t)((w + 1) / 2) * ((h + 1) / 2), 128), v(u) {
    desc = I420FrameDesc{w, h, w, (w + 1) / 2, (w + 1) / 2, y.data(), u.data(), v.data()};
  }
};

// The bytes start at 1 so that a test can tell whether a refused call wrote to them. A copy would
// still point into the storage of the original.
struct Mask {
  std::vector<uint8_t> bytes;
  MaskBuffer buf;
  Mask(int w, int h) : bytes((size_t)w * h, 1) {
    buf.width = w;
    buf.height = h;
    buf.data = bytes.data();
  }
};

class Segmenter : public ::testing::Test {
 protected:
  void SetUp() override { fake_matting::Reset(); }
};

TEST_F(Segmenter, InitRefusesSizesThatAreNotPositive) {
  // The first four rows each spoil one argument, so a check missing for any one of them shows.
  const int cases[][4] = {{0, 10, 10, 10}, {10, 0, 10, 10}, {10, 10, 0, 10}, {10, 10, 10, -1}, {-5, -5, -5, -5}};
  for (const auto& c : cases) {
    VideoSegmentationVelqo s;
    EXPECT_EQ(-1, s.Init(c[0], c[1], c[2], c[3]));
    EXPECT_EQ(-1, s.Warmup());  // still not initialised
  }
  // Sizes are checked before the engine is created, so no attempt is counted.
  EXPECT_EQ(0, fake_matting::CreateCalls());
}

TEST_F(Segmenter, InitReportsFailureWhenTheEngineCannotBeCreated) {
  VideoSegmentationVelqo s;
  fake_matting::SetFailCreate(true);
  EXPECT_EQ(-1, s.Init(32, 32, 32, 32));
  EXPECT_EQ(-1, s.Warmup());
  fake_matting::SetFailCreate(false);
  EXPECT_EQ(0, s.Init(32, 32, 32, 32));  // tried again
  EXPECT_EQ(0, s.Warmup());
  // The failed attempt counts as well: one refused and one successful creation.
  EXPECT_EQ(2, fake_matting::CreateCalls());
}

TEST_F(Segmenter, EngineIsCreatedOnceAtTheModelSizeOfTheFirstInit) {
  {
    // The inner scope destroys the wrapper before the destruction counts are read.
    VideoSegmentationWrapper w;
    SegmentationParams p = {};
    p.model_width = 160;
    p.model_height = 96;
    p.option_a = 1;
    w.SetParams(p);
    EXPECT_EQ(0, w.Init(64, 48, 64, 48));
    // Only the width changes, yet a single pair of sizes is recorded below, so the second Init
    // keeps the engine it has.
    p.model_width = 320;
    w.SetParams(p);
    EXPECT_EQ(0, w.Init(80, 60, 80, 60));
    EXPECT_EQ((std::vector<int>{160, 96}), fake_matting::CreateSizes());
  }
  EXPECT_EQ(1, fake_matting::DestroyCalls());
  EXPECT_EQ(0, fake_matting::LiveEngines());
}

TEST_F(Segmenter, ResetStateOnTheFirstFrameAfterInitAndWarmup) {
  VideoSegmentationWrapper w;
  ASSERT_EQ(0, w.Init(64, 48, 64, 48));
  ASSERT_EQ(0, w.Warmup());
  ASSERT_EQ(0, w.Warmup());
  Image img(64, 48);
  Mask aux(64, 48), mask(64, 48);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, w.Process(&img.desc, &aux.buf, &mask.buf));
  ASSERT_EQ(0, w.Init(64, 48, 64, 48));  // a new Init resets again
  // This frame uses up the reset pending from Init, so the resets after it come from the host's
  // parameter alone.
  ASSERT_EQ(0, w.Process(&img.desc, &aux.buf, &mask.buf));
  // A reset asked for by the host stays in force until the next SetParams.
  SegmentationParams p = {};
  p.model_width = p.model_height = 224;
  p.reset_state = 1;
  w.SetParams(p);
  ASSERT_EQ(0, w.Process(&img.desc, &aux.buf, &mask.buf));
  ASSERT_EQ(0, w.Process(&img.desc, &aux.buf, &mask.buf));
  p.reset_state = 0;
  w.SetParams(p);
  ASSERT_EQ(0, w.Process(&img.desc, &aux.buf, &mask.buf));
  std::vector<int> resets;
  for (const auto& c : fake_matting::ProcessCalls()) resets.push_back(c.params.reset_state);
  // In order: two warmups without a reset, three frames of which the first resets, one frame after
  // the new Init, two with the host's reset, and one after it is withdrawn.
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0, 1, 1, 1, 0}), resets);
}

TEST_F(Segmenter, ProcessRefusesOtherSizes) {
  VideoSegmentationWrapper w;
  ASSERT_EQ(0, w.Init(640, 360, 640, 360));
  // The swapped size has the same number of pixels, so comparing areas alone would let it through.
  Image img(640, 360), other(360, 640);
  Mask turned(360, 640), mask(640, 360);
  EXPECT_EQ(-1, w.Process(&img.desc, nullptr, &turned.buf));
  EXPECT_EQ(-1, w.Process(&other.desc, nullptr, &mask.buf));
  EXPECT_EQ(-1, w.Process(nullptr, nullptr, &mask.buf));
  EXPECT_EQ(0u, fake_matting::ProcessCalls().size());
  EXPECT_EQ(1, turned.bytes[0]);  // nothing written
  EXPECT_EQ(0, w.Process(&img.desc, nullptr, &mask.buf));  // aux may be absent
  // Sizes refused by the segmenter are still recorded by the wrapper, and
  // frames of that size are refused below it.
  EXPECT_EQ(-1, w.Init(0, 0, 0, 0));
  EXPECT_EQ(0, w.params().image_width);
  Image none(640, 360);
  EXPECT_EQ(-1, w.Process(&none.desc, nullptr, &mask.buf));
}

// The segmenter compares each side on its own: a frame or a matte whose
// width alone or height alone differs from the initialised size is refused
// with nothing written.
TEST_F(Segmenter, ProcessRefusesAFrameOrMatteWithOneSideOfAnotherSize) {
  VideoSegmentationVelqo s;
  ASSERT_EQ(0, s.Init(64, 48, 64, 48));
  struct Case {
    const char* what;
    int frame_w, frame_h, mask_w, mask_h;
  } cases[] = {{"matte height", 64, 48, 64, 40},
               {"matte width", 64, 48, 56, 48},
               {"frame height", 64, 40, 64, 48},
               {"frame width", 56, 48, 64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image img(c.frame_w, c.frame_h);
    Mask mask(c.mask_w, c.mask_h);
    EXPECT_EQ(-1, s.Process(&img.desc, nullptr, &mask.buf));
    EXPECT_EQ(std::vector<uint8_t>(mask.bytes.size(), 1), mask.bytes) << "nothing written";
  }
  EXPECT_EQ(0u, fake_matting::ProcessCalls().size());
  // The initialised size itself is segmented (the double writes 0 for this
  // dark frame).
  Image img(64, 48);
  Mask mask(64, 48);
  EXPECT_EQ(0, s.Process(&img.desc, nullptr, &mask.buf));
  EXPECT_EQ(std::vector<uint8_t>(mask.bytes.size(), 0), mask.bytes);
}

TEST_F(Segmenter, OddSizesDescribeChromaRoundedUp) {
  VideoSegmentationWrapper w;
  ASSERT_EQ(0, w.Init(33, 17, 33, 17));
  EXPECT_EQ(0, w.Warmup());  // the double refuses a chroma plane of 16 x 8
  Image img(33, 17);
  Mask mask(33, 17);
  EXPECT_EQ(0, w.Process(&img.desc, nullptr, &mask.buf));
  // One call comes from Warmup and one from the frame, so both described their chroma as 17 x 9.
  ASSERT_EQ(2u, fake_matting::ProcessCalls().size());
}

TEST_F(Segmenter, ParamsMapOntoTheEngineRecord) {
  VideoSegmentationWrapper w;
  SegmentationParams p = {1, 2, 3, 4, 320, 176, 99, 0, 0, 1};
  w.SetParams(p);
  EXPECT_EQ(0, w.params().image_width);  // sizes are not taken from the host
  EXPECT_EQ(320, w.params().model_width);
  EXPECT_EQ(0, w.params().reserved);
  ASSERT_EQ(0, w.Init(16, 16, 16, 16));
  ASSERT_EQ(0, w.Warmup());
  // Warmup runs the engine with the current parameters, so no frame is needed to see the mapping.
  const auto calls = fake_matting::ProcessCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(320, calls[0].params.model_width);
  EXPECT_EQ(176, calls[0].params.model_height);
  EXPECT_EQ(0, calls[0].params.enable_tracking);
  EXPECT_EQ(1, calls[0].params.enable_skin);
}

TEST_F(Segmenter, WrapperLinesAndVersion) {
  VideoSegmentationWrapper w;
  testing::internal::CaptureStdout();
  // Four different sizes, so that swapped arguments would show in the printed line.
  w.Init(33, 17, 30, 15);
  w.Warmup();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "[VideoSegmentationWrapper::Init] img_width:33 img_height:17 mask_width:30 mask_height:15\n"
      "[VideoSegmentationWrapper::Warmup]\n",
      out);
  EXPECT_STREQ("\"matting_release_2.0.1\"", w.GetVersion());
  // The quotes belong to the string: 21 characters between them and 2 quotes make 23.
  EXPECT_EQ(23u, strlen(w.GetVersion()));
}

}  // namespace
