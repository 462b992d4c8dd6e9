#include "OutputFile.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vqtool {

namespace {

// Temporary names kept ready for RemoveTemporaryFiles, which a signal
// handler may call: fixed buffers, no allocation. On POSIX a name is one in
// the folder open as g_temp_dirs[i]; on Windows a whole path.
constexpr int kSlots = 8;
constexpr size_t kNameMax = 4096;
char g_temp_names[kSlots][kNameMax];
int g_temp_dirs[kSlots];
volatile sig_atomic_t g_temp_used[kSlots];

int TakeSlot(const std::string& name, int dir_fd) {
  if (name.size() + 1 > kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i)
    if (!g_temp_used[i]) {
      memcpy(g_temp_names[i], name.c_str(), name.size() + 1);
      g_temp_dirs[i] = dir_fd;
      g_temp_used[i] = 1;
      return i;
    }
  return -1;
}

void FreeSlot(int* slot) {
  if (*slot >= 0) g_temp_used[*slot] = 0;
  *slot = -1;
}

std::string BaseName(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

#if defined(_WIN32)
// The volume and the file index: Windows' device and inode.
void WindowsFileIndex(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return;
  id->dev = info.dwVolumeSerialNumber;
  id->ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}
int Pid() { return _getpid(); }
int RawWrite(int fd, const void* p, size_t n) {
  return _write(fd, p, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}
int RawClose(int fd) { return _close(fd); }
bool IsNullDevice(const std::string& p) {
  std::string l;
  for (char c : p) l.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  return l == "nul" || l == "con" || l.compare(0, 4, "\\\\.\\") == 0;
}
// Windows file systems take names of up to 255 characters.
constexpr size_t kWindowsNameMax = 255;
#else
// A stream's write that cannot go on this long after a stop is given up.
constexpr double kStopGraceMs = 1000;

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string DirName(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  if (s == std::string::npos) return ".";
  if (s == 0) return p.substr(0, 1);
  return p.substr(0, s);
}

int Pid() { return getpid(); }
ssize_t RawWrite(int fd, const void* p, size_t n) { return write(fd, p, n); }
int RawClose(int fd) { return close(fd); }

// Follows symlinks to the name of the file they lead to (which need not
// exist). False for a loop.
bool ResolveLinks(const std::string& path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      *out = p;
      return true;
    }
    buf[n] = 0;
    const std::string link(buf);
    p = link[0] == '/' ? link : DirName(p) + "/" + link;
  }
  return false;
}

bool IsFifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}
#endif

std::string Reason(int e) { return strerror(e); }

}  // namespace

std::string TemporaryName(const std::string& base, const std::string& suffix, size_t name_max) {
  size_t keep = base.size();
  if (keep + suffix.size() > name_max) {
    keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Not inside a UTF-8 sequence: back off over its continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  }
  return base.substr(0, keep) + suffix;
}

bool FileId::SameAs(const FileId& o) const {
  if (exists && o.exists) {
    if (dev || ino || o.dev || o.ino) return dev == o.dev && ino == o.ino;
    return !path.empty() && path == o.path;
  }
  if (!exists && !o.exists) return !path.empty() && path == o.path;
  return false;
}

bool FileId::SameFileAs(const FileId& o) const {
#if defined(_WIN32)
  (void)o;
  return false;
#else
  return exists && o.exists && dev == o.dev && ino == o.ino;
#endif
}

FileId IdOfPath(const std::string& path) {
  FileId id;
#if defined(_WIN32)
  std::error_code ec;
  id.exists = std::filesystem::exists(path, ec);
  id.regular = std::filesystem::is_regular_file(path, ec);
  std::filesystem::path c = std::filesystem::weakly_canonical(path, ec);
  std::string s = ec ? path : c.string();
  for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  id.path = s;
  if (id.exists) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      WindowsFileIndex(h, &id);
      CloseHandle(h);
    }
  }
#else
  char buf[PATH_MAX];
  struct stat st;
  // The kernel follows every link here, /dev/stdout and /proc/self/fd/N too.
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.regular = S_ISREG(st.st_mode);
    id.chardev = S_ISCHR(st.st_mode);
    if (realpath(path.c_str(), buf)) id.path = buf;
    return id;
  }
  std::string target;
  if (!ResolveLinks(path, &target)) target = path;
  const std::string dir = DirName(target);
  if (realpath(dir.c_str(), buf)) {
    id.path = std::string(buf) + "/" + BaseName(target);
  } else {
    std::error_code ec;
    id.path = std::filesystem::absolute(target, ec).lexically_normal().string();
  }
#endif
  return id;
}

FileId IdOfFd(int fd) {
  FileId id;
#if defined(_WIN32)
  struct _stat64 st;
  if (_fstat64(fd, &st) == 0) {
    id.exists = true;
    id.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    id.chardev = (st.st_mode & _S_IFMT) == _S_IFCHR;
    const intptr_t h = _get_osfhandle(fd);
    if (id.regular && h != -1) WindowsFileIndex(reinterpret_cast<HANDLE>(h), &id);
  }
#else
  struct stat st;
  if (fstat(fd, &st) == 0) {
    id.exists = true;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.regular = S_ISREG(st.st_mode);
    id.chardev = S_ISCHR(st.st_mode);
  }
#endif
  return id;
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Prepare(const std::string& path, int stdout_fd, std::string* error) {
  path_ = path;
  if (path == "-") {
    is_stdout_ = true;
    stdout_fd_ = stdout_fd;
    id_ = IdOfFd(stdout_fd);
    // A file behind standard output is written as a file; anything else
    // (a pipe, a terminal, a device) gets every frame as soon as it is done.
    stream_ = !id_.regular;
    return true;
  }
#if defined(_WIN32)
  target_ = path;
  if (IsNullDevice(path)) {
    special_ = stream_ = true;
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      *error = "cannot write " + path + ": it is a folder";
      return false;
    }
    replaces_ = std::filesystem::is_regular_file(path, ec);
  }
#else
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = "cannot write " + path + ": it is a folder";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO, device or socket: written where it is, under the name given
      // (the kernel follows the links).
      target_ = path;
      special_ = stream_ = true;
      fifo_ = S_ISFIFO(st.st_mode);
    } else {
      // A regular file, perhaps behind symlinks: that file is replaced, in
      // its own folder.
      struct stat tst;
      if (!ResolveLinks(path, &target_) || stat(target_.c_str(), &tst) != 0 || tst.st_dev != st.st_dev ||
          tst.st_ino != st.st_ino) {
        // A name whose links do not spell out the file (a descriptor of
        // /proc): written in place from the start, as the shell's > does.
        target_ = path;
        truncate_ = true;
      } else {
        replaces_ = true;
      }
      mode_ = st.st_mode & 07777;
      keep_mode_ = true;
    }
  } else if (!ResolveLinks(path, &target_)) {
    *error = "cannot write " + path + ": too many levels of symbolic links";
    return false;
  }
#endif
  id_ = IdOfPath(path);
  return true;
}

void OutputFile::SetStop(const volatile sig_atomic_t* stop, int wake_fd) {
  stop_ = stop;
  wake_fd_ = wake_fd;
}

bool OutputFile::Open(std::string* error, int* errno_value) {
  auto fail = [&](int e) {
    if (errno_value) *errno_value = e;
    *error = "cannot write " + path_ + ": " + Reason(e);
    return false;
  };
  const bool stop_asked = stop_ && *stop_;
  if (is_stdout_) {
    fd_ = stdout_fd_;
    owns_fd_ = false;
#if !defined(_WIN32)
    pipe_ = IsFifo(fd_);
#endif
    return true;
  }
  owns_fd_ = true;
#if defined(_WIN32)
  if (special_) {
    fd_ = _open(target_.c_str(), _O_WRONLY | _O_BINARY);
    return fd_ >= 0 ? true : fail(errno);
  }
  const std::string base = BaseName(target_), folder = target_.substr(0, target_.size() - base.size());
  for (int n = 0; n < 100 && fd_ < 0; ++n) {
    const std::string suffix = ".part" + std::to_string(Pid()) + (n ? "-" + std::to_string(n) : std::string());
    temp_ = folder + TemporaryName(base, suffix, kWindowsNameMax);
    fd_ = _open(temp_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    return fail(e);
  }
  (void)stop_asked;
#else
  if (special_ || truncate_) {
    if (stop_asked) return fail(EINTR);
    if (fifo_) {
      // Waits for a reader without blocking in open, so that a stop ends
      // the wait whenever it comes.
      for (;;) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) break;
        if (errno != ENXIO) return fail(errno);
        if (stop_ && *stop_) return fail(EINTR);
        pollfd wake{wake_fd_, POLLIN, 0};
        poll(&wake, wake_fd_ >= 0 ? 1 : 0, 10);
        if (stop_ && *stop_) return fail(EINTR);
      }
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    } else {
      // A device may wait here; a signal ends the wait (EINTR).
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | (truncate_ ? O_TRUNC : 0));
      if (fd_ < 0) return fail(errno);
    }
    pipe_ = IsFifo(fd_);
    return true;
  }
  // In the target's own folder, so that the rename replaces it there; the
  // folder is held open and the names are taken in it, so that the
  // temporary name fits wherever the target's own name does.
  const std::string dir = DirName(target_), base = BaseName(target_);
#ifdef O_PATH
  dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (dir_fd_ < 0) return fail(errno);
  const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
  for (int n = 0; n < 100 && fd_ < 0; ++n) {
    const std::string suffix = ".part" + std::to_string(Pid()) + (n ? "-" + std::to_string(n) : std::string());
    temp_ = TemporaryName(base, suffix, name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX);
    fd_ = ::openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    RawClose(dir_fd_);
    dir_fd_ = -1;
    return fail(e);
  }
  if (keep_mode_) fchmod(fd_, static_cast<mode_t>(mode_));
#endif
  slot_ = TakeSlot(temp_, dir_fd_);
  return true;
}

bool OutputFile::WaitWritable() {
#if defined(_WIN32)
  return true;
#else
  for (;;) {
    int timeout = -1;
    const bool stop_asked = *stop_;
    if (stop_asked) {
      if (stop_deadline_ms_ < 0) stop_deadline_ms_ = NowMs() + kStopGraceMs;
      const double left = stop_deadline_ms_ - NowMs();
      if (left <= 0) return false;
      timeout = static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    // Once stopped, the wake descriptor stays readable: only the deadline.
    const int n = poll(fds, (stop_asked || wake_fd_ < 0) ? 1 : 2, timeout);
    if (n < 0 && errno != EINTR) return true;  // the write tells what is wrong
    if (n > 0 && fds[0].revents) return true;  // writable, or an error the write reports
  }
#endif
}

bool OutputFile::Flush() {
  if (write_errno_ || stopped_) return false;
  size_t done = 0;
  while (done < held_.size()) {
    size_t n = held_.size() - done;
    if (stream_ && stop_) {
      // Waited for here, where a stop can end the wait; a write of at most
      // PIPE_BUF bytes to a pipe that takes any then does not block.
      if (!WaitWritable()) {
        stopped_ = true;
        held_.clear();
        return false;
      }
#if !defined(_WIN32)
      if (pipe_ && n > PIPE_BUF) n = PIPE_BUF;
#endif
    }
    const auto k = RawWrite(fd_, held_.data() + done, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      write_errno_ = errno;
      return false;
    }
    if (k == 0) {
      write_errno_ = EIO;
      return false;
    }
    done += static_cast<size_t>(k);
  }
  held_.clear();
  return true;
}

bool OutputFile::Write(const void* data, size_t n) {
  if (fd_ < 0 || write_errno_ || stopped_) return false;
  held_.append(static_cast<const char*>(data), n);
  return stream_ || held_.size() < (size_t{4} << 20) || Flush();
}

bool OutputFile::EndFrame() {
  if (fd_ < 0 || write_errno_ || stopped_) return false;
  if (stream_ && !Flush()) return false;
  ++frames_;
  return true;
}

std::string OutputFile::WriteError() const {
  if (stopped_) return "stopped while writing " + name();
  return "cannot write " + path_ + ": " + Reason(write_errno_ ? write_errno_ : EIO);
}

void OutputFile::CloseFd() {
  if (fd_ >= 0 && owns_fd_) RawClose(fd_);
  fd_ = -1;
}

void OutputFile::RemoveTemp() {
  FreeSlot(&slot_);
  if (!temp_.empty()) {
#if defined(_WIN32)
    remove(temp_.c_str());
#else
    unlinkat(dir_fd_, temp_.c_str(), 0);
#endif
  }
  temp_.clear();
}

bool OutputFile::Commit(std::string* error) {
  if (fd_ < 0) return true;
  if (stopped_) held_.clear();  // the rest of a frame cut short by a stop
  bool ok = stopped_ || Flush();
  int e = write_errno_;
  if (owns_fd_ && RawClose(fd_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fd_ = -1;
  if (!ok) {
    *error = "cannot write " + path_ + ": " + Reason(e ? e : EIO);
    Abandon();
    return false;
  }
  if (!temp_.empty()) {
#if defined(_WIN32)
    const bool renamed = MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!renamed) e = EACCES;
#else
    const bool renamed = renameat(dir_fd_, temp_.c_str(), dir_fd_, BaseName(target_).c_str()) == 0;
    if (!renamed) e = errno;
#endif
    if (!renamed) {
      *error = "cannot write " + path_ + ": " + Reason(e);
      Abandon();
      return false;
    }
    FreeSlot(&slot_);
    temp_.clear();
  }
  Abandon();  // closes the folder
  return true;
}

void OutputFile::Abandon() {
  CloseFd();
  held_.clear();
  RemoveTemp();
#if !defined(_WIN32)
  if (dir_fd_ >= 0) RawClose(dir_fd_);
#endif
  dir_fd_ = -1;
}

void RemoveTemporaryFiles() {
  for (int i = 0; i < kSlots; ++i)
    if (g_temp_used[i]) {
#if defined(_WIN32)
      _unlink(g_temp_names[i]);
#else
      unlinkat(g_temp_dirs[i], g_temp_names[i], 0);
#endif
      g_temp_used[i] = 0;
    }
}

}  // namespace vqtool
