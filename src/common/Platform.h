// The few places where the programs around the library (tests, benchmarks,
// tools) differ between Linux and Windows, in one header.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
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

}  // namespace vq::platform
