// Checks that the network compiled into the engine is the trained person
// model: a photograph of a person, squashed to the network size the way the
// matting pipeline squashes a camera frame, gives a matte that covers the
// person's body and leaves the background corners out. Untrained or
// scrambled weights give no such matte.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Net.h"

namespace {

constexpr int kSide = 224;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;
};

bool readFile(const char* path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return !out->empty();
}

bool decodeJpeg(const std::vector<uint8_t>& data, Image* img) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return false;
  int w = 0, ht = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, data.data(), static_cast<unsigned long>(data.size()), &w, &ht, &sub, &cs) == 0;
  if (ok) {
    img->width = w;
    img->height = ht;
    img->bgr.assign(static_cast<size_t>(w) * ht * 3, 0);
    ok = tjDecompress2(h, data.data(), static_cast<unsigned long>(data.size()), img->bgr.data(), w, w * 3, ht,
                       TJPF_BGR, 0) == 0;
  }
  tjDestroy(h);
  return ok;
}

// Area-average scaling of the whole picture to side x side, aspect not kept.
std::vector<uint8_t> squash(const Image& img, int side) {
  std::vector<uint8_t> out(static_cast<size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    const int y0 = y * img.height / side;
    const int y1 = std::max(y0 + 1, (y + 1) * img.height / side);
    for (int x = 0; x < side; ++x) {
      const int x0 = x * img.width / side;
      const int x1 = std::max(x0 + 1, (x + 1) * img.width / side);
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx) sum += img.bgr[(static_cast<size_t>(yy) * img.width + xx) * 3 + c];
        const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
        out[(static_cast<size_t>(y) * side + x) * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

// Mean matte value over a rectangle given in fractions of the side.
double meanOver(const std::vector<uint8_t>& mask, double fx0, double fy0, double fx1, double fy1) {
  const int x0 = static_cast<int>(fx0 * kSide), x1 = static_cast<int>(fx1 * kSide);
  const int y0 = static_cast<int>(fy0 * kSide), y1 = static_cast<int>(fy1 * kSide);
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += mask[static_cast<size_t>(y) * kSide + x];
  return sum / ((x1 - x0) * (y1 - y0));
}

class TrainedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(readFile(VQ_PERSON_PHOTO, &jpeg))
        << VQ_PERSON_PHOTO << " is missing: install the Debian package opencv-doc";
    Image photo;
    ASSERT_TRUE(decodeJpeg(jpeg, &photo)) << "cannot decode " << VQ_PERSON_PHOTO;
    pixels_ = squash(photo, kSide);
    net_ = createNet(0, 0);
    ASSERT_NE(net_, nullptr);
  }
  void TearDown() override { destroyNet(net_); }

  std::vector<uint8_t> infer(const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> mask(static_cast<size_t>(kSide) * kSide, 77);
    EXPECT_EQ(net_->inferMask(pixels.data(), mask.data(), kSide, kSide), 0);
    return mask;
  }

  Net* net_ = nullptr;
  std::vector<uint8_t> pixels_;
};

// Regions of the squashed photograph (fractions of width and height): the
// footballer's head and body, and the four corners (grass, the stands).
struct Region {
  const char* what;
  double x0, y0, x1, y1;
  bool person;
};
const Region kRegions[] = {
    {"chest", 0.36, 0.30, 0.46, 0.45, true},
    {"head", 0.40, 0.10, 0.48, 0.20, true},
    {"top-left corner", 0.0, 0.0, 0.12, 0.12, false},
    {"top-right corner", 0.88, 0.0, 1.0, 0.12, false},
    {"bottom-left corner", 0.0, 0.88, 0.12, 1.0, false},
    {"bottom-right corner", 0.88, 0.88, 1.0, 1.0, false},
};

TEST_F(TrainedModel, MatteCoversThePersonAndNotTheCorners) {
  const std::vector<uint8_t> mask = infer(pixels_);
  for (const Region& r : kRegions) {
    const double m = meanOver(mask, r.x0, r.y0, r.x1, r.y1);
    if (r.person) {
      EXPECT_GE(m, 160.0) << r.what << " should be kept as person";
    } else {
      EXPECT_LE(m, 40.0) << r.what << " should be background";
    }
  }
}

TEST_F(TrainedModel, MirroredPhotoGivesTheMirroredMatte) {
  // The model was trained on mirrored frames too: the matte of the mirrored
  // photo is close to the mirrored matte.
  std::vector<uint8_t> mirrored(pixels_.size());
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (int c = 0; c < 3; ++c)
        mirrored[(static_cast<size_t>(y) * kSide + (kSide - 1 - x)) * 3 + c] =
            pixels_[(static_cast<size_t>(y) * kSide + x) * 3 + c];
  const std::vector<uint8_t> a = infer(pixels_);
  const std::vector<uint8_t> b = infer(mirrored);
  size_t agree = 0, person = 0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool pa = a[static_cast<size_t>(y) * kSide + x] >= 128;
      const bool pb = b[static_cast<size_t>(y) * kSide + (kSide - 1 - x)] >= 128;
      agree += pa == pb;
      person += pa;
    }
  EXPECT_GT(person, static_cast<size_t>(kSide * kSide / 20)) << "the matte shows hardly any person";
  EXPECT_GE(static_cast<double>(agree) / (kSide * kSide), 0.95);
}

TEST_F(TrainedModel, FlatGreyFrameIsBackground) {
  // An empty, featureless frame holds nobody.
  const std::vector<uint8_t> grey(static_cast<size_t>(kSide) * kSide * 3, 128);
  const std::vector<uint8_t> mask = infer(grey);
  EXPECT_LE(meanOver(mask, 0.0, 0.0, 1.0, 1.0), 40.0);
}

}  // namespace
