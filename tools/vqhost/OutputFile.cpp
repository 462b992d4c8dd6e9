/*
 * Sends output to standard output, to a special file in place, or for an ordinary file to a
 * temporary one beside it that Commit renames over the target. Calls run Prepare, Open, then Write
 * and EndFrame for the frames, then Commit; Abandon, which the destructor also runs, drops what
 * was not committed. Bytes gather in held_ until Flush writes them, and the first write error
 * sticks in write_errno_ and stops later writes. Temporary names also go into a process-wide table
 * from which RemoveTemporaryFiles can delete them. FileId tells whether two names or descriptors
 * mean the same file.
 */
#include "OutputFile.h"

#include <cerrno>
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
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vqtool {

namespace {

// Temporary names kept ready for RemoveTemporaryFiles, which a signal
// handler may call: fixed buffers, no allocation.
constexpr int kSlots = 8;
constexpr size_t kNameMax = 4096;
char g_temp_names[kSlots][kNameMax];
volatile sig_atomic_t g_temp_used[kSlots];

int TakeSlot(const std::string& name) {
  // The terminating zero needs a place too. With -1, for a long name or a full table, the output
  // still works but RemoveTemporaryFiles does not know the file.
  if (name.size() + 1 > kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i)
    if (!g_temp_used[i]) {
      memcpy(g_temp_names[i], name.c_str(), name.size() + 1);
      // Set only after the name is copied, so that a handler finds a complete name behind a raised
      // flag.
      g_temp_used[i] = 1;
      return i;
    }
  return -1;
}

// A slot of -1 means none, which makes a second call harmless.
void FreeSlot(int* slot) {
  if (*slot >= 0) g_temp_used[*slot] = 0;
  *slot = -1;
}

#if defined(_WIN32)
// The volume and the file index: Windows' device and inode.
void WindowsFileIndex(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  // On failure dev and ino keep their values, and SameAs can fall back to the path if all are 0.
  if (!GetFileInformationByHandle(h, &info)) return;
  id->dev = info.dwVolumeSerialNumber;
  id->ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}
int Pid() { return _getpid(); }
int RawWrite(int fd, const void* p, size_t n) {
  // _write takes an unsigned count and returns an int, so one call is capped at 1 GiB; the loop in
  // Flush sends the rest.
  return _write(fd, p, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}
int RawClose(int fd) { return _close(fd); }
bool IsNullDevice(const std::string& p) {
  std::string l;
  for (char c : p) l.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  return l == "nul" || l == "con" || l.compare(0, 4, "\\\\.\\") == 0;
}
#else
// "out" gives ".", "/out" gives "/" and "a/out" gives "a".
std::string DirName(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  if (s == std::string::npos) return ".";
  if (s == 0) return p.substr(0, 1);
  return p.substr(0, s);
}

std::string BaseName(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

int Pid() { return getpid(); }
ssize_t RawWrite(int fd, const void* p, size_t n) { return write(fd, p, n); }
int RawClose(int fd) { return close(fd); }

// Follows symlinks to the name of the file they lead to (which need not
// exist). False for a loop.
bool ResolveLinks(const std::string& path, std::string* out) {
  std::string p = path;
  // The limit on hops is what ends a loop of links.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A name that does not exist ends the walk as well, so a dangling link yields the file it
    // would create.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    char buf[PATH_MAX];
    // readlink adds no terminator; one byte is kept free for it.
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      *out = p;
      return true;
    }
    buf[n] = 0;
    const std::string link(buf);
    // A relative link counts from the folder that holds it: a/b pointing to c becomes a/c.
    p = link[0] == '/' ? link : DirName(p) + "/" + link;
  }
  return false;
}
#endif

std::string Reason(int e) { return strerror(e); }

}  // namespace

bool FileId::SameAs(const FileId& o) const {
  if (exists && o.exists) {
    // The numbers decide as soon as one of them is nonzero; four zeros mean that no index was
    // obtained, and the paths are compared instead.
    if (dev || ino || o.dev || o.ino) return dev == o.dev && ino == o.ino;
    return !path.empty() && path == o.path;
  }
  // Two files that do not exist yet can still be the same future file. An existing one never
  // equals a missing one.
  if (!exists && !o.exists) return !path.empty() && path == o.path;
  return false;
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
    // Access 0 asks for attributes only, and the backup flag lets folders be opened too.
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
  // realpath needs an existing name, so only the folder is resolved and the last part is added
  // back. Different spellings of one future file thus get the same path.
  if (realpath(dir.c_str(), buf)) {
    id.path = std::string(buf) + "/" + BaseName(target);
  } else {
    std::error_code ec;
    id.path = std::filesystem::absolute(target, ec).lexically_normal().string();
  }
#endif
  return id;
}

// The path stays empty, so SameAs can match such an id only through dev and ino.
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

// Decides how the output will be written, without creating or opening anything.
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
    } else {
      // A regular file, perhaps behind symlinks: that file is replaced, in
      // its own folder.
      struct stat tst;
      // The links followed by name must lead to the very file that stat reached, or the rename
      // would replace another one.
      if (!ResolveLinks(path, &target_) || stat(target_.c_str(), &tst) != 0 || tst.st_dev != st.st_dev ||
          tst.st_ino != st.st_ino) {
        // A name whose links do not spell out the file (a descriptor of
        // /proc): written in place from the start, as the shell's > does.
        target_ = path;
        truncate_ = true;
      }
      // Remembered so that the replacement can take over the old file's permission bits.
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

bool OutputFile::Open(std::string* error, int* errno_value) {
  auto fail = [&](int e) {
    if (errno_value) *errno_value = e;
    *error = "cannot write " + path_ + ": " + Reason(e);
    return false;
  };
  if (is_stdout_) {
    fd_ = stdout_fd_;
    // Commit and Abandon leave a descriptor open that is not owned.
    owns_fd_ = false;
    return true;
  }
  owns_fd_ = true;
#if defined(_WIN32)
  if (special_) {
    fd_ = _open(target_.c_str(), _O_WRONLY | _O_BINARY);
    return fd_ >= 0 ? true : fail(errno);
  }
  // Exclusive creation never opens an existing file. A taken name moves on to the next, .part123,
  // .part123-1 and so on; any other error ends the search.
  for (int n = 0; n < 100 && fd_ < 0; ++n) {
    temp_ = target_ + ".part" + std::to_string(Pid()) + (n ? "-" + std::to_string(n) : std::string());
    fd_ = _open(temp_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    // Without a name, Abandon has nothing to delete; the last one tried may belong to somebody
    // else.
    temp_.clear();
    return fail(e);
  }
#else
  if (special_ || truncate_) {
    // A FIFO waits here for its reader; a signal ends the wait (EINTR).
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | (truncate_ ? O_TRUNC : 0));
    return fd_ >= 0 ? true : fail(errno);
  }
  // In the target's own folder, so that the rename replaces it there.
  const std::string dir = DirName(target_), base = BaseName(target_);
  for (int n = 0; n < 100 && fd_ < 0; ++n) {
    temp_ = dir + "/" + base + ".part" + std::to_string(Pid()) + (n ? "-" + std::to_string(n) : std::string());
    // Mode 0666 is narrowed by the umask, as for any new file.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    return fail(e);
  }
  // fchmod ignores the umask, so the old bits arrive unchanged.
  if (keep_mode_) fchmod(fd_, static_cast<mode_t>(mode_));
#endif
  slot_ = TakeSlot(temp_);
  return true;
}

bool OutputFile::Flush() {
  if (write_errno_) return false;
  size_t done = 0;
  // One write may take only part of the data, so the loop continues from done.
  while (done < held_.size()) {
    const auto n = RawWrite(fd_, held_.data() + done, held_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;  // the frame in hand is finished
      write_errno_ = errno;
      return false;
    }
    if (n == 0) {
      // Zero bytes accepted would repeat for ever, so it is treated as an I/O error.
      write_errno_ = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  held_.clear();
  return true;
}

bool OutputFile::Write(const void* data, size_t n) {
  if (fd_ < 0 || write_errno_) return false;
  held_.append(static_cast<const char*>(data), n);
  // Files are flushed once 4 MiB are held; streams wait for EndFrame, so a frame goes out in one
  // go.
  return stream_ || held_.size() < (size_t{4} << 20) || Flush();
}

bool OutputFile::EndFrame() {
  if (fd_ < 0 || write_errno_) return false;
  return !stream_ || Flush();
}

std::string OutputFile::WriteError() const {
  return "cannot write " + path_ + ": " + Reason(write_errno_ ? write_errno_ : EIO);
}

// The order matters: flush, close, then rename, so that the target is replaced only by a file
// whose writes and close succeeded.
bool OutputFile::Commit(std::string* error) {
  // Nothing is open, either before Open or after an earlier Commit or Abandon.
  if (fd_ < 0) return true;
  bool ok = Flush();
  int e = write_errno_;
  if (owns_fd_) {
    if (RawClose(fd_) != 0 && ok) {
      ok = false;
      e = errno;
    }
  }
  // Cleared before any Abandon below, which would otherwise close the descriptor twice.
  fd_ = -1;
  if (!ok) {
    *error = "cannot write " + path_ + ": " + Reason(e ? e : EIO);
    Abandon();
    return false;
  }
  // Standard output and files written in place have no temporary name and are finished here.
  if (temp_.empty()) return true;
#if defined(_WIN32)
  const bool renamed = MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  // MoveFileExA does not report through errno, so one fixed code stands for every failure.
  if (!renamed) e = EACCES;
#else
  const bool renamed = rename(temp_.c_str(), target_.c_str()) == 0;
  if (!renamed) e = errno;
#endif
  if (!renamed) {
    *error = "cannot write " + path_ + ": " + Reason(e);
    Abandon();
    return false;
  }
  FreeSlot(&slot_);
  // Once renamed, the file must no longer be reachable by Abandon.
  temp_.clear();
  return true;
}

void OutputFile::Abandon() {
  if (fd_ >= 0 && owns_fd_) RawClose(fd_);
  fd_ = -1;
  held_.clear();
  // Deleted before the slot is freed, so a signal in between still finds the name in the table.
  if (!temp_.empty()) remove(temp_.c_str());
  temp_.clear();
  FreeSlot(&slot_);
}

void RemoveTemporaryFiles() {
  for (int i = 0; i < kSlots; ++i)
    if (g_temp_used[i]) {
#if defined(_WIN32)
      _unlink(g_temp_names[i]);
#else
      unlink(g_temp_names[i]);
#endif
      g_temp_used[i] = 0;
    }
}

}  // namespace vqtool
