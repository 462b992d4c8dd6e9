// The controller's frame path on arbitrary input: each input is a list of
// operations (frames of random size, strides, rotation and content; parameter,
// colour, picture and background-off changes; matte copies) run on one
// controller that lives for the whole fuzzing session.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "modules/segment/SegmentationController.h"
#include "vqhost_hooks.h"

using namespace VelqoRTC::VideoSegmentationModule;
using VelqoRTC::I420VideoFrame;

namespace {

// Turns fuzzer bytes into calls on a SegmentationController. Setup runs on the first input and
// makes the controller and two picture files; after that, state left by one input carries into the
// next, so a failure may depend on earlier inputs. For each input one Reader is consumed from
// front to back: a byte picks the operation and the following bytes give its arguments. A spent
// Reader returns zeros, so an operation cut short by the end of the input still runs.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int u16() { return u8() | (u8() << 8); }
};

SegmentationController* g_controller = nullptr;
std::string g_picture, g_junk;

void Setup() {
  vqhost_log_echo(0);
  // Small pictures of our own for the picture path, and a file that is none.
  const std::string dir = "/tmp/fuzz_frame_" + std::to_string(getpid());
  std::string cmd = "mkdir -p " + dir;
  if (system(cmd.c_str()) != 0) abort();
  g_picture = dir + "/pic.png";
  g_junk = dir + "/junk.png";
  std::vector<uint8_t> rgb(37 * 23 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (uint8_t)(i * 7);
  png_image img = {};
  img.version = PNG_IMAGE_VERSION;
  img.width = 37;
  img.height = 23;
  img.format = PNG_FORMAT_RGB;
  png_image_write_to_file(&img, g_picture.c_str(), 0, rgb.data(), 37 * 3, nullptr);
  FILE* f = fopen(g_junk.c_str(), "wb");
  if (f) {
    // The text opens with the real PNG signature, so a check of the signature alone accepts it and
    // parsing has to fail later.
    fputs("\x89PNG\r\n\x1a\n garbage", f);
    fclose(f);
  }
  ModuleEvent e{0, &g_controller};
  if (ModuleCallback(nullptr, &e) != 0 || !g_controller) abort();
  SegmentationParams p = {};
  p.model_width = p.model_height = 32;
  p.option_a = 1;
  g_controller->SetParams(p);
}

void Frame(Reader& r, int64_t ts) {
  const int w = 1 + r.u8() % 160, h = 1 + r.u8() % 160;
  const int extra = r.u8();
  const int cw = (w + 1) / 2;
  std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  // One byte sets three paddings: the low four bits for Y, the next two for U, the top two for V.
  // 200 (0xC8) pads them by 8, 0 and 3.
  if (f->CreatePlanes(w, h, w + (extra & 15), cw + ((extra >> 4) & 3), cw + (extra >> 6)) != 0) abort();
  const int rotations[8] = {0, 90, 180, 270, 90, 270, 45, -90};
  f->SetRotation(rotations[r.u8() & 7]);
  f->SetTimestamp(ts);
  const uint8_t seed = r.u8();
  for (int p = 0; p < 3; ++p) {
    const int rows = p ? (h + 1) / 2 : h;
    // Columns run to the stride, not the width, so padding bytes are filled as well.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < f->PlaneStride(p); ++x)
        f->PlaneData(p)[(size_t)y * f->PlaneStride(p) + x] = (uint8_t)(seed * (x + 1) + y * 13 + p * 50);
  }
  g_controller->ProcessI420VideoFrame(f);
  g_controller->SubstituteBackground(f);
  // Let a posted initialisation finish, so later frames are segmented.
  if (vqhost_wait_idle(g_controller->read_img_queue(), 20000) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_controller) Setup();
  Reader r{data, size};
  int64_t ts = 1;
  for (int op = 0; op < 24 && r.n; ++op) {
    switch (r.u8() % 9) {
      case 0:
      case 1:
      case 2:
        Frame(r, ts++);
        break;
      case 3: {
        SegmentationParams p = {};
        // Sizes the engine refuses, and a small one with the diagnostics
        // bits (which rebuild the engine on every frame).
        const int raw[6] = {0, 8, 17, -16, 8192, 32 | 0xF0000};
        const uint8_t a = r.u8(), b = r.u8();
        p.model_width = a & 0x80 ? raw[a % 6] : 16 * (1 + a % 4);
        p.model_height = b & 0x80 ? raw[b % 6] : 16 * (1 + b % 4);
        p.reset_state = r.u8() & 1;
        p.option_a = r.u8() & 1;
        p.option_b = r.u8() & 1;
        g_controller->SetParams(p);
        break;
      }
      case 4:
        g_controller->SetColor(r.u8() - 20, r.u8(), r.u8() + 20);
        break;
      case 5: {
        const uint8_t k = r.u8() % 3;
        g_controller->SetBackgroundImg(k == 0 ? g_picture.c_str() : k == 1 ? g_junk.c_str() : nullptr, [](int) {});
        break;
      }
      case 6:
        g_controller->DisableBackground();
        break;
      case 7: {
        const int w = r.u8() % 20, h = r.u8() % 20;
        std::vector<uint8_t> rgb((size_t)w * h * 3 + 1, 9);
        g_controller->SetImageData(rgb.data(), w, w, h);
        break;
      }
      case 8: {
        MaskBuffer m;
        g_controller->GetMask(&m);
        if (m.data && m.width > 0 && m.height > 0) {
          volatile uint8_t last = m.data[(size_t)m.width * m.height - 1];
          (void)last;
        }
        free(m.data);
        break;
      }
    }
  }
  return 0;
}
