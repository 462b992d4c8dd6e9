// matting_video: the whole matting pipeline on every frame of a video.
//
//   matting_video [--tracking=on|off] [--skin=on|off] [--model=WxH] IN.y4m OUT.y4m
//
// IN.y4m: an 8-bit 4:2:0 progressive YUV4MPEG2 stream of any size (C420jpeg,
// C420paldv, C420mpeg2 or C420), a file or a pipe, FIFO or device read as a
// stream; its header is checked as vqhost checks it (other colour spaces,
// interlaced streams and malformed values are refused with a message).
// Every frame goes through CreateMatting / ProcessMatting (tracking on and
// skin refinement off by default, model size 224 x 224, the size the
// compiled-in model was trained at), and its matte, of the frame's size, is
// written to OUT.y4m as a monochrome YUV4MPEG2 stream (Cmono; 255 person, 0
// background) with the input's frame rate and aspect. OUT.y4m is written
// under a temporary name and renamed when the run keeps it (a FIFO or device
// is written in place): as for vqhost, when the run went through its input
// (to its end, or to a damaged end: every whole frame before it) or was
// stopped by SIGINT, SIGTERM or SIGHUP after its first frame; otherwise
// whatever was there stays. An OUT.y4m that is the input is refused.
// What was written and the mean time of a ProcessMatting call go to
// standard error, the latter on the last line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Input.h"
#include "ModelSize.h"
#include "OutputFile.h"
#include "RunEnd.h"
#include "Signals.h"
#include "Y4m.h"
#include "matting/Matting.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: matting_video [--tracking=on|off] [--skin=on|off] [--model=WxH] IN.y4m "
               "OUT.y4m\n");
  return 2;
}

bool ParseSwitch(const char* value, int32_t* out) {
  if (std::strcmp(value, "on") == 0 || std::strcmp(value, "1") == 0) {
    *out = 1;
    return true;
  }
  if (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) {
    *out = 0;
    return true;
  }
  return false;
}

int Error(const std::string& message, int code) {
  std::fprintf(stderr, "matting_video: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  MattingParams params;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--tracking=", 11) == 0) {
      if (!ParseSwitch(a + 11, &params.enable_tracking)) return Usage();
    } else if (std::strncmp(a, "--skin=", 7) == 0) {
      if (!ParseSwitch(a + 7, &params.enable_skin)) return Usage();
    } else if (std::strncmp(a, "--model=", 8) == 0) {
      int w = 0, h = 0;
      if (!vqtool::ParseModelSize(a + 8, &w, &h))
        return Error(std::string("--model wants ") + vqtool::ModelSizeHelp() + ": " + (a + 8), 2);
      params.model_width = w;
      params.model_height = h;
    } else if (a[0] == '-' && a[1] == '-') {
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return Usage();
  const std::string in_name = files[0], out_name = files[1];

  vqtool::InstallStopSignals();
  vqtool::OutputFile out;
  std::string error;
  if (out_name == "-") return Error("OUT.y4m must be a file, a FIFO or a device", 2);
  if (!out.Prepare(out_name, -1, &error)) return Error(error, 2);
  if (out.id().SameAs(vqtool::IdOfPath(in_name)))
    return Error(out_name + " is the input " + in_name + "; write the mattes to another file", 2);

  // Every step before the first frame looks at the stop signals: one that
  // came by then ends the run with nothing written.
  auto stopped_early = [&]() {
    out.Abandon();
    std::fprintf(stderr, "matting_video: stopped by %s before any frame; nothing written\n",
                 vqtool::SignalName(vqtool::StopSignal()));
    return 128 + vqtool::StopSignal();
  };
  vqtool::Input in;
  in.SetStop(vqtool::StopFlag(), vqtool::StopWakeFd());
  if (!in.Open(in_name, &error)) return vqtool::StopSignal() ? stopped_early() : Error(error, 1);
  vqtool::Y4mReader y4m;
  const int opened = y4m.Open(&in, &error);
  if (vqtool::StopSignal()) return stopped_early();
  if (opened != vqtool::Y4mReader::kOk) return Error(in_name + ": " + error, opened == vqtool::Y4mReader::kRefused ? 2 : 1);
  const vqtool::Y4mInfo& info = y4m.info();
  if (params.enable_skin && (info.w < 4 || info.h < 3))
    return Error("skin refinement needs frames of at least 4 x 3", 1);

  // The engine's worker thread leaves the signals to this one.
  vqtool::BlockStopSignals(true);
  VelqoMatting::MattingFrame* engine = CreateMatting(params.model_width, params.model_height);
  vqtool::BlockStopSignals(false);
  if (engine == nullptr) return Error("the matting engine could not be made", 1);
  if (vqtool::StopSignal()) {
    DestroyMatting(engine);
    return stopped_early();
  }
  out.SetStop(vqtool::StopFlag(), vqtool::StopWakeFd());
  if (!out.Open(&error)) {
    DestroyMatting(engine);
    return vqtool::StopSignal() ? stopped_early() : Error(error, 1);
  }

  const std::string header = vqtool::Y4mHeader(info, true);
  vqtool::Planar frame, matte;
  matte.w = info.w;
  matte.h = info.h;
  matte.y.resize(static_cast<size_t>(info.w) * info.h);
  double totalMs = 0;
  long frames = 0;
  std::string input_broke, write_failed, engine_failed;
  for (;;) {
    const int r = y4m.Next(&frame, &error);
    if (r == 0) break;
    if (r < 0) {
      if (!in.stopped()) input_broke = in_name + ": " + error;
      break;
    }
    ImageDesc desc{};
    desc.planes[0] = frame.y.data();
    desc.planes[1] = frame.u.data();
    desc.planes[2] = frame.v.data();
    desc.widths[0] = frame.w;
    desc.heights[0] = frame.h;
    desc.widths[1] = desc.widths[2] = frame.cw();
    desc.heights[1] = desc.heights[2] = frame.ch();
    desc.strides[0] = frame.w;
    desc.strides[1] = desc.strides[2] = frame.cw();
    desc.format = kImageFormatI420;
    MaskPlane mask{matte.y.data(), matte.w, matte.h};
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t pr = ProcessMatting(engine, &desc, nullptr, &mask, &params);
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (pr != 0) {
      engine_failed = "ProcessMatting failed on frame " + std::to_string(frames + 1);
      break;
    }
    if (frames == 0 && vqtool::StopSignal()) break;  // nothing written yet, and nothing will be
    if ((frames == 0 && !out.Write(header.data(), header.size())) || !vqtool::WriteY4mFrame(&out, matte) ||
        !out.EndFrame()) {
      write_failed = out.WriteError();
      break;
    }
    ++frames;
    if (vqtool::StopSignal()) break;
  }
  DestroyMatting(engine);
  if (frames == 0 && vqtool::StopSignal()) return stopped_early();

  vqtool::RunEnd end = vqtool::RunEnd::kThrough;
  if (!engine_failed.empty())
    end = vqtool::RunEnd::kFailed;
  else if (vqtool::StopSignal())
    end = vqtool::RunEnd::kStopped;
  else if (!write_failed.empty())
    end = vqtool::RunEnd::kFailed;
  int status = 0;
  if (!engine_failed.empty()) status = Error(engine_failed, 1);
  if (!write_failed.empty() && !out.stopped()) status = Error(write_failed, 1);
  if (!input_broke.empty())
    status = Error(input_broke + "; the " + vqtool::Count(frames, "whole frame", "whole frames") + " before it " +
                       (frames == 1 ? "was" : "were") + " written",
                   1);
  if (frames == 0 && end == vqtool::RunEnd::kThrough && input_broke.empty())
    status = Error(in_name + ": the video has no frames", 1);
  std::string commit_failed;
  for (const std::string& line : vqtool::CloseOutputs({{&out, "matte", "mattes"}}, end, &commit_failed))
    std::fprintf(stderr, "matting_video: %s\n", line.c_str());
  if (!commit_failed.empty()) status = Error(commit_failed, 1);
  if (vqtool::StopSignal()) {
    std::fprintf(stderr, "matting_video: stopped by %s after %s\n", vqtool::SignalName(vqtool::StopSignal()),
                 vqtool::Count(frames, "frame", "frames").c_str());
    status = 128 + vqtool::StopSignal();
  }
  if (frames > 0)
    std::fprintf(stderr, "matting_video: %ld frames %dx%d, tracking %s, skin %s, %.3f ms a frame\n", frames, info.w,
                 info.h, params.enable_tracking ? "on" : "off", params.enable_skin ? "on" : "off",
                 totalMs / frames);
  return status;
}
