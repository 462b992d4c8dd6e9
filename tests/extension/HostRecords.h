// What the host stand-ins recorded (module registrations, queue tasks), read
// back as strings for the extension tests.
#pragma once

#include <string>
#include <vector>

#include "vqhost_hooks.h"

inline std::vector<std::string> Records() {
  std::vector<std::string> out;
  char buf[512];
  for (int i = 0; i < vqhost_record_count(); ++i) {
    vqhost_record_get(i, buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}
