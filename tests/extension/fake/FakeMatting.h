// A test double of the matting entry points: records what it is given and
// writes a matte that follows the frame (255 where the luma is above 128),
// so orientation and timing can be checked without the real engine.
#pragma once

#include <cstdint>
#include <vector>

#include "matting/Matting.h"

namespace fake_matting {

struct Call {
  MattingParams params;
  int frame_width, frame_height, mask_width, mask_height;
};

void Reset();
// Results of the next calls: CreateMatting returns null while fail_create;
// ProcessMatting returns process_result. Both refuse (null, -1) model sizes
// the real engine refuses.
void SetFailCreate(bool fail);
void SetProcessResult(int result);
// The next ProcessMatting calls return these, one each in order, before
// process_result applies again.
void SetProcessResults(std::vector<int> results);
// ProcessMatting sleeps this long before it returns (0: not at all).
void SetProcessDelayMs(int ms);
int CreateCalls();
int DestroyCalls();
int LiveEngines();
std::vector<int> CreateSizes();  // model width, height of every CreateMatting
std::vector<Call> ProcessCalls();

}  // namespace fake_matting
