/*
 * Parses a WxH size into two checked sides and words the same rule for messages, both bounded by
 * kMaxModelSide.
 */
#include "ModelSize.h"

#include <cstdlib>

#include "Decimal.h"

namespace vqtool {

bool ParseModelSize(const std::string& text, int* w, int* h) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  const std::string a = text.substr(0, x), b = text.substr(x + 1);
  // Five digits cannot overflow atoi's int; "224x224x3" fails here, as its second part is "224x3".
  if (!IsDecimal(a, 5) || !IsDecimal(b, 5)) return false;
  const int vw = atoi(a.c_str()), vh = atoi(b.c_str());
  auto ok = [](int v) { return v >= 16 && v <= kMaxModelSide && v % 16 == 0; };
  if (!ok(vw) || !ok(vh)) return false;
  *w = vw;
  *h = vh;
  return true;
}

std::string ModelSizeHelp() { return "WxH, multiples of 16 from 16 to " + std::to_string(kMaxModelSide); }

}  // namespace vqtool
