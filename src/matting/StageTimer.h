// Stage timing and hex dumps of the matting frame's diagnostics (switched on
// through bits 16-19 of the model size given at initialisation).
//
// The stage timer is one process-wide recorder of named marks: a start mark
// empties the list and restarts the total; every other mark appends its
// milliseconds since the previous mark (and, when asked, "totaltime": the
// milliseconds since the latest start mark). All of it is guarded by one
// mutex, so frames timed on different threads do not corrupt it (their marks
// interleave).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VelqoMatting {

using StageTimeMap = std::map<std::string, double>;

// Records one mark named stage (see above).
void StageTimer(const char* stage, bool printTotal, bool start);

// Reads the two times without recording a mark: writes the milliseconds since
// the start time and since the previous mark (either pointer may be null),
// makes now the previous-mark time (and the start time when restart), and
// returns the milliseconds since the previous mark.
double StageElapsed(double* sinceStart, double* sincePrev, bool restart);

// A copy of the marks since the latest start mark, one one-entry map each.
std::vector<StageTimeMap> StageTimeListSnapshot();
// A copy of the latest mark (one entry; empty before the first mark).
StageTimeMap StageTimeMapSnapshot();

// The stage list as printed at the end of a frame: "%s %f," for every mark,
// then "\n".
std::string FormatStageList();
void PrintStageList();
// The latest mark as "%s %f," without a line end (printed after Init).
std::string FormatLatestStage();
void PrintLatestStage();

// header, then for every byte i: "\n" when i is a multiple of 32, then
// "0x%02x,". No line end after the last byte. Null data or count <= 0 gives
// the header alone.
std::string FormatHexDump(const char* header, const uint8_t* data, int64_t count);
void PrintHexDump(const char* header, const uint8_t* data, int64_t count);

}  // namespace VelqoMatting
