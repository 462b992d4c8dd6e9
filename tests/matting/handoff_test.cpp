// The hand-off between the caller and the worker thread: threaded Process
// bit-exact with ProcessSync, in both orders of the hand-off, over a random
// mix of settings, and many create/process/destroy cycles. Run under
// ThreadSanitizer by the CI job.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "frame_test_util.h"
#include "matting/Matting.h"
#include "matting/MattingFrame.h"

using namespace matting_test;
using VelqoMatting::MattingFrame;

namespace {

// All tests but the last create two engines and feed both the same Requests and frames in step,
// one through the entry point ProcessMatting and one through ProcessSync, whose matte is the
// reference. ExpectSameMattes compares return codes and bytes call by call. Equal mattes do not
// tell who finished first, so some tests also read the threaded engine's handOffs counters, and
// one slows its optical flow to force an order. The frames are cut once for the suite and only
// read afterwards.
struct Request {
  int32_t modelW = 224, modelH = 224;
  int32_t outW = 224, outH = 224;
  int32_t tracking = 1, skin = 0, reset = 0;
};

// The threaded path through the entry point.
int32_t Threaded(MattingFrame* e, const ImageDesc& frame, const Request& r, std::vector<uint8_t>* out) {
  // Sized before MaskPlane takes the data pointer, because assign may reallocate. The zero fill
  // also removes the previous call's matte, so bytes a call leaves unwritten cannot pass as fresh
  // output.
  out->assign(static_cast<size_t>(r.outW) * r.outH, 0);
  MaskPlane mask{out->data(), r.outW, r.outH};
  MattingParams p;
  p.model_width = r.modelW;
  p.model_height = r.modelH;
  p.enable_tracking = r.tracking;
  p.enable_skin = r.skin;
  p.reset_state = r.reset;
  return ProcessMatting(e, &frame, nullptr, &mask, &p);
}

// Everything on the calling thread.
int32_t Sync(MattingFrame* e, const ImageDesc& frame, const Request& r, std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(r.outW) * r.outH, 0);
  // The order differs from Request's: reset comes before the output size and skin before tracking.
  // These Request fields are all int32_t, so swapped arguments would still compile.
  return e->ProcessSync(&frame, nullptr, out->data(), r.modelW, r.modelH, r.reset, r.outW, r.outH,
                        r.skin, r.tracking);
}

class HandOffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Picture pic;
    ASSERT_TRUE(LoadJpeg(VQ_TEST_PICTURE, &pic)) << "needs " << VQ_TEST_PICTURE;
    // Steps of 3 right and 1 down put frame 5 at (15, 5) if the picture leaves room. The frames
    // are moved here, not copied: a moved vector keeps its buffer, so the plane pointers in desc
    // stay valid, while a copy's desc would still point into the source's planes. The picture may
    // go, since the planes hold converted pixels.
    frames_ = new std::vector<I420Frame>(PanningFrames(pic, 24, 480, 320, 3, 1));
  }
  static void TearDownTestSuite() {
    delete frames_;
    frames_ = nullptr;
  }
  // Wraps round, so a run may be longer than the sequence: with 24 frames, request 24 gets frame 0
  // again. The reference is valid until TearDownTestSuite.
  static const ImageDesc& F(size_t i) { return (*frames_)[i % frames_->size()].desc; }

  // Runs the requests on a threaded and a synchronous frame; every matte
  // must agree.
  static void ExpectSameMattes(MattingFrame* threaded, MattingFrame* sync,
                               const std::vector<Request>& requests, size_t firstFrame = 0) {
    std::vector<uint8_t> a, b;
    for (size_t i = 0; i < requests.size(); ++i) {
      const int32_t ra = Threaded(threaded, F(firstFrame + i), requests[i], &a);
      const int32_t rb = Sync(sync, F(firstFrame + i), requests[i], &b);
      // The codes must be equal but need not be zero, so a request that both engines refuse with
      // the same code passes too. A failed ASSERT leaves only this helper; the calling test goes
      // on to its own checks.
      ASSERT_EQ(ra, rb) << "call " << i;
      ASSERT_EQ(a, b) << "call " << i;
    }
  }

  static std::vector<I420Frame>* frames_;
};
std::vector<I420Frame>* HandOffTest::frames_ = nullptr;

// A flow object that takes its time: the real one behind a pause, so that
// the worker is still busy when the caller has run the network.
class SlowFlow : public OptFlowDIS::DISOpticalFlow {
 public:
  // Shares ownership of the real object, which keeps it alive when the engine's own pointer is
  // overwritten by this wrapper.
  SlowFlow(std::shared_ptr<OptFlowDIS::DISOpticalFlow> real, int ms) : real_(std::move(real)), ms_(ms) {}
  // Only the time changes, not the flow, so the slowed engine must still match the synchronous one
  // bit for bit.
  bool calc(const OptFlowDIS::Mat& a, const OptFlowDIS::Mat& b, OptFlowDIS::Mat& flow) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return real_->calc(a, b, flow);
  }
  // This and all the setters and getters below forward unchanged, so settings made through the
  // wrapper reach the object that does the computing.
  void collectGarbage() override { real_->collectGarbage(); }
  int getFinestScale() const override { return real_->getFinestScale(); }
  void setFinestScale(int v) override { real_->setFinestScale(v); }
  int getPatchSize() const override { return real_->getPatchSize(); }
  void setPatchSize(int v) override { real_->setPatchSize(v); }
  int getPatchStride() const override { return real_->getPatchStride(); }
  void setPatchStride(int v) override { real_->setPatchStride(v); }
  int getGradientDescentIterations() const override { return real_->getGradientDescentIterations(); }
  void setGradientDescentIterations(int v) override { real_->setGradientDescentIterations(v); }
  int getVariationalRefinementIterations() const override {
    return real_->getVariationalRefinementIterations();
  }
  void setVariationalRefinementIterations(int v) override {
    real_->setVariationalRefinementIterations(v);
  }
  float getVariationalRefinementAlpha() const override { return real_->getVariationalRefinementAlpha(); }
  void setVariationalRefinementAlpha(float v) override { real_->setVariationalRefinementAlpha(v); }
  float getVariationalRefinementDelta() const override { return real_->getVariationalRefinementDelta(); }
  void setVariationalRefinementDelta(float v) override { real_->setVariationalRefinementDelta(v); }
  float getVariationalRefinementGamma() const override { return real_->getVariationalRefinementGamma(); }
  void setVariationalRefinementGamma(float v) override { real_->setVariationalRefinementGamma(v); }
  bool getUseMeanNormalization() const override { return real_->getUseMeanNormalization(); }
  void setUseMeanNormalization(bool v) override { real_->setUseMeanNormalization(v); }
  bool getUseSpatialPropagation() const override { return real_->getUseSpatialPropagation(); }
  void setUseSpatialPropagation(bool v) override { real_->setUseSpatialPropagation(v); }

 private:
  std::shared_ptr<OptFlowDIS::DISOpticalFlow> real_;
  int ms_;
};

Request Req(int32_t model, int32_t out, int32_t tracking, int32_t skin, int32_t reset = 0) {
  Request r;
  r.modelW = r.modelH = model;
  r.outW = r.outH = out;
  r.tracking = tracking;
  r.skin = skin;
  r.reset = reset;
  return r;
}

TEST_F(HandOffTest, ThreadedIsBitExactWithSyncOverRealFrames) {
  Engine threaded(CreateMatting(224, 224)), sync(CreateMatting(224, 224));
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(sync, nullptr);
  std::vector<Request> requests;
  for (int i = 0; i < 24; ++i) {
    // Skin is off for frames 0 to 11 and on for 12 to 23, so the switch happens in the middle of a
    // tracked sequence. The output size of 0 is a placeholder, replaced by the next two lines.
    Request r = Req(224, 0, 1, i >= 12 ? 1 : 0);
    r.outW = 480;  // the frame's size
    r.outH = 320;
    requests.push_back(r);
  }
  ExpectSameMattes(threaded.get(), sync.get(), requests);
  EXPECT_EQ(threaded->handOffs.inline_.load(), 0u);
}

TEST_F(HandOffTest, WorkerFinishesFirst) {
  // Without tracking the worker's part is short next to the network's.
  Engine threaded(CreateMatting(64, 64)), sync(CreateMatting(64, 64));
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(sync, nullptr);
  std::vector<Request> requests;
  for (int i = 0; i < 10; ++i) requests.push_back(Req(64, 100, 0, i % 2));
  ExpectSameMattes(threaded.get(), sync.get(), requests);
  // Scheduling decides each call's order, so one call in which the worker was first is enough.
  EXPECT_GT(threaded->handOffs.workerDoneFirst.load(), 0u);
}

TEST_F(HandOffTest, CallerPostsFirstAndWaitsForTheWorker) {
  Engine threaded(CreateMatting(32, 32)), sync(CreateMatting(32, 32));
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(sync, nullptr);
  // Replaced while the worker is idle; the next Init would replace it again.
  threaded->dis = std::make_shared<SlowFlow>(threaded->dis, 40);
  std::vector<Request> requests;
  for (int i = 0; i < 8; ++i) requests.push_back(Req(32, 32, 1, i % 2));
  ExpectSameMattes(threaded.get(), sync.get(), requests);
  // Every frame after the first computes flow, so the caller waited for each;
  // on the first, with no flow to compute, either side may finish first.
  EXPECT_GE(threaded->handOffs.callerWaited.load(), 7u);
  EXPECT_EQ(threaded->handOffs.callerWaited.load() + threaded->handOffs.workerDoneFirst.load(), 8u);
}

TEST_F(HandOffTest, SlowRandomMixOfSettings) {
  Engine threaded(CreateMatting(32, 32)), sync(CreateMatting(32, 32));
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(sync, nullptr);
  // The fixed seed repeats the same sequence on each run with a given standard library. Another
  // library may map the generator's numbers to the range differently.
  std::mt19937 rng(16);
  const int32_t models[] = {16, 32, 48, 64};
  std::vector<Request> requests;
  // Lives outside the loop, so the requests form a random walk: a toggled setting or a new size
  // holds until a later draw changes it. Only reset is decided afresh each time.
  Request r = Req(32, 32, 1, 0);
  for (int i = 0; i < 1000; ++i) {
    std::uniform_int_distribution<int> pick(0, 99);
    const int u = pick(rng);
    if (u < 15) r.tracking ^= 1;
    if (pick(rng) < 15) r.skin ^= 1;
    r.reset = pick(rng) < 5;
    // 100 is a multiple of 4, so the four sizes are equally likely. Width and height are drawn
    // apart, which gives models that are not square, such as 16 x 64.
    if (pick(rng) < 4) r.modelW = models[pick(rng) % 4];
    if (pick(rng) < 4) r.modelH = models[pick(rng) % 4];
    if (pick(rng) < 20) {
      // Widths run from 1 to 90 and heights from 1 to 70, so tiny and odd sizes occur.
      r.outW = 1 + pick(rng) % 90;
      r.outH = 1 + pick(rng) % 70;
    }
    // Keeps requests with skin at 4 x 3 or more: 2 x 50 becomes 6 x 53. It stands outside the
    // branch above because skin can also be switched on while an earlier small size is still in
    // force. The raised size carries over to later requests.
    if (r.skin && (r.outW < 4 || r.outH < 3)) {
      r.outW += 4;
      r.outH += 3;
    }
    requests.push_back(r);
  }
  ExpectSameMattes(threaded.get(), sync.get(), requests);
}

TEST_F(HandOffTest, SlowCreateProcessDestroyCycles) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 500; ++i) {
    Engine e(CreateMatting(32, 32));
    ASSERT_NE(e, nullptr) << "cycle " << i;
    ASSERT_EQ(Threaded(e.get(), F(i), Req(32, 40, 1, i % 3 == 0), &out), 0) << "cycle " << i;
    // Even cycles make a second call, so engines are destroyed both after their very first call
    // and after a later one.
    if (i % 2 == 0) {
      ASSERT_EQ(Threaded(e.get(), F(i + 1), Req(32, 40, 1, 0), &out), 0);
    }
    // Destroyed right after a call: the worker is idle, and must be told to end.
  }
}

}  // namespace
