/*
 * Forwards the lock interface to the Win32 calls; Create returns a heap object that its caller
 * owns and deletes through the base class's virtual destructor.
 */
#include "matting/os/CriticalSectionWindows.h"

namespace VelqoRTCMP {

CriticalSectionWrapper* CriticalSectionWrapper::Create() { return new CriticalSectionWindows(); }

CriticalSectionWindows::CriticalSectionWindows() { InitializeCriticalSection(&section_); }

CriticalSectionWindows::~CriticalSectionWindows() { DeleteCriticalSection(&section_); }

void CriticalSectionWindows::Enter() { EnterCriticalSection(&section_); }

void CriticalSectionWindows::Leave() { LeaveCriticalSection(&section_); }

}  // namespace VelqoRTCMP
