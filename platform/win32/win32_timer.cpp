// Multimedia timers of the Linux Win32 layer: each timer is a thread that
// sleeps until its next due time and then sets or pulses its event or calls
// its callback.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win32_objects.h"

namespace vq_win32 {
namespace {

struct Timer {
  UINT id = 0;
  UINT delay = 0;
  UINT flags = 0;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  EventObject* event = nullptr;  // referenced while the timer exists
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  ~Timer() { Release(event); }

  void Fire() {
    const UINT kind = flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE);
    if (kind == TIME_CALLBACK_EVENT_SET)
      SetEvent(event);
    else if (kind == TIME_CALLBACK_EVENT_PULSE)
      PulseEvent(event);
    else
      callback(id, 0, user, 0, 0);
  }

  void Loop() {
    const auto period = std::chrono::milliseconds(delay);
    auto due = std::chrono::steady_clock::now() + period;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      if (cv.wait_until(lock, due, [&] { return stop; })) return;
      lock.unlock();
      Fire();
      lock.lock();
      if ((flags & TIME_PERIODIC) == 0) return;
      due += period;
    }
  }
};

// Timers by id. Never destroyed, so that the table outlives every caller.
std::mutex& TimersLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<UINT, std::shared_ptr<Timer>>& Timers() {
  static auto* t = new std::map<UINT, std::shared_ptr<Timer>>;
  return *t;
}
UINT g_nextId = 1;

}  // namespace
}  // namespace vq_win32

using namespace vq_win32;

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT fuEvent) {
  if (delay == 0 || callback == nullptr) return 0;
  std::shared_ptr<Timer> timer;
  try {
    timer = std::make_shared<Timer>();
  } catch (...) {
    return 0;
  }
  timer->delay = delay;
  timer->flags = fuEvent;
  timer->user = user;
  if ((fuEvent & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) != 0) {
    KernelObject* o = Acquire(reinterpret_cast<HANDLE>(callback));
    if (o == nullptr) return 0;
    if (o->kind != ObjectKind::kEvent) {
      Release(o);
      return 0;
    }
    timer->event = static_cast<EventObject*>(o);
  } else {
    timer->callback = callback;
  }
  std::lock_guard<std::mutex> lock(TimersLock());
  timer->id = g_nextId++;
  if (g_nextId == 0) g_nextId = 1;
  try {
    Timers()[timer->id];  // the slot first: nothing can fail once the thread runs
  } catch (...) {
    return 0;
  }
  try {
    timer->thread = std::thread([timer] { timer->Loop(); });
  } catch (...) {
    Timers().erase(timer->id);
    return 0;
  }
  Timers()[timer->id] = timer;
  return timer->id;
}

MMRESULT timeKillEvent(UINT timerId) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(TimersLock());
    auto it = Timers().find(timerId);
    if (it == Timers().end()) return MMSYSERR_INVALPARAM;
    timer = it->second;
    Timers().erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(timer->m);
    timer->stop = true;
  }
  timer->cv.notify_all();
  if (timer->thread.get_id() == std::this_thread::get_id())
    timer->thread.detach();  // killed from its own callback
  else
    timer->thread.join();
  return TIMERR_NOERROR;
}
