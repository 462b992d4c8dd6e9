// Output files of the command-line tools, written so that nothing already
// there is lost: a regular file (or a name that does not exist yet) is
// written under a temporary name in the same folder and renamed over the
// file when the run keeps it; a pipe, FIFO or device is written in place,
// each frame whole and flushed as soon as it is done; a symlink is followed,
// and the file it names is the one that gets replaced.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vqtool {

// What a path or descriptor refers to, for telling whether two names are
// one file: device and inode of an existing file, else the absolute path
// after resolving symlinks.
struct FileId {
  bool exists = false;
  uint64_t dev = 0, ino = 0;
  std::string path;
  bool regular = false;  // an existing regular file
  bool chardev = false;  // an existing character device (a terminal, the null device)
  bool SameAs(const FileId& o) const;
  // The same existing file by device and inode (POSIX; false on Windows).
  bool SameFileAs(const FileId& o) const;
};
FileId IdOfPath(const std::string& path);
FileId IdOfFd(int fd);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Decides where `path` leads without writing anything; "-" is the
  // descriptor stdout_fd. False with a message naming `path`.
  bool Prepare(const std::string& path, int stdout_fd, std::string* error);
  // While a stream waits to be opened or written, a byte on wake_fd (or a
  // non-zero *stop) ends the wait: a FIFO's open fails with EINTR, and a
  // write that cannot go on within a second leaves the output stopped.
  void SetStop(const volatile sig_atomic_t* stop, int wake_fd);
  // Creates the temporary file or opens the pipe or device (which may wait
  // for a reader). False with a message; errno_value is the cause (EINTR
  // when a stop ended the wait).
  bool Open(std::string* error, int* errno_value = nullptr);
  // Appends bytes; on a stream they go out at the next EndFrame.
  bool Write(const void* data, size_t n);
  // Ends one frame: a stream gets it whole now; a file when enough is held.
  bool EndFrame();
  // Writes what is held and closes; a temporary file is renamed over the
  // target. False with a message (the temporary file is then removed).
  bool Commit(std::string* error);
  // Closes and removes a temporary file; the target is left as it was.
  void Abandon();

  const std::string& path() const { return path_; }      // as the user gave it
  const std::string& target() const { return target_; }  // the file replaced
  // The path for messages ("standard output" for -).
  std::string name() const { return is_stdout_ ? "standard output" : path_; }
  const FileId& id() const { return id_; }
  bool is_stream() const { return stream_; }
  bool is_stdout() const { return is_stdout_; }
  bool exists_as_special() const { return special_; }  // an existing FIFO, device or socket
  // Whether a file is there that a commit replaces (a regular file at the
  // target when the output was prepared).
  bool replaces_file() const { return replaces_; }
  bool open() const { return fd_ >= 0; }
  // Open and written where it is (a stream, or a file through standard
  // output), with no temporary file to rename or drop.
  bool in_place() const { return fd_ >= 0 && temp_.empty(); }
  // Frames ended whole (EndFrame that succeeded).
  int64_t frames() const { return frames_; }
  // A stop ended a write: the frame in hand went out in part.
  bool stopped() const { return stopped_; }
  // The cause of the first failed write (0 if none).
  int write_errno() const { return write_errno_; }
  // A message for the first failed write, naming the user's path.
  std::string WriteError() const;

 private:
  bool Flush();
  bool WaitWritable();
  void CloseFd();
  void RemoveTemp();
  std::string path_, target_;
  std::string temp_;  // the temporary file's name in its folder
  FileId id_;
  int fd_ = -1;
  int dir_fd_ = -1;  // the target's folder, where the temporary file lives
  int stdout_fd_ = -1;
  int slot_ = -1;  // index of the temporary name for RemoveTemporaryFiles
  bool stream_ = false, is_stdout_ = false, special_ = false, fifo_ = false, pipe_ = false, owns_fd_ = false;
  bool replaces_ = false;
  int write_errno_ = 0;
  bool stopped_ = false;
  int64_t frames_ = 0;
  unsigned mode_ = 0;  // permission bits of the file replaced
  bool keep_mode_ = false;
  bool truncate_ = false;  // written in place from its start
  const volatile sig_atomic_t* stop_ = nullptr;
  int wake_fd_ = -1;
  double stop_deadline_ms_ = -1;
  std::string held_;
};

// The temporary name for `base` in a folder whose names take at most
// name_max bytes: base and suffix, with base cut (at a character boundary)
// so that the whole fits.
std::string TemporaryName(const std::string& base, const std::string& suffix, size_t name_max);

// Removes every temporary file of the open outputs. Safe to call from a
// signal handler (unlink only, on names kept ready).
void RemoveTemporaryFiles();

}  // namespace vqtool
