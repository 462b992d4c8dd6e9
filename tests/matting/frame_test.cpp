// The matting frame and its entry points with the compiled-in network, on
// real frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_test_util.h"
#include "matting/MaskOps.h"
#include "matting/Matting.h"
#include "matting/MattingFrame.h"
#include "matting/StageTimer.h"
#include "matting/os/ThreadWindows.h"
#include "matting/os/Win32Api.h"

using namespace matting_test;
using VelqoMatting::MattingFrame;

namespace {

// Checks the matting entry points and the engine behind them: refusal of bad input, the stages of
// a call, the timing marks, the dumps and the worker thread. Tests on real frames feed panning
// cuts of one photograph to ProcessMatting, often through RunFrame, and compare the matte with one
// rebuilt from the stage functions or one made by a second engine. An engine carries tracking
// state from call to call, so the order of frames matters and each engine must start from a known
// state. Its buffers are read right after the call they belong to, before another call can refill
// them.
Engine Create(int32_t w, int32_t h) { return Engine(CreateMatting(w, h)); }

// The model is square, and the same value goes to both sides, so switch bits passed in here reach
// the width and the height alike. Tests that need unequal sides overwrite model_height afterwards.
MattingParams Params(int32_t model, int32_t tracking, int32_t skin, int32_t reset = 0) {
  MattingParams p;
  p.model_width = p.model_height = model;
  p.enable_tracking = tracking;
  p.enable_skin = skin;
  p.reset_state = reset;
  return p;
}

// Runs one frame; the output buffer has canary bytes behind the matte.
struct Matte {
  // Neither 0 nor -1, the two results the tests look for, so a Matte that never saw a call cannot
  // pass for either.
  int32_t result = -2;
  std::vector<uint8_t> data;
  bool canaryIntact = true;
};

// The engine writes into a buffer 64 bytes longer than the matte, all preset to 0xA5. A write past
// outW x outH shows as a changed tail byte; a 4 x 3 matte, for example, owns bytes 0 to 11 and the
// canary is bytes 12 to 75. Only the matte's own bytes are returned. Both sizes must be
// non-negative, since they are multiplied as size_t.
Matte RunFrame(MattingFrame* engine, const ImageDesc& frame, const MattingParams& params, int32_t outW,
          int32_t outH) {
  constexpr size_t kCanary = 64;
  const size_t n = static_cast<size_t>(outW) * outH;
  std::vector<uint8_t> buf(n + kCanary, 0xA5);
  MaskPlane mask{buf.data(), outW, outH};
  Matte m;
  m.result = ProcessMatting(engine, &frame, nullptr, &mask, &params);
  for (size_t i = n; i < buf.size(); ++i) m.canaryIntact = m.canaryIntact && buf[i] == 0xA5;
  m.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  return m;
}

// The picture is decoded and cut once for the whole suite, and the tests share the frames. They
// must therefore leave the planes unchanged; a test that needs a faulty frame alters a copy of the
// descriptor.
class MattingFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    picture_ = new Picture;
    ASSERT_TRUE(LoadJpeg(VQ_TEST_PICTURE, picture_)) << "needs " << VQ_TEST_PICTURE;
    // Six frames, so valid indexes are 0 to 5. The window moves 2 pixels right and 1 down per
    // frame, which puts frame 5 at (10, 5) if the picture has that much room. The descriptors
    // point into each frame's own planes; the vector is moved here, not copied, so those pointers
    // stay valid.
    frames_ = new std::vector<I420Frame>(PanningFrames(*picture_, 6, 480, 320));
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete picture_;
    frames_ = nullptr;
    picture_ = nullptr;
  }
  const ImageDesc& F(size_t i) const { return (*frames_)[i].desc; }

  static Picture* picture_;
  static std::vector<I420Frame>* frames_;
};
Picture* MattingFrameTest::picture_ = nullptr;
std::vector<I420Frame>* MattingFrameTest::frames_ = nullptr;

TEST(MattingEntryTest, VersionIsTheQuotedConstantText) {
  const char* a = GetMattingVersion();
  const char* b = GetMattingVersion();
  // Compares the two addresses, not the text: both calls must return the same string.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "\"matting_release_2.0.1\"");
  // The quotes are part of the string: 21 characters of text plus 2 quotes make 23.
  EXPECT_EQ(std::strlen(a), 23u);
}

TEST(MattingEntryTest, DestroyNullDoesNothing) { DestroyMatting(nullptr); }

TEST(MattingEntryTest, CreateRefusesSizesTheNetworkCannotRun) {
  // 225, 100 and 8 are not multiples of 16, but 4112 is (257 x 16), so that row is about a side
  // that is too large. 0xF0000 alone leaves a side of 0 once the switch bits are removed, and
  // 0xF0000 | 225 leaves 225, so the size must be checked after the removal.
  const int32_t refused[][2] = {
      {0, 224},   {224, 0},        {-16, 224},     {224, -224},    {225, 224},
      {224, 100}, {8, 8},          {4112, 224},    {0xF0000, 224}, {0xF0000 | 225, 224},
      // Only some of the switch bits: the value itself is the side (too big).
      {0x10000 | 224, 224},
      // Switch bits with a negative value.
      {static_cast<int32_t>(0xFFFF00E0u), 224},
  };
  for (const auto& s : refused) EXPECT_EQ(CreateMatting(s[0], s[1]), nullptr) << s[0] << " x " << s[1];
}

TEST(MattingEntryTest, SwitchBitsSetDiagnosticsAndAreRemovedFromTheSize) {
  // The switch is bits 16 to 19 and 224 lies below them, so adding is the same as setting the
  // bits: 983264 in all. On the width they turn on timing, on the height the hex dumps, each
  // without the other.
  Engine timed = Create(224 + 0xF0000, 224);
  ASSERT_NE(timed, nullptr);
  EXPECT_TRUE(timed->timingLog);
  EXPECT_FALSE(timed->dumpHex);
  EXPECT_EQ(timed->modelWidth, 224);
  EXPECT_EQ(timed->modelHeight, 224);
  Engine dumped = Create(32, 32 + 0xF0000);
  ASSERT_NE(dumped, nullptr);
  EXPECT_FALSE(dumped->timingLog);
  EXPECT_TRUE(dumped->dumpHex);
  EXPECT_EQ(dumped->modelHeight, 32);
}

TEST(MattingEntryTest, FinestScaleFollowsTheModelSize) {
  // In these rows the smaller side goes with the scale: 64 gives 1, 160 gives 2, 176 and 224 give
  // 3. Area would not fit, since 176 x 176 has fewer pixels than 224 x 160 and still gets the
  // higher scale. The first two rows swap the sides to show that their order does not count.
  const struct {
    int32_t w, h, scale;
  } cases[] = {{224, 64, 1}, {64, 224, 1}, {224, 160, 2}, {160, 176, 2}, {224, 224, 3}, {176, 176, 3}};
  for (const auto& c : cases) {
    Engine e = Create(c.w, c.h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dis->getFinestScale(), c.scale) << c.w << " x " << c.h;
    EXPECT_TRUE(e->WorkerRunning());
  }
}

TEST(MattingEntryTest, WorkerIsTheAboveNormalMattingThread) {
  Engine e = Create(32, 32);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->WorkerRunning());
  // The engine holds its worker through a more general pointer, so the cast also checks that the
  // Windows-style thread class is in use; it yields null otherwise.
  const auto* worker = dynamic_cast<const VelqoRTCMP::ThreadWindows*>(e->thread.load());
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->Name(), "MattingThread");
  EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(worker->Handle())), THREAD_PRIORITY_ABOVE_NORMAL);
#ifdef __linux__
  // The system knows the thread by that name too (the thread names itself
  // once it runs, which may be just after the start returned).
  auto threadsNamed = [](const std::string& wanted) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == wanted ? 1 : 0;
    }
    return n;
  };
  // Bounds the wait: a thread that never takes its name fails the check below after ten seconds
  // instead of hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadsNamed("MattingThread") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(threadsNamed("MattingThread"), 1);
#endif
}

TEST_F(MattingFrameTest, RefusesBadRequestsAndKeepsWorking) {
  Engine e = Create(32, 32);
  ASSERT_NE(e, nullptr);
  const MattingParams good = Params(32, 1, 1);
  std::vector<uint8_t> out(64 * 64);
  MaskPlane mask{out.data(), 64, 64};
  // Each of these calls has one null pointer and is otherwise good, so the -1 can be put down to
  // that argument. The aux mask is null throughout and is not a reason to refuse.
  EXPECT_EQ(ProcessMatting(nullptr, &F(0), nullptr, &mask, &good), -1);
  EXPECT_EQ(ProcessMatting(e.get(), nullptr, nullptr, &mask, &good), -1);
  EXPECT_EQ(ProcessMatting(e.get(), &F(0), nullptr, nullptr, &good), -1);
  EXPECT_EQ(ProcessMatting(e.get(), &F(0), nullptr, &mask, nullptr), -1);

  struct Case {
    const char* what;
    int32_t maskW, maskH;
    bool nullMask;
    MattingParams params;
    int frameFault;  // 0 none, 1 null Y, 2 null U, 3 null V, 4 width 0, 5 height -1, 6 short stride
  };
  // Each row breaks one thing, so a refusal names its cause. The two skin rows sit on either side
  // of the 4 x 3 minimum: 3 x 3 is too narrow and 4 x 2 too low.
  const Case cases[] = {
      {"null mask data", 64, 64, true, good, 0},
      {"output width 0", 0, 64, false, good, 0},
      {"output height -3", 64, -3, false, good, 0},
      {"skin with 3 x 3 output", 3, 3, false, good, 0},
      {"skin with 4 x 2 output", 4, 2, false, good, 0},
      {"model 33", 64, 64, false, Params(33, 1, 0), 0},
      {"model 0", 64, 64, false, Params(0, 1, 0), 0},
      {"model -32", 64, 64, false, Params(-32, 1, 0), 0},
      {"model 8192", 64, 64, false, Params(8192, 1, 0), 0},
      {"null Y plane", 64, 64, false, good, 1},
      {"null U plane", 64, 64, false, good, 2},
      {"null V plane", 64, 64, false, good, 3},
      {"frame width 0", 64, 64, false, good, 4},
      {"frame height -1", 64, 64, false, good, 5},
      {"Y stride below the width", 64, 64, false, good, 6},
  };
  for (const Case& c : cases) {
    // A copy of the descriptor only: the faults change its pointers and sizes, while the shared
    // frame and its pixels stay as they were for the next row.
    ImageDesc frame = F(0);
    switch (c.frameFault) {
      case 1: frame.planes[0] = nullptr; break;
      case 2: frame.planes[1] = nullptr; break;
      case 3: frame.planes[2] = nullptr; break;
      case 4: frame.widths[0] = 0; break;
      case 5: frame.heights[0] = -1; break;
      // 478 for a 480-pixel row, so each row would run into the next.
      case 6: frame.strides[0] = frame.widths[0] - 2; break;
      default: break;
    }
    // Filled again for each row, so that an early write by a refused call shows in the first byte.
    // The buffer's 64 x 64 bytes cover every size in the table.
    std::fill(out.begin(), out.end(), 0x5A);
    MaskPlane m{c.nullMask ? nullptr : out.data(), c.maskW, c.maskH};
    EXPECT_EQ(ProcessMatting(e.get(), &frame, nullptr, &m, &c.params), -1) << c.what;
    EXPECT_EQ(out[0], 0x5A) << c.what << ": output written";
  }
  // Without skin refinement a 1 x 1 output is fine; with it 4 x 3 is the least.
  EXPECT_EQ(RunFrame(e.get(), F(0), Params(32, 1, 0), 1, 1).result, 0);
  const Matte small = RunFrame(e.get(), F(0), good, 4, 3);
  EXPECT_EQ(small.result, 0);
  EXPECT_TRUE(small.canaryIntact);
  // The refused model sizes 33, 0, -32 and 8192 must not have replaced the size the engine was
  // made with.
  EXPECT_EQ(e->modelWidth, 32);
}

TEST_F(MattingFrameTest, NullAuxAndAnyFormatCodeProcessTheFrameAsI420) {
  Engine a = Create(32, 32), b = Create(32, 32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const MattingParams p = Params(32, 1, 0);
  for (size_t i = 0; i < 3; ++i) {
    ImageDesc odd = F(i);
    // The planes still hold I420 data and only the code says gray, so equal output means the code
    // is not acted on.
    odd.format = kImageFormatGray;
    std::vector<uint8_t> auxData(16, 1);
    MaskPlane aux{auxData.data(), 4, 4};
    std::vector<uint8_t> outA(48 * 40), outB(48 * 40);
    MaskPlane ma{outA.data(), 48, 40}, mb{outB.data(), 48, 40};
    // Both engines see the same three frames with tracking on, so a difference in one frame would
    // also carry into the tracked state behind the later ones.
    ASSERT_EQ(ProcessMatting(a.get(), &F(i), nullptr, &ma, &p), 0);
    ASSERT_EQ(ProcessMatting(b.get(), &odd, &aux, &mb, &p), 0);
    EXPECT_EQ(outA, outB) << "frame " << i;
  }
}

TEST_F(MattingFrameTest, EndToEndFirstFrameIsTheNetworkMatteThenFusedWithTheTracked) {
  // Output at the working size: the matte is copied, so every stage can be
  // checked against the frame's own buffers.
  Engine tracked = Create(224, 224), plain = Create(224, 224);
  ASSERT_NE(tracked, nullptr);
  ASSERT_NE(plain, nullptr);
  const Matte t0 = RunFrame(tracked.get(), F(0), Params(224, 1, 0), 224, 224);
  const Matte p0 = RunFrame(plain.get(), F(0), Params(224, 0, 0), 224, 224);
  ASSERT_EQ(t0.result, 0);
  ASSERT_EQ(p0.result, 0);
  EXPECT_TRUE(t0.canaryIntact);
  // No fusion on the first tracked frame: the network's matte as it is.
  EXPECT_EQ(t0.data, p0.data);
  EXPECT_EQ(0, std::memcmp(t0.data.data(), tracked->netMask.p, t0.data.size()));
  // A person fills part of the picture: the matte is neither empty nor full.
  size_t fg = 0;
  for (uint8_t v : t0.data) fg += v >= 128;
  // Of 50176 pixels, more than 1003 and fewer than 49172 must be foreground, roughly 2 to 98
  // percent. Without this, an all-black or all-white matte would satisfy the equality checks
  // above.
  EXPECT_GT(fg, t0.data.size() / 50);
  EXPECT_LT(fg, t0.data.size() * 49 / 50);

  for (size_t i = 1; i < 4; ++i) {
    const Matte t = RunFrame(tracked.get(), F(i), Params(224, 1, 0), 224, 224);
    const Matte p = RunFrame(plain.get(), F(i), Params(224, 0, 0), 224, 224);
    ASSERT_EQ(t.result, 0);
    ASSERT_EQ(p.result, 0);
    // These are the engine's live buffers, holding what the call just made left behind; the next
    // RunFrame on this engine replaces them.
    MattingFrame& f = *tracked;
    const size_t n = 224 * 224;
    // Tracked values landed on most of the frame (a small pan).
    size_t landed = 0;
    for (size_t k = 0; k < n; ++k) landed += f.valid.p[k];
    // More than 25088 of the 50176 pixels. If few values landed, the fusion checked below would
    // hardly be exercised.
    EXPECT_GT(landed, n / 2) << "frame " << i;
    // The kept matte is the fusion of the network's matte with the tracked
    // one, and the output its smoothed and stretched form.
    std::vector<uint8_t> fused(n), smooth(n), expected(n);
    std::vector<int16_t> ring(3 * 224);
    VelqoMatting::FuseMask(f.netMask.p, f.tracked.p, f.valid.p, f.weights.p, fused.data(), 224, 224);
    // prevFused is compared before smoothing and stretching are applied. Those two shape only the
    // output; feeding their result back would make them pile up from frame to frame.
    EXPECT_EQ(0, std::memcmp(fused.data(), f.prevFused.p, n)) << "frame " << i;
    VelqoMatting::SmoothMask(fused.data(), smooth.data(), ring.data(), 224, 224);
    VelqoMatting::StretchMask(smooth.data(), expected.data(), 0.2f, 0.8f, 224, 224);
    EXPECT_EQ(t.data, expected) << "frame " << i;
    // Guards against a fusion that changes nothing, which the comparison with the rebuilt matte
    // could not reveal.
    EXPECT_NE(t.data, p.data) << "frame " << i;
    // Without tracking, the output is the network's matte.
    EXPECT_EQ(0, std::memcmp(p.data.data(), plain->netMask.p, n)) << "frame " << i;
  }
}

TEST_F(MattingFrameTest, MatteOfTheRequestedSizeIsScaled) {
  Engine e = Create(64, 64);
  ASSERT_NE(e, nullptr);
  const Matte m = RunFrame(e.get(), F(0), Params(64, 1, 0), 480, 320);
  ASSERT_EQ(m.result, 0);
  EXPECT_TRUE(m.canaryIntact);
  std::vector<uint8_t> expected(480 * 320);
  // After the call workMask still holds the matte at 64 x 64, so scaling it here must give the
  // output byte for byte. This is the engine's first frame, so no fusion is involved.
  ASSERT_EQ(ImageScalePlane(e->workMask.p, 64, 64, 64, expected.data(), 480, 480, 320, kScaleBilinear), 0);
  EXPECT_EQ(m.data, expected);
}

TEST_F(MattingFrameTest, SkinBranchRefinesCutsAndBlurs) {
  Engine e = Create(64, 64);
  ASSERT_NE(e, nullptr);
  const Matte m = RunFrame(e.get(), F(0), Params(64, 0, 1), 64, 64);
  ASSERT_EQ(m.result, 0);
  MattingFrame& f = *e;
  const size_t n = 64 * 64;
  // The skin map is that of the frame's chroma at the working size.
  std::vector<uint8_t> skin(n), ring(3 * 64);
  // uvWork holds two chroma planes of 64 x 64 back to back, so the second starts n = 4096 bytes
  // in.
  VelqoMatting::DetectSkin(f.uvWork.p, f.uvWork.p + n, skin.data(), ring.data(), 64, 64, 64);
  EXPECT_EQ(0, std::memcmp(skin.data(), f.skinMap.p, n));
  // The matte is the network's, refined on skin and median-filtered...
  std::vector<uint8_t> refined(f.netMask.p, f.netMask.p + n), work(78 * 64);
  VelqoMatting::RefineSkinMask(refined.data(), skin.data(), work.data(), 64, 64, 9);
  // workMask is the matte before the cut and the blur. Those two steps are applied to the output
  // alone, so the checks have to follow this order.
  EXPECT_EQ(0, std::memcmp(refined.data(), f.workMask.p, n));
  // ...then cut at 191 and blurred in the output.
  std::vector<int16_t> blurRing(5 * 64);
  VelqoMatting::ZeroBelow(refined.data(), 191, static_cast<int32_t>(n));
  // Source and destination are the same buffer. The blur must come after the cut, as it softens
  // the edges the cut leaves. The output has the working size, so no scaling comes between.
  VelqoMatting::GaussianBlur5x5(refined.data(), refined.data(), blurRing.data(), 64, 64);
  EXPECT_EQ(m.data, refined);
}

TEST_F(MattingFrameTest, ResetAndTrackingOffRestartTracking) {
  // The network at the size it was trained at, so that its matte shows the
  // person and fusing it with the tracked one shows in the output.
  Engine e = Create(224, 224), plain = Create(224, 224);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(plain, nullptr);
  // Runs the same frame on both engines and compares the mattes. The second engine never tracks,
  // so equal mattes mean that the first did not fuse. The calls below depend on each other: each
  // finds the tracking state the one before it left, so they cannot be reordered.
  auto runBoth = [&](size_t i, int32_t tracking, int32_t reset) {
    const Matte a = RunFrame(e.get(), F(i), Params(224, tracking, 0, reset), 64, 64);
    const Matte b = RunFrame(plain.get(), F(i), Params(224, 0, 0), 64, 64);
    EXPECT_EQ(a.result, 0);
    return a.data == b.data;  // true: not fused
  };
  EXPECT_TRUE(runBoth(0, 1, 0));   // first frame
  EXPECT_FALSE(runBoth(1, 1, 0));  // fused
  EXPECT_TRUE(runBoth(2, 1, 1));   // reset: seeds again
  EXPECT_FALSE(runBoth(3, 1, 0));
  EXPECT_TRUE(runBoth(4, 0, 0));   // tracking off: never fused
  EXPECT_FALSE(runBoth(5, 1, 0));  // on again: tracks from the last tracked frame
}

TEST_F(MattingFrameTest, ChangedModelSizeBuildsAgain) {
  Engine e = Create(64, 64), other = Create(32, 48);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(other, nullptr);
  // Two tracked calls first, so that there is a previous frame and a fused matte that the size
  // change has to drop.
  ASSERT_EQ(RunFrame(e.get(), F(0), Params(64, 1, 0), 40, 40).result, 0);
  ASSERT_EQ(RunFrame(e.get(), F(1), Params(64, 1, 0), 40, 40).result, 0);
  const void* oldDis = e->dis.get();
  MattingParams p = Params(32, 1, 0);
  p.model_height = 48;
  const Matte changed = RunFrame(e.get(), F(2), p, 40, 40);
  ASSERT_EQ(changed.result, 0);
  EXPECT_EQ(e->modelWidth, 32);
  EXPECT_EQ(e->modelHeight, 48);
  EXPECT_EQ(e->workHeight, 48);
  EXPECT_NE(e->dis.get(), oldDis);
  EXPECT_TRUE(e->WorkerRunning());
  // Tracking restarted: the same as a fresh frame of that size.
  const Matte fresh = RunFrame(other.get(), F(2), p, 40, 40);
  EXPECT_EQ(changed.data, fresh.data);
}

TEST_F(MattingFrameTest, DiagnosticsBitsBuildAgainOnEveryCallAndPrintTheStages) {
  Engine e = Create(32 + 0xF0000, 32), plain = Create(32, 32);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(plain, nullptr);
  // Both sides carry the bits here, as Params sets a square model. They must be passed on each
  // call, since the bits in the request are what makes the engine build again.
  MattingParams p = Params(32 + 0xF0000, 1, 1);
  for (size_t i = 0; i < 3; ++i) {
    testing::internal::CaptureStdout();
    const Matte a = RunFrame(e.get(), F(i), p, 32, 32);
    // The capture ends before the second engine runs, so the text belongs to the timed call alone.
    const std::string text = testing::internal::GetCapturedStdout();
    const Matte b = RunFrame(plain.get(), F(i), Params(32, 0, 1), 32, 32);
    ASSERT_EQ(a.result, 0);
    // The first engine has tracking on and the second has it off. They agree only because each
    // build drops the previous frame, so the tracked call is always a first one.
    EXPECT_EQ(a.data, b.data) << "frame " << i << ": tracking restarts on every call";
    // Init's own mark, then the call's line, which starts with Init's marks.
    const size_t initMark = text.find("init end ");
    const size_t line = text.find("\ninit start 0.000000,init end ");
    ASSERT_NE(initMark, std::string::npos) << text;
    ASSERT_NE(line, std::string::npos) << text;
    // The call's line has an "init end " of its own, 21 characters after its start. A first match
    // before the line therefore proves that Init printed its mark separately as well.
    EXPECT_LT(initMark, line);
    for (const char* stage : {"pre resize ", "infer prepare ", "inference ", "skin mediablur ",
                              "mask scaleout ", "mask gf5x5 ", "totaltime "})
      EXPECT_NE(text.find(stage), std::string::npos) << stage;
    EXPECT_EQ(text.find("opt fusion"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST_F(MattingFrameTest, TimedCallAtThePlainSizeListsEveryStageInOrder) {
  // Made with the timing bits, then driven at the plain size: no call builds
  // again, so tracking fuses from the second call on and the list holds the
  // call's own marks only.
  const std::vector<std::string> before = {"\nprocess start", "pre resize", "infer prepare", "inference"};
  const std::vector<std::string> fused = {"opt fusion", "opt gaussianf", "opt threshout"};
  const std::vector<std::string> after = {"mask scaleout", "mask gf5x5", "totaltime"};
  const struct {
    int32_t tracking, skin;
  } cases[] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tracking " << c.tracking << ", skin " << c.skin);
    // A new engine for each case, so that frame 0 is again a first frame without fusion.
    Engine e = Create(32 + 0xF0000, 32);
    ASSERT_NE(e, nullptr);
    for (size_t frame = 0; frame < 3; ++frame) {
      std::vector<std::string> want = before;
      // With tracking and skin both on, frame 0 has 4 + 1 + 3 = 8 marks and frames 1 and 2 have
      // 11. With both off there are 7 on every frame.
      if (c.tracking && frame > 0) want.insert(want.end(), fused.begin(), fused.end());
      if (c.skin) want.push_back("skin mediablur");
      want.insert(want.end(), after.begin(), after.end());

      testing::internal::CaptureStdout();
      const Matte m = RunFrame(e.get(), F(frame), Params(32, c.tracking, c.skin), 32, 32);
      const std::string text = testing::internal::GetCapturedStdout();
      ASSERT_EQ(m.result, 0);
      // The list is shared by the whole process, so it has to be read before another timed call
      // changes it.
      const auto list = VelqoMatting::StageTimeListSnapshot();
      std::vector<std::string> names;
      for (const auto& mark : list) names.push_back(mark.begin()->first);
      EXPECT_EQ(names, want) << "frame " << frame;
      // Times count from the first mark, which therefore reads exactly zero.
      EXPECT_EQ(list.front().begin()->second, 0.0);
      // What the call printed is that list, on a line of its own.
      EXPECT_EQ(text, VelqoMatting::FormatStageList()) << "frame " << frame;
    }
  }
}

TEST_F(MattingFrameTest, HexDumpsWithTheSwitchBitsOfTheHeight) {
  Engine e = Create(16, 16 + 0xF0000);
  ASSERT_NE(e, nullptr);
  MattingParams p = Params(16, 0, 0);
  p.model_height = 16 + 0xF0000;
  testing::internal::CaptureStdout();
  const Matte m = RunFrame(e.get(), F(0), p, 16, 16);
  const std::string text = testing::internal::GetCapturedStdout();
  ASSERT_EQ(m.result, 0);
  // 256 is the whole 16 x 16 matte. It is formatted from the engine's own buffer after the call.
  const std::string mask = VelqoMatting::FormatHexDump("\noutput_musk1:\n", e->netMask.p, 256);
  EXPECT_NE(text.find(mask), std::string::npos);
  const size_t gray = text.find("\ncur gray :\n");
  ASSERT_NE(gray, std::string::npos);
  // If the mask dump were absent, find would return npos, the largest value, and this would hold;
  // the check above catches that case.
  EXPECT_LT(gray, text.find(mask));
}

TEST_F(MattingFrameTest, TimingOffMakesNoMarks) {
  // Leaves one known mark in the shared list, in place of what earlier tests put there. The
  // untimed calls must neither add to the list nor clear it, so exactly this mark has to be left
  // at the end.
  VelqoMatting::StageTimer("\nprobe", false, true);
  Engine e = Create(32, 32);
  ASSERT_NE(e, nullptr);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(RunFrame(e.get(), F(i), Params(32, 1, 1), 32, 32).result, 0);
  const auto list = VelqoMatting::StageTimeListSnapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].begin()->first, "\nprobe");
}

TEST_F(MattingFrameTest, WithoutWorkerTheCallerDoesTheJob) {
  Engine threaded = Create(64, 64), alone = Create(64, 64);
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(alone, nullptr);
  // Stopped before the first frame, so that both engines start with the same empty tracking state
  // and differ only in which thread does the work.
  ASSERT_EQ(alone->StopMattingThread(), 0);
  EXPECT_FALSE(alone->WorkerRunning());
  for (size_t i = 0; i < 5; ++i) {
    const MattingParams p = Params(64, 1, i % 2);
    const Matte a = RunFrame(threaded.get(), F(i), p, 50, 30);
    const Matte b = RunFrame(alone.get(), F(i), p, 50, 30);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(a.data, b.data) << "frame " << i;
  }
  // One inline job for each of the five calls, which also shows that no call brought the worker
  // back.
  EXPECT_EQ(alone->handOffs.inline_.load(), 5u);
}

}  // namespace
