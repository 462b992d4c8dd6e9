#include "modules/segment/SegmentationController.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "libyuv/rotate.h"
#include "modules/segment/ControllerTasks.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// A zero-filled matte of width x height (timestamp 0); its data comes from
// calloc (null for an empty size or when memory is short).
MaskBuffer* NewMask(int width, int height) {
  MaskBuffer* m = new MaskBuffer;
  m->width = width;
  m->height = height;
  m->timestamp = 0;
  // The cast widens the product to size_t before multiplying: 50000 x 50000 gives 2,500,000,000
  // bytes, which an int could not hold.
  m->data = width > 0 && height > 0 ? static_cast<uint8_t*>(std::calloc((size_t)width * height, 1)) : nullptr;
  return m;
}

// Takes the pointer by reference and nulls it, so a deleted matte can be tested for or deleted
// again without harm.
void DeleteMask(MaskBuffer*& m) {
  if (m) {
    std::free(m->data);
    delete m;
    m = nullptr;
  }
}

// A queue id is a 16-bit signed value kept in a 32-bit field: negative low
// 16 bits mean the creation failed (ids start as -1, not created).
bool QueueCreated(int32_t id) { return static_cast<int16_t>(id) >= 0; }

bool IsQuarterTurn(int rotation) { return rotation == 90 || rotation == 270; }
bool IsTurned(int rotation) { return rotation == 90 || rotation == 180 || rotation == 270; }

// The frame's record, or false when its planes cannot be read safely.
bool DescribeFrame(const I420VideoFrame& f, I420FrameDesc* d) {
  // Only pointers into the frame are recorded, so the record is usable no longer than the frame's
  // planes are.
  d->width = f.Width();
  d->height = f.Height();
  d->stride_y = f.PlaneStride(0);
  d->stride_u = f.PlaneStride(1);
  d->stride_v = f.PlaneStride(2);
  d->y = f.PlaneData(0);
  d->u = f.PlaneData(1);
  d->v = f.PlaneData(2);
  if (d->width <= 0 || d->height <= 0 || !d->y || !d->u || !d->v) return false;
  // Chroma width rounds up, so an odd picture keeps its last column: width 641 needs chroma
  // strides of at least 321.
  const int cw = (d->width + 1) / 2;
  return d->stride_y >= d->width && d->stride_u >= cw && d->stride_v >= cw;
}

}  // namespace

// For code 0, target is the address of the slot that receives the new controller; for code 1 it is
// the controller itself. The catch-all turns a failed allocation into -1 instead of letting an
// exception reach the host.
int ModuleCallback(void* context, ModuleEvent* event) {
  if (!event) return -1;
  try {
    switch (event->code) {
      case 0: {
        if (!event->target) return -1;
        SegmentationController* controller = new SegmentationController;
        controller->Init();
        *static_cast<SegmentationController**>(event->target) = controller;
        return 0;
      }
      case 1:
        delete static_cast<SegmentationController*>(event->target);
        return 0;
      default:
        return -1;
    }
  } catch (...) {
    return -1;
  }
}

SegmentationController::SegmentationController() = default;

SegmentationController::~SegmentationController() {
  shutting_down_.store(true);
  // No task runs after this. Every id the host handed out is a queue, 0
  // included (only negative ids are failures).
  if (QueueCreated(init_queue_)) ruvo_mpq_destroy_wait(init_queue_);
  if (QueueCreated(read_img_queue_)) ruvo_mpq_destroy_wait(read_img_queue_);
  delete wrapper_;
  delete background_;
  DeleteMask(mask_);
  DeleteMask(aux_mask_);
  delete interval_timer_;
  DeleteMask(rotate_scratch_);
}

void SegmentationController::Init() {
  try {
    if (wrapper_) {
      // A second Init would replace objects that queued tasks still use.
      ruvo_log(2, "Segmentation: controller is already initialised, init ignored");
      return;
    }
    wrapper_ = new VideoSegmentationWrapper;
    background_ = new BackgroundReplace;
    init_queue_ = ruvo_mpq_create(0, 10000, kInitQueueName, 0, 0, 0);
    read_img_queue_ = ruvo_mpq_create(0, 10000, kReadImgQueueName, 0, 0, 0);
    if (!QueueCreated(init_queue_) || !QueueCreated(read_img_queue_)) std::abort();
    {
      std::lock_guard<std::mutex> lock(mask_mutex_);
      DeleteMask(mask_);
      DeleteMask(aux_mask_);
    }
    state_.store(kNeedsInit);
    warmup_count_ = 2;
    average_cost_ms_ = 0;
    frame_counter_ = 0;
    delete interval_timer_;
    interval_timer_ = new CostTimer;
    interval_timer_->Restart("SegmentatinInterval");
  } catch (...) {
    ruvo_log(2, "Segmentation: init failed, out of memory");
  }
}

void SegmentationController::ProcessI420VideoFrame(std::shared_ptr<I420VideoFrame> frame) {
  try {
    ProcessFrame(frame);
  } catch (...) {
    // The frame passes unchanged.
  }
}

// Each early return leaves the matte unstamped for this frame, which SubstituteFrame later detects
// by timestamp.
void SegmentationController::ProcessFrame(const std::shared_ptr<I420VideoFrame>& frame) {
  if (!frame || !wrapper_ || !interval_timer_) return;
  I420FrameDesc delivered;
  if (!DescribeFrame(*frame, &delivered)) return;

  // Measured for every frame that gets this far, including those that return before the engine
  // runs; the value is only logged.
  const float interval = interval_timer_->Elapsed();
  interval_timer_->Restart("SegmentatinInterval");

  std::lock_guard<std::mutex> lock(mask_mutex_);
  // An early return after a quarter turn leaves mask_ in the upright shape, for example 480 x 640
  // for a 640 x 480 frame. The next frame then fails this test and starts from a fresh zeroed
  // matte.
  if (!mask_ || mask_->width != delivered.width || mask_->height != delivered.height) {
    DeleteMask(mask_);
    mask_ = NewMask(delivered.width, delivered.height);
  }
  // The engine never reads the auxiliary matte, so a buffer of the same byte
  // count is kept (a turned frame leaves it in the upright shape).
  if (!aux_mask_ || (size_t)aux_mask_->width * aux_mask_->height != (size_t)delivered.width * delivered.height) {
    DeleteMask(aux_mask_);
    aux_mask_ = NewMask(delivered.width, delivered.height);
  } else {
    aux_mask_->width = delivered.width;
    aux_mask_->height = delivered.height;
  }
  // Both mattes must exist by now, since the rotation relabels them to the upright shape without
  // checking for null.
  const std::shared_ptr<I420VideoFrame> upright = RotateFrameUpright(frame);
  if (!upright) return;  // no upright copy could be made: the frame passes unchanged
  const int w = upright->Width(), h = upright->Height();

  // Tested before the size comparison, so that a frame of another size cannot overwrite the state
  // while an initialisation is running.
  if (state_.load() == kInitialising) return;
  // The upright size is what counts: a 640 x 480 frame turned by 90 needs an engine set up for 480
  // x 640, so a change of rotation alone can force a new initialisation.
  if (w != init_width_.load() || h != init_height_.load()) state_.store(kNeedsInit);
  if (state_.load() == kNeedsInit) PostInitTask(w, h);
  if (state_.load() != kReady) return;

  // The record set since the last frame, whole. A new model size is built by
  // the engine inside this frame's segmentation (the frame takes longer and
  // is still segmented); one the engine cannot build fails this frame.
  ApplyPendingParams();
  // An unturned frame is its own upright copy and was described above.
  I420FrameDesc desc = delivered;
  if (upright != frame && !DescribeFrame(*upright, &desc)) return;
  CostTimer timer;
  timer.Restart("SegmentationProcess");
  // The result is examined only after RotateMaskBack has run, so a failed engine run still gets
  // its matte returned to the delivered shape.
  const int result = wrapper_->Process(&desc, aux_mask_, mask_);
  const float cost = timer.Elapsed();
  // A matte that could not be turned back is not the frame's: leave it
  // unstamped, so the substitution shows only the background.
  if (!RotateMaskBack(frame->Rotation()) || result != 0) return;
  mask_->timestamp = frame->Timestamp();
  // Running average weighted 0.8 old to 0.2 new: an average of 10 ms and a cost of 20 ms give 12
  // ms. An average of 0 means no sample yet, and the first cost is then taken whole.
  average_cost_ms_ = static_cast<float>((average_cost_ms_ != 0 ? average_cost_ms_ : cost) * 0.8 + cost * 0.2);
  if (++frame_counter_ == 60) {
    frame_counter_ = 0;
    ruvo_log(2, "Segmentation: seg is processed, costtime:%f, average costtime:%f, segmentation_interval:%f",
             (double)cost, (double)average_cost_ms_, (double)interval);
  }
}

// The exchange from false to true lets one caller through, so frames arriving while a task is
// outstanding do not queue more of them.
void SegmentationController::PostInitTask(int width, int height) {
  bool expected = false;
  if (!init_outstanding_.compare_exchange_strong(expected, true)) return;
  int result = -1;
  try {
    result = PostQueueTask(read_img_queue_, -1, -1, kInitTaskName, InitTask{this, width, height, width, height});
  } catch (...) {
    result = -1;
  }
  // A refused task leaves no mark behind, so a later frame posts again.
  if (result < 0) init_outstanding_.store(false);
}

void SegmentationController::ReportFailedInit(int width, int height) {
  if (init_failure_logged_) return;
  init_failure_logged_ = true;
  ruvo_log(2,
           "Segmentation: seg init failed, input_width:%d, input_height:%d, model_width:%d, model_height:%d",
           width, height, model_width_, model_height_);
}

// Returns the same pointer for an unturned frame, which the caller uses to tell the cases apart. A
// turned frame comes back as the shared upright_, whose pixels the next turned frame overwrites.
// Called with mask_mutex_ held.
std::shared_ptr<I420VideoFrame> SegmentationController::RotateFrameUpright(
    const std::shared_ptr<I420VideoFrame>& frame) {
  const int rotation = frame->Rotation();
  if (!IsTurned(rotation)) return frame;
  const int sw = frame->Width(), sh = frame->Height();
  const int w = rotation == 180 ? sw : sh;
  const int h = rotation == 180 ? sh : sw;
  // Kept between frames: a turned camera delivers every frame turned, and
  // the rotation below writes every byte of the planes.
  if (!upright_ || upright_->Width() != w || upright_->Height() != h) {
    upright_.reset();
    std::shared_ptr<I420VideoFrame> made(I420VideoFrame::alloc(), I420VideoFrame::deleter);
    if (!made) return nullptr;
    const int cw = (w + 1) / 2;
    // upright_ is assigned only after the planes exist, so a failure leaves it empty and the next
    // turned frame tries again.
    if (made->CreatePlanes(w, h, w, cw, cw) != 0) return nullptr;
    upright_ = std::move(made);
  }
  const std::shared_ptr<I420VideoFrame>& upright = upright_;
  // The cast works because libyuv's rotation modes have the degrees as their values, and IsTurned
  // has let through only 90, 180 and 270.
  if (libyuv::I420Rotate(frame->PlaneData(0), frame->PlaneStride(0), frame->PlaneData(1), frame->PlaneStride(1),
                         frame->PlaneData(2), frame->PlaneStride(2), upright->PlaneData(0), upright->PlaneStride(0),
                         upright->PlaneData(1), upright->PlaneStride(1), upright->PlaneData(2),
                         upright->PlaneStride(2), sw, sh, static_cast<libyuv::RotationMode>(rotation)) != 0)
    return nullptr;
  upright->SetTimestamp(frame->Timestamp());
  upright->SetRotation(0);
  // Same byte count, upright shape.
  for (MaskBuffer* m : {mask_, aux_mask_}) {
    m->width = w;
    m->height = h;
  }
  return upright;
}

// Applies the inverse of the upright turn. A 640 x 480 frame at 90 has a 480 x 640 matte here;
// turning it by 270 into a 640 x 480 scratch completes the circle.
bool SegmentationController::RotateMaskBack(int rotation) {
  if (!IsTurned(rotation)) return true;
  if (!mask_ || !mask_->data) return false;
  const libyuv::RotationMode mode =
      rotation == 90 ? libyuv::kRotate270 : rotation == 180 ? libyuv::kRotate180 : libyuv::kRotate90;
  const int sw = IsQuarterTurn(rotation) ? mask_->height : mask_->width;
  const int sh = IsQuarterTurn(rotation) ? mask_->width : mask_->height;
  if (!rotate_scratch_ || rotate_scratch_->width != sw || rotate_scratch_->height != sh) {
    DeleteMask(rotate_scratch_);
    rotate_scratch_ = NewMask(sw, sh);
  }
  if (!rotate_scratch_->data) return false;  // out of memory: the matte stays upright
  libyuv::RotatePlane(mask_->data, mask_->width, rotate_scratch_->data, rotate_scratch_->width, mask_->width,
                      mask_->height, mode);
  // Both buffers hold sw x sh bytes: the scratch keeps its shape, so the next
  // turned frame of this size reuses it.
  if (mask_->width && mask_->height && rotate_scratch_->width && rotate_scratch_->height) {
    // Exchanging the data pointers avoids copying the turned matte back.
    std::swap(mask_->data, rotate_scratch_->data);
    mask_->width = sw;
    mask_->height = sh;
  }
  return true;
}

void SegmentationController::SubstituteBackground(std::shared_ptr<I420VideoFrame> frame) {
  try {
    SubstituteFrame(frame);
  } catch (...) {
  }
}

// Works on the frame as delivered, which is why the matte had to be turned back and why the
// rotation is passed along to Replace.
void SegmentationController::SubstituteFrame(const std::shared_ptr<I420VideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(mask_mutex_);
  if (!mask_) {
    ruvo_log(2, "Segmentation: no roi data, segmentation module hasn't been init");
    return;
  }
  if (!frame || !background_) return;
  I420FrameDesc desc;
  if (!DescribeFrame(*frame, &desc)) return;
  // A different stamp means the matte belongs to another frame, so it is cleared rather than
  // applied to a picture it does not fit.
  if (mask_->timestamp != frame->Timestamp()) {
    if (!mask_->data && mask_->width > 0 && mask_->height > 0)
      mask_->data = static_cast<uint8_t*>(std::calloc((size_t)mask_->width * mask_->height, 1));
    if (!mask_->data) return;
    std::memset(mask_->data, 0, (size_t)mask_->width * mask_->height);
  }
  if (!mask_->data) return;
  CostTimer timer;
  timer.Restart("BackgroundSubstitution");
  background_->Replace(&desc, mask_, frame->Rotation());
  const float cost = timer.Elapsed();
  // ProcessFrame resets the counter when it reaches 60, so 59 is the highest value visible here
  // and keeps this message to about one frame in sixty.
  if (frame_counter_ == 59) {
    ruvo_log(2,
             "Segmentation: background is replaced, costtime:%f, fram_rotation:%d, w:%d, h:%d, ystride:%d, "
             "ustride:%d, vstride:%d",
             (double)cost, frame->Rotation(), desc.width, desc.height, desc.stride_y, desc.stride_u, desc.stride_v);
  }
}

void SegmentationController::SetParams(SegmentationParams params) {
  try {
    if (!wrapper_) return;
    // What a model size means is the engine's to decide: the record is kept
    // as it came.
    std::lock_guard<std::mutex> lock(params_mutex_);
    pending_params_ = params;
    params_pending_ = true;
  } catch (...) {
  }
}

bool SegmentationController::ApplyPendingParams() {
  SegmentationParams params;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    if (!params_pending_) return false;
    params = pending_params_;
    params_pending_ = false;
  }
  wrapper_->SetParams(params);
  model_width_ = params.model_width;
  model_height_ = params.model_height;
  return true;
}

void SegmentationController::DisableBackground() {
  try {
    if (background_) background_->Disable();
  } catch (...) {
  }
}

int SegmentationController::SetColor(int red, int green, int blue) {
  try {
    return background_ ? background_->SetColor(red, green, blue) : -1;
  } catch (...) {
    return -1;
  }
}

int SegmentationController::SetImageData(const uint8_t* rgb24, int row_pixels, int width, int height) {
  try {
    return background_ ? background_->SetImageData(rgb24, row_pixels, width, height) : -1;
  } catch (...) {
    return -1;
  }
}

// A return of 0 means only that the read was queued. On refusal, done(1) runs on the calling
// thread before -1 is returned.
int SegmentationController::SetBackgroundImg(const char* path, Completion done) {
  int result = -1;
  try {
    if (path) result = PostQueueTask(read_img_queue_, -1, -1, kReadImageTaskName, ReadImageTask{this, path, done});
  } catch (...) {
    result = -1;
  }
  if (result >= 0) return 0;
  // Not queued: the host is told at once, never left waiting.
  if (done) {
    try {
      done(1);
    } catch (...) {
    }
  }
  return -1;
}

const char* SegmentationController::GetVersion() {
  try {
    return wrapper_ ? wrapper_->GetVersion() : "";
  } catch (...) {
    return "";
  }
}

// Any previous out->data is released with free, so it must be null or a malloc block; the new copy
// belongs to the caller. Passing mask_ itself is refused because freeing it would destroy the
// source.
void SegmentationController::GetMask(MaskBuffer* out) {
  try {
    std::lock_guard<std::mutex> lock(mask_mutex_);
    if (!mask_ || !out || out == mask_) return;
    std::free(out->data);
    out->data = nullptr;
    out->width = mask_->width;
    out->height = mask_->height;
    out->timestamp = mask_->timestamp;
    const size_t n = (size_t)mask_->width * mask_->height;
    if (n && mask_->data) {
      out->data = static_cast<uint8_t*>(std::malloc(n));
      if (out->data) {
        std::memcpy(out->data, mask_->data, n);
      } else {
        // Without memory for the copy the size becomes 0 x 0, so a caller going by the size does
        // not read through a null pointer.
        out->width = out->height = 0;
      }
    }
  } catch (...) {
  }
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
