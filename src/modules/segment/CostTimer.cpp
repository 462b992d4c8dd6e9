#include "modules/segment/CostTimer.h"

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void CostTimer::Restart(const std::string& name) {
  name_ = name;
  start_ns_ = NowNs();
}

float CostTimer::Elapsed() {
  const float ms = static_cast<float>(static_cast<double>(NowNs() - start_ns_) / 1e6);
  // One write per line, so lines of the frame thread and the queue thread do
  // not interleave.
  std::cout << FormatLine(name_, ms) << std::flush;
  return ms;
}

std::string CostTimer::FormatLine(const std::string& name, float ms) {
  std::ostringstream line;
  const std::ios::fmtflags flags = line.flags();
  line << std::left << std::setw(40) << name;
  line.flags(flags);
  line << " cost:  ";
  line << std::left << std::setw(10) << ms;
  line.flags(flags);
  line << "ms\n";
  return line.str();
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
