// A small Win32-style API for Linux: the thread, event, critical-section,
// multimedia-timer and COM-initialisation calls the matting wrappers make,
// with the Windows names, argument orders and result codes, implemented on the
// C++ standard library and POSIX threads. Only what the wrappers and their
// tests use is here.
//
// Handles are pointers to reference-counted kernel-object stand-ins (events
// and threads); CloseHandle drops one reference. A thread holds a reference to
// its own handle until its routine returns, so closing the handle of a running
// thread is safe.
#pragma once

#include <cstdint>

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using HRESULT = int32_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using WCHAR = wchar_t;
using LPCWSTR = const wchar_t*;
using LPCSTR = const char*;
using MMRESULT = uint32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define WINAPI
#define CALLBACK
#define __stdcall

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;

// Thread priorities (SetThreadPriority / GetThreadPriority).
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

struct SECURITY_ATTRIBUTES;

// The calling thread's last error (per thread).
DWORD GetLastError();
void SetLastError(DWORD error);

BOOL CloseHandle(HANDLE handle);

// Events. Named events are not supported (a non-null name fails with
// ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases one waiter of an auto-reset event (all waiters of a manual-reset
// one) if any waits; the event is left non-signalled either way.
BOOL PulseEvent(HANDLE event);
// Events: WAIT_OBJECT_0 when signalled (an auto-reset event is consumed),
// WAIT_TIMEOUT, WAIT_FAILED for a bad handle. Threads: WAIT_OBJECT_0 once the
// thread's routine has returned.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Critical sections: recursive locks, as on Windows.
struct CRITICAL_SECTION {
  void* impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);

// Threads. _beginthreadex returns the thread's handle (0 on failure) and
// writes its id; the thread starts at once (initflag must be 0) with the
// default stack size when stackSize is 0.
uintptr_t _beginthreadex(void* security, unsigned stackSize,
                         unsigned(__stdcall* startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId);
DWORD GetCurrentThreadId();
// A pseudo handle meaning "the calling thread" (not to be closed).
HANDLE GetCurrentThread();
void Sleep(DWORD milliseconds);
// Priorities are best effort: the code is recorded (GetThreadPriority returns
// it) and the OS is asked for a matching niceness, which may be refused.
// Accepts the seven THREAD_PRIORITY_* codes, refuses anything else.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Bit n of the mask is processor n. Returns the thread's previous mask, 0
// when refused (an empty mask or processors the OS does not offer).
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
// Gives the OS the thread's name, truncated to the 15 characters Linux keeps.
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);

// Exceptions. Only the debugger's thread-naming code (0x406D1388) is raised
// by the wrappers: without a debugger nobody takes it and execution continues
// after the call. Any other code ends the process, as an unhandled exception
// would.
void RaiseException(DWORD code, DWORD flags, DWORD numberOfArguments, const ULONG_PTR* arguments);

// Multimedia timers. fuEvent: TIME_ONESHOT or TIME_PERIODIC, plus one of
// TIME_CALLBACK_FUNCTION (callback is an LPTIMECALLBACK), TIME_CALLBACK_EVENT_SET
// or TIME_CALLBACK_EVENT_PULSE (callback is an event handle). The timer runs
// on a thread of its own. Returns the timer id, 0 on failure.
using LPTIMECALLBACK = void(CALLBACK*)(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR dw1,
                                       DWORD_PTR dw2);
constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
constexpr UINT TIME_CALLBACK_EVENT_SET = 0x0010;
constexpr UINT TIME_CALLBACK_EVENT_PULSE = 0x0020;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT fuEvent);
MMRESULT timeKillEvent(UINT timerId);

// COM initialisation, counted per thread: the first call of a thread gives
// S_OK, further calls in the same model S_FALSE, a call in the other model
// RPC_E_CHANGED_MODE (not counted). CoUninitialize undoes one counted call.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
