// The controller the host drives: per frame it turns the frame upright,
// segments it, turns the matte back and replaces the background; setters
// change the background and the parameters; slow work runs as tasks on a
// host queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "I420VideoFrame.h"
#include "modules/segment/BackgroundReplace.h"
#include "modules/segment/CostTimer.h"
#include "modules/segment/SegmentationTypes.h"
#include "modules/segment/VideoSegmentationWrapper.h"
#include "ruvo_core.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

// The record the host passes to the module callback.
using ModuleEvent = ::ruvo_module_event;
static_assert(sizeof(ModuleEvent) == 16 && offsetof(ModuleEvent, target) == 8, "ModuleEvent layout seen by the host");

// Code 0: creates a controller, runs its Init and writes it into the slot
// event->target names (-1 and nothing created when the slot is null). Code 1:
// deletes the controller event->target names (null is ignored). Other codes
// and a null event: -1. Handled codes return 0.
int ModuleCallback(void* context, ModuleEvent* event);

class SegmentationController {
 public:
  enum State : int32_t { kNeedsInit = -1, kInitialising = 0, kReady = 1 };
  using Completion = std::function<void(int)>;

  SegmentationController();
  virtual ~SegmentationController();

  // Creates the segmenter, the background (white), the two queues and the
  // interval timer. Only the first call does anything.
  virtual void Init();
  virtual void ProcessI420VideoFrame(std::shared_ptr<I420VideoFrame> frame);
  virtual void SubstituteBackground(std::shared_ptr<I420VideoFrame> frame);
  // Every record is kept whole and handed to the segmenter by the thread that
  // owns it at the time: the initialisation task, or the frame thread before
  // its next segmentation. The model size is the raw value, diagnostics bits
  // 16-19 included. A new model size is built by the engine on the frame
  // thread, inside the segmentation of the first frame that carries it; a
  // size the engine cannot build fails each frame's segmentation (the frame
  // shows the background) until a record it can build arrives. Before the
  // engine exists the size is built by the initialisation task, and a size
  // refused there is a failed initialisation, logged.
  virtual void SetParams(SegmentationParams params);
  virtual void DisableBackground();
  virtual int SetColor(int red, int green, int blue);
  virtual int SetImageData(const uint8_t* rgb24, int row_pixels, int width, int height);
  // Loads the picture on the queue; done gets 0 (loaded) or 1 (failed) on the
  // queue thread. A null path or a refused task: -1, done(1) at once.
  virtual int SetBackgroundImg(const char* path, Completion done);
  virtual const char* GetVersion();
  // A copy of the current matte; out->data becomes a block of malloc that
  // the caller frees (a previous block in out is freed first).
  virtual void GetMask(MaskBuffer* out);

  int32_t state() const { return state_.load(); }
  int32_t frame_counter() const { return frame_counter_; }
  float average_cost_ms() const { return average_cost_ms_; }
  int32_t warmup_count() const { return warmup_count_; }
  int32_t init_queue() const { return init_queue_; }
  int32_t read_img_queue() const { return read_img_queue_; }
  bool init_outstanding() const { return init_outstanding_.load(); }
  // The upright size the segmenter was last initialised for.
  int32_t initialised_width() const { return init_width_.load(); }
  int32_t initialised_height() const { return init_height_.load(); }

 private:
  friend struct InitTask;
  friend struct ReadImageTask;
  SegmentationController(const SegmentationController&) = delete;
  SegmentationController& operator=(const SegmentationController&) = delete;

  void ProcessFrame(const std::shared_ptr<I420VideoFrame>& frame);
  void SubstituteFrame(const std::shared_ptr<I420VideoFrame>& frame);
  // Under mask_mutex_.
  std::shared_ptr<I420VideoFrame> RotateFrameUpright(const std::shared_ptr<I420VideoFrame>& frame);
  // Turns the matte back to the delivered orientation; false when it could
  // not (the matte then keeps the upright shape).
  bool RotateMaskBack(int rotation);
  // Hands the record set since the last call to the wrapper; called only by
  // the thread that owns the wrapper at the time (frame thread in state 1,
  // the initialisation task in state 0). True when a record was handed over.
  bool ApplyPendingParams();
  void PostInitTask(int width, int height);
  // Logs a failed initialisation, once until one succeeds or a new record
  // arrives; called by the initialisation task.
  void ReportFailedInit(int width, int height);

  int32_t init_queue_ = -1;
  int32_t read_img_queue_ = -1;
  std::mutex init_mutex_;
  VideoSegmentationWrapper* wrapper_ = nullptr;
  BackgroundReplace* background_ = nullptr;
  MaskBuffer* mask_ = nullptr;
  MaskBuffer* rotate_scratch_ = nullptr;
  MaskBuffer* aux_mask_ = nullptr;
  // The upright copy of a turned frame, reused while the size stays.
  std::shared_ptr<I420VideoFrame> upright_;
  std::atomic<int32_t> state_{kNeedsInit};
  int32_t warmup_count_ = 0;
  CostTimer* interval_timer_ = nullptr;
  float average_cost_ms_ = 0;
  int32_t frame_counter_ = 0;

  // Guards mask_, aux_mask_, rotate_scratch_ and upright_ against GetMask on another
  // thread; the frame thread holds it while it writes them.
  std::mutex mask_mutex_;
  std::atomic<bool> init_outstanding_{false};
  // Set when the destructor starts: picture loads that run or are discarded
  // from then on are answered 1 without decoding, because the controller
  // goes.
  std::atomic<bool> shutting_down_{false};
  std::atomic<int32_t> init_width_{0};
  std::atomic<int32_t> init_height_{0};
  std::mutex params_mutex_;
  bool params_pending_ = false;
  SegmentationParams pending_params_ = {};
  // The model size the segmenter was last given (its defaults until the
  // first record); owned like the wrapper.
  int32_t model_width_ = MattingParams().model_width;
  int32_t model_height_ = MattingParams().model_height;
  // A failed initialisation was logged and none has succeeded since (and no
  // new record arrived): the retries of the following frames stay quiet.
  // Written by the initialisation task only.
  bool init_failure_logged_ = false;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
