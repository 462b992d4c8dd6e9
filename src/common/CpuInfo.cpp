#include "common/CpuInfo.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

namespace {

void cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) { __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]); }

uint64_t readXcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuInfo buildCpuInfo() {
  CpuInfo info;
  uint32_t r[4];
  cpuid(0, 0, r);
  info.maxLeaf = static_cast<int32_t>(r[0]);
  char vendor[13];
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  vendor[12] = 0;
  info.vendor = vendor;
  info.isIntel = info.vendor == "GenuineIntel";
  info.isAMD = info.vendor == "AuthenticAMD";
  if (info.maxLeaf >= 1) {
    cpuid(1, 0, r);
    info.leaf1Ecx = r[2];
    info.leaf1Edx = r[3];
  }
  if (info.maxLeaf >= 7) {
    cpuid(7, 0, r);
    info.leaf7Ebx = r[1];
    info.leaf7Ecx = r[2];
  }
  cpuid(0x80000000u, 0, r);
  info.maxExtLeaf = static_cast<int32_t>(r[0]);
  const uint32_t maxExt = r[0];
  if (maxExt >= 0x80000001u) {
    cpuid(0x80000001u, 0, r);
    info.ext1Ecx = r[2];
    info.ext1Edx = r[3];
  }
  if (maxExt >= 0x80000004u) {
    char brand[49];
    for (uint32_t k = 0; k < 3; ++k) {
      cpuid(0x80000002u + k, 0, r);
      std::memcpy(brand + 16 * k, r, 16);
    }
    brand[48] = 0;
    info.brand = brand;  // up to the first zero byte
  }
  // XGETBV may only run when the OS has enabled it (OSXSAVE, leaf 1 ECX bit 27);
  // AVX state needs XCR0 bits 1 (SSE) and 2 (AVX) both set.
  const bool osxsave = (info.leaf1Ecx >> 27) & 1u;
  info.osAvxState = osxsave && (readXcr0() & 6u) == 6u;
  return info;
}

std::atomic<uint32_t> g_hidden{0};

bool bit(uint32_t reg, int n) { return (reg >> n) & 1u; }

// The features of the record, as CpuFeatureBit bits, each by its own CPUID
// bit; the AVX family only where the OS saves the AVX state.
uint32_t presentFeatures() {
  static const uint32_t present = [] {
    const CpuInfo& i = cpuInfo();
    uint32_t m = bit(i.leaf1Ecx, 9) ? kCpuFeatureSsse3 : 0u;
    if (i.osAvxState) {
      if (bit(i.leaf1Ecx, 28)) m |= kCpuFeatureAvx;
      if (bit(i.leaf1Ecx, 12)) m |= kCpuFeatureFma;
      if (bit(i.leaf1Ecx, 29)) m |= kCpuFeatureF16c;
      if (bit(i.leaf7Ebx, 5)) m |= kCpuFeatureAvx2;
    }
    return m;
  }();
  return present;
}

// Every feature of `features` present and none of them hidden.
bool usable(uint32_t features) {
  return (presentFeatures() & ~g_hidden.load(std::memory_order_relaxed) & features) == features;
}

}  // namespace

const CpuInfo& cpuInfo() {
  static const CpuInfo info = buildCpuInfo();
  return info;
}

bool cpuHasSsse3() { return usable(kCpuFeatureSsse3); }

bool cpuHasAvx() { return usable(kCpuFeatureAvx); }

bool cpuHasFma() { return usable(kCpuFeatureAvx | kCpuFeatureFma); }

bool cpuHasF16c() { return usable(kCpuFeatureAvx | kCpuFeatureF16c); }

bool cpuHasAvx2() { return usable(kCpuFeatureAvx | kCpuFeatureAvx2); }

bool cpuHasAvxFma() { return usable(kCpuFeatureAvx | kCpuFeatureFma); }

void setCpuFeaturesHiddenForTesting(uint32_t hiddenMask) { g_hidden.store(hiddenMask, std::memory_order_relaxed); }

uint32_t cpuFeaturesHiddenForTesting() { return g_hidden.load(std::memory_order_relaxed); }
