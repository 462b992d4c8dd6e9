// Allocation failures at every point of building and running a frame: no
// exception leaves the entry points, a failed call leaves the frame able to
// build itself again, a frame whose worker could not be made or started says
// so and does the worker's part itself, and a thread wrapper made without
// some of its parts still stops only once its thread has ended. The global
// allocation functions of this test program can be told to fail once, at the
// n-th allocation from any thread (not in the sanitizer builds, whose
// allocators must stay in place).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame_test_util.h"
#include "matting/Matting.h"
#include "matting/MattingFrame.h"
#include "matting/os/ThreadWindows.h"
#include "matting/os/Win32Api.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_REPLACED_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQ_REPLACED_NEW 0
#endif
#endif
#ifndef VQ_REPLACED_NEW
#define VQ_REPLACED_NEW 1
#endif

namespace {
// Allocations left before the one that fails; negative: none fails.
std::atomic<long> g_failIn{-1};
}  // namespace

#if VQ_REPLACED_NEW
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_failIn.load(std::memory_order_relaxed) >= 0 && g_failIn.fetch_sub(1) == 0)
    throw std::bad_alloc();
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

using namespace matting_test;
using VelqoMatting::MattingFrame;
using VelqoRTCMP::ThreadWindows;

namespace {

struct Armed {
  explicit Armed(long n) { g_failIn.store(n); }
  ~Armed() { g_failIn.store(-1); }
  bool Fired() const { return g_failIn.load() < 0; }
};

MattingParams Params(int32_t model) {
  MattingParams p;
  p.model_width = p.model_height = model;
  p.enable_tracking = 1;
  p.enable_skin = 1;
  return p;
}

class FailingAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VQ_REPLACED_NEW) GTEST_SKIP() << "the sanitizers keep their own allocators";
    Picture pic;
    ASSERT_TRUE(LoadJpeg(VQ_TEST_PICTURE, &pic));
    frames_ = PanningFrames(pic, 3, 160, 120);
  }
  std::vector<uint8_t> Fresh(int32_t model, size_t frame) {
    MattingFrame* e = CreateMatting(model, model);
    std::vector<uint8_t> out(40 * 30);
    MaskPlane mask{out.data(), 40, 30};
    const MattingParams p = Params(model);
    EXPECT_EQ(ProcessMatting(e, &frames_[frame].desc, nullptr, &mask, &p), 0);
    DestroyMatting(e);
    return out;
  }
  std::vector<I420Frame> frames_;
};

TEST_F(FailingAllocTest, CreateNeverThrowsAndWhatItMakesWorks) {
  std::vector<uint8_t> out(40 * 30);
  MaskPlane mask{out.data(), 40, 30};
  const MattingParams p = Params(32);
  int made = 0, inlineOnly = 0;
  for (long n = 0;; ++n) {
    MattingFrame* e = nullptr;
    bool fired;
    {
      Armed armed(n);
      e = CreateMatting(32, 32);
      fired = armed.Fired();
    }
    if (e != nullptr) {
      ++made;
      inlineOnly += !e->WorkerRunning();
      // Whatever failed inside, the frame it returned runs.
      EXPECT_EQ(ProcessMatting(e, &frames_[0].desc, nullptr, &mask, &p), 0) << "n " << n;
      DestroyMatting(e);
    }
    if (!fired) break;  // no allocation failed: every point has been tried
  }
  EXPECT_GT(made, 0);
  // Some failure hit the worker's thread wrapper: that frame had no worker.
  EXPECT_GT(inlineOnly, 0);
}

TEST_F(FailingAllocTest, WorkerStartFailuresAreReported) {
  // Every allocation of CreateMatting fails in turn. A frame that comes out
  // without a worker has printed, last and without a line end, one of two
  // messages: the thread wrapper could not be made, or its thread could not
  // be started.
  const std::string noThread = "VelqoMatting::MattingFrame::StartMattingThread: No thread";
  const std::string notStarted = "VelqoMatting::MattingFrame::StartMattingThread: Could not start send thread";
  auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  int sawNoThread = 0, sawNotStarted = 0;
  for (long n = 0;; ++n) {
    testing::internal::CaptureStdout();
    MattingFrame* e = nullptr;
    bool fired;
    {
      Armed armed(n);
      e = CreateMatting(32, 32);
      fired = armed.Fired();
    }
    const std::string text = testing::internal::GetCapturedStdout();
    if (e != nullptr) {
      if (e->WorkerRunning()) {
        EXPECT_EQ(text.find("StartMattingThread"), std::string::npos) << "n " << n << ": " << text;
      } else {
        sawNoThread += endsWith(text, noThread) ? 1 : 0;
        sawNotStarted += endsWith(text, notStarted) ? 1 : 0;
        EXPECT_TRUE(endsWith(text, noThread) || endsWith(text, notStarted)) << "n " << n << ": " << text;
      }
      DestroyMatting(e);
    }
    if (!fired) break;
  }
  EXPECT_GT(sawNoThread, 0);
#ifdef _WIN32
  // The system's thread creation takes no memory through this program's
  // allocation functions, so only the wrapper can be made to fail here.
  EXPECT_EQ(sawNotStarted, 0);
#else
  // The platform layer's thread creation allocates through them.
  EXPECT_GT(sawNotStarted, 0);
#endif
}

TEST_F(FailingAllocTest, FailedCallLeavesTheFrameReinitialisable) {
  const std::vector<uint8_t> fresh = Fresh(48, 1);
  std::vector<uint8_t> out(40 * 30);
  MaskPlane mask{out.data(), 40, 30};
  int failed = 0;
  for (long n = 0;; n += 1 + n / 8) {  // every early point, then sparser
    MattingFrame* e = CreateMatting(32, 32);
    ASSERT_NE(e, nullptr);
    MattingParams p = Params(32);
    ASSERT_EQ(ProcessMatting(e, &frames_[0].desc, nullptr, &mask, &p), 0);
    p = Params(48);  // a new model size: the call builds everything again
    int32_t r;
    bool fired;
    {
      Armed armed(n);
      r = ProcessMatting(e, &frames_[1].desc, nullptr, &mask, &p);
      fired = armed.Fired();
    }
    if (r != 0) {
      ++failed;
      // The next call builds again and gives a fresh frame's matte.
      ASSERT_EQ(ProcessMatting(e, &frames_[1].desc, nullptr, &mask, &p), 0) << "n " << n;
      EXPECT_EQ(out, fresh) << "n " << n;
    }
    DestroyMatting(e);
    if (!fired) break;
  }
  EXPECT_GT(failed, 0);
}

// A thread whose run begins 20 ms late, as a busy machine may start it.
class LateThread : public ThreadWindows {
 public:
  LateThread() : ThreadWindows([] { return true; }, VelqoRTCMP::kNormalPriority, "late") {}
  void Run() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ThreadWindows::Run();
  }
};

TEST(FailingAllocThreadTest, StopReportsTheRunOverOnlyOnceTheThreadHasEnded) {
  if (!VQ_REPLACED_NEW) GTEST_SKIP() << "the sanitizers keep their own allocators";
  // Each allocation of making a thread wrapper fails in turn (the system
  // object of its start event among them). A wrapper that was made is
  // started and at once stopped: when Stop says that no run is in progress
  // the thread must really have ended, for the owner deletes the wrapper
  // right then. (Its passes never end the loop: only the stop does.)
  int stopped = 0;
  for (long n = 0;; ++n) {
    std::unique_ptr<ThreadWindows> t;
    bool fired;
    {
      Armed armed(n);
      try {
        t = std::make_unique<LateThread>();
      } catch (const std::bad_alloc&) {
      }
      fired = armed.Fired();
    }
    if (t != nullptr) {
      uint32_t id = 0;
      ASSERT_TRUE(t->Start(id)) << "n " << n;
      ASSERT_TRUE(t->Stop()) << "n " << n;
      ++stopped;
      const HANDLE handle = static_cast<HANDLE>(t->Handle());
      if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "n " << n << ": Stop returned before the thread had ended";
        WaitForSingleObject(handle, INFINITE);  // before the wrapper goes
      }
    }
    if (!fired) break;
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
