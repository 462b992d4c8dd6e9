#include <gtest/gtest.h>

#include <vector>

#include "Net.h"

namespace {

Net* quietCreate() {
  ::testing::internal::CaptureStdout();
  Net* net = createNet(0, 0);
  ::testing::internal::GetCapturedStdout();
  return net;
}

std::vector<uint8_t> picture(int w, int h, int seed) {
  std::vector<uint8_t> px(3 * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        px[3 * (y * w + x) + k] = static_cast<uint8_t>((x * (k + 1) + y * (3 - k) + seed * 37) & 0xFF);
  return px;
}

}  // namespace

TEST(BuiltinNet, HasEveryLayerAndWeightAndMakesEveryActivationInPlace) {
  Net* net = quietCreate();
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->layers.size(), 256u);
  EXPECT_EQ(net->weights.size(), 234u);  // 233 records and the shared zero bias
  size_t followers = 0;
  for (Layer* l : net->layers) followers += l->inPlaceFollowers.size();
  EXPECT_EQ(followers, 102u) << "every Relu and Sigmoid runs in place";
  destroyNet(net);
}

TEST(BuiltinNet, InferMaskWritesExactlyTheMaskAndRebindsBuffersEachCall) {
  Net* net = quietCreate();
  ASSERT_NE(net, nullptr);
  const int w = 224, h = 224;
  const auto px1 = picture(w, h, 1);
  std::vector<uint8_t> mask1(w * h + 64, 0xEE);
  ASSERT_EQ(net->inferMask(px1.data(), mask1.data(), w, h), 0);
  for (int i = w * h; i < w * h + 64; ++i) ASSERT_EQ(mask1[i], 0xEE) << "wrote past the mask";
  EXPECT_EQ(net->blobs.size(), 257u);  // the 256 layer outputs and "input"
  EXPECT_GT(net->flops, 0);
  // A second call with new buffers reads the new pixels and leaves the old
  // mask alone; the same picture gives the same matte.
  const auto first = mask1;
  const auto px2 = picture(w, h, 2);
  std::vector<uint8_t> mask2(w * h, 0);
  ASSERT_EQ(net->inferMask(px2.data(), mask2.data(), w, h), 0);
  EXPECT_EQ(mask1, first);
  std::vector<uint8_t> mask3(w * h, 0);
  ASSERT_EQ(net->inferMask(px1.data(), mask3.data(), w, h), 0);
  EXPECT_TRUE(std::equal(mask3.begin(), mask3.end(), first.begin()));
  // Another size is refused: the Net is bound to its first inference.
  std::vector<uint8_t> big(3 * 256 * 256), bigMask(256 * 256, 7);
  EXPECT_EQ(net->inferMask(big.data(), bigMask.data(), 256, 256), -1);
  for (uint8_t b : bigMask) ASSERT_EQ(b, 7);
  destroyNet(net);
}
