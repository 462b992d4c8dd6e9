// The controller, its module callback and its queue tasks, over the host
// stand-ins and a double of the matting engine (the background replacement
// is the real one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "FakeMatting.h"
#include "HostRecords.h"
#include "TestPlatform.h"
#include "libyuv/rotate.h"
#include "png.h"
#include "modules/segment/ControllerTasks.h"
#include "modules/segment/ModuleRegistration.h"
#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;
using VelqoRTC::I420VideoFrame;
using FramePtr = std::shared_ptr<I420VideoFrame>;

// Returns the host's log lines that begin with the prefix, in log order. An empty prefix compares
// equal with each line, so Logs() gives the whole log. The host copies into a 4096-byte buffer.
std::vector<std::string> Logs(const std::string& prefix = "") {
  std::vector<std::string> out;
  std::vector<char> buf(4096);
  for (int i = 0; i < vqhost_log_count(); ++i) {
    vqhost_log_get(i, buf.data(), (int)buf.size());
    std::string s(buf.data());
    if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
  }
  return out;
}

// Each comparison adds 0 or 1, so the sum is the number of matching lines. A line shorter than the
// prefix compares unequal and adds 0.
int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// A frame whose luma is 200 inside the rectangle and 60 elsewhere.
FramePtr MakeFrame(int w, int h, int rotation, int64_t ts, int rx = 0, int ry = 0, int rw = 0, int rh = 0) {
  // The frame comes from the class's own allocator, so the shared pointer has to carry the
  // matching deleter.
  FramePtr f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  // The three strides differ from the plane widths and from each other: a width of 32 gives 35, 21
  // and 17. Code that takes width for stride, or uses the U stride for V, then reads the wrong
  // bytes and fails the pixel checks.
  EXPECT_EQ(0, f->CreatePlanes(w, h, w + 3, (w + 1) / 2 + 5, (w + 1) / 2 + 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f->PlaneData(0)[(size_t)y * f->PlaneStride(0) + x] =
          (x >= rx && x < rx + rw && y >= ry && y < ry + rh) ? 200 : 60;
  // U is filled with 101 and V with 102, padding included, over (h + 1) / 2 rows so that an odd
  // height keeps its last chroma row.
  for (int p = 1; p < 3; ++p) memset(f->PlaneData(p), 100 + p, (size_t)f->PlaneStride(p) * ((h + 1) / 2));
  f->SetRotation(rotation);
  f->SetTimestamp(ts);
  return f;
}

// Copies whole strides rather than the visible width, so a comparison before and after also
// notices a write into the row padding. The chroma planes have half the rows, rounded up.
std::vector<uint8_t> Bytes(const FramePtr& f) {
  std::vector<uint8_t> out;
  const int rows[3] = {f->Height(), (f->Height() + 1) / 2, (f->Height() + 1) / 2};
  for (int p = 0; p < 3; ++p)
    out.insert(out.end(), f->PlaneData(p), f->PlaneData(p) + (size_t)f->PlaneStride(p) * rows[p]);
  return out;
}

// Holds the picture queue's thread until released (at the latest when it
// goes out of scope, which waits for the hold to end).
struct QueueHold {
  // The body sets started on entry and finished on exit, and blocks on gate in between. It
  // captures this and the queue gets only its address, so the hold must stay in place until the
  // body has ended; the promises already make it impossible to copy.
  std::promise<void> release, started, finished;
  std::shared_future<void> gate{release.get_future().share()};
  bool released = false;
  std::function<void(void*)> body{[this](void* d) {
    if (IsDiscard(d)) return;
    started.set_value();
    gate.wait();
    finished.set_value();
  }};
  // Posts the body and returns only when it is running. From then on the hold is no longer a
  // pending task, so vqhost_discard_pending counts just the tasks a test posts afterwards.
  explicit QueueHold(int queue) {
    EXPECT_EQ(0, ruvo_mpq_queue(
                     queue, -1, -1, "hold",
                     [](const uint64_t*, void* d, int, void** argv) { (*static_cast<std::function<void(void*)>*>(argv[0]))(d); },
                     1, static_cast<void*>(&body)));
    started.get_future().wait();  // the queue's thread is inside the hold
  }
  // May be called more than once: a second set_value on the same promise would throw, so the flag
  // lets only the first call through. The destructor relies on this after a test has released the
  // hold itself.
  void Release() {
    if (!released) release.set_value();
    released = true;
  }
  // Opens the gate first and then waits. In the other order the body would stay blocked on the
  // gate and the wait would not end.
  ~QueueHold() {
    Release();
    finished.get_future().wait();
  }
};

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_matting::Reset();
    vqhost_clear_injections();
    vqhost_record_clear();
    vqhost_log_clear();
    vqhost_log_echo(0);
    ModuleEvent e{0, &c_};
    ASSERT_EQ(0, ModuleCallback(nullptr, &e));
    ASSERT_NE(nullptr, c_);
  }
  void TearDown() override {
    ModuleEvent e{1, c_};
    EXPECT_EQ(0, ModuleCallback(nullptr, &e));
    vqhost_clear_injections();
    EXPECT_EQ(0, fake_matting::LiveEngines());
  }
  void Idle() { ASSERT_EQ(0, vqhost_wait_idle(c_->read_img_queue(), 20000)); }
  // A new controller in place of the fixture's.
  void Recreate() {
    ModuleEvent d{1, c_};
    ASSERT_EQ(0, ModuleCallback(nullptr, &d));
    c_ = nullptr;
    fake_matting::Reset();
    ModuleEvent e{0, &c_};
    ASSERT_EQ(0, ModuleCallback(nullptr, &e));
    ASSERT_NE(nullptr, c_);
  }
  // Feeds one frame (which posts the initialisation and passes unsegmented)
  // and waits until the controller is ready.
  void MakeReady(int w, int h, int rotation = 0) {
    {
      QueueHold hold(c_->read_img_queue());
      c_->ProcessI420VideoFrame(MakeFrame(w, h, rotation, 1));
      hold.Release();
    }
    Idle();
    ASSERT_EQ(SegmentationController::kReady, c_->state());
  }
  void Frame(const FramePtr& f) {
    c_->ProcessI420VideoFrame(f);
    c_->SubstituteBackground(f);
  }
  SegmentationController* c_ = nullptr;
};

// ---- module callback ----

TEST(ModuleCallbackCodes, Table) {
  vqhost_log_echo(0);
  // Queues are counted relative to this start value, so the check does not depend on what else in
  // the process owns a queue.
  const int queues = vqhost_queue_count();
  struct Case {
    int code;
    bool slot;
    int result;
    // A successful creation adds two queues, and any other row must leave the count alone. Code 1
    // with a null pointer is accepted as nothing to delete, while code 0 without a slot is
    // refused.
    int new_queues;
  } cases[] = {{0, true, 0, 2}, {0, false, -1, 0}, {1, false, 0, 0}, {2, true, -1, 0}, {-1, true, -1, 0}, {3, false, -1, 0}};
  for (const Case& k : cases) {
    SegmentationController* slot = nullptr;
    ModuleEvent e{k.code, k.slot ? static_cast<void*>(&slot) : nullptr};
    EXPECT_EQ(k.result, ModuleCallback(nullptr, &e)) << "code " << k.code;
    EXPECT_EQ(queues + k.new_queues, vqhost_queue_count()) << "code " << k.code;
    EXPECT_EQ(k.new_queues != 0, slot != nullptr);
    if (slot) {
      // Deleting through code 1 must bring the queue count back to the start value, which shows
      // that both queues go with the controller.
      ModuleEvent d{1, slot};
      EXPECT_EQ(0, ModuleCallback(nullptr, &d));
      EXPECT_EQ(queues, vqhost_queue_count());
    }
  }
  EXPECT_EQ(-1, ModuleCallback(nullptr, nullptr));
}

TEST(LoadTimeRegistration, RegisteredAtStartWithTheModuleCallback) {
  // This program links the module, so its initialisers ran before main.
  EXPECT_EQ(&ModuleCallback, ruvo_module_lookup("velqo_segmentation_extension"));
  EXPECT_STREQ("velqo_segmentation_extension", kModuleName);
}

TEST(LoadTimeRegistrationDeathTest, RefusedModuleRegistrationAborts) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters because this process has queue threads. The load-time registration therefore
  // succeeds in the child first, and the injected refusal meets only the explicit second call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vqhost_inject("ruvo_module_register", -1, 1);
        RegisterModule();
        exit(0);
      },
      VQ_ABORTED, "");
}

TEST(LoadTimeRegistrationDeathTest, RefusedUnregistrationAtExitAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing in the statement unregisters by itself: exit(0) runs the program's exit-time code, and
  // the refused unregistration aborts from there. The abort therefore replaces exit code 0.
  EXPECT_EXIT(
      {
        vqhost_inject("ruvo_module_unregister", -1, -1);
        exit(0);
      },
      VQ_ABORTED, "");
  // Without the injection the exit is clean.
  EXPECT_EXIT(exit(3), testing::ExitedWithCode(3), "");
}

TEST(LoadTimeRegistration, RefusedSharedObjectRegistrationIsReportedAndLoadingGoesOn) {
  vqhost_printf_clear();
  // The refusal is injected for one call, so the first RegisterSharedObject prints the message and
  // the second one, below, is accepted and prints nothing.
  vqhost_inject("ruvo_so_register", -1, 1);
  testing::internal::CaptureStdout();
  RegisterSharedObject();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1, vqhost_printf_count());
  char buf[128];
  vqhost_printf_get(0, buf, sizeof buf);
  EXPECT_STREQ("SO register failed, so could not monitor it.\n", buf);
  vqhost_printf_clear();
  RegisterSharedObject();  // accepted: nothing printed
  EXPECT_EQ(0, vqhost_printf_count());
}

// Runs in the child of a death test. exit(0) is reached only if the creation did not abort, and
// then the expected abort is missing and the test fails.
void CreateControllerAfterRefusal(int which) {
  vqhost_log_echo(0);
  // A negative id, or one whose low 16 bits read as negative.
  vqhost_inject("ruvo_mpq_create", which == 1 ? -2 : 0x1FFFF, 1);
  SegmentationController* c = nullptr;
  ModuleEvent e{0, &c};
  ModuleCallback(nullptr, &e);
  exit(0);
}

TEST(ControllerInitDeathTest, RefusedQueueCreationAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateControllerAfterRefusal(1), VQ_ABORTED, "");
  EXPECT_EXIT(CreateControllerAfterRefusal(2), VQ_ABORTED, "");
}

// ---- initialisation ----

TEST_F(Controller, InitCreatesTheTwoQueuesAndASecondInitIsRefused) {
  // SetUp clears the records just before the creation, so these two entries are all that creating
  // a controller asks of the host, with the initialisation queue first. The spelling inside the
  // queue names is part of the expected text.
  const std::vector<std::string> r = Records();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("ruvo_mpq_create(0,10000,VideoSegmentaionInitQ,0,0,0)=" + std::to_string(c_->init_queue()), r[0]);
  EXPECT_EQ("ruvo_mpq_create(0,10000,VideoSegmentaionReadImgQ,0,0,0)=" + std::to_string(c_->read_img_queue()), r[1]);
  EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
  EXPECT_EQ(2, c_->warmup_count());
  const int queues = vqhost_queue_count();
  // The fixture's controller is already initialised. A second Init that created queues again would
  // change both the queue count and the number of records.
  c_->Init();
  EXPECT_EQ(queues, vqhost_queue_count());
  EXPECT_EQ(2u, Records().size());
  EXPECT_STREQ("\"matting_release_2.0.1\"", c_->GetVersion());
}

TEST_F(Controller, FirstFramePassesUnchangedAndTheStateMovesToReady) {
  FramePtr f = MakeFrame(64, 48, 0, 100, 10, 10, 20, 20);
  const std::vector<uint8_t> before = Bytes(f);
  {
    // Held, so that the task cannot finish before the frame thread reads
    // the state again (it would then segment this frame already).
    QueueHold hold(c_->read_img_queue());
    c_->ProcessI420VideoFrame(f);
    EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
    hold.Release();
  }
  EXPECT_EQ(before, Bytes(f));
  // Its substitution finds an unstamped matte: only the background (white).
  c_->SubstituteBackground(f);
  // 235 is white luma in the limited video range. Both the 200 block and the 60 surround must be
  // gone, so the whole visible plane is checked.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(235, f->PlaneData(0)[y * f->PlaneStride(0) + x]);
  Idle();
  EXPECT_EQ(SegmentationController::kReady, c_->state());
  EXPECT_EQ(64, c_->initialised_width());
  const auto logs = Logs("Segmentation: seg is inited");
  ASSERT_EQ(1u, logs.size());
  EXPECT_TRUE(std::regex_match(
      logs[0], std::regex("Segmentation: seg is inited and warmuped, init_cost_time:[0-9.]+, "
                          "warmup_cost_time:[0-9.]+, input_width:64, input_height:48, roi_width:64, "
                          "roi_height:48, model_width:0, model_height:0")))
      << logs[0];
  // Init and two warm-ups, then a real frame.
  EXPECT_EQ(2u, fake_matting::ProcessCalls().size());
  FramePtr g = MakeFrame(64, 48, 0, 101, 10, 10, 20, 20);
  Frame(g);
  EXPECT_EQ(3u, fake_matting::ProcessCalls().size());
  MaskBuffer m;
  // GetMask hands out a copy that belongs to the caller, which releases it with free. The copy is
  // packed without row padding, so the pixel at column x and row y is at y * width + x.
  c_->GetMask(&m);
  EXPECT_EQ(101, m.timestamp);
  ASSERT_NE(nullptr, m.data);
  // The block covers columns and rows 10 to 29, so (15, 15) lies inside and gives 255, while (60,
  // 40) lies outside and gives 0.
  EXPECT_EQ(255, m.data[15 * 64 + 15]);
  EXPECT_EQ(0, m.data[40 * 64 + 60]);
  free(m.data);
  // Where the matte is 0 the background shows, elsewhere the camera.
  EXPECT_EQ(200, g->PlaneData(0)[15 * g->PlaneStride(0) + 15]);
  EXPECT_EQ(235, g->PlaneData(0)[40 * g->PlaneStride(0) + 60]);
  // Every task went to the picture queue, under the initialisation name.
  int init_posts = 0;
  // Looks at each host record twice: none may be a post to the initialisation queue, and exactly
  // one must be the initialisation task on the picture queue with a result of 0.
  for (const std::string& s : Records()) {
    EXPECT_EQ(std::string::npos, s.find("ruvo_mpq_queue(" + std::to_string(c_->init_queue()) + ","));
    if (s == "ruvo_mpq_queue(" + std::to_string(c_->read_img_queue()) + ",-1,-1," + kInitTaskName + ",1)=0")
      ++init_posts;
  }
  EXPECT_EQ(1, init_posts);
  EXPECT_STREQ("VelqoRTC::VideoSegmentationModule::SegmentationController::ProcessI420VideoFrame", kInitTaskName);
}

TEST_F(Controller, AtMostOneInitialisationTaskIsOutstanding) {
  // While the queue is held the first frame's task cannot finish, so the four frames after it find
  // the initialisation still outstanding and must not post another.
  QueueHold hold(c_->read_img_queue());
  for (int i = 0; i < 5; ++i) c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, i));
  EXPECT_TRUE(c_->init_outstanding());
  hold.Release();
  Idle();
  EXPECT_FALSE(c_->init_outstanding());
  int posts = 0;
  for (const std::string& s : Records()) posts += s.find(kInitTaskName) != std::string::npos;
  EXPECT_EQ(1, posts);
  EXPECT_EQ(SegmentationController::kReady, c_->state());
}

TEST_F(Controller, ARefusedInitialisationTaskIsPostedAgainByALaterFrame) {
  // The host refuses the first post. The outstanding mark has to be taken back at once, or later
  // frames would believe a task was on its way and MakeReady could not succeed.
  vqhost_inject("ruvo_mpq_queue", -1, 1);
  c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));
  EXPECT_FALSE(c_->init_outstanding());
  MakeReady(32, 32);
}

TEST_F(Controller, ADiscardedInitialisationTaskClearsItsMark) {
  QueueHold hold(c_->read_img_queue());
  c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));
  EXPECT_TRUE(c_->init_outstanding());
  // One pending task is discarded, the initialisation; the hold is already running and is not
  // counted. Clearing the mark on this path is what allows a later frame to post again.
  EXPECT_EQ(1, vqhost_discard_pending(c_->read_img_queue()));
  EXPECT_FALSE(c_->init_outstanding());
  EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
  hold.Release();
  MakeReady(32, 32);
}

TEST_F(Controller, ATaskTheHostKeepsIsReleasedWhenGivenBack) {
  // The host keeps the record after the run and gives it back with the
  // discard flag; the mark is cleared once (ASan reports a lost record).
  vqhost_inject("ruvo_mpq_run_func_done_qid", 1, 1);
  MakeReady(32, 32);
  EXPECT_FALSE(c_->init_outstanding());
}

TEST_F(Controller, ASizeChangeReinitialisesAndKeepsTheEngine) {
  MakeReady(64, 48);
  // Keeps the new initialisation from running, so the state after the size change can be observed
  // and both 80x60 frames arrive before the controller is ready for them.
  QueueHold hold(c_->read_img_queue());
  FramePtr f = MakeFrame(80, 60, 0, 5, 0, 0, 80, 60);
  const auto before = Bytes(f);
  c_->ProcessI420VideoFrame(f);
  EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
  EXPECT_EQ(before, Bytes(f));
  const size_t calls = fake_matting::ProcessCalls().size();
  c_->ProcessI420VideoFrame(MakeFrame(80, 60, 0, 6));  // still unsegmented
  EXPECT_EQ(calls, fake_matting::ProcessCalls().size());
  hold.Release();
  Idle();
  EXPECT_EQ(SegmentationController::kReady, c_->state());
  EXPECT_EQ(80, c_->initialised_width());
  // Two initialisations have run by now, for 64x48 and for 80x60, with one engine creation between
  // them: a new size warms up the existing engine.
  EXPECT_EQ(1, fake_matting::CreateCalls());
}

TEST_F(Controller, FailedEngineCreationLeavesItNeedingInitialisation) {
  fake_matting::SetFailCreate(true);
  // No hold is needed here: with engine creation failing, the state cannot become ready during the
  // call. The failed task must also clear its mark, or the MakeReady at the end would find nothing
  // posted.
  c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));
  Idle();
  EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
  EXPECT_TRUE(Logs("Segmentation: seg is inited").empty());
  fake_matting::SetFailCreate(false);
  MakeReady(32, 32);
}

TEST_F(Controller, WarmupRunsTwiceEvenWhenTheFirstFails) {
  fake_matting::SetProcessResult(-1);
  c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));
  Idle();
  EXPECT_EQ(2u, fake_matting::ProcessCalls().size());
  EXPECT_EQ(SegmentationController::kNeedsInit, c_->state());
}

// The initialisation fails when any of its steps failed, whichever it was:
// the results of Init and of every warm-up are combined. Init fails here
// for a size the segmenter refuses while the engine of an earlier
// initialisation still runs, so its warm-ups succeed.
TEST_F(Controller, AnyFailedStepFailsTheInitialisation) {
  struct Case {
    const char* what;
    bool init_fails;
    std::vector<int> warmups;
  } cases[] = {{"first warm-up fails, second succeeds", false, {-1, 0}},
               {"second warm-up fails", false, {0, -1}},
               {"both warm-ups fail", false, {-1, -1}},
               {"init fails, both warm-ups succeed", true, {0, 0}},
               {"every step succeeds", false, {0, 0}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Recreate();
    MakeReady(32, 32);
    vqhost_log_clear();
    const size_t calls = fake_matting::ProcessCalls().size();
    fake_matting::SetProcessResults(k.warmups);
    const bool ok = !k.init_fails && k.warmups[0] == 0 && k.warmups[1] == 0;
    InitTask task{c_, k.init_fails ? 0 : 32, 32, k.init_fails ? 0 : 32, 32};
    task(0, nullptr);
    // Both warm-ups ran, at the size the segmenter holds.
    ASSERT_EQ(calls + 2, fake_matting::ProcessCalls().size());
    EXPECT_EQ(32, fake_matting::ProcessCalls().back().frame_width);
    EXPECT_EQ(ok ? SegmentationController::kReady : SegmentationController::kNeedsInit, c_->state());
    EXPECT_EQ(ok ? 1u : 0u, Logs("Segmentation: seg is inited").size());
    EXPECT_EQ(ok ? 0u : 1u, Logs("Segmentation: seg init failed").size());
  }
}

TEST_F(Controller, FailedSegmentationShowsOnlyTheBackground) {
  MakeReady(32, 32);
  // A good frame comes first, so the counter is 1 and the average has a value that the failing
  // frame could disturb.
  Frame(MakeFrame(32, 32, 0, 2, 0, 0, 32, 32));
  const float avg = c_->average_cost_ms();
  fake_matting::SetProcessResult(-1);
  FramePtr f = MakeFrame(32, 32, 0, 3, 0, 0, 32, 32);
  Frame(f);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(235, f->PlaneData(0)[i * f->PlaneStride(0) + i]);
  // A failed segmentation is left out of the statistics: the counter stays at 1 and the average is
  // the same float bit for bit, so exact comparison is right.
  EXPECT_EQ(1, c_->frame_counter());
  EXPECT_EQ(avg, c_->average_cost_ms());
}

TEST_F(Controller, CostLinesEverySixtiethSegmentation) {
  MakeReady(32, 32);
  vqhost_log_clear();
  testing::internal::CaptureStdout();
  // The counter returns to 0 on the 60th frame (i = 59) and again on the 120th (i = 119). The
  // remaining 10 of the 130 frames give the final value of 10, and two resets give two log lines
  // of each kind.
  for (int i = 0; i < 130; ++i) {
    Frame(MakeFrame(32, 32, 0, 10 + i));
    if (i == 58) {
      EXPECT_EQ(59, c_->frame_counter());
    }
    if (i == 59) {
      EXPECT_EQ(0, c_->frame_counter());
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const auto logs = Logs();
  EXPECT_EQ(2, CountStarting(logs, "Segmentation: seg is processed"));
  EXPECT_EQ(2, CountStarting(logs, "Segmentation: background is replaced"));
  EXPECT_EQ(4u, logs.size());
  // The order of the log is checked too: a substitution line comes before the first segmentation
  // line, although Frame segments before it substitutes. The strides 35, 21 and 17 are those
  // MakeFrame gives a width of 32.
  EXPECT_TRUE(std::regex_match(logs[0], std::regex("Segmentation: background is replaced, costtime:[0-9.]+, "
                                                   "fram_rotation:0, w:32, h:32, ystride:35, ustride:21, vstride:17")))
      << logs[0];
  EXPECT_TRUE(std::regex_match(logs[1], std::regex("Segmentation: seg is processed, costtime:[0-9.]+, average "
                                                   "costtime:[0-9.]+, segmentation_interval:[0-9.]+")))
      << logs[1];
  EXPECT_EQ(10, c_->frame_counter());
  // Each frame prints its interval, segmentation and substitution lines.
  std::regex line("(SegmentatinInterval|SegmentationProcess|BackgroundSubstitution) +cost:  [0-9.e+-]+ *ms");
  int matched = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) matched += std::regex_match(l, line);
  EXPECT_EQ(130 * 3, matched);
}

// The running average of the segmentation cost: 0.8 x the old average +
// 0.2 x the new cost, starting from the first cost, against the costs the
// timer printed. The engine double takes very different times per frame,
// so another weighting or start gives another average.
TEST_F(Controller, RunningAverageCostWeighsTheOldAverageAndTheNewCost) {
  MakeReady(32, 32);
  const std::regex line("SegmentationProcess +cost:  ([0-9.e+-]+) *ms");
  double expected = 0;
  int64_t ts = 10;
  for (const int delay_ms : {30, 2, 2, 20, 1, 40}) {
    fake_matting::SetProcessDelayMs(delay_ms);
    testing::internal::CaptureStdout();
    Frame(MakeFrame(32, 32, 0, ts++));
    const std::string out = testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    const double cost = std::stod(m[1]);
    EXPECT_GE(cost, delay_ms);
    expected = static_cast<float>((expected != 0 ? expected : cost) * 0.8 + cost * 0.2);
    // The printed cost has 6 significant digits.
    EXPECT_NEAR(expected, c_->average_cost_ms(), expected * 1e-4) << "after a frame of " << cost << " ms";
  }
  // A failed segmentation leaves the average as it was.
  fake_matting::SetProcessResult(-1);
  Frame(MakeFrame(32, 32, 0, ts++));
  EXPECT_NEAR(expected, c_->average_cost_ms(), expected * 1e-4);
}

TEST_F(Controller, NoMatteBeforeTheFirstFrameIsLogged) {
  FramePtr f = MakeFrame(16, 16, 0, 1);
  const auto before = Bytes(f);
  // No frame has gone through ProcessI420VideoFrame, so there is no matte at all. That differs
  // from an unstamped matte, which paints the background: here the frame stays as it was and a
  // line is logged.
  c_->SubstituteBackground(f);
  EXPECT_EQ(before, Bytes(f));
  EXPECT_EQ((std::vector<std::string>{"Segmentation: no roi data, segmentation module hasn't been init"}), Logs());
}

// ---- rotation ----

struct RotationCase {
  // Width and height are those of the frame as delivered, before it is turned upright.
  int rotation, w, h;
};

void PrintTo(const RotationCase& k, std::ostream* os) { *os << k.w << "x" << k.h << " turned " << k.rotation; }

class Rotation : public Controller, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, SegmentedUprightAndTheMatteComesBackInTheFrameOrientation) {
  const RotationCase k = GetParam();
  const bool quarter = k.rotation == 90 || k.rotation == 270;
  // A quarter turn swaps the sides: 64x36 at 90 degrees must reach the engine as 36x64. Any other
  // angle in the list, 45 included, keeps the delivered size.
  const int uw = quarter ? k.h : k.w, uh = quarter ? k.w : k.h;
  MakeReady(uw, uh);
  // The delivered size differs from the first call's, but turned upright it is the same size, so
  // the controller must still end up ready.
  if (quarter) MakeReady(k.w, k.h, k.rotation);
  // A bright block off-centre in the delivered frame.
  FramePtr f = MakeFrame(k.w, k.h, k.rotation, 77, 2, 3, k.w / 3, k.h / 4);
  const std::vector<uint8_t> luma(f->PlaneData(0), f->PlaneData(0) + (size_t)f->PlaneStride(0) * k.h);
  c_->ProcessI420VideoFrame(f);
  const auto call = fake_matting::ProcessCalls().back();
  EXPECT_EQ(uw, call.frame_width);
  EXPECT_EQ(uh, call.frame_height);
  MaskBuffer m;
  c_->GetMask(&m);
  ASSERT_EQ(k.w, m.width);
  ASSERT_EQ(k.h, m.height);
  EXPECT_EQ(77, m.timestamp);
  int wrong = 0;
  for (int y = 0; y < k.h; ++y)
    for (int x = 0; x < k.w; ++x) wrong += m.data[y * k.w + x] != (luma[y * f->PlaneStride(0) + x] > 128 ? 255 : 0);
  EXPECT_EQ(0, wrong);
  free(m.data);
}

// The odd sizes make the chroma planes round up, where a turn can easily lose a row or column.
INSTANTIATE_TEST_SUITE_P(Turns, Rotation,
                         ::testing::Values(RotationCase{90, 64, 36}, RotationCase{180, 64, 36}, RotationCase{270, 64, 36},
                                           RotationCase{90, 63, 35}, RotationCase{270, 17, 33}, RotationCase{180, 31, 7},
                                           RotationCase{45, 40, 30}, RotationCase{0, 41, 29}),
                         [](const auto& i) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores. The size is included because angles repeat; the first
                           // case becomes r90_64x36.
                           return "r" + std::to_string(i.param.rotation) + "_" + std::to_string(i.param.w) + "x" +
                                  std::to_string(i.param.h);
                         });

// Turned frames in a row reuse the controller's buffers: each matte still
// comes back whole and in its own frame's orientation.
TEST_F(Controller, EveryTurnedFrameInARowGetsItsOwnMatte) {
  const int w = 64, h = 36;
  MakeReady(w, h, 90);
  // 90 and 270 share the upright size 36x64, so the buffers are reused without a new
  // initialisation, both for the same turn twice and for a change of direction.
  const int rotations[] = {90, 90, 270, 90, 270, 270};
  for (int n = 0; n < 6; ++n) {
    // The 16x12 block moves by 7 columns and 3 rows per frame, so a matte left over from the frame
    // before does not match. In the last frame it covers columns 39 to 54 and rows 17 to 28, still
    // inside 64x36.
    FramePtr f = MakeFrame(w, h, rotations[n], 100 + n, 4 + 7 * n, 2 + 3 * n, w / 4, h / 3);
    c_->ProcessI420VideoFrame(f);
    MaskBuffer m;
    c_->GetMask(&m);
    ASSERT_EQ(w, m.width) << n;
    ASSERT_EQ(h, m.height) << n;
    EXPECT_EQ(100 + n, m.timestamp) << n;
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        wrong += m.data[y * w + x] != (f->PlaneData(0)[y * f->PlaneStride(0) + x] > 128 ? 255 : 0);
    EXPECT_EQ(0, wrong) << "frame " << n << ", turned " << rotations[n];
    free(m.data);
  }
}

TEST_F(Controller, A640x360FrameTurned90IsSegmentedAs360x640) {
  MakeReady(640, 360, 90);
  EXPECT_EQ(360, c_->initialised_width());
  EXPECT_EQ(640, c_->initialised_height());
}

// ---- setters ----

// Every record reaches the segmenter as it came; the engine decides what a
// model size means. Before the engine exists, the record's size is built by
// the initialisation task, and one the engine refuses is a failed
// initialisation, logged once, with frames passing unsegmented. With the
// engine running, the frame that meets the record is segmented at the new
// size (no initialisation task, no unsegmented frame), and a size the engine
// refuses fails that frame's segmentation and the following ones. The rest
// of the record (reset, options) is kept all the same.
struct ParamsCase {
  int w, h;
  bool runs;  // the engine accepts the size
};
const ParamsCase kParamsCases[] = {
    {0, 224, false},         {224, 0, false},     {225, 224, false},         {8, 224, false},
    {-16, 224, false},       {8192, 224, false},  {0xF00E1, 224, false},     {0x100E0, 224, false},
    {224, 224 | 0xF0000, true}, {224 | 0xF0000, 224, true}, {4096, 16, true}, {16, 16, true}};

SegmentationParams Record(int w, int h) {
  SegmentationParams p = {};
  p.model_width = w;
  p.model_height = h;
  p.reset_state = 1;
  p.option_a = 0;
  p.option_b = 1;
  return p;
}

int InitPosts() {
  int posts = 0;
  for (const std::string& s : Records()) posts += s.find(kInitTaskName) != std::string::npos;
  return posts;
}

TEST_F(Controller, EveryRecordIsForwardedAndTheEngineDecidesItsModelSize) {
  for (const bool ready_first : {false, true}) {
    for (const ParamsCase& k : kParamsCases) {
      SCOPED_TRACE(testing::Message() << k.w << " x " << k.h << (ready_first ? ", engine built first" : ""));
      Recreate();
      if (ready_first) MakeReady(32, 32);
      vqhost_log_clear();
      const size_t calls = fake_matting::ProcessCalls().size();
      const int posts = InitPosts();
      c_->SetParams(Record(k.w, k.h));
      for (int n = 0; n < 2; ++n) {
        {
          QueueHold hold(c_->read_img_queue());
          c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 10 + n, 0, 0, 16, 16));
          hold.Release();
        }
        MaskBuffer m;
        c_->GetMask(&m);
        free(m.data);
        // Without an engine the first frame posts the initialisation and
        // passes unsegmented.
        EXPECT_EQ(k.runs && (ready_first || n == 1), m.timestamp == 10 + n) << "frame " << n << " segmented";
        Idle();
        EXPECT_EQ(k.runs || ready_first ? SegmentationController::kReady : SegmentationController::kNeedsInit,
                  c_->state());
      }
      // A running engine builds the size without a task; a refused
      // initialisation is logged once however often it is tried again.
      if (ready_first) {
        EXPECT_EQ(posts, InitPosts());
      }
      EXPECT_EQ(k.runs || ready_first ? 0 : 1, CountStarting(Logs(), "Segmentation: seg init failed"));
      const std::vector<fake_matting::Call> all = fake_matting::ProcessCalls();
      const std::vector<fake_matting::Call> made(all.begin() + calls, all.end());
      if (!ready_first) {
        // The engine is created at the record's size, or refused there.
        EXPECT_EQ(k.runs ? 2u : 4u, fake_matting::CreateSizes().size());
        EXPECT_EQ(k.w, fake_matting::CreateSizes().at(0));
        EXPECT_EQ(k.h, fake_matting::CreateSizes().at(1));
      } else {
        EXPECT_EQ(2u, fake_matting::CreateSizes().size()) << "the engine is kept";
      }
      if (ready_first || k.runs) {
        // The two frames, or the two warm-ups and the second frame.
        ASSERT_EQ(ready_first ? 2u : 3u, made.size());
        for (const fake_matting::Call& call : made) {
          EXPECT_EQ(k.w, call.params.model_width);
          EXPECT_EQ(k.h, call.params.model_height);
          EXPECT_EQ(0, call.params.enable_tracking);
          EXPECT_EQ(1, call.params.enable_skin);
        }
        // The host's reset reached the engine with the record.
        EXPECT_EQ(1, made[0].params.reset_state);
      } else {
        EXPECT_TRUE(made.empty());
      }
      if (!k.runs) {
        // A record the engine takes ends the failure.
        c_->SetParams(Record(160, 96));
        if (ready_first) {
          Frame(MakeFrame(32, 32, 0, 20));
          MaskBuffer m;
          c_->GetMask(&m);
          free(m.data);
          EXPECT_EQ(20, m.timestamp);
          EXPECT_EQ(posts, InitPosts());
        } else {
          MakeReady(32, 32);
          const auto inited = Logs("Segmentation: seg is inited");
          ASSERT_EQ(1u, inited.size());
          EXPECT_NE(std::string::npos, inited[0].find("model_width:160, model_height:96"));
        }
        EXPECT_EQ(160, fake_matting::ProcessCalls().back().params.model_width);
      }
    }
  }
}

TEST_F(Controller, AFailedInitialisationIsLoggedWithTheModelSize) {
  c_->SetParams(Record(0, 224));
  c_->ProcessI420VideoFrame(MakeFrame(40, 30, 0, 1));
  Idle();
  EXPECT_EQ((std::vector<std::string>{"Segmentation: seg init failed, input_width:40, input_height:30, "
                                      "model_width:0, model_height:224"}),
            Logs("Segmentation: seg init"));
}

TEST_F(Controller, ANewRecordWithTheSameModelSizeTakesEffectOnTheNextFrame) {
  SegmentationParams p = Record(224, 224);
  p.reset_state = 0;
  p.option_a = 1;
  p.option_b = 0;
  c_->SetParams(p);
  MakeReady(32, 32);
  p.option_b = 1;
  c_->SetParams(p);
  Frame(MakeFrame(32, 32, 0, 5));
  // No new initialisation: the frame was segmented with the new options.
  EXPECT_EQ(SegmentationController::kReady, c_->state());
  EXPECT_EQ(3u, fake_matting::ProcessCalls().size());
  EXPECT_EQ(1, fake_matting::ProcessCalls().back().params.enable_skin);
}

TEST_F(Controller, ParamsSetFromAnotherThreadArriveWhole) {
  MakeReady(32, 32);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      SegmentationParams p = {};
      // The sizes run from 16 to 128 in steps of 16 and never reach 224, which lets the check
      // below tell the default record from those set here.
      p.model_width = p.model_height = 16 * (1 + i % 8);
      p.option_a = p.model_width;  // a record is recognised by its fields agreeing
      p.option_b = p.model_width + 1;
      c_->SetParams(p);
    }
  });
  for (int i = 0; i < 200; ++i) Frame(MakeFrame(32, 32, 0, 100 + i));
  stop = true;
  // The join comes before the calls are examined. In the engine's record option_a arrives as
  // enable_tracking and option_b as enable_skin; a mixture of two records would break one of the
  // equalities.
  setter.join();
  for (const auto& call : fake_matting::ProcessCalls()) {
    if (call.params.model_width == 224) continue;  // before the first record
    EXPECT_EQ(call.params.model_width, call.params.model_height);
    EXPECT_EQ(call.params.model_width, call.params.enable_tracking);
    EXPECT_EQ(call.params.model_width + 1, call.params.enable_skin);
  }
}

TEST_F(Controller, GetMaskIsSafeWhileTheFrameThreadSwapsTheMatte) {
  MakeReady(48, 32);
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::thread reader([&] {
    MaskBuffer m;
    while (!stop) {
      c_->GetMask(&m);
      // A copy always has the bytes its size says (ASan checks the reads).
      if (m.data) {
        volatile uint8_t last = m.data[(size_t)m.width * m.height - 1];
        (void)last;
        EXPECT_TRUE((m.width == 48 && m.height == 32) || (m.width == 32 && m.height == 48)) << m.width << "x" << m.height;
        ++copies;
      }
    }
    free(m.data);
  });
  // At least 300 frames, and on until the reader has made copies while
  // they run (it may start late).
  for (int i = 0; i < 300 || (copies.load() < 20 && i < 100000); ++i)
    Frame(MakeFrame(48, 32, i % 2 ? 180 : 0, i, 5, 5, 10, 10));
  stop = true;
  reader.join();
  EXPECT_GT(copies.load(), 0);
  // The controller's own record given back changes nothing; null is ignored.
  c_->GetMask(nullptr);
}

TEST_F(Controller, ColourAndDisable) {
  MakeReady(32, 32);
  EXPECT_EQ(0, c_->SetColor(0, 0, 0));
  FramePtr f = MakeFrame(32, 32, 0, 5);
  Frame(f);
  // Black is luma 16 in the limited video range, not 0. The frame has no bright block, so its
  // corner shows the background.
  EXPECT_EQ(16, f->PlaneData(0)[0]);
  c_->DisableBackground();
  FramePtr g = MakeFrame(32, 32, 0, 6);
  const auto before = Bytes(g);
  Frame(g);
  EXPECT_EQ(before, Bytes(g));
  std::vector<uint8_t> rgb(4 * 4 * 3, 9);
  EXPECT_EQ(0, c_->SetImageData(rgb.data(), 4, 4, 4));
}

TEST_F(Controller, SetBackgroundImgAlwaysAnswersTheCompletion) {
  struct Answer {
    std::promise<int> p;
    void operator()(int r) { p.set_value(r); }
  };
  auto call = [&](const char* path, int expect_return) {
    // A std::function must be copyable and a promise is not, so the completion shares it through a
    // pointer. That also keeps the promise alive for as long as the task holds the completion.
    auto answer = std::make_shared<std::promise<int>>();
    auto fut = answer->get_future();
    EXPECT_EQ(expect_return, c_->SetBackgroundImg(path, [answer](int r) { answer->set_value(r); }));
    EXPECT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(20)));
    return fut.get();
  };
  // The return value tells whether the task was posted and the completion tells whether the
  // picture was loaded. A null path or a refused post gives -1 and still answers 1; a missing file
  // is posted, so it returns 0 and answers 1.
  EXPECT_EQ(1, call(nullptr, -1));
  vqhost_inject("ruvo_mpq_queue", -2, 1);
  EXPECT_EQ(1, call("/usr/share/doc/opencv-doc/examples/data/building.jpg", -1));
  EXPECT_EQ(1, call("/nonexistent/picture.png", 0));
  EXPECT_EQ(0, call("/usr/share/doc/opencv-doc/examples/data/building.jpg", 0));
  // An empty completion is allowed; a throwing one does not escape.
  EXPECT_EQ(-1, c_->SetBackgroundImg(nullptr, SegmentationController::Completion()));
  // The exception is thrown on the queue's thread, where an escape would end the process. Idle
  // then shows that the queue survived it.
  EXPECT_EQ(0, c_->SetBackgroundImg("/nonexistent", [](int) { throw std::runtime_error("host"); }));
  Idle();
  // Three tasks ran: the missing file, the picture and the throwing completion.
  EXPECT_EQ(3, CountStarting(Logs(), "Segmentation: read img, costtime:"));
}

TEST_F(Controller, PicturePathIsCopiedAndTasksRunInOrder) {
  QueueHold hold(c_->read_img_queue());
  std::vector<int> answers;
  std::mutex m;
  std::string path = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
  char* copy = strdup(path.c_str());
  EXPECT_EQ(0, c_->SetBackgroundImg(copy, [&](int r) { std::lock_guard<std::mutex> l(m); answers.push_back(r); }));
  memset(copy, 'x', strlen(copy));
  free(copy);
  EXPECT_EQ(0, c_->SetBackgroundImg("/nonexistent.jpg", [&](int r) { std::lock_guard<std::mutex> l(m); answers.push_back(10 + r); }));
  hold.Release();
  Idle();
  EXPECT_EQ((std::vector<int>{0, 11}), answers);
  auto logs = Logs("Segmentation: read img, ");
  ASSERT_EQ(2u, logs.size());
  EXPECT_NE(std::string::npos, logs[0].find("return:0"));
  EXPECT_NE(std::string::npos, logs[1].find("return:-1"));
}

TEST_F(Controller, ADiscardedPictureTaskNeverCallsItsCompletion) {
  QueueHold hold(c_->read_img_queue());
  std::atomic<int> calls{0};
  // Here the call returned 0 but no answer comes, so a caller must not wait for the completion
  // without limit if the host may drop the queue's tasks.
  EXPECT_EQ(0, c_->SetBackgroundImg("/nonexistent.jpg", [&](int) { ++calls; }));
  EXPECT_EQ(1, vqhost_discard_pending(c_->read_img_queue()));
  hold.Release();
  Idle();
  EXPECT_EQ(0, calls.load());
}

TEST_F(Controller, DeletingWithTasksPendingWaitsForThem) {
  QueueHold hold(c_->read_img_queue());
  c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));
  std::atomic<int> answered{0};
  c_->SetBackgroundImg("/nonexistent.jpg", [&](int) { ++answered; });
  // The deletion below blocks this thread until the pending tasks have run, so another thread has
  // to open the gate; releasing it after the deletion would be a deadlock.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold.Release();
  });
  ModuleEvent e{1, c_};
  EXPECT_EQ(0, ModuleCallback(nullptr, &e));
  c_ = nullptr;
  releaser.join();
  // One answer means the picture task was run to its end during the deletion and was not
  // discarded.
  EXPECT_EQ(1, answered.load());
  SegmentationController* fresh = nullptr;
  ModuleEvent n{0, &fresh};
  ASSERT_EQ(0, ModuleCallback(nullptr, &n));
  c_ = fresh;  // for TearDown
}

// A host may number its queues from 0: the controller destroys a queue 0
// like any other, so no task of it runs on a deleted controller.
TEST(ControllerQueues, AQueueNumberedZeroIsDestroyedWithTheController) {
  vqhost_log_echo(0);
  vqhost_clear_injections();
  for (const bool picture_queue_zero : {false, true}) {
    SCOPED_TRACE(picture_queue_zero ? "picture queue 0" : "initialisation queue 0");
    const int ids[2] = {picture_queue_zero ? 30001 : 0, picture_queue_zero ? 0 : 30001};
    ASSERT_EQ(0, vqhost_set_queue_ids(ids, 2));
    const int queues = vqhost_queue_count();
    SegmentationController* c = nullptr;
    ModuleEvent e{0, &c};
    ASSERT_EQ(0, ModuleCallback(nullptr, &e));
    ASSERT_EQ(ids[0], c->init_queue());
    ASSERT_EQ(ids[1], c->read_img_queue());
    ASSERT_EQ(queues + 2, vqhost_queue_count());
    std::atomic<int> answered{-1};
    {
      // A picture load waits on the picture queue while the controller is
      // deleted: the deletion waits for it.
      QueueHold hold(c->read_img_queue());
      ASSERT_EQ(0, c->SetBackgroundImg("/nonexistent.jpg", [&](int r) { answered = r; }));
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold.Release();
      });
      ModuleEvent d{1, c};
      EXPECT_EQ(0, ModuleCallback(nullptr, &d));
      EXPECT_EQ(1, answered.load());
      EXPECT_EQ(queues, vqhost_queue_count());
      // A queue left behind must not run the load on the deleted controller.
      for (int id : ids) {
        int found[4];
        const int n = vqhost_find_queues(id == ids[0] ? kInitQueueName : kReadImgQueueName, found, 4);
        for (int i = 0; i < n && i < 4; ++i)
          if (found[i] == id) vqhost_discard_pending(id);
      }
      releaser.join();
    }
    for (int id : ids) ruvo_mpq_destroy_wait(id);  // whatever is left (-1 when gone)
  }
}

// The host destroys the controller from inside a picture completion: the
// picture load queued behind is thrown away, and its completion says so.
TEST(ControllerShutdown, DestroyedFromACompletionAnswersTheLoadQueuedBehind) {
  vqhost_log_echo(0);
  vqhost_clear_injections();
  SegmentationController* c = nullptr;
  ModuleEvent e{0, &c};
  ASSERT_EQ(0, ModuleCallback(nullptr, &e));
  std::promise<int> first, second;
  {
    QueueHold hold(c->read_img_queue());
    ASSERT_EQ(0, c->SetBackgroundImg("/nonexistent.jpg", [&](int r) {
      ModuleEvent d{1, c};
      EXPECT_EQ(0, ModuleCallback(nullptr, &d));
      first.set_value(r);
    }));
    ASSERT_EQ(0, c->SetBackgroundImg("/usr/share/doc/opencv-doc/examples/data/building.jpg",
                                     [&](int r) { second.set_value(r); }));
    hold.Release();
  }
  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(std::future_status::ready, f1.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(1, f1.get());
  ASSERT_EQ(std::future_status::ready, f2.wait_for(std::chrono::seconds(5))) << "the second load was never answered";
  EXPECT_EQ(1, f2.get());
}

// A grey PNG of w x h, written row by row.
bool WriteGreyPng(const std::string& path, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> row((size_t)w);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[x] = (uint8_t)(x + 3 * y);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The controller is destroyed while large picture loads are queued: the
// load in flight finishes, and every load behind it is answered 1 without
// being decoded, so the destruction waits for one decode, not for the
// backlog.
TEST(ControllerShutdown, LoadsQueuedBehindTheOneInFlightAreAnsweredWithoutDecoding) {
  vqhost_log_echo(0);
  vqhost_clear_injections();
  vqhost_record_clear();
  vqhost_log_clear();
#ifdef _WIN32
  const std::string path = testing::TempDir() + "vq_controller_large.png";
#else
  const std::string path = testing::TempDir() + "vq_controller_" + std::to_string(getpid()) + "_large.png";
#endif
  ASSERT_TRUE(WriteGreyPng(path, 16384, 4096));
  SegmentationController* c = nullptr;
  ModuleEvent e{0, &c};
  ASSERT_EQ(0, ModuleCallback(nullptr, &e));
  const int queue = c->read_img_queue();
  constexpr int kLoads = 20;
  std::vector<int> answers(kLoads, -1);  // each written once, on the queue thread
  std::atomic<int> answered{0};
  std::promise<void> first_answered, gate;
  std::shared_future<void> open = gate.get_future().share();
  // The first load's completion holds the queue until the destruction has
  // begun: that load has been decoded, the others wait behind it.
  ASSERT_EQ(0, c->SetBackgroundImg(path.c_str(), [&](int r) {
    answers[0] = r;
    ++answered;
    first_answered.set_value();
    open.wait();
  }));
  for (int i = 1; i < kLoads; ++i)
    ASSERT_EQ(0, c->SetBackgroundImg(path.c_str(), [&answers, &answered, i](int r) {
      answers[i] = r;
      ++answered;
    }));
  first_answered.get_future().wait();
  std::thread destroyer([c] {
    ModuleEvent d{1, c};
    EXPECT_EQ(0, ModuleCallback(nullptr, &d));
  });
  const std::string waiting = "ruvo_mpq_destroy_wait(" + std::to_string(queue) + ")";
  for (bool begun = false; !begun; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
    for (const std::string& r : Records()) begun = begun || r.compare(0, waiting.size(), waiting) == 0;
  const auto released = std::chrono::steady_clock::now();
  gate.set_value();
  destroyer.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
  std::printf("controller destroyed %.1f ms after the load in flight was answered, %d loads behind it\n", ms,
              kLoads - 1);
  EXPECT_EQ(kLoads, answered.load());
  EXPECT_EQ(0, answers[0]) << "the load in flight is decoded";
  for (int i = 1; i < kLoads; ++i) EXPECT_EQ(1, answers[i]) << "load " << i;
  // One decode: the load in flight.
  EXPECT_EQ(1u, Logs("Segmentation: read img, costtime:").size());
  std::remove(path.c_str());
}

// A pipe named as the picture is refused at once: the queue goes on with the
// initialisation behind it, and the refusal says why.
TEST_F(Controller, APipeAsPictureIsRefusedAndTheQueueGoesOn) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs on a Windows path";
#else
  const std::string path = testing::TempDir() + "vq_controller_" + std::to_string(getpid()) + ".fifo";
  unlink(path.c_str());
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  auto answer = std::make_shared<std::promise<int>>();
  auto result = answer->get_future();
  {
    QueueHold hold(c_->read_img_queue());
    ASSERT_EQ(0, c_->SetBackgroundImg(path.c_str(), [answer](int r) { answer->set_value(r); }));
    c_->ProcessI420VideoFrame(MakeFrame(32, 32, 0, 1));  // the initialisation, behind the picture
    hold.Release();
  }
  bool waited = false;
  while (result.wait_for(std::chrono::seconds(waited ? 0 : 5)) != std::future_status::ready) {
    // Stuck opening the pipe: a writer that closes at once ends it.
    waited = true;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(waited) << "the picture task waited on the pipe";
  EXPECT_EQ(1, result.get());
  Idle();
  EXPECT_EQ(SegmentationController::kReady, c_->state());
  EXPECT_EQ((std::vector<std::string>{"Segmentation: read img failed, " + path +
                                      ": not a regular file (a folder, device or pipe)"}),
            Logs("Segmentation: read img failed"));
  unlink(path.c_str());
#endif
}

// A frame whose accessors describe planes too small for its size.
class BrokenFrame : public I420VideoFrame {
 public:
  // The planes are really allocated for 32x32. Only the reported U stride is wrong: 4 bytes for
  // rows that need 16.
  BrokenFrame() { CreatePlanes(32, 32, 32, 16, 16); }
  int PlaneStride(int plane) const override { return plane == 1 ? 4 : I420VideoFrame::PlaneStride(plane); }
  ~BrokenFrame() override = default;
};

TEST_F(Controller, FramesWithUnusableStridesPassUnchanged) {
  MakeReady(32, 32);
  const size_t calls = fake_matting::ProcessCalls().size();
  // The object was made with plain new, so it must be deleted as its own type and not given to
  // I420VideoFrame::deleter.
  std::shared_ptr<I420VideoFrame> f(new BrokenFrame, [](I420VideoFrame* p) { delete static_cast<BrokenFrame*>(p); });
  c_->ProcessI420VideoFrame(f);
  c_->SubstituteBackground(f);
  c_->ProcessI420VideoFrame(nullptr);
  c_->SubstituteBackground(nullptr);
  EXPECT_EQ(calls, fake_matting::ProcessCalls().size());
  EXPECT_EQ(0, f->PlaneData(0)[0]);
}

// A frame turned 90 degrees whose height no upright frame can have: the
// upright copy cannot be made, and the frame must pass untouched (its planes
// are far smaller than its size says, so reading them would be caught).
class TallFrame : public I420VideoFrame {
 public:
  TallFrame() {
    CreatePlanes(32, 32, 32, 16, 16);
    SetRotation(90);
  }
  int Height() const override { return kMaxSide + 16; }
  ~TallFrame() override = default;
};

TEST_F(Controller, AnUprightCopyThatCannotBeMadeLeavesTheFrameUnchanged) {
  MakeReady(32, 32);
  const size_t calls = fake_matting::ProcessCalls().size();
  std::shared_ptr<I420VideoFrame> f(new TallFrame, [](I420VideoFrame* p) { delete static_cast<TallFrame*>(p); });
  c_->ProcessI420VideoFrame(f);
  EXPECT_EQ(calls, fake_matting::ProcessCalls().size());
  // A frame that cannot be turned upright must not count as a size change: no initialisation is
  // posted and the controller stays ready for the next good frame.
  EXPECT_FALSE(c_->init_outstanding());
  EXPECT_EQ(SegmentationController::kReady, c_->state());
}

// ---- trampoline ----

TEST(QueueTasks, TrampolineReleasesTheRecordAndHonoursTheDiscardFlag) {
  vqhost_clear_injections();
  const int q = ruvo_mpq_create(0, 10, "tramp", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::vector<std::pair<uint64_t, bool>> seen;
  // Runs on the queue's thread and writes to seen without a lock. That holds because seen is read
  // only after vqhost_wait_idle has returned.
  auto task = [&](const uint64_t& v, void* d) { seen.emplace_back(v, IsDiscard(d)); };
  ASSERT_EQ(0, PostQueueTask(q, -1, -1, "a", task));
  vqhost_inject("ruvo_mpq_queue", -1, 1);
  EXPECT_EQ(-1, PostQueueTask(q, -1, -1, "refused", task));  // released at once
  // The exception has to end inside the trampoline, since it would otherwise leave the queue's
  // thread. The record must be released on this path too.
  ASSERT_EQ(0, PostQueueTask(q, -1, -1, "b", [](const uint64_t&, void*) { throw 1; }));
  ASSERT_EQ(0, vqhost_wait_idle(q, 10000));
  // Of the three posts only "a" adds an entry: the refused one does not run and "b" throws without
  // recording.
  ASSERT_EQ(1u, seen.size());
  EXPECT_GT(seen[0].first, 0u);
  EXPECT_FALSE(seen[0].second);
  // Called directly with the discard flag, the task returns and the record goes.
  auto* record = new QueueTaskFunction(task);
  void* argv[1] = {record};
  uint64_t v = 42;
  QueueTaskTrampoline(&v, reinterpret_cast<void*>(1), 1, argv);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(42u, seen[1].first);
  EXPECT_TRUE(seen[1].second);
  QueueTaskTrampoline(&v, nullptr, 0, nullptr);  // nothing to run
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
}

// ---- cost timer ----

TEST(CostTimerLine, Format) {
  // The name is padded to 40 characters and the number to 10, both on the left: 12.3457 takes 7
  // and gets 3 spaces. Numbers have six significant digits, so 1234567 becomes 1.23457e+06, which
  // is 11 characters and touches the unit. Longer text is not cut.
  struct Case {
    const char* name;
    float ms;
    const char* line;
  } cases[] = {
      {"SegmentationProcess", 12.3457f, "SegmentationProcess                      cost:  12.3457   ms\n"},
      {"SegmentatinInterval", 0.5f, "SegmentatinInterval                      cost:  0.5       ms\n"},
      {"", 1234567.0f, "                                         cost:  1.23457e+06ms\n"},
      {"ANameLongerThanFortyCharactersIsNotCutAtAll", 3.0f,
       "ANameLongerThanFortyCharactersIsNotCutAtAll cost:  3         ms\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.line, CostTimer::FormatLine(k.name, k.ms));
  CostTimer t;
  t.Restart("BackgroundSubstitution");
  testing::internal::CaptureStdout();
  const float ms = t.Elapsed();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(ms, 0.0f);
  // The name has 22 characters, so 18 spaces fill it up to 40; the space after the {18} belongs to
  // the text before "cost".
  EXPECT_TRUE(std::regex_match(out, std::regex("BackgroundSubstitution {18} cost:  [0-9.e+-]+ *ms\n"))) << out;
  // Elapsed prints to std::cout, which the whole process shares. Its flags must be back at their
  // defaults, or the left alignment would leak into later output.
  EXPECT_EQ(std::cout.flags(), std::ios::dec | std::ios::skipws);
}

}  // namespace
