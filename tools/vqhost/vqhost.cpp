// vqhost: runs the segmentation extension the way the video host does.
//
//   vqhost [options] [INPUT]
//
// INPUT is a Y4M video (a file, or - for standard input) or a PNG/JPEG still.
// Without arguments a built-in portrait is processed over a picture.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "I420VideoFrame.h"
#include "libyuv/rotate.h"
#include "media.h"
#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
// The vq_ names give both platforms one spelling for these calls, so the stdout handling in main
// needs separate branches only for the text mode and the null device.
#define vq_dup _dup
#define vq_dup2 _dup2
#define vq_getpid _getpid
#define vq_fdopen _fdopen
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#define vq_dup dup
#define vq_dup2 dup2
#define vq_getpid getpid
#define vq_fdopen fdopen
#endif

using VelqoRTC::I420VideoFrame;
using VelqoRTC::VideoSegmentationModule::MaskBuffer;
using VelqoRTC::VideoSegmentationModule::SegmentationController;
using VelqoRTC::VideoSegmentationModule::SegmentationParams;
using vqhost::Planar;

namespace {

const char kDefaultPortrait[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
const char kDefaultBackground[] = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
const char kModule[] = "velqo_segmentation_extension";

// An empty string or a zero size means the option was not given; main fills in the output name and
// model size later, once it knows whether the input is a video.
struct Options {
  std::string input, output, mattes, background, library;
  int repeat = 1, rotation = 0, model_w = 0, model_h = 0;
  bool tracking = true, skin = false, verbose = false, quiet = false, is_default = false;
};

// Declared ahead of its body because callers rely on it not returning: they carry on without a
// fallback path after a failed check. Code 2 marks usage errors, 1 failures at run time.
[[noreturn]] void Fail(const std::string& msg, int code = 1);

// An output written under a temporary name and renamed when complete, so a
// failed run leaves nothing that looks finished.
struct Output {
  // Open comes first, then either Commit or Abandon. A null f means no output is open here, and
  // main tests it to decide whether to write at all.
  std::string path, temp;
  FILE* f = nullptr;
  bool is_stdout = false;
  bool Open(const std::string& p, int stdout_fd) {
    path = p;
    if (p == "-") {
      is_stdout = true;
      // The stream takes over the saved descriptor, so closing it in Commit also closes the real
      // standard output. No temporary name is set, hence no rename.
      f = vq_fdopen(stdout_fd, "wb");
      return f != nullptr;
    }
    // The temporary file sits beside the target, so the rename stays on one file system, and the
    // process id keeps parallel runs apart: out.y4m in process 812 is written as out.y4m.part812.
    temp = p + ".part" + std::to_string(vq_getpid());
    f = fopen(temp.c_str(), "wb");
    return f != nullptr;
  }
  bool Commit() {
    // An output that was never opened counts as success, so main can commit both outputs without
    // asking which were requested.
    if (!f) return true;
    bool ok = fflush(f) == 0;
    // fclose stands first so that it runs even when the flush failed; buffered data may be refused
    // only at this point, so its result decides whether the file may take its final name.
    ok = (fclose(f) == 0) && ok;
    f = nullptr;
    if (is_stdout) return ok;
    if (!ok) {
      remove(temp.c_str());
      return false;
    }
    remove(path.c_str());  // rename over an existing file on Windows
    return rename(temp.c_str(), path.c_str()) == 0;
  }
  void Abandon() {
    if (f) fclose(f);
    f = nullptr;
    if (!is_stdout && !temp.empty()) remove(temp.c_str());
  }
};

// Globals, because Fail can be called from any depth and leaves through exit, which does not
// destroy main's locals; it finds the unfinished files to delete here.
Output g_out, g_mattes;
std::string g_png_temp;

void Fail(const std::string& msg, int code) {
  g_out.Abandon();
  g_mattes.Abandon();
  if (!g_png_temp.empty()) remove(g_png_temp.c_str());
  // The leading newline moves off a progress line that ended without one.
  fprintf(stderr, "\nvqhost: error: %s\n", msg.c_str());
  exit(code);
}

void Usage() {
  fprintf(stderr,
          "usage: vqhost [options] [INPUT]\n"
          "  INPUT            Y4M video file, - (Y4M on standard input), or a PNG/JPEG still\n"
          "  -o OUT           output: .y4m file, - (Y4M on standard output), or .png (stills)\n"
          "                   (default: vqhost-out.y4m, or vqhost-out.png for a single still)\n"
          "  -b BACKGROUND    #rrggbb, r,g,b, or a PNG/JPEG picture (default: white)\n"
          "  -n N             repeat a still as N frames (default 1)\n"
          "  -r DEG           deliver frames turned by 90, 180 or 270 degrees (the output is upright)\n"
          "  -m MATTES.y4m    also write the mattes as monochrome Y4M (C mono)\n"
          "  --model WxH      network size, multiples of 16 (default 224x224)\n"
          "  --no-tracking    switch temporal tracking off\n"
          "  --skin           switch skin refinement on\n"
          "  --lib PATH       extension library (default: the one built with vqhost)\n"
          "  -v               extension diagnostics on standard error\n"
          "  -q               no progress line\n"
          "Without arguments: the built-in portrait over a picture, written to vqhost-out.png.\n"
          "Example: ffmpeg -i clip.mp4 -f yuv4mpegpipe - | vqhost - -b pic.jpg -o out.y4m\n");
}

// Only s is lowered, so the suffix must be passed in lower case: "OUT.PNG" matches ".png".
bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower((unsigned char)s[s.size() - n + i]) != suffix[i]) return false;
  return true;
}

int ParseInt(const char* s, const char* what) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  // Rejects empty text, trailing characters as in "12x", and values beyond a million either way.
  // strtol clamps on overflow, so huge numbers also land outside the range and the cast to int
  // loses nothing.
  if (!*s || *end || v < -1000000 || v > 1000000) Fail(std::string("bad ") + what + ": " + s, 2);
  return (int)v;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc == 1) {
    o.is_default = true;
    o.input = kDefaultPortrait;
    o.background = kDefaultBackground;
    o.output = "vqhost-out.png";
    return o;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop never examines it as an option; this is what lets "-o
    // -" name standard output.
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) Fail(std::string("missing value for ") + what, 2);
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage();
      exit(0);
    } else if (a == "-o") {
      o.output = next("-o");
    } else if (a == "-b") {
      o.background = next("-b");
    } else if (a == "-n") {
      o.repeat = ParseInt(next("-n"), "-n");
      if (o.repeat < 1) Fail("-n wants a positive count", 2);
    } else if (a == "-r") {
      o.rotation = ParseInt(next("-r"), "-r");
      if (o.rotation != 0 && o.rotation != 90 && o.rotation != 180 && o.rotation != 270)
        Fail("-r wants 0, 90, 180 or 270", 2);
    } else if (a == "-m") {
      o.mattes = next("-m");
    } else if (a == "--model") {
      const char* v = next("--model");
      // Both sides must be at least 16 and divisible by it: 224x160 passes (14 and 10 times 16),
      // 224x150 does not.
      if (sscanf(v, "%dx%d", &o.model_w, &o.model_h) != 2 || o.model_w < 16 || o.model_h < 16 || o.model_w % 16 ||
          o.model_h % 16)
        Fail(std::string("--model wants WxH in multiples of 16: ") + v, 2);
    } else if (a == "--no-tracking") {
      o.tracking = false;
    } else if (a == "--skin") {
      o.skin = true;
    } else if (a == "--lib") {
      o.library = next("--lib");
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "-q") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      Usage();
      Fail("unknown option " + a, 2);
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      Fail("more than one input: " + a, 2);
    }
  }
  if (o.input.empty()) {
    Usage();
    Fail("no input", 2);
  }
  // There is just one saved standard output descriptor, and two Y4M streams mixed in it could not
  // be told apart.
  if (o.mattes == "-" && o.output == "-") Fail("the frames and the mattes cannot both go to standard output", 2);
  if (!o.mattes.empty() && o.mattes == o.output) Fail("the frames and the mattes need different files", 2);
  return o;
}

// Loading makes the library's module available to the lookup by name that follows. The library
// handle is not kept, so the library stays loaded until the process ends. A path given with --lib
// is the sole candidate; otherwise the two built-in paths are tried in turn.
ruvo_module_callback LoadExtension(const std::string& requested) {
  std::string tried;
  auto attempt = [&](const std::string& path) -> bool {
    if (path.empty()) return false;
    tried += "\n  " + path;
#if defined(_WIN32)
    return LoadLibraryA(path.c_str()) != nullptr;
#else
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
#endif
  };
  bool loaded = false;
  if (!requested.empty()) {
    loaded = attempt(requested);
  } else {
    loaded = attempt(VQHOST_BUILD_LIBRARY) || attempt(VQHOST_LIBRARY);
  }
  if (!loaded) {
#if defined(_WIN32)
    Fail("cannot load the extension library; tried:" + tried);
#else
    // dlerror describes the latest failure, so after two attempts the reason belongs to the second
    // path, while tried lists both.
    const char* why = dlerror();
    Fail("cannot load the extension library (" + std::string(why ? why : "?") + "); tried:" + tried);
#endif
  }
  ruvo_module_callback cb = ruvo_module_lookup(kModule);
  if (!cb) Fail("the library loaded but registered no module velqo_segmentation_extension");
  return cb;
}

// Returns false for anything that is not a colour, and main then takes the text as a picture path.
// The outputs are set only on success.
bool ParseColour(const std::string& s, int* r, int* g, int* b) {
  unsigned v;
  // Each channel is one byte of the parsed value: #ff8000 gives 255, 128, 0.
  if (s.size() == 7 && s[0] == '#' && sscanf(s.c_str() + 1, "%6x", &v) == 1) {
    *r = (v >> 16) & 255, *g = (v >> 8) & 255, *b = v & 255;
    return true;
  }
  int rr, gg, bb;
  char extra;
  // The trailing %c detects leftovers: "255,0,0" converts three items and is accepted, "255,0,0x"
  // converts four and is not.
  if (sscanf(s.c_str(), "%d,%d,%d%c", &rr, &gg, &bb, &extra) == 3) {
    if (rr < 0 || rr > 255 || gg < 0 || gg > 255 || bb < 0 || bb > 255) return false;
    *r = rr, *g = gg, *b = bb;
    return true;
  }
  struct Named {
    const char* name;
    int r, g, b;
  } names[] = {{"white", 255, 255, 255}, {"black", 0, 0, 0}, {"green", 0, 255, 0}, {"blue", 0, 0, 255}, {"red", 255, 0, 0}};
  for (const Named& n : names)
    if (s == n.name) {
      *r = n.r, *g = n.g, *b = n.b;
      return true;
    }
  return false;
}

// The host frame: the upright picture turned by -rotation (so that turning
// it by rotation makes it upright again), tagged with rotation.
std::shared_ptr<I420VideoFrame> MakeHostFrame(const Planar& p, int rotation, int64_t ts) {
  const bool quarter = rotation == 90 || rotation == 270;
  // A quarter turn swaps the sides: a 640x480 picture with rotation 90 becomes a 480x640 host
  // frame, turned by 270 here and by the remaining 90 in Upright.
  const int w = quarter ? p.h : p.w, h = quarter ? p.w : p.h;
  // The frame comes from the class's own alloc, so it must go back through the matching deleter
  // rather than plain delete.
  std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  if (!f || f->CreatePlanes(w, h, w, (w + 1) / 2, (w + 1) / 2) != 0) Fail("cannot make a host frame");
  libyuv::I420Rotate(p.y.data(), p.w, p.u.data(), p.cw(), p.v.data(), p.cw(), f->PlaneData(0), f->PlaneStride(0),
                     f->PlaneData(1), f->PlaneStride(1), f->PlaneData(2), f->PlaneStride(2), p.w, p.h,
                     static_cast<libyuv::RotationMode>((360 - rotation) % 360));
  f->SetRotation(rotation);
  f->SetTimestamp(ts);
  return f;
}

// The inverse of MakeHostFrame: it turns by the full rotation, which brings the frame back to the
// input's size, the size announced in the stream headers.
void Upright(const I420VideoFrame& f, int rotation, Planar* out) {
  const bool quarter = rotation == 90 || rotation == 270;
  out->Resize(quarter ? f.Height() : f.Width(), quarter ? f.Width() : f.Height());
  libyuv::I420Rotate(f.PlaneData(0), f.PlaneStride(0), f.PlaneData(1), f.PlaneStride(1), f.PlaneData(2),
                     f.PlaneStride(2), out->y.data(), out->w, out->u.data(), out->cw(), out->v.data(), out->cw(),
                     f.Width(), f.Height(), static_cast<libyuv::RotationMode>(rotation));
}

// Uses the steady clock, so a change of system time cannot distort the measurements. Only
// differences between two calls mean anything.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);

  // The extension prints diagnostics on standard output; keep them out of
  // a Y4M stream written there.
  fflush(stdout);
  // The real standard output is saved before descriptor 1 is replaced; afterwards this copy is the
  // only way to reach it, and Output::Open receives it for "-".
  const int stdout_fd = vq_dup(1);
#if defined(_WIN32)
  // Text mode on Windows would translate line endings and corrupt the binary frame data.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(stdout_fd, _O_BINARY);
  const int quiet_fd = o.verbose ? vq_dup(2) : _open("NUL", _O_WRONLY);
#else
  const int quiet_fd = o.verbose ? vq_dup(2) : open("/dev/null", O_WRONLY);
#endif
  // This must precede loading the extension, so that whatever it prints, even while loading, goes
  // to the null device or, with -v, to standard error.
  if (stdout_fd < 0 || quiet_fd < 0 || vq_dup2(quiet_fd, 1) < 0) Fail("cannot redirect standard output");
  vqhost_log_echo(o.verbose ? 1 : 0);

  // Input.
  const bool from_stdin = o.input == "-";
  FILE* in = nullptr;
  Planar still;
  vqhost::Y4mReader y4m;
  std::string err;
  bool is_video = from_stdin;
  if (!from_stdin) {
    in = fopen(o.input.c_str(), "rb");
    if (!in) Fail("cannot open input " + o.input);
    char magic[10] = {};
    const size_t n = fread(magic, 1, 10, in);
    // The content decides, not the file name. Standard input may be a pipe that cannot be rewound,
    // so it skips this test and is always read as video. A file shorter than ten bytes is tried as
    // a still.
    is_video = n == 10 && memcmp(magic, "YUV4MPEG2 ", 10) == 0;
    rewind(in);
    if (!is_video) {
      fclose(in);
      in = nullptr;
      if (!vqhost::ReadStill(o.input, &still, &err)) Fail(err);
    }
  } else {
    in = stdin;
  }
  if (is_video && !y4m.Open(in, &err)) Fail(o.input + ": " + err);
  const int width = is_video ? y4m.width() : still.w, height = is_video ? y4m.height() : still.h;

  if (o.output.empty()) o.output = (!is_video && o.repeat == 1) ? "vqhost-out.png" : "vqhost-out.y4m";
  const bool png_out = EndsWith(o.output, ".png");
  if (png_out && is_video) Fail("PNG output is for stills; write a video as .y4m or -", 2);

  // The extension, as the host loads it.
  ruvo_module_callback callback = LoadExtension(o.library);
  SegmentationController* controller = nullptr;
  // Event 0 passes the address of the pointer for the callback to fill in; event 1 at the end
  // passes the controller itself.
  ruvo_module_event create{0, &controller};
  if (callback(nullptr, &create) != 0 || !controller) Fail("the module callback created no controller");

  SegmentationParams params = {};
  // Zero means --model was not given.
  params.model_width = o.model_w ? o.model_w : 224;
  params.model_height = o.model_h ? o.model_h : 224;
  params.option_a = o.tracking ? 1 : 0;
  params.option_b = o.skin ? 1 : 0;
  controller->SetParams(params);

  if (!o.background.empty()) {
    int r, g, b;
    if (ParseColour(o.background, &r, &g, &b)) {
      controller->SetColor(r, g, b);
    } else {
      std::mutex m;
      std::condition_variable cv;
      int answer = -1;
      // The callback may arrive on another thread and writes to locals by reference, so this block
      // must not be left before it has answered; the timeout path ends the process instead. The
      // lock is taken after the call, so an answer given during the call cannot deadlock.
      controller->SetBackgroundImg(o.background.c_str(), [&](int result) {
        std::lock_guard<std::mutex> l(m);
        answer = result;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> l(m);
      // The -1 set above means no answer yet. Zero is success, and a positive result is reported
      // as an unreadable picture.
      if (!cv.wait_for(l, std::chrono::seconds(120), [&] { return answer >= 0; }))
        Fail("timed out loading the background " + o.background);
      if (answer != 0) Fail("cannot read the background picture " + o.background + " (PNG or JPEG expected)");
    }
  }

  // Outputs.
  if (!png_out && !g_out.Open(o.output, stdout_fd)) Fail("cannot write " + o.output);
  if (!o.mattes.empty() && !g_mattes.Open(o.mattes, stdout_fd)) Fail("cannot write " + o.mattes);
  const std::string rate = is_video ? y4m.rate() : "30:1", aspect = is_video ? y4m.aspect() : "1:1";
  if (g_out.f && !vqhost::WriteY4mHeader(g_out.f, width, height, rate, aspect, false)) Fail("cannot write " + o.output);
  if (g_mattes.f && !vqhost::WriteY4mHeader(g_mattes.f, width, height, rate, aspect, true))
    Fail("cannot write " + o.mattes);

  Planar frame;
  int status = 1;
  if (is_video) {
    // The first frame is read before initialisation because the probes need a real picture of the
    // right size. It is then processed again as frame 1, so nothing is lost.
    status = y4m.Next(&frame, &err);
    if (status < 0) Fail(o.input + ": " + err);
    if (status == 0) Fail(o.input + ": the video has no frames");
  } else {
    frame = still;
  }

  // Wait for initialisation: the first frame posts it; once the queue is idle
  // a frame that comes back with a stamped matte shows the segmenter is ready.
  const double t_init = NowMs();
  bool ready = false;
  // Each of up to three attempts sends two probes. The first may return without a matte, and the
  // second counts only if the matte carries its own stamp, -101 on the first attempt. Negative
  // stamps cannot be confused with the real frames, which start at 1.
  for (int attempt = 1; attempt <= 3 && !ready; ++attempt) {
    std::shared_ptr<I420VideoFrame> probe = MakeHostFrame(frame, o.rotation, -attempt);
    controller->ProcessI420VideoFrame(probe);
    if (vqhost_wait_idle(0, 120000) != 0) Fail("initialisation did not finish");
    probe = MakeHostFrame(frame, o.rotation, -100 - attempt);
    controller->ProcessI420VideoFrame(probe);
    MaskBuffer m;
    controller->GetMask(&m);
    ready = m.timestamp == -100 - attempt;
    // The matte buffer belongs to the caller and is released with free.
    free(m.data);
  }
  if (!ready) Fail("the segmenter failed to initialise for " + std::to_string(width) + "x" + std::to_string(height));
  const double init_ms = NowMs() - t_init;

  double seg_ms = 0, sub_ms = 0;
  int64_t frames = 0;
  const double t0 = NowMs();
  double last_progress = t0;
  Planar out, matte_up;
  MaskBuffer m;
  for (;;) {
    // The stamp equals the value frames has after the increment below, which the matte check
    // compares against.
    std::shared_ptr<I420VideoFrame> f = MakeHostFrame(frame, o.rotation, frames + 1);
    double a = NowMs();
    controller->ProcessI420VideoFrame(f);
    double b = NowMs();
    // Works on the same frame after segmentation; Upright then reads the replaced picture from it.
    controller->SubstituteBackground(f);
    double c = NowMs();
    seg_ms += b - a;
    sub_ms += c - b;
    ++frames;

    Upright(*f, o.rotation, &out);
    if (g_out.f && !vqhost::WriteY4mFrame(g_out.f, out)) Fail("cannot write " + o.output);
    if (g_mattes.f) {
      controller->GetMask(&m);
      // Starts as zeros, so a missing, outdated or wrongly sized matte yields an empty one and the
      // matte stream keeps one frame for each video frame.
      std::vector<uint8_t> plane((size_t)f->Width() * f->Height(), 0);
      if (m.data && m.timestamp == frames && m.width == f->Width() && m.height == f->Height())
        memcpy(plane.data(), m.data, plane.size());
      const bool quarter = o.rotation == 90 || o.rotation == 270;
      std::vector<uint8_t> up(plane.size());
      // Row length after turning: a 480x640 host frame with rotation 90 gives rows of 640,
      // matching the header's width.
      const int uw = quarter ? f->Height() : f->Width();
      libyuv::RotatePlane(plane.data(), f->Width(), up.data(), uw, f->Width(), f->Height(),
                          static_cast<libyuv::RotationMode>(o.rotation));
      if (!vqhost::WriteY4mMono(g_mattes.f, up.data(), width, height)) Fail("cannot write " + o.mattes);
    }

    const double now = NowMs();
    // Updates at most once a second; the carriage return overwrites the previous text in place.
    if (!o.quiet && now - last_progress >= 1000) {
      last_progress = now;
      fprintf(stderr, "\rvqhost: frame %lld, %.1f fps   ", (long long)frames, frames * 1000.0 / (now - t0));
      fflush(stderr);
    }
    // The next frame is fetched only after the current one is written. A still keeps the same
    // picture until the repeat count is reached.
    if (is_video) {
      status = y4m.Next(&frame, &err);
      if (status < 0) Fail(o.input + ": " + err);
      if (status == 0) break;
    } else if (frames >= o.repeat) {
      break;
    }
  }
  // Includes reading, turning and writing, so the frame rate can be lower than the two per-frame
  // times suggest.
  const double total = NowMs() - t0;
  free(m.data);

  if (png_out) {
    // With -n above 1 this saves the last repetition, which is what out still holds. The name is
    // registered before writing so that Fail can delete a partial file.
    g_png_temp = o.output + ".part" + std::to_string(vq_getpid()) + ".png";
    if (!vqhost::WritePng(g_png_temp, out, &err)) Fail(err);
    remove(o.output.c_str());
    if (rename(g_png_temp.c_str(), o.output.c_str()) != 0) Fail("cannot write " + o.output);
    // The file now has its final name, so a later Fail has no temporary picture to remove.
    g_png_temp.clear();
  }
  if (!g_out.Commit()) Fail("cannot write " + o.output);
  if (!g_mattes.Commit()) Fail("cannot write " + o.mattes);
  if (in && in != stdin) fclose(in);

  ruvo_module_event destroy{1, controller};
  callback(nullptr, &destroy);

  if (!o.quiet && frames > 1) fprintf(stderr, "\n");
  // The loop body completes at least one frame before it can break, so dividing by frames is
  // defined; total is checked separately because the clock may not have advanced.
  fprintf(stderr,
          "vqhost: %lld frames of %dx%d%s in %.2f s: %.1f fps; per frame segmentation %.2f ms, replacement %.2f ms "
          "(initialisation %.0f ms)\n",
          (long long)frames, width, height, o.rotation ? (", turned " + std::to_string(o.rotation)).c_str() : "",
          total / 1000.0, frames * 1000.0 / (total > 0 ? total : 1), seg_ms / frames, sub_ms / frames, init_ms);
  if (o.output != "-") fprintf(stderr, "vqhost: wrote %s\n", o.output.c_str());
  if (!o.mattes.empty() && o.mattes != "-") fprintf(stderr, "vqhost: wrote mattes to %s\n", o.mattes.c_str());
  if (o.is_default)
    fprintf(stderr, "vqhost: (the built-in portrait %s over %s)\n", kDefaultPortrait, kDefaultBackground);
  return 0;
}
