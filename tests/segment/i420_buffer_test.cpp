// Picture buffers: the plane-memory rule, refusals, copy, crop and turn,
// scale, fill.
#include <gtest/gtest.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <malloc.h>

#ifdef _WIN32
// Both variants must be given the pointer the allocator returned, not an address inside the block,
// so a plane goes through BlockOf first.
#define vq_block_size _msize
#else
#define vq_block_size malloc_usable_size
#endif

#include <cstring>
#include <vector>

#include "modules/segment/I420Buffer.h"
#include "segment_test_util.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// The 8 bytes just below a plane hold the address of the heap block it lies in. They are read with
// memcpy, and only a plane that is not null may be passed.
void* BlockOf(const uint8_t* plane) {
  void* block = nullptr;
  std::memcpy(&block, plane - 8, sizeof block);
  return block;
}

// Checks one plane against its heap block. A failed null check returns from this helper before
// BlockOf reads below the pointer.
void ExpectPlaneRule(const uint8_t* plane, int rows, int stride) {
  ASSERT_NE(plane, nullptr);
  const uintptr_t p = reinterpret_cast<uintptr_t>(plane);
  const uintptr_t b = reinterpret_cast<uintptr_t>(BlockOf(plane));
  EXPECT_EQ(p % 64, 0u);
  // With a block at 4096 the plane is at (4104 | 63) + 1 = 4160, 64 bytes in; with one at 4144 it
  // is also at 4160, only 16 bytes in. The gap has to hold the 8-byte block address.
  EXPECT_EQ(p, ((b + 8) | 63) + 1) << "first 64-byte boundary at least 9 bytes in";
  // The memory is reckoned with the stride rounded up to a multiple of 64, so 641 counts as 704,
  // though the buffer still reports 641.
  const size_t rounded = (static_cast<size_t>(stride) + 63) / 64 * 64;
  // The plane starts at most 72 bytes into the block, when b + 8 is itself a multiple of 64, so
  // 136 extra bytes leave at least 64 behind the last row. The allocator may give more than was
  // asked for, hence "at least".
  EXPECT_GE(vq_block_size(BlockOf(plane)), rows * rounded + 136);
}

// Deterministic content written through the strides.
void Pattern(I420Buffer& b, uint32_t seed) {
  // The lock covers the writes and is released on return, before the tests call the buffer's own
  // methods.
  std::lock_guard<std::mutex> lock(b.Mutex());
  for (int r = 0; r < b.height(); ++r)
    for (int x = 0; x < b.width(); ++x) b.y()[r * b.stride_y() + x] = static_cast<uint8_t>(vqtest::NextRandom(seed));
  // Chroma sizes round up, so a 33x17 picture gets 17x9 samples in each chroma plane. Bytes
  // between the width and the stride are not written here.
  for (int r = 0; r < I420Buffer::ChromaRows(b.height()); ++r)
    for (int x = 0; x < (b.width() + 1) / 2; ++x) {
      b.u()[r * b.stride_u() + x] = static_cast<uint8_t>(vqtest::NextRandom(seed));
      b.v()[r * b.stride_v() + x] = static_cast<uint8_t>(vqtest::NextRandom(seed));
    }
}

TEST(I420Buffer, PlaneMemoryRuleAndRecordedStrides) {
  // The sizes cover odd sides, a single column and a single row. The 100x1 case gives the three
  // planes unrelated strides, which must come back as they were passed.
  struct Case {
    int w, h, sy, su, sv;
  } cases[] = {{640, 480, 640, 320, 320}, {641, 481, 641, 321, 321}, {3, 2, 3, 2, 2},
               {1, 100, 1, 1, 1},         {100, 1, 130, 77, 50},     {64, 64, 64, 32, 32}};
  for (const Case& c : cases) {
    I420Buffer b;
    ASSERT_TRUE(b.Allocate(c.w, c.h, c.sy, c.su, c.sv)) << c.w << "x" << c.h;
    EXPECT_EQ(b.width(), c.w);
    EXPECT_EQ(b.height(), c.h);
    EXPECT_EQ(b.stride_y(), c.sy);
    EXPECT_EQ(b.stride_u(), c.su);
    EXPECT_EQ(b.stride_v(), c.sv);
    ExpectPlaneRule(b.y(), c.h, c.sy);
    ExpectPlaneRule(b.u(), (c.h + 1) / 2, c.su);
    ExpectPlaneRule(b.v(), (c.h + 1) / 2, c.sv);
    // Every row of every plane, (h + 1) / 2 chroma rows included, is writable.
    b.Fill(1, 2, 3);
    // Reads the last chroma sample: for 641x481 that is 240 * 321 + 320 = 77360. With the chroma
    // size rounded down, the index would lie outside the picture.
    EXPECT_EQ(b.u()[((c.h + 1) / 2 - 1) * c.su + (c.w + 1) / 2 - 1], 2);
  }
}

TEST(I420Buffer, WidthOneGetsChromaStridesOfOne) {
  I420Buffer b;
  // Halving a width of 1 in integers gives 0, so a caller may well pass 0 here. Allocate raises it
  // to 1 instead of refusing.
  ASSERT_TRUE(b.Allocate(1, 9, 1, 0, 0));
  EXPECT_EQ(b.stride_u(), 1);
  EXPECT_EQ(b.stride_v(), 1);
}

TEST(I420Buffer, RefusesSizesAndShortStrides) {
  struct Case {
    // A side of zero or less is refused, and so is a luma stride below the width. At width 5 a
    // chroma row has (5 + 1) / 2 = 3 samples, so 2 is too short for either chroma plane.
    int w, h, sy, su, sv;
  } cases[] = {{0, 4, 4, 2, 2}, {4, 0, 4, 2, 2}, {-2, 4, 4, 2, 2}, {4, 4, 3, 2, 2},
               {5, 4, 5, 2, 3}, {5, 4, 5, 3, 2}, {5, 4, 5, 3, -3}};
  for (const Case& c : cases) {
    I420Buffer b;
    // The buffer holds a valid picture first, so the checks below show that a refused Allocate
    // also drops the old picture.
    ASSERT_TRUE(b.Allocate(8, 8, 8, 4, 4));
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.sy, c.su, c.sv)) << c.w << "x" << c.h << " " << c.sy << "/" << c.su << "/" << c.sv;
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.y(), nullptr);
    EXPECT_EQ(b.width(), 0);
  }
}

TEST(I420Buffer, CopyFromTakesSizeStridesAndPlanes) {
  I420Buffer src, dst;
  // The chroma strides 20 and 19 differ from each other and from the chroma width of 17, so a copy
  // that recomputed or mixed them up would show.
  ASSERT_TRUE(src.Allocate(33, 17, 40, 20, 19));
  Pattern(src, 3);
  // The target already holds a smaller picture, so CopyFrom has to replace its size and planes and
  // not just write into them.
  ASSERT_TRUE(dst.Allocate(4, 4, 4, 2, 2));
  ASSERT_TRUE(dst.CopyFrom(src));
  EXPECT_EQ(dst.width(), 33);
  EXPECT_EQ(dst.height(), 17);
  EXPECT_EQ(dst.stride_u(), 20);
  EXPECT_EQ(dst.stride_v(), 19);
  // Whole strides are compared, so the 7 bytes behind each 33-byte row must match as well.
  EXPECT_EQ(std::memcmp(dst.y(), src.y(), 40 * 17), 0);
  EXPECT_EQ(std::memcmp(dst.u(), src.u(), 20 * 9), 0);
  EXPECT_EQ(std::memcmp(dst.v(), src.v(), 19 * 9), 0);
  // The copy has planes of its own; a later change to one buffer does not reach the other.
  EXPECT_NE(dst.y(), src.y());

  // An empty source or the buffer itself leaves it as it is.
  I420Buffer empty;
  // The plane address shows that a refused copy neither frees nor reallocates the target.
  const uint8_t* before = dst.y();
  EXPECT_FALSE(dst.CopyFrom(empty));
  EXPECT_FALSE(dst.CopyFrom(dst));
  EXPECT_EQ(dst.y(), before);
  EXPECT_EQ(dst.width(), 33);
}

// Pairs the angle given to the buffer with the libyuv turn that must produce the same picture.
struct TurnCase {
  int rotation;
  libyuv::RotationMode mode;  // the clockwise libyuv turn it makes
};

// Test names show the parameters in words (the default printer dumps bytes).
void PrintTo(const TurnCase& t, std::ostream* os) {
  *os << "turn " << t.rotation << ", libyuv " << static_cast<int>(t.mode);
}

class I420BufferTurn : public ::testing::TestWithParam<TurnCase> {};

// Each crop starts from a fresh patterned buffer because CropRotate changes the buffer in place.
TEST_P(I420BufferTurn, CropRotateMatchesLibyuvOnTheCrop) {
  const TurnCase t = GetParam();
  struct Crop {
    // The origins are even, so x / 2 and y / 2 hit a chroma sample exactly. The sizes include odd
    // ones, a single pixel and the two bottom rows.
    int x, y, w, h;
  } crops[] = {{0, 0, 40, 30}, {6, 4, 20, 14}, {10, 8, 13, 9}, {2, 2, 1, 1}, {0, 28, 40, 2}};
  for (const Crop& c : crops) {
    I420Buffer b;
    ASSERT_TRUE(b.Allocate(40, 30, 44, 24, 22));
    Pattern(b, 77);
    // The reference: the same rectangle through libyuv.
    const int quarter = t.mode == libyuv::kRotate90 || t.mode == libyuv::kRotate270;
    // A quarter turn swaps the sides: the 13x9 crop becomes 9x13, with a chroma stride of 5 and 7
    // chroma rows.
    const int rw = quarter ? c.h : c.w, rh = quarter ? c.w : c.h, rc = (rw + 1) / 2;
    std::vector<uint8_t> y(rw * rh), u(rc * ((rh + 1) / 2)), v(u.size());
    // This has to run before CropRotate, as it reads the source picture from the same buffer.
    ASSERT_EQ(libyuv::I420Rotate(b.y() + c.x + c.y * b.stride_y(), b.stride_y(),
                                 b.u() + c.x / 2 + c.y / 2 * b.stride_u(), b.stride_u(),
                                 b.v() + c.x / 2 + c.y / 2 * b.stride_v(), b.stride_v(), y.data(), rw,
                                 u.data(), rc, v.data(), rc, c.w, c.h, t.mode),
              0);
    ASSERT_TRUE(b.CropRotate(c.x, c.y, c.w, c.h, t.rotation));
    EXPECT_EQ(b.width(), rw);
    EXPECT_EQ(b.height(), rh);
    EXPECT_EQ(b.stride_y(), rw);
    EXPECT_EQ(b.stride_u(), rc) << "chroma stride covers an odd width";
    EXPECT_EQ(b.stride_v(), rc);
    EXPECT_EQ(std::memcmp(b.y(), y.data(), y.size()), 0);
    EXPECT_EQ(std::memcmp(b.u(), u.data(), u.size()), 0);
    EXPECT_EQ(std::memcmp(b.v(), v.data(), v.size()), 0);
  }
}

// Rotate has to agree with CropRotate over the full rectangle, which the test above holds to
// libyuv. The copy is taken before either turn, and both sides are odd.
TEST_P(I420BufferTurn, RotateInPlaceTurnsTheWholeBuffer) {
  const TurnCase t = GetParam();
  I420Buffer b, ref;
  ASSERT_TRUE(b.Allocate(21, 11, 21, 11, 11));
  Pattern(b, 5);
  ASSERT_TRUE(ref.CopyFrom(b));
  ASSERT_TRUE(ref.CropRotate(0, 0, 21, 11, t.rotation));
  ASSERT_TRUE(b.Rotate(t.rotation));
  ASSERT_EQ(b.width(), ref.width());
  ASSERT_EQ(b.height(), ref.height());
  EXPECT_EQ(std::memcmp(b.y(), ref.y(), b.stride_y() * b.height()), 0);
}

// Angle 90 goes with libyuv's clockwise 270, so the buffer's angles run counterclockwise. An angle
// that is no multiple of 90, such as 45, succeeds and leaves the picture unturned.
INSTANTIATE_TEST_SUITE_P(Rotations, I420BufferTurn,
                         ::testing::Values(TurnCase{0, libyuv::kRotate0}, TurnCase{90, libyuv::kRotate270},
                                           TurnCase{180, libyuv::kRotate180},
                                           TurnCase{270, libyuv::kRotate90}, TurnCase{45, libyuv::kRotate0}));

// Unlike a refused Allocate, a refused crop keeps the picture, so one buffer serves all the cases.
TEST(I420Buffer, CropRotateRefusesRectanglesOutside) {
  I420Buffer b;
  ASSERT_TRUE(b.Allocate(20, 10, 20, 10, 10));
  Pattern(b, 1);
  const uint8_t* before = b.y();
  struct Crop {
    // The crop 2,0 19x10 fits by its size alone but ends at column 21 of 20, and 20,0 1x1 starts
    // just behind the last column.
    int x, y, w, h;
  } crops[] = {{0, 0, 21, 10}, {0, 0, 20, 11}, {2, 0, 19, 10}, {0, 0, 0, 5}, {-2, 0, 4, 4}, {20, 0, 1, 1}};
  for (const Crop& c : crops) {
    EXPECT_FALSE(b.CropRotate(c.x, c.y, c.w, c.h, 90)) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_EQ(b.y(), before);
    EXPECT_EQ(b.width(), 20);
  }
  I420Buffer empty;
  EXPECT_FALSE(empty.CropRotate(0, 0, 1, 1, 0));
}

TEST(I420Buffer, ScaleIsLibyuvBoxAndKeepsSameSize) {
  I420Buffer b;
  ASSERT_TRUE(b.Allocate(50, 30, 50, 25, 25));
  Pattern(b, 9);
  const uint8_t* before = b.y();
  // The strides asked for differ from the current ones, yet an equal size returns success and
  // leaves planes and strides alone.
  EXPECT_TRUE(b.Scale(50, 30, 64, 32, 32));
  EXPECT_EQ(b.y(), before) << "same size: nothing done";
  EXPECT_EQ(b.stride_y(), 50);

  std::vector<uint8_t> y(33 * 19), u(17 * 10), v(17 * 10);
  // The reference comes first, since Scale replaces the picture it is computed from. Its chroma
  // planes are (33 + 1) / 2 = 17 by (19 + 1) / 2 = 10.
  ASSERT_EQ(libyuv::I420Scale(b.y(), 50, b.u(), 25, b.v(), 25, 50, 30, y.data(), 33, u.data(), 17,
                              v.data(), 17, 33, 19, libyuv::kFilterBox),
            0);
  ASSERT_TRUE(b.Scale(33, 19, 33, 17, 17));
  EXPECT_EQ(b.width(), 33);
  EXPECT_EQ(b.height(), 19);
  EXPECT_EQ(std::memcmp(b.y(), y.data(), y.size()), 0);
  EXPECT_EQ(std::memcmp(b.u(), u.data(), u.size()), 0);
  EXPECT_EQ(std::memcmp(b.v(), v.data(), v.size()), 0);
}

// A size that differs in one side only is a new size: the buffer is
// box-scaled to it like any other.
TEST(I420Buffer, ScaleToASizeSharingOneSide) {
  struct Case {
    // Each case keeps either the width 50 or the height 30, so a same-size test that looked at one
    // side only would skip the scaling.
    int w, h;
  } cases[] = {{50, 61}, {50, 17}, {50, 1}, {99, 30}, {21, 30}, {1, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "50x30 to " << c.w << "x" << c.h);
    I420Buffer b;
    ASSERT_TRUE(b.Allocate(50, 30, 50, 25, 25));
    Pattern(b, 4);
    // Rounding up keeps at least one chroma row or column: 50x1 gives 25x1, and 99x30 gives 50x15.
    const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    std::vector<uint8_t> y((size_t)c.w * c.h), u((size_t)cw * ch), v((size_t)cw * ch);
    ASSERT_EQ(libyuv::I420Scale(b.y(), 50, b.u(), 25, b.v(), 25, 50, 30, y.data(), c.w, u.data(), cw, v.data(), cw,
                                c.w, c.h, libyuv::kFilterBox),
              0);
    ASSERT_TRUE(b.Scale(c.w, c.h, c.w, cw, cw));
    EXPECT_TRUE(b.HasSize(c.w, c.h));
    EXPECT_EQ(b.stride_y(), c.w);
    EXPECT_EQ(b.stride_u(), cw);
    EXPECT_EQ(std::memcmp(b.y(), y.data(), y.size()), 0);
    EXPECT_EQ(std::memcmp(b.u(), u.data(), u.size()), 0);
    EXPECT_EQ(std::memcmp(b.v(), v.data(), v.size()), 0);
  }
}

TEST(I420Buffer, FillSetsEveryByteAndSwapExchanges) {
  I420Buffer a, b;
  ASSERT_TRUE(a.Allocate(7, 5, 9, 6, 4));
  a.Fill(10, 20, 30);
  // The loops run over stride times rows, 45, 18 and 12 bytes, so Fill must also set the bytes
  // behind each row's 7 luma or 4 chroma samples.
  for (int i = 0; i < 9 * 5; ++i) ASSERT_EQ(a.y()[i], 10);
  for (int i = 0; i < 6 * 3; ++i) ASSERT_EQ(a.u()[i], 20);
  for (int i = 0; i < 4 * 3; ++i) ASSERT_EQ(a.v()[i], 30);
  // The other buffer is empty, so after the swap the first one must be empty and the second must
  // own the filled planes.
  a.Swap(b);
  EXPECT_TRUE(a.Empty());
  EXPECT_TRUE(b.HasSize(7, 5));
  EXPECT_EQ(b.y()[0], 10);
}

}  // namespace
