// A named stopwatch on the monotonic clock; every Elapsed prints its cost line.
#pragma once

#include <cstdint>
#include <string>

namespace VelqoRTC {
namespace VideoSegmentationModule {

class CostTimer {
 public:
  void Restart(const std::string& name);
  // Milliseconds since the last Restart (the timer keeps running). Writes
  // "<name padded to 40> cost:  <ms padded to 10>ms" to standard output.
  float Elapsed();
  // The line Elapsed writes for a name and a cost, line end included.
  static std::string FormatLine(const std::string& name, float ms);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int64_t start_ns_ = 0;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
