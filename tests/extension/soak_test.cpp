// Soak: thousands of frames through the real extension with random sizes,
// rotations, parameters and backgrounds. Every call returns, every picture
// request is answered, frames are segmented, and memory stays flat.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;
using VelqoRTC::I420VideoFrame;

// One seeded generator drives a stream of frames through a controller made by the module callback,
// while sizes, parameters and backgrounds change on different periods and so meet in many
// combinations. Resident memory is read after a fifth of the frames and again once the picture
// queue is idle, and the growth between the two is limited. A failed reading counts as 0. The
// controller is destroyed only after the queue has drained.
long ResidentKb() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc;
  return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? (long)(pmc.WorkingSetSize / 1024) : 0;
#else
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

TEST(Soak, RandomFramesParametersAndBackgrounds) {
  const char* env = getenv("VQ_SOAK_FRAMES");
  const int total = env ? atoi(env) : 3000;
  vqhost_log_echo(0);
  SegmentationController* c = nullptr;
  ModuleEvent e{0, &c};
  ASSERT_EQ(0, ModuleCallback(nullptr, &e));
  std::mt19937 rng(1234);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* pictures[] = {"/usr/share/doc/opencv-doc/examples/data/building.jpg",
                            "/usr/share/doc/opencv-doc/examples/data/home.jpg",
                            "/usr/share/doc/opencv-doc/examples/data/smarties.png", "/nonexistent/picture.png"};
  std::atomic<int> answered{0};
  int requested = 0, segmented = 0, eligible = 0;
  bool settle = false, accepted = true;
  int w = 64, h = 48, rotation = 0;
  long rss_warm = 0;
  MaskBuffer m;
  for (int i = 0; i < total; ++i) {
    if (i % 97 == 0) {  // new size and rotation
      w = pick(2, 360);
      h = pick(2, 360);
      const int rotations[] = {0, 90, 180, 270, 45};
      rotation = rotations[pick(0, 4)];
    }
    if (i % 151 == 0) {
      SegmentationParams p = {};
      p.model_width = 16 * pick(1, 4);
      p.model_height = 16 * pick(1, 4);
      p.reset_state = pick(0, 3) == 0;
      p.option_a = pick(0, 3) != 0;
      p.option_b = pick(0, 1);
      if (pick(0, 5) == 0) p.model_width = pick(-5, 40);  // mostly refused by the engine
      // A size the engine refuses leaves frames unsegmented until the next
      // record; only the frames under an accepted size count below.
      accepted = p.model_width > 0 && p.model_width % 16 == 0;
      c->SetParams(p);
      settle = true;
    }
    if (i % 53 == 0) {
      if (pick(0, 2) == 0) {
        c->SetColor(pick(0, 255), pick(0, 255), pick(0, 255));
      } else {
        ++requested;
        c->SetBackgroundImg(pictures[pick(0, 3)], [&](int) { ++answered; });
      }
    }
    if (i % 211 == 0) c->DisableBackground();
    std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
    const int cw = (w + 1) / 2;
    ASSERT_EQ(0, f->CreatePlanes(w, h, w + pick(0, 40), cw + pick(0, 9), cw + pick(0, 9)));
    for (int p = 0; p < 3; ++p) {
      const int rows = p ? (h + 1) / 2 : h;
      uint8_t* d = f->PlaneData(p);
      const uint8_t base = (uint8_t)pick(0, 255);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < f->PlaneStride(p); ++x) d[(size_t)y * f->PlaneStride(p) + x] = (uint8_t)(base + x + y * 3);
    }
    f->SetRotation(rotation);
    f->SetTimestamp(i + 1);
    c->ProcessI420VideoFrame(f);
    c->SubstituteBackground(f);
    c->GetMask(&m);
    segmented += m.timestamp == i + 1;
    eligible += accepted;
    // After a new record, let the queue (pictures being decoded, an
    // initialisation posted for a new frame size) catch up, as frames at a
    // camera's pace would; the record's model size itself is built by the
    // next frame.
    if (settle) {
      ASSERT_EQ(0, vqhost_wait_idle(c->read_img_queue(), 60000));
      settle = false;
    }
    if (i == total / 5) rss_warm = ResidentKb();
  }
  free(m.data);
  ASSERT_EQ(0, vqhost_wait_idle(c->read_img_queue(), 60000));
  EXPECT_EQ(requested, answered.load());
  EXPECT_GT(segmented, eligible / 2);
  const long rss_end = ResidentKb();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_end - rss_warm, 24 * 1024) << "resident memory grew from " << rss_warm << " kB to " << rss_end << " kB";
#endif
  printf("soak: %d frames, %d under a model size the engine accepts, %d segmented, %d pictures requested, "
         "resident %ld kB -> %ld kB\n",
         total, eligible, segmented, requested, rss_warm, rss_end);
  ModuleEvent d{1, c};
  EXPECT_EQ(0, ModuleCallback(nullptr, &d));
}

}  // namespace
