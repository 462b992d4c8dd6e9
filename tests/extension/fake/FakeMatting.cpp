/*
 * Stands in for the matting engine with a thresholded copy of the luma plane, and keeps a log that
 * tests read back. Settings, counters and recorded calls are globals shared by every engine and
 * guarded by one mutex, so a test may set or read them while another thread is processing.
 * Settings hold until changed or until Reset, which a test calls first to drop what an earlier one
 * left behind.
 */
#include "FakeMatting.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace VelqoMatting {
class MattingFrame {
 public:
  int model_width, model_height;
};
}  // namespace VelqoMatting

namespace fake_matting {
namespace {
std::mutex g_m;
bool g_fail_create = false;
int g_process_result = 0;
std::deque<int> g_results;
int g_delay_ms = 0;
int g_create = 0, g_destroy = 0, g_live = 0;
std::vector<int> g_sizes;
std::vector<Call> g_calls;
}  // namespace

// The live count is left alone, because an engine still alive here will lower it when it is
// destroyed later.
void Reset() {
  std::lock_guard<std::mutex> l(g_m);
  g_fail_create = false;
  g_process_result = 0;
  g_results.clear();
  g_delay_ms = 0;
  g_create = g_destroy = 0;
  g_sizes.clear();
  g_calls.clear();
}
void SetFailCreate(bool fail) {
  std::lock_guard<std::mutex> l(g_m);
  g_fail_create = fail;
}
void SetProcessResult(int result) {
  std::lock_guard<std::mutex> l(g_m);
  g_process_result = result;
}
void SetProcessResults(std::vector<int> results) {
  std::lock_guard<std::mutex> l(g_m);
  g_results.assign(results.begin(), results.end());
}
void SetProcessDelayMs(int ms) {
  std::lock_guard<std::mutex> l(g_m);
  g_delay_ms = ms;
}
int CreateCalls() {
  std::lock_guard<std::mutex> l(g_m);
  return g_create;
}
int DestroyCalls() {
  std::lock_guard<std::mutex> l(g_m);
  return g_destroy;
}
int LiveEngines() {
  std::lock_guard<std::mutex> l(g_m);
  return g_live;
}
std::vector<int> CreateSizes() {
  std::lock_guard<std::mutex> l(g_m);
  return g_sizes;
}
std::vector<Call> ProcessCalls() {
  std::lock_guard<std::mutex> l(g_m);
  return g_calls;
}
}  // namespace fake_matting

using namespace fake_matting;

namespace {
// The model sides the real engine runs: positive multiples of 16 up to 4096
// once bits 16-19 (the diagnostics switches, when all four are set) are
// taken off.
bool EngineSide(int32_t requested) {
  // With all four bits set only the low 16 count: 0xF00E0 gives 224. With some set nothing is
  // removed, so 0x100E0 stays 65760 and is over the limit.
  const int32_t side = (requested & 0xF0000) == 0xF0000 ? (requested & 0xFFFF) : requested;
  // The sign is tested before masking, since -61440 would otherwise mask to 4096 and pass.
  return requested > 0 && side > 0 && side % 16 == 0 && side <= 4096;
}
}  // namespace

VelqoMatting::MattingFrame* CreateMatting(int32_t w, int32_t h) {
  std::lock_guard<std::mutex> l(g_m);
  // Counted and logged before the refusal, so failed attempts show up too, with sizes as
  // requested.
  ++g_create;
  g_sizes.push_back(w);
  g_sizes.push_back(h);
  if (g_fail_create || !EngineSide(w) || !EngineSide(h)) return nullptr;
  ++g_live;
  return new VelqoMatting::MattingFrame{w, h};
}

int32_t ProcessMatting(VelqoMatting::MattingFrame* engine, const ImageDesc* frame, const MaskPlane* aux,
                       MaskPlane* mask, const MattingParams* params) {
  if (!engine || !frame || !mask || !mask->data || !params) return -1;
  const int w = frame->widths[0], h = frame->heights[0];
  // The chroma planes must be described as (w + 1) / 2 x (h + 1) / 2.
  if (w <= 0 || h <= 0 || frame->widths[1] != (w + 1) / 2 || frame->heights[1] != (h + 1) / 2) return -1;
  // Touch the last byte of every plane, so a short plane shows under ASan.
  volatile uint8_t sink = frame->planes[0][(size_t)(h - 1) * frame->strides[0] + w - 1];
  sink = frame->planes[1][(size_t)((h + 1) / 2 - 1) * frame->strides[1] + (w + 1) / 2 - 1];
  sink = frame->planes[2][(size_t)((h + 1) / 2 - 1) * frame->strides[2] + (w + 1) / 2 - 1];
  (void)sink;
  int result, delay_ms;
  {
    std::lock_guard<std::mutex> l(g_m);
    // Calls refused above leave no record, while one refused below for its model size is recorded
    // and uses up a queued result.
    g_calls.push_back(Call{*params, w, h, mask->width, mask->height});
    result = g_process_result;
    if (!g_results.empty()) {
      result = g_results.front();
      g_results.pop_front();
    }
    delay_ms = g_delay_ms;
  }
  // Sleeps with the mutex released, so other threads can still read the counters meanwhile.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // Like the engine, a model size it cannot run fails the call.
  if (!EngineSide(params->model_width) || !EngineSide(params->model_height)) return -1;
  for (int y = 0; y < mask->height; ++y)
    for (int x = 0; x < mask->width; ++x) {
      // Nearest sample, rounded down: for a frame 33 wide and a mask 30 wide, x = 29 reads column
      // 31.
      const int fx = x * w / mask->width, fy = y * h / mask->height;
      mask->data[(size_t)y * mask->width + x] = frame->planes[0][(size_t)fy * frame->strides[0] + fx] > 128 ? 255 : 0;
    }
  // A nonzero configured result still comes with a written matte.
  return result;
}

void DestroyMatting(VelqoMatting::MattingFrame* engine) {
  if (!engine) return;
  std::lock_guard<std::mutex> l(g_m);
  ++g_destroy;
  --g_live;
  delete engine;
}

const char* GetMattingVersion() { return "\"matting_release_2.0.1\""; }
