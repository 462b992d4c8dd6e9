// Events and locks of the operating-system wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "matting/os/CriticalSectionWrapper.h"
#include "matting/os/EventWindows.h"
#include "matting/os/EventWrapper.h"

using namespace VelqoRTCMP;

namespace {

std::unique_ptr<EventWrapper> NewEvent() { return std::unique_ptr<EventWrapper>(EventWrapper::Create()); }

TEST(EventWrapperTest, WaitTimesOutOnAnEventNobodySets) {
  auto e = NewEvent();
  EXPECT_EQ(e->Wait(100), kEventTimeout);
  EXPECT_EQ(e->Wait(0), kEventTimeout);
}

TEST(EventWrapperTest, SetIsConsumedByOneWait) {
  auto e = NewEvent();
  ASSERT_TRUE(e->Set());
  EXPECT_EQ(e->Wait(100), kEventSignaled);
  EXPECT_EQ(e->Wait(100), kEventTimeout);
  // Two Sets without a wait in between still signal only once.
  ASSERT_TRUE(e->Set());
  ASSERT_TRUE(e->Set());
  EXPECT_EQ(e->Wait(0), kEventSignaled);
  EXPECT_EQ(e->Wait(0), kEventTimeout);
}

TEST(EventWrapperTest, ResetClearsASignal) {
  auto e = NewEvent();
  ASSERT_TRUE(e->Set());
  ASSERT_TRUE(e->Reset());
  EXPECT_EQ(e->Wait(50), kEventTimeout);
}

TEST(EventWrapperTest, SetReleasesAWaiterOnAnotherThread) {
  auto e = NewEvent();
  std::atomic<int> result{0};
  std::thread waiter([&] { result = e->Wait(kEventInfinite); });
  // Whether the waiter is already waiting or not, the signal reaches it.
  ASSERT_TRUE(e->Set());
  waiter.join();
  EXPECT_EQ(result.load(), kEventSignaled);
}

TEST(EventWrapperTest, OneSetReleasesOnlyOneOfTwoWaiters) {
  auto e = NewEvent();
  std::atomic<int> signalled{0}, timedOut{0};
  auto wait = [&] {
    const EventWaitResult r = e->Wait(1500);
    (r == kEventSignaled ? signalled : timedOut)++;
  };
  std::thread a(wait), b(wait);
  ASSERT_TRUE(e->Set());
  a.join();
  b.join();
  EXPECT_EQ(signalled.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
}

TEST(EventWrapperTest, OneShotTimerSetsTheEventOnce) {
  auto e = NewEvent();
  ASSERT_TRUE(e->StartTimer(false, 30));
  EXPECT_EQ(e->Wait(5000), kEventSignaled);
  EXPECT_EQ(e->Wait(200), kEventTimeout);
  EXPECT_TRUE(e->StopTimer());
}

TEST(EventWrapperTest, PeriodicTimerPulsesWaiters) {
  auto e = NewEvent();
  ASSERT_TRUE(e->StartTimer(true, 10));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e->Wait(5000), kEventSignaled) << "pulse " << i;
  EXPECT_TRUE(e->StopTimer());
  EXPECT_EQ(e->Wait(200), kEventTimeout);
}

TEST(EventWrapperTest, PulseWithoutWaiterLeavesTheEventNonSignalled) {
  // A set-once timer would leave the event signalled; pulses that find nobody
  // waiting must not.
  auto e = NewEvent();
  ASSERT_TRUE(e->StartTimer(true, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(e->StopTimer());
  EXPECT_EQ(e->Wait(0), kEventTimeout);
  // Nor is a pulse kept for a later waiter.
  EXPECT_EQ(e->Wait(50), kEventTimeout);
}

TEST(EventWrapperTest, StartTimerReplacesTheRunningTimer) {
  auto e = NewEvent();
  ASSERT_TRUE(e->StartTimer(true, 5));
  ASSERT_TRUE(e->StartTimer(false, 20));  // the periodic one is stopped
  EXPECT_EQ(e->Wait(5000), kEventSignaled);
  EXPECT_EQ(e->Wait(200), kEventTimeout);
}

TEST(EventWrapperTest, DestroyingStopsTheTimer) {
  // The timer itself is asked: once the event is gone, killing its timer
  // must find no such timer (Windows answers MMSYSERR_INVALPARAM, Wine
  // TIMERR_NOCANDO). Were it still running, this kill would succeed, and
  // stop it.
  for (bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "periodic" : "one shot");
    auto e = NewEvent();
    ASSERT_TRUE(e->StartTimer(periodic, periodic ? 1 : 60000));
    const UINT id = static_cast<EventWindows*>(e.get())->TimerId();
    ASSERT_NE(id, 0u);
    e.reset();
    EXPECT_NE(timeKillEvent(id), TIMERR_NOERROR) << "the timer outlived its event";
  }
}

TEST(CriticalSectionWrapperTest, ExcludesOtherThreads) {
  std::unique_ptr<CriticalSectionWrapper> lock(CriticalSectionWrapper::Create());
  long counter = 0;  // plain on purpose: only the lock orders the increments
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CriticalSectionScoped hold(lock.get());
        counter = counter + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
