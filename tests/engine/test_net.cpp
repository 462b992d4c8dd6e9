/*
 * Builds Nets from a tiny in-memory model, runs them on small pictures and compares the matte with
 * values computed in the test. The sum layer adds the three bytes of a pixel, scaled by weight "k"
 * (2.0), into blob "x", which the mask layer writes out as bytes. Tests edit a SmallModel before
 * buildNet reads its tables; the first accepted inferMask then prepares the layers and fixes the
 * picture size. The call counters of the test layers and the hidden processor features are global,
 * so tests that depend on them set them first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/CpuInfo.h"
#include "Net.h"
#include "test_support.h"

using testnet::SmallModel;

namespace {

class NetTest : public ::testing::Test {
 protected:
  // buildNet refuses a layer type that is not registered, so the test types must be known before a
  // test builds its Net.
  void SetUp() override { testnet::registerTestLayers(); }
  // Three interleaved bytes per pixel, each in 0..49; seed 1 starts 1, 14, 27. Neighbouring bytes
  // step by 13 modulo 50, so a pixel sums to at most 23 + 36 + 49 = 108.
  static std::vector<uint8_t> pixels(int w, int h, uint8_t seed) {
    std::vector<uint8_t> px(3 * w * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 13 + seed) % 50);
    return px;
  }
  // Repeats the sum layer's arithmetic for pixel i: 1, 14, 27 gives 42 * 2 = 84. For pictures from
  // pixels() the result stays at or below 216, so the clamp to 255 does not act and the byte
  // equals the float exactly.
  static uint8_t expected(const std::vector<uint8_t>& px, int i) {
    const float s = (float(px[3 * i]) + float(px[3 * i + 1]) + float(px[3 * i + 2])) * 2.0f;
    return static_cast<uint8_t>(std::min(255.f, s));
  }
};

}  // namespace

TEST_F(NetTest, BuildsFromAnInjectedModelWithTheZeroBias) {
  SmallModel m;
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->layers.size(), 2u);
  EXPECT_EQ(net->weights.size(), 2u);  // "k" and the shared zero bias
  Tensor& zero = net->weights[kZeroBiasName];
  EXPECT_EQ(zero.c, kZeroBiasLength);
  ASSERT_NE(zero.floatData, nullptr);
  for (int i = 0; i < kZeroBiasLength; ++i) ASSERT_EQ(zero.floatData[i], 0.f);
  EXPECT_EQ(net->inputNames, std::vector<std::string>{"input"});
  EXPECT_EQ(net->outputNames, std::vector<std::string>{"mask"});
  // The weight borrows the table's half values until prepare converts them.
  EXPECT_EQ(net->weights["k"].halfData, m.kValue);
  // The Net points straight at the model's half values instead of owning a copy, so those values
  // must outlive it and must not be freed with it.
  EXPECT_TRUE(net->weights["k"].halfExternal);
  EXPECT_EQ(net->weights["k"].floatData, nullptr);
  EXPECT_EQ(destroyNet(net), 0);
}

TEST_F(NetTest, InferMaskWritesTheMatteAndReadsNewBuffersOnEachCall) {
  SmallModel m;
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  const int w = 32, h = 16;
  auto px1 = pixels(w, h, 1);
  // The 16 extra bytes are a guard: they must still hold 0xCD after the call, which shows that the
  // writer stops at w * h.
  std::vector<uint8_t> mask1(w * h + 16, 0xCD);
  ASSERT_EQ(net->inferMask(px1.data(), mask1.data(), w, h), 0);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(mask1[i], expected(px1, i)) << i;
  for (int i = w * h; i < w * h + 16; ++i) ASSERT_EQ(mask1[i], 0xCD);
  EXPECT_EQ(net->weights["k"].floatData[0], 2.0f);
  EXPECT_EQ(net->weights["k"].halfData, m.kValue);  // compiled-in data stays borrowed

  auto px2 = pixels(w, h, 7);
  std::vector<uint8_t> mask2(w * h, 0);
  // The second call gets other buffers. An unchanged mask1 shows that the Net did not keep the
  // output pointer of the first call.
  const auto before = mask1;
  ASSERT_EQ(net->inferMask(px2.data(), mask2.data(), w, h), 0);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(mask2[i], expected(px2, i)) << i;
  EXPECT_EQ(mask1, before);
  destroyNet(net);
}

TEST_F(NetTest, InferMaskRefusesBadInputAndLeavesTheMaskUntouched) {
  SmallModel m;
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  // Sized for the widest case, 4112 x 16, so the buffers match the dimensions passed even there.
  // 4112 is 257 * 16, so that case is refused for its size and not for being off a multiple of 16.
  std::vector<uint8_t> px(3 * 4112 * 16, 1);
  std::vector<uint8_t> mask(4112 * 16, 0x5A);
  const struct {
    bool nullPixels, nullMask;
    int w, h;
  } cases[] = {{true, false, 16, 16}, {false, true, 16, 16}, {false, false, 0, 16},   {false, false, 16, 0},
               {false, false, -16, 16}, {false, false, 17, 16}, {false, false, 16, 8}, {false, false, 4112, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(net->inferMask(c.nullPixels ? nullptr : px.data(), c.nullMask ? nullptr : mask.data(), c.w, c.h), -1)
        << c.w << "x" << c.h;
  }
  for (uint8_t b : mask) ASSERT_EQ(b, 0x5A);
  // A refused call must return before preparation; otherwise a bad size could be bound and the
  // good call below would fail.
  EXPECT_FALSE(net->prepared);
  // The first good call binds the size; another size is refused afterwards.
  ASSERT_EQ(net->inferMask(px.data(), mask.data(), 16, 16), 0);
  // The good call has written the matte, so the pattern is restored before checking that the next
  // refusals write nothing.
  std::fill(mask.begin(), mask.end(), 0x5A);
  // 32 x 16 is accepted as a first size in the test above, so the refusal here comes from the size
  // already bound. Each call changes one dimension only.
  EXPECT_EQ(net->inferMask(px.data(), mask.data(), 32, 16), -1);
  EXPECT_EQ(net->inferMask(px.data(), mask.data(), 16, 32), -1);
  for (uint8_t b : mask) ASSERT_EQ(b, 0x5A);
  destroyNet(net);
}

TEST_F(NetTest, PrepareRunsOnceAndAFailingLayerIsReportedWithTheMaskUntouched) {
  SmallModel m;
  m.layers.insert(m.layers.begin() + 1, testnet::record("y", "TestFail", {"x", "y"}));
  // names[1] is a layer's first input. Pointing the mask layer at "y" puts the failing layer in
  // its path: x -> y -> mask.
  m.layers.back().names[1] = "y";
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  testnet::g_prepareCalls = 0;
  auto px = pixels(16, 16, 3);
  std::vector<uint8_t> mask(256, 0x77);
  EXPECT_EQ(net->inferMask(px.data(), mask.data(), 16, 16), -1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mask[i], 0x77) << "the mask writer ran after a failure";
  // The layers after the failing one still ran: the failing layer copied
  // the sum into y.
  const Tensor& y = net->blobs["y"];
  ASSERT_NE(y.floatData, nullptr);
  // Exact comparison is valid because the sums are small whole numbers that expected() does not
  // clamp.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(y.floatData[i], float(expected(px, i))) << i;
  // Three layers but a count of 2: the sum and the mask layer count their preparation, the failing
  // layer does not. The same count after two more requests below shows that preparation is not
  // repeated.
  EXPECT_EQ(testnet::g_prepareCalls, 2);
  // A layer failing while it runs does not make the preparation a failure, so prepare() still
  // reports success.
  EXPECT_TRUE(net->prepare());
  EXPECT_EQ(net->inferMask(px.data(), mask.data(), 16, 16), -1);
  EXPECT_EQ(testnet::g_prepareCalls, 2);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mask[i], 0x77);
  destroyNet(net);
}

TEST_F(NetTest, ANetWhosePreparationFailedStaysRefused) {
  SmallModel m;
  // No layer reads "z", so the refusal cannot come from a missing input; one failed preparation is
  // enough to block the whole Net.
  m.layers.insert(m.layers.begin() + 1, testnet::record("z", "TestFailPrepare", {"x", "z"}));
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  testnet::g_refusedForwards = 0;
  auto px = pixels(16, 16, 3);
  std::vector<uint8_t> mask(256, 0x33);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(net->inferMask(px.data(), mask.data(), 16, 16), -1) << call;
    EXPECT_FALSE(net->prepare()) << call;
  }
  // The flag says that preparation was attempted, not that it succeeded; the outcome is in what
  // prepare() returns, which stays false on repeated calls.
  EXPECT_TRUE(net->prepared);
  EXPECT_EQ(testnet::g_refusedForwards, 0) << "a layer ran in a Net that never prepared";
  // Not even the sum layer, which comes before the failing one, has received storage for its
  // output.
  EXPECT_EQ(net->blobs["x"].floatData, nullptr);
  for (uint8_t b : mask) ASSERT_EQ(b, 0x33);
  destroyNet(net);
}

// Every layer is prepared, also those after one whose preparation failed,
// and the work estimates of all of them are summed.
TEST_F(NetTest, PrepareGoesOnPastAFailingLayerAndSumsTheFlopsOfEveryLayer) {
  SmallModel m;
  m.layers.insert(m.layers.begin() + 1, testnet::record("z", "TestFailPrepare", {"x", "z"}));
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->layers.size(), 3u);
  // Different magnitudes make a missing term visible: the full sum is 70503, without the failing
  // layer it would be 70003, and stopping at that layer would lose the 70000.
  const int64_t flops[3] = {3, 500, 70000};
  for (size_t i = 0; i < 3; ++i) net->layers[i]->flops = flops[i];
  testnet::g_prepareCalls = 0;
  EXPECT_FALSE(net->prepare());
  // The sum and the mask layer both counted their preparation; the mask
  // layer comes after the failing one.
  EXPECT_EQ(testnet::g_prepareCalls, 2);
  EXPECT_EQ(net->flops, 3 + 500 + 70000);
  destroyNet(net);
}

TEST_F(NetTest, RunPrintsNothingWithTheDiagnosticsOff) {
  SmallModel m;
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  auto px = pixels(16, 16, 3);
  std::vector<uint8_t> mask(256);
  ::testing::internal::CaptureStdout();
  // The first call includes preparation and the second only runs the layers; both must be silent.
  // The start-up lines were printed by buildNet, before the capture began.
  net->inferMask(px.data(), mask.data(), 16, 16);
  net->inferMask(px.data(), mask.data(), 16, 16);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  destroyNet(net);
}

TEST_F(NetTest, DiagnosticSwitchesPrintRangesAndDumps) {
  SmallModel m;
  Net* net = buildNet(0, m.tables());
  ASSERT_NE(net, nullptr);
  net->printMinMax = true;
  net->dumpOutputs = true;
  net->dumpLayerNames = {"x"};
  // Every byte is 1, so each value of "x" is (1 + 1 + 1) * 2 = 6, which is both the minimum and
  // the maximum.
  std::vector<uint8_t> px(3 * 256, 1);
  std::vector<uint8_t> mask(256);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(net->inferMask(px.data(), mask.data(), 16, 16), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("x:TestSum_ min max:6.000000, 6.000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x:TestSum_ output0(n:1, c:1, h:16, w:16):\n6.000000,"), std::string::npos) << out;
  destroyNet(net);
}

TEST_F(NetTest, StartupLinesFollowTheProcessorFeatures) {
  SmallModel m;
  // A null text means that the expected lines depend on the processor and are put together below.
  // Hiding AVX must report F16C as absent too, whatever the processor has, so that text is fixed.
  const struct {
    uint32_t hidden;
    const char* text;
  } cases[] = {
      {0, nullptr},
      {kCpuFeatureAvx, "create net start!\nNot support AVX!\nNot support F16C!\n"},
      {kCpuFeatureF16c, nullptr},
  };
  for (const auto& c : cases) {
    // Must come before buildNet, which prints the lines, and before the cpuHas calls below, which
    // have to see the same hidden features.
    setCpuFeaturesHiddenForTesting(c.hidden);
    ::testing::internal::CaptureStdout();
    Net* net = buildNet(0, m.tables());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(net, nullptr);
    std::string want = c.text ? c.text : "";
    if (!c.text) {
      want = "create net start!\n";
      want += cpuHasAvx() ? "Support AVX!\n" : "Not support AVX!\n";
      want += cpuHasF16c() ? "Support F16C!\n" : "Not support F16C!\n";
    }
    EXPECT_EQ(out, want);
    destroyNet(net);
  }
  setCpuFeaturesHiddenForTesting(0);
}

// Each case spoils one thing in a fresh SmallModel, and buildNet must return null. In a layer
// record names[1] is the first input, names[2] the output and names[9] the first weight, so
// filling names[11] while names[10] is empty makes the gap.
TEST_F(NetTest, BuildRefusesMalformedModels) {
  struct Case {
    const char* what;
    void (*spoil)(SmallModel&);
  };
  const Case cases[] = {
      {"weight data type 2", [](SmallModel& m) { m.weights[0].dataType = 2; }},
      {"weight without values", [](SmallModel& m) { m.weights[0].data = nullptr; }},
      {"weight of zero size", [](SmallModel& m) { m.weights[0].dims[2] = 0; }},
      {"weight layout 4", [](SmallModel& m) { m.weights[0].layout = 4; }},
      {"weight without a name", [](SmallModel& m) { m.weights[0].name = nullptr; }},
      {"duplicate weight", [](SmallModel& m) { m.weights.push_back(m.weights[0]); }},
      {"unknown weight name", [](SmallModel& m) { m.layers[0].names[9] = "nope"; }},
      {"gap in weight names", [](SmallModel& m) { m.layers[0].names[11] = "k"; }},
      {"no output blob", [](SmallModel& m) { m.layers[1].names[2] = nullptr; }},
      {"no type", [](SmallModel& m) { m.layers[1].type = nullptr; }},
      {"unregistered type", [](SmallModel& m) { m.layers[1].type = "NoSuchLayerType"; }},
      {"conv kernel disagrees with its weight",
       [](SmallModel& m) {
         LayerParam p = testnet::record("c", "Conv", {"x", "c"}, {"k"});
         // Words 0 and 1 are the kernel size, 6 and 7 the strides. The strides are valid here,
         // which leaves the kernel as the reason for the refusal.
         p.words[0] = 3, p.words[1] = 3, p.words[6] = 1, p.words[7] = 1;  // 3x3 kernel, weight is 1x1
         m.layers.push_back(p);
       }},
      {"conv with stride 0",
       [](SmallModel& m) {
         LayerParam p = testnet::record("c", "Conv", {"x", "c"}, {"k"});
         // The kernel matches the 1x1 weight and the stride words stay unset, so only the stride
         // is wrong.
         p.words[0] = 1, p.words[1] = 1;
         m.layers.push_back(p);
       }},
      {"batchnorm with one vector", [](SmallModel& m) {
         // Batch normalisation takes four weights: scale, offset, mean and variance. This record
         // names one.
         m.layers.push_back(testnet::record("b", "BatchNormalization", {"x", "b"}, {"k"}));
       }},
  };
  for (const Case& c : cases) {
    SmallModel m;
    c.spoil(m);
    ::testing::internal::CaptureStdout();
    Net* net = buildNet(0, m.tables());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(net, nullptr) << c.what;
    // Does nothing in the expected case, since net is null; if a malformed model was accepted, its
    // Net is released before the next case.
    destroyNet(net);
    if (std::string(c.what) == "unregistered type") {
      EXPECT_NE(out.find("Implementation not exists: [2,NoSuchLayerType]\n"), std::string::npos) << out;
    }
  }
}

TEST_F(NetTest, CreateWithoutEnvironmentIsRefusedAndDestroyNullIsHarmless) {
  SmallModel m;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buildNet(1, m.tables()), nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(destroyNet(nullptr), 0);
  int w = 0, h = 0;
  // Needs no Net: the size is available before one is built.
  getNetInputSize(&w, &h);
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 240);
}
