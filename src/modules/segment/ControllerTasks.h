// The controller's tasks on the host queue and their adapter to the host's
// C queue interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "modules/segment/SegmentationController.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

// A queue task: (task value, discard flag). A discard flag equal to the
// pointer value 1 means the host throws the task away: it returns at once.
using QueueTaskFunction = std::function<void(const uint64_t&, void*)>;

// Queue and task names.
extern const char kInitQueueName[];     // "VideoSegmentaionInitQ"
extern const char kReadImgQueueName[];  // "VideoSegmentaionReadImgQ"
extern const char kInitTaskName[];
extern const char kReadImageTaskName[];

// Moves fn into a heap record and queues it behind the trampoline. The
// host's result; on refusal the record is released at once.
int PostQueueTask(int queue, int a, int b, const char* task_name, QueueTaskFunction fn);

// The host calls this on the queue thread with the record as argv[0].
void QueueTaskTrampoline(const uint64_t* value, void* discard, int argc, void** argv);

inline bool IsDiscard(void* discard) { return discard == reinterpret_cast<void*>(1); }

// Initialises and warms up the segmenter for an upright frame size. Clears
// the controller's outstanding-initialisation mark when it first runs or is
// discarded, whatever happens.
struct InitTask {
  SegmentationController* controller;
  int32_t image_width, image_height, mask_width, mask_height;
  bool mark_cleared = false;
  void operator()(const uint64_t& value, void* discard);
};

// Decodes a background picture and reports 0 or 1 to the completion, at
// most once. Discarded by the host it does nothing, except while the
// controller is being destroyed: the load will never run, and the
// completion gets 1. Run while the controller is being destroyed, it gets 1
// too, and the picture is not decoded.
struct ReadImageTask {
  SegmentationController* controller;
  std::string path;
  SegmentationController::Completion done;
  bool answered = false;
  void operator()(const uint64_t& value, void* discard);
  void Answer(int result);
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
