// Threads of the Linux Win32 layer: creation, ids, priorities, affinity,
// names and the exception call the wrappers use to name a thread.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "win32_objects.h"

namespace vq_win32 {
namespace {

thread_local ThreadObject* t_current = nullptr;
// The object of a thread this layer did not start (made on first use; the
// owner's reference is never dropped, so nothing deletes it).
thread_local ThreadObject t_foreign;
thread_local bool t_foreignReady = false;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void* Trampoline(void* p) {
  auto* t = static_cast<ThreadObject*>(p);
  t_current = t;
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->tid = CurrentTid();
    t->running = true;
  }
  t->cv.notify_all();
  t->routine(t->arg);
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->finished = true;
  }
  t->cv.notify_all();
  t_current = nullptr;
  Release(t);  // the thread's own reference
  return nullptr;
}

ThreadObject* AcquireThread(HANDLE handle) {
  KernelObject* o = Acquire(handle);
  if (o == nullptr) return nullptr;
  if (o->kind != ObjectKind::kThread) {
    Release(o);
    return nullptr;
  }
  return static_cast<ThreadObject*>(o);
}

// Niceness asked for each priority code; best effort (raising it needs
// privileges the process may not have).
int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -15;
    default: return 0;
  }
}

bool KnownPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

ThreadObject* CurrentThreadObject() {
  if (t_current != nullptr) return t_current;
  if (!t_foreignReady) {
    t_foreignReady = true;
    t_foreign.foreign = true;
    t_foreign.running = true;
    t_foreign.pt = pthread_self();
    t_foreign.tid = CurrentTid();
  }
  return &t_foreign;
}

}  // namespace vq_win32

using namespace vq_win32;

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* startAddress)(void*),
                         void* argList, unsigned initFlag, unsigned* threadId) {
  if (startAddress == nullptr || initFlag != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* t = new (std::nothrow) ThreadObject;
  if (t == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  t->routine = startAddress;
  t->arg = argList;
  t->refs.store(2);  // the handle and the running thread
  // Registered before the thread exists, so that a refused registration
  // leaves no thread behind.
  HANDLE handle = Register(t);
  if (handle == nullptr) {
    delete t;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread may start before pthread_create returns: hold the lock so that
  // it cannot finish (and end) before `pt` is stored.
  std::unique_lock<std::mutex> lock(t->m);
  const int rc = pthread_create(&t->pt, &attr, Trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    lock.unlock();
    t->refs.store(1);  // no thread holds it
    Close(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  t->cv.wait(lock, [&] { return t->running; });
  if (threadId != nullptr) *threadId = static_cast<unsigned>(t->tid);
  lock.unlock();
  return reinterpret_cast<uintptr_t>(handle);
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(CurrentThreadObject()->tid); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!KnownPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ThreadObject* t = AcquireThread(thread);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->priority = priority;
    if (!t->finished) setpriority(PRIO_PROCESS, static_cast<id_t>(t->tid), NiceFor(priority));
  }
  Release(t);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  ThreadObject* t = AcquireThread(thread);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  int p;
  {
    std::lock_guard<std::mutex> lock(t->m);
    p = t->priority;
  }
  Release(t);
  return p;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  ThreadObject* t = AcquireThread(thread);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  DWORD_PTR previous = 0;
  {
    std::lock_guard<std::mutex> lock(t->m);
    cpu_set_t old, want;
    CPU_ZERO(&old);
    CPU_ZERO(&want);
    for (unsigned n = 0; n < sizeof(DWORD_PTR) * 8; ++n)
      if ((mask >> n) & 1u) CPU_SET(n, &want);
    if (mask != 0 && !t->finished && pthread_getaffinity_np(t->pt, sizeof(old), &old) == 0 &&
        pthread_setaffinity_np(t->pt, sizeof(want), &want) == 0) {
      for (unsigned n = 0; n < sizeof(DWORD_PTR) * 8; ++n)
        if (CPU_ISSET(n, &old)) previous |= DWORD_PTR{1} << n;
    }
  }
  Release(t);
  if (previous == 0) SetLastError(ERROR_INVALID_PARAMETER);
  return previous;
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
  if (description == nullptr) return E_INVALIDARG;
  ThreadObject* t = AcquireThread(thread);
  if (t == nullptr) return E_INVALIDARG;
  // Linux keeps 15 characters (16 bytes with the terminator).
  std::string name;
  for (const wchar_t* p = description; *p != 0 && name.size() < 15; ++p)
    name.push_back(*p > 0 && *p < 128 ? static_cast<char>(*p) : '?');
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(t->m);
    if (t->finished || pthread_setname_np(t->pt, name.c_str()) != 0) hr = E_INVALIDARG;
  }
  Release(t);
  return hr;
}

void RaiseException(DWORD code, DWORD, DWORD, const ULONG_PTR*) {
  // The debugger's thread-naming exception: no debugger takes it here, and the
  // raiser continues as if one had.
  if (code == 0x406D1388u) return;
  std::fprintf(stderr, "Unhandled exception 0x%08x\n", static_cast<unsigned>(code));
  std::abort();
}
