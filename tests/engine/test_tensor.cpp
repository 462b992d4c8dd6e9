/*
 * Checks how tensors store their data: aligned allocation, buffers made on first use, changes
 * between plain orders, packing into blocked weight orders, refusals, and borrowed memory. The
 * conversion tests fill a tensor with each element's own index, ask data() for another order, and
 * compare every place with nchwValue, which works out the index a logical position had at the
 * start. A wrong value therefore tells which element landed there. Since data() changes the stored
 * order of the tensor itself, the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include "Tensor.h"

// A tensor frees the buffers it owns, so two copies sharing one buffer would free it twice.
static_assert(!std::is_copy_constructible<Tensor>::value, "tensors are not copyable");
static_assert(!std::is_copy_assignable<Tensor>::value, "tensors are not copyable");

namespace {

// Fills a tensor of dims (n, h, w, c) in layout 1 with value = element index.
void fillNchw(Tensor& t, int n, int h, int w, int c) {
  t.n = n;
  t.h = h;
  t.w = w;
  t.c = c;
  // Dimensions and order are set before data() is called: the dimensions size the buffer, and
  // asking for the stored order needs no conversion.
  t.layout = kLayoutNCHW;
  float* p = t.data(kLayoutNCHW);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < n * h * w * c; ++i) p[i] = static_cast<float>(i);
}

// Capital letters are sizes, small ones positions. For n=1, c=2, y=0, x=3 with C=5, H=3, W=4:
// 1*5+2 = 7, 7*3+0 = 21, 21*4+3 = 87.
float nchwValue(int n, int c, int y, int x, int C, int H, int W) {
  return static_cast<float>(((n * C + c) * H + y) * W + x);
}

}  // namespace

TEST(AlignedAlloc, RejectsBadAlignmentAndAlignsZeroFilledBlocks) {
  // Neither 48 nor 0 is a power of two. The third request would wrap around size_t once the
  // padding is added.
  EXPECT_EQ(alignedAlloc(100, 48), nullptr);
  EXPECT_EQ(alignedAlloc(100, 0), nullptr);
  EXPECT_EQ(alignedAlloc(SIZE_MAX - 16, 64), nullptr);
  // Zero bytes must still give a usable block, and 1 and 63 end off a 64-byte boundary.
  for (size_t bytes : {size_t(0), size_t(1), size_t(63), size_t(4096)}) {
    auto* p = static_cast<unsigned char*>(alignedAlloc(bytes, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    // The block and at least 64 bytes behind it are zero and writable.
    for (size_t i = 0; i < bytes + 64; ++i) ASSERT_EQ(p[i], 0) << i;
    p[bytes + 63] = 1;
    alignedFree(p);
  }
  alignedFree(nullptr);
}

TEST(TensorData, AllocatesLazilyAndReturnsTheSameBufferForTheStoredOrder) {
  Tensor t;
  EXPECT_EQ(t.floatData, nullptr);
  t.n = 1;
  t.h = 3;
  t.w = 5;
  t.c = 7;
  float* p = t.data(kLayoutNHWC);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(t.floatExternal);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  for (int i = 0; i < 105; ++i) EXPECT_EQ(p[i], 0.f);
  // The marker shows that later calls return the same memory without clearing it again.
  p[3] = 2.5f;
  EXPECT_EQ(t.data(kLayoutNHWC), p);
  EXPECT_EQ(t.data(), p);
  EXPECT_EQ(p[3], 2.5f);
}

TEST(TensorData, PlainOrdersConvertBothWays) {
  Tensor t;
  fillNchw(t, 2, 3, 4, 5);
  const float* nhwc = t.data(kLayoutNHWC);
  ASSERT_NE(nhwc, nullptr);
  EXPECT_EQ(t.layout, kLayoutNHWC);
  for (int n = 0; n < 2; ++n)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 5; ++c)
          EXPECT_EQ(nhwc[((n * 3 + y) * 4 + x) * 5 + c], nchwValue(n, c, y, x, 5, 3, 4));
  // This conversion starts from the NHWC buffer, so all 120 elements return to their own index
  // only if both directions agree.
  const float* back = t.data(kLayoutNCHW);
  ASSERT_NE(back, nullptr);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(back[i], static_cast<float>(i));
}

TEST(TensorData, Code4OnTwentyChannelsOverlapsTheLastBlock) {
  Tensor t;
  fillNchw(t, 20, 1, 1, 3);
  const float* p = t.data(kLayoutHWI16);
  ASSERT_NE(p, nullptr);
  // Twenty channels need two blocks of 16. The second starts at 20 - 16 = 4, so channels 4 to 15
  // are stored twice.
  EXPECT_EQ(t.allocCount, 2 * 16 * 3);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 3; ++i)
      for (int b = 0; b < 16; ++b) {
        const int o = (k == 0 ? 0 : 4) + b;  // channels 0-15, then 4-19
        EXPECT_EQ(p[(k * 3 + i) * 16 + b], nchwValue(o, i, 0, 0, 3, 1, 1)) << k << " " << i << " " << b;
      }
}

TEST(TensorData, Code4OnTwelveChannelsPadsTheOnlyBlockWithZeros) {
  Tensor t;
  fillNchw(t, 12, 2, 2, 1);
  const float* p = t.data(kLayoutHWI16);
  ASSERT_NE(p, nullptr);
  // With fewer than 16 channels there are no earlier ones to overlap with, so lanes 12 to 15 hold
  // zeros.
  EXPECT_EQ(t.allocCount, 16 * 2 * 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int b = 0; b < 16; ++b) {
        const float want = b < 12 ? nchwValue(b, 0, y, x, 1, 2, 2) : 0.f;
        EXPECT_EQ(p[(y * 2 + x) * 16 + b], want);
      }
}

TEST(TensorData, VariantTurnsATransposedWeightIntoAConvolutionWeight) {
  Tensor t;
  fillNchw(t, 8, 2, 2, 4);  // (in 8, kh 2, kw 2, out 4)
  // The variant swaps the first and last dimensions and turns the kernel by 180 degrees: place (0,
  // 0) gets the value from (1, 1).
  const float* p = t.data(kLayoutNHWC, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(t.n, 4);
  EXPECT_EQ(t.c, 8);
  EXPECT_TRUE(t.layoutVariant);
  for (int o = 0; o < 4; ++o)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        for (int i = 0; i < 8; ++i)
          EXPECT_EQ(p[((o * 2 + y) * 2 + x) * 8 + i], nchwValue(i, o, 1 - y, 1 - x, 4, 2, 2));
  // The variant is part of the stored order.
  EXPECT_EQ(t.data(kLayoutNHWC, true), p);
}

TEST(TensorData, BlockedFamiliesPlaceEntriesAsTheirLoopOrdersSay) {
  struct Case {
    int32_t code;
    int block;
    int family;  // 0 HWI, 1 HIW, 2 IHW
  };
  const Case cases[] = {{kLayoutHWI8, 8, 0}, {kLayoutHWI4, 4, 0}, {kLayoutHIW4, 4, 1},
                        {kLayoutHIW1, 1, 1}, {kLayoutIHW4, 4, 2}, {kLayoutIHW8, 8, 2}};
  // Nine outputs leave one over for blocks of 8 and 4, whose last blocks start at 1 and 5; blocks
  // of 1 divide evenly. The four sizes differ, so swapped loops show.
  const int O = 9, H = 2, W = 3, I = 5;
  for (const Case& cs : cases) {
    Tensor t;
    fillNchw(t, O, H, W, I);
    const float* p = t.data(cs.code);
    ASSERT_NE(p, nullptr) << cs.code;
    const int B = cs.block;
    const int blocks = (O + B - 1) / B;
    EXPECT_EQ(t.allocCount, int64_t(blocks) * B * H * W * I);
    for (int k = 0; k < blocks; ++k) {
      const int start = (k == blocks - 1 && O % B) ? std::max(0, O - B) : k * B;
      for (int b = 0; b < B; ++b)
        for (int i = 0; i < I; ++i)
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
              const int o = start + b;
              const float want = o < O ? nchwValue(o, i, y, x, I, H, W) : 0.f;
              // The lane b is innermost in each family. With B=4, k=1, y=0, x=1, i=2, b=3, HWI
              // gives (7*5+2)*4+3 = 151 and IHW gives (14*3+1)*4+3 = 175.
              int64_t at;
              if (cs.family == 0) at = (((int64_t(k) * H + y) * W + x) * I + i) * B + b;
              else if (cs.family == 1) at = (((int64_t(k) * H + y) * I + i) * W + x) * B + b;
              else at = (((int64_t(k) * I + i) * H + y) * W + x) * B + b;
              ASSERT_EQ(p[at], want) << "code " << cs.code << " k" << k << " b" << b << " i" << i;
            }
    }
  }
}

TEST(TensorData, DepthwiseCodeKeepsAllChannelsInnermost) {
  Tensor t;
  fillNchw(t, 6, 3, 3, 1);
  const float* p = t.data(kLayoutHWIAll);
  ASSERT_NE(p, nullptr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(p[(y * 3 + x) * 6 + ch], nchwValue(ch, 0, y, x, 1, 3, 3));
}

TEST(TensorData, RefusesToRepackABlockedBufferOrAnUndefinedCode) {
  Tensor t;
  fillNchw(t, 5, 1, 1, 2);
  ASSERT_NE(t.data(kLayoutHWI4), nullptr);
  EXPECT_EQ(t.data(kLayoutNHWC), nullptr);
  EXPECT_EQ(t.layout, kLayoutHWI4);  // left as it was
  // A fresh tensor in plain order is needed, so that the refusal comes from the code and not from
  // a blocked buffer.
  Tensor u;
  fillNchw(u, 2, 1, 1, 2);
  EXPECT_EQ(u.data(19), nullptr);
  EXPECT_EQ(u.data(21), nullptr);
  EXPECT_EQ(u.layout, kLayoutNCHW);
}

TEST(TensorData, OverflowingOrNegativeDimensionsGiveNoBuffer) {
  Tensor t;
  // The product is 2 to the power 94, beyond 64 bits, and must count as zero elements instead of
  // wrapping.
  t.n = 1 << 30;
  t.h = 1 << 30;
  t.w = 1 << 30;
  t.c = 16;
  EXPECT_EQ(t.elementCount(), 0);
  Tensor u;
  u.n = -1;
  u.h = u.w = u.c = 4;
  EXPECT_EQ(u.elementCount(), 0);
  // A huge allocation request fails cleanly.
  EXPECT_EQ(allocFloats(int64_t(1) << 62), nullptr);
  EXPECT_EQ(allocFloats(-5), nullptr);
}

TEST(TensorBuffers, BorrowedBuffersAreNeverFreed) {
  std::vector<uint8_t> pixels(16, 7);
  {
    // The inner scope destroys the tensor before pixels is read again below.
    Tensor t;
    t.setByteBuffer(pixels.data(), true);
    EXPECT_TRUE(t.byteExternal);
    // Replacing a borrowed buffer with an owned one, then with another
    // borrowed one, frees only the owned one (ASan checks the rest).
    t.setByteBuffer(static_cast<uint8_t*>(alignedAlloc(8, 64)), false);
    t.setByteBuffer(pixels.data(), true);
  }
  EXPECT_EQ(pixels[3], 7);
}
