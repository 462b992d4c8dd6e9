// Matrix type, allocators and aligned blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "optflow/Mat.h"

using namespace OptFlowDIS;

namespace {

// One float32 channel spelt with a channel nibble of 1 (kTypeF32 spells it
// with 0).
const int kOneFloatChannel = matMakeType(kDepthF32, 1);

// Counts the buffers it makes and frees; can be told to refuse.
class CountingAllocator : public StdMatAllocator {
 public:
  // Counts the request before deciding on refusal, so a refused call still shows up in
  // allocations. The counters are mutable because the allocator interface is const.
  MatBuffer* allocate(int dims, const int32_t* sizes, int type, void* data,
                      size_t* steps) const override {
    ++allocations;
    if (refuse) {
      // The record names this allocator as its owner, so that giving it back arrives in deallocate
      // below and the two counters can balance even after a refusal.
      MatBuffer* u = new MatBuffer;
      u->allocator = this;
      return u;  // a record without data, as after a heap refusal
    }
    return StdMatAllocator::allocate(dims, sizes, type, data, steps);
  }
  void deallocate(MatBuffer* u) const override {
    // Null is not counted, so deallocations stays comparable with the number of records handed
    // out.
    if (u != nullptr) ++deallocations;
    StdMatAllocator::deallocate(u);
  }
  mutable int allocations = 0;
  mutable int deallocations = 0;
  bool refuse = false;
};

// Writes byte i as seed + 7 * i modulo 256; with seed 3, byte 10 becomes 73. The walk is linear
// over total * elemSize bytes, so the matrix must be continuous, without padding between rows.
void fillBytes(Mat& m, uint8_t seed) {
  const size_t n = m.total() * m.elemSize();
  for (size_t i = 0; i < n; ++i) m.data[i] = static_cast<uint8_t>(seed + i * 7);
}

}  // namespace

TEST(MatTest, DefaultIsEmpty) {
  Mat m;
  EXPECT_EQ(m.flags, 0);
  EXPECT_EQ(m.dims, 0);
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.cols, 0);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.u, nullptr);
  EXPECT_EQ(m.allocator, nullptr);
  EXPECT_EQ(m.step[0], 0u);
  EXPECT_EQ(m.step[1], 0u);
  EXPECT_EQ(m.size, &m.rows);
  EXPECT_TRUE(m.empty());
}

TEST(MatTest, TypeByteAndElementSizes) {
  struct Case {
    int type;
    size_t elem;
    int channels;
  };
  // The low four bits select the depth and the next four the channel count, where 0 counts as one
  // channel. So 34 is 2 * 16 + 2, two channels of 2 bytes, and 0x37 is three channels of 8 bytes,
  // 24 in all. Depth codes above 7, such as 8 and 15, are expected to report one byte.
  const Case cases[] = {{0, 1, 1},  {1, 1, 1},  {2, 2, 1},  {3, 2, 1},  {4, 4, 1},
                        {5, 4, 1},  {6, 4, 1},  {7, 8, 1},  {8, 1, 1},  {15, 1, 1},
                        {17, 1, 1}, {34, 4, 2}, {38, 8, 2}, {0x37, 24, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(matElemSize(c.type), c.elem);
    EXPECT_EQ(matTypeChannels(c.type), c.channels);
  }
  EXPECT_EQ(matDepthOf<int8_t>(), 0);
  EXPECT_EQ(matDepthOf<uint8_t>(), 1);
  EXPECT_EQ(matDepthOf<int16_t>(), 2);
  EXPECT_EQ(matDepthOf<uint16_t>(), 3);
  EXPECT_EQ(matDepthOf<int32_t>(), 4);
  EXPECT_EQ(matDepthOf<uint32_t>(), 5);
  EXPECT_EQ(matDepthOf<float>(), 6);
  EXPECT_EQ(matDepthOf<double>(), 7);
  // A type without a depth of its own yields 0, the same code as int8_t, so a result of 0 does not
  // prove that the type is int8_t.
  EXPECT_EQ(matDepthOf<char16_t>(), 0);
  // The named type bytes.
  EXPECT_EQ(kTypeU8, 1);
  EXPECT_EQ(kTypeS16, 2);
  EXPECT_EQ(kTypeF32, 6);
  EXPECT_EQ(kTypeGray8, 17);
  EXPECT_EQ(kTypeFlowS16, 34);
  EXPECT_EQ(kTypeFlowF32, 38);
  TypedMat<float> tf;
  TypedMat<int16_t> ts;
  EXPECT_EQ(tf.type(), kTypeF32);
  EXPECT_EQ(ts.type(), kTypeS16);
  EXPECT_TRUE(tf.empty());
}

// The allocator is declared outside the inner block because the matrices hand their buffers back
// to it on destruction, and the final count is read after that.
TEST(MatTest, CreateIsContinuousAlignedAndReusedOnlyForTheSameTypeByte) {
  CountingAllocator alloc;
  {
    Mat m;
    m.allocator = &alloc;
    m.create(5, 7, kTypeFlowS16);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.dims, 2);
    EXPECT_EQ(m.rows, 5);
    EXPECT_EQ(m.cols, 7);
    EXPECT_EQ(m.type(), kTypeFlowS16);
    // step[1] is the element size, 2 channels * 2 bytes = 4, and step[0] is the row size, 7
    // columns * 4 = 28.
    EXPECT_EQ(m.step[1], 4u);
    EXPECT_EQ(m.step[0], 28u);
    EXPECT_TRUE(m.isContinuous());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 64, 0u);
    EXPECT_EQ(m.rowData<uint8_t>(3), m.data + 3 * 28);
    fillBytes(m, 3);
    uint8_t* first = m.data;
    m.create(5, 7, kTypeFlowS16);
    EXPECT_EQ(m.data, first);
    // The pattern from fillBytes is still there, so the repeated create neither reallocated nor
    // cleared the buffer.
    EXPECT_EQ(m.data[10], static_cast<uint8_t>(3 + 70));
    EXPECT_EQ(alloc.allocations, 1);

    // Without this second header the next create would free the first buffer, and the heap could
    // return the same address, which would make the pointer comparison below meaningless.
    Mat keep(m);  // keeps the first buffer alive
    m.create(5, 7, kTypeGray8);
    EXPECT_EQ(alloc.allocations, 2);
    EXPECT_NE(m.data, first);

    // One float channel with a channel nibble of 0 or of 1: one layout, two
    // type bytes.
    m.create(3, 3, kOneFloatChannel);
    // An identical type byte reuses the buffer, so the two calls add one allocation. The kTypeF32
    // request that follows has the same layout but another byte, and that is enough to allocate
    // again.
    m.create(3, 3, kOneFloatChannel);
    EXPECT_EQ(alloc.allocations, 3);
    m.create(3, 3, kTypeF32);
    EXPECT_EQ(alloc.allocations, 4);
    EXPECT_EQ(m.type(), kTypeF32);
  }
  EXPECT_EQ(alloc.deallocations, alloc.allocations);
}

TEST(MatTest, OneDimensionalAndZeroSizedCreate) {
  Mat a;
  const int32_t n = 9;
  // A single dimension is stored as a column: 9 elements become 9 rows by 1 column, and dims reads
  // 2.
  a.create(1, &n, kTypeF32);
  EXPECT_EQ(a.dims, 2);
  EXPECT_EQ(a.rows, 9);
  EXPECT_EQ(a.cols, 1);
  EXPECT_EQ(a.step[1], 4u);
  ASSERT_NE(a.data, nullptr);
  uint8_t* p = a.data;
  a.create(1, &n, kTypeF32);  // reused
  EXPECT_EQ(a.data, p);

  Mat z;
  // A shape with no elements is still recorded in rows and cols, but no buffer is attached.
  // Callers therefore have to test empty() or data, not the dimensions alone.
  z.create(0, 12, kTypeF32);
  EXPECT_EQ(z.dims, 2);
  EXPECT_EQ(z.rows, 0);
  EXPECT_EQ(z.cols, 12);
  EXPECT_EQ(z.data, nullptr);
  EXPECT_EQ(z.u, nullptr);
  EXPECT_TRUE(z.empty());

  Mat e;
  e.create(4, 4, kTypeU8);
  // Zero dimensions need no size array. The call also has to drop the 4 x 4 buffer that the matrix
  // already holds.
  e.create(0, nullptr, kTypeF32);
  EXPECT_EQ(e.dims, 0);
  EXPECT_EQ(e.data, nullptr);
}

TEST(MatTest, UnsupportedOrOverflowingRequestsLeaveTheMatrixEmpty) {
  struct Case {
    int32_t rows, cols;
    int type;
  };
  const int32_t big = std::numeric_limits<int32_t>::max();
  // Type 0xF7 is 15 channels of 8 bytes, so big * big * 120 exceeds a 64-bit size_t. With 4-byte
  // floats the product is 2^64 - 2^34 + 4, which just fits, so that request gets past an overflow
  // check and has to fail at the heap instead.
  const Case cases[] = {
      {-1, 4, kTypeU8},    {4, -3, kTypeU8},     {big, big, 0xF7},  // overflows size_t
      {big, big, kTypeF32},                                        // beyond any heap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type);
    Mat m;
    // Starting from a valid buffer shows that a failed create gives up the old contents instead of
    // keeping them.
    m.create(4, 4, kTypeU8);
    m.create(c.rows, c.cols, c.type);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.u, nullptr);
    EXPECT_TRUE(m.empty());
  }
  Mat m3;
  const int32_t sz[3] = {2, 2, 2};
  m3.create(3, sz, kTypeU8);
  EXPECT_TRUE(m3.empty());
}

TEST(MatTest, RefusedAllocationLeavesTheMatrixEmptyWithoutLeaking) {
  CountingAllocator alloc;
  alloc.refuse = true;
  Mat m;
  m.allocator = &alloc;
  m.create(16, 16, kTypeF32);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.u, nullptr);
  // After a refusal the shape is cleared too, unlike a zero-row create, which keeps its column
  // count.
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(alloc.allocations, 1);
  EXPECT_EQ(alloc.deallocations, 1);  // the empty record went back
  m.setTo(1.0f);                      // nothing to write
  Mat copy;
  m.copyTo(copy);
  EXPECT_TRUE(copy.empty());
}

TEST(MatTest, SharedBufferLivesUntilTheLastHeaderReleasesIt) {
  CountingAllocator alloc;
  Mat a;
  a.allocator = &alloc;
  a.create(4, 6, kTypeU8);
  fillBytes(a, 1);
  MatBuffer* u = a.u;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->refcount, 1);
  {
    Mat b(a);
    EXPECT_EQ(b.data, a.data);
    // size and step point into the header itself. A copy must aim them at its own fields; copying
    // the pointers would leave b reading a's shape, and dangling once a is gone.
    EXPECT_EQ(b.size, &b.rows);
    EXPECT_EQ(b.step, b.stepBuf);
    EXPECT_EQ(u->refcount, 2);
    Mat c;
    c = b;
    EXPECT_EQ(u->refcount, 3);
    c = c;  // self-assignment keeps the count
    EXPECT_EQ(u->refcount, 3);
    Mat d(std::move(c));
    // A move hands the reference over instead of adding one, so the count stays at 3 (a, b and d)
    // and the source is left without data or buffer.
    EXPECT_EQ(u->refcount, 3);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.u, nullptr);
    EXPECT_EQ(d.size, &d.rows);
    Mat e;
    e.create(2, 2, kTypeU8);
    e = std::move(d);  // drops e's own buffer, takes d's reference
    EXPECT_EQ(u->refcount, 3);
    // Releasing drops one of three references, leaving b and e. Only the buffer goes: dims and the
    // type byte remain in the header.
    a.release();
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.dims, 2);
    EXPECT_EQ(a.type(), kTypeU8);
    EXPECT_EQ(u->refcount, 2);
    EXPECT_EQ(alloc.deallocations, 0);
    EXPECT_EQ(e.data[5], static_cast<uint8_t>(1 + 35));  // still readable
  }
  // Leaving the block destroys b and e, the last holders. The 2 x 2 buffer e had earlier came from
  // the default allocator, so it is not counted here.
  EXPECT_EQ(alloc.deallocations, 1);
}

TEST(MatTest, CopyToSameTypeCopiesRowsAndHandlesSelfAndEmpty) {
  Mat a;
  a.create(3, 5, kTypeF32);
  for (int i = 0; i < 15; ++i) reinterpret_cast<float*>(a.data)[i] = i * 0.5f;
  TypedMat<float> b;  // same type byte: a plain copy
  a.copyTo(b);
  ASSERT_FALSE(b.empty());
  EXPECT_NE(b.data, a.data);
  EXPECT_EQ(b.type(), a.type());
  EXPECT_EQ(0, std::memcmp(a.data, b.data, 60));
  uint8_t* bd = b.data;
  a.copyTo(b);  // kept: same size and type
  EXPECT_EQ(b.data, bd);

  Mat shared(a);
  // Both headers refer to one buffer. If copyTo released or recreated the destination first, the
  // source values could be lost.
  shared.copyTo(a);  // same data: nothing copied, nothing lost
  EXPECT_FLOAT_EQ(reinterpret_cast<float*>(a.data)[7], 3.5f);

  TypedMat<float> empty;
  // Copying from an empty matrix empties the destination, so stale values cannot pass for a
  // result.
  empty.copyTo(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.u, nullptr);

  // A destination of another type byte receives a conversion into its type.
  Mat s16;
  // The 1 x 1 create only gives the destination a type byte; copyTo resizes it to the source's
  // shape and keeps that depth.
  s16.create(1, 1, kTypeS16);
  a.copyTo(s16);
  ASSERT_FALSE(s16.empty());
  EXPECT_EQ(s16.depth(), kDepthS16);
  EXPECT_EQ(reinterpret_cast<int16_t*>(s16.data)[7], 4);  // 3.5 rounds to even
}

// Between types of equal element size the bits are carried over, not the values. In the S16 to U16
// case some patterns are negative, for example where the high byte is 130, and a saturating
// conversion would turn them into 0.
TEST(MatTest, CopyBetweenTypeBytesOfOneElementSizeIsARowCopy) {
  struct Case {
    int src, dst;
  };
  // A depth code alone is the type byte of one channel with nibble 0.
  const Case cases[] = {{kTypeU8, kTypeGray8},          {kTypeGray8, kTypeU8},  {kTypeF32, kOneFloatChannel},
                        {kOneFloatChannel, kTypeF32}, {kTypeS16, kDepthU16},  {kDepthU16, kTypeS16},
                        {kDepthS32, kDepthU32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst);
    Mat a;
    a.create(4, 9, c.src);
    fillBytes(a, 11);
    Mat b;
    b.create(1, 1, c.dst);
    a.copyTo(b);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.rows, 4);
    EXPECT_EQ(b.cols, 9);
    EXPECT_EQ(b.elemSize(), a.elemSize());
    // Only the depth nibble is compared, which leaves open how the destination spells its channel
    // count.
    EXPECT_EQ(b.depth(), c.dst & 15);
    EXPECT_EQ(0, std::memcmp(a.data, b.data, a.total() * a.elemSize()));
  }
}

TEST(MatTest, ConvertToUint8ToFloatSpellsTheSourceChannelCount) {
  for (int srcType : {kTypeU8, kTypeGray8}) {
    SCOPED_TRACE(srcType);
    Mat a;
    a.create(2, 3, srcType);
    for (int i = 0; i < 6; ++i) a.data[i] = static_cast<uint8_t>(i * 51);
    Mat f;
    a.convertTo(f, kTypeF32, 1.0 / 255.0, 0.0);
    // The request was kTypeF32, with a channel nibble of 0, but the result carries the source's
    // count of 1 in that nibble. Code that compares type() with kTypeF32 after a conversion would
    // therefore see a difference.
    EXPECT_EQ(f.type(), kOneFloatChannel);
    ASSERT_FALSE(f.empty());
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(reinterpret_cast<float*>(f.data)[i], static_cast<float>(i * 51 * (1.0 / 255.0)));
  }
}

TEST(MatTest, ConvertToEveryDepthPairRoundsAndSaturates) {
  // Source values representable in every depth's range where possible.
  const double values[] = {-300.0, -128.6, -1.5, -0.5, 0.0, 0.5, 1.5, 2.5, 127.4, 255.6, 70000.25};
  const double scale = 1.5, offset = -0.25;
  // Reference model for one element: round first, then clamp to the range of the depth. nearbyint
  // rounds halves to even in the default mode, so an input of 0.5 gives 0.5 * 1.5 - 0.25 = 0.5 and
  // is stored as 0, while 2.5 gives 3.5 and is stored as 4.
  auto expected = [](double v, int depth) -> double {
    auto sat = [](double x, double lo, double hi) {
      const double r = std::nearbyint(x);
      return r < lo ? lo : (r > hi ? hi : r);
    };
    switch (depth) {
      case 0: return sat(v, -128, 127);
      case 1: return sat(v, 0, 255);
      case 2: return sat(v, -32768, 32767);
      case 3: return sat(v, 0, 65535);
      case 4: return sat(v, -2147483648.0, 2147483647.0);
      case 5: return sat(v, 0, 4294967295.0);
      case 6: return static_cast<float>(v);
      default: return v;
    }
  };
  // Reads an element back as double, which represents every 32-bit integer and float exactly, so
  // the comparison below needs no tolerance.
  auto read = [](const Mat& m, int i) -> double {
    switch (m.depth()) {
      case 0: return reinterpret_cast<const int8_t*>(m.data)[i];
      case 1: return m.data[i];
      case 2: return reinterpret_cast<const int16_t*>(m.data)[i];
      case 3: return reinterpret_cast<const uint16_t*>(m.data)[i];
      case 4: return reinterpret_cast<const int32_t*>(m.data)[i];
      case 5: return reinterpret_cast<const uint32_t*>(m.data)[i];
      case 6: return reinterpret_cast<const float*>(m.data)[i];
      default: return reinterpret_cast<const double*>(m.data)[i];
    }
  };
  const int n = static_cast<int>(sizeof(values) / sizeof(values[0]));
  for (int sd = 0; sd < 8; ++sd) {
    // The source holds the values as its own depth stores them.
    Mat src;
    src.create(1, n, sd);
    Mat staging;
    staging.create(1, n, kDepthF64);
    for (int i = 0; i < n; ++i) reinterpret_cast<double*>(staging.data)[i] = values[i];
    // Storing the values at depth sd already rounds and saturates them: -300 becomes -128 in depth
    // 0 and 0 in depth 1.
    staging.convertTo(src, sd, 1.0, 0.0);
    ASSERT_EQ(src.depth(), sd);
    for (int dd = 0; dd < 8; ++dd) {
      SCOPED_TRACE(testing::Message() << "depth " << sd << " -> " << dd);
      Mat dst;
      src.convertTo(dst, dd, scale, offset);
      ASSERT_FALSE(dst.empty());
      EXPECT_EQ(dst.depth(), dd);
      for (int i = 0; i < n; ++i) {
        // The expectation starts from what the source really holds, not from values[]. For depth
        // 1, 255.6 was stored as 255, which gives 382.25 and then 382 in depth 2 but 255 in depth
        // 1.
        const double in = read(src, i);
        EXPECT_EQ(read(dst, i), expected(in * scale + offset, dd)) << "value " << in;
      }
    }
  }
}

TEST(MatTest, ConvertToRefusesMismatchedChannelsAndUnknownDepths) {
  Mat a;
  a.create(2, 2, kTypeU8);
  fillBytes(a, 0);
  Mat two;
  two.create(2, 2, kTypeFlowF32);
  uint8_t* before = two.data;
  a.convertTo(two, -1, 2.0, 0.0);  // one channel into a two-channel layout
  // A refused conversion leaves the destination's buffer and type untouched. An empty source,
  // tried at the end of this test, clears the destination instead.
  EXPECT_EQ(two.data, before);
  EXPECT_EQ(two.type(), kTypeFlowF32);

  Mat odd;
  odd.create(2, 2, matMakeType(9, 1));  // depth code 9
  Mat dst;
  dst.create(1, 1, kTypeF32);
  uint8_t* d0 = dst.data;
  odd.convertTo(dst, kTypeF32, 2.0, 0.0);
  EXPECT_EQ(dst.data, d0);
  EXPECT_EQ(dst.rows, 1);

  TypedMat<float> empty;
  empty.convertTo(dst, kTypeF32, 2.0, 0.0);
  EXPECT_TRUE(dst.empty());
}

TEST(MatTest, ScaleConvertsInPlace) {
  TypedMat<float> m;
  m.create(3, 4);
  for (int i = 0; i < 12; ++i) m.ptr()[i] = static_cast<float>(i);
  m.scale(0.25f);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.depth(), 6);
  // Indexing row 0 up to 11 runs through all three rows, which works only because the created
  // matrix is continuous.
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m.rowData<float>(0)[i], i * 0.25f);
}

TEST(MatTest, SetToWritesEveryElementAtItsDepth) {
  TypedMat<float> f;
  f.create(4, 5);
  f.setTo(2.5f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.ptr()[i], 2.5f);

  Mat u8;
  u8.create(3, 3, kTypeGray8);
  u8.setTo(300.0f);  // saturated
  for (int i = 0; i < 9; ++i) EXPECT_EQ(u8.data[i], 255);
  u8.setTo(-4.0f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(u8.data[i], 0);

  Mat flow;
  flow.create(2, 3, kTypeFlowS16);
  flow.setTo(-7.0f);
  // 2 rows * 3 columns * 2 channels make 12 values; setTo fills both channels of each element.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(reinterpret_cast<int16_t*>(flow.data)[i], -7);

  Mat empty;
  empty.setTo(1.0f);
  EXPECT_TRUE(empty.empty());
}

TEST(MatTest, SetSizeDescribesAHeader) {
  Mat m;
  // The type has to be in flags before setSize, because the default steps are derived from the
  // element size.
  m.flags = kTypeS16;
  const int32_t sz[2] = {3, 10};
  const size_t steps[2] = {32, 2};
  m.setSize(2, sz, steps);
  EXPECT_EQ(m.rows, 3);
  EXPECT_EQ(m.cols, 10);
  EXPECT_EQ(m.step[0], 32u);
  EXPECT_EQ(m.step[1], 2u);
  // Ten 2-byte elements fill 20 bytes, but the rows are 32 apart, so the padding rules out a
  // linear walk.
  EXPECT_FALSE(m.isContinuous());
  m.setSize(2, sz, nullptr);
  EXPECT_EQ(m.step[0], 20u);
}

TEST(MatTest, FinalizeHeaderMarksLargeHeadersAndTakesDataFromTheBuffer) {
  // A header over a 4 x 6 buffer (or over caller memory) edited by hand:
  // its data pointer moved into the block and its dimension count set.
  struct Case {
    const char* name;
    int dims;
    bool overBuffer;
    size_t dataOffset;
    int wantRows, wantCols;
  };
  const Case cases[] = {{"two dims, data moved to row 2", 2, true, 12, 4, 6},
                        {"three dims", 3, true, 0, -1, -1},
                        {"three dims, data moved", 3, true, 7, -1, -1},
                        {"two dims over caller memory", 2, false, 12, 4, 6},
                        {"three dims over caller memory", 3, false, 5, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat owner;
    owner.create(4, 6, kTypeGray8);
    uint8_t callerMemory[24] = {};
    Mat m;
    if (c.overBuffer) m = owner;
    else m.setSize(2, owner.size, nullptr);
    uint8_t* start = c.overBuffer ? owner.data : callerMemory;
    // The edits bypass the matrix's own methods, and finalizeHeader has to bring the header back
    // into agreement with them.
    m.data = start + c.dataOffset;
    m.dims = c.dims;
    m.finalizeHeader();
    EXPECT_EQ(m.rows, c.wantRows);
    EXPECT_EQ(m.cols, c.wantCols);
    // From the buffer when there is one; caller memory stays where it was put.
    EXPECT_EQ(m.data, c.overBuffer ? owner.data : start + c.dataOffset);
    EXPECT_EQ(m.u, c.overBuffer ? owner.u : nullptr);
  }
}

TEST(FastMallocTest, BlocksAreAlignedAndKeepTheHeapPointer) {
  std::vector<void*> blocks;
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1000},
                   size_t{1} << 20}) {
    void* p = fastMalloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    // The word just before the aligned block stores the pointer that the heap returned, which
    // fastFree needs in order to release it. Writing in front of the block would destroy it.
    void* raw = *(reinterpret_cast<void**>(p) - 1);
    // The gap is at least 8 bytes, to hold that pointer, and at most 8 + 63 = 71 after rounding up
    // to a multiple of 64. A heap pointer 16 bytes past such a multiple gives a gap of 48.
    EXPECT_GE(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(raw) + 8);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(raw) + 72);
    std::memset(p, 0xAB, n);  // the whole block is usable
    blocks.push_back(p);
  }
  for (void* p : blocks) fastFree(p);
  fastFree(nullptr);
  // Room for the stored pointer and the alignment has to be added to the request. For both sizes
  // that sum wraps around, and a wrapped sum would yield a tiny block instead of null.
  EXPECT_EQ(fastMalloc(std::numeric_limits<size_t>::max()), nullptr);
  EXPECT_EQ(fastMalloc(std::numeric_limits<size_t>::max() - 10), nullptr);
}

TEST(AllocatorTest, DefaultAllocatorIsTheStdInstanceUntilReplaced) {
  MatAllocator* d = getDefaultAllocator();
  EXPECT_EQ(d, getDefaultAllocator());
  EXPECT_EQ(d, getStdAllocator());

  CountingAllocator counting;
  setDefaultAllocator(&counting);
  {
    Mat m;
    m.create(8, 8, kTypeU8);
    EXPECT_EQ(counting.allocations, 1);
  }
  EXPECT_EQ(counting.deallocations, 1);
  // The default is shared by the whole process and counting is a local, so it must be put back
  // before this test returns, or later matrices would use a dead allocator.
  setDefaultAllocator(d);
  EXPECT_EQ(getDefaultAllocator(), d);
}

TEST(AllocatorTest, StdAllocatorReportsStepsAndWrapsCallerData) {
  StdMatAllocator a;
  const int32_t sz[2] = {3, 5};
  size_t steps[2] = {0, 0};
  MatBuffer* u = a.allocate(2, sz, kTypeFlowS16, nullptr, steps);
  ASSERT_NE(u, nullptr);
  ASSERT_NE(u->data, nullptr);
  EXPECT_EQ(steps[1], 4u);
  EXPECT_EQ(steps[0], 20u);
  EXPECT_EQ(u->size, 60u);
  EXPECT_EQ(u->elemSize, 4u);
  // The allocator hands out the record with no references; the matrix that adopts it raises the
  // count to 1.
  EXPECT_EQ(u->refcount, 0);
  a.unmap(u);  // refcount 0: freed

  std::vector<uint8_t> own(100, 9);
  // For caller data the row step is an input and is kept, while the element step is filled in. The
  // size counts full rows with their padding, 3 * 32 = 96, which fits in the 100 bytes supplied.
  size_t ownSteps[2] = {32, 0};
  MatBuffer* w = a.allocate(2, sz, kTypeU8, own.data(), ownSteps);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->data, own.data());
  EXPECT_EQ(ownSteps[1], 1u);
  EXPECT_EQ(w->size, 96u);
  w->refcount = 1;
  a.unmap(w);  // still referenced: kept
  EXPECT_EQ(w->data, own.data());
  // deallocate follows only once the count is back at 0. It frees the record, but not the vector's
  // memory.
  w->refcount = 0;
  a.deallocate(w);  // caller data is left to the caller
  EXPECT_EQ(own[50], 9);
}
