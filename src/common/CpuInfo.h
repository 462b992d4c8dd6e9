// Processor identification from CPUID, read once per process: the one record
// of processor features that every part of the library chooses its code
// paths by.
#pragma once

#include <cstdint>
#include <string>

struct CpuInfo {
  int32_t maxLeaf = 0;
  int32_t maxExtLeaf = 0;
  std::string vendor;
  std::string brand;
  bool isIntel = false;
  bool isAMD = false;
  uint32_t leaf1Ecx = 0, leaf1Edx = 0;
  uint32_t leaf7Ebx = 0, leaf7Ecx = 0;
  uint32_t ext1Ecx = 0, ext1Edx = 0;
  // The operating system saves the AVX register state (OSXSAVE and XCR0
  // bits 1 and 2). Without it no AVX, FMA, F16C or AVX2 code may run.
  bool osAvxState = false;
};

// The process-wide record, built on the first call (thread-safe).
const CpuInfo& cpuInfo();

// Feature tests used to choose code paths; each honours the test override
// below. The AVX family (AVX, FMA, F16C, AVX2) also requires the OS to save
// the AVX state, and FMA, F16C and AVX2 require AVX.
bool cpuHasSsse3();
bool cpuHasAvx();
bool cpuHasFma();
bool cpuHasF16c();
bool cpuHasAvx2();
// AVX and FMA both present: the AVX+FMA kernel paths.
bool cpuHasAvxFma();

// Test support: hide features from the tests above, so every route that
// depends on them can be run on a processor that has them all. Features can
// only be hidden, never added. Pass 0 to restore the processor's own answers.
enum CpuFeatureBit : uint32_t {
  kCpuFeatureAvx = 1u << 0,
  kCpuFeatureFma = 1u << 1,
  kCpuFeatureF16c = 1u << 2,
  kCpuFeatureAvx2 = 1u << 3,
  kCpuFeatureSsse3 = 1u << 4,
};
void setCpuFeaturesHiddenForTesting(uint32_t hiddenMask);
uint32_t cpuFeaturesHiddenForTesting();
