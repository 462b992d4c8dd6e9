// vqhost: runs the segmentation extension the way the video host does.
//
//   vqhost [options] [INPUT]
//
// INPUT is a Y4M video or a PNG/JPEG still: a file, - for standard input, or
// a pipe or device read as a stream. Without arguments a built-in portrait
// is processed over a picture.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "Decimal.h"
#include "I420VideoFrame.h"
#include "ModelSize.h"
#include "OutputFile.h"
#include "RunEnd.h"
#include "Signals.h"
#include "Y4m.h"
#include "libyuv/rotate.h"
#include "media.h"
#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

using VelqoRTC::I420VideoFrame;
using VelqoRTC::VideoSegmentationModule::MaskBuffer;
using VelqoRTC::VideoSegmentationModule::SegmentationController;
using VelqoRTC::VideoSegmentationModule::SegmentationParams;
using vqhost::Planar;
using vqtool::BlockStopSignals;
using vqtool::SignalName;
using vqtool::StopSignal;

namespace {

const char kDefaultPortrait[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
const char kDefaultBackground[] = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
const char kModule[] = "velqo_segmentation_extension";
// Bits 16-19 of the model width, all set, switch on the matting stages'
// timings; the low 16 bits stay the width.
constexpr int kTimingBits = 0xF0000;

struct Colour {
  const char* name;
  int r, g, b;
};
const Colour kColours[] = {{"white", 255, 255, 255}, {"black", 0, 0, 0}, {"red", 255, 0, 0},
                           {"green", 0, 255, 0},     {"blue", 0, 0, 255}};

struct Options {
  std::string input, output, mattes, background, library;
  int repeat = 1, rotation = 0, model_w = vqtool::kTrainedModelSide, model_h = vqtool::kTrainedModelSide;
  bool repeat_given = false, tracking = true, skin = false, verbose = false, quiet = false, is_default = false;
  bool timings = false, version = false;
  bool colour = false;  // the background is a colour (r, g, b), else a picture
  int r = 255, g = 255, b = 255;
};

// ---- Low-level descriptor calls ----

#if defined(_WIN32)
int Dup(int fd) { return _dup(fd); }
int Dup2(int a, int b) { return _dup2(a, b); }
int OpenNull(int flags) { return _open("NUL", flags | _O_BINARY); }
int CloseFd(int fd) { return _close(fd); }
int WriteFd(int fd, const void* p, size_t n) { return _write(fd, p, (unsigned)n); }
bool FdOpen(int fd) { return _get_osfhandle(fd) != -1; }
#define VQ_O_RDONLY _O_RDONLY
#define VQ_O_WRONLY _O_WRONLY
#else
int Dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
int Dup2(int a, int b) { return dup2(a, b); }
int OpenNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }
int CloseFd(int fd) { return close(fd); }
ssize_t WriteFd(int fd, const void* p, size_t n) { return write(fd, p, n); }
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
#define VQ_O_RDONLY O_RDONLY
#define VQ_O_WRONLY O_WRONLY
#endif

// Descriptors 0-2 that were closed when vqhost started are opened on the
// null device, so that nothing opened later takes their numbers.
struct StdStreams {
  bool closed[3] = {false, false, false};
};

StdStreams EnsureStdStreams() {
  StdStreams s;
  for (int fd = 0; fd < 3; ++fd) {
    if (FdOpen(fd)) continue;
    s.closed[fd] = true;
    const int n = OpenNull(fd == 0 ? VQ_O_RDONLY : VQ_O_WRONLY);
    if (n >= 0 && n != fd) {
      Dup2(n, fd);
      CloseFd(n);
    }
#if !defined(_WIN32)
    if (n == fd) fcntl(fd, F_SETFD, 0);  // keep it for child processes too
#endif
  }
  return s;
}

// ---- Messages ----

vqtool::OutputFile g_out, g_mattes;
bool g_progress_shown = false;
// The extension's controller while it exists, so that a failure ends it as
// the host would before exiting.
ruvo_module_callback g_callback = nullptr;
SegmentationController* g_controller = nullptr;

void DestroyController() {
  if (!g_controller) return;
  ruvo_module_event destroy{1, g_controller};
  g_controller = nullptr;
  g_callback(nullptr, &destroy);
}

void EndProgressLine() {
  if (g_progress_shown) fprintf(stderr, "\n");
  g_progress_shown = false;
}

// Closes the outputs as the run's end decides and says what each holds.
// The first commit that failed leaves its message in *error.
void CloseOutputs(vqtool::RunEnd end, std::string* error) {
  const std::vector<vqtool::RunOutput> outputs = {{&g_out, "frame", "frames"}, {&g_mattes, "matte", "mattes"}};
  for (const std::string& line : vqtool::CloseOutputs(outputs, end, error))
    fprintf(stderr, "vqhost: %s\n", line.c_str());
}

// A failure of the run: what the outputs hold is kept only where no file
// was before.
[[noreturn]] void Fail(const std::string& msg, int code = 1) {
  DestroyController();
  EndProgressLine();
  if (g_out.frames() == 0 && g_mattes.frames() == 0) {
    g_out.Abandon();
    g_mattes.Abandon();
  } else {
    std::string ignored;
    CloseOutputs(vqtool::RunEnd::kFailed, &ignored);
  }
  fprintf(stderr, "vqhost: error: %s\n", msg.c_str());
  exit(code);
}

// A signal before any frame was done: nothing to keep.
[[noreturn]] void StoppedEarly() {
  g_out.Abandon();
  g_mattes.Abandon();
  DestroyController();
  EndProgressLine();
  fprintf(stderr, "vqhost: stopped by %s before any frame; nothing written\n", SignalName(StopSignal()));
  exit(128 + StopSignal());
}

// Between the steps of the start-up: a signal so far ends the run.
void CheckStop() {
  if (StopSignal()) StoppedEarly();
}

void Usage() {
  printf(
      "usage: vqhost [options] [INPUT]\n"
      "  INPUT            a Y4M video or a PNG/JPEG still: a file, - (standard input), or a\n"
      "                   pipe or device, read as a stream (e.g. <(ffmpeg ...), /dev/stdin)\n"
      "  -o OUT           output: a .y4m file, - (Y4M on standard output), a FIFO or device\n"
      "                   (Y4M, every frame written as soon as it is done), or .png for a still\n"
      "                   (default: vqhost-out.y4m, or vqhost-out.png for a single still)\n"
      "  -m MATTES        also write the mattes as monochrome Y4M (C mono), to the same kinds\n"
      "                   of output as -o\n"
      "  -b BACKGROUND    a colour: #rrggbb, r,g,b (each 0-255) or one of white, black, red,\n"
      "                   green, blue; or a PNG/JPEG picture (default: white)\n"
      "  -n N             repeat a still as N frames (default 1; not for a video)\n"
      "  -r DEG           deliver frames turned by 90, 180 or 270 degrees (the output is upright)\n"
      "  --model WxH      network size, multiples of 16 from 16 to %d (default %dx%d, the size\n"
      "                   the compiled-in model was trained at; other sizes give worse mattes)\n"
      "  --no-tracking    switch temporal tracking off\n"
      "  --skin           switch skin refinement on\n"
      "  --timings        the matting stages' timings on standard error (the engine then\n"
      "                   initialises again on every frame: slow, and without tracking)\n"
      "  --lib PATH       extension library (default: the one built with vqhost)\n"
      "  -v               extension diagnostics on standard error\n"
      "  -q               no progress line\n"
      "  --version        the extension's version text\n"
      "  -h, --help       this text\n"
      "Without arguments: the built-in portrait over a picture, written to vqhost-out.png.\n"
      "An existing file is replaced only when the run went through its input (to its end, or to\n"
      "a damaged end: every whole frame before it) or was stopped after its first frame; a run\n"
      "that fails otherwise (a write error, a reader gone) leaves it as it was. SIGINT, SIGTERM\n"
      "or SIGHUP ends the run after the frame in hand, keeping every frame done (a reader that\n"
      "takes nothing for a second gets the frame cut short); before the first frame it writes\n"
      "nothing. The exit status is then 128 + the signal's number. A second signal ends the run\n"
      "at once. A signal ignored when vqhost started (as under nohup) stays ignored.\n"
      "Examples (the extension takes 8-bit 4:2:0, hence -pix_fmt yuv420p):\n"
      "  ffmpeg -i clip.mp4 -f yuv4mpegpipe -pix_fmt yuv420p - | vqhost - -b pic.jpg -o out.y4m\n"
      "  ffmpeg -f v4l2 -i /dev/video0 -f yuv4mpegpipe -pix_fmt yuv420p - | vqhost - -b pic.jpg -o - | "
      "ffplay -f yuv4mpegpipe -\n",
      vqtool::kMaxModelSide, vqtool::kTrainedModelSide, vqtool::kTrainedModelSide);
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
  const std::string t = s;
  const bool neg = !t.empty() && t[0] == '-';
  if (!vqtool::IsDecimal(neg ? t.substr(1) : t, 7)) Fail(std::string("bad ") + what + ": " + s, 2);
  return atoi(s);
}

// #rrggbb, r,g,b or a name; false for anything else.
bool ParseColour(const std::string& s, int* r, int* g, int* b) {
  if (s.size() == 7 && s[0] == '#') {
    for (size_t i = 1; i < 7; ++i)
      if (!isxdigit((unsigned char)s[i])) return false;
    const unsigned long v = strtoul(s.c_str() + 1, nullptr, 16);
    *r = (v >> 16) & 255, *g = (v >> 8) & 255, *b = v & 255;
    return true;
  }
  const size_t c1 = s.find(','), c2 = c1 == std::string::npos ? c1 : s.find(',', c1 + 1);
  if (c2 != std::string::npos) {
    const std::string p[3] = {s.substr(0, c1), s.substr(c1 + 1, c2 - c1 - 1), s.substr(c2 + 1)};
    int v[3];
    for (int i = 0; i < 3; ++i) {
      if (!vqtool::IsDecimal(p[i], 3)) return false;
      v[i] = atoi(p[i].c_str());
      if (v[i] > 255) return false;
    }
    *r = v[0], *g = v[1], *b = v[2];
    return true;
  }
  for (const Colour& n : kColours)
    if (s == n.name) {
      *r = n.r, *g = n.g, *b = n.b;
      return true;
    }
  return false;
}

std::string ColourHelp() {
  std::string names;
  for (const Colour& n : kColours) names += std::string(names.empty() ? "" : ", ") + n.name;
  return "want #rrggbb, r,g,b with each 0-255, or one of " + names + "; or a PNG/JPEG picture";
}

bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// -b: a colour, or else the name of a picture. What is written like a colour
// but is none is a bad colour, not a picture to look for.
void ParseBackground(const std::string& s, Options* o) {
  if (ParseColour(s, &o->r, &o->g, &o->b)) {
    o->colour = true;
    return;
  }
  bool colour_like = !s.empty() && s[0] == '#';
  if (s.find(',') != std::string::npos && s.find_first_not_of("0123456789,+- ") == std::string::npos)
    colour_like = true;
  if (colour_like) Fail("bad colour " + s + " (" + ColourHelp() + ")", 2);
  if (!FileExists(s) && s.find_first_of("/\\.") == std::string::npos)
    Fail("no colour or picture named " + s + " (" + ColourHelp() + ")", 2);
  o->colour = false;
  o->background = s;
}

[[noreturn]] void BadUsage(const std::string& msg) { Fail(msg + "; vqhost -h lists the options", 2); }

// Whether an output's name is standard output: one of its names, or any
// name of the file descriptor 1 had at start (its device and inode).
bool IsStandardOutput(const std::string& name, const vqtool::FileId& stdout_id) {
  if (name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1") return true;
  return !name.empty() && name != "-" && vqtool::IdOfPath(name).SameFileAs(stdout_id);
}

// stdout_id: what descriptor 1 was at start (nothing when it was closed).
Options Parse(int argc, char** argv, const vqtool::FileId& stdout_id) {
  Options o;
  if (argc == 1) {
    o.is_default = true;
    o.input = kDefaultPortrait;
    ParseBackground(kDefaultBackground, &o);
    o.output = "vqhost-out.png";
    return o;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) BadUsage(std::string("missing value for ") + what);
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage();
      exit(0);
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-o") {
      o.output = next("-o");
    } else if (a == "-b") {
      ParseBackground(next("-b"), &o);
    } else if (a == "-n") {
      o.repeat = ParseInt(next("-n"), "-n");
      o.repeat_given = true;
      if (o.repeat < 1) Fail("-n wants a positive count", 2);
    } else if (a == "-r") {
      o.rotation = ParseInt(next("-r"), "-r");
      if (o.rotation != 0 && o.rotation != 90 && o.rotation != 180 && o.rotation != 270)
        Fail("-r wants 0, 90, 180 or 270", 2);
    } else if (a == "-m") {
      o.mattes = next("-m");
    } else if (a == "--model") {
      const char* v = next("--model");
      if (!vqtool::ParseModelSize(v, &o.model_w, &o.model_h))
        Fail("--model wants " + vqtool::ModelSizeHelp() + ": " + v, 2);
    } else if (a == "--no-tracking") {
      o.tracking = false;
    } else if (a == "--skin") {
      o.skin = true;
    } else if (a == "--timings") {
      o.timings = true;
    } else if (a == "--lib") {
      o.library = next("--lib");
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "-q") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      BadUsage("unknown option " + a);
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      BadUsage("more than one input: " + a);
    }
  }
  if (o.version) return o;
  if (o.input.empty()) BadUsage("no input");
  // Descriptor 1 carries the extension's diagnostics once the run starts:
  // names of standard output mean the saved standard output, as - does.
  for (std::string* out : {&o.output, &o.mattes})
    if (IsStandardOutput(*out, stdout_id)) *out = "-";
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

SegmentationController* CreateController(ruvo_module_callback callback) {
  SegmentationController* controller = nullptr;
  ruvo_module_event create{0, &controller};
  if (callback(nullptr, &create) != 0 || !controller) Fail("the module callback created no controller");
  g_callback = callback;
  g_controller = controller;
  return controller;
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

enum class Format { kY4m, kPng };

// The format an output is written in: by its name (the user's, else the
// file its links lead to); a pipe or device with another name takes Y4M.
bool OutputFormat(const vqtool::OutputFile& f, Format* format) {
  if (f.is_stdout()) {
    *format = Format::kY4m;
    return true;
  }
  for (const std::string* name : {&f.path(), &f.target()}) {
    if (EndsWith(*name, ".y4m")) {
      *format = Format::kY4m;
      return true;
    }
    if (EndsWith(*name, ".png")) {
      *format = Format::kPng;
      return true;
    }
  }
  if (f.exists_as_special()) {
    *format = Format::kY4m;
    return true;
  }
  return false;
}

// Whether two of the run's files are one: the same file (device and inode,
// or the same path after resolving links). Terminals and the null device
// can be both input and output.
bool Collide(const vqtool::FileId& a, const vqtool::FileId& b, bool devices_ok) {
  if (!a.SameAs(b)) return false;
  return !(devices_ok && a.exists && a.chardev);
}

// Loads the background picture on the controller's queue; the wait looks
// at the stop signals.
void LoadBackground(SegmentationController* controller, const std::string& path) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    int result = -1;
  };
  auto answer = std::make_shared<Answer>();
  controller->SetBackgroundImg(path.c_str(), [answer](int result) {
    std::lock_guard<std::mutex> l(answer->m);
    answer->result = result;
    answer->cv.notify_all();
  });
  const double deadline = NowMs() + 120000;
  int result;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(answer->m);
      answer->cv.wait_for(l, std::chrono::milliseconds(20), [&] { return answer->result >= 0; });
      result = answer->result;
    }
    if (result >= 0) break;
    CheckStop();
    if (NowMs() > deadline) Fail("timed out loading the background " + path);
  }
  CheckStop();
  if (result != 0) {
    // The picture task logs what is wrong with the file after its path.
    std::string why = "PNG or JPEG expected";
    const std::string mark = "read img failed, " + path + ": ";
    for (int i = 0, n = vqhost_log_count(); i < n; ++i) {
      char line[512];
      if (vqhost_log_get(i, line, sizeof line) < 0) continue;
      if (const char* at = strstr(line, mark.c_str())) why = at + mark.size();
    }
    Fail("cannot read the background picture " + path + ": " + why);
  }
}

// Waits for the controller's queue to be idle; the wait looks at the stop
// signals.
void WaitIdle(const char* what) {
  const double deadline = NowMs() + 120000;
  while (vqhost_wait_idle(0, 20) != 0) {
    CheckStop();
    if (NowMs() > deadline) Fail(what);
  }
  CheckStop();
}

// One frame to an output; the stream header goes with its first frame.
bool WriteFrame(vqtool::OutputFile* f, const std::string& header, const Planar& p) {
  if (f->frames() == 0 && !f->Write(header.data(), header.size())) return false;
  return vqtool::WriteY4mFrame(f, p) && f->EndFrame();
}

}  // namespace

int main(int argc, char** argv) {
  const StdStreams std_streams = EnsureStdStreams();
  vqtool::InstallStopSignals();
  const vqtool::FileId stdout_id = std_streams.closed[1] ? vqtool::FileId() : vqtool::IdOfFd(1);
  Options o = Parse(argc, argv, stdout_id);

  // The extension prints diagnostics on standard output; keep them out of
  // a Y4M stream written there (to standard error with -v or --timings).
  fflush(stdout);
  const int stdout_fd = Dup(1);
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  if (stdout_fd >= 0) _setmode(stdout_fd, _O_BINARY);
#endif
  const int quiet_fd = (o.verbose || o.timings) ? Dup(2) : OpenNull(VQ_O_WRONLY);
  if (stdout_fd < 0 || quiet_fd < 0 || Dup2(quiet_fd, 1) < 0) Fail("cannot redirect standard output");
  CloseFd(quiet_fd);
  vqhost_log_echo(o.verbose ? 1 : 0);

  if (o.version) {
    BlockStopSignals(true);
    ruvo_module_callback callback = LoadExtension(o.library);
    SegmentationController* controller = CreateController(callback);
    const std::string text = std::string(controller->GetVersion()) + "\n";
    DestroyController();
    return WriteFd(stdout_fd, text.data(), text.size()) == static_cast<long>(text.size()) ? 0 : 1;
  }
  if (std_streams.closed[1] && (o.output == "-" || o.mattes == "-"))
    Fail("cannot write -: standard output is closed", 2);
  if (std_streams.closed[0] && o.input == "-") Fail("cannot read -: standard input is closed", 2);

  // Every step of the start-up looks at the stop signals: one that came
  // before the first frame is done ends the run with nothing written.
  // Input: anything but a regular file is read as a stream, like -.
  const std::string in_name = o.input == "-" ? "standard input" : o.input;
  vqhost::Input in;
  in.SetStop(vqtool::StopFlag(), vqtool::StopWakeFd());
  std::string err;
  if (!in.Open(o.input, &err)) {
    CheckStop();
    Fail(err);
  }
  Planar still;
  vqtool::Y4mReader y4m;
  const bool is_video = vqhost::Sniff(&in) == vqhost::Kind::kY4m;
  CheckStop();
  if (is_video) {
    const int r = y4m.Open(&in, &err);
    CheckStop();
    if (r != vqtool::Y4mReader::kOk) Fail(in_name + ": " + err, r == vqtool::Y4mReader::kRefused ? 2 : 1);
    if (o.repeat_given) Fail("-n repeats a still; " + in_name + " is a video, whose frames are all processed", 2);
  } else if (!vqhost::ReadStill(&in, in_name, &still, &err)) {
    CheckStop();
    Fail(err);
  }
  CheckStop();
  vqtool::Y4mInfo info;
  if (is_video) {
    info = y4m.info();
  } else {
    info.w = still.w;
    info.h = still.h;
  }
  const int width = info.w, height = info.h;

  // Outputs: where each leads and in what format, decided before anything
  // is written.
  if (o.output.empty()) o.output = (!is_video && o.repeat == 1) ? "vqhost-out.png" : "vqhost-out.y4m";
  if (!g_out.Prepare(o.output, stdout_fd, &err)) Fail(err, 2);
  if (!o.mattes.empty() && !g_mattes.Prepare(o.mattes, stdout_fd, &err)) Fail(err, 2);
  Format format;
  if (!OutputFormat(g_out, &format))
    Fail("cannot write " + o.output +
             ": vqhost writes Y4M (a .y4m name, -, a FIFO or a device) or, for a still, PNG (a .png name); "
             "for other formats give -o - to ffmpeg",
         2);
  const bool png_out = format == Format::kPng;
  if (png_out && is_video) Fail("PNG output is for stills; write a video as .y4m or -", 2);
  Format mattes_format;
  if (!o.mattes.empty() && (!OutputFormat(g_mattes, &mattes_format) || mattes_format != Format::kY4m))
    Fail("cannot write " + o.mattes + ": the mattes are monochrome Y4M (a .y4m name, -, a FIFO or a device)", 2);
  const vqtool::FileId in_id = o.input == "-" ? vqtool::IdOfFd(0) : vqtool::IdOfPath(o.input);
  if (!o.mattes.empty() && Collide(g_out.id(), g_mattes.id(), false))
    Fail("the frames and the mattes need different files: " + o.output + " and " + o.mattes + " are one file", 2);
  for (const vqtool::OutputFile* f : {&g_out, &g_mattes})
    if (!f->path().empty() && Collide(f->id(), in_id, true))
      Fail("the output " + f->path() + " is the input " + in_name + "; write to another file", 2);

  // The extension, as the host loads it.
  BlockStopSignals(true);
  ruvo_module_callback callback = LoadExtension(o.library);
  SegmentationController* controller = CreateController(callback);
  BlockStopSignals(false);
  CheckStop();

  SegmentationParams params = {};
  params.model_width = o.model_w | (o.timings ? kTimingBits : 0);
  params.model_height = o.model_h;
  params.option_a = o.tracking ? 1 : 0;
  params.option_b = o.skin ? 1 : 0;
  controller->SetParams(params);

  if (o.colour)
    controller->SetColor(o.r, o.g, o.b);
  else if (!o.background.empty())
    LoadBackground(controller, o.background);

  // Open the outputs (a FIFO waits here for its reader).
  for (vqtool::OutputFile* f : {&g_out, &g_mattes}) {
    if (f->path().empty()) continue;
    f->SetStop(vqtool::StopFlag(), vqtool::StopWakeFd());
    if (!f->Open(&err)) {
      CheckStop();
      Fail(err);
    }
  }
  CheckStop();
  const std::string frame_header = png_out ? "" : vqtool::Y4mHeader(info, false);
  const std::string matte_header = vqtool::Y4mHeader(info, true);

  Planar frame;
  if (is_video) {
    const int status = y4m.Next(&frame, &err);
    CheckStop();
    if (status < 0) Fail(in_name + ": " + err);
    if (status == 0) Fail(in_name + ": the video has no frames");
  } else {
    frame = still;
  }

  // Wait for initialisation: the first frame posts it; once the queue is idle
  // a frame that comes back with a stamped matte shows the segmenter is ready.
  const double t_init = NowMs();
  bool ready = false;
  for (int attempt = 1; attempt <= 3 && !ready; ++attempt) {
    std::shared_ptr<I420VideoFrame> probe = MakeHostFrame(frame, o.rotation, -attempt);
    controller->ProcessI420VideoFrame(probe);
    WaitIdle("initialisation did not finish");
    probe = MakeHostFrame(frame, o.rotation, -100 - attempt);
    controller->ProcessI420VideoFrame(probe);
    MaskBuffer m;
    controller->GetMask(&m);
    ready = m.timestamp == -100 - attempt;
    free(m.data);
  }
  if (!ready) Fail("the segmenter failed to initialise for " + std::to_string(width) + "x" + std::to_string(height));
  const double init_ms = NowMs() - t_init;
  CheckStop();

  const int64_t total = is_video ? (in.is_regular() ? y4m.FramesInSize(in.size()) : -1) : o.repeat;
  double seg_ms = 0, sub_ms = 0;
  int64_t frames = 0;  // processed
  int64_t done = 0;    // written whole to every output
  const double t0 = NowMs();
  double last_progress = t0;
  Planar out, matte;
  MaskBuffer m;
  std::string input_broke, write_failed;
  for (;;) {
    std::shared_ptr<I420VideoFrame> f = MakeHostFrame(frame, o.rotation, frames + 1);
    double a = NowMs();
    controller->ProcessI420VideoFrame(f);
    double b = NowMs();
    controller->SubstituteBackground(f);
    double c = NowMs();
    seg_ms += b - a;
    sub_ms += c - b;
    ++frames;
    // Stopped before the first frame is out: nothing written yet, and
    // nothing will be.
    if (done == 0) CheckStop();

    Upright(*f, o.rotation, &out);
    if (!png_out && !WriteFrame(&g_out, frame_header, out)) write_failed = g_out.WriteError();
    if (g_mattes.open() && write_failed.empty()) {
      controller->GetMask(&m);
      std::vector<uint8_t> plane((size_t)f->Width() * f->Height(), 0);
      if (m.data && m.timestamp == frames && m.width == f->Width() && m.height == f->Height())
        memcpy(plane.data(), m.data, plane.size());
      const bool quarter = o.rotation == 90 || o.rotation == 270;
      matte.w = quarter ? f->Height() : f->Width();
      matte.h = quarter ? f->Width() : f->Height();
      matte.y.resize(plane.size());
      libyuv::RotatePlane(plane.data(), f->Width(), matte.y.data(), matte.w, f->Width(), f->Height(),
                          static_cast<libyuv::RotationMode>(o.rotation));
      if (!WriteFrame(&g_mattes, matte_header, matte)) write_failed = g_mattes.WriteError();
    }
    if (!write_failed.empty()) break;
    ++done;

    const double now = NowMs();
    // The line comes after the first frame (a run of more than one), and
    // then once a second with the rate so far.
    const bool first = frames == 1 && total != 1;
    if (!o.quiet && (first || now - last_progress >= 1000)) {
      last_progress = now;
      const std::string of = total > 0 ? " of " + std::to_string(total) : "";
      if (first)
        fprintf(stderr, "\rvqhost: frame 1%s   ", of.c_str());
      else
        fprintf(stderr, "\rvqhost: frame %lld%s, %.1f fps   ", (long long)frames, of.c_str(),
                frames * 1000.0 / (now - t0));
      fflush(stderr);
      g_progress_shown = true;
    }
    if (StopSignal()) break;
    if (is_video) {
      const int status = y4m.Next(&frame, &err);
      if (status == 0) break;
      if (status < 0) {
        if (!in.stopped()) input_broke = in_name + ": " + err;
        break;
      }
    } else if (frames >= o.repeat) {
      break;
    }
  }
  const double elapsed = NowMs() - t0;
  free(m.data);

  if (png_out && write_failed.empty()) {
    std::vector<uint8_t> png;
    if (!vqhost::EncodePng(out, &png, &err)) Fail(err);
    if (!g_out.Write(png.data(), png.size()) || !g_out.EndFrame()) write_failed = g_out.WriteError();
    done = write_failed.empty() ? 1 : 0;
  }
  DestroyController();

  // A write that failed after a signal is part of the stop (a reader that
  // went away with it); before one, a failure of the run.
  vqtool::RunEnd end = vqtool::RunEnd::kThrough;
  if (StopSignal())
    end = vqtool::RunEnd::kStopped;
  else if (!write_failed.empty())
    end = vqtool::RunEnd::kFailed;

  EndProgressLine();
  const std::string turned = o.rotation ? ", turned " + std::to_string(o.rotation) : "";
  const int64_t per = frames > 0 ? frames : 1;
  if (done == 1 && frames == 1)
    fprintf(stderr, "vqhost: 1 frame of %dx%d%s; segmentation %.2f ms, replacement %.2f ms (initialisation %.0f ms)\n",
            width, height, turned.c_str(), seg_ms, sub_ms, init_ms);
  else
    fprintf(stderr,
            "vqhost: %s of %dx%d%s in %.2f s: %.1f fps; per frame segmentation %.2f ms, replacement %.2f "
            "ms (initialisation %.0f ms)\n",
            vqtool::Count(done, "frame", "frames").c_str(), width, height, turned.c_str(), elapsed / 1000.0,
            frames * 1000.0 / (elapsed > 0 ? elapsed : 1), seg_ms / per, sub_ms / per, init_ms);
  std::string commit_failed;
  CloseOutputs(end, &commit_failed);
  if (o.is_default)
    fprintf(stderr, "vqhost: (the built-in portrait %s over %s)\n", kDefaultPortrait, kDefaultBackground);

  int code = 0;
  if (!write_failed.empty() && !g_out.stopped() && !g_mattes.stopped()) {
    fprintf(stderr, "vqhost: error: %s\n", write_failed.c_str());
    code = 1;
  }
  if (!commit_failed.empty()) {
    fprintf(stderr, "vqhost: error: %s\n", commit_failed.c_str());
    code = 1;
  }
  if (!input_broke.empty()) {
    fprintf(stderr, "vqhost: error: %s; the %s before it %s written\n", input_broke.c_str(),
            vqtool::Count(done, "whole frame", "whole frames").c_str(), done == 1 ? "was" : "were");
    code = 1;
  }
  if (StopSignal()) {
    fprintf(stderr, "vqhost: stopped by %s after %s\n", SignalName(StopSignal()),
            vqtool::Count(done, "frame", "frames").c_str());
    code = 128 + StopSignal();
  }
  return code;
}
