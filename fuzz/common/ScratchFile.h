// One scratch file per fuzz process, for code under test that reads paths:
// made in $TMPDIR (else /tmp) by MakeScratch, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vqfuzz {

inline std::string& ScratchPath() {
  static std::string path;
  return path;
}

inline void RemoveScratch() {
  if (!ScratchPath().empty()) unlink(ScratchPath().c_str());
}

// Makes the file <dir>/<stem>_XXXXXX; aborts when it cannot.
inline void MakeScratch(const char* stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) std::abort();
  close(fd);
  ScratchPath() = buf.data();
  std::atexit(RemoveScratch);
}

// The file's contents replaced by the given bytes.
inline bool WriteScratch(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace vqfuzz
