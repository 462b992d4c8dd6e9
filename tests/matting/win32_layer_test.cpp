// The Win32 calls the wrappers make, beyond what the wrappers' tests reach
// (manual-reset events, pulses, thread handles, COM counting, bad handles):
// on Linux they test our stand-in layer, on Windows (and under Wine) the same
// expectations hold for the system's own calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "matting/os/Win32Api.h"

namespace {

TEST(Win32LayerTest, BadHandlesFail) {
  int notAHandle = 0;
  EXPECT_EQ(WaitForSingleObject(&notAHandle, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(&notAHandle));
  EXPECT_FALSE(CloseHandle(&notAHandle));
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(SetEvent(e));  // closed
#ifndef _WIN32
  // The stand-in has no named events.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr);
#endif
}

TEST(Win32LayerTest, ManualResetEventStaysSignalled) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Win32LayerTest, PulseReleasesWaitersOnly) {
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
    EXPECT_TRUE(PulseEvent(e));  // nobody waits: nothing stays signalled
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // Nor is the pulse kept for a later waiter (a wait of 0 ms returns
    // before it would look for one).
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT) << "manual " << manual;
    std::atomic<int> released{0};
    std::thread a([&] { released += WaitForSingleObject(e, 3000) == WAIT_OBJECT_0; });
    std::thread b([&] { released += WaitForSingleObject(e, 3000) == WAIT_OBJECT_0; });
    // Pulse until somebody is released; an auto-reset event lets one go per
    // pulse, a manual-reset one every waiter of that moment.
    while (released.load() == 0) {
      PulseEvent(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (released.load() < 2) {
      PulseEvent(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a.join();
    b.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "manual " << manual;
    CloseHandle(e);
  }
}

unsigned __stdcall Sleeper(void* p) {
  Sleep(50);
  static_cast<std::atomic<int>*>(p)->store(1);
  return 0;
}

TEST(Win32LayerTest, ThreadHandleIsSignalledWhenTheRoutineReturns) {
  std::atomic<int> done{0};
  unsigned id = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Sleeper, &done, 0, &id));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
  EXPECT_FALSE(SetThreadPriority(h, 7));  // not a priority code
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Win32LayerTest, ClosingARunningThreadsHandleIsSafe) {
  std::atomic<int> done{0};
  unsigned id = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Sleeper, &done, 0, &id));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  while (done.load() == 0) Sleep(1);
  Sleep(20);  // the thread's own reference goes with its end
}

TEST(Win32LayerTest, ComInitialisationIsCountedPerThread) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Fully uninitialised: a new model is accepted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
#ifndef _WIN32
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
#endif
  }).join();
  // Another thread starts from nothing.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}

void CALLBACK CountTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  ++*reinterpret_cast<std::atomic<int>*>(user);
}

TEST(Win32LayerTest, TimerCallsItsFunctionUntilKilled) {
  std::atomic<int> ticks{0};
  const MMRESULT id = timeSetEvent(2, 0, CountTick, reinterpret_cast<DWORD_PTR>(&ticks),
                                   TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  ASSERT_NE(id, 0u);
  while (ticks.load() < 3) Sleep(1);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const int atKill = ticks.load();
  Sleep(20);
  EXPECT_EQ(ticks.load(), atKill);
  EXPECT_NE(timeKillEvent(id), TIMERR_NOERROR);  // no such timer any more
#ifndef _WIN32
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeSetEvent(0, 0, CountTick, 0, TIME_ONESHOT), 0u);
#endif
}

#ifndef _WIN32
TEST(Win32LayerDeathTest, OtherExceptionsEndTheProcess) {
  ULONG_PTR args[1] = {0};
  RaiseException(0x406D1388, 0, 1, args);  // the naming code returns
  EXPECT_DEATH(RaiseException(0xC0000005, 0, 1, args), "Unhandled exception");
}
#else
TEST(Win32LayerDeathTest, OtherExceptionsEndTheProcess) {
  GTEST_SKIP() << "without a handler Windows ends the process itself";
}
#endif

}  // namespace
