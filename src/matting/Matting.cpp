// The entry points of the matting engine. They are called from C-style host
// code: no exception leaves them.
#include "matting/Matting.h"

#include <thread>

#include "matting/MattingFrame.h"

using VelqoMatting::MattingFrame;

namespace {

constexpr const char kMattingVersion[] = "\"matting_release_2.0.1\"";

// A frame whose worker did not end within the stop's time limit is still in
// use by that worker: a thread of its own keeps stopping it and frees the
// frame once the worker has ended.
void FreeWhenWorkerEnds(MattingFrame* engine) {
  try {
    std::thread([engine] {
      while (!engine->Uninit()) {
      }
      delete engine;
    }).detach();
  } catch (...) {
    // No thread for it: the frame stays allocated rather than freed under a
    // running worker.
  }
}

}  // namespace

MattingFrame* CreateMatting(int32_t modelWidth, int32_t modelHeight) {
  if (!VelqoMatting::IsValidModelSide(modelWidth) || !VelqoMatting::IsValidModelSide(modelHeight))
    return nullptr;
  MattingFrame* engine = nullptr;
  try {
    engine = new MattingFrame();
    engine->Init(modelWidth, modelHeight);
    if (engine->net != nullptr) return engine;
  } catch (...) {
  }
  DestroyMatting(engine);
  return nullptr;
}

int32_t ProcessMatting(MattingFrame* engine, const ImageDesc* frame, const MaskPlane* aux,
                       MaskPlane* mask, const MattingParams* params) {
  if (engine == nullptr || frame == nullptr || mask == nullptr || params == nullptr) return -1;
  ImageDesc copy = *frame;
  copy.format = kImageFormatI420;  // whatever the caller wrote there
  try {
    return engine->Process(&copy, aux != nullptr ? aux->data : nullptr, mask->data,
                           params->model_width, params->model_height, params->reset_state,
                           mask->width, mask->height, params->enable_skin,
                           params->enable_tracking);
  } catch (...) {
    // Built again by the next call.
    engine->reinit = true;
    return -1;
  }
}

void DestroyMatting(MattingFrame* engine) {
  if (engine == nullptr) return;
  bool stopped = false;
  try {
    stopped = engine->Uninit();
  } catch (...) {
    stopped = engine->WorkerRunning() == false;
  }
  if (stopped)
    delete engine;
  else
    FreeWhenWorkerEnds(engine);
}

const char* GetMattingVersion() { return kMattingVersion; }
