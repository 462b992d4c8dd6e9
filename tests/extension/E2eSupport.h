// What the end-to-end tests through the command-line host share: the test
// folder, running the host (through the shell, or as a child process with
// pipes and FIFOs on POSIX), reading its Y4M output and building clips
// through the tools' own Y4M reader and writer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Input.h"
#include "Y4m.h"
#include "media.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Tests of POSIX file kinds, processes and signals are skipped on Windows.
#ifdef _WIN32
#define POSIX_ONLY() GTEST_SKIP() << "POSIX file kinds, processes and signals"
#else
#define POSIX_ONLY() e2e::IgnoreSigpipe()
#endif

namespace e2e {

inline const char kPortrait[] = "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg";
inline const char kScene[] = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// A path as the command interpreter takes it (backslashes on Windows, where
// a drive-less path reaches the Linux files through the current drive).
inline std::string Native(std::string p) {
#ifdef _WIN32
  for (char& c : p)
    if (c == '/') c = '\\';
#endif
  return p;
}

inline std::string Dir() {
  static std::string d = [] {
    std::string t = std::string(VQ_TEST_TMP) + "/e2e";
    std::filesystem::create_directories(t);
    return t;
  }();
  return d;
}

// A program built beside the tests: next to this one on Windows.
inline std::string Program(const char* built, const char* exe) {
#ifdef _WIN32
  (void)built;
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string p(self, n);
  return p.substr(0, p.find_last_of("\\/") + 1) + exe;
#else
  (void)exe;
  return built;
#endif
}
inline std::string Host() { return Program(VQHOST, "vqhost.exe"); }
inline std::string MattingVideo() { return Program(MATTING_VIDEO, "matting_video.exe"); }

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a command line through the command interpreter; the exit status.
inline int Shell(const std::string& cmd_line) {
  std::string cmd = cmd_line;
#ifdef _WIN32
  cmd = "\"" + cmd + "\"";  // cmd /c keeps the quotes of the program path then
#endif
  const int status = std::system(cmd.c_str());
#ifdef _WIN32
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
#endif
}

// The program with args; its standard error into *err.
inline int RunProgram(const std::string& program, const std::string& args, std::string* err = nullptr) {
  const std::string log = Dir() + "/stderr.txt";
  const int code = Shell("\"" + program + "\" " + args + " 2> " + Native(log));
  if (err) *err = Slurp(log);
  return code;
}
inline int RunHost(const std::string& args, std::string* err = nullptr) { return RunProgram(Host(), args, err); }

inline bool Exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Any file of the folder whose name contains "part" (a temporary output).
inline bool LeftoverTemp(const std::string& dir = Dir()) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find("part") != std::string::npos) return true;
  return false;
}

struct Y4mFile {
  int w = 0, h = 0;
  std::string header;  // the first line, without its line end
  std::vector<vqtool::Planar> frames;
  bool clean = false;  // the stream ended after a whole frame
};

inline Y4mFile ParseY4m(const std::string& path) {
  Y4mFile y;
  vqtool::Input in;
  std::string err;
  if (!in.Open(path, &err)) return y;
  const uint8_t* p;
  const size_t n = in.Peek(4096, &p);
  const std::string head(reinterpret_cast<const char*>(p), n);
  y.header = head.substr(0, head.find('\n'));
  vqtool::Y4mReader r;
  if (r.Open(&in, &err) != vqtool::Y4mReader::kOk) return y;
  y.w = r.width();
  y.h = r.height();
  vqtool::Planar f;
  int s;
  while ((s = r.Next(&f, &err)) == 1) y.frames.push_back(f);
  y.clean = s == 0;
  return y;
}

inline std::vector<vqtool::Planar> ReadY4m(const std::string& path, int* w, int* h) {
  Y4mFile y = ParseY4m(path);
  *w = y.w;
  *h = y.h;
  return y.frames;
}

// The whole mattes of a monochrome Y4M (C mono) of w x h.
inline std::vector<std::vector<uint8_t>> ReadMono(const std::string& path, int w, int h) {
  std::vector<std::vector<uint8_t>> out;
  vqtool::Input in;
  std::string err;
  if (!in.Open(path, &err)) return out;
  vqtool::Y4mReader r;
  if (r.Open(&in, &err, true) != vqtool::Y4mReader::kOk || !r.info().mono() || r.width() != w || r.height() != h)
    return out;
  vqtool::Planar f;
  while (r.Next(&f, &err) == 1) out.push_back(f.y);
  return out;
}

// A clip in memory: a window of w x h panning over the portrait.
struct Clip {
  int w = 0, h = 0;
  std::string header;               // with its line end
  std::vector<std::string> frames;  // each "FRAME\n" and its planes
  std::string Bytes(size_t n) const {
    std::string s = header;
    for (size_t i = 0; i < n && i < frames.size(); ++i) s += frames[i];
    return s;
  }
  std::string All() const { return Bytes(frames.size()); }
  size_t FrameBytes() const { return frames.empty() ? 0 : frames[0].size(); }
};

inline Clip MakeClipBytes(int frames, int w, int h, const std::string& extra_tags = "") {
  vqtool::Planar p;
  std::string err;
  EXPECT_TRUE(vqhost::ReadStill(kPortrait, &p, &err)) << err;
  Clip c;
  c.w = w;
  c.h = h;
  vqtool::Y4mInfo info;
  info.w = w;
  info.h = h;
  info.rate = "25:1";
  c.header = vqtool::Y4mHeader(info, false);
  c.header.insert(c.header.size() - 1, extra_tags);
  vqtool::Planar win;
  win.Resize(w, h);
  for (int i = 0; i < frames; ++i) {
    const int ox = 2 * ((p.w - w) / 2 * i / frames), oy = 2 * ((p.h - h) / 2 * i / frames);
    for (int y = 0; y < h; ++y) memcpy(&win.y[(size_t)y * w], &p.y[(size_t)(oy + y) * p.w + ox], w);
    for (int y = 0; y < win.ch(); ++y) {
      memcpy(&win.u[(size_t)y * win.cw()], &p.u[(size_t)(oy / 2 + y) * p.cw() + ox / 2], win.cw());
      memcpy(&win.v[(size_t)y * win.cw()], &p.v[(size_t)(oy / 2 + y) * p.cw() + ox / 2], win.cw());
    }
    std::string f;
    vqtool::StringSink sink{&f};
    vqtool::WriteY4mFrame(&sink, win);
    c.frames.push_back(f);
  }
  return c;
}

// The clip written as a file.
inline std::string MakeClip(int frames, int w, int h, const std::string& name = "clip.y4m") {
  const std::string path = Dir() + "/" + name;
  Spit(path, MakeClipBytes(frames, w, h).All());
  return path;
}

#ifndef _WIN32
using Clock = std::chrono::steady_clock;

// A program run as a child process, its standard error in a file.
class Child {
 public:
  // stdin_fd / stdout_fd: descriptors for the child (-1: the null device).
  // address_limit: RLIMIT_AS for the child in bytes, 0 for none.
  // ignored: signals the child starts with ignored (as nohup does).
  Child(const std::string& program, const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1,
        size_t address_limit = 0, const std::string& err_name = "child.err", const std::vector<int>& ignored = {})
      : err_path_(Dir() + "/" + err_name) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      const int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
      dup2(stdin_fd >= 0 ? stdin_fd : null_in, 0);
      dup2(stdout_fd >= 0 ? stdout_fd : null_out, 1);
      dup2(err, 2);
      if (address_limit) {
        struct rlimit rl = {address_limit, address_limit};
        setrlimit(RLIMIT_AS, &rl);
      }
      // As from an interactive shell, whatever started the tests.
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
      for (int sig : ignored) signal(sig, SIG_IGN);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (err >= 0) close(err);
  }
  ~Child() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaps it).
  bool Ended() {
    if (reaped_) return true;
    int status;
    struct rusage ru;
    if (wait4(pid_, &status, WNOHANG, &ru) != pid_) return false;
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    max_rss_kb_ = ru.ru_maxrss;
    return true;
  }
  // Its exit status (128 + signal when killed), or -1 when it is still
  // running at the deadline.
  int Wait(Clock::duration timeout = std::chrono::seconds(300)) {
    const auto deadline = Clock::now() + timeout;
    while (!Ended()) {
      if (Clock::now() > deadline) return -1;
      usleep(2000);
    }
    return code_;
  }
  long max_rss_kb() const { return max_rss_kb_; }
  std::string Stderr() const { return Slurp(err_path_); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  long max_rss_kb_ = 0;
};

// Reads n bytes from a descriptor (opened non-blocking) before the deadline;
// gives up early when the child has ended and nothing more comes.
inline bool ReadFull(int fd, void* dst, size_t n, Clock::duration timeout, Child* child = nullptr) {
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r == 0) {
      if (Clock::now() > deadline) return false;
      if (child && child->Ended()) {
        // Whatever it wrote is in the pipe already.
        const ssize_t k = read(fd, static_cast<char*>(dst) + done, n - done);
        if (k <= 0) return false;
        done += (size_t)k;
      }
      continue;
    }
    const ssize_t k = read(fd, static_cast<char*>(dst) + done, n - done);
    if (k > 0) {
      done += (size_t)k;
    } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    } else if (Clock::now() > deadline) {
      return false;
    }
  }
  return true;
}

// Everything until the writer closes (or the child ends, or the deadline).
inline std::string ReadToEnd(int fd, Clock::duration timeout, Child* child = nullptr) {
  std::string s;
  char buf[65536];
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r == 0) {
      if (Clock::now() > deadline) break;
      if (child && child->Ended()) {
        const ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        s.append(buf, (size_t)k);
      }
      continue;
    }
    const ssize_t k = read(fd, buf, sizeof buf);
    if (k > 0)
      s.append(buf, (size_t)k);
    else if (k == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return s;
}

// Reads the header line (up to and with its line end).
inline bool ReadLine(int fd, std::string* line, Clock::duration timeout, Child* child = nullptr) {
  line->clear();
  char c;
  while (line->size() < 4096) {
    if (!ReadFull(fd, &c, 1, timeout, child)) return false;
    line->push_back(c);
    if (c == '\n') return true;
  }
  return false;
}

inline bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t k = write(fd, s.data() + done, s.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += (size_t)k;
  }
  return true;
}

inline std::string MakeFifo(const std::string& name) {
  const std::string p = Dir() + "/" + name;
  unlink(p.c_str());
  EXPECT_EQ(0, mkfifo(p.c_str(), 0644)) << p;
  return p;
}

// Opens a FIFO for writing once its reader has it open (not before the
// deadline); the descriptor then blocks on writes.
inline int OpenFifoForWriting(const std::string& path, Clock::duration timeout, Child* child = nullptr) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || Clock::now() > deadline || (child && child->Ended())) return -1;
    usleep(2000);
  }
}

// Waits until a writer has filled what a pipe or FIFO (read end fd) holds
// and waits to write the rest: what it holds stops growing. Returns how many
// bytes it holds.
inline int WaitForAFullPipe(int fd, Child* writer, Clock::duration timeout) {
  int pending = 0, before = -1;
  const auto deadline = Clock::now() + timeout;
  while ((pending < 32768 || pending != before) && Clock::now() < deadline && !writer->Ended()) {
    before = pending;
    usleep(200000);
    ioctl(fd, FIONREAD, &pending);
  }
  return pending;
}

inline int OpenFifoForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// A pipe whose ends do not leak into children; the read end non-blocking.
inline bool MakePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return true;
}

// A reader that goes away must not end the test.
inline void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

const auto kFirstFrame = std::chrono::seconds(120);  // initialisation included
const auto kNextFrame = std::chrono::seconds(60);

// Feeds the clip's frames to a descriptor again and again (after the header)
// until told to stop or the reader goes away.
class EndlessWriter {
 public:
  EndlessWriter(int fd, const Clip& clip, Child* reader) : fd_(fd), reader_(reader) {
    thread_ = std::thread([this, &clip] {
      if (!WriteAll(fd_, clip.header)) return;
      for (size_t i = 0; !stop_; i = (i + 1) % clip.frames.size())
        if (!WriteAll(fd_, clip.frames[i])) return;
    });
  }
  ~EndlessWriter() {
    stop_ = true;
    // A writer blocked on a full pipe ends when its reader is gone.
    if (!reader_->Ended()) kill(reader_->pid(), SIGKILL);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  Child* reader_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An address-space limit for a child, so that a run that takes without bound
// fails instead of filling the machine; none under the sanitizers, whose
// shadow memory needs the address space.
inline size_t ChildAddressLimit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 0;
#else
  return size_t{4} << 30;
#endif
#else
  return size_t{4} << 30;
#endif
}
#endif  // !_WIN32

}  // namespace e2e
