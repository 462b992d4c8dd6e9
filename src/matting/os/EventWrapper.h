// An auto-reset event with timed waits and an optional timer that sets or
// pulses it.
#pragma once

#include <cstdint>

namespace VelqoRTCMP {

enum EventWaitResult : int32_t {
  kEventSignaled = 1,
  kEventError = 2,
  kEventTimeout = 3,
};

// Wait time meaning "without limit".
constexpr uint32_t kEventInfinite = 0xFFFFFFFFu;

class EventWrapper {
 public:
  // A new event, not signalled. Returned even when the OS event could not be
  // made (every operation on it then fails).
  static EventWrapper* Create();

  virtual ~EventWrapper() = default;
  // Signals: one waiter is released, or the next Wait returns at once.
  virtual bool Set() = 0;
  // Makes the event non-signalled.
  virtual bool Reset() = 0;
  // Waits up to ms milliseconds (kEventInfinite: no limit); a successful wait
  // consumes the signal.
  virtual EventWaitResult Wait(uint32_t ms) = 0;
  // Stops a running timer, then pulses the event every ms milliseconds
  // (periodic; a pulse releases one waiter if there is one and otherwise
  // leaves the event non-signalled) or sets it once after ms milliseconds.
  // False when no timer could be made.
  virtual bool StartTimer(bool periodic, uint32_t ms) = 0;
  virtual bool StopTimer() = 0;
};

}  // namespace VelqoRTCMP
