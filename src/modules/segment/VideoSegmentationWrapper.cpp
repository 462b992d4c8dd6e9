/*
 * Forwards the controller's calls to the segmenter it owns, keeping its own copy of the parameter
 * record. That copy combines the sizes from Init with the model fields from SetParams, and Process
 * compares frames with it before forwarding them.
 */
#include "modules/segment/VideoSegmentationWrapper.h"

#include <iostream>
#include <sstream>

namespace VelqoRTC {
namespace VideoSegmentationModule {

VideoSegmentationWrapper::VideoSegmentationWrapper() : impl_(new VideoSegmentationVelqo) {}

VideoSegmentationWrapper::~VideoSegmentationWrapper() { delete impl_; }

int VideoSegmentationWrapper::Init(int image_width, int image_height, int mask_width, int mask_height) {
  std::ostringstream line;
  line << "[VideoSegmentationWrapper::Init] img_width:" << image_width << " img_height:" << image_height
       << " mask_width:" << mask_width << " mask_height:" << mask_height << "\n";
  std::cout << line.str() << std::flush;
  const int result = impl_->Init(image_width, image_height, mask_width, mask_height);
  // The sizes are recorded even when impl_ refuses them, so Process also depends on the checks
  // impl_ makes itself.
  params_.image_width = image_width;
  params_.image_height = image_height;
  params_.mask_width = mask_width;
  params_.mask_height = mask_height;
  return result;
}

int VideoSegmentationWrapper::Warmup() {
  std::cout << "[VideoSegmentationWrapper::Warmup]\n" << std::flush;
  return impl_->Warmup();
}

int VideoSegmentationWrapper::Process(const I420FrameDesc* frame, MaskBuffer* aux, MaskBuffer* mask) {
  if (!frame || frame->width != params_.image_width || frame->height != params_.image_height) return -1;
  const I420FrameDesc copy = *frame;
  return impl_->Process(&copy, aux, mask);
}

void VideoSegmentationWrapper::SetParams(SegmentationParams params) {
  // Only these five fields are taken over; copying the whole record would overwrite the sizes Init
  // stored, and Process would then refuse frames of the right size.
  params_.model_width = params.model_width;
  params_.model_height = params.model_height;
  params_.reset_state = params.reset_state;
  params_.option_a = params.option_a;
  params_.option_b = params.option_b;
  const SegmentationParams copy = params_;
  impl_->SetParams(&copy);
}

const char* VideoSegmentationWrapper::GetVersion() { return impl_->GetVersion(); }

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
