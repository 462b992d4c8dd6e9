// Pooling paths against a scalar reference written from the definition
// (every path must give its values exactly), path selection on both tables,
// the documented edge cases and guards.
#include <cfloat>

#include "test_conv_support.h"

using namespace convtest;
using simd::PoolPath;

namespace {

// Fields follow the order of the brace lists below: type, input height, width and channels,
// kernel, stride, then pads top, bottom, left, right. Dilation comes last and defaults to 1, so a
// list that stops after the pads is undilated.
struct PoolShape {
  const char* type;
  int32_t inH, inW, c;
  int32_t kh, kw, sh, sw;
  int32_t pt, pb, pl, pr;
  int32_t dh = 1, dw = 1;
};

std::string describe(const PoolShape& s) {
  char b[160];
  std::snprintf(b, sizeof b, "%s in %dx%dx%d k %dx%d s %dx%d pads t%d b%d l%d r%d dil %dx%d", s.type, s.inH, s.inW,
                s.c, s.kh, s.kw, s.sh, s.sw, s.pt, s.pb, s.pl, s.pr, s.dh, s.dw);
  return b;
}

struct PoolRig {
  // Members are destroyed in reverse order, so the layer goes before the blob map whose address it
  // was given.
  TensorMap blobs;
  std::unique_ptr<simd::Pooling> layer;
  QuietEnv env;
  bool prepared = false;
  PoolRig(const PoolShape& s, const std::vector<float>& input) {
    Record r("y", s.type, {"x", "y"}, {});
    // The record takes width before height and left/right pads before top/bottom, the reverse of
    // PoolShape, so swapping arguments here would go unnoticed on square shapes.
    r.setWindowWords(s.kw, s.kh, s.pl, s.pr, s.pt, s.pb, s.sw, s.sh);
    r.setDilationWords(s.dw, s.dh);
    // The input needs its size and values before prepare runs, because the tests read the output's
    // height and width straight after it.
    fillTensor(blobs["x"], 1, s.inH, s.inW, s.c, kLayoutNHWC, input);
    layer.reset(new simd::Pooling(&r.param, &blobs, nullptr));
    prepared = layer->prepare(env);
  }
  Tensor& out() { return blobs["y"]; }
  std::vector<float> output() { return tensorValues(out()); }
};

// The definition: taps inside the input only; max from the lowest finite
// float, average summed row by row from 0 and multiplied by 1/n in single
// precision (0 for a window without taps).
std::vector<float> reference(const PoolShape& s, const std::vector<float>& in, int32_t oh, int32_t ow) {
  // A global average is treated as one window over the whole input with stride 1 and no pads. The
  // window fields of the shape are ignored, so the 1x1 kernels in the lists and the random windows
  // drawn for global shapes have no effect on the expected values.
  const bool global = std::string(s.type) == "GlobalAveragePool";
  const bool average = global || std::string(s.type) == "AveragePool";
  const int32_t kh = global ? s.inH : s.kh, kw = global ? s.inW : s.kw;
  const int32_t sh = global ? 1 : s.sh, sw = global ? 1 : s.sw;
  const int32_t pt = global ? 0 : s.pt, pl = global ? 0 : s.pl;
  const int32_t dh = global ? 1 : s.dh, dw = global ? 1 : s.dw;
  std::vector<float> out(size_t(oh) * ow * s.c);
  for (int32_t oy = 0; oy < oh; ++oy)
    for (int32_t ox = 0; ox < ow; ++ox)
      for (int32_t ch = 0; ch < s.c; ++ch) {
        // Starting at -FLT_MAX means an input of minus infinity never passes the v > acc test, so
        // a window holding nothing else yields -FLT_MAX.
        float acc = average ? 0.f : -FLT_MAX;
        int32_t n = 0;
        for (int32_t ky = 0; ky < kh; ++ky) {
          // With stride 2 and top pad 1, output row 0 has its first tap at y = 0 * 2 - 1 + 0 = -1,
          // which is skipped; it is neither read as zero nor counted in n.
          const int32_t y = oy * sh - pt + ky * dh;
          if (y < 0 || y >= s.inH) continue;
          for (int32_t kx = 0; kx < kw; ++kx) {
            const int32_t x = ox * sw - pl + kx * dw;
            if (x < 0 || x >= s.inW) continue;
            const float v = in[(size_t(y) * s.inW + x) * s.c + ch];
            if (average) {
              // Float addition depends on order and the results are compared bit for bit, so this
              // row-by-row order is part of the expected value.
              acc += v;
            } else if (v > acc) {
              acc = v;
            }
            ++n;
          }
        }
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing by n, so
        // the two forms are not interchangeable here. The test of n also keeps 1/0 out of windows
        // that lie wholly in the padding.
        out[(size_t(oy) * ow + ox) * s.c + ch] = average ? (n ? acc * (1.0f / float(n)) : 0.f) : acc;
      }
  return out;
}

// Both lists must keep five entries, because the sweep indexes either one with a fixed bound of 5.
// They are run on shapes they are not specialised for as well, such as a global path on a 2x2
// window or a 4-wide path on 13 channels, and must still give the right values.
const PoolPath kAveragePaths[] = {PoolPath::ScalarAverage, PoolPath::Average4, PoolPath::Average8,
                                  PoolPath::GlobalAverage4, PoolPath::GlobalAverage8};
const PoolPath kMaxPaths[] = {PoolPath::ScalarMax, PoolPath::Max4, PoolPath::Max8, PoolPath::Max3x3s2By4,
                              PoolPath::Max3x3s2By8};

// Starts with hand-picked shapes, then adds random ones until there are 90. The fixed seed repeats
// the same set on each run with a given standard library, and describe prints the full shape when
// one fails.
std::vector<PoolShape> shapes() {
  std::vector<PoolShape> v = {
      {"MaxPool", 112, 112, 12, 2, 2, 2, 2, 0, 0, 0, 0},
      {"MaxPool", 56, 56, 32, 2, 2, 2, 2, 0, 0, 0, 0},
      {"AveragePool", 56, 56, 32, 2, 2, 2, 2, 0, 0, 0, 0},
      {"AveragePool", 28, 28, 104, 2, 2, 2, 2, 0, 0, 0, 0},
      {"GlobalAveragePool", 14, 14, 232, 1, 1, 1, 1, 0, 0, 0, 0},
      {"GlobalAveragePool", 28, 28, 48, 1, 1, 1, 1, 0, 0, 0, 0},
      {"GlobalAveragePool", 5, 7, 6, 1, 1, 1, 1, 0, 0, 0, 0},
      {"MaxPool", 8, 8, 32, 3, 3, 2, 2, 1, 1, 1, 1},
      {"MaxPool", 9, 11, 8, 3, 3, 2, 2, 1, 1, 1, 1},   // odd sizes: windows reach the edge
      {"MaxPool", 7, 13, 16, 3, 3, 2, 2, 1, 0, 1, 0},
      {"MaxPool", 3, 9, 4, 3, 3, 2, 2, 1, 1, 1, 1},    // 2 output rows
      {"AveragePool", 4, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1},
      {"AveragePool", 9, 10, 16, 3, 3, 1, 2, 2, 1, 2, 1, 2, 1},
      {"MaxPool", 10, 9, 12, 3, 2, 2, 1, 1, 1, 0, 1, 1, 2},
  };
  std::mt19937 rng(23);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t channels[] = {1, 3, 4, 5, 8, 12, 16, 24, 32, 13};
  const char* types[] = {"MaxPool", "AveragePool", "GlobalAveragePool"};
  while (v.size() < 90) {
    // Value initialisation still applies the dilation defaults of 1 and zeroes the other fields.
    PoolShape s{};
    s.type = types[pick(0, 2)];
    s.kh = pick(1, 4);
    // One draw in three gives the width its own value; otherwise the kernel is square. The stride
    // below works the same way.
    s.kw = pick(0, 2) == 0 ? pick(1, 4) : s.kh;
    s.sh = pick(1, 3);
    s.sw = pick(0, 2) == 0 ? pick(1, 3) : s.sh;
    s.pt = pick(0, 2), s.pb = pick(0, 2), s.pl = pick(0, 2), s.pr = pick(0, 2);
    s.dh = pick(0, 4) == 0 ? 2 : 1;
    s.dw = pick(0, 4) == 0 ? 2 : 1;
    if (pick(0, 4) == 0) {  // the special max window
      // Bottom and right pads keep their random values, so the 3x3 stride 2 kernels also meet
      // uneven padding at the far edges.
      s.kh = s.kw = 3, s.sh = s.sw = 2, s.pt = s.pl = 1, s.dh = s.dw = 1;
    }
    s.inH = pick(1, 13);
    s.inW = pick(1, 14);
    s.c = channels[pick(0, 9)];
    // Drops shapes whose dilated kernel is larger than the padded input. For height 3, pads 1 and
    // 0, kernel 3 and dilation 2 the sum is 3 + 1 - 4 - 1 = -1, so the shape is drawn again; a sum
    // of 0 leaves exactly one output row.
    if (s.inH + s.pt + s.pb - (s.kh - 1) * s.dh - 1 < 0 || s.inW + s.pl + s.pr - (s.kw - 1) * s.dw - 1 < 0) continue;
    v.push_back(s);
  }
  return v;
}

}  // namespace

// Each shape goes through two sweeps: every path of its kind forced through runPath, then forward
// with the layer's own choice on every processor route.
TEST(PoolingPaths, EveryPathGivesTheDefinitionsValues) {
  const std::vector<PoolShape> all = shapes();
  for (size_t i = 0; i < all.size(); ++i) {
    const PoolShape& s = all[i];
    const std::vector<float> input = randomFloats(size_t(s.inH) * s.inW * s.c, 500 + uint32_t(i), -3.f, 3.f);
    const bool average = std::string(s.type) != "MaxPool";
    // This rig is never run; prepare alone gives the output height and width that the reference
    // needs.
    PoolRig probe(s, input);
    ASSERT_TRUE(probe.prepared) << describe(s);
    const std::vector<float> ref = reference(s, input, probe.out().h, probe.out().w);
    const PoolPath* paths = average ? kAveragePaths : kMaxPaths;
    for (int p = 0; p < 5; ++p) {
      // A new rig for each path keeps one path's output from being taken for the next one's.
      PoolRig rig(s, input);
      ASSERT_TRUE(rig.layer->runPath(paths[p])) << simd::poolPathName(paths[p]) << " " << describe(s);
      EXPECT_TRUE(bitEqual(rig.output(), ref)) << simd::poolPathName(paths[p]) << " " << describe(s);
    }
    for (const Route& route : routes()) {
      // Made before the rig, so prepare, the path choice and forward all see the same processor
      // features.
      CpuRoute cpu(route.hidden);
      PoolRig rig(s, input);
      EXPECT_EQ(rig.layer->chosenPath(rig.env), rig.layer->pathForTable(route.avxTable));
      ASSERT_TRUE(rig.layer->forward(rig.env));
      EXPECT_TRUE(bitEqual(rig.output(), ref)) << route.name << " " << describe(s);
    }
  }
}

// The two columns differ only for some averages. In these rows the AVX table takes the 8-wide
// average for 16, 32 and 48 channels but the 4-wide one for 8, 104 and 232, while the SSE table
// takes the 8-wide one for all six.
TEST(PoolingSelection, ModelPoolsTakeTheirDocumentedPaths) {
  const struct {
    PoolShape shape;
    PoolPath avx, sse;
  } cases[] = {
      {{"MaxPool", 112, 112, 12, 2, 2, 2, 2, 0, 0, 0, 0}, PoolPath::Max4, PoolPath::Max4},
      {{"MaxPool", 56, 56, 32, 2, 2, 2, 2, 0, 0, 0, 0}, PoolPath::Max8, PoolPath::Max8},
      {{"AveragePool", 56, 56, 32, 2, 2, 2, 2, 0, 0, 0, 0}, PoolPath::Average8, PoolPath::Average8},
      {{"AveragePool", 28, 28, 104, 2, 2, 2, 2, 0, 0, 0, 0}, PoolPath::Average4, PoolPath::Average8},
      {{"GlobalAveragePool", 14, 14, 16, 1, 1, 1, 1, 0, 0, 0, 0}, PoolPath::GlobalAverage8, PoolPath::GlobalAverage8},
      {{"GlobalAveragePool", 28, 28, 48, 1, 1, 1, 1, 0, 0, 0, 0}, PoolPath::GlobalAverage8, PoolPath::GlobalAverage8},
      {{"GlobalAveragePool", 14, 14, 232, 1, 1, 1, 1, 0, 0, 0, 0}, PoolPath::GlobalAverage4, PoolPath::GlobalAverage8},
      {{"GlobalAveragePool", 56, 56, 8, 1, 1, 1, 1, 0, 0, 0, 0}, PoolPath::GlobalAverage4, PoolPath::GlobalAverage8},
      {{"GlobalAveragePool", 5, 5, 6, 1, 1, 1, 1, 0, 0, 0, 0}, PoolPath::ScalarAverage, PoolPath::ScalarAverage},
      {{"MaxPool", 8, 8, 32, 3, 3, 2, 2, 1, 1, 1, 1}, PoolPath::Max3x3s2By8, PoolPath::Max3x3s2By8},
      {{"MaxPool", 8, 8, 12, 3, 3, 2, 2, 1, 1, 1, 1}, PoolPath::Max3x3s2By4, PoolPath::Max3x3s2By4},
      {{"MaxPool", 8, 8, 6, 3, 3, 2, 2, 1, 1, 1, 1}, PoolPath::ScalarMax, PoolPath::ScalarMax},
      {{"AveragePool", 8, 8, 7, 2, 2, 2, 2, 0, 0, 0, 0}, PoolPath::ScalarAverage, PoolPath::ScalarAverage},
  };
  for (const auto& c : cases) {
    // Zeros are enough, since only the choice of path is checked and nothing is computed.
    PoolRig rig(c.shape, std::vector<float>(size_t(c.shape.inH) * c.shape.inW * c.shape.c, 0.f));
    ASSERT_TRUE(rig.prepared) << describe(c.shape);
    EXPECT_EQ(rig.layer->pathForTable(true), c.avx) << describe(c.shape);
    EXPECT_EQ(rig.layer->pathForTable(false), c.sse) << describe(c.shape);
    // Half precision always takes the SSE table; so does a processor
    // without FMA.
    rig.env.halfPrecision = true;
    EXPECT_EQ(rig.layer->chosenPath(rig.env), c.sse) << describe(c.shape);
    // Cleared again so that the next expectation depends on the missing FMA alone.
    rig.env.halfPrecision = false;
    // The rig was prepared while FMA was still visible, so this also requires chosenPath to
    // consult the processor when called and not keep a choice from prepare.
    CpuRoute noFma(kCpuFeatureFma);
    EXPECT_EQ(rig.layer->chosenPath(rig.env), c.sse) << describe(c.shape);
  }
}

TEST(PoolingEdges, AverageDividesByTheTapsInsideTheInput) {
  const PoolShape s{"AveragePool", 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1};
  const std::vector<float> ones(64, 1.f);
  std::vector<float> input(64);
  // Small whole numbers add up exactly. Neighbouring cells of one channel are 4 floats apart and
  // rows 16 apart, so the corner window holds 0, 4, 2 and 6, and its mean is 12 / 4 = 3.
  for (size_t i = 0; i < input.size(); ++i) input[i] = float(i % 7);
  for (PoolPath p : {PoolPath::ScalarAverage, PoolPath::Average4}) {
    PoolRig rig(s, ones);
    ASSERT_TRUE(rig.layer->runPath(p));
    const std::vector<float> out = rig.output();
    for (float v : out) ASSERT_EQ(v, 1.f);  // ones stay ones: pad cells are not counted
    PoolRig sum(s, input);
    ASSERT_TRUE(sum.layer->runPath(p));
    const std::vector<float> o = sum.output();
    // Corner (0,0) of channel 0 averages the 4 cells (0,0), (0,1), (1,0), (1,1).
    const float corner = (((0.f + input[0]) + input[4]) + input[16]) + input[20];
    EXPECT_EQ(o[0], corner * (1.f / 4.f));
    // Edge (0,1): 6 cells.
    float edge = 0.f;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) edge += input[(y * 4 + x) * 4];
    // Output (0,1) covers input rows -1 to 1 and columns 0 to 2; the row above the input is left
    // out, which leaves 2 * 3 cells with the sum 16.
    EXPECT_EQ(o[1 * 4], edge * (1.f / 6.f));
    float inner = 0.f;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) inner += input[(y * 4 + x) * 4];
    // Output (1,1) is the first whose window lies wholly inside the input, so all 9 cells count.
    EXPECT_EQ(o[(1 * 4 + 1) * 4], inner * (1.f / 9.f));
  }
}

TEST(PoolingEdges, GlobalAverageUsesTheSinglePrecisionReciprocal) {
  const PoolShape s{"GlobalAveragePool", 28, 28, 8, 1, 1, 1, 1, 0, 0, 0, 0};
  std::vector<float> input(28 * 28 * 8);
  // Multiples of 0.125 up to 12.5 sum to at most 9800 over 784 cells, which a float holds exactly.
  // The order of addition therefore cannot matter, and the test isolates the final multiplication.
  for (size_t i = 0; i < input.size(); ++i) input[i] = float((i * 37) % 101) * 0.125f;
  for (PoolPath p : {PoolPath::GlobalAverage4, PoolPath::GlobalAverage8, PoolPath::ScalarAverage}) {
    PoolRig rig(s, input);
    ASSERT_TRUE(rig.layer->runPath(p));
    ASSERT_EQ(rig.out().h, 1);
    for (int ch = 0; ch < 8; ++ch) {
      float sum = 0.f;
      for (int i = 0; i < 784; ++i) sum += input[size_t(i) * 8 + ch];
      // 1/784 has no exact float value, so a path that divided the sum or used a double reciprocal
      // could miss this by a last bit.
      EXPECT_EQ(rig.output()[ch], sum * (1.f / 784.f)) << simd::poolPathName(p);
    }
  }
}

TEST(PoolingEdges, WindowsWithoutCellsAndNegativeInfinity) {
  // Kernel 1 with pad 1: the border outputs see only pad cells.
  const PoolShape maxShape{"MaxPool", 3, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1};
  const PoolShape avgShape{"AveragePool", 3, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<float> ninf(36, -INFINITY);
  for (PoolPath p : kMaxPaths) {
    PoolRig rig(maxShape, ninf);
    ASSERT_TRUE(rig.layer->runPath(p));
    // 3 cells plus 2 pads with a 1-wide kernel at stride 1 give 5 outputs; the outer ring lies
    // over padding and the inner 3x3 over the input.
    ASSERT_EQ(rig.out().h, 5);
    for (float v : rig.output()) ASSERT_EQ(v, -FLT_MAX) << simd::poolPathName(p);
  }
  const std::vector<float> twos(36, 2.f);
  for (PoolPath p : kAveragePaths) {
    PoolRig rig(avgShape, twos);
    ASSERT_TRUE(rig.layer->runPath(p));
    const std::vector<float> out = rig.output();
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool inside = y >= 1 && y <= 3 && x >= 1 && x <= 3;
        ASSERT_EQ(out[(y * 5 + x) * 4], inside ? 2.f : 0.f) << simd::poolPathName(p);
      }
  }
}

// For 104 channels the AVX table picks the 4-wide average and the SSE table the 8-wide one, so the
// result must not depend on which table is in use.
TEST(PoolingEdges, AverageFourAndEightAgreeOn104Channels) {
  const PoolShape s{"AveragePool", 28, 28, 104, 2, 2, 2, 2, 0, 0, 0, 0};
  const std::vector<float> input = randomFloats(28 * 28 * 104, 3);
  PoolRig a(s, input), b(s, input);
  ASSERT_TRUE(a.layer->average4());
  ASSERT_TRUE(b.layer->average8());
  EXPECT_TRUE(bitEqual(a.output(), b.output()));
  EXPECT_TRUE(bitEqual(a.output(), reference(s, input, 14, 14)));
}

TEST(PoolingGuards, BrokenLayersAreRefusedWithoutWriting) {
  const PoolShape s{"MaxPool", 8, 8, 8, 2, 2, 2, 2, 0, 0, 0, 0};
  const std::vector<float> input = randomFloats(512, 4);
  // Each entry damages a prepared layer in one way. An 8x8 input with a 2x2 window at stride 2
  // allows 4 columns, so an output width of 5 is too many; its 4 rows need input rows 0 to 7, so a
  // height of 6 is too few.
  struct Case {
    const char* what;
    void (*breakIt)(PoolRig&);
  } cases[] = {
      {"stride 0", [](PoolRig& r) { r.layer->strideH = 0; }},
      {"kernel 0", [](PoolRig& r) { r.layer->kernelW = 0; }},
      {"output channels differ", [](PoolRig& r) { r.out().c = 4; }},
      {"output wider than the window allows", [](PoolRig& r) { r.out().w = 5; }},
      {"input shorter than the output needs", [](PoolRig& r) { r.blobs["x"].h = 6; }},
      {"in place", [](PoolRig& r) { r.layer->outputs[0] = r.layer->inputs[0]; }},
      {"no input", [](PoolRig& r) { r.layer->inputs.clear(); }},
  };
  const PoolPath all[] = {PoolPath::ScalarAverage, PoolPath::ScalarMax,      PoolPath::Average4,
                          PoolPath::Average8,      PoolPath::Max4,           PoolPath::Max8,
                          PoolPath::GlobalAverage4, PoolPath::GlobalAverage8, PoolPath::Max3x3s2By4,
                          PoolPath::Max3x3s2By8};
  for (const auto& c : cases) {
    for (PoolPath p : all) {
      PoolRig rig(s, input);
      ASSERT_TRUE(rig.prepared);
      // Fetched before the damage, since some cases change the output tensor's own sizes. The 128
      // floats are the full 4x4x8 output, and the marker value shows any write made before the
      // refusal.
      float* out = rig.out().data(kLayoutNHWC);
      for (int i = 0; i < 128; ++i) out[i] = 11.f;
      c.breakIt(rig);
      EXPECT_FALSE(rig.layer->runPath(p)) << c.what << " " << simd::poolPathName(p);
      for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 11.f) << c.what;
    }
  }
}
