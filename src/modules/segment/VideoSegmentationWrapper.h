// The controller's side of the segmenter: checks frame sizes and prints the
// diagnostic lines.
#pragma once

#include "modules/segment/VideoSegmentationVelqo.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

class VideoSegmentationWrapper {
 public:
  VideoSegmentationWrapper();
  virtual ~VideoSegmentationWrapper();

  virtual int Init(int image_width, int image_height, int mask_width, int mask_height);
  virtual int Warmup();
  // -1 unless the frame has the size of the last Init.
  virtual int Process(const I420FrameDesc* frame, MaskBuffer* aux, MaskBuffer* mask);
  // Takes the model part of the record (model size, reset, options).
  virtual void SetParams(SegmentationParams params);
  virtual const char* GetVersion();

  const SegmentationParams& params() const { return params_; }

 private:
  VideoSegmentationWrapper(const VideoSegmentationWrapper&) = delete;
  VideoSegmentationWrapper& operator=(const VideoSegmentationWrapper&) = delete;

  SegmentationParams params_ = {};
  VideoSegmentationModuleImp* impl_;
};

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
