#include "ModelSize.h"

#include <cstdlib>

namespace vqtool {

namespace {

bool Digits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool ParseModelSize(const std::string& text, int* w, int* h) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  const std::string a = text.substr(0, x), b = text.substr(x + 1);
  if (!Digits(a) || !Digits(b)) return false;
  const int vw = atoi(a.c_str()), vh = atoi(b.c_str());
  auto ok = [](int v) { return v >= 16 && v <= kMaxModelSide && v % 16 == 0; };
  if (!ok(vw) || !ok(vh)) return false;
  *w = vw;
  *h = vh;
  return true;
}

std::string ModelSizeHelp() { return "WxH, multiples of 16 from 16 to " + std::to_string(kMaxModelSide); }

}  // namespace vqtool
