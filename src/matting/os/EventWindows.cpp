/*
 * Wraps one auto-reset event that either Set or a multimedia timer can signal. The timer works on
 * the raw handle, so the destructor stops it before closing that handle.
 */
#include "matting/os/EventWindows.h"

namespace VelqoRTCMP {

EventWrapper* EventWrapper::Create() { return new EventWindows(); }

EventWindows::EventWindows() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

EventWindows::~EventWindows() {
  StopTimer();
  if (event_ != nullptr) CloseHandle(event_);
}

bool EventWindows::Set() { return event_ != nullptr && SetEvent(event_) != 0; }

bool EventWindows::Reset() { return event_ != nullptr && ResetEvent(event_) != 0; }

// A successful wait consumes the signal, so one Set releases one waiter. An ms of 0xFFFFFFFF
// (INFINITE) never times out.
EventWaitResult EventWindows::Wait(uint32_t ms) {
  if (event_ == nullptr) return kEventError;
  switch (WaitForSingleObject(event_, static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return kEventSignaled;
    case WAIT_TIMEOUT:
      return kEventTimeout;
    default:
      return kEventError;
  }
}

// Replaces a running timer. A periodic pulse wakes only a thread already waiting, while the
// one-shot set stays until a wait takes it.
bool EventWindows::StartTimer(bool periodic, uint32_t ms) {
  StopTimer();
  if (event_ == nullptr) return false;
  // The event handle stands in the callback's place: the timer pulses
  // (periodic) or sets (one shot) it.
  const UINT flags = periodic ? (TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE)
                              : (TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  timerId_ = timeSetEvent(ms, 0, reinterpret_cast<LPTIMECALLBACK>(event_), 0, flags);
  return timerId_ != 0;
}

bool EventWindows::StopTimer() {
  if (timerId_ != 0) timeKillEvent(timerId_);
  timerId_ = 0;
  return true;
}

}  // namespace VelqoRTCMP
