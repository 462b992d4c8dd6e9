// The few places where the programs around the library (tests, benchmarks,
// tools) differ between Linux and Windows, in one header.
#pragma once

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vq::platform {

#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
inline int dupFd(int fd) { return _dup(fd); }
inline int dup2Fd(int from, int to) { return _dup2(from, to); }
inline int openNull() { return _open(kNullDevice, _O_WRONLY); }
inline int closeFd(int fd) { return _close(fd); }
inline int fileNo(FILE* f) { return _fileno(f); }
#else
inline constexpr const char* kNullDevice = "/dev/null";
inline int dupFd(int fd) { return dup(fd); }
inline int dup2Fd(int from, int to) { return dup2(from, to); }
inline int openNull() { return open(kNullDevice, O_WRONLY); }
inline int closeFd(int fd) { return close(fd); }
inline int fileNo(FILE* f) { return fileno(f); }
#endif

// Loading a shared library (a DLL on Windows) and finding a function in it.
#ifdef _WIN32
using LibraryHandle = HMODULE;
inline LibraryHandle loadLibrary(const char* path) { return LoadLibraryA(path); }
inline void* findSymbol(LibraryHandle lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(lib, name));
}
inline bool freeLibrary(LibraryHandle lib) { return FreeLibrary(lib) != 0; }
#else
using LibraryHandle = void*;
inline LibraryHandle loadLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
inline void* findSymbol(LibraryHandle lib, const char* name) { return dlsym(lib, name); }
inline bool freeLibrary(LibraryHandle lib) { return dlclose(lib) == 0; }
#endif

// Sends what is written to standard output to the null device for as long
// as it lives (at the descriptor, so stdio and everything else alike).
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    const int out = fileNo(stdout);
    saved_ = dupFd(out);
    const int sink = openNull();
    if (saved_ >= 0 && sink >= 0) dup2Fd(sink, out);
    if (sink >= 0) closeFd(sink);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2Fd(saved_, fileNo(stdout));
      closeFd(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// A new, empty folder under the system's temporary folder, its name
// starting with `prefix`; empty when none could be made. The caller removes
// it (std::filesystem::remove_all).
inline std::string makeTempDir(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    const std::filesystem::path dir = base / (prefix + suffix);
    if (std::filesystem::create_directory(dir, ec) && !ec) return dir.string();
  }
  return {};
}

// Makes one folder; true when it exists afterwards.
inline bool makeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  return std::filesystem::is_directory(path, ec);
}

// Usable size of a block from malloc (at least what was asked for).
inline size_t allocationSize(void* block) {
#ifdef _WIN32
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

// a * b + c rounded once, on any processor and with any C runtime (mingw's
// fmaf is not fused: it rounds the product or the sum on its own for about
// a quarter of random inputs). The product of two floats is exact in
// double; the sum is rounded to odd in double, which a rounding to float
// then makes correct.
inline float fusedMultiplyAdd(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double s = p + static_cast<double>(c);
  if (!std::isfinite(s) || s == 0.0) return static_cast<float>(s);
  const double bv = s - p;
  const double err = (p - (s - bv)) + (static_cast<double>(c) - bv);  // s + err == p + c exactly
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  if (err != 0.0 && (bits & 1) == 0) {
    bits += ((s > 0) == (err > 0)) ? 1 : static_cast<uint64_t>(-1);  // one unit toward the exact sum
  }
  double odd;
  std::memcpy(&odd, &bits, sizeof odd);
  return static_cast<float>(odd);
}

// Death-test predicate: the child process ended through abort() (SIGABRT
// on Linux; exit code 3 on Windows, where abort raises no signal).
struct KilledByAbort {
  bool operator()(int status) const {
#ifdef _WIN32
    return status == 3;
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
#endif
  }
};

}  // namespace vq::platform
