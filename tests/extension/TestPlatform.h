// What the extension tests need that differs between Linux and Windows.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>

// How a process that called abort() ends: SIGABRT on Linux, exit code 3
// from the Windows C runtime.
#ifdef _WIN32
#define VQ_ABORTED ::testing::ExitedWithCode(3)
#else
#define VQ_ABORTED ::testing::KilledBySignal(SIGABRT)
#endif
