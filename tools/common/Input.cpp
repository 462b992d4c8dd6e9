#include "Input.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vqtool {

namespace {
constexpr size_t kChunk = 65536;
}  // namespace

Input::~Input() {
  if (owned_ && fd_ >= 0) {
#if defined(_WIN32)
    _close(fd_);
#else
    close(fd_);
#endif
  }
}

bool Input::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    Adopt(0);
    return true;
  }
  int fd = -1;
  errno = EINTR;
  if (!StopAsked()) {
#if defined(_WIN32)
    fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a FIFO waits here for its writer
    } while (fd < 0 && errno == EINTR && !StopAsked());
#endif
  }
  if (fd < 0) {
    errno_ = errno;
    if (errno_ == EINTR) stopped_ = true;
    *error = "cannot open input " + path + ": " + strerror(errno_);
    return false;
  }
  Adopt(fd);
  owned_ = true;
  return true;
}

void Input::Adopt(int fd) {
  fd_ = fd;
#if defined(_WIN32)
  _setmode(fd, _O_BINARY);
  struct _stat64 st;
  if (_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
#else
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
#endif
    regular_ = true;
    size_ = st.st_size;
  }
}

void Input::SetStop(const volatile sig_atomic_t* stop, int wake_fd) {
  stop_ = stop;
  wake_fd_ = wake_fd;
}

size_t Input::Raw(uint8_t* dst, size_t n) {
  if (fd_ < 0 || eof_ || stopped_ || errno_) return 0;
  for (;;) {
    if (StopAsked() && !regular_) {
      stopped_ = true;
      return 0;
    }
#if defined(_WIN32)
    const int r = _read(fd_, dst, n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n));
#else
    if (!regular_ && wake_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        errno_ = errno;
        return 0;
      }
      if (fds[1].revents & POLLIN) {
        stopped_ = true;
        return 0;
      }
    }
    const ssize_t r = read(fd_, dst, n);
#endif
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    errno_ = errno;
    return 0;
  }
}

size_t Input::Peek(size_t n, const uint8_t** data) {
  if (end_ - pos_ < n) {
    if (pos_ > 0) {
      memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < n) buf_.resize(n < kChunk ? kChunk : n);
    while (end_ < n) {
      const size_t got = Raw(buf_.data() + end_, buf_.size() - end_);
      if (got == 0) break;
      end_ += got;
    }
  }
  *data = buf_.data() + pos_;
  return end_ - pos_ < n ? end_ - pos_ : n;
}

size_t Input::Read(void* dst, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    if (pos_ < end_) {
      const size_t k = (end_ - pos_ < n - done) ? end_ - pos_ : n - done;
      memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
      continue;
    }
    if (n - done >= kChunk) {
      const size_t got = Raw(out + done, n - done);
      if (got == 0) break;
      done += got;
    } else {
      const uint8_t* p;
      pos_ = end_ = 0;
      if (Peek(1, &p) == 0) break;
    }
  }
  return done;
}

int Input::Get() {
  if (pos_ < end_) return buf_[pos_++];
  const uint8_t* p;
  if (Peek(1, &p) == 0) return -1;
  return buf_[pos_++];
}

}  // namespace vqtool
