// The host's parameter records through the controller down to the real
// matting engine: the diagnostics bits of the model size switch the engine's
// stage timings and hex dumps on, and sizes the engine refuses end in a
// failed initialisation with frames passing unsegmented, never a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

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
  bool Frame(int64_t ts) {
    FramePtr f = MakeFrame(ts);
    c_->ProcessI420VideoFrame(f);
    c_->SubstituteBackground(f);
    EXPECT_EQ(0, vqhost_wait_idle(c_->read_img_queue(), 120000));
    MaskBuffer m;
    c_->GetMask(&m);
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
// negative. Given before the engine exists or after it runs, each ends in a
// failed initialisation (logged once), frames pass unsegmented, and a good
// record afterwards makes the controller segment again.
TEST_F(EngineParams, ModelSizesTheEngineRefusesFailTheInitialisation) {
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
      c_->SetParams(Record(size[0], size[1]));
      for (int n = 0; n < 3; ++n) EXPECT_FALSE(Frame(ts++)) << "frame " << n;
      EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
      EXPECT_EQ(1, CountLogs("Segmentation: seg init failed"));
      c_->SetParams(Record(48, 32));
      Frame(ts++);
      EXPECT_TRUE(Frame(ts++));
      EXPECT_EQ(SegmentationController::kReady, c_->state());
    }
  }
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
