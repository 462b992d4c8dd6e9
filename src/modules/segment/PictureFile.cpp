/*
 * Opens picture files for the decoders and words the reasons for refusing them. OpenPictureFile
 * builds on OpenRegularFile, which checks the file type, then adds a length check and a rewind. A
 * non-null FILE belongs to the caller, who must close it; failure paths here close whatever they
 * opened.
 */
#include "modules/segment/PictureFile.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#define vq_fseek _fseeki64
#define vq_ftell _ftelli64
#else
#include <fcntl.h>
#include <unistd.h>
#define vq_fseek fseeko
#define vq_ftell ftello
#endif

namespace VelqoRTC {
namespace VideoSegmentationModule {

namespace {

// Reads errno, so call it right after the failing call, before any cleanup that could overwrite
// it.
std::string CannotOpen() { return std::string("the file cannot be opened (") + std::strerror(errno) + ")"; }

const char kNotRegular[] = "not a regular file (a folder, device or pipe)";

}  // namespace

std::string PictureSizeText(int64_t width, int64_t height) {
  std::string text = "the picture is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width < 2 || height < 2) return text + "; both sides must be at least 2";
  return text + ", over the limit of " + std::to_string(kMaxPictureSide) + " pixels a side and " +
         std::to_string(kMaxPicturePixels) + " pixels in all";
}

FILE* OpenRegularFile(const char* path, std::string* why) {
  if (!path) {
    SetWhy(why, "no path");
    return nullptr;
  }
#ifdef _WIN32
  // No FIFOs on a path here; devices and folders are told by their status.
  struct _stat64 st;
  if (_stat64(path, &st) != 0) {
    SetWhy(why, CannotOpen());
    return nullptr;
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    SetWhy(why, kNotRegular);
    return nullptr;
  }
  FILE* f = fopen(path, "rb");
  if (!f) {
    SetWhy(why, CannotOpen());
    return nullptr;
  }
  // Checks the opened handle again, because the path may have come to name something else since
  // the first look.
  if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    fclose(f);
    SetWhy(why, kNotRegular);
    return nullptr;
  }
  return f;
#else
  // Non-blocking, so that a FIFO without a writer cannot hold the open; the
  // descriptor is looked at before anything is read from it.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetWhy(why, CannotOpen());
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetWhy(why, kNotRegular);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags. Once fdopen succeeds, the FILE owns
  // fd and fclose closes it.
  FILE* f = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "rb");
  if (!f) {
    SetWhy(why, CannotOpen());
    // A failed fdopen does not close the descriptor, so it is closed here, after errno has been
    // read.
    close(fd);
  }
  return f;
#endif
}

FILE* OpenPictureFile(const char* path, int64_t* size, std::string* why) {
  if (!size) return nullptr;
  FILE* f = OpenRegularFile(path, why);
  if (!f) return nullptr;
  int64_t end = -1;
  if (vq_fseek(f, 0, SEEK_END) == 0) end = static_cast<int64_t>(vq_ftell(f));
  // end stays -1 if the seek fails. 2147483647 bytes pass and 2147483648 do not, so the JPEG
  // reader can cast the size to int. An empty file passes with size 0.
  if (end < 0 || end > kMaxPictureFileBytes || vq_fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    SetWhy(why, end > kMaxPictureFileBytes ? "the file is 2 GiB or larger" : "the file cannot be measured");
    return nullptr;
  }
  *size = end;
  return f;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
