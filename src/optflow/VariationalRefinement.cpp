// Variational refinement: red-black buffers, derivative and point operators,
// the per-call preparation, and the refiner object.
#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "optflow/VariationalRefinementImpl.h"

namespace OptFlowDIS {

// ---------------------------------------------------------------------------
// Red-black buffers

bool RedBlackBuffer::create(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  // The longer colour of a row has ceil(W / 2) pixels. For W = 5, red has 3 in even rows and 2 in
  // odd rows, and black the reverse; for an even W all four lengths are equal.
  const int e = (width + 1) / 2;
  red.create(height + 2, e + 2);
  black.create(height + 2, e + 2);
  const int o = width % 2;
  red_len_even_row = e;
  red_len_odd_row = e - o;
  black_len_even_row = e - o;
  black_len_odd_row = e;
  return !red.empty() && !black.empty();
}

// The row lengths keep their old values, so empty() is the test for a usable buffer.
void RedBlackBuffer::release() {
  red.release();
  black.release();
}

namespace {

void copyRow(float* dst, const float* src, int n) {
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}

// The pixel above or below a red one is black, so each border row copies the other colour's
// nearest image row, which repeats the edge pixel in the same column. Whole rows are copied,
// padding included, so the side columns must be filled first.
void fillBorderRows(RedBlackBuffer& b, int H) {
  const int n = b.red.cols;
  copyRow(b.red.ptr(H + 1), b.black.ptr(H), n);
  copyRow(b.black.ptr(H + 1), b.red.ptr(H), n);
  copyRow(b.red.ptr(0), b.black.ptr(1), n);
  copyRow(b.black.ptr(0), b.red.ptr(1), n);
}

// even[k] = s[2k], odd[k] = s[2k + 1] for k < pairs.
void deinterleave(const float* s, float* even, float* odd, int pairs) {
  int k = 0;
  for (; k + 4 <= pairs; k += 4) {
    const __m128 a = _mm_loadu_ps(s + 2 * k), b = _mm_loadu_ps(s + 2 * k + 4);
    // Picks elements 0 and 2 of each register for even and, on the next line, 1 and 3 for odd.
    // Eight floats are consumed per step, all within the given pairs.
    _mm_storeu_ps(even + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(odd + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; k < pairs; ++k) {
    even[k] = s[2 * k];
    odd[k] = s[2 * k + 1];
  }
}

void interleave(const float* even, const float* odd, float* d, int pairs) {
  int k = 0;
  for (; k + 4 <= pairs; k += 4) {
    const __m128 a = _mm_loadu_ps(even + k), b = _mm_loadu_ps(odd + k);
    _mm_storeu_ps(d + 2 * k, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(d + 2 * k + 4, _mm_unpackhi_ps(a, b));
  }
  for (; k < pairs; ++k) {
    d[2 * k] = even[k];
    d[2 * k + 1] = odd[k];
  }
}

}  // namespace

// dst must already have been created for the size of src. For W = 5, the even row a b c d e gives
// red a a c e e and black a b d e e, with the first and last entries as padding.
void splitRedBlack(RedBlackBuffer& dst, const Mat& src) {
  const int W = src.cols, H = src.rows;
  const int e = (W + 1) / 2;
  const int pairs = W / 2;  // iterations of c = 0, 2, ... while c < W - 1
  for (int r = 0; r < H; ++r) {
    const float* s = src.rowData<float>(r);
    float* R = dst.red.ptr(r + 1);
    float* K = dst.black.ptr(r + 1);
    R[0] = s[0];
    K[0] = s[0];
    // Column 0 is red in even rows and black in odd rows, so the two destinations swap with the
    // row's parity.
    if ((r & 1) == 0)
      deinterleave(s, R + 1, K + 1, pairs);
    else
      deinterleave(s, K + 1, R + 1, pairs);
    // An odd width leaves one pixel outside the pairs. It is the last element of the longer
    // colour, while in the shorter colour the same slot is the right padding.
    if (W & 1) {
      R[pairs + 1] = s[W - 1];
      K[pairs + 1] = s[W - 1];
    }
    R[e + 1] = s[W - 1];
    K[e + 1] = s[W - 1];
  }
  // Must come after the row loop, since it copies finished first and last rows together with their
  // side padding.
  fillBorderRows(dst, H);
}

// Reads only image pixels and ignores the padding, so the borders need not be fresh. dst supplies
// the size and must already be allocated to match the buffers.
void mergeRedBlack(Mat& dst, const RedBlackBuffer& src) {
  const int W = dst.cols, H = dst.rows;
  const int pairs = W / 2;
  for (int r = 0; r < H; ++r) {
    float* d = dst.rowData<float>(r);
    const float* R = src.red.ptr(r + 1);
    const float* K = src.black.ptr(r + 1);
    if ((r & 1) == 0) {
      interleave(R + 1, K + 1, d, pairs);
      if (W & 1) d[W - 1] = R[pairs + 1];
    } else {
      interleave(K + 1, R + 1, d, pairs);
      if (W & 1) d[W - 1] = K[pairs + 1];
    }
  }
}

// Rebuilds the padding from the current edge pixels after the interior has changed. Unlike
// splitRedBlack, it sets only the side slots that stand next to an edge pixel of the other colour.
void refreshRedBlackBorders(RedBlackBuffer& b) {
  const int H = b.red.rows - 2;
  for (int r = 0; r < H; ++r) {
    float* R = b.red.ptr(r + 1);
    float* K = b.black.ptr(r + 1);
    if ((r & 1) == 0) {
      // Even rows start with a red pixel, so its missing left neighbour is a black slot. For W = 5
      // the row also ends in red, and K[3] = R[3] supplies the right neighbour.
      K[0] = R[1];
      if (b.black_len_even_row < b.red_len_even_row)
        K[b.black_len_even_row + 1] = R[b.red_len_even_row];
      else
        R[b.red_len_even_row + 1] = K[b.black_len_even_row];
    } else {
      R[0] = K[1];
      if (b.red_len_odd_row < b.black_len_odd_row)
        R[b.red_len_odd_row + 1] = K[b.black_len_odd_row];
      else
        K[b.black_len_odd_row + 1] = R[b.red_len_odd_row];
    }
  }
  fillBorderRows(b, H);
}

// ---------------------------------------------------------------------------
// Derivative and point operators

void gradientXAndSplit(const Mat& src, Mat& dst, RedBlackBuffer& dstRB) {
  // W must be at least 2, because the edge differences read s[1] and s[W - 2]; calcUV makes sure
  // of that. On a ramp rising by 1 per column the result is 2 inside and 1 at both edges. src and
  // dst must be different images.
  const int W = src.cols, H = src.rows;
  dst.create(H, W, kTypeF32);
  if (dst.empty()) return;
  for (int r = 0; r < H; ++r) {
    const float* s = src.rowData<float>(r);
    float* d = dst.rowData<float>(r);
    d[0] = s[1] - s[0];
    int c = 1;
    // The right-hand load reaches s[c + 4], so the bound W - 1 keeps it inside the row.
    for (; c + 4 <= W - 1; c += 4)
      _mm_storeu_ps(d + c, _mm_sub_ps(_mm_loadu_ps(s + c + 1), _mm_loadu_ps(s + c - 1)));
    for (; c < W - 1; ++c) d[c] = s[c + 1] - s[c - 1];
    d[W - 1] = s[W - 1] - s[W - 2];
  }
  splitRedBlack(dstRB, dst);
}

void gradientYAndSplit(const Mat& src, Mat& dst, RedBlackBuffer& dstRB) {
  const int W = src.cols, H = src.rows;
  dst.create(H, W, kTypeF32);
  if (dst.empty()) return;
  for (int r = 0; r < H; ++r) {
    // Chooses the row pair to subtract: 0 and 1 at the top, H - 2 and H - 1 at the bottom, r - 1
    // and r + 1 between. H must be at least 2.
    const float* a = src.rowData<float>(r == 0 ? 0 : (r == H - 1 ? H - 2 : r - 1));
    const float* b = src.rowData<float>(r == 0 ? 1 : (r == H - 1 ? H - 1 : r + 1));
    float* d = dst.rowData<float>(r);
    int c = 0;
    for (; c + 4 <= W; c += 4) _mm_storeu_ps(d + c, _mm_sub_ps(_mm_loadu_ps(b + c), _mm_loadu_ps(a + c)));
    for (; c < W; ++c) d[c] = b[c] - a[c];
  }
  splitRedBlack(dstRB, dst);
}

namespace {

// Copies exactly four bytes, so it needs no alignment and reads nothing past them, then widens
// with zeros to 32 bits before converting to float.
inline __m128 load4u8(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  const __m128i z = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z));
}

}  // namespace

void averageImages(const Mat& I0, const Mat& warped, Mat& dst) {
  const int W = I0.cols, H = I0.rows;
  dst.create(H, W, kTypeF32);
  if (dst.empty()) return;
  const __m128 half = _mm_set1_ps(0.5f);
  for (int r = 0; r < H; ++r) {
    const uint8_t* a = I0.rowData<uint8_t>(r);
    const float* b = warped.rowData<float>(r);
    float* d = dst.rowData<float>(r);
    int c = 0;
    for (; c + 4 <= W; c += 4)
      _mm_storeu_ps(d + c, _mm_mul_ps(_mm_add_ps(load4u8(a + c), _mm_loadu_ps(b + c)), half));
    for (; c < W; ++c) d[c] = (float(a[c]) + b[c]) * 0.5f;
  }
}

void differenceImages(const Mat& warped, const Mat& I0, Mat& dst) {
  const int W = I0.cols, H = I0.rows;
  dst.create(H, W, kTypeF32);
  if (dst.empty()) return;
  for (int r = 0; r < H; ++r) {
    const float* a = warped.rowData<float>(r);
    const uint8_t* b = I0.rowData<uint8_t>(r);
    float* d = dst.rowData<float>(r);
    int c = 0;
    for (; c + 4 <= W; c += 4) _mm_storeu_ps(d + c, _mm_sub_ps(_mm_loadu_ps(a + c), load4u8(b + c)));
    for (; c < W; ++c) d[c] = a[c] - float(b[c]);
  }
}

// The output has the size of src, and both maps must cover that size.
void warpBilinear(const Mat& src, const Mat& mapX, const Mat& mapY, Mat& dst) {
  const int W = src.cols, H = src.rows;
  dst.create(H, W, kTypeF32);
  if (dst.empty()) return;
  const float xMax = float(W - 1), yMax = float(H - 1);
  for (int r = 0; r < H; ++r) {
    const float* mx = mapX.rowData<float>(r);
    const float* my = mapY.rowData<float>(r);
    float* d = dst.rowData<float>(r);
    for (int c = 0; c < W; ++c) {
      float x = mx[c], y = my[c];
      if (!(x >= 0.0f)) x = 0.0f;  // also catches NaN
      if (x > xMax) x = xMax;
      if (!(y >= 0.0f)) y = 0.0f;
      if (y > yMax) y = yMax;
      // x and y are not negative here, so truncation equals rounding down. At x = W - 1 the right
      // neighbour falls back to x0 and fx is 0, so nothing outside the row is read.
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const int x1 = x0 + 1 < W ? x0 + 1 : x0;
      const int y1 = y0 + 1 < H ? y0 + 1 : y0;
      const float fx = x - float(x0), fy = y - float(y0);
      const float* s0 = src.rowData<float>(y0);
      const float* s1 = src.rowData<float>(y1);
      // Blends along x in both rows, then along y. With neighbours 10 and 14 and fx = 0.25, top is
      // 11.
      const float top = s0[x0] + (s0[x1] - s0[x0]) * fx;
      const float bot = s1[x0] + (s1[x1] - s1[x0]) * fx;
      d[c] = top + (bot - top) * fy;
    }
  }
}

// ---------------------------------------------------------------------------
// Refiner

std::shared_ptr<VariationalRefinement> VariationalRefinement::create() {
  return std::make_shared<VariationalRefinementImpl>();
}

// Sets only the tuning values; the images and buffers are created by prepareBuffers during a call.
VariationalRefinementImpl::VariationalRefinementImpl()
    : fixedPointIterations(5),
      sorIterations(5),
      omega(1.6f),
      alpha(20.0f),
      delta(5.0f),
      gamma(10.0f),
      zeta(0.1f),
      epsilon(0.001f) {}

VariationalRefinementImpl::~VariationalRefinementImpl() = default;

// Frees the working images and red-black buffers but keeps the tuning values, so the object can be
// used again and the next call allocates afresh.
void VariationalRefinementImpl::collectGarbage() {
  for (Mat* m : {static_cast<Mat*>(&Ix), static_cast<Mat*>(&Iy), static_cast<Mat*>(&Iz),
                 static_cast<Mat*>(&Ixx), static_cast<Mat*>(&Ixy), static_cast<Mat*>(&Iyy),
                 static_cast<Mat*>(&Ixz), static_cast<Mat*>(&Iyz), static_cast<Mat*>(&map_x),
                 static_cast<Mat*>(&map_y), static_cast<Mat*>(&I1f), static_cast<Mat*>(&warped),
                 static_cast<Mat*>(&averaged)})
    m->release();
  for (RedBlackBuffer* b : {&Ix_rb, &Iy_rb, &Iz_rb, &Ixx_rb, &Ixy_rb, &Iyy_rb, &Ixz_rb, &Iyz_rb,
                            &a11, &a12, &a22, &b1, &b2, &smooth_weight, &estimate_u,
                            &estimate_v, &delta_u, &delta_v, &flow_u_rb, &flow_v_rb})
    b->release();
}

// Stores pointers only, so the operands must outlive the run. At most kMaxOps entries are kept,
// and further ones are ignored; raise that constant before adding a fifth operation to a list.
void VariationalRefinementImpl::ParallelOp_ParBody::add(Op op, const Mat* a, const Mat* b,
                                                        Mat* out, RedBlackBuffer* rb) {
  if (count >= kMaxOps) return;
  ops[count] = op;
  in1[count] = a;
  in2[count] = b;
  outs[count] = out;
  rbs[count] = rb;
  ++count;
}

void VariationalRefinementImpl::ParallelOp_ParBody::operator()(int start, int end) const {
  // Operations run one after another on the calling thread. The inputs and output are dereferenced
  // for every entry, so only rb may be null, and only for operations that ignore it.
  for (int i = start; i < end && i < count; ++i) ops[i](*in1[i], *in2[i], *outs[i], rbs[i]);
}

namespace {

void opAverage(const Mat& I0, const Mat& warped, Mat& dst, RedBlackBuffer*) {
  averageImages(I0, warped, dst);
}
void opDifference(const Mat& warped, const Mat& I0, Mat& dst, RedBlackBuffer*) {
  differenceImages(warped, I0, dst);
}
// The second input exists only to match the Op signature, so callers pass the same image twice. rb
// must not be null here.
void opGradientX(const Mat& src, const Mat&, Mat& dst, RedBlackBuffer* rb) {
  gradientXAndSplit(src, dst, *rb);
}
void opGradientY(const Mat& src, const Mat&, Mat& dst, RedBlackBuffer* rb) {
  gradientYAndSplit(src, dst, *rb);
}

bool isGray8(const Mat& m) {
  return !m.empty() && m.dims == 2 && m.depth() == kDepthU8 && m.channels() == 1;
}
bool isFloatPlane(const Mat& m) {
  return !m.empty() && m.dims == 2 && m.depth() == kDepthF32 && m.channels() == 1;
}

}  // namespace

bool VariationalRefinementImpl::prepareBuffers(const Mat& I0, const Mat& I1, const Mat& flow_u,
                                               const Mat& flow_v) {
  const int W = I0.cols, H = I0.rows;
  bool ok = true;
  // The &= operator does not short-circuit, so every buffer is attempted and the combined result
  // is checked once afterwards.
  for (RedBlackBuffer* b : {&a11, &a12, &a22, &b1, &b2, &smooth_weight}) ok &= b->create(W, H);
  if (!ok) return false;
  // Clears the padding as well as the pixels, so no weight from an earlier call remains.
  smooth_weight.red.setTo(0.0f);
  smooth_weight.black.setTo(0.0f);
  for (RedBlackBuffer* b : {&estimate_u, &estimate_v, &delta_u, &delta_v, &flow_u_rb, &flow_v_rb})
    ok &= b->create(W, H);
  for (TypedMat<float>* m : {&Ix, &Iy, &Iz, &Ixx, &Ixy, &Iyy, &Ixz, &Iyz, &map_x, &map_y}) {
    m->create(H, W);
    ok &= !m->empty();
  }
  for (RedBlackBuffer* b : {&Ix_rb, &Iy_rb, &Iz_rb, &Ixx_rb, &Ixy_rb, &Iyy_rb, &Ixz_rb, &Iyz_rb})
    ok &= b->create(W, H);
  if (!ok) return false;

  I1.convertTo(I1f, kTypeF32, 1.0, 0.0);
  if (I1f.empty()) return false;

  for (int r = 0; r < H; ++r) {
    const float* u = flow_u.rowData<float>(r);
    const float* v = flow_v.rowData<float>(r);
    float* mx = map_x.ptr(r);
    float* my = map_y.ptr(r);
    // Each map entry is the pixel's own position plus its flow: column 10 with u = 1.5 samples I1
    // at x = 11.5.
    for (int c = 0; c < W; ++c) {
      mx[c] = float(c) + u[c];
      my[c] = float(r) + v[c];
    }
  }
  // I1 is warped once per call with the starting flow. The derivatives built from it therefore
  // stay fixed during all iterations in calcUV.
  warpBilinear(I1f, map_x, map_y, warped);
  averaged.create(H, W);
  if (warped.empty() || averaged.empty()) return false;

  // Both operations need the finished warped image, and their results feed the gradients below.
  ParallelOp_ParBody point;
  point.add(opAverage, &I0, &warped, &averaged, nullptr);
  point.add(opDifference, &warped, &I0, &Iz, nullptr);
  point(0, point.count);
  // The difference operation makes no red-black copy, so Iz is split here; the gradient operations
  // split their own results.
  splitRedBlack(Iz_rb, Iz);

  ParallelOp_ParBody first;
  first.add(opGradientX, &averaged, &averaged, &Ix, &Ix_rb);
  first.add(opGradientY, &averaged, &averaged, &Iy, &Iy_rb);
  first.add(opGradientX, &Iz, &Iz, &Ixz, &Ixz_rb);
  first.add(opGradientY, &Iz, &Iz, &Iyz, &Iyz_rb);
  first(0, first.count);

  // Second derivatives are gradients of Ix and Iy, so this list can run only after the first one
  // has finished. Ixy is the y derivative of Ix.
  ParallelOp_ParBody second;
  second.add(opGradientX, &Ix, &Ix, &Ixx, &Ixx_rb);
  second.add(opGradientY, &Ix, &Ix, &Ixy, &Ixy_rb);
  second.add(opGradientY, &Iy, &Iy, &Iyy, &Iyy_rb);
  second(0, second.count);
  return true;
}

// flow is both the starting estimate and the result. It is refined through separate u and v planes
// and written back only on success, so a false return leaves it as it was.
bool VariationalRefinementImpl::calc(const Mat& I0, const Mat& I1, Mat& flow) {
  if (flow.empty() || flow.dims != 2 || flow.depth() != kDepthF32 || flow.channels() != 2 ||
      flow.rows != I0.rows || flow.cols != I0.cols)
    return false;
  TypedMat<float> u, v;
  splitPlanes(flow, u, v);
  if (u.empty() || v.empty()) return false;
  if (!calcUV(I0, I1, u, v)) return false;
  mergePlanes(u, v, flow);
  return true;
}

bool VariationalRefinementImpl::calcUV(const Mat& I0, const Mat& I1, Mat& flow_u, Mat& flow_v) {
  if (!isGray8(I0) || !isGray8(I1) || !isFloatPlane(flow_u) || !isFloatPlane(flow_v))
    return false;
  const int W = I0.cols, H = I0.rows;
  // Two rows and two columns are the minimum for the one-sided differences at the image edges.
  if (W < 2 || H < 2 || I1.cols != W || I1.rows != H || flow_u.cols != W || flow_u.rows != H ||
      flow_v.cols != W || flow_v.rows != H)
    return false;
  if (!prepareBuffers(I0, I1, flow_u, flow_v)) return false;

  // Sets up the relation the loop keeps: the estimate equals the starting flow plus the increment.
  // With zero increments the estimate begins as a copy of the flow, padding included.
  splitRedBlack(flow_u_rb, flow_u);
  splitRedBlack(flow_v_rb, flow_v);
  flow_u_rb.red.copyTo(estimate_u.red);
  flow_u_rb.black.copyTo(estimate_u.black);
  flow_v_rb.red.copyTo(estimate_v.red);
  flow_v_rb.black.copyTo(estimate_v.black);
  delta_u.red.setTo(0.0f);
  delta_u.black.setTo(0.0f);
  delta_v.red.setTo(0.0f);
  delta_v.black.setTo(0.0f);

  // Each round runs the data term, the smoothness term and the solver in that order, then updates
  // the estimate. The increments are not reset between rounds, so each solve continues from the
  // last. With a count of zero or less, the flow comes back with its values unchanged.
  for (int it = 0; it < fixedPointIterations; ++it) {
    ComputeDataTerm_ParBody(*this, 1, H, delta_u, delta_v, true)(0, 1);
    ComputeDataTerm_ParBody(*this, 1, H, delta_u, delta_v, false)(0, 1);
    ComputeSmoothnessTermHorPass_ParBody(*this, 1, H, flow_u_rb, flow_v_rb, estimate_u,
                                         estimate_v, true)(0, 1);
    ComputeSmoothnessTermHorPass_ParBody(*this, 1, H, flow_u_rb, flow_v_rb, estimate_u,
                                         estimate_v, false)(0, 1);
    // H rows have H - 1 gaps between them, hence the smaller height passed to the vertical pass.
    ComputeSmoothnessTermVertPass_ParBody(*this, 1, H - 1, flow_u_rb, flow_v_rb, true)(0, 1);
    ComputeSmoothnessTermVertPass_ParBody(*this, 1, H - 1, flow_u_rb, flow_v_rb, false)(0, 1);
    // All four direct neighbours of a red pixel are black and the reverse, so one sweep is made of
    // a red pass followed by a black pass.
    for (int s = 0; s < sorIterations; ++s) {
      RedBlackSOR_ParBody(*this, 1, H, delta_u, delta_v, true)(0, 1);
      RedBlackSOR_ParBody(*this, 1, H, delta_u, delta_v, false)(0, 1);
    }
    for (int colour = 0; colour < 2; ++colour) {
      // Treats each buffer as one flat array, padding included. This relies on contiguous rows and
      // on all six buffers having the same size, which prepareBuffers gives them.
      const size_t n = colour == 0 ? estimate_u.red.total() : estimate_u.black.total();
      float* eu = colour == 0 ? estimate_u.red.ptr() : estimate_u.black.ptr();
      float* ev = colour == 0 ? estimate_v.red.ptr() : estimate_v.black.ptr();
      const float* fu = colour == 0 ? flow_u_rb.red.ptr() : flow_u_rb.black.ptr();
      const float* fv = colour == 0 ? flow_v_rb.red.ptr() : flow_v_rb.black.ptr();
      const float* du = colour == 0 ? delta_u.red.ptr() : delta_u.black.ptr();
      const float* dv = colour == 0 ? delta_v.red.ptr() : delta_v.black.ptr();
      size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        // Always adds to the starting flow and not to the previous estimate, because the
        // increments are totals; accumulating would count earlier rounds twice.
        _mm_storeu_ps(eu + i, _mm_add_ps(_mm_loadu_ps(fu + i), _mm_loadu_ps(du + i)));
        _mm_storeu_ps(ev + i, _mm_add_ps(_mm_loadu_ps(fv + i), _mm_loadu_ps(dv + i)));
      }
      for (; i < n; ++i) {
        eu[i] = fu[i] + du[i];
        ev[i] = fv[i] + dv[i];
      }
    }
    // The padding now holds sums of padding values, so it is rewritten from the new edge pixels
    // before the next round's horizontal pass receives the estimates.
    refreshRedBlackBorders(estimate_u);
    refreshRedBlackBorders(estimate_v);
  }

  // The caller's planes are written only here, after every check has passed.
  mergeRedBlack(flow_u, estimate_u);
  mergeRedBlack(flow_v, estimate_v);
  return true;
}

}  // namespace OptFlowDIS
