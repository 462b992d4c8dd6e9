// Tracking of the previous matte along forward flow, checked against the
// backward flow.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "matting/MaskOps.h"
#include "ops_test_util.h"

using namespace VelqoMatting;

namespace {

// The buffers of one tracking pass at w x h, exactly sized, driven as the
// worker drives them: clear valid and tracked, inBounds 1, weights 0.3, then
// interleave, targets, backward warp and TrackMask.
struct TrackingPass {
  int w, h;
  std::vector<int16_t> fwdFlow, bwdFlow;  // x plane then y plane
  std::vector<uint8_t> prevFused;
  std::vector<int16_t> xIndex, yIndex, fwdPairs, bwdPairs, warped, targetX, targetY;
  std::vector<uint8_t> inBounds, valid, tracked;
  std::vector<float> weights;

  TrackingPass(int w_, int h_)
      : w(w_), h(h_), fwdFlow(2 * w * h), bwdFlow(2 * w * h), prevFused(w * h), xIndex(w),
        yIndex(h), fwdPairs(2 * w * h), bwdPairs(2 * w * h), warped(2 * w * h),
        targetX(w * h), targetY(w * h), inBounds(w * h), valid(w * h), tracked(w * h),
        weights(w * h) {
    FillIndexTables(xIndex.data(), yIndex.data(), w, h);
  }
  void SetUniform(std::vector<int16_t>& flow, int fx, int fy) {
    for (int i = 0; i < w * h; ++i) {
      flow[i] = static_cast<int16_t>(fx);
      flow[w * h + i] = static_cast<int16_t>(fy);
    }
  }
  void Run(int threshold = 8) {
    std::fill(valid.begin(), valid.end(), 0);
    std::fill(inBounds.begin(), inBounds.end(), 1);
    std::fill(tracked.begin(), tracked.end(), 0);
    std::fill(weights.begin(), weights.end(), 0.3f);
    InterleaveFlow(fwdPairs.data(), fwdFlow.data(), w, h);
    InterleaveFlow(bwdPairs.data(), bwdFlow.data(), w, h);
    ComputeFlowTargetX(fwdFlow.data(), xIndex.data(), inBounds.data(), targetX.data(), w, h);
    ComputeFlowTargetY(fwdFlow.data() + w * h, yIndex.data(), inBounds.data(), targetY.data(),
                       w, h);
    WarpBackwardFlow(bwdPairs.data(), warped.data(), targetX.data(), targetY.data(),
                     inBounds.data(), w, h);
    TrackMask(fwdPairs.data(), warped.data(), prevFused.data(), tracked.data(), inBounds.data(),
              valid.data(), targetX.data(), targetY.data(), weights.data(), threshold, w, h);
  }
};

TEST(FillIndexTables, CountsFromZero) {
  std::vector<int16_t> x(7), y(3);
  FillIndexTables(x.data(), y.data(), 7, 3);
  EXPECT_EQ(x, (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(y, (std::vector<int16_t>{0, 1, 2}));
}

TEST(TrackMask, ZeroFlowKeepsEveryPixelWithTheStillWeight) {
  std::mt19937 rng(1);
  TrackingPass p(37, 11);
  p.prevFused = ops_test::RandomBytes(rng, 37 * 11);
  p.Run();
  EXPECT_EQ(p.tracked, p.prevFused);
  EXPECT_EQ(p.valid, std::vector<uint8_t>(37 * 11, 1));
  EXPECT_EQ(p.inBounds, std::vector<uint8_t>(37 * 11, 1));
  for (float wt : p.weights) ASSERT_EQ(wt, 0.05f);
}

TEST(TrackMask, UniformShiftRightByThree) {
  std::mt19937 rng(2);
  const int w = 21, h = 5;
  TrackingPass p(w, h);
  p.prevFused = ops_test::RandomBytes(rng, w * h, 1, 255);
  p.SetUniform(p.fwdFlow, 3, 0);
  p.SetUniform(p.bwdFlow, -3, 0);
  p.Run();
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const int i = r * w + c;
      SCOPED_TRACE(testing::Message() << "r " << r << " c " << c);
      EXPECT_EQ(p.inBounds[i], c < w - 3 ? 1 : 0);
      EXPECT_EQ(p.targetX[i], c + 3);
      EXPECT_EQ(p.targetY[i], r);
      if (c < 3) {
        EXPECT_EQ(p.valid[i], 0);
        EXPECT_EQ(p.tracked[i], 0);
      } else {
        EXPECT_EQ(p.valid[i], 1);
        EXPECT_EQ(p.tracked[i], p.prevFused[i - 3]);
      }
      EXPECT_EQ(p.weights[i], 0.3f);
    }
  }
}

TEST(TrackMask, UniformShiftDownLeavesTheBottomRows) {
  const int w = 6, h = 7;
  TrackingPass p(w, h);
  for (int i = 0; i < w * h; ++i) p.prevFused[i] = static_cast<uint8_t>(i + 1);
  p.SetUniform(p.fwdFlow, 0, 2);
  p.SetUniform(p.bwdFlow, 0, -2);
  p.Run();
  for (int i = 0; i < w * h; ++i) {
    const int r = i / w;
    EXPECT_EQ(p.inBounds[i], r < h - 2 ? 1 : 0) << i;
    EXPECT_EQ(p.valid[i], r >= 2 ? 1 : 0) << i;
    EXPECT_EQ(p.tracked[i], r >= 2 ? p.prevFused[i - 2 * w] : 0) << i;
  }
}

// Pixel 3 of a 4 x 1 frame moves three columns left, to column 0; the
// backward flow there is its opposite plus (ex, ey), so d = ex^2 + ey^2 is
// held against the threshold. Pixel 3 is the last to reach column 0, so the
// tracked value there is its own exactly when it is accepted.
struct AcceptCase {
  int ex, ey, threshold;
  bool accepted;
};

// Test names show the parameters in words (the default printer dumps bytes).
void PrintTo(const AcceptCase& k, std::ostream* os) {
  *os << "error " << k.ex << "," << k.ey << " threshold " << k.threshold << (k.accepted ? " accepted" : " rejected");
}

class TrackMaskThreshold : public testing::TestWithParam<AcceptCase> {};

TEST_P(TrackMaskThreshold, RejectsDisagreementAtOrAboveTheThreshold) {
  const AcceptCase k = GetParam();
  TrackingPass p(4, 1);
  p.prevFused = {0, 0, 0, 200};
  p.fwdFlow = {0, 0, 0, -3, 0, 0, 0, 0};
  p.bwdFlow = {static_cast<int16_t>(3 + k.ex), 0, 0, 0, static_cast<int16_t>(k.ey), 0, 0, 0};
  p.Run(k.threshold);
  EXPECT_EQ(p.targetX[3], 0);
  EXPECT_EQ(p.inBounds[3], k.accepted ? 1 : 0);
  EXPECT_EQ(p.tracked[0], k.accepted ? 200 : 0);
  // Neither a moving pixel nor a still one whose backward flow moves lowers
  // the weight.
  EXPECT_EQ(p.weights[0], 0.3f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackMaskThreshold,
    testing::Values(AcceptCase{0, 0, 8, true}, AcceptCase{2, 1, 8, true},
                    AcceptCase{1, 2, 8, true}, AcceptCase{2, 2, 8, false},
                    AcceptCase{-2, -2, 8, false}, AcceptCase{3, 0, 8, false},
                    AcceptCase{0, -2, 8, true}, AcceptCase{2, 2, 9, true},
                    AcceptCase{0, 0, 0, false}, AcceptCase{1, 0, 1, false},
                    AcceptCase{1, 0, 2, true}));

TEST(TrackMask, DistanceOfExtremeFlowsDoesNotWrap) {
  // (32767 + 32767)^2 * 2 exceeds 32 bits; wrapped it would look small
  // (negative) and the pixel would be accepted.
  const int w = 2, h = 1;
  std::vector<int16_t> fwd = {32767, 32767, 0, 0};
  std::vector<int16_t> warped = {32767, 32767, 0, 0};
  std::vector<uint8_t> prev = {77, 5}, tracked(2), inBounds = {1, 1}, valid(2);
  std::vector<int16_t> tx = {1, 1}, ty = {0, 0};
  std::vector<float> weights(2, 0.3f);
  TrackMask(fwd.data(), warped.data(), prev.data(), tracked.data(), inBounds.data(), valid.data(),
            tx.data(), ty.data(), weights.data(), 8, w, h);
  EXPECT_EQ(inBounds[0], 0);
  // Only pixel 1 (still) reached column 1.
  EXPECT_EQ(tracked[1], 5);
  EXPECT_EQ(valid[0], 0);
  EXPECT_EQ(weights[1], 0.05f);
}

TEST(TrackMask, LaterPixelWinsASharedTarget) {
  // Pixels 0 and 2 of a 3 x 1 row both reach column 1; both agree with the
  // backward flow there, which is warped per pixel.
  std::vector<int16_t> fwd = {1, 0, 0, 0, -1, 0};
  std::vector<int16_t> warped = {-1, 0, 0, 0, 1, 0};
  std::vector<uint8_t> prev = {10, 20, 30}, tracked(3), inBounds = {1, 1, 1}, valid(3);
  std::vector<int16_t> tx = {1, 1, 1}, ty = {0, 0, 0};
  std::vector<float> weights(3, 0.3f);
  TrackMask(fwd.data(), warped.data(), prev.data(), tracked.data(), inBounds.data(), valid.data(),
            tx.data(), ty.data(), weights.data(), 8, 3, 1);
  EXPECT_EQ(tracked, (std::vector<uint8_t>{0, 30, 0}));
  EXPECT_EQ(valid, (std::vector<uint8_t>{0, 1, 0}));
  // Pixel 1 was still, so its target keeps the lowered weight although a
  // moving pixel landed there later.
  EXPECT_EQ(weights[1], 0.05f);
  EXPECT_EQ(weights[0], 0.3f);
}

TEST(TrackMask, ClearsStaleTrackedAndValid) {
  std::vector<int16_t> pairs = {0, 0};
  std::vector<uint8_t> prev = {9}, tracked = {123}, inBounds = {0}, valid = {1};
  std::vector<int16_t> tx = {0}, ty = {0};
  std::vector<float> weights = {0.3f};
  TrackMask(pairs.data(), pairs.data(), prev.data(), tracked.data(), inBounds.data(), valid.data(),
            tx.data(), ty.data(), weights.data(), 8, 1, 1);
  EXPECT_EQ(tracked[0], 0);
  EXPECT_EQ(valid[0], 0);
  EXPECT_EQ(weights[0], 0.3f);
}

TEST(FlowTargets, BoundsAndSixteenBitSums) {
  const int w = 5, h = 3;
  std::vector<int16_t> xIndex(w), yIndex(h);
  FillIndexTables(xIndex.data(), yIndex.data(), w, h);
  // Row 1 of the x plane: -1 at c 0, 0 at c 1 (target 1), w - 1 - 2 at c 2
  // (target w - 1), 2 at c 3 (target w), 32767 at c 4 (wraps negative).
  std::vector<int16_t> fx(w * h, 0);
  fx[w + 0] = -1;
  fx[w + 2] = static_cast<int16_t>(w - 1 - 2);
  fx[w + 3] = 2;
  fx[w + 4] = 32767;
  std::vector<uint8_t> inBounds(w * h, 1);
  std::vector<int16_t> tx(w * h);
  ComputeFlowTargetX(fx.data(), xIndex.data(), inBounds.data(), tx.data(), w, h);
  EXPECT_EQ(tx[w + 0], -1);
  EXPECT_EQ(tx[w + 2], w - 1);
  EXPECT_EQ(tx[w + 3], w);
  EXPECT_EQ(tx[w + 4], static_cast<int16_t>(32767 + 4));
  EXPECT_EQ((std::vector<uint8_t>(inBounds.begin() + w, inBounds.begin() + 2 * w)),
            (std::vector<uint8_t>{0, 1, 1, 0, 0}));
  // The y target uses the row index and the bound h, and never sets a
  // cleared entry again.
  std::vector<int16_t> fy(w * h, 0);
  fy[0] = -1;              // row 0 -> -1
  fy[2 * w + 1] = 0;       // row 2 -> 2 (last row)
  fy[2 * w + 2] = 1;       // row 2 -> 3 = h
  std::vector<int16_t> ty(w * h);
  ComputeFlowTargetY(fy.data(), yIndex.data(), inBounds.data(), ty.data(), w, h);
  EXPECT_EQ(ty[2 * w + 1], 2);
  EXPECT_EQ(ty[2 * w + 2], 3);
  EXPECT_EQ(inBounds[0], 0);
  EXPECT_EQ(inBounds[2 * w + 1], 1);
  EXPECT_EQ(inBounds[2 * w + 2], 0);
  EXPECT_EQ(inBounds[w + 0], 0);  // cleared by the x pass, stays cleared
}

TEST(FlowTargets, PairFormsMatchThePlaneForms) {
  std::mt19937 rng(3);
  const int w = 23, h = 9;
  std::vector<int16_t> flow = ops_test::RandomWords(rng, 2 * w * h, -30, 30);
  std::vector<int16_t> pairs(2 * w * h), xIndex(w), yIndex(h);
  FillIndexTables(xIndex.data(), yIndex.data(), w, h);
  InterleaveFlow(pairs.data(), flow.data(), w, h);
  std::vector<uint8_t> ibA(w * h, 1), ibB(w * h, 1);
  std::vector<int16_t> txA(w * h), txB(w * h), tyA(w * h), tyB(w * h);
  ComputeFlowTargetX(flow.data(), xIndex.data(), ibA.data(), txA.data(), w, h);
  ComputeFlowTargetY(flow.data() + w * h, yIndex.data(), ibA.data(), tyA.data(), w, h);
  ComputeFlowTargetXFromPairs(pairs.data(), xIndex.data(), ibB.data(), txB.data(), w, h);
  ComputeFlowTargetYFromPairs(pairs.data(), yIndex.data(), ibB.data(), tyB.data(), w, h);
  EXPECT_EQ(txA, txB);
  EXPECT_EQ(tyA, tyB);
  EXPECT_EQ(ibA, ibB);
}

TEST(WarpBackwardFlow, ReadsTheBackwardFlowAtTheTarget) {
  const int w = 3, h = 2;
  std::vector<int16_t> bwd(2 * w * h);
  for (int i = 0; i < 2 * w * h; ++i) bwd[i] = static_cast<int16_t>(100 + i);
  // Pixel 0 -> (2, 1) = pair 5; pixel 4 -> (0, 0) = pair 0; pixel 1 out of
  // bounds keeps its own pair.
  std::vector<int16_t> tx = {2, -1, 2, 0, 0, 2}, ty = {1, 0, 0, 1, 0, 1};
  std::vector<uint8_t> inBounds = {1, 0, 1, 1, 1, 1};
  std::vector<int16_t> warped(2 * w * h);
  WarpBackwardFlow(bwd.data(), warped.data(), tx.data(), ty.data(), inBounds.data(), w, h);
  EXPECT_EQ(warped[0], 110);
  EXPECT_EQ(warped[1], 111);
  EXPECT_EQ(warped[2], 102);
  EXPECT_EQ(warped[3], 103);
  EXPECT_EQ(warped[8], 100);
  EXPECT_EQ(warped[9], 101);
  EXPECT_EQ(warped[4], 104);  // pixel 2 -> (2, 0) = pair 2, itself
}

TEST(TrackMask, SplitOperationsMatchTheCombinedOne) {
  std::mt19937 rng(4);
  const int w = 19, h = 13;
  TrackingPass p(w, h);
  p.prevFused = ops_test::RandomBytes(rng, w * h);
  p.fwdFlow = ops_test::RandomWords(rng, 2 * w * h, -2, 2);
  p.bwdFlow = ops_test::RandomWords(rng, 2 * w * h, -2, 2);
  // Some still pixels, so the weight path is exercised.
  for (int i = 0; i < w * h; i += 3) {
    p.fwdFlow[i] = p.fwdFlow[w * h + i] = 0;
    p.bwdFlow[i] = p.bwdFlow[w * h + i] = 0;
  }
  p.Run();
  // Reproduce with the consistency test, then the move without test.
  TrackingPass q(w, h);
  q.prevFused = p.prevFused;
  q.fwdFlow = p.fwdFlow;
  q.bwdFlow = p.bwdFlow;
  std::fill(q.inBounds.begin(), q.inBounds.end(), 1);
  std::fill(q.weights.begin(), q.weights.end(), 0.3f);
  InterleaveFlowBoth(q.fwdPairs.data(), q.bwdPairs.data(), q.fwdFlow.data(), q.bwdFlow.data(), w,
                     h);
  EXPECT_EQ(q.fwdPairs, p.fwdPairs);
  EXPECT_EQ(q.bwdPairs, p.bwdPairs);
  ComputeFlowTargetX(q.fwdFlow.data(), q.xIndex.data(), q.inBounds.data(), q.targetX.data(), w,
                     h);
  ComputeFlowTargetY(q.fwdFlow.data() + w * h, q.yIndex.data(), q.inBounds.data(),
                     q.targetY.data(), w, h);
  WarpBackwardFlow(q.bwdPairs.data(), q.warped.data(), q.targetX.data(), q.targetY.data(),
                   q.inBounds.data(), w, h);
  CheckFlowConsistency(q.fwdPairs.data(), q.warped.data(), q.inBounds.data(), q.targetX.data(),
                       q.targetY.data(), q.weights.data(), 8, w, h);
  MoveMask(q.prevFused.data(), q.tracked.data(), q.inBounds.data(), q.valid.data(),
           q.targetX.data(), q.targetY.data(), w, h);
  EXPECT_EQ(q.inBounds, p.inBounds);
  EXPECT_EQ(q.tracked, p.tracked);
  EXPECT_EQ(q.valid, p.valid);
  EXPECT_EQ(q.weights, p.weights);
  // Brute force: every accepted pixel's value sits at its target unless a
  // later accepted pixel took the same target.
  std::vector<int> last(w * h, -1);
  for (int i = 0; i < w * h; ++i)
    if (p.inBounds[i]) last[p.targetX[i] + w * p.targetY[i]] = i;
  for (int k = 0; k < w * h; ++k) {
    EXPECT_EQ(p.valid[k], last[k] >= 0 ? 1 : 0);
    EXPECT_EQ(p.tracked[k], last[k] >= 0 ? p.prevFused[last[k]] : 0);
  }
}

TEST(FlowFloatToInt16, RoundsAndSaturates) {
  std::vector<float> fwd = {0.4f, 0.6f, -0.6f, 1e9f, -1e9f, 32766.7f, 2.5f, -7.2f};
  std::vector<float> bwd = {1.5f, -1.5f, 0.0f, 40000.f, -40000.f, -32768.4f, 3.5f, 7.5f};
  std::vector<int16_t> a(8), b(8);
  FlowFloatToInt16(fwd.data(), bwd.data(), a.data(), b.data(), 2, 2);
  EXPECT_EQ(a, (std::vector<int16_t>{0, 1, -1, 32767, -32768, 32767, 2, -7}));
  EXPECT_EQ(b, (std::vector<int16_t>{2, -2, 0, 32767, -32768, -32768, 4, 8}));
}

}  // namespace
