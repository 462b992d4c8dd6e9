// The Win32 calls of the wrappers: the system's own API on Windows, our small
// stand-in layer (platform/win32) elsewhere. Only the wrappers' sources and
// their tests include this.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#include <objbase.h>
#include <process.h>
#else
#include "vq_win32/win32.h"
#endif
