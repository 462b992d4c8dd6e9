// The stage timer's list and the exact text of the timing line and the hex
// dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "matting/StageTimer.h"

using namespace VelqoMatting;

namespace {

// The stage tests place marks with StageTimer and read them back through snapshots and formatters.
// The marks are shared by the whole process, so each of these tests opens with a start mark, which
// discards what earlier tests left. Expected texts are built from the recorded times, since real
// durations vary. The hex dump test at the end uses none of this state. Entry gives the name of a
// map's first entry, or an empty string for an empty map.
std::string Entry(const StageTimeMap& m) { return m.empty() ? "" : m.begin()->first; }

TEST(StageTimerTest, StartMarkThenTwoMarksGiveFourEntries) {
  StageTimer("\nstart", false, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  StageTimer("a", false, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The second argument adds a "totaltime" entry after the mark's own, so three calls give 1 + 1 +
  // 2 = 4 entries.
  StageTimer("b", true, false);
  const std::vector<StageTimeMap> list = StageTimeListSnapshot();
  ASSERT_EQ(list.size(), 4u);
  for (const auto& m : list) EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(Entry(list[0]), "\nstart");
  EXPECT_EQ(list[0].begin()->second, 0.0);
  EXPECT_EQ(Entry(list[1]), "a");
  EXPECT_EQ(Entry(list[2]), "b");
  EXPECT_EQ(Entry(list[3]), "totaltime");
  const double a = list[1].begin()->second, b = list[2].begin()->second;
  const double total = list[3].begin()->second;
  EXPECT_GT(a, 0.0);
  EXPECT_GT(b, 0.0);
  // The total runs from the start mark: the two intervals, up to rounding.
  EXPECT_NEAR(total, a + b, 1e-6);
  // The map keeps only the latest mark.
  const StageTimeMap latest = StageTimeMapSnapshot();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest.begin()->first, "totaltime");
}

TEST(StageTimerTest, SecondStartMarkDropsTheFirst) {
  StageTimer("\nfirst", false, true);
  StageTimer("x", false, false);
  StageTimer("\nsecond", false, true);
  const auto list = StageTimeListSnapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Entry(list[0]), "\nsecond");
  EXPECT_EQ(list[0].begin()->second, 0.0);
}

TEST(StageTimerTest, StageListTextIsNamesBlanksMillisecondsCommas) {
  StageTimer("\nprocess start", false, true);
  StageTimer("pre resize", false, false);
  const auto list = StageTimeListSnapshot();
  ASSERT_EQ(list.size(), 2u);
  char expected[256];
  // The leading line break belongs to the start mark's name; the formatter adds the blank, six
  // decimals and a comma per entry, and one line break at the end.
  std::snprintf(expected, sizeof(expected), "\nprocess start 0.000000,pre resize %f,\n",
                list[1].begin()->second);
  EXPECT_EQ(FormatStageList(), expected);
  // The latest stage alone has the same form but no closing line break.
  std::snprintf(expected, sizeof(expected), "pre resize %f,", list[1].begin()->second);
  EXPECT_EQ(FormatLatestStage(), expected);
}

TEST(StageTimerTest, ElapsedReadsWithoutMarking) {
  StageTimer("\ns", false, true);
  const size_t before = StageTimeListSnapshot().size();
  double sinceStart = -1, sincePrev = -1;
  const double r = StageElapsed(&sinceStart, &sincePrev, false);
  EXPECT_EQ(r, sincePrev);
  // Only the start mark exists, so both times run from the same point and may be equal.
  EXPECT_GE(sinceStart, sincePrev);
  EXPECT_EQ(StageTimeListSnapshot().size(), before);
}

TEST(StageTimerTest, MarksFromManyThreadsAreAllKept) {
  StageTimer("\nthreads", false, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) StageTimer("m", i % 2 == 0, false);
    });
  for (auto& t : threads) t.join();
  // Of each thread's 250 marks, the 125 with even i add a total as well: 1 + 4 * 375 = 1501
  // entries. A lost update between threads would leave fewer.
  EXPECT_EQ(StageTimeListSnapshot().size(), 1u + 4u * (250u + 125u));
}

struct DumpCase {
  std::vector<uint8_t> bytes;
  std::string expected;
};

TEST(HexDumpTest, Format) {
  std::string line32;
  for (int i = 0; i < 32; ++i) line32 += "0x07,";
  // A line holds 32 bytes, and the break comes before a line, not after it: byte 33 opens a second
  // line, while exactly 32 bytes end without a break. With no bytes, not even the break after the
  // title appears.
  const std::vector<DumpCase> cases = {
      {{0, 255, 16}, "H:\n0x00,0xff,0x10,"},
      {{}, "H:"},
      {std::vector<uint8_t>(33, 7), "H:\n" + line32 + "\n0x07,"},
      {std::vector<uint8_t>(32, 7), "H:\n" + line32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatHexDump("H:", c.bytes.data(), static_cast<int64_t>(c.bytes.size())),
              c.expected);
  // A null pointer, even with a positive length, and a negative length both give the title alone,
  // unchanged.
  EXPECT_EQ(FormatHexDump("\ncur gray :\n", nullptr, 10), "\ncur gray :\n");
  const uint8_t one = 0xab;
  EXPECT_EQ(FormatHexDump("", &one, -1), "");
}

}  // namespace
