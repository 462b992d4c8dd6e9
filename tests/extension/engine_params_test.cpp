// The host's parameter records through the controller down to the real
// matting engine: a new model size is built inside the segmentation of the
// frame that carries it, the diagnostics bits of the model size switch the
// engine's stage timings and hex dumps on, and sizes the engine refuses
// leave frames unsegmented (before the engine exists: a failed
// initialisation), never a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "HostRecords.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "matting/Matting.h"
#include "modules/segment/ControllerTasks.h"
#include "modules/segment/JpegDecoding.h"
#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;
using VelqoRTC::I420VideoFrame;
using FramePtr = std::shared_ptr<I420VideoFrame>;

std::vector<std::string> Logs(const std::string& prefix) {
  std::vector<std::string> out;
  std::vector<char> buf(4096);
  for (int i = 0; i < vqhost_log_count(); ++i) {
    vqhost_log_get(i, buf.data(), (int)buf.size());
    if (std::strncmp(buf.data(), prefix.c_str(), prefix.size()) == 0) out.push_back(buf.data());
  }
  return out;
}

int CountLogs(const std::string& prefix) { return (int)Logs(prefix).size(); }

FramePtr MakeFrame(int64_t ts) {
  const int w = 64, h = 48;
  FramePtr f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  EXPECT_EQ(0, f->CreatePlanes(w, h, w, w / 2, w / 2));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f->PlaneData(0)[y * w + x] = (uint8_t)(x * 3 + y);
  for (int p = 1; p < 3; ++p) std::memset(f->PlaneData(p), 128, (size_t)(w / 2) * (h / 2));
  f->SetTimestamp(ts);
  return f;
}

// A photograph of a man, so that the network's matte is not flat.
constexpr char kPortraitPath[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
constexpr int kPortraitW = 160, kPortraitH = 120;

// The photograph as a kPortraitW x kPortraitH I420 frame (Y, U, V planes
// packed, strides w and w / 2).
const std::vector<uint8_t>& PortraitI420() {
  static const std::vector<uint8_t> planes = [] {
    std::vector<uint8_t> out;
    int w = 0, h = 0;
    if (ReadJpegInfo(kPortraitPath, &w, &h) != 0) return out;
    std::vector<uint8_t> bgrx((size_t)w * h * 4, 255);
    if (DecodeJpegFile(kPortraitPath, bgrx.data(), w, h) != 0) return out;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> full((size_t)w * h + 2 * (size_t)cw * ch);
    uint8_t* fy = full.data();
    uint8_t* fu = fy + (size_t)w * h;
    uint8_t* fv = fu + (size_t)cw * ch;
    libyuv::ARGBToI420(bgrx.data(), w * 4, fy, w, fu, cw, fv, cw, w, h);
    const int tw = kPortraitW, th = kPortraitH;
    out.resize((size_t)tw * th * 3 / 2);
    uint8_t* ty = out.data();
    uint8_t* tu = ty + (size_t)tw * th;
    uint8_t* tv = tu + (size_t)tw * th / 4;
    libyuv::I420Scale(fy, w, fu, cw, fv, cw, w, h, ty, tw, tu, tw / 2, tv, tw / 2, tw, th, libyuv::kFilterBox);
    return out;
  }();
  return planes;
}

FramePtr PortraitFrame(int64_t ts) {
  const int w = kPortraitW, h = kPortraitH;
  const std::vector<uint8_t>& src = PortraitI420();
  FramePtr f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  EXPECT_EQ(0, f->CreatePlanes(w, h, w, w / 2, w / 2));
  if (src.empty()) return f;
  std::memcpy(f->PlaneData(0), src.data(), (size_t)w * h);
  std::memcpy(f->PlaneData(1), src.data() + (size_t)w * h, (size_t)w * h / 4);
  std::memcpy(f->PlaneData(2), src.data() + (size_t)w * h * 5 / 4, (size_t)w * h / 4);
  f->SetTimestamp(ts);
  return f;
}

// The matte a new engine of the model size makes of the photograph on its
// first frame (tracking on, as in Record).
std::vector<uint8_t> FirstMatteOfANewEngine(int model_w, int model_h) {
  const int w = kPortraitW, h = kPortraitH;
  std::vector<uint8_t> planes = PortraitI420();
  std::vector<uint8_t> matte((size_t)w * h, 0);
  VelqoMatting::MattingFrame* engine = CreateMatting(model_w, model_h);
  EXPECT_NE(nullptr, engine);
  if (!engine || planes.empty()) return matte;
  ImageDesc image = {};
  image.planes[0] = planes.data();
  image.planes[1] = planes.data() + (size_t)w * h;
  image.planes[2] = planes.data() + (size_t)w * h * 5 / 4;
  image.widths[0] = w;
  image.widths[1] = image.widths[2] = w / 2;
  image.heights[0] = h;
  image.heights[1] = image.heights[2] = h / 2;
  image.strides[0] = w;
  image.strides[1] = image.strides[2] = w / 2;
  MaskPlane mask = {matte.data(), w, h};
  const MattingParams params = {model_w, model_h, 0, 1, 0};
  EXPECT_EQ(0, ProcessMatting(engine, &image, nullptr, &mask, &params));
  DestroyMatting(engine);
  return matte;
}

int InitPosts() {
  int posts = 0;
  for (const std::string& r : Records()) posts += r.find(kInitTaskName) != std::string::npos;
  return posts;
}

SegmentationParams Record(int w, int h) {
  SegmentationParams p = {};
  p.model_width = w;
  p.model_height = h;
  p.option_a = 1;
  return p;
}

class EngineParams : public ::testing::Test {
 protected:
  void SetUp() override {
    vqhost_clear_injections();
    vqhost_log_echo(0);
    vqhost_log_clear();
    ModuleEvent e{0, &c_};
    ASSERT_EQ(0, ModuleCallback(nullptr, &e));
    ASSERT_NE(nullptr, c_);
  }
  void TearDown() override {
    ModuleEvent e{1, c_};
    EXPECT_EQ(0, ModuleCallback(nullptr, &e));
  }
  // One frame and whatever initialisation it posts; true when the frame was
  // segmented (its matte carries the frame's stamp).
  bool Frame(int64_t ts) { return Frame(MakeFrame(ts)); }
  bool Frame(const FramePtr& f, std::vector<uint8_t>* matte = nullptr) {
    const int64_t ts = f->Timestamp();
    c_->ProcessI420VideoFrame(f);
    c_->SubstituteBackground(f);
    EXPECT_EQ(0, vqhost_wait_idle(c_->read_img_queue(), 120000));
    MaskBuffer m;
    c_->GetMask(&m);
    if (matte && m.data) matte->assign(m.data, m.data + (size_t)m.width * m.height);
    std::free(m.data);
    return m.timestamp == ts;
  }
  SegmentationController* c_ = nullptr;
};

TEST_F(EngineParams, DiagnosticsBitsOfTheModelSizeSwitchOnTheEnginesOutput) {
  struct Case {
    int w, h;
    bool timings, dumps;
  } cases[] = {{224, 224, false, false}, {224 | 0xF0000, 224, true, false}, {224, 224 | 0xF0000, false, true}};
  const std::regex timing("inference [0-9]+\\.[0-9]{6},");
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.w << " x " << k.h);
    TearDown();
    SetUp();
    c_->SetParams(Record(k.w, k.h));
    testing::internal::CaptureStdout();
    Frame(1);  // posts the initialisation, which builds the engine
    const bool segmented = Frame(2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(segmented);
    EXPECT_EQ(SegmentationController::kReady, c_->state());
    EXPECT_EQ(k.timings, std::regex_search(out, timing));
    EXPECT_EQ(k.timings, out.find("init end ") != std::string::npos);
    EXPECT_EQ(k.dumps, out.find("\ncur gray :\n\n0x") != std::string::npos);
    EXPECT_EQ(k.dumps, out.find("\noutput_musk1:\n\n0x") != std::string::npos);
  }
}

// Sizes the engine cannot run: none, odd, not a multiple of 16, too large,
// the diagnostics bits over a bad size, bits 16-19 only partly set,
// negative. Given before the engine exists, each ends in a failed
// initialisation (logged once); given while it runs, each fails the
// segmentation of every frame, on the frame thread. Either way frames pass
// unsegmented, and a good record afterwards makes the controller segment
// again (a running engine from the very next frame).
TEST_F(EngineParams, ModelSizesTheEngineRefusesLeaveFramesUnsegmented) {
  const int bad[][2] = {{0, 224},   {224, 0},          {225, 224},       {8192, 224}, {224, 65536 + 224},
                        {0xF00E1, 224}, {224, 0xF0008}, {0x100E0, 224},   {-224, 224}, {224, -16}};
  for (const bool running_first : {false, true}) {
    for (const auto& size : bad) {
      SCOPED_TRACE(testing::Message() << std::hex << size[0] << " x " << size[1]
                                      << (running_first ? " after a running engine" : ""));
      TearDown();
      SetUp();
      int64_t ts = 1;
      if (running_first) {
        c_->SetParams(Record(32, 32));
        Frame(ts++);
        ASSERT_TRUE(Frame(ts++));
      }
      const int posts = InitPosts();
      c_->SetParams(Record(size[0], size[1]));
      for (int n = 0; n < 3; ++n) EXPECT_FALSE(Frame(ts++)) << "frame " << n;
      EXPECT_EQ(running_first ? SegmentationController::kReady : SegmentationController::kNeedsInit, c_->state());
      EXPECT_EQ(running_first ? 0 : 1, CountLogs("Segmentation: seg init failed"));
      if (running_first) {
        EXPECT_EQ(posts, InitPosts()) << "no initialisation task";
      }
      c_->SetParams(Record(48, 32));
      if (!running_first) Frame(ts++);
      EXPECT_TRUE(Frame(ts++));
      EXPECT_EQ(SegmentationController::kReady, c_->state());
    }
  }
}

// A record with a new model size, given while the engine runs, is built on
// the frame thread inside the segmentation of the next frame: that frame
// and every one after it come out segmented, at the new size (the matte is
// the one a new engine of that size makes of the frame), with no
// initialisation task and no unsegmented frame between.
TEST_F(EngineParams, ANewModelSizeSegmentsTheFrameThatCarriesItAtThatSize) {
  ASSERT_FALSE(PortraitI420().empty()) << kPortraitPath;
  const int sizes[][2] = {{32, 32}, {64, 48}, {48, 96}, {32, 32}};
  std::vector<std::vector<uint8_t>> want;
  for (const auto& size : sizes) want.push_back(FirstMatteOfANewEngine(size[0], size[1]));
  // The three sizes give three different mattes, so each shows its size.
  ASSERT_NE(want[0], want[1]);
  ASSERT_NE(want[1], want[2]);
  ASSERT_NE(want[0], want[2]);
  c_->SetParams(Record(sizes[0][0], sizes[0][1]));
  int64_t ts = 1;
  EXPECT_FALSE(Frame(PortraitFrame(ts++)));  // posts the initialisation
  const int posts = InitPosts();
  std::vector<uint8_t> matte;
  ASSERT_TRUE(Frame(PortraitFrame(ts++), &matte));
  EXPECT_EQ(want[0], matte);
  for (size_t i = 1; i < sizeof sizes / sizeof sizes[0]; ++i) {
    SCOPED_TRACE(testing::Message() << sizes[i][0] << " x " << sizes[i][1]);
    c_->SetParams(Record(sizes[i][0], sizes[i][1]));
    for (int n = 0; n < 2; ++n) {
      matte.clear();
      EXPECT_TRUE(Frame(PortraitFrame(ts++), &matte)) << "frame " << n << " after the record";
      EXPECT_EQ(SegmentationController::kReady, c_->state());
      if (n == 0) {
        EXPECT_EQ(want[i], matte) << "the first frame at the new size";
      }
    }
  }
  EXPECT_EQ(posts, InitPosts()) << "no initialisation task for a new model size";
  EXPECT_EQ(1u, Logs("Segmentation: seg is inited").size());
}

// Sizes at the edges of what the engine runs: a long thin network and the
// diagnostics bits with other high bits set (the low 16 bits are the size).
TEST_F(EngineParams, UnusualSizesTheEngineAcceptsAreSegmented) {
  const int sizes[][2] = {{4096, 16}, {16, 16}, {0x7FFF0000 | 32, 32}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << std::hex << size[0] << " x " << size[1]);
    TearDown();
    SetUp();
    c_->SetParams(Record(size[0], size[1]));
    testing::internal::CaptureStdout();
    Frame(1);
    const bool segmented = Frame(2);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(segmented);
    EXPECT_EQ(0, CountLogs("Segmentation: seg init failed"));
    // Initialised with the record's size.
    const std::vector<std::string> inited = Logs("Segmentation: seg is inited");
    ASSERT_EQ(1u, inited.size());
    EXPECT_NE(std::string::npos, inited[0].find("model_width:" + std::to_string(size[0]) +
                                                ", model_height:" + std::to_string(size[1])))
        << inited[0];
  }
}

}  // namespace
