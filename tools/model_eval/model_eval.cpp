// model_eval: runs the compiled-in network through the engine's public API on
// raw frames, so that the evaluation scripts measure the C++ engine itself.
//
//   model_eval WIDTH HEIGHT IN.bgr OUT.mask
//
// IN.bgr holds N frames of WIDTH*HEIGHT packed B,G,R bytes, one after the
// other; OUT.mask receives N mattes of WIDTH*HEIGHT bytes (255 person,
// 0 background). WIDTH and HEIGHT must be positive multiples of 16.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Net.h"

namespace {

bool parseSide(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > kNetMaxSide || v % 16 != 0) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT IN.bgr OUT.mask\n", argv[0]);
    return 2;
  }
  int32_t width = 0;
  int32_t height = 0;
  if (!parseSide(argv[1], &width) || !parseSide(argv[2], &height)) {
    std::fprintf(stderr, "model_eval: sides must be positive multiples of 16 up to %d\n", kNetMaxSide);
    return 2;
  }
  std::FILE* in = std::fopen(argv[3], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "model_eval: cannot open %s\n", argv[3]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "model_eval: cannot create %s\n", argv[4]);
    std::fclose(in);
    return 1;
  }
  Net* net = createNet(0, 0);
  if (net == nullptr) {
    std::fprintf(stderr, "model_eval: the engine built no network\n");
    std::fclose(in);
    std::fclose(out);
    return 1;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> bgr(pixels * 3);
  std::vector<uint8_t> mask(pixels);
  int status = 0;
  long frames = 0;
  for (;;) {
    const size_t got = std::fread(bgr.data(), 1, bgr.size(), in);
    if (got == 0) break;
    if (got != bgr.size()) {
      std::fprintf(stderr, "model_eval: %s ends inside a frame\n", argv[3]);
      status = 1;
      break;
    }
    std::memset(mask.data(), 0, mask.size());
    if (net->inferMask(bgr.data(), mask.data(), width, height) != 0) {
      std::fprintf(stderr, "model_eval: inference failed on frame %ld\n", frames);
      status = 1;
      break;
    }
    if (std::fwrite(mask.data(), 1, mask.size(), out) != mask.size()) {
      std::fprintf(stderr, "model_eval: cannot write %s\n", argv[4]);
      status = 1;
      break;
    }
    ++frames;
  }
  destroyNet(net);
  std::fclose(in);
  if (std::fclose(out) != 0) status = 1;
  if (status == 0) std::fprintf(stderr, "model_eval: %ld frames\n", frames);
  return status;
}
