// The compiled-in model's matte, byte for byte, on each processor route.
//
// The digests below were recorded from the engine before its convolution,
// concatenation and normalisation loops were widened and fused: the faster
// code must give every byte of the old matte on every route (AVX with FMA,
// AVX without FMA, SSE only), and every bit of the float probabilities the
// matte is cut from (which tell the routes apart: the fused multiply-adds of
// the AVX+FMA route change last bits that the 8-bit matte hides). They
// belong to the models named in the table and to processors whose
// reciprocal estimate matches kRecordedReciprocal; elsewhere the test stops
// with a skip that says why. VQ_PRINT_MATTE_DIGESTS=1 prints the table rows
// for the model, processor and code at hand.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/CpuInfo.h"
#include "ModelTables.h"
#include "Net.h"
#include "Tensor.h"

namespace {

constexpr int kSide = 224;

// A photograph of people from Debian's libdlib19.1 (installed by CI).
const std::string kPhoto = std::string(VQ_DLIB_EXAMPLES) + "/faces/2008_002506.jpg";

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// The photo decoded with the exact integer transform and sampled to the
// network size (nearest pixel), so the pixels do not depend on the decoder's
// speed options.
bool photoPixels(std::vector<uint8_t>* px, std::string* why) {
  std::FILE* f = std::fopen(kPhoto.c_str(), "rb");
  if (!f) {
    *why = kPhoto + " is missing (Debian package libdlib19.1)";
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  const auto size = static_cast<unsigned long>(data.size());
  bool ok = h && tjDecompressHeader3(h, data.data(), size, &w, &ht, &sub, &cs) == 0 && w > 0 && ht > 0;
  std::vector<uint8_t> full;
  if (ok) {
    full.assign(static_cast<size_t>(w) * ht * 3, 0);
    ok = tjDecompress2(h, data.data(), size, full.data(), w, w * 3, ht, TJPF_BGR, TJFLAG_ACCURATEDCT) == 0;
  }
  if (h) tjDestroy(h);
  if (!ok) {
    *why = "cannot decode " + kPhoto;
    return false;
  }
  px->resize(static_cast<size_t>(kSide) * kSide * 3);
  for (int y = 0; y < kSide; ++y) {
    const int sy = y * ht / kSide;
    for (int x = 0; x < kSide; ++x) {
      const int sx = x * w / kSide;
      std::memcpy(&(*px)[(static_cast<size_t>(y) * kSide + x) * 3], &full[(static_cast<size_t>(sy) * w + sx) * 3], 3);
    }
  }
  return true;
}

// Smooth ramps with seeded noise: activations neither all zero nor saturated.
std::vector<uint8_t> syntheticPixels() {
  std::vector<uint8_t> px(static_cast<size_t>(kSide) * kSide * 3);
  uint32_t s = 12345;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (int k = 0; k < 3; ++k) {
        s = s * 1664525u + 1013904223u;
        const int noise = static_cast<int>((s >> 24) % 81) - 40;
        const int base = k == 0 ? x * 255 / kSide : k == 1 ? y * 255 / kSide : (x + y) * 127 / kSide;
        const int v = base + noise;
        px[(static_cast<size_t>(y) * kSide + x) * 3 + k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return px;
}

struct RouteCase {
  const char* route;
  uint32_t hidden;
  bool needsAvx, needsFma;
};

const RouteCase kRoutes[] = {
    {"avx_fma", 0, true, true},
    {"avx_without_fma", kCpuFeatureFma, true, false},
    {"sse_only", kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureF16c | kCpuFeatureAvx2, false, false},
};

struct Recorded {
  const char* model;  // the manifest's file name
  const char* route;
  const char* picture;
  uint64_t matte;
  uint64_t probabilities;  // float bits of the mask layer's input
};

// The engine's sigmoid uses the processor's reciprocal estimate (RCPPS),
// whose bits differ between processor families: the digests hold for
// processors whose estimate has this fingerprint (the estimate of every
// mantissa step of [1, 2) at 2^-12, digested), the one they were recorded on.
constexpr uint64_t kRecordedReciprocal = 0xa5e23d808ab08bc9ull;

uint64_t reciprocalFingerprint() {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 4096; k += 4) {
    alignas(16) float in[4], out[4];
    for (int j = 0; j < 4; ++j) in[j] = 1.f + static_cast<float>(k + j) / 4096.f;
    _mm_store_ps(out, _mm_rcp_ps(_mm_load_ps(in)));
    const auto* b = reinterpret_cast<const uint8_t*>(out);
    bytes.insert(bytes.end(), b, b + sizeof out);
  }
  return fnv1a(bytes);
}

// person_v6's rows were recorded from the engine before the faster loops;
// person_v7's from the first of them, which gives every one of person_v6's
// bytes; person_v8's and person_v9's from the engine that gives both
// earlier models' bytes.
const Recorded kRecorded[] = {
    {"person_v6.vqm", "avx_fma", "photo", 0x892631ccd1611d0eull, 0x793835219016e0f5ull},
    {"person_v6.vqm", "avx_fma", "synthetic", 0x2bde2338706a3383ull, 0xfb4a1570146c4900ull},
    {"person_v6.vqm", "avx_without_fma", "photo", 0x892631ccd1611d0eull, 0x878e62bd045ad2ccull},
    {"person_v6.vqm", "avx_without_fma", "synthetic", 0x2bde2338706a3383ull, 0x9551443b4abc82a9ull},
    {"person_v6.vqm", "sse_only", "photo", 0x892631ccd1611d0eull, 0x878e62bd045ad2ccull},
    {"person_v6.vqm", "sse_only", "synthetic", 0x2bde2338706a3383ull, 0x9551443b4abc82a9ull},
    {"person_v7.vqm", "avx_fma", "photo", 0xd4eabe9f3e261850ull, 0x56ddc67eb9d1f90cull},
    {"person_v7.vqm", "avx_fma", "synthetic", 0x2bde2338706a3383ull, 0x41ad51559e8e0560ull},
    {"person_v7.vqm", "avx_without_fma", "photo", 0x384ad90b06038ae5ull, 0xb035972d7ccc259dull},
    {"person_v7.vqm", "avx_without_fma", "synthetic", 0x2bde2338706a3383ull, 0xc55a52b67bd8fa84ull},
    {"person_v7.vqm", "sse_only", "photo", 0x384ad90b06038ae5ull, 0xb035972d7ccc259dull},
    {"person_v7.vqm", "sse_only", "synthetic", 0x2bde2338706a3383ull, 0xc55a52b67bd8fa84ull},
    {"person_v8.vqm", "avx_fma", "photo", 0x4cffb4e41ff9ead5ull, 0xda606c2cfdeed73full},
    {"person_v8.vqm", "avx_fma", "synthetic", 0x2bde2338706a3383ull, 0x51131feb4b99a8f0ull},
    {"person_v8.vqm", "avx_without_fma", "photo", 0x69d5d94d157f6c8cull, 0xad2e3da8e4dc4659ull},
    {"person_v8.vqm", "avx_without_fma", "synthetic", 0x2bde2338706a3383ull, 0x751fcd43151f1f79ull},
    {"person_v8.vqm", "sse_only", "photo", 0x69d5d94d157f6c8cull, 0xad2e3da8e4dc4659ull},
    {"person_v8.vqm", "sse_only", "synthetic", 0x2bde2338706a3383ull, 0x751fcd43151f1f79ull},
    {"person_v9.vqm", "avx_fma", "photo", 0xe3242d2ac90ce7dcull, 0xf0398a56b60b4f39ull},
    {"person_v9.vqm", "avx_fma", "synthetic", 0x2bde2338706a3383ull, 0x365dcb7438203ea6ull},
    {"person_v9.vqm", "avx_without_fma", "photo", 0xc9521c5b302a6511ull, 0xff101d046b414f62ull},
    {"person_v9.vqm", "avx_without_fma", "synthetic", 0x2bde2338706a3383ull, 0x9c2e3ce75e44f950ull},
    {"person_v9.vqm", "sse_only", "photo", 0xc9521c5b302a6511ull, 0xff101d046b414f62ull},
    {"person_v9.vqm", "sse_only", "synthetic", 0x2bde2338706a3383ull, 0x9c2e3ce75e44f950ull},
};

// The table's name of the compiled-in model, or null when it has no rows.
const char* recordedModel(const char* description) {
  for (const Recorded& r : kRecorded)
    if (std::strstr(description, r.model)) return r.model;
  return nullptr;
}

// The matte and the bytes of the float probabilities it is cut from, or
// empty vectors when the inference failed or a second run of the same Net
// (after the weights were repacked) disagreed with the first.
void matteOf(const std::vector<uint8_t>& px, std::vector<uint8_t>* matte, std::vector<uint8_t>* probs) {
  matte->clear();
  probs->clear();
  ::testing::internal::CaptureStdout();
  Net* net = createNet(0, 0);
  ::testing::internal::GetCapturedStdout();
  if (!net) return;
  std::vector<uint8_t> mask(static_cast<size_t>(kSide) * kSide, 0), again(mask.size(), 1);
  const bool ok = net->inferMask(px.data(), mask.data(), kSide, kSide) == 0 &&
                  net->inferMask(px.data(), again.data(), kSide, kSide) == 0 && again == mask;
  const Tensor* p = nullptr;
  for (Layer* l : net->layers)
    if (l->type == "Mattingmask" && !l->inputs.empty()) p = l->inputs[0];
  if (ok && p && p->floatData && p->elementCount() == static_cast<int64_t>(mask.size())) {
    *matte = mask;
    const auto* b = reinterpret_cast<const uint8_t*>(p->floatData);
    probs->assign(b, b + mask.size() * sizeof(float));
  }
  destroyNet(net);
}

class RouteGuard {
 public:
  explicit RouteGuard(uint32_t hidden) { setCpuFeaturesHiddenForTesting(hidden); }
  ~RouteGuard() { setCpuFeaturesHiddenForTesting(0); }
};

}  // namespace

TEST(BuiltinMatte, EveryRouteGivesTheRecordedBytes) {
  const char* description = BuiltinModel.description ? BuiltinModel.description : "";
  const char* model = recordedModel(description);
  const bool print = std::getenv("VQ_PRINT_MATTE_DIGESTS") != nullptr;
  if (!model && !print) GTEST_SKIP() << "no digests recorded for the compiled-in model: " << description;
  const uint64_t reciprocal = reciprocalFingerprint();
  if (std::getenv("VQ_PRINT_MATTE_DIGESTS")) std::printf("reciprocal estimate 0x%016llxull\n",
                                                         static_cast<unsigned long long>(reciprocal));
  if (reciprocal != kRecordedReciprocal) {
    GTEST_SKIP() << "the digests were recorded on a processor with another reciprocal estimate (RCPPS)";
  }
  std::vector<uint8_t> photo;
  std::string why;
  ASSERT_TRUE(photoPixels(&photo, &why)) << why;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> pictures = {{"photo", photo},
                                                                             {"synthetic", syntheticPixels()}};
  int checked = 0;
  for (const RouteCase& rc : kRoutes) {
    RouteGuard guard(rc.hidden);
    if ((rc.needsAvx && !cpuHasAvx()) || (rc.needsFma && !cpuHasFma())) {
      std::printf("route %s: not available on this processor\n", rc.route);
      continue;
    }
    for (const auto& [name, px] : pictures) {
      SCOPED_TRACE(std::string(rc.route) + " / " + name);
      std::vector<uint8_t> mask, probs;
      matteOf(px, &mask, &probs);
      ASSERT_EQ(mask.size(), static_cast<size_t>(kSide) * kSide) << "inference failed or was not repeatable";
      const uint64_t d = fnv1a(mask), dp = fnv1a(probs);
      if (print) {
        std::printf("    {\"%s\", \"%s\", \"%s\", 0x%016llxull, 0x%016llxull},\n", model ? model : description,
                    rc.route, name,
                    static_cast<unsigned long long>(d), static_cast<unsigned long long>(dp));
      }
      if (!model) continue;
      const Recorded* rec = nullptr;
      for (const Recorded& r : kRecorded)
        if (!std::strcmp(r.model, model) && !std::strcmp(r.route, rc.route) && !std::strcmp(r.picture, name)) rec = &r;
      ASSERT_NE(rec, nullptr);
      // The photo's matte has people and background; the synthetic picture's
      // is all background and is compared through its probabilities.
      if (!std::strcmp(name, "photo")) {
        EXPECT_NE(std::count(mask.begin(), mask.end(), mask[0]), static_cast<long>(mask.size()));
      }
      EXPECT_EQ(d, rec->matte) << "the matte changed";
      EXPECT_EQ(dp, rec->probabilities) << "the probabilities changed";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}
