// The I420 alpha blend: the formula, both row forms over every input and
// every short width, and the plane and frame blends with odd sizes.
#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/CpuInfo.h"
#include "modules/segment/AlphaBlend.h"
#include "segment_test_util.h"

namespace {

using namespace VelqoRTC::VideoSegmentationModule;

// The reference value for one blended sample, worked out apart from the code under test. Adding
// 255 before the shift makes both ends exact: with alpha 255 the sum is 255 * (f + 1), and
// shifting it right by 8 gives back f for each f from 0 to 255. The largest sum is 255 * 256 =
// 65280, so it still fits an unsigned 16-bit lane.
int Formula(int f, int b, int a) { return (f * a + b * (255 - a) + 255) >> 8; }

// Worked value: 200 * 128 + 100 * 127 + 255 = 38555, and 38555 >> 8 = 150. The loops check that
// alpha 255 and alpha 0 return one input unchanged, whatever the other input holds; the step of 15
// covers both 0 and 255.
TEST(AlphaBlendFormula, WorkedValuesAndEnds) {
  EXPECT_EQ(AlphaBlendPixel(200, 100, 128), 150);
  for (int v = 0; v < 256; ++v) {
    for (int o = 0; o < 256; o += 15) {
      ASSERT_EQ(AlphaBlendPixel(v, o, 255), v) << "alpha 255 keeps the foreground";
      ASSERT_EQ(AlphaBlendPixel(o, v, 0), v) << "alpha 0 gives the background";
    }
  }
}

// One implementation of the three row functions, used as the test parameter. `full` takes one
// alpha byte per sample, `half` takes two and uses the odd one, and `pair` blends two rows (U and
// V) with the same half-width alpha.
struct RowForm {
  const char* name;
  AlphaBlendRowFn full;
  AlphaBlendRowFn half;
  AlphaBlendPairRowFn pair;
  int needs;  // 0 nothing, 1 SSSE3, 2 AVX2
};

// Test listings name the row functions, not their addresses.
void PrintTo(const RowForm& form, std::ostream* os) {
  // Indexed by `needs`, so a new requirement level must add its text here as well.
  static const char* const kNeeds[] = {"no feature", "SSSE3", "AVX2"};
  *os << form.name << " rows, needs " << kNeeds[form.needs];
}

// The order matters: HiddenFeaturesSelectTheNarrowerRows uses 0, 1 and 2 as indices for C, SSSE3
// and AVX2. The dispatching functions come last and need nothing, since they run on any processor.
const RowForm kForms[] = {
    {"C", AlphaBlendRow_C, AlphaBlendRowHalfAlpha_C, AlphaBlendRowPairHalfAlpha_C, 0},
    {"SSSE3", AlphaBlendRow_SSSE3, AlphaBlendRowHalfAlpha_SSSE3, AlphaBlendRowPairHalfAlpha_SSSE3, 1},
    {"AVX2", AlphaBlendRow_AVX2, AlphaBlendRowHalfAlpha_AVX2, AlphaBlendRowPairHalfAlpha_AVX2, 2},
    {"dispatch", AlphaBlendRow, AlphaBlendRowHalfAlpha, AlphaBlendRowPairHalfAlpha, 0},
};

// Runs each TEST_P below once per entry of kForms.
class AlphaBlendRows : public ::testing::TestWithParam<RowForm> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a row function is not called on a
  // processor that lacks its instructions.
  void SetUp() override {
    // `>= 1` makes the AVX2 form ask for SSSE3 too, because its rows finish with the SSSE3 ones.
    if (GetParam().needs >= 1 && !cpuHasSsse3()) GTEST_SKIP() << "no SSSE3";
    if (GetParam().needs == 2 && !cpuHasAvx2()) GTEST_SKIP() << "no AVX2";
  }
};

// Every (foreground, background, alpha): a row of the 256 foreground values
// per (background, alpha) pair, through both rows, against the formula.
TEST_P(AlphaBlendRows, AllInputsMatchFormula) {
  const RowForm& form = GetParam();
  // `half_alpha` has two bytes per output sample, hence 512 for a row of 256.
  std::vector<uint8_t> fg(256), bg(256), alpha(256), half_alpha(512), out(256), out_half(256);
  std::vector<uint8_t> fg_v(256), out_u(256), out_v(256);
  // The V foreground runs backwards, so foreground value f sits at index 255 - f. Swapped U and V
  // outputs would therefore show up, which identical rows would hide.
  for (int i = 0; i < 256; ++i) fg_v[i] = static_cast<uint8_t>(255 - i);
  for (int i = 0; i < 256; ++i) fg[i] = static_cast<uint8_t>(i);
  for (int a = 0; a < 256; ++a) {
    std::memset(alpha.data(), a, alpha.size());
    for (int i = 0; i < 256; ++i) {
      // 255 - a differs from a for every a, because 255 is odd. A row that read the even byte, or
      // averaged the two, would blend with a wrong alpha.
      half_alpha[2 * i] = static_cast<uint8_t>(255 - a);  // even bytes must not be read
      half_alpha[2 * i + 1] = static_cast<uint8_t>(a);
    }
    for (int b = 0; b < 256; ++b) {
      std::memset(bg.data(), b, bg.size());
      form.full(fg.data(), bg.data(), alpha.data(), out.data(), 256);
      form.half(fg.data(), bg.data(), half_alpha.data(), out_half.data(), 256);
      form.pair(fg.data(), bg.data(), out_u.data(), fg_v.data(), bg.data(), out_v.data(),
                half_alpha.data(), 256);
      // All 256 * 256 * 256 input triples pass through here. Plain comparisons are used, and FAIL
      // returns from the test at the first mismatch, so one wrong formula does not print millions
      // of lines.
      for (int f = 0; f < 256; ++f) {
        if (out_u[f] != Formula(f, b, a) || out_v[255 - f] != Formula(f, b, a)) {
          FAIL() << form.name << " pair f=" << f << " b=" << b << " a=" << a;
        }
        if (out[f] != Formula(f, b, a) || out_half[f] != Formula(f, b, a)) {
          FAIL() << form.name << " f=" << f << " b=" << b << " a=" << a << ": " << int(out[f])
                 << " / " << int(out_half[f]) << ", want " << Formula(f, b, a);
        }
      }
    }
  }
}

// Widths 1 to 70: vector steps and tails, nothing written outside the row;
// the inputs are exactly sized heap blocks, so a read past them shows under
// the address sanitizer.
TEST_P(AlphaBlendRows, ShortWidthsStayInsideTheRow) {
  const RowForm& form = GetParam();
  // Guard bytes on each side of the output row; the row itself starts at `out.data() + kCanary`.
  constexpr int kCanary = 8;
  uint32_t seed = 12345;
  // 70 passes two 32-byte steps with 6 samples to spare, so lengths below, at and just above
  // multiples of 16 and 32 are all met.
  for (int n = 1; n <= 70; ++n) {
    std::vector<uint8_t> fg(n), bg(n), alpha(n), half_alpha(2 * n), fg_v(n), bg_v(n);
    for (auto* v : {&fg, &bg, &alpha, &half_alpha, &fg_v, &bg_v})
      for (auto& x : *v) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
    // Pass 0 is the full row, pass 1 the half-alpha row, pass 2 the pair row. The buffers are made
    // anew each pass, so the guard bytes and the row start as 0x5A again.
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<uint8_t> out(n + 2 * kCanary, 0x5A), out_v(n + 2 * kCanary, 0x5A);
      if (pass == 0) {
        form.full(fg.data(), bg.data(), alpha.data(), out.data() + kCanary, n);
      } else if (pass == 1) {
        form.half(fg.data(), bg.data(), half_alpha.data(), out.data() + kCanary, n);
      } else {
        // The U result goes to `out`, so the checks after this branch cover it as they do for the
        // other passes; the V result needs its own checks here.
        form.pair(fg.data(), bg.data(), out.data() + kCanary, fg_v.data(), bg_v.data(),
                  out_v.data() + kCanary, half_alpha.data(), n);
        for (int i = 0; i < kCanary; ++i) {
          ASSERT_EQ(out_v[i], 0x5A) << form.name << " n=" << n << " V before the row";
          ASSERT_EQ(out_v[kCanary + n + i], 0x5A) << form.name << " n=" << n << " V past the row";
        }
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(out_v[kCanary + i], Formula(fg_v[i], bg_v[i], half_alpha[2 * i + 1]))
              << form.name << " pair V n=" << n << " i=" << i;
        }
      }
      for (int i = 0; i < kCanary; ++i) {
        ASSERT_EQ(out[i], 0x5A) << form.name << " n=" << n << " wrote before the row";
        ASSERT_EQ(out[kCanary + n + i], 0x5A) << form.name << " n=" << n << " wrote past the row";
      }
      for (int i = 0; i < n; ++i) {
        // Passes 1 and 2 take the alpha from the odd byte of each pair: sample 3 uses
        // half_alpha[7].
        const int a = pass == 0 ? alpha[i] : half_alpha[2 * i + 1];
        ASSERT_EQ(out[kCanary + i], Formula(fg[i], bg[i], a))
            << form.name << " pass " << pass << " n=" << n << " i=" << i;
      }
    }
  }
}

// The destination may be the foreground row itself, which is how the frame tests call the blend. A
// row that stored a result before loading all the foreground it still needs would fail here.
TEST_P(AlphaBlendRows, InPlaceOverTheForeground) {
  const RowForm& form = GetParam();
  uint32_t seed = 99;
  // 53 is no multiple of 8, 16 or 32, so a vector row also has to handle a tail in place.
  const int n = 53;
  // 2 * n bytes serve both calls: the full row uses the first n, the half row the odd ones among
  // all 2 * n.
  std::vector<uint8_t> fg(n), bg(n), alpha(2 * n);
  for (auto* v : {&fg, &bg, &alpha})
    for (auto& x : *v) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
  std::vector<uint8_t> inplace = fg;
  form.full(inplace.data(), bg.data(), alpha.data(), inplace.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(inplace[i], Formula(fg[i], bg[i], alpha[i]));
  // The first blend overwrote the row, so the foreground is put back before the second.
  inplace = fg;
  form.half(inplace.data(), bg.data(), alpha.data(), inplace.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(inplace[i], Formula(fg[i], bg[i], alpha[2 * i + 1]));
}

// The form's name becomes the last part of the test name, so it may hold only letters, digits and
// underscores and must differ from the others.
INSTANTIATE_TEST_SUITE_P(Forms, AlphaBlendRows, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<RowForm>& info) { return info.param.name; });

// The expected pointers follow the same feature queries as the skips in SetUp. Argument 0 asks for
// the full-alpha row and 1 for the half-alpha row.
TEST(AlphaBlendRows, SelectorReturnsTheWidestRows) {
  const AlphaBlendRowFn full = cpuHasAvx2() && cpuHasSsse3() ? AlphaBlendRow_AVX2
                               : cpuHasSsse3()               ? AlphaBlendRow_SSSE3
                                                             : AlphaBlendRow_C;
  const AlphaBlendRowFn half = cpuHasAvx2() && cpuHasSsse3() ? AlphaBlendRowHalfAlpha_AVX2
                               : cpuHasSsse3()               ? AlphaBlendRowHalfAlpha_SSSE3
                                                             : AlphaBlendRowHalfAlpha_C;
  EXPECT_EQ(SelectAlphaBlendRow(0), full);
  EXPECT_EQ(SelectAlphaBlendRow(1), half);
}

// Features hidden from the processor record for one scope.
class HiddenFeatures {
 public:
  // The mask outlives this call and is seen by later feature queries. The destructor sets it to 0,
  // not to its earlier value, so two of these scopes must not overlap.
  explicit HiddenFeatures(uint32_t mask) { setCpuFeaturesHiddenForTesting(mask); }
  ~HiddenFeatures() { setCpuFeaturesHiddenForTesting(0); }
};

// Hiding features from the record narrows the rows chosen afterwards: AVX2
// needs AVX, the AVX2 rows finish with the SSSE3 rows, and without SSSE3
// only the plain rows are left. Every route blends a frame to the same
// bytes.
TEST(AlphaBlendRows, HiddenFeaturesSelectTheNarrowerRows) {
  struct Case {
    const char* hidden_name;
    uint32_t hidden;
    int widest;  // the widest form left: index into kForms (0 C, 1 SSSE3, 2 AVX2)
  };
  const Case cases[] = {
      {"nothing", 0, 2},
      {"AVX2", kCpuFeatureAvx2, 1},
      {"AVX", kCpuFeatureAvx, 1},
      {"SSSE3", kCpuFeatureSsse3, 0},
      {"SSSE3 and AVX2", kCpuFeatureSsse3 | kCpuFeatureAvx2, 0},
      {"FMA and F16C", kCpuFeatureFma | kCpuFeatureF16c, 2},
  };
  // Read before any feature is hidden, so it tells what the processor really has. It caps the
  // table below: with SSSE3 but no AVX2 it is 1, and the row "nothing" expects min(2, 1) = 1, the
  // SSSE3 form.
  const int have = !cpuHasSsse3() ? 0 : cpuHasAvx2() ? 2 : 1;
  // 161 x 23: the luma plane as one long row, chroma rows of 80 pairs (two
  // AVX2 steps and an SSSE3 step) and an odd last column and row.
  const int w = 161, h = 23;
  uint32_t seed = 4242;
  vqtest::Frame fg(w, h), bg(w, h);
  for (auto* f : {&fg, &bg}) {
    for (auto& x : f->y) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
    for (auto& x : f->u) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
    for (auto& x : f->v) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
  }
  std::vector<uint8_t> alpha(static_cast<size_t>(w) * h);
  for (auto& a : alpha) a = static_cast<uint8_t>(vqtest::NextRandom(seed));
  // Blends in place into a copy of `fg`, so each call starts from the same pixels. The check is an
  // EXPECT because an ASSERT returns without a value, which a lambda returning a frame cannot do.
  auto blend = [&] {
    vqtest::Frame out = fg;
    auto d = out.Desc();
    auto b = bg.Desc();
    EXPECT_EQ(AlphaBlendI420(d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, b.y, b.stride_y, b.u,
                             b.stride_u, b.v, b.stride_v, alpha.data(), w, d.y, d.stride_y, d.u,
                             d.stride_u, d.v, d.stride_v, w, h),
              0);
    return out;
  };
  vqtest::Frame plain(w, h);
  {
    // Hiding SSSE3 alone is enough to leave the C rows. The block ends before the loop, so this
    // mask is cleared before the first case sets its own.
    HiddenFeatures only_c(kCpuFeatureSsse3);
    plain = blend();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hidden_name) + " hidden");
    HiddenFeatures guard(c.hidden);
    // The row pointers show which form was chosen; the blend after them shows that the choice does
    // not change a byte.
    const RowForm& want = kForms[std::min(c.widest, have)];
    EXPECT_EQ(SelectAlphaBlendRow(0), want.full) << "want the " << want.name << " rows";
    EXPECT_EQ(SelectAlphaBlendRow(1), want.half) << "want the " << want.name << " rows";
    const vqtest::Frame out = blend();
    EXPECT_EQ(out.y, plain.y);
    EXPECT_EQ(out.u, plain.u);
    EXPECT_EQ(out.v, plain.v);
  }
}

// The frame blend over a table of sizes and stride paddings, against a
// per-sample reference; the stride padding keeps its canary.
struct FrameCase {
  // The three paddings are extra bytes per row beyond the width, so strides of foreground,
  // background and matte can differ.
  int w, h, pad_fg, pad_bg, pad_alpha;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.w << "x" << c.h << " padded " << c.pad_fg << "," << c.pad_bg << "," << c.pad_alpha;
}

class AlphaBlendFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(AlphaBlendFrame, MatchesReferenceIncludingLastChromaRowAndColumn) {
  const FrameCase c = GetParam();
  // The seed depends on the size, so the cases do not share their pixels: 5 x 3 gives 7 + 655 + 3
  // = 665.
  uint32_t seed = 7u + c.w * 131u + c.h;
  vqtest::Frame fg(c.w, c.h, c.pad_fg), bg(c.w, c.h, c.pad_bg);
  for (auto* f : {&fg, &bg}) {
    for (int r = 0; r < c.h; ++r)
      for (int x = 0; x < c.w; ++x) f->Y(x, r) = static_cast<uint8_t>(vqtest::NextRandom(seed));
    for (int r = 0; r < f->ch(); ++r)
      for (int x = 0; x < f->cw(); ++x) {
        f->U(x, r) = static_cast<uint8_t>(vqtest::NextRandom(seed));
        f->V(x, r) = static_cast<uint8_t>(vqtest::NextRandom(seed));
      }
  }
  const int as = c.w + c.pad_alpha;
  std::vector<uint8_t> alpha(static_cast<size_t>(as) * c.h);
  for (auto& a : alpha) a = static_cast<uint8_t>(vqtest::NextRandom(seed));
  // The blend writes over `fg`, so the expected values must come from a copy taken before it.
  const vqtest::Frame before = fg;
  const vqtest::Frame bg_before = bg;
  auto d = fg.Desc();
  auto b = bg.Desc();
  ASSERT_EQ(AlphaBlendI420(d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, b.y, b.stride_y, b.u,
                           b.stride_u, b.v, b.stride_v, alpha.data(), as, d.y, d.stride_y, d.u,
                           d.stride_u, d.v, d.stride_v, c.w, c.h),
            0);
  vqtest::Frame f0 = before;
  for (int r = 0; r < c.h; ++r) {
    for (int x = 0; x < c.w; ++x) {
      ASSERT_EQ(fg.Y(x, r), Formula(f0.Y(x, r), bg.Y(x, r), alpha[r * as + x])) << x << "," << r;
    }
    // The fill above wrote only the visible samples, so the padding still holds the canary unless
    // the blend touched it.
    for (int x = c.w; x < fg.stride_y; ++x) ASSERT_EQ(fg.Y(x, r), 0xA5) << "padding written";
  }
  for (int r = 0; r < fg.ch(); ++r) {
    for (int x = 0; x < fg.cw(); ++x) {
      // Chroma column x takes matte column 2x + 1, or the last column when that lies outside. For
      // width 5, x = 0, 1, 2 use columns 1, 3 and 4; for width 1 the single sample uses column 0.
      const int ax = 2 * x + 1 < c.w ? 2 * x + 1 : c.w - 1;
      // Row 2r needs no limit, as it stays inside the matte for odd heights too: with height 3 the
      // chroma rows 0 and 1 use matte rows 0 and 2.
      const int a = alpha[2 * r * as + ax];
      ASSERT_EQ(fg.U(x, r), Formula(f0.U(x, r), bg.U(x, r), a)) << "U " << x << "," << r;
      ASSERT_EQ(fg.V(x, r), Formula(f0.V(x, r), bg.V(x, r), a)) << "V " << x << "," << r;
    }
    for (int x = fg.cw(); x < fg.stride_c; ++x) ASSERT_EQ(fg.U(x, r), 0xA5) << "padding written";
  }
  EXPECT_EQ(bg.y, bg_before.y);
  EXPECT_EQ(bg.u, bg_before.u);
}

// Unpadded sizes allow the planes to be blended as one long row, padded ones need a row at a time.
// The 70 x 1 and 1 x 70 frames have a chroma plane of a single row or column.
INSTANTIATE_TEST_SUITE_P(Sizes, AlphaBlendFrame,
                         ::testing::Values(FrameCase{5, 3, 0, 0, 0}, FrameCase{1, 1, 0, 0, 0},
                                           FrameCase{2, 2, 3, 1, 5}, FrameCase{17, 9, 0, 0, 0},
                                           FrameCase{33, 31, 7, 0, 2}, FrameCase{64, 48, 0, 0, 0},
                                           FrameCase{641, 481, 15, 0, 0},
                                           FrameCase{70, 1, 0, 0, 0}, FrameCase{1, 70, 0, 0, 0}));

// Averaging neighbouring matte columns would give alpha 127 and a U of (20 * 127 + 210 * 128 +
// 255) >> 8 = 115 instead of 20.
TEST(AlphaBlendFrame, OddMatteColumnsDecideChroma) {
  // Odd columns 255, even 0: chroma comes entirely from the foreground.
  const int w = 32, h = 8;
  vqtest::Frame fg(w, h), bg(w, h), dst(w, h);
  fg.Fill(10, 20, 30);
  bg.Fill(200, 210, 220);
  std::vector<uint8_t> alpha(w * h);
  for (int i = 0; i < w * h; ++i) alpha[i] = (i % w) % 2 ? 255 : 0;
  auto f = fg.Desc(), b = bg.Desc(), d = dst.Desc();
  ASSERT_EQ(AlphaBlendI420(f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, b.y, b.stride_y, b.u,
                           b.stride_u, b.v, b.stride_v, alpha.data(), w, d.y, d.stride_y, d.u,
                           d.stride_u, d.v, d.stride_v, w, h),
            0);
  for (int r = 0; r < dst.ch(); ++r)
    for (int x = 0; x < dst.cw(); ++x) {
      ASSERT_EQ(dst.U(x, r), 20);
      ASSERT_EQ(dst.V(x, r), 30);
    }
  for (int x = 0; x < w; ++x) EXPECT_EQ(dst.Y(x, 0), x % 2 ? 10 : 200);
}

TEST(AlphaBlendFrame, ChromaPlaneTakesOddColumnOfEvenRow) {
  // Sample (1, 1) blends with the matte at row 2, column 3 and nothing else.
  const int cw = 3, ch = 3, as = 6;
  // The matte has five rows because chroma row 2 uses matte row 4, and six columns because chroma
  // column 2 uses column 5.
  std::vector<uint8_t> fg(cw * ch, 200), bg(cw * ch, 100), alpha(as * 5, 0), dst(cw * ch, 0);
  alpha[2 * as + 3] = 128;
  ASSERT_EQ(AlphaBlendChromaPlane(fg.data(), cw, bg.data(), cw, alpha.data(), as, dst.data(), cw,
                                  cw, ch),
            0);
  // Index 1 * 3 + 1 = 4 is the one sample with alpha 128, giving 150 as in the worked value; the
  // rest have alpha 0 and keep the background's 100.
  for (int i = 0; i < cw * ch; ++i) EXPECT_EQ(dst[i], i == 1 * cw + 1 ? 150 : 100) << i;
}

TEST(AlphaBlendFrame, RefusesNullPlanesAndEmptySizes) {
  const int w = 4, h = 4;
  vqtest::Frame fg(w, h), bg(w, h), dst(w, h);
  std::vector<uint8_t> alpha(w * h, 128);
  const vqtest::Frame untouched = dst;
  auto f = fg.Desc(), b = bg.Desc(), d = dst.Desc();
  // Round -1 passes valid pointers with width 0; rounds 0 to 9 null one plane each. Every refusal
  // must return -1 and leave the destination as it was, which is checked once at the end.
  for (int nulled = -1; nulled < 10; ++nulled) {
    // Inputs and outputs share one array of const pointers so that one index can null any of them;
    // the casts below only undo that for the destinations.
    const uint8_t* p[10] = {f.y, f.u, f.v, b.y, b.u, b.v, alpha.data(), d.y, d.u, d.v};
    int width = w, height = h;
    if (nulled >= 0) {
      p[nulled] = nullptr;
    } else {
      width = 0;  // the size case
    }
    EXPECT_EQ(AlphaBlendI420(p[0], w, p[1], 2, p[2], 2, p[3], w, p[4], 2, p[5], 2, p[6], w,
                             const_cast<uint8_t*>(p[7]), w, const_cast<uint8_t*>(p[8]), 2,
                             const_cast<uint8_t*>(p[9]), 2, width, height),
              -1)
        << "null pointer " << nulled;
  }
  EXPECT_EQ(AlphaBlendI420(f.y, w, f.u, 2, f.v, 2, b.y, w, b.u, 2, b.v, 2, alpha.data(), w, d.y, w,
                           d.u, 2, d.v, 2, w, -3),
            -1);
  EXPECT_EQ(AlphaBlendChromaPlane(f.u, 2, b.u, 2, alpha.data(), w, d.u, 2, 0, 2), -1);
  EXPECT_EQ(AlphaBlendChromaPlane(f.u, 2, nullptr, 2, alpha.data(), w, d.u, 2, 2, 2), -1);
  EXPECT_EQ(AlphaBlendPlane(f.y, w, b.y, w, alpha.data(), w, d.y, w, 4, 0), -1);
  EXPECT_EQ(dst.y, untouched.y);
  EXPECT_EQ(dst.u, untouched.u);
  EXPECT_EQ(dst.v, untouched.v);
}

TEST(AlphaBlendFrame, PlaneAgreesWithLibyuvBlendPlane) {
  // libyuv's plane blend uses the same formula; it serves as an oracle for
  // the row-by-row and single-row paths.
  uint32_t seed = 4242;
  // Padding 0 makes the planes contiguous, 77 * 13 = 1001 samples; padding 9 gives a stride of 86.
  // Both outputs start at 0 and are compared whole, so padding written by one side would show as
  // well.
  for (int stride_pad : {0, 9}) {
    const int w = 77, h = 13, s = w + stride_pad;
    std::vector<uint8_t> fg(s * h), bg(s * h), alpha(s * h), ours(s * h, 0), theirs(s * h, 0);
    for (auto* v : {&fg, &bg, &alpha})
      for (auto& x : *v) x = static_cast<uint8_t>(vqtest::NextRandom(seed));
    ASSERT_EQ(AlphaBlendPlane(fg.data(), s, bg.data(), s, alpha.data(), s, ours.data(), s, w, h), 0);
    ASSERT_EQ(libyuv::BlendPlane(fg.data(), s, bg.data(), s, alpha.data(), s, theirs.data(), s, w, h),
              0);
    EXPECT_EQ(ours, theirs) << "stride padding " << stride_pad;
  }
}

}  // namespace
