// The thread wrapper: start, stop, priority, name, COM initialisation and
// affinity. The platform's own calls only read back what the wrapper did.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "matting/os/EventWrapper.h"
#include "matting/os/ThreadWindows.h"
#include "matting/os/Win32Api.h"

#ifndef _WIN32
#include <pthread.h>
#endif

using namespace VelqoRTCMP;

namespace {

// The downcast relies on Create handing back a ThreadWindows. Tests need that type to reach
// Handle, Name and ComInitResult. The caller owns the wrapper.
std::unique_ptr<ThreadWindows> NewThread(std::function<bool()> fn, int32_t priority = kNormalPriority,
                                         const char* name = nullptr) {
  return std::unique_ptr<ThreadWindows>(
      static_cast<ThreadWindows*>(ThreadWrapper::Create(std::move(fn), priority, name)));
}

// p must point to an atomic counter that outlives the run. Returning false ends the loop, so a run
// that got as far as its first pass leaves the counter exactly 1 higher.
bool CountAndStop(void* p) {
  ++*static_cast<std::atomic<int>*>(p);
  return false;
}

// Stop ends the loop before its first pass when it comes first, so the tests
// wait for the pass they look at.
void WaitUntil(const std::atomic<int>& flag, int value = 1) {
  while (flag.load() < value) std::this_thread::yield();
}

TEST(ThreadWrapperTest, StartWithoutFunctionFails) {
  std::unique_ptr<ThreadWrapper> t(ThreadWrapper::Create(nullptr, nullptr, kNormalPriority, "x"));
  // 77 is only a marker: a refused Start must leave the caller's id alone, and an id left at 0
  // could not show that.
  uint32_t id = 77;
  EXPECT_FALSE(t->Start(id));
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(static_cast<ThreadWindows*>(t.get())->Handle(), nullptr);
  EXPECT_TRUE(t->Stop());  // never ran
}

TEST(ThreadWrapperTest, FunctionReturningFalseRunsOnePass) {
  std::atomic<int> passes{0};
  std::unique_ptr<ThreadWrapper> t(
      ThreadWrapper::Create(CountAndStop, &passes, kNormalPriority, "one pass"));
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  EXPECT_NE(id, 0u);
  WaitUntil(passes);
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(passes.load(), 1);
}

TEST(ThreadWrapperTest, StartIsRefusedTheSecondTime) {
  std::atomic<int> passes{0};
  std::unique_ptr<ThreadWrapper> t(ThreadWrapper::Create(CountAndStop, &passes, kNormalPriority, nullptr));
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  WaitUntil(passes);
  EXPECT_TRUE(t->Stop());
  uint32_t again = 5;
  // The first run is already over here, so the refusal is not about a thread still running: a
  // wrapper serves one run only. The marker 5 shows that the id is not written either.
  EXPECT_FALSE(t->Start(again));
  EXPECT_EQ(again, 5u);
  EXPECT_EQ(passes.load(), 1);
}

TEST(ThreadWrapperTest, RequestStopEndsTheLoopAfterThePass) {
  std::atomic<int> passes{0};
  // The function returns true on each pass, so only the stop request can end this loop.
  auto t = NewThread([&] {
    ++passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  });
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  while (passes.load() < 3) std::this_thread::yield();
  t->RequestStop();
  EXPECT_TRUE(t->Stop());
  const int atStop = passes.load();
  // At about 1 ms a pass, a loop still alive would add up to some 20 passes in this time, so an
  // unchanged count shows that the loop had ended when Stop returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), atStop);
}

TEST(ThreadWrapperTest, StopRightAfterStartEndsTheRun) {
  std::atomic<int> passes{0};
  std::unique_ptr<ThreadWrapper> t(ThreadWrapper::Create(CountAndStop, &passes, kNormalPriority, nullptr));
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  EXPECT_TRUE(t->Stop());
  // Both 0 and 1 are right: 0 when Stop came before the first pass, 1 when the pass got in first.
  EXPECT_LE(passes.load(), 1);
}

TEST(ThreadWrapperTest, IdIsTheRunningThreadsId) {
  std::atomic<uint32_t> inside{0};
  std::atomic<int> ran{0};
  auto t = NewThread([&] {
    // The id is stored before ran is raised, so it is in place once WaitUntil(ran) returns.
    inside = ThreadWrapper::GetThreadId();
    ran = 1;
    return false;
  });
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  WaitUntil(ran);
  ASSERT_TRUE(t->Stop());
  EXPECT_EQ(inside.load(), id);
  EXPECT_NE(id, ThreadWrapper::GetThreadId());
}

// The two forms that take a function and its argument, told apart by the
// priority's type: each makes a thread that calls function(argument) with
// the name and priority given.
struct Served {
  // The function blocks on this event, which keeps the thread alive while the test looks at it.
  std::unique_ptr<EventWrapper> release{EventWrapper::Create()};
  std::atomic<int> passes{0};
  std::atomic<void*> argument{nullptr};
};

bool ServeUntilReleased(void* p) {
  auto* s = static_cast<Served*>(p);
  // The argument is stored before the count goes up, so a test that has seen passes reach 1 can
  // read it.
  s->argument = p;
  ++s->passes;
  s->release->Wait(kEventInfinite);
  return false;
}

TEST(ThreadWrapperTest, BothFunctionAndArgumentFormsCallTheFunctionWithItsArgument) {
  using CodeForm = ThreadWrapper* (*)(ThreadWrapper::ThreadRunFunction, void*, int32_t, const char*);
  using EnumForm = ThreadWrapper* (*)(ThreadWrapper::ThreadRunFunction, void*, ThreadPriority, const char*);
  // The typed pointer selects the overload. In a direct call kHighestPriority, being a
  // ThreadPriority, would pick the enum form, and the int32_t form would not be exercised.
  const CodeForm byCode = &ThreadWrapper::Create;
  const EnumForm byEnum = &ThreadWrapper::Create;
  for (const bool enumForm : {false, true}) {
    SCOPED_TRACE(enumForm ? "ThreadPriority" : "int32 code");
    // Declared before the wrapper, so that it is destroyed after it; the thread holds a pointer to
    // it.
    Served s;
    std::unique_ptr<ThreadWrapper> t(enumForm ? byEnum(ServeUntilReleased, &s, kHighestPriority, "served")
                                              : byCode(ServeUntilReleased, &s, kHighestPriority, "served"));
    auto* w = static_cast<ThreadWindows*>(t.get());
    EXPECT_EQ(w->Name(), "served");
    uint32_t id = 0;
    ASSERT_TRUE(t->Start(id));
    WaitUntil(s.passes);
    EXPECT_EQ(s.argument.load(), &s);
    EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(w->Handle())), THREAD_PRIORITY_HIGHEST);
    // The release has to come before Stop. Stop waits for the current pass to end, and this pass
    // waits without limit, so in the other order Stop would run into its time limit and return
    // false.
    s.release->Set();
    EXPECT_TRUE(t->Stop());
    EXPECT_EQ(s.passes.load(), 1);
  }
  // Without a function neither form starts a thread.
  std::unique_ptr<ThreadWrapper> none(byEnum(nullptr, nullptr, kNormalPriority, nullptr));
  uint32_t id = 0;
  EXPECT_FALSE(none->Start(id));
  EXPECT_TRUE(none->Stop());
}

// Pairs the wrapper's own priority code with the value GetThreadPriority must then report.
struct PriorityCase {
  int32_t code;
  int expected;
};

// Test names show the parameters in words (the default printer dumps bytes).
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << "code " << c.code << " gives " << c.expected; }

class ThreadPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriorityTest, StartAppliesThePriority) {
  std::unique_ptr<EventWrapper> release(EventWrapper::Create());
  // The wait yields kEventSignaled once released, the comparison is then false, and the loop ends
  // after that one pass.
  auto t = NewThread([&] { return release->Wait(kEventInfinite) != kEventSignaled; },
                     GetParam().code, "prio");
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  // Read without waiting for a pass: the priority must already be in force when Start returns.
  EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(t->Handle())), GetParam().expected);
  release->Set();
  EXPECT_TRUE(t->Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ThreadPriorityTest,
    ::testing::Values(PriorityCase{kLowPriority, THREAD_PRIORITY_BELOW_NORMAL},
                      PriorityCase{kNormalPriority, THREAD_PRIORITY_NORMAL},
                      PriorityCase{kAboveNormalPriority, THREAD_PRIORITY_ABOVE_NORMAL},
                      PriorityCase{kHighestPriority, THREAD_PRIORITY_HIGHEST},
                      PriorityCase{kRealtimePriority, THREAD_PRIORITY_TIME_CRITICAL},
                      // Unknown codes leave the default.
                      PriorityCase{0, THREAD_PRIORITY_NORMAL},
                      PriorityCase{6, THREAD_PRIORITY_NORMAL}));

TEST(ThreadWrapperTest, KeepsTheWholeName) {
  // Longer than what Linux keeps, so the two copies differ: the wrapper returns the whole string,
  // the system "MattingThread-w".
  const std::string longName = "MattingThread-with-a-long-name";
  std::string seenByOs;
  std::atomic<int> ran{0};
  auto t = NewThread(
      [&] {
#ifndef _WIN32
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        // A plain string is enough here: it is written before ran is raised and read only after
        // Stop has returned true.
        seenByOs = buf;
#endif
        ran = 1;
        return false;
      },
      kNormalPriority, longName.c_str());
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  WaitUntil(ran);
  ASSERT_TRUE(t->Stop());
  EXPECT_EQ(t->Name(), longName);
#ifndef _WIN32
  // Linux keeps 15 characters of it.
  EXPECT_EQ(seenByOs, longName.substr(0, 15));
#endif
}

struct ComCase {
  const char* name;
  bool initialisesCom;
};

void PrintTo(const ComCase& c, std::ostream* os) {
  // Null is tested first, because streaming a null char pointer is undefined behaviour.
  if (!c.name) {
    *os << "no name";
  } else if (!*c.name) {
    *os << "empty name";
  } else {
    *os << c.name;
  }
  *os << (c.initialisesCom ? ", initialises COM" : ", no COM");
}

class ThreadComTest : public ::testing::TestWithParam<ComCase> {};

TEST_P(ThreadComTest, OnlyTheMonitorThreadInitialisesCom) {
  // -99 is none of the values expected below, so a result that was never written fails the checks.
  int32_t resultInRun = -99;
  HRESULT again = -99, otherModel = -99;
  ThreadWindows* self = nullptr;
  std::atomic<int> ran{0};
  auto t = NewThread(
      [&] {
        resultInRun = self->ComInitResult();
        // A second initialisation in the same model is counted (S_FALSE) when
        // the thread already has COM, else it is the first (S_OK).
        again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Only a successful call needs a matching CoUninitialize. The apartment-threaded call is
        // expected to fail with RPC_E_CHANGED_MODE, which adds no count, so a single release
        // restores the state from before this pass.
        if (SUCCEEDED(again)) {
          otherModel = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
          CoUninitialize();
        }
        ran = 1;
        return false;
      },
      kNormalPriority, GetParam().name);
  // The function reads self on the new thread, so it must be set before Start.
  self = t.get();
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  WaitUntil(ran);
  ASSERT_TRUE(t->Stop());
  // Holds for every name: by then the thread is in the multithreaded model, entered either before
  // the pass or by the call inside it.
  EXPECT_EQ(otherModel, RPC_E_CHANGED_MODE);
  if (GetParam().initialisesCom) {
    EXPECT_EQ(resultInRun, S_OK);
    EXPECT_EQ(again, S_FALSE);
  } else {
    // 1 is what ComInitResult gives when the run did not initialise COM.
    EXPECT_EQ(resultInRun, 1);
    EXPECT_EQ(again, S_OK);
  }
  EXPECT_EQ(t->ComInitResult(), 1);  // back to 1 once the run has ended
}

// The near misses, one character longer and one shorter, show that the whole name must match, not
// a prefix. An empty and a null name must also run without COM.
INSTANTIATE_TEST_SUITE_P(Names, ThreadComTest,
                         ::testing::Values(ComCase{"EngineMonitorThread", true},
                                           ComCase{"EngineMonitorThread2", false},
                                           ComCase{"EngineMonitorThrea", false},
                                           ComCase{"EngineMonitor", false},
                                           ComCase{"", false}, ComCase{nullptr, false}));

TEST(ThreadWrapperTest, SetAffinityAppliesTheMaskOfTheListedProcessors) {
  // hardware_concurrency may return 0 when the number is unknown; the test is skipped then too.
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs processors 0 and 2";
  std::unique_ptr<EventWrapper> release(EventWrapper::Create());
  auto t = NewThread([&] { return release->Wait(kEventInfinite) != kEventSignaled; });
  // Each index sets its own bit: 1 << 0 plus 1 << 2 gives the mask 0b101.
  const int32_t cpus[] = {0, 2};
  EXPECT_FALSE(t->SetAffinity(cpus, 2));  // not started
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  ASSERT_TRUE(t->SetAffinity(cpus, 2));
  // The platform reports the mask it replaces: the one the wrapper applied.
  const HANDLE h = static_cast<HANDLE>(t->Handle());
  EXPECT_EQ(SetThreadAffinityMask(h, 0b101), DWORD_PTR{0b101});
  release->Set();
  EXPECT_TRUE(t->Stop());
}

TEST(ThreadWrapperTest, SetAffinityRefusesBadLists) {
  std::unique_ptr<EventWrapper> release(EventWrapper::Create());
  auto t = NewThread([&] { return release->Wait(kEventInfinite) != kEventSignaled; });
  uint32_t id = 0;
  // The thread is running, so the refusals below come from the lists and not from a missing start.
  ASSERT_TRUE(t->Start(id));
  // Processor 0 is valid, but the one bad entry, 32, refuses the whole list.
  const int32_t tooHigh[] = {0, 32};
  const int32_t negative[] = {-1};
  // A good list, so that the count of 0 alone causes its refusal.
  const int32_t one[] = {0};
  EXPECT_FALSE(t->SetAffinity(tooHigh, 2));
  EXPECT_FALSE(t->SetAffinity(negative, 1));
  EXPECT_FALSE(t->SetAffinity(one, 0));
  EXPECT_FALSE(t->SetAffinity(nullptr, 1));
  release->Set();
  EXPECT_TRUE(t->Stop());
}

TEST(ThreadWrapperTest, WrapperMayGoBeforeItsThreadFinishesTheTail) {
  // Stop returning true allows deleting the wrapper at once, many times over.
  for (int i = 0; i < 200; ++i) {
    // Wrapper and counter both go at the end of each round, right after Stop, so the finishing
    // thread must not touch either of them by then. Repeating this gives a late access many
    // chances to show.
    std::atomic<int> passes{0};
    std::unique_ptr<ThreadWrapper> t(ThreadWrapper::Create(CountAndStop, &passes, kAboveNormalPriority, "t"));
    uint32_t id = 0;
    ASSERT_TRUE(t->Start(id));
    WaitUntil(passes);
    ASSERT_TRUE(t->Stop());
    EXPECT_EQ(passes.load(), 1);
  }
}

// Slow (10 s): the one test of Stop's time limit.
TEST(ThreadWrapperSlowTest, StopGivesUpAfterTenSecondsOnAFunctionThatNeverReturns) {
  std::unique_ptr<EventWrapper> release(EventWrapper::Create());
  std::atomic<bool> inside{false};
  auto t = NewThread([&] {
    inside = true;
    release->Wait(kEventInfinite);
    // Returning true leaves it to the stop request to end the loop after the release.
    return true;
  });
  uint32_t id = 0;
  ASSERT_TRUE(t->Start(id));
  while (!inside.load()) std::this_thread::yield();
  // On false the thread is still inside its pass, so the wrapper, the event and the flag must all
  // stay alive. Stop may be called again later.
  EXPECT_FALSE(t->Stop());
  // Once the pass ends the loop ends too (alive is false); then the wrapper
  // may go.
  release->Set();
  EXPECT_TRUE(t->Stop());
}

}  // namespace
