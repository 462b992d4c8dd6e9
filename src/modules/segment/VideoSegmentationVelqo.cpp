/*
 * Adapts the controller's frames and mattes to the matting engine, which the first successful Init
 * creates and later ones keep. Init has to succeed before Warmup or Process, since it supplies
 * both the engine and the exact sizes that Process accepts. Init and Warmup leave reset_pending_
 * set, and the next Process turns that into a restart of temporal tracking for one engine run. The
 * image and plane records only point at pixel memory, which must stay valid during the engine
 * call.
 */
#include "modules/segment/VideoSegmentationVelqo.h"

#include <vector>

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// The matting engine's record of an I420 frame of w x h.
ImageDesc I420Image(uint8_t* y, uint8_t* u, uint8_t* v, int w, int h, int stride_y,
                    int stride_u, int stride_v) {
  // Chroma sides round up so that an odd luma size keeps its last column and row: 5 x 3 luma has 3
  // x 2 chroma.
  ImageDesc image = {};
  image.planes[0] = y;
  image.planes[1] = u;
  image.planes[2] = v;
  image.widths[0] = w;
  image.widths[1] = image.widths[2] = (w + 1) / 2;
  image.heights[0] = h;
  image.heights[1] = image.heights[2] = (h + 1) / 2;
  image.strides[0] = stride_y;
  image.strides[1] = stride_u;
  image.strides[2] = stride_v;
  image.format = kImageFormatI420;
  return image;
}

}  // namespace

VideoSegmentationVelqo::~VideoSegmentationVelqo() {
  if (engine_) DestroyMatting(engine_);
}

int VideoSegmentationVelqo::Init(int image_width, int image_height, int mask_width, int mask_height) {
  if (image_width <= 0 || image_height <= 0 || mask_width <= 0 || mask_height <= 0) return -1;
  if (!initialised_) {
    // The engine is created with the model size params_ holds now, so SetParams must come before
    // the first Init to affect this call.
    engine_ = CreateMatting(params_.model_width, params_.model_height);
    if (!engine_) return -1;  // nothing changed; a later Init tries again
    initialised_ = true;
  }
  image_width_ = image_width;
  image_height_ = image_height;
  mask_width_ = mask_width;
  mask_height_ = mask_height;
  reset_pending_ = true;
  return 0;
}

int VideoSegmentationVelqo::Warmup() {
  if (!initialised_) return -1;
  const int w = image_width_, h = image_height_;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> y((size_t)w * h, 0), u((size_t)cw * ch, 0), v((size_t)cw * ch, 0);
  std::vector<uint8_t> aux((size_t)mask_width_ * mask_height_, 0), mask((size_t)mask_width_ * mask_height_, 0);
  const ImageDesc image = I420Image(y.data(), u.data(), v.data(), w, h, w, cw, cw);
  MaskPlane aux_plane = {aux.data(), mask_width_, mask_height_};
  MaskPlane mask_plane = {mask.data(), mask_width_, mask_height_};
  const int result = ProcessMatting(engine_, &image, &aux_plane, &mask_plane, &params_);
  // The all-zero frame is not part of the video, so the first real frame must not be tracked from
  // it.
  reset_pending_ = true;
  return result;
}

int VideoSegmentationVelqo::Process(const I420FrameDesc* frame, MaskBuffer* aux, MaskBuffer* mask) {
  if (!initialised_ || !frame || !mask || !mask->data) return -1;
  if (frame->width != image_width_ || frame->height != image_height_) return -1;
  if (mask->width != mask_width_ || mask->height != mask_height_) return -1;
  const ImageDesc image = I420Image(frame->y, frame->u, frame->v, frame->width, frame->height, frame->stride_y,
                                    frame->stride_u, frame->stride_v);
  MaskPlane aux_plane = {aux ? aux->data : nullptr, aux ? aux->width : 0, aux ? aux->height : 0};
  MaskPlane mask_plane = {mask->data, mask->width, mask->height};
  const bool reset = reset_pending_;
  // Raised for this run only and lowered again below; left at 1, it would restart tracking on the
  // following frames too.
  if (reset) params_.reset_state = 1;
  const int result = ProcessMatting(engine_, &image, aux && aux->data ? &aux_plane : nullptr, &mask_plane, &params_);
  if (reset) {
    params_.reset_state = 0;
    reset_pending_ = false;
  }
  return result;
}

void VideoSegmentationVelqo::SetParams(const SegmentationParams* params) {
  if (!params) return;
  params_.model_width = params->model_width;
  params_.model_height = params->model_height;
  params_.reset_state = params->reset_state;
  params_.enable_tracking = params->option_a;
  params_.enable_skin = params->option_b;
}

const char* VideoSegmentationVelqo::GetVersion() { return GetMattingVersion(); }

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
