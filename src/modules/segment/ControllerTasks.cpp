#include "modules/segment/ControllerTasks.h"

#include <new>

namespace VelqoRTC {
namespace VideoSegmentationModule {

const char kInitQueueName[] = "VideoSegmentaionInitQ";
const char kReadImgQueueName[] = "VideoSegmentaionReadImgQ";
const char kInitTaskName[] = "VelqoRTC::VideoSegmentationModule::SegmentationController::ProcessI420VideoFrame";
const char kReadImageTaskName[] = "VelqoRTC::VideoSegmentationModule::SegmentationController::SetBackgroundImg";

// Ownership of the record passes to the trampoline once the host accepts it. A negative result
// means it was refused, so it is deleted here.
int PostQueueTask(int queue, int a, int b, const char* task_name, QueueTaskFunction fn) {
  QueueTaskFunction* record = new (std::nothrow) QueueTaskFunction(std::move(fn));
  if (!record) return -1;
  const int result = ruvo_mpq_queue(queue, a, b, task_name, QueueTaskTrampoline, 1, static_cast<void*>(record));
  if (result < 0) delete record;
  return result;
}

void QueueTaskTrampoline(const uint64_t* value, void* discard, int argc, void** argv) {
  if (argc < 1 || !argv || !argv[0]) return;
  QueueTaskFunction* record = static_cast<QueueTaskFunction*>(argv[0]);
  // Asked before the task runs, and narrowed to 16 bits so that 65535 counts as -1. A negative
  // answer or a discard ends the record's life below; otherwise the record is kept for another
  // call.
  const int16_t done = static_cast<int16_t>(ruvo_mpq_run_func_done_qid(value, discard, argc, argv));
  const uint64_t v = value ? *value : 0;
  try {
    if (*record) (*record)(v, discard);
  } catch (...) {
    // Nothing the task throws reaches the host's queue thread.
  }
  if (done < 0 || IsDiscard(discard)) delete record;
}

void InitTask::operator()(const uint64_t& value, void* discard) {
  SegmentationController* c = controller;
  if (!c) return;
  // Clears the outstanding-initialisation mark once, on every way out.
  struct OutstandingMark {
    SegmentationController* controller;
    bool* cleared;
    ~OutstandingMark() {
      if (!*cleared) {
        *cleared = true;
        controller->init_outstanding_.store(false);
      }
    }
  } mark{c, &mark_cleared};
  if (IsDiscard(discard) || !c->wrapper_) return;
  try {
    std::lock_guard<std::mutex> lock(c->init_mutex_);
    c->state_.store(SegmentationController::kInitialising);
    // A new record gets its own report if it fails too.
    if (c->ApplyPendingParams()) c->init_failure_logged_ = false;
    CostTimer timer;
    timer.Restart("SegmentatinInit");
    int result = c->wrapper_->Init(image_width, image_height, mask_width, mask_height);
    c->init_width_.store(c->wrapper_->params().image_width);
    c->init_height_.store(c->wrapper_->params().image_height);
    const float init_cost = timer.Elapsed();
    timer.Restart("SegmentatinWarmup");
    for (int i = 0; i < c->warmup_count_; ++i) result |= c->wrapper_->Warmup();
    const float warmup_cost = timer.Elapsed();
    if (result != 0) {
      c->ReportFailedInit(image_width, image_height);
      c->state_.store(SegmentationController::kNeedsInit);
    } else {
      const SegmentationParams& p = c->wrapper_->params();
      ruvo_log(2,
               "Segmentation: seg is inited and warmuped, init_cost_time:%f, warmup_cost_time:%f, "
               "input_width:%d, input_height:%d, roi_width:%d, roi_height:%d, model_width:%d, "
               "model_height:%d",
               (double)init_cost, (double)warmup_cost, image_width, image_height, mask_width, mask_height,
               p.model_width, p.model_height);
      c->init_failure_logged_ = false;
      c->state_.store(SegmentationController::kReady);
    }
  } catch (...) {
    c->ReportFailedInit(image_width, image_height);
    c->state_.store(SegmentationController::kNeedsInit);
  }
}

void ReadImageTask::Answer(int result) {
  if (answered || !done) return;
  // Marked first: the host may destroy the controller (and discard this
  // task's siblings) from inside the completion.
  answered = true;
  try {
    done(result);
  } catch (...) {
  }
}

void ReadImageTask::operator()(const uint64_t& value, void* discard) {
  if (IsDiscard(discard)) {
    // A task that ran (and answered) may be given back later: the
    // controller is not looked at then.
    if (!answered && done && controller && controller->shutting_down_.load()) Answer(1);
    return;
  }
  // The controller is being destroyed and waits for its queue: a load still
  // queued would be decoded for nobody. It is answered as not loaded,
  // without reading the file.
  if (controller && controller->shutting_down_.load()) {
    Answer(1);
    return;
  }
  int result = -1;
  try {
    CostTimer timer;
    timer.Restart("SetBackgroundImg");
    std::string why;
    result = controller && controller->background_ ? controller->background_->ReadImg(path.c_str(), &why) : -1;
    const float cost = timer.Elapsed();
    ruvo_log(2, "Segmentation: read img, costtime:%f, return:%d", (double)cost, result);
    // What is wrong with the picture, for the host's user.
    if (result != 0 && !why.empty()) ruvo_log(2, "Segmentation: read img failed, %s: %s", path.c_str(), why.c_str());
  } catch (...) {
    result = -1;
  }
  Answer(result != 0 ? 1 : 0);
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
