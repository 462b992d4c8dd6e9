/*
 * Measures a picture file by seeking to its end and back, so a caller gets either a rewound stream
 * that it must close, or null with *size left untouched.
 */
#include "modules/segment/PictureFile.h"

#include <sys/types.h>

#ifdef _WIN32
#define vq_fseek _fseeki64
#define vq_ftell _ftelli64
#else
#define vq_fseek fseeko
#define vq_ftell ftello
#endif

namespace VelqoRTC {
namespace VideoSegmentationModule {

FILE* OpenPictureFile(const char* path, int64_t* size) {
  if (!path || !size) return nullptr;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  int64_t end = -1;
  if (vq_fseek(f, 0, SEEK_END) == 0) end = static_cast<int64_t>(vq_ftell(f));
  if (end < 0 || end > kMaxPictureFileBytes || vq_fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return nullptr;
  }
  *size = end;
  return f;
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
