// The network sizes the command-line tools take.
#pragma once

#include <string>

namespace vqtool {

// "WxH": multiples of 16 from 16 to kMaxModelSide. The compiled-in model
// was trained at kTrainedModelSide a side; other sizes give other mattes.
constexpr int kMaxModelSide = 1024;
constexpr int kTrainedModelSide = 224;
bool ParseModelSize(const std::string& text, int* w, int* h);
// What a model size is, for messages: "WxH, multiples of 16 from 16 to 1024".
std::string ModelSizeHelp();

}  // namespace vqtool
