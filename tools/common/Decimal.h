// Numbers as the tools' options and headers write them.
#pragma once

#include <cstddef>
#include <string>

namespace vqtool {

// 1 to max_digits decimal digits and nothing else (no sign, no space).
inline bool IsDecimal(const std::string& s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace vqtool
