/*
 * Turns I420 frames into person-free-form matte planes through a chain of scale, network, optional
 * tracking fusion, optional skin refinement and output scaling. Prepare validates each request and
 * calls Init when the model size changes or an earlier pass failed; after that, Process posts the
 * flow and skin work to the worker and runs the network itself, while ProcessSync performs the
 * same stages in sequence. State carried between frames is prevGray and prevFused, with firstFrame
 * telling whether they hold anything usable. The stages that combine both threads' results start
 * only once jobPending is false again. Uninit must stop the worker before anything is released.
 */
#include "matting/MattingFrame.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "libVelqoAI/Net.h"
#include "matting/MaskOps.h"
#include "matting/StageTimer.h"

namespace VelqoMatting {
namespace {

constexpr const char kStartThreadFn[] = "VelqoMatting::MattingFrame::StartMattingThread";
constexpr int32_t kTrackThreshold = 8;
constexpr float kTrackWeight = 0.3f;
constexpr int32_t kSkinWindow = 9;
// The offset that RefineSkinMask adds is 191 too: on a skin pixel a matte value of 3 becomes 194
// and 63 becomes 254, so lifted values lie above this cutoff when WriteOutput applies it.
constexpr int32_t kSkinCutoff = 191;
// Bounds each wait of the hand-off. Both sides test jobPending again after waking, so the flag
// decides and the events only shorten the wait.
constexpr uint32_t kHandOffWaitMs = 100;
// The worker's priority code (above normal).
constexpr int32_t kWorkerPriority = VelqoRTCMP::kAboveNormalPriority;

ImageDesc GrayDesc(uint8_t* data, int32_t width, int32_t height, int32_t stride) {
  ImageDesc d{};
  d.planes[0] = data;
  d.widths[0] = width;
  d.heights[0] = height;
  d.strides[0] = stride;
  d.format = kImageFormatGray;
  return d;
}

bool ValidOutputSize(int32_t w, int32_t h, bool skin) {
  if (w <= 0 || h <= 0 || w >= kImageMaxSide || h >= kImageMaxSide) return false;
  // The 5x5 blur of the skin branch needs four columns and three rows.
  return !skin || (w >= 4 && h >= 3);
}

// Checks the luma size, the three plane pointers and the strides before any plane is read. Chroma
// width rounds up for odd frames: w = 641 needs chroma strides of at least 321.
bool ValidFrame(const ImageDesc* f) {
  if (f == nullptr) return false;
  const int32_t w = f->widths[0], h = f->heights[0];
  if (w <= 0 || h <= 0 || w >= kImageMaxSide || h >= kImageMaxSide) return false;
  if (f->planes[0] == nullptr || f->planes[1] == nullptr || f->planes[2] == nullptr) return false;
  const int32_t cw = (w + 1) / 2;
  return f->strides[0] >= w && f->strides[1] >= cw && f->strides[2] >= cw;
}

}  // namespace

// With the switch bits set only the low 16 bits are judged: 0xF00E0 stands for 224 and passes,
// while 0xF0000 stands for 0 and is refused. The test on the raw value is needed as well, since a
// negative number such as -65312 also has those four bits set and 224 in its low half.
bool IsValidModelSide(int32_t requested) {
  const int32_t side = ModelSideOf(requested);
  return requested > 0 && side > 0 && side % 16 == 0 && side <= kNetMaxSide;
}

MattingFrame::MattingFrame() {
  jobEvent = VelqoRTCMP::EventWrapper::Create();
  doneEvent = VelqoRTCMP::EventWrapper::Create();
}

MattingFrame::~MattingFrame() {
  // Reached after a successful Uninit (or a failed construction): no worker
  // runs any more.
  if (net != nullptr) {
    Net* n = net;
    net = nullptr;
    destroyNet(n);
  }
  ReleaseBuffers();
  outBlurBuf.Release();
  curGray.release();
  prevGray.release();
  flowForward.release();
  flowBackward.release();
  delete ownedThread;
  delete jobEvent;
  delete doneEvent;
}

void MattingFrame::Mark(const char* stage, bool printTotal, bool start) const {
  if (timingLog) StageTimer(stage, printTotal, start);
}

// Replaces every model-sized buffer, so it may only run while no job is pending. Process
// guarantees this by not returning before its job has ended. An exception leaves reinit set, and
// the frame is then rebuilt by a later call.
void MattingFrame::Init(int32_t width, int32_t height) {
  // Stays set if anything below fails, so that the next Process builds again.
  reinit = true;
  // The switches are only ever turned on here: a later Init with a plain size leaves timingLog and
  // dumpHex as they are. The bits are stripped so that the stored size is the real side.
  if ((width & kDiagnosticsBits) == kDiagnosticsBits) {
    timingLog = true;
    width &= 0xFFFF;
  }
  if ((height & kDiagnosticsBits) == kDiagnosticsBits) {
    dumpHex = true;
    height &= 0xFFFF;
  }
  Mark("\ninit start", false, true);

  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t wh = w * h;
  rgbInput.Allocate(wh * 4);
  i420Copy.Allocate(wh * 3 / 2);
  // Two full-size planes, U first and V at offset wh; ScaleChromaForSkin and the DetectSkin calls
  // rely on this layout.
  uvWork.Allocate(2 * wh);
  inBounds.Allocate(wh);
  valid.Allocate(wh);
  prevFused.Allocate(wh);
  smoothed.Allocate(wh);
  tracked.Allocate(wh);
  skinMap.Allocate(wh);
  // RefineSkinMask pads each row by window / 2 on both sides. The window of 9 uses w + 8 columns,
  // which fits in the w + 14 reserved.
  medianWork.Allocate((w + 14) * h);
  // Three rows for the ring in which the skin map's dilation keeps undilated copies of its
  // neighbouring rows.
  dilateWork.Allocate(3 * w);
  netMask.Allocate(wh);
  workMask.Allocate(wh);
  fwdPairs.Allocate(2 * wh);
  bwdPairs.Allocate(2 * wh);
  warpedBwd.Allocate(2 * wh);
  smoothTmp.Allocate(wh < 3 * w ? 3 * w : wh);
  xIndex.Allocate(w);
  yIndex.Allocate(h);
  targetX.Allocate(wh);
  targetY.Allocate(wh);
  weights.Allocate(wh);
  modelWidth = netMaskWidth = workWidth = width;
  modelHeight = netMaskHeight = workHeight = height;

  // The pointer is cleared before the rebuild: a failing createNet never
  // leaves a destroyed network behind.
  Net* old = net;
  net = nullptr;
  if (old != nullptr) destroyNet(old);
  net = createNet(0, 0);

  FillIndexTables(xIndex.p, yIndex.p, workWidth, workHeight);
  dis = OptFlowDIS::DISOpticalFlow::create(0);
  if (curGray.empty() || curGray.rows != workHeight || curGray.cols != workWidth ||
      curGray.type() != OptFlowDIS::kTypeGray8)
    curGray.create(workHeight, workWidth, OptFlowDIS::kTypeGray8);
  if (prevGray.empty() || prevGray.rows != workHeight || prevGray.cols != workWidth ||
      prevGray.type() != OptFlowDIS::kTypeGray8)
    prevGray.create(workHeight, workWidth, OptFlowDIS::kTypeGray8);
  if (curGray.empty() || prevGray.empty()) throw std::bad_alloc();
  // The smaller side decides: 256 x 144 gets scale 2 because 144 is not above 160, and 224 x 224
  // gets scale 3.
  if (workHeight <= 64 || workWidth <= 64)
    dis->setFinestScale(1);
  else if (workHeight <= 160 || workWidth <= 160)
    dis->setFinestScale(2);
  else
    dis->setFinestScale(3);

  // The new prevGray and prevFused hold no earlier frame, so the next tracked frame must seed them
  // instead of computing flow against them.
  firstFrame = true;
  reinit = false;
  // No valid output width is 0, so the next output with skin refinement allocates its blur rows
  // again.
  outBlurWidth = 0;
  // A worker that already runs is kept across rebuilds; it picks up the new buffers with its next
  // job.
  if (!workerRunning) StartMattingThread();

  if (timingLog) {
    StageTimer("init end", false, false);
    PrintLatestStage();
  }
}

// Leaves out outBlurBuf and the gray and flow Mats, which the destructor releases.
void MattingFrame::ReleaseBuffers() {
  for (FrameBuffer<uint8_t>* b : {&rgbInput, &i420Copy, &uvWork, &inBounds, &valid, &prevFused,
                                  &smoothed, &tracked, &skinMap, &medianWork, &dilateWork,
                                  &netMask, &workMask})
    b->Release();
  for (FrameBuffer<int16_t>* b :
       {&fwdPairs, &bwdPairs, &warpedBwd, &smoothTmp, &xIndex, &yIndex, &targetX, &targetY})
    b->Release();
  weights.Release();
  dis.reset();
}

// May be called again after it succeeded: the pointers are null by then and it returns true once
// more. The frame cannot be revived afterwards, because the events are gone and Prepare refuses to
// go on without them.
bool MattingFrame::Uninit() {
  // The worker goes first: nothing it may still touch is released before.
  if (StopMattingThread() != 0) return false;
  if (net != nullptr) {
    Net* n = net;
    net = nullptr;
    destroyNet(n);
  }
  ReleaseBuffers();
  delete jobEvent;
  delete doneEvent;
  jobEvent = doneEvent = nullptr;
  reinit = true;
  return true;
}

int32_t MattingFrame::StartMattingThread() {
  if (workerRunning) return 0;
  if (jobEvent == nullptr || doneEvent == nullptr) return -1;
  // A wrapper left from a failed start never ran and can go.
  delete ownedThread;
  ownedThread = nullptr;
  VelqoRTCMP::ThreadWrapper* t = nullptr;
  try {
    t = VelqoRTCMP::ThreadWrapper::Create(MattingWorkerLoop, this, kWorkerPriority,
                                          "MattingThread");
  } catch (...) {
    t = nullptr;
  }
  if (t == nullptr) {
    std::printf("%s: No thread", kStartThreadFn);
    return -1;
  }
  ownedThread = t;
  // Published before the start: the worker's first pass must see it.
  thread.store(t);
  uint32_t id = 0;
  if (!t->Start(id)) {
    thread.store(nullptr);
    std::printf("%s: Could not start send thread", kStartThreadFn);
    return -1;
  }
  workerRunning = true;
  return 0;
}

// Order matters: the thread pointer is cleared before the events are set, so a worker woken from
// its wait finishes the current pass and finds null at the start of the next one. On a timeout
// ownedThread and workerRunning stay as they were, which lets a later call try again.
int32_t MattingFrame::StopMattingThread() {
  VelqoRTCMP::ThreadWrapper* t = ownedThread;
  if (t == nullptr) return 0;
  thread.store(nullptr);  // MattingWorkerLoop returns false from now on
  t->RequestStop();
  if (jobEvent != nullptr) jobEvent->Set();
  if (doneEvent != nullptr) doneEvent->Set();
  if (!t->Stop()) return -1;  // still inside a pass; the wrapper stays
  delete t;
  ownedThread = nullptr;
  workerRunning = false;
  return 0;
}

bool MattingFrame::MattingWorkerLoop(void* frame) {
  auto* self = static_cast<MattingFrame*>(frame);
  if (self->thread.load() == nullptr) return false;
  self->WorkerStep();
  return true;
}

// A job is recognised by jobPending, not by the event. If the worker sees the flag before it
// waits, the event stays signalled and wakes a later pass once for nothing; that pass finds no job
// and returns.
int32_t MattingFrame::WorkerStep() {
  if (!jobPending.load()) {
    if (jobEvent->Wait(kHandOffWaitMs) != VelqoRTCMP::kEventSignaled || !jobPending.load())
      return 0;
    handOffs.workerWaited.fetch_add(1, std::memory_order_relaxed);
  } else {
    handOffs.workerFoundJob.fetch_add(1, std::memory_order_relaxed);
  }
  try {
    RunWorkerJob();
  } catch (...) {
    // The exception must not end the thread or leave the caller waiting, so it becomes a flag, and
    // the job is still marked finished below.
    jobFailed.store(true);
  }
  // The last touch of the job's buffers.
  jobPending.store(false);
  // Set after jobPending is cleared, so a caller woken by it finds the flag already false. A
  // signal left over from an earlier job is harmless, as the caller's loop tests the flag again.
  doneEvent->Set();
  return 0;
}

// Scales straight from the caller's frame, not from i420Copy, so that frame has to stay valid
// until the job ends. The rows are written workWidth apart, which the later copies of width *
// height bytes depend on.
void MattingFrame::ScaleLumaToGray(const ImageDesc* frame) {
  const ImageDesc src = GrayDesc(frame->planes[0], frame->widths[0], frame->heights[0],
                                 frame->strides[0]);
  ImageDesc dst = GrayDesc(curGray.data, workWidth, workHeight, workWidth);
  src.Scale(&dst, kScaleBilinear);
}

// Needs the chroma that ScaleAndConvertInput left in i420Copy. At 224 x 224, U starts at 50176 and
// V at 62720; each 112 x 112 plane is enlarged to 224 x 224 so that the skin map has one entry per
// matte pixel.
void MattingFrame::ScaleChromaForSkin() {
  const int32_t mw = modelWidth, mh = modelHeight;
  const size_t wh = static_cast<size_t>(workWidth) * workHeight;
  uint8_t* u = i420Copy.p + static_cast<size_t>(mw) * mh;
  uint8_t* v = u + static_cast<size_t>(mw) * mh / 4;
  const ImageDesc su = GrayDesc(u, mw / 2, mh / 2, mw / 2);
  const ImageDesc sv = GrayDesc(v, mw / 2, mh / 2, mw / 2);
  ImageDesc du = GrayDesc(uvWork.p, workWidth, workHeight, workWidth);
  ImageDesc dv = GrayDesc(uvWork.p + wh, workWidth, workHeight, workWidth);
  su.Scale(&du, kScaleBilinear);
  sv.Scale(&dv, kScaleBilinear);
}

// The shape is checked apart from the return value because TrackAlongFlow reads the field through
// raw pointers as two gapless planes of 16-bit values. A field of the right shape from a failed
// calculation is kept and only zeroed.
bool MattingFrame::ComputeFlow(const OptFlowDIS::Mat& from, const OptFlowDIS::Mat& to,
                               OptFlowDIS::Mat& flow) {
  const bool ok = dis->calc(from, to, flow);
  const bool shaped = !flow.empty() && flow.rows == workHeight && flow.cols == workWidth &&
                      flow.type() == OptFlowDIS::kTypeFlowS16 && flow.isContinuous();
  if (ok && shaped) return true;
  // No usable field: a still one, which the consistency test accepts but
  // which moves nothing.
  if (!shaped) flow.create(workHeight, workWidth, OptFlowDIS::kTypeFlowS16);
  if (flow.empty()) return false;
  std::memset(flow.data, 0, static_cast<size_t>(workWidth) * workHeight * 2 * sizeof(int16_t));
  return true;
}

void MattingFrame::TrackAlongFlow(bool marks) {
  const int32_t w = workWidth, h = workHeight;
  const size_t wh = static_cast<size_t>(w) * h;
  // The current gray becomes the reference for the next frame. Both flows must have been computed
  // by now, since they compare against the old prevGray.
  std::memcpy(prevGray.data, curGray.data, wh);
  std::memset(valid.p, 0, wh);
  std::memset(inBounds.p, 1, wh);
  std::memset(tracked.p, 0, wh);
  // Filled anew for each tracked frame, because TrackMask and then FuseMask work on this array and
  // must not start from the previous frame's values.
  for (size_t i = 0; i < wh; ++i) weights.p[i] = kTrackWeight;
  const auto* fwd = reinterpret_cast<const int16_t*>(flowForward.data);
  const auto* bwd = reinterpret_cast<const int16_t*>(flowBackward.data);
  InterleaveFlow(fwdPairs.p, fwd, w, h);
  InterleaveFlow(bwdPairs.p, bwd, w, h);
  // The flow is planar: x displacements fill the first wh entries and y displacements the next wh,
  // hence fwd + wh in the call below. InterleaveFlow has made the pairs that the warp and the
  // tracking take.
  ComputeFlowTargetX(fwd, xIndex.p, inBounds.p, targetX.p, w, h);
  ComputeFlowTargetY(fwd + wh, yIndex.p, inBounds.p, targetY.p, w, h);
  if (marks) Mark("disflowxy");
  WarpBackwardFlow(bwdPairs.p, warpedBwd.p, targetX.p, targetY.p, inBounds.p, w, h);
  if (marks) Mark("bw2");
  TrackMask(fwdPairs.p, warpedBwd.p, prevFused.p, tracked.p, inBounds.p, valid.p, targetX.p,
            targetY.p, weights.p, kTrackThreshold, w, h);
  if (marks) Mark("opttrack");
}

// Reads trackingOn, skinOn, input and firstFrame without a lock. Process sets them before it
// raises jobPending and changes them again only after the job has ended.
void MattingFrame::RunWorkerJob() {
  if (trackingOn) {
    ScaleLumaToGray(input);
    // On a first frame only curGray is produced; Process then copies it to prevGray once the job
    // is done.
    if (!firstFrame) {
      const bool haveFlows = ComputeFlow(prevGray, curGray, flowForward) &&
                             ComputeFlow(curGray, prevGray, flowBackward);
      if (haveFlows) {
        TrackAlongFlow(false);  // the stage timer belongs to the caller's thread
      } else {
        // Nothing tracked this frame; the next one tracks from this one.
        const size_t wh = static_cast<size_t>(workWidth) * workHeight;
        std::memcpy(prevGray.data, curGray.data, wh);
        std::memset(valid.p, 0, wh);
      }
    }
  }
  if (skinOn) {
    ScaleChromaForSkin();
    const size_t wh = static_cast<size_t>(workWidth) * workHeight;
    DetectSkin(uvWork.p, uvWork.p + wh, skinMap.p, dilateWork.p, workWidth, workHeight, workWidth);
  }
}

// Tests the whole request before it changes anything, so a refused call neither rebuilds the frame
// nor disturbs tracking.
int32_t MattingFrame::Prepare(const ImageDesc* frame, uint8_t* mask, int32_t mw, int32_t mh,
                              int32_t outWidth, int32_t outHeight, int32_t skin) {
  if (mw <= 0 || mh <= 0 || mask == nullptr) return -1;
  if (!IsValidModelSide(mw) || !IsValidModelSide(mh)) return -1;
  if (!ValidOutputSize(outWidth, outHeight, skin != 0) || !ValidFrame(frame)) return -1;
  // A size with the diagnostics bits never equals the stored one: such calls
  // build everything again every time.
  if (mw != modelWidth || mh != modelHeight) reinit = true;
  if (reinit) Init(mw, mh);
  if (net == nullptr || jobEvent == nullptr || doneEvent == nullptr) return -1;
  return 0;
}

// Fills i420Copy as Y, U, V without gaps, with V at area * 5 / 4 (62720 for 224 x 224). Valid
// sides are multiples of 16, so halving them for chroma loses nothing. It must finish before the
// job is posted, as the worker reads the chroma from here.
void MattingFrame::ScaleAndConvertInput(const ImageDesc* frame) {
  const int32_t mw = modelWidth, mh = modelHeight;
  const size_t area = static_cast<size_t>(mw) * mh;
  ImageDesc yuv{};
  yuv.planes[0] = i420Copy.p;
  yuv.planes[1] = i420Copy.p + area;
  yuv.planes[2] = i420Copy.p + area * 5 / 4;
  yuv.widths[0] = mw;
  yuv.heights[0] = mh;
  yuv.widths[1] = yuv.widths[2] = mw / 2;
  yuv.heights[1] = yuv.heights[2] = mh / 2;
  yuv.strides[0] = mw;
  yuv.strides[1] = yuv.strides[2] = mw / 2;
  yuv.format = kImageFormatI420;
  frame->Scale(&yuv, kScaleBilinear);
  ImageDesc bgr{};
  bgr.planes[0] = rgbInput.p;
  bgr.widths[0] = mw;
  bgr.heights[0] = mh;
  bgr.strides[0] = 3 * mw;
  bgr.format = kImageFormatBGR24;
  yuv.Convert(&bgr, kConvertI420ToRGB24);
}

// The network's result code does not stop the pipeline: the mask is scaled and the later stages
// run, and the code reaches the caller as the return value.
int32_t MattingFrame::RunNetwork() {
  const int32_t result = net->inferMask(rgbInput.p, netMask.p, modelWidth, modelHeight);
  const ImageDesc src = GrayDesc(netMask.p, netMaskWidth, netMaskHeight, netMaskWidth);
  ImageDesc dst = GrayDesc(workMask.p, workWidth, workHeight, workWidth);
  src.Scale(&dst, kScaleBilinear);
  return result;
}

// Uses valid, tracked, weights and prevFused, which belong to the worker during a job, so it runs
// only after the job has ended. Smoothing and stretching write to other buffers, so prevFused
// keeps the unsmoothed matte for the next frame's tracking.
void MattingFrame::FuseSmoothStretch(bool marks) {
  const int32_t w = workWidth, h = workHeight;
  FuseMask(workMask.p, tracked.p, valid.p, weights.p, prevFused.p, w, h);
  if (marks) Mark("opt fusion");
  SmoothMask(prevFused.p, smoothed.p, smoothTmp.p, w, h);
  if (marks) Mark("opt gaussianf");
  StretchMask(smoothed.p, workMask.p, 0.2f, 0.8f, w, h);
  if (marks) Mark("opt threshout");
}

void MattingFrame::WriteOutput(uint8_t* mask, int32_t outWidth, int32_t outHeight, bool skin) {
  if (outWidth == workWidth && outHeight == workHeight) {
    std::memcpy(mask, workMask.p, static_cast<size_t>(outWidth) * outHeight);
  } else {
    const ImageDesc src = GrayDesc(workMask.p, workWidth, workHeight, workWidth);
    ImageDesc dst = GrayDesc(mask, outWidth, outHeight, outWidth);
    src.Scale(&dst, kScaleBilinear);
  }
  Mark("mask scaleout");
  if (skin) {
    // The blur's work rows depend on the output width alone and are reused while it stays the
    // same; a width of 1920 takes 9600 entries.
    if (outWidth != outBlurWidth) {
      outBlurBuf.Allocate(static_cast<size_t>(5) * outWidth);
      outBlurWidth = outWidth;
    }
    ZeroBelow(mask, kSkinCutoff, outWidth * outHeight);
    GaussianBlur5x5(mask, mask, outBlurBuf.p, outWidth, outHeight);
  }
  if (timingLog) {
    StageTimer("mask gf5x5", true, false);
    PrintStageList();
  }
}

int32_t MattingFrame::Process(const ImageDesc* frame, const uint8_t* aux, uint8_t* mask,
                              int32_t mw, int32_t mh, int32_t reset, int32_t outWidth,
                              int32_t outHeight, int32_t skin, int32_t tracking) {
  (void)aux;  // never read
  Mark("\nprocess start", false, true);
  if (Prepare(frame, mask, mw, mh, outWidth, outHeight, skin) != 0) return -1;
  trackingOn = tracking != 0;
  skinOn = skin != 0;
  // Borrowed from the caller for this job only, and cleared once the worker has finished with it.
  input = frame;

  ScaleAndConvertInput(frame);
  Mark("pre resize");
  if (dumpHex)
    PrintHexDump("\ncur gray :\n", curGray.data, static_cast<int64_t>(modelWidth) * modelHeight);
  // The reset counts only with tracking on; sent along with tracking off, it is not remembered for
  // a later frame.
  if (trackingOn && reset != 0) firstFrame = true;

  // Cleared before the job is posted; clearing it later could wipe out a failure the worker has
  // just reported.
  jobFailed.store(false);
  jobPending.store(true);
  // Whatever happens below, the call returns only after the worker has let go
  // of the job (it reads the caller's frame).
  struct JobWait {
    MattingFrame* f;
    // On the normal path the flag is already false here. The wait matters when RunNetwork throws:
    // unwinding would otherwise return to the caller while the worker still reads its frame.
    ~JobWait() {
      while (f->jobPending.load()) f->doneEvent->Wait(kHandOffWaitMs);
    }
  } jobWait{this};
  if (workerRunning) {
    jobEvent->Set();
  } else {
    handOffs.inline_.fetch_add(1, std::memory_order_relaxed);
    try {
      RunWorkerJob();  // no worker: its part runs here
    } catch (...) {
      jobFailed.store(true);
    }
    jobPending.store(false);
  }
  Mark("infer prepare");

  // Runs while the worker is busy, so nothing up to the wait below may touch the worker's buffers.
  const int32_t result = RunNetwork();
  Mark("inference");
  if (workerRunning)
    (jobPending.load() ? handOffs.callerWaited : handOffs.workerDoneFirst)
        .fetch_add(1, std::memory_order_relaxed);
  while (jobPending.load()) doneEvent->Wait(kHandOffWaitMs);
  input = nullptr;
  if (jobFailed.load()) {
    // The failed job may have left the tracking state half updated, so the next accepted call
    // rebuilds everything and starts tracking afresh.
    reinit = true;
    return -1;
  }
  if (dumpHex)
    PrintHexDump("\noutput_musk1:\n", netMask.p, static_cast<int64_t>(modelWidth) * modelHeight);

  if (trackingOn) {
    // The first matte goes out without fusion or smoothing and seeds the history. The flag is
    // cleared only here, after the job, because the worker tests it to decide whether to compute
    // flow.
    if (firstFrame) {
      const size_t wh = static_cast<size_t>(workWidth) * workHeight;
      std::memcpy(prevGray.data, curGray.data, wh);
      std::memcpy(prevFused.p, workMask.p, wh);
      firstFrame = false;
    } else {
      FuseSmoothStretch(true);
    }
  }
  // Comes after the tracking stage, so the lifted skin values change workMask but never enter
  // prevFused and do not feed into the next frame.
  if (skinOn) {
    RefineSkinMask(workMask.p, skinMap.p, medianWork.p, workWidth, workHeight, kSkinWindow);
    Mark("skin mediablur");
  }
  WriteOutput(mask, outWidth, outHeight, skinOn);
  return result;
}

// Posts no job, so jobPending stays false and an existing worker stays idle, leaving all buffers
// to this thread. It shares the history with Process, so calls to the two may alternate on one
// stream.
int32_t MattingFrame::ProcessSync(const ImageDesc* frame, const uint8_t* aux, uint8_t* mask,
                                  int32_t mw, int32_t mh, int32_t reset, int32_t outWidth,
                                  int32_t outHeight, int32_t skin, int32_t tracking) {
  (void)aux;
  Mark("\nprocess start", false, true);
  if (Prepare(frame, mask, mw, mh, outWidth, outHeight, skin) != 0) return -1;
  const bool trackOn = tracking != 0, skinFlag = skin != 0;

  ScaleAndConvertInput(frame);
  ScaleLumaToGray(frame);
  Mark("pre resize");
  if (dumpHex)
    PrintHexDump("\ncur gray :\n", curGray.data, static_cast<int64_t>(modelWidth) * modelHeight);

  const int32_t result = RunNetwork();
  Mark("inference");
  if (dumpHex)
    PrintHexDump("\noutput_musk1:\n", netMask.p, static_cast<int64_t>(modelWidth) * modelHeight);

  const size_t wh = static_cast<size_t>(workWidth) * workHeight;
  if (trackOn) {
    if (reset != 0 || firstFrame) {
      std::memcpy(prevGray.data, curGray.data, wh);
      std::memcpy(prevFused.p, workMask.p, wh);
      firstFrame = false;
    } else {
      const bool haveFlows = ComputeFlow(prevGray, curGray, flowForward) &&
                             ComputeFlow(curGray, prevGray, flowBackward);
      Mark("opt");
      if (haveFlows) {
        TrackAlongFlow(true);
      } else {
        std::memcpy(prevGray.data, curGray.data, wh);
        // With valid cleared, the fusion below finds no pixel marked as tracked from the previous
        // matte.
        std::memset(valid.p, 0, wh);
      }
      FuseSmoothStretch(true);
    }
  }
  if (skinFlag) {
    Mark("mask ready");
    ScaleChromaForSkin();
    Mark("uv scale");
    DetectSkin(uvWork.p, uvWork.p + wh, skinMap.p, dilateWork.p, workWidth, workHeight,
               workWidth);
    Mark("skin detect");
    RefineSkinMask(workMask.p, skinMap.p, medianWork.p, workWidth, workHeight, kSkinWindow);
    Mark("skin mediablur");
  }
  if (dumpHex) PrintHexDump("output_musk2:\n", netMask.p, static_cast<int64_t>(wh));
  WriteOutput(mask, outWidth, outHeight, skinFlag);
  return result;
}

}  // namespace VelqoMatting
