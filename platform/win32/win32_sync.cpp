// Handles, events and critical sections of the Linux Win32 layer.
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "win32_objects.h"

namespace vq_win32 {
namespace {

// Provides event objects, waits, handle bookkeeping and critical sections on top of the C++
// standard library. A handle is the address of a reference-counted object, and a registry behind
// one lock decides whether it is live. Event and wait calls turn the handle into a counted
// reference with Acquire, work under the object's own mutex and end with Release, so closing the
// handle in another thread cannot free an object in use. Failed lookups in these calls leave an
// error code per thread for GetLastError.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Live handles. Never destroyed, so that threads still running at process
// exit can close theirs.
std::mutex& RegistryLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_set<KernelObject*>& Registry() {
  static auto* s = new std::unordered_set<KernelObject*>;
  return *s;
}

EventObject* AcquireEvent(HANDLE handle) {
  KernelObject* o = Acquire(handle);
  if (o == nullptr) return nullptr;
  if (o->kind != ObjectKind::kEvent) {
    // Gives back the reference Acquire took; without this, a thread handle passed to an event call
    // would keep its object alive for good.
    Release(o);
    return nullptr;
  }
  return static_cast<EventObject*>(o);
}

HANDLE MakeEvent(BOOL manualReset, BOOL initialState, bool named) {
  if (named) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* e = new (std::nothrow) EventObject(manualReset != FALSE, initialState != FALSE);
  HANDLE h = e != nullptr ? Register(e) : nullptr;
  if (h == nullptr) {
    delete e;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

DWORD WaitEvent(EventObject* e, DWORD ms) {
  std::unique_lock<std::mutex> lock(e->m);
  if (e->signalled) {
    if (!e->manual) e->signalled = false;
    return WAIT_OBJECT_0;
  }
  if (ms == 0) return WAIT_TIMEOUT;
  // Read under the lock so that a pulse frees the threads already waiting: with 4 on entry, a
  // pulse to 5 ends this wait, while a thread arriving afterwards starts from 5 and stays.
  const uint64_t gen = e->pulseGen;
  auto ready = [&] {
    return e->signalled || (e->manual ? e->pulseGen != gen : e->pulseTokens > 0);
  };
  ++e->waiters;
  bool got;
  if (ms == INFINITE) {
    e->cv.wait(lock, ready);
    got = true;
  } else {
    // The predicate is tested once more at the deadline, so a signal that arrives just in time
    // still counts.
    got = e->cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  }
  --e->waiters;
  if (!got) return WAIT_TIMEOUT;
  if (!e->manual) {
    // A token is spent before the signal: with one token and the event also set, the signal stays
    // for the next waiter. This also keeps pulseTokens from exceeding waiters.
    if (e->pulseTokens > 0)
      --e->pulseTokens;
    else
      e->signalled = false;
  }
  return WAIT_OBJECT_0;
}

DWORD WaitThread(ThreadObject* t, DWORD ms) {
  std::unique_lock<std::mutex> lock(t->m);
  if (t->foreign) return WAIT_FAILED;  // a thread cannot wait for its own end
  auto done = [&] { return t->finished; };
  if (ms == INFINITE) {
    t->cv.wait(lock, done);
    return WAIT_OBJECT_0;
  }
  return t->cv.wait_for(lock, std::chrono::milliseconds(ms), done) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

HANDLE Register(KernelObject* object) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  try {
    Registry().insert(object);
  } catch (...) {
    return nullptr;  // these calls are C functions: nothing may escape them
  }
  return object;
}

KernelObject* Acquire(HANDLE handle) {
  if (handle == GetCurrentThread()) {
    ThreadObject* t = CurrentThreadObject();
    t->refs.fetch_add(1);
    return t;
  }
  // Lookup and increment share this lock with Close, so an entry found here still has its handle's
  // reference and cannot reach zero in between.
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Registry().find(static_cast<KernelObject*>(handle));
  if (it == Registry().end()) return nullptr;
  (*it)->refs.fetch_add(1);
  return *it;
}

void Release(KernelObject* object) {
  if (object != nullptr && object->refs.fetch_sub(1) == 1) delete object;
}

bool Close(HANDLE handle) {
  KernelObject* o = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto it = Registry().find(static_cast<KernelObject*>(handle));
    if (it == Registry().end()) return false;
    o = *it;
    Registry().erase(it);
  }
  // Threads still waiting on the object hold references of their own; the last one to finish
  // deletes it.
  Release(o);
  return true;
}

}  // namespace vq_win32

using namespace vq_win32;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  if (handle == GetCurrentThread()) return TRUE;  // pseudo handles need no closing
  if (!Close(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return MakeEvent(manualReset, initialState, name != nullptr);
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return MakeEvent(manualReset, initialState, name != nullptr);
}

BOOL SetEvent(HANDLE event) {
  EventObject* e = AcquireEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(e->m);
    e->signalled = true;
  }
  // Wakes all waiters even for an auto-reset event: the first to consume the signal clears it, and
  // the others find their predicate false and sleep again.
  e->cv.notify_all();
  Release(e);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  EventObject* e = AcquireEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(e->m);
    e->signalled = false;
  }
  Release(e);
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  EventObject* e = AcquireEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(e->m);
    if (e->manual) {
      if (e->waiters > 0) ++e->pulseGen;
    } else if (e->waiters > e->pulseTokens) {
      // One token frees one waiter. With two waiters not yet awake, three pulses leave two tokens,
      // not three.
      ++e->pulseTokens;
    }
    e->signalled = false;
  }
  e->cv.notify_all();
  Release(e);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  KernelObject* o = Acquire(handle);
  if (o == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const DWORD r = o->kind == ObjectKind::kEvent
                      ? WaitEvent(static_cast<EventObject*>(o), milliseconds)
                      : WaitThread(static_cast<ThreadObject*>(o), milliseconds);
  Release(o);
  return r;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  // Recursive because the owning thread may enter again; it must then leave as many times as it
  // entered.
  section->impl = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex*>(section->impl);
  section->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->impl)->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return static_cast<std::recursive_mutex*>(section->impl)->try_lock() ? TRUE : FALSE;
}
