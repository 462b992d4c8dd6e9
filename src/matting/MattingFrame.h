// The per-stream matting engine behind the entry points of Matting.h: every
// buffer of the per-frame pipeline, the network, the dense optical flow, the
// gray frames and flow fields, and one worker thread ("MattingThread") that
// computes the flow, tracks the previous matte and builds the skin map while
// the caller's thread runs the network.
//
// One caller thread at a time drives a frame. The caller and the worker hand
// a job off through jobPending (atomic) and two auto-reset events; while a
// job runs they touch disjoint buffers:
//   caller: reads rgbInput and net, writes netMask and workMask;
//   worker: reads the caller's frame (luma), i420Copy, prevGray, prevFused,
//           the index tables and dis; writes curGray, prevGray, the flows,
//           the pair, target, inBounds, valid, tracked and weights buffers,
//           uvWork, skinMap and dilateWork.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "image/ImageDesc.h"
#include "matting/os/EventWrapper.h"
#include "matting/os/ThreadWrapper.h"
#include "optflow/DISOpticalFlow.h"
#include "optflow/Mat.h"

class Net;

namespace VelqoMatting {

// Bits 16-19 of a model side, all set, switch on a diagnostic (width: stage
// timing, height: hex dumps); the low 16 bits are then the side.
constexpr int32_t kDiagnosticsBits = 0xF0000;
// The model size of a frame before its first Init.
constexpr int32_t kDefaultModelSide = 240;

// The side a requested model side stands for: the low 16 bits when the
// diagnostics bits are all set, else the value itself.
inline int32_t ModelSideOf(int32_t requested) {
  return (requested & kDiagnosticsBits) == kDiagnosticsBits ? (requested & 0xFFFF) : requested;
}
// A requested model side the network can run: positive, and its side a
// positive multiple of 16 not above the network's largest side.
bool IsValidModelSide(int32_t requested);

// A heap array held by a shared owner, with the plain pointer the stages use.
template <typename T> struct FrameBuffer {
  std::shared_ptr<T[]> owner;
  T* p = nullptr;
  size_t count = 0;
  // A new zeroed array of n entries replaces (and so releases) the old one.
  void Allocate(size_t n) {
    owner = std::shared_ptr<T[]>(new T[n]());
    p = owner.get();
    count = n;
  }
  void Release() {
    owner.reset();
    p = nullptr;
    count = 0;
  }
};

class MattingFrame {
 public:
  MattingFrame();
  ~MattingFrame();
  MattingFrame(const MattingFrame&) = delete;
  MattingFrame& operator=(const MattingFrame&) = delete;

  // Builds buffers, network and optical flow for a model size (sides may carry
  // the diagnostics bits; the caller has checked them with IsValidModelSide)
  // and starts the worker unless one runs. Restarts tracking.
  void Init(int32_t width, int32_t height);
  // Stops the worker first, then releases the network, the buffers, the flow
  // object and the events. False (nothing released) when the worker did not
  // end within the stop's time limit: it may still be inside a pass, so the
  // frame must stay alive until a later Uninit succeeds.
  bool Uninit();

  // 0 when a worker runs afterwards (also when one ran already); -1 when it
  // could not be made or started (Process then does the worker's part
  // itself).
  int32_t StartMattingThread();
  // Stops the worker: 0 when none runs afterwards, -1 when it did not end in
  // time.
  int32_t StopMattingThread();
  // The worker thread's loop function; false (ending the thread) once the
  // frame no longer wants a worker.
  static bool MattingWorkerLoop(void* frame);

  // One I420 frame in, one matte of outWidth x outHeight (rows outWidth
  // apart) out. aux is never read. Returns -1 for a bad request (model side
  // not valid, null frame plane, frame side <= 0 or too large, null output,
  // output side <= 0 or too large, skin refinement with an output below
  // 4 x 3), else the network's result.
  int32_t Process(const ImageDesc* frame, const uint8_t* aux, uint8_t* mask, int32_t modelWidth,
                  int32_t modelHeight, int32_t reset, int32_t outWidth, int32_t outHeight,
                  int32_t skin, int32_t tracking);
  // One pass of the worker: waits up to 100 ms for a job and runs it.
  int32_t WorkerStep();
  // Process with everything on the calling thread; same results.
  int32_t ProcessSync(const ImageDesc* frame, const uint8_t* aux, uint8_t* mask,
                      int32_t modelWidth, int32_t modelHeight, int32_t reset, int32_t outWidth,
                      int32_t outHeight, int32_t skin, int32_t tracking);

  // How the hand-offs of this frame went, for diagnostics and tests.
  struct HandOffCounts {
    std::atomic<uint64_t> workerWaited{0};     // the worker was waiting when the job came
    std::atomic<uint64_t> workerFoundJob{0};   // the job was posted before the worker looked
    std::atomic<uint64_t> workerDoneFirst{0};  // the job was done before the caller waited
    std::atomic<uint64_t> callerWaited{0};     // the caller waited for the worker
    std::atomic<uint64_t> inline_{0};          // no worker: the caller did the job itself
  } handOffs;

  // True while a started worker thread serves this frame.
  bool WorkerRunning() const { return workerRunning; }

  // Sizes (always equal; each stage reads its own pair).
  int32_t modelWidth = kDefaultModelSide, modelHeight = kDefaultModelSide;
  int32_t netMaskWidth = 0, netMaskHeight = 0;
  int32_t workWidth = 0, workHeight = 0;

  FrameBuffer<uint8_t> rgbInput, i420Copy, uvWork, inBounds, valid, prevFused, smoothed, tracked,
      skinMap, medianWork, dilateWork, netMask, workMask;
  FrameBuffer<int16_t> fwdPairs, bwdPairs, warpedBwd, smoothTmp, xIndex, yIndex, targetX, targetY;
  FrameBuffer<float> weights;
  FrameBuffer<int16_t> outBlurBuf;
  int32_t outBlurWidth = 0;

  std::shared_ptr<OptFlowDIS::DISOpticalFlow> dis;
  // The worker's stop test: null once the frame no longer wants a worker.
  std::atomic<VelqoRTCMP::ThreadWrapper*> thread{nullptr};
  VelqoRTCMP::EventWrapper* jobEvent = nullptr;
  VelqoRTCMP::EventWrapper* doneEvent = nullptr;
  std::atomic<bool> jobPending{false};

  OptFlowDIS::Mat curGray, prevGray, flowForward, flowBackward;

  bool firstFrame = true;
  bool reinit = true;
  bool trackingOn = false, skinOn = false;
  const ImageDesc* input = nullptr;
  Net* net = nullptr;
  bool dumpHex = false, timingLog = false;

 private:
  // Releases every per-frame buffer and the flow object.
  void ReleaseBuffers();
  // The worker's part of a job (flow, tracking, skin map).
  void RunWorkerJob();
  // Flow from `from` to `to` into `flow`, always a w x h kTypeFlowS16 field
  // (zero when the computation failed); false when no field could be made.
  bool ComputeFlow(const OptFlowDIS::Mat& from, const OptFlowDIS::Mat& to, OptFlowDIS::Mat& flow);
  // The tracking pass on the two flows just computed (stage marks only on
  // the caller's thread).
  void TrackAlongFlow(bool marks);
  void ScaleLumaToGray(const ImageDesc* frame);
  void ScaleChromaForSkin();
  void FuseSmoothStretch(bool marks);
  void WriteOutput(uint8_t* mask, int32_t outWidth, int32_t outHeight, bool skin);
  // Common checks and re-initialisation of Process and ProcessSync; -1 for a
  // bad request, 0 to go on.
  int32_t Prepare(const ImageDesc* frame, uint8_t* mask, int32_t modelWidth, int32_t modelHeight,
                  int32_t outWidth, int32_t outHeight, int32_t skin);
  void ScaleAndConvertInput(const ImageDesc* frame);
  int32_t RunNetwork();
  void Mark(const char* stage, bool printTotal = false, bool start = false) const;

  // The wrapper of the worker (kept until it has really ended).
  VelqoRTCMP::ThreadWrapper* ownedThread = nullptr;
  bool workerRunning = false;
  // Set by a worker pass that failed; the caller then reports -1.
  std::atomic<bool> jobFailed{false};
};

}  // namespace VelqoMatting
