// CriticalSectionWrapper on a Win32 critical section.
#pragma once

#include "matting/os/CriticalSectionWrapper.h"
#include "matting/os/Win32Api.h"

namespace VelqoRTCMP {

// Owns its section from construction to destruction. The thread holding it may enter again and
// must leave as often; copying is deleted because a CRITICAL_SECTION must not be copied.
class CriticalSectionWindows : public CriticalSectionWrapper {
 public:
  CriticalSectionWindows();
  ~CriticalSectionWindows() override;
  CriticalSectionWindows(const CriticalSectionWindows&) = delete;
  CriticalSectionWindows& operator=(const CriticalSectionWindows&) = delete;

  void Enter() override;
  void Leave() override;

 private:
  CRITICAL_SECTION section_;
};

}  // namespace VelqoRTCMP
