// How a run of a command-line tool ends, and what that does to its outputs:
// an output replaces what its name held only when the run went through its
// input (to its end, or to a damaged end whose whole frames are kept) or
// was stopped by a signal after at least one frame. A run that fails any
// other way leaves every existing file as it was; an output that had no
// earlier file keeps its whole frames. A stream (pipe, FIFO, device) holds
// whatever went out.
#pragma once

#include <string>
#include <vector>

#include "OutputFile.h"

namespace vqtool {

enum class RunEnd {
  kThrough,  // the input was read to its end, or to a damaged end
  kStopped,  // a stop signal, after at least one frame
  kFailed,   // a write error, a reader gone, a failure of the tool itself
};

// An output of the run and what one of its frames is called.
struct RunOutput {
  OutputFile* file;
  const char* one;   // "frame", "matte"
  const char* many;  // "frames", "mattes"
};

// Commits or abandons every open output by the rule above. Returns a line
// for each (without the tool's name): "wrote 120 frames to out.y4m", "left
// mattes.y4m as it was; its 3 mattes of this run are not kept", ...; a
// commit that fails leaves its message in *error (the first one) and its
// line says what is left.
std::vector<std::string> CloseOutputs(const std::vector<RunOutput>& outputs, RunEnd end, std::string* error);

// "1 frame", "3 frames".
std::string Count(long long n, const char* one, const char* many);

}  // namespace vqtool
