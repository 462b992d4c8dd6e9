// Every SSE2 path against its plain form, over widths 1..70, with canary
// bytes around every output and ring and exactly sized inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "matting/MaskOps.h"
#include "ops_test_util.h"

using namespace VelqoMatting;
using ops_test::Guarded;

namespace {

// The parameter is the plane width; heights are looped inside the tests. Each test gets a new
// fixture, so its generator starts from a seed set by the width alone and a failure repeats when
// that width is run by itself.
class SimdWidth : public testing::TestWithParam<int> {
 protected:
  std::mt19937 rng{static_cast<unsigned>(GetParam() * 977 + 5)};
};

// Canaries are checked before the contents, so a stray write is reported with the path that made
// it. The ASSERT macros return from this function only, which must therefore be void, and the
// calling test goes on.
template <class T>
void ExpectSame(const Guarded<T>& a, const Guarded<T>& b, const char* what, int w, int h) {
  ASSERT_TRUE(a.CanariesIntact()) << what << " vector path, " << w << " x " << h;
  ASSERT_TRUE(b.CanariesIntact()) << what << " plain path, " << w << " x " << h;
  EXPECT_EQ(a.contents(), b.contents()) << what << ", " << w << " x " << h;
}

TEST_P(SimdWidth, InterleaveFlow) {
  const int w = GetParam();
  for (int h : {1, 2, 5}) {
    // The full 16-bit range is used, so a path that loses a sign or saturates a value would show.
    const std::vector<int16_t> flow = ops_test::RandomWords(rng, 2 * w * h, -32768, 32767);
    Guarded<int16_t> a(2 * w * h), b(2 * w * h);
    InterleaveFlow(a.data(), flow.data(), w, h);
    InterleaveFlowScalar(b.data(), flow.data(), w, h);
    ExpectSame(a, b, "InterleaveFlow", w, h);
    Guarded<int16_t> c(2 * w * h), d(2 * w * h);
    // Both directions get the same flow, so each output can be compared with a, which has just
    // been checked against the plain form.
    InterleaveFlowBoth(c.data(), d.data(), flow.data(), flow.data(), w, h);
    ExpectSame(c, a, "InterleaveFlowBoth forward", w, h);
    ExpectSame(d, a, "InterleaveFlowBoth backward", w, h);
  }
}

TEST_P(SimdWidth, FlowTargets) {
  const int w = GetParam();
  for (int h : {1, 3, 4}) {
    // Flows around the bounds, and some near the 16-bit limits.
    std::vector<int16_t> flow = ops_test::RandomWords(rng, 2 * w * h, -w - 2, w + 2);
    // Every seventh flow becomes 32767, 32766 or 32765, far outside any plane tested here.
    for (size_t i = 0; i < flow.size(); i += 7) flow[i] = static_cast<int16_t>(32767 - (i % 3));
    std::vector<int16_t> xIndex(w), yIndex(h);
    // The tables hold one entry per column and one per row, and must be filled before the target
    // functions read them.
    FillIndexTables(xIndex.data(), yIndex.data(), w, h);
    const std::vector<uint8_t> start = ops_test::RandomBytes(rng, w * h, 0, 1);
    Guarded<uint8_t> ibA(w * h), ibB(w * h);
    Guarded<int16_t> txA(w * h), txB(w * h), tyA(w * h), tyB(w * h);
    // The flags are input as well as output, so both paths have to start from the same random
    // zeros and ones.
    for (int i = 0; i < w * h; ++i) ibA[i] = ibB[i] = start[i];
    ComputeFlowTargetX(flow.data(), xIndex.data(), ibA.data(), txA.data(), w, h);
    ComputeFlowTargetXScalar(flow.data(), xIndex.data(), ibB.data(), txB.data(), w, h);
    ExpectSame(txA, txB, "ComputeFlowTargetX targets", w, h);
    ExpectSame(ibA, ibB, "ComputeFlowTargetX inBounds", w, h);
    // The vertical flow plane follows the horizontal one after w * h values. This pass goes on
    // with the flags the horizontal pass left, each path with its own copy.
    ComputeFlowTargetY(flow.data() + w * h, yIndex.data(), ibA.data(), tyA.data(), w, h);
    ComputeFlowTargetYScalar(flow.data() + w * h, yIndex.data(), ibB.data(), tyB.data(), w, h);
    ExpectSame(tyA, tyB, "ComputeFlowTargetY targets", w, h);
    ExpectSame(ibA, ibB, "ComputeFlowTargetY inBounds", w, h);
  }
}

TEST_P(SimdWidth, FuseMask) {
  const int w = GetParam();
  // 0.1f and 0.0999f lie on either side of the switch between the two blends. Every ordered
  // comparison with NaN is false, so a vector path that tested the opposite condition would choose
  // the other blend there.
  const float choices[] = {0.05f, 0.3f, 0.1f, 0.0999f, 0.0f, 1.0f, std::nanf("")};
  for (int h : {1, 2, 3}) {
    const std::vector<uint8_t> cur = ops_test::RandomBytes(rng, w * h);
    const std::vector<uint8_t> tracked = ops_test::RandomBytes(rng, w * h);
    // A 2 among the flags checks that both paths treat nonzero values other than 1 alike.
    const std::vector<uint8_t> valid = ops_test::RandomBytes(rng, w * h, 0, 2);
    std::vector<float> weights(w * h);
    for (auto& x : weights) x = choices[rng() % std::size(choices)];
    Guarded<uint8_t> a(w * h), b(w * h);
    FuseMask(cur.data(), tracked.data(), valid.data(), weights.data(), a.data(), w, h);
    FuseMaskScalar(cur.data(), tracked.data(), valid.data(), weights.data(), b.data(), w, h);
    ExpectSame(a, b, "FuseMask", w, h);
    // In place over the new matte.
    Guarded<uint8_t> c(w * h);
    for (int i = 0; i < w * h; ++i) c[i] = cur[i];
    FuseMask(c.data(), tracked.data(), valid.data(), weights.data(), c.data(), w, h);
    ExpectSame(c, b, "FuseMask in place", w, h);
  }
}

TEST_P(SimdWidth, SmoothMask) {
  const int w = GetParam();
  for (int h : {1, 2, 3, 6}) {
    const std::vector<uint8_t> src = ops_test::RandomBytes(rng, w * h);
    Guarded<uint8_t> a(w * h), b(w * h);
    // Each path has its own ring, so neither can profit from rows the other left behind, and a
    // damaged canary points to the path at fault.
    Guarded<int16_t> ringA(3 * w), ringB(3 * w);
    SmoothMask(src.data(), a.data(), ringA.data(), w, h);
    SmoothMaskScalar(src.data(), b.data(), ringB.data(), w, h);
    ExpectSame(a, b, "SmoothMask", w, h);
    ASSERT_TRUE(ringA.CanariesIntact());
    ASSERT_TRUE(ringB.CanariesIntact());
  }
}

TEST_P(SimdWidth, GaussianBlur5x5) {
  const int w = GetParam();
  // Height 1 takes the unfiltered copy, as do widths below 4; height 3 is the smallest that is
  // blurred.
  for (int h : {1, 3, 4, 7}) {
    const std::vector<uint8_t> src = ops_test::RandomBytes(rng, w * h);
    Guarded<uint8_t> a(w * h), b(w * h);
    Guarded<int16_t> ringA(5 * w), ringB(5 * w);
    GaussianBlur5x5(src.data(), a.data(), ringA.data(), w, h);
    GaussianBlur5x5Scalar(src.data(), b.data(), ringB.data(), w, h);
    ExpectSame(a, b, "GaussianBlur5x5", w, h);
    ASSERT_TRUE(ringA.CanariesIntact());
    ASSERT_TRUE(ringB.CanariesIntact());
    // All-255 planes drive the vertical sum to its unsigned 16-bit top.
    const std::vector<uint8_t> full(w * h, 255);
    // The horizontal pass gives 255 * 16 = 4080 and the vertical one 4080 * 16 = 65280. With 128
    // for rounding that is 65408, still below 65536 but negative if read as signed. Shifted by 8
    // it gives 255 again.
    GaussianBlur5x5(full.data(), a.data(), ringA.data(), w, h);
    EXPECT_EQ(a.contents(), full);
    ASSERT_TRUE(a.CanariesIntact());
  }
}

TEST_P(SimdWidth, StretchMask) {
  const int w = GetParam();
  for (int h : {1, 2, 3}) {
    const std::vector<uint8_t> src = ops_test::RandomBytes(rng, w * h);
    // The last pair has its bounds reversed, which makes the scale negative; the two paths must
    // still agree.
    for (auto [lo, hi] : {std::pair{0.2f, 0.8f}, std::pair{0.0f, 1.0f}, std::pair{0.5f, 0.25f}}) {
      Guarded<uint8_t> a(w * h), b(w * h);
      StretchMask(src.data(), a.data(), lo, hi, w, h);
      StretchMaskScalar(src.data(), b.data(), lo, hi, w, h);
      ExpectSame(a, b, "StretchMask", w, h);
    }
  }
}

TEST_P(SimdWidth, ZeroBelow) {
  // Counts 1..70 and, scaled up, past the 64-byte blocks.
  for (int count : {GetParam(), GetParam() * 3}) {
    const std::vector<uint8_t> src = ops_test::RandomBytes(rng, count);
    // 127 and 128 lie on both sides of the sign bit. SSE2 compares bytes for order only as signed
    // values, so an unsigned threshold needs extra care there.
    for (int threshold : {0, 1, 127, 128, 191, 254}) {
      Guarded<uint8_t> a(count), b(count);
      for (int i = 0; i < count; ++i) a[i] = b[i] = src[i];
      ZeroBelow(a.data(), threshold, count);
      ZeroBelowScalar(b.data(), threshold, count);
      ExpectSame(a, b, "ZeroBelow", count, 1);
    }
  }
}

TEST_P(SimdWidth, DilateMap3x3) {
  const int w = GetParam();
  for (int h : {1, 2, 3, 5}) {
    const std::vector<uint8_t> src = ops_test::RandomBytes(rng, w * h, 0, 7);
    Guarded<uint8_t> a(w * h), b(w * h), ringA(3 * w), ringB(3 * w);
    // About one cell in eight is marked, and both maps start equal because the dilation overwrites
    // its input.
    for (int i = 0; i < w * h; ++i) a[i] = b[i] = src[i] == 0 ? 1 : 0;
    DilateMap3x3(a.data(), ringA.data(), w, h);
    DilateMap3x3Scalar(b.data(), ringB.data(), w, h);
    ExpectSame(a, b, "DilateMap3x3", w, h);
    ASSERT_TRUE(ringA.CanariesIntact());
    ASSERT_TRUE(ringB.CanariesIntact());
  }
}

TEST_P(SimdWidth, MedianTouchesOnlyItsColumns) {
  const int w = GetParam();
  const int h = 3, n = 4, stride = w + 2 * n;
  const std::vector<uint8_t> src = ops_test::RandomBytes(rng, stride * h);
  Guarded<uint8_t> a(w * h), b(w * h);
  // The source is padded by 4 columns per side but the output is packed at width w, so the
  // canaries show any write meant for a padding column.
  MedianBlur(src.data(), a.data(), 9, stride, w, h);
  MedianBlurColumns(src.data(), b.data(), 9, stride, w, h);
  ExpectSame(a, b, "MedianBlur", w, h);
}

// Range leaves out its end, so the widths are 1 to 70: shorter than one vector, exact multiples of
// 16 and every remainder in between.
INSTANTIATE_TEST_SUITE_P(Widths, SimdWidth, testing::Range(1, 71));

}  // namespace
