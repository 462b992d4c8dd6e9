// matting_video: the whole matting pipeline on every frame of a video.
//
//   matting_video [--tracking=on|off] [--skin=on|off] [--model=WxH] IN.y4m OUT.y4m
//
// IN.y4m: an 8-bit 4:2:0 progressive YUV4MPEG2 stream of any size (C420jpeg,
// C420paldv, C420mpeg2 or C420; other colour spaces and interlaced streams
// are refused with a message). Every frame goes through CreateMatting /
// ProcessMatting (tracking on and skin refinement off by default, model size
// 224 x 224), and its matte, of the frame's size, is written to OUT.y4m as a
// monochrome YUV4MPEG2 stream (Cmono; 255 person, 0 background). Frame rate
// and aspect are copied. OUT.y4m is written under a temporary name and
// renamed when complete (a FIFO or device is written in place), so a failed
// run, also one stopped by SIGINT or SIGTERM, leaves whatever was there; an
// OUT.y4m that is the input is refused.
// The mean time of a ProcessMatting call goes to standard error.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "Y4m.h"
#include "matting/Matting.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: matting_video [--tracking=on|off] [--skin=on|off] [--model=WxH] IN.y4m "
               "OUT.y4m\n");
  return 2;
}

// Stopped: the temporary output goes, what OUT.y4m was stays.
void OnStop(int sig) {
  vqtool::RemoveTemporaryFiles();
  _exit(128 + sig);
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

bool ParseModel(const char* value, int32_t* w, int32_t* h) {
  char* end = nullptr;
  const long a = std::strtol(value, &end, 10);
  if (end == value || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  const long b = std::strtol(second, &end, 10);
  if (end == second || *end != '\0' || a <= 0 || b <= 0 || a > 4096 || b > 4096 || a % 16 != 0 ||
      b % 16 != 0)
    return false;
  *w = static_cast<int32_t>(a);
  *h = static_cast<int32_t>(b);
  return true;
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
      if (!ParseModel(a + 8, &params.model_width, &params.model_height)) {
        std::fprintf(stderr, "matting_video: --model needs WxH, multiples of 16 up to 4096\n");
        return 2;
      }
    } else if (a[0] == '-' && a[1] == '-') {
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return Usage();

  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  vqtool::OutputFile out;
  std::string error;
  if (std::strcmp(files[1], "-") == 0) {
    std::fprintf(stderr, "matting_video: OUT.y4m must be a file, a FIFO or a device\n");
    return 2;
  }
  if (!out.Prepare(files[1], -1, &error)) {
    std::fprintf(stderr, "matting_video: %s\n", error.c_str());
    return 2;
  }
  if (out.id().SameAs(vqtool::IdOfPath(files[0]))) {
    std::fprintf(stderr, "matting_video: %s is the input %s; write the mattes to another file\n", files[1],
                 files[0]);
    return 2;
  }

  std::FILE* in = std::fopen(files[0], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "matting_video: cannot open %s\n", files[0]);
    return 1;
  }
  y4m::Header header;
  if (!y4m::ReadHeader(in, &header, &error)) {
    std::fprintf(stderr, "matting_video: %s: %s\n", files[0], error.c_str());
    std::fclose(in);
    return 1;
  }
  if (params.enable_skin && (header.width < 4 || header.height < 3)) {
    std::fprintf(stderr, "matting_video: skin refinement needs frames of at least 4 x 3\n");
    std::fclose(in);
    return 1;
  }
  if (!out.Open(&error)) {
    std::fprintf(stderr, "matting_video: %s\n", error.c_str());
    std::fclose(in);
    return 1;
  }
  VelqoMatting::MattingFrame* engine = CreateMatting(params.model_width, params.model_height);
  if (engine == nullptr) {
    std::fprintf(stderr, "matting_video: the matting engine could not be made\n");
    std::fclose(in);
    out.Abandon();
    return 1;
  }

  int status = 0;
  std::vector<uint8_t> y, u, v;
  std::vector<uint8_t> matte(static_cast<size_t>(header.width) * header.height);
  double totalMs = 0;
  long frames = 0;
  const std::string head = y4m::MonoHeader(header);
  if (!out.Write(head.data(), head.size()) || !out.EndFrame()) {
    std::fprintf(stderr, "matting_video: %s\n", out.WriteError().c_str());
    status = 1;
  }
  while (status == 0) {
    const int r = y4m::ReadFrame(in, header, &y, &u, &v, &error);
    if (r == 0) break;
    if (r < 0) {
      std::fprintf(stderr, "matting_video: %s: frame %ld: %s\n", files[0], frames, error.c_str());
      status = 1;
      break;
    }
    ImageDesc frame{};
    frame.planes[0] = y.data();
    frame.planes[1] = u.data();
    frame.planes[2] = v.data();
    frame.widths[0] = header.width;
    frame.heights[0] = header.height;
    frame.widths[1] = frame.widths[2] = (header.width + 1) / 2;
    frame.heights[1] = frame.heights[2] = (header.height + 1) / 2;
    frame.strides[0] = header.width;
    frame.strides[1] = frame.strides[2] = (header.width + 1) / 2;
    frame.format = kImageFormatI420;
    MaskPlane mask{matte.data(), header.width, header.height};
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t pr = ProcessMatting(engine, &frame, nullptr, &mask, &params);
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (pr != 0) {
      std::fprintf(stderr, "matting_video: ProcessMatting failed on frame %ld\n", frames);
      status = 1;
      break;
    }
    if (!out.Write("FRAME\n", 6) || !out.Write(matte.data(), matte.size()) || !out.EndFrame()) {
      std::fprintf(stderr, "matting_video: %s\n", out.WriteError().c_str());
      status = 1;
      break;
    }
    ++frames;
  }
  DestroyMatting(engine);
  std::fclose(in);
  // Nothing of a failed run replaces what OUT.y4m was.
  if (status != 0) {
    out.Abandon();
  } else if (!out.Commit(&error)) {
    std::fprintf(stderr, "matting_video: %s\n", error.c_str());
    status = 1;
  }
  if (status == 0)
    std::fprintf(stderr, "matting_video: %ld frames %dx%d, tracking %s, skin %s, %.3f ms a frame\n",
                 frames, header.width, header.height, params.enable_tracking ? "on" : "off",
                 params.enable_skin ? "on" : "off", frames > 0 ? totalMs / frames : 0.0);
  return status;
}
