// The segmenter: turns controller records into the matting engine's records
// and drives the engine through its entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matting/Matting.h"
#include "modules/segment/SegmentationTypes.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

// The host's parameter record (ten int32, 40 bytes).
struct SegmentationParams {
  int32_t image_width;   // filled by the wrapper's Init; ignored from the host
  int32_t image_height;
  int32_t mask_width;
  int32_t mask_height;
  int32_t model_width;   // network size
  int32_t model_height;
  int32_t reserved;
  int32_t reset_state;   // non-zero restarts temporal tracking
  int32_t option_a;      // temporal tracking on
  int32_t option_b;      // skin refinement on
};
static_assert(sizeof(SegmentationParams) == 40 && offsetof(SegmentationParams, model_width) == 16 &&
                  offsetof(SegmentationParams, reset_state) == 28 && offsetof(SegmentationParams, option_b) == 36,
              "SegmentationParams layout seen by the host");

class VideoSegmentationModuleImp {
 public:
  virtual ~VideoSegmentationModuleImp() = default;
  virtual int Init(int image_width, int image_height, int mask_width, int mask_height) = 0;
  virtual int Warmup() = 0;
  virtual int Process(const I420FrameDesc* frame, MaskBuffer* aux, MaskBuffer* mask) = 0;
  virtual void SetParams(const SegmentationParams* params) = 0;
  virtual const char* GetVersion() = 0;
};

class VideoSegmentationVelqo : public VideoSegmentationModuleImp {
 public:
  VideoSegmentationVelqo() = default;
  ~VideoSegmentationVelqo() override;

  // -1 (nothing changed) for a size that is not positive or when the engine
  // cannot be created; the engine is created by the first successful Init
  // and kept by later ones.
  int Init(int image_width, int image_height, int mask_width, int mask_height) override;
  // One run of the engine on an all-zero frame of the initialised size.
  int Warmup() override;
  int Process(const I420FrameDesc* frame, MaskBuffer* aux, MaskBuffer* mask) override;
  void SetParams(const SegmentationParams* params) override;
  const char* GetVersion() override;

  const MattingParams& params() const { return params_; }
  bool reset_pending() const { return reset_pending_; }

 private:
  VideoSegmentationVelqo(const VideoSegmentationVelqo&) = delete;
  VideoSegmentationVelqo& operator=(const VideoSegmentationVelqo&) = delete;

  bool initialised_ = false;
  bool reset_pending_ = true;
  int32_t image_width_ = 0;
  int32_t image_height_ = 0;
  int32_t mask_width_ = 0;
  int32_t mask_height_ = 0;
  VelqoMatting::MattingFrame* engine_ = nullptr;
  MattingParams params_;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
