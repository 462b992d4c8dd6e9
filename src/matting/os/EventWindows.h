// EventWrapper on the Win32 event and multimedia-timer calls.
#pragma once

#include "matting/os/EventWrapper.h"
#include "matting/os/Win32Api.h"

namespace VelqoRTCMP {

class EventWindows : public EventWrapper {
 public:
  EventWindows();
  ~EventWindows() override;

  bool Set() override;
  bool Reset() override;
  EventWaitResult Wait(uint32_t ms) override;
  bool StartTimer(bool periodic, uint32_t ms) override;
  bool StopTimer() override;

  // The running timer's id (0 when none runs), for the platform's own calls.
  UINT TimerId() const { return timerId_; }

 private:
  HANDLE event_;     // auto-reset, initially not signalled, unnamed; null if not made
  UINT timerId_ = 0; // 0 = no timer
};

}  // namespace VelqoRTCMP
