// Kernel-object stand-ins behind the handles of the Linux Win32 layer.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vq_win32/win32.h"

namespace vq_win32 {

enum class ObjectKind { kEvent, kThread };

// Reference-counted; every handle and every internal user (a running thread,
// a timer that targets an event) holds one reference.
struct KernelObject {
  explicit KernelObject(ObjectKind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const ObjectKind kind;
  std::atomic<int> refs{1};
};

struct EventObject : KernelObject {
  EventObject(bool manualReset, bool initialState)
      : KernelObject(ObjectKind::kEvent), manual(manualReset), signalled(initialState) {}
  std::mutex m;
  std::condition_variable cv;
  const bool manual;
  bool signalled;
  int waiters = 0;
  int pulseTokens = 0;      // auto-reset: waiters released by PulseEvent, not yet woken
  uint64_t pulseGen = 0;    // manual-reset: bumped by every PulseEvent that found waiters
};

struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(ObjectKind::kThread) {}
  std::mutex m;
  std::condition_variable cv;
  bool running = false;   // the routine has been entered and tid is known
  bool finished = false;  // the routine has returned; pthread calls are no longer allowed
  bool foreign = false;   // a thread this layer did not create (pthread known, never waited)
  pthread_t pt{};
  pid_t tid = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  unsigned (*routine)(void*) = nullptr;
  void* arg = nullptr;
};

// Registers a new object so that its handle is accepted.
HANDLE Register(KernelObject* object);
// Takes a reference to the object behind a handle (null for an unknown or
// closed handle). The pseudo handle of GetCurrentThread gives the calling
// thread's object.
KernelObject* Acquire(HANDLE handle);
// Drops one reference; the last one deletes the object.
void Release(KernelObject* object);
// Removes a handle's registration and drops its reference.
bool Close(HANDLE handle);

// The calling thread's object (made on first use for threads this layer did
// not start); owned by the thread.
ThreadObject* CurrentThreadObject();

}  // namespace vq_win32
