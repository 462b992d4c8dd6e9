#include "matting/os/ThreadWindows.h"

#include <cstring>
#include <mutex>

#include "matting/os/Win32Api.h"

namespace VelqoRTCMP {
namespace {

constexpr DWORD kThreadNameException = 0x406D1388;
constexpr const char kComThreadName[] = "EngineMonitorThread";

#ifdef _WIN32
// Without a debugger nobody takes the naming exception; this handler, which
// runs after the debugger's first chance, lets the raiser continue.
LONG CALLBACK ContinueAfterThreadName(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == kThreadNameException)
    return EXCEPTION_CONTINUE_EXECUTION;
  // Other exceptions must pass on, or a real crash would be resumed at the instruction that caused
  // it.
  return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// Names the calling thread for debuggers: the naming record (type 0x1000, the
// name, thread id -1 for the calling thread, flags 0) raised as exception
// 0x406D1388.
void NameCurrentThread(const std::string& name) {
  struct {
    DWORD type;
    LPCSTR name;
    DWORD threadId;
    DWORD flags;
  } info = {0x1000, name.c_str(), static_cast<DWORD>(-1), 0};
  static_assert(sizeof(info) % sizeof(ULONG_PTR) == 0, "naming record in whole words");
#ifdef _WIN32
  static std::once_flag once;
  // The 0 puts the handler last in the vectored list; call_once keeps later named threads from
  // adding it again.
  std::call_once(once, [] { AddVectoredExceptionHandler(0, ContinueAfterThreadName); });
#endif
  // RaiseException takes pointer-sized words, so the record is copied into them: with 8-byte
  // pointers it is 24 bytes, padding included, which makes 3 words.
  ULONG_PTR args[sizeof(info) / sizeof(ULONG_PTR)];
  std::memcpy(args, &info, sizeof(info));
  RaiseException(kThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR), args);
#ifndef _WIN32
  // Linux keeps the name (truncated to what it allows) for its own tools.
  wchar_t wide[16];
  size_t n = 0;
  // Stops at 15 characters to leave room for the terminator; the unsigned cast keeps bytes above
  // 127 from widening to negative values.
  for (; n < name.size() && n < 15; ++n) wide[n] = static_cast<unsigned char>(name[n]);
  wide[n] = 0;
  SetThreadDescription(GetCurrentThread(), wide);
#endif
}

int ToOsPriority(int32_t code, bool* known) {
  *known = true;
  switch (code) {
    case kLowPriority: return THREAD_PRIORITY_BELOW_NORMAL;
    case kNormalPriority: return THREAD_PRIORITY_NORMAL;
    case kAboveNormalPriority: return THREAD_PRIORITY_ABOVE_NORMAL;
    case kHighestPriority: return THREAD_PRIORITY_HIGHEST;
    case kRealtimePriority: return THREAD_PRIORITY_TIME_CRITICAL;
    default: *known = false; return THREAD_PRIORITY_NORMAL;
  }
}

unsigned __stdcall ThreadRoutine(void* wrapper) noexcept {
  static_cast<ThreadWindows*>(wrapper)->Run();
  return 0;
}

}  // namespace

ThreadWrapper* ThreadWrapper::Create(ThreadRunFunction function, void* object, int32_t priority,
                                     const char* name) {
  std::function<bool()> fn;
  // A null function leaves fn empty, which Start refuses. The object is captured as a bare pointer
  // and must stay valid until the thread has ended.
  if (function != nullptr) fn = [function, object] { return function(object); };
  return new ThreadWindows(std::move(fn), priority, name);
}

ThreadWrapper* ThreadWrapper::Create(ThreadRunFunction function, void* object,
                                     ThreadPriority priority, const char* name) {
  return Create(function, object, static_cast<int32_t>(priority), name);
}

ThreadWrapper* ThreadWrapper::Create(std::function<bool()> function, int32_t priority,
                                     const char* name) {
  return new ThreadWindows(std::move(function), priority, name);
}

ThreadWrapper* ThreadWrapper::Create(std::function<bool()> function, int32_t priority,
                                     const char* name, int32_t) {
  return new ThreadWindows(std::move(function), priority, name);
}

uint32_t ThreadWrapper::GetThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

ThreadWindows::ThreadData::ThreadData()
    : started(EventWrapper::Create()), lock(CriticalSectionWrapper::Create()) {}

ThreadWindows::ThreadData::~ThreadData() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  delete started;
  delete lock;
}

ThreadWindows::ThreadWindows(std::function<bool()> fn, int32_t priority, const char* name)
    : data_(std::make_shared<ThreadData>()) {
  data_->fn = std::move(fn);
  data_->priority = priority;
  if (name != nullptr) data_->name = name;
}

ThreadWindows::~ThreadWindows() = default;

void ThreadWindows::RequestStop() { data_->alive.store(false); }

bool ThreadWindows::Start(uint32_t& id) {
  ThreadData& d = *data_;
  if (!d.fn || d.handle != nullptr) return false;
  unsigned tid = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, ThreadRoutine, this, 0, &tid);
  if (h == 0) return false;
  d.handle = reinterpret_cast<void*>(h);
  d.threadId = tid;
  id = tid;
  // The thread has set alive and dead once this returns. An event whose
  // system object could not be made fails its wait at once: then the run's
  // own mark is watched instead (or the end of a thread that never got to
  // it), for a Stop that found no run begun would let the owner delete the
  // wrapper the thread is about to use.
  if (d.started->Wait(kEventInfinite) != kEventSignaled) {
    for (;;) {
      d.lock->Enter();
      const bool begun = !d.dead;
      d.lock->Leave();
      if (begun || WaitForSingleObject(static_cast<HANDLE>(d.handle), 1) == WAIT_OBJECT_0) break;
    }
  }
  bool known;
  const int osPriority = ToOsPriority(d.priority, &known);
  if (known) SetThreadPriority(static_cast<HANDLE>(d.handle), osPriority);
  return true;
}

bool ThreadWindows::SetAffinity(const int32_t* cpus, uint32_t count) {
  if (cpus == nullptr || count == 0 || data_->handle == nullptr) return false;
  DWORD_PTR mask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (cpus[i] < 0 || cpus[i] > 31) return false;
    // One bit per processor: {0, 2} gives mask 5, and a repeated number changes nothing.
    mask |= DWORD_PTR{1} << cpus[i];
  }
  return SetThreadAffinityMask(static_cast<HANDLE>(data_->handle), mask) != 0;
}

bool ThreadWindows::Stop() {
  ThreadData& d = *data_;
  d.lock->Enter();
  d.alive.store(false);
  bool ended = false;
  if (d.handle != nullptr && !d.dead) {
    // Run needs this lock to set dead, so holding it during the wait would keep the thread from
    // ending.
    d.lock->Leave();
    ended = WaitForSingleObject(static_cast<HANDLE>(d.handle), kThreadStopTimeoutMs) ==
            WAIT_OBJECT_0;
    d.lock->Enter();
  }
  // dead is read again under the lock, so a run that finishes just as the wait times out still
  // counts as ended.
  const bool done = d.dead || ended;
  // A thread that still runs may be inside fn: it stays with the shared data
  // and goes when the last reference does.
  if (done) d.fn = nullptr;
  d.lock->Leave();
  return done;
}

void ThreadWindows::Run() {
  std::shared_ptr<ThreadData> d = data_;  // the run's own reference
  d->alive.store(true);
  d->lock->Enter();
  d->dead = false;
  d->lock->Leave();
  // Signalled only after alive and dead are set: a Stop that follows Start then sees a run in
  // progress, and its cleared alive is not overwritten.
  d->started->Set();

  comInitResult_.store(1);
  const bool comThread = d->name == kComThreadName;
  if (comThread) comInitResult_.store(CoInitializeEx(nullptr, 0));
  if (!d->name.empty()) NameCurrentThread(d->name);

  while (d->alive.load()) {
    if (!d->fn || !d->fn()) d->alive.store(false);
  }

  if (comThread && comInitResult_.load() == 0) {
    CoUninitialize();
    comInitResult_.store(1);
  }
  // Marking the run dead comes last because Stop may then return true and the wrapper be deleted;
  // from here only the run's own reference is used.
  d->lock->Enter();
  d->dead = true;
  d->lock->Leave();
}

}  // namespace VelqoRTCMP
