// Solver of the variational refinement: data term, smoothness terms and the
// red-black SOR sweeps over the checkerboard buffers. Every pass updates one
// colour from the other, so four elements are processed per step with the
// same arithmetic as the scalar tail.
#include <emmintrin.h>

#include <cmath>

#include "optflow/VariationalRefinementImpl.h"

namespace OptFlowDIS {

namespace {

// Four-lane and one-lane arithmetic written once: the kernels below are
// templates over these, so the vector body and the scalar tail evaluate the
// same expressions in the same order.
struct V4 {
  __m128 v;
};
inline V4 operator+(V4 a, V4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline V4 operator-(V4 a, V4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline V4 operator*(V4 a, V4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline V4 operator/(V4 a, V4 b) { return {_mm_div_ps(a.v, b.v)}; }
// Flips the sign bit as scalar negation does, so zero becomes -0.0f; subtracting from zero would
// give +0.0f and differ from the tail.
inline V4 operator-(V4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
inline V4 vsqrt(V4 a) { return {_mm_sqrt_ps(a.v)}; }
inline float vsqrt(float a) { return std::sqrt(a); }

template <typename V> struct Lanes;
template <> struct Lanes<V4> {
  static constexpr int n = 4;
  // Row pointers start zero, one or two elements into a buffer row, so 16-byte alignment cannot be
  // relied on.
  static V4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static void store(float* p, V4 a) { _mm_storeu_ps(p, a.v); }
  static V4 splat(float x) { return {_mm_set1_ps(x)}; }
};
template <> struct Lanes<float> {
  static constexpr int n = 1;
  static float load(const float* p) { return *p; }
  static void store(float* p, float a) { *p = a; }
  static float splat(float x) { return x; }
};

// Row pointers of one colour (C) and the other (O) of a buffer.
struct Colours {
  // C and O hand out writable pointers although this is const; the horizontal pass stores the
  // smoothness weights that way.
  const RedBlackBuffer* b;
  bool red;
  float* C(int row) const { return red ? b->red.ptr(row) : b->black.ptr(row); }
  float* O(int row) const { return red ? b->black.ptr(row) : b->red.ptr(row); }
};

// Elements of one colour in image row r, border excluded. At width 5 red has columns 0, 2, 4 in
// even rows and 1, 3 in odd rows, so 3 and 2; black has the opposite counts.
inline int passLength(const RedBlackBuffer& b, bool red, int r) {
  const bool even = (r & 1) == 0;
  if (red) return even ? b.red_len_even_row : b.red_len_odd_row;
  return even ? b.black_len_even_row : b.black_len_odd_row;
}

// Offset of the right neighbour in the other colour: 0 for red in even rows
// and black in odd rows, 1 otherwise.
inline int neighbourShift(bool red, int r) {
  const bool even = (r & 1) == 0;
  // Red element j of row 0 is column 2j and its right neighbour is black element j. In row 1 they
  // are columns 2j + 1 and 2j + 2, the latter black element j + 1.
  return (red == even) ? 0 : 1;
}

inline void stripeRows(int start, int end, int nstripes, int rows, int* r0, int* r1) {
  // Rounding up makes the stripes cover every row, and the clamp shortens or empties the last
  // ones: 10 rows in 4 stripes give 3, 3, 3 and 1 rows.
  const int stripe = nstripes > 0 ? (rows + nstripes - 1) / nstripes : rows;
  const int a = start * stripe, b = end * stripe;
  *r0 = a < rows ? a : rows;
  *r1 = b < rows ? b : rows;
}

// ---------------------------------------------------------------------------

struct DataTermRow {
  const float *Ix, *Iy, *Iz, *Ixx, *Ixy, *Iyy, *Ixz, *Iyz, *du, *dv;
  float *a11, *a12, *a22, *b1, *b2;
  float z2, e2, d2, g2;

  // Overwrites the five coefficients, so it has to run before the smoothness passes, which add to
  // a11, a22, b1 and b2.
  template <typename V> void run(int j) const {
    using L = Lanes<V>;
    const V ix = L::load(Ix + j), iy = L::load(Iy + j), iz = L::load(Iz + j);
    const V ixx = L::load(Ixx + j), ixy = L::load(Ixy + j), iyy = L::load(Iyy + j);
    const V ixz = L::load(Ixz + j), iyz = L::load(Iyz + j);
    const V u = L::load(du + j), v = L::load(dv + j);
    const V z = L::splat(z2), e = L::splat(e2);

    // Brightness constancy.
    const V n = (ix * ix + iy * iy) + z;
    // The current increment acts on the weight through this residual. b1 and b2 use iz alone,
    // because the increment is the unknown being solved for.
    const V r = (iz + ix * u) + iy * v;
    // A larger residual lowers the weight. Nonzero epsilon and zeta keep the divisors above zero
    // when the residual or the gradient is zero.
    V w = (L::splat(d2) / vsqrt((r * r) / n + e)) / n;
    // z keeps the diagonal above zero on flat patches, since the sweep divides by it. With ix = 2,
    // iy = 0, iz = 1 and z negligible, b1 / a11 = -2w / 4w = -0.5, the increment that cancels iz +
    // ix * u.
    V A11 = w * ix * ix + z;
    V A12 = w * ix * iy;
    V A22 = w * iy * iy + z;
    V B1 = -w * iz * ix;
    V B2 = -w * iz * iy;

    // Gradient constancy.
    const V nx = (ixx * ixx + ixy * ixy) + z;
    const V ny = (iyy * iyy + ixy * ixy) + z;
    const V rx = (ixz + ixx * u) + ixy * v;
    const V ry = (iyz + ixy * u) + iyy * v;
    w = L::splat(g2) / vsqrt(((rx * rx) / nx + (ry * ry) / ny) + e);
    A11 = A11 + w * ((ixx * ixx) / nx + (ixy * ixy) / ny);
    A12 = A12 + w * ((ixx * ixy) / nx + (ixy * iyy) / ny);
    A22 = A22 + w * ((ixy * ixy) / nx + (iyy * iyy) / ny);
    B1 = B1 - w * ((ixx * ixz) / nx + (ixy * iyz) / ny);
    B2 = B2 - w * ((ixy * ixz) / nx + (iyy * iyz) / ny);
    L::store(a11 + j, A11);
    L::store(a12 + j, A12);
    L::store(a22 + j, A22);
    L::store(b1 + j, B1);
    L::store(b2 + j, B2);
  }
};

struct HorPassRow {
  const float *estUC, *estUR, *estUB, *estVC, *estVR, *estVB;  // here, right, below
  const float *flowUC, *flowUR, *flowVC, *flowVR;
  float *weight;
  float *a11C, *a22C, *b1C, *b2C, *a11R, *a22R, *b1R, *b2R;
  float a2, e2;

  // The weight is stored even when update is false, because the sweep and the vertical pass read
  // it for the last column too; just the exchange with the right neighbour is skipped.
  template <typename V> void run(int j, bool update) const {
    using L = Lanes<V>;
    const V uh = L::load(estUC + j), vh = L::load(estVC + j);
    const V ux = L::load(estUR + j) - uh;
    const V vx = L::load(estVR + j) - vh;
    const V uy = L::load(estUB + j) - uh;
    const V vy = L::load(estVB + j) - vh;
    // One weight serves the right and the lower edge. If ux = 3, vy = 4, the other differences are
    // zero, a2 = 10 and e2 is negligible, w = 10 / 5 = 2.
    const V w = L::splat(a2) / vsqrt((((ux * ux + vx * vx) + uy * uy) + vy * vy) + L::splat(e2));
    L::store(weight + j, w);
    const V fu = w * (L::load(flowUR + j) - L::load(flowUC + j));
    const V fv = w * (L::load(flowVR + j) - L::load(flowVC + j));
    if (!update) return;
    L::store(a11C + j, L::load(a11C + j) + w);
    L::store(a22C + j, L::load(a22C + j) + w);
    // Both ends of the edge get the flux with opposite signs. For w = 2 and flowU 1 here and 3 on
    // the right, fu = 4: b1 gains 4 here and loses 4 there, which draws the values together.
    L::store(b1C + j, L::load(b1C + j) + fu);
    L::store(b2C + j, L::load(b2C + j) + fv);
    L::store(a11R + j, L::load(a11R + j) + w);
    L::store(a22R + j, L::load(a22R + j) + w);
    L::store(b1R + j, L::load(b1R + j) - fu);
    L::store(b2R + j, L::load(b2R + j) - fv);
  }
};

struct VertPassRow {
  const float *weight, *flowUC, *flowUB, *flowVC, *flowVB;
  float *a11C, *a22C, *b1C, *b2C, *a11B, *a22B, *b1B, *b2B;

  // Relies on the weight already stored by the horizontal pass of the same colour, and applies it
  // to the edge towards the row below.
  template <typename V> void run(int j) const {
    using L = Lanes<V>;
    const V w = L::load(weight + j);
    const V gu = w * (L::load(flowUB + j) - L::load(flowUC + j));
    const V gv = w * (L::load(flowVB + j) - L::load(flowVC + j));
    L::store(a11C + j, L::load(a11C + j) + w);
    L::store(a22C + j, L::load(a22C + j) + w);
    L::store(b1C + j, L::load(b1C + j) + gu);
    L::store(b2C + j, L::load(b2C + j) + gv);
    L::store(a11B + j, L::load(a11B + j) + w);
    L::store(a22B + j, L::load(a22B + j) + w);
    L::store(b1B + j, L::load(b1B + j) - gu);
    L::store(b2B + j, L::load(b2B + j) - gv);
  }
};

struct SorRow {
  // An edge's weight is stored at its left or upper end, so left and upper neighbours bring their
  // own while right and lower ones use the weight here.
  const float *wL, *wH, *wA;                  // weights: left (other), here, above (other)
  const float *duL, *duR, *duA, *duB;         // other colour increments
  const float *dvL, *dvR, *dvA, *dvB;
  const float *a11, *a12, *a22, *b1, *b2;
  float *du, *dv;                             // this colour, updated
  float omega;

  template <typename V> void run(int j) const {
    using L = Lanes<V>;
    const V wl = L::load(wL + j), wh = L::load(wH + j), wa = L::load(wA + j);
    const V su = ((wl * L::load(duL + j) + wh * L::load(duR + j)) + wa * L::load(duA + j)) +
                 wh * L::load(duB + j);
    const V sv = ((wl * L::load(dvL + j) + wh * L::load(dvR + j)) + wa * L::load(dvA + j)) +
                 wh * L::load(dvB + j);
    const V om = L::splat(omega);
    V u = L::load(du + j);
    V v = L::load(dv + j);
    const V A12 = L::load(a12 + j);
    // Over-relaxed step. With su = 4, b1 = 2, v = 1, A12 = 1, a11 = 5, u = 0 and omega = 1.6, the
    // plain solution is 1 and u becomes 1.6.
    u = u + om * (((su + L::load(b1 + j)) - v * A12) / L::load(a11 + j) - u);
    // Takes the u just computed, so the order of these two updates affects the iterates.
    v = v + om * (((sv + L::load(b2 + j)) - u * A12) / L::load(a22 + j) - v);
    L::store(du + j, u);
    L::store(dv + j, v);
  }
};

template <typename Row> void runRow(const Row& row, int len) {
  int j = 0;
  for (; j + 4 <= len; j += 4) row.template run<V4>(j);
  for (; j < len; ++j) row.template run<float>(j);
}

}  // namespace

// ---------------------------------------------------------------------------

VariationalRefinementImpl::ComputeDataTerm_ParBody::ComputeDataTerm_ParBody(
    VariationalRefinementImpl& v, int ns, int h_, RedBlackBuffer& du_, RedBlackBuffer& dv_,
    bool red)
    : var(&v), nstripes(ns), h(h_), du(&du_), dv(&dv_), red_pass(red) {}

void VariationalRefinementImpl::ComputeDataTerm_ParBody::operator()(int start, int end) const {
  const VariationalRefinementImpl& V = *var;
  int r0, r1;
  stripeRows(start, end, nstripes, h, &r0, &r1);
  const bool red = red_pass;
  DataTermRow row;
  row.z2 = V.zeta * V.zeta;
  row.e2 = V.epsilon * V.epsilon;
  row.d2 = V.delta / 2.0f;
  row.g2 = V.gamma / 2.0f;
  auto C = [red](const RedBlackBuffer& b, int br) { return (red ? b.red.ptr(br) : b.black.ptr(br)) + 1; };
  for (int r = r0; r < r1; ++r) {
    // Buffers carry a one-element border, so image row r is buffer row r + 1; parity is still
    // taken from r.
    const int br = r + 1;
    row.Ix = C(V.Ix_rb, br);
    row.Iy = C(V.Iy_rb, br);
    row.Iz = C(V.Iz_rb, br);
    row.Ixx = C(V.Ixx_rb, br);
    row.Ixy = C(V.Ixy_rb, br);
    row.Iyy = C(V.Iyy_rb, br);
    row.Ixz = C(V.Ixz_rb, br);
    row.Iyz = C(V.Iyz_rb, br);
    row.du = C(*du, br);
    row.dv = C(*dv, br);
    row.a11 = C(V.a11, br);
    row.a12 = C(V.a12, br);
    row.a22 = C(V.a22, br);
    row.b1 = C(V.b1, br);
    row.b2 = C(V.b2, br);
    runRow(row, passLength(V.a11, red, r));
  }
}

// Pointers are kept, so the solver and the buffers must outlive the body.
VariationalRefinementImpl::ComputeSmoothnessTermHorPass_ParBody::ComputeSmoothnessTermHorPass_ParBody(
    VariationalRefinementImpl& v, int ns, int h_, RedBlackBuffer& fu, RedBlackBuffer& fv,
    RedBlackBuffer& eu, RedBlackBuffer& ev, bool red)
    : var(&v), nstripes(ns), h(h_), flowU(&fu), flowV(&fv), estU(&eu), estV(&ev), red_pass(red) {}

// Stripes write separate rows, but red and black passes must not overlap in time: each adds to the
// other colour's a11, a22, b1 and b2 in the same rows.
void VariationalRefinementImpl::ComputeSmoothnessTermHorPass_ParBody::operator()(int start,
                                                                              int end) const {
  VariationalRefinementImpl& V = *var;
  int r0, r1;
  stripeRows(start, end, nstripes, h, &r0, &r1);
  const bool red = red_pass;
  const RedBlackBuffer& sw = V.smooth_weight;
  HorPassRow row;
  row.a2 = V.alpha / 2.0f;
  row.e2 = V.epsilon * V.epsilon;
  const Colours eu{estU, red}, ev{estV, red}, fu{flowU, red}, fv{flowV, red};
  const Colours w{&sw, red}, A11{&V.a11, red}, A22{&V.a22, red}, B1{&V.b1, red}, B2{&V.b2, red};
  for (int r = r0; r < r1; ++r) {
    const int br = r + 1;
    const int s = neighbourShift(red, r);
    const int here = 1, right = 1 + s;
    row.estUC = eu.C(br) + here;
    row.estUR = eu.O(br) + right;
    row.estUB = eu.O(br + 1) + here;
    row.estVC = ev.C(br) + here;
    row.estVR = ev.O(br) + right;
    row.estVB = ev.O(br + 1) + here;
    row.flowUC = fu.C(br) + here;
    row.flowUR = fu.O(br) + right;
    row.flowVC = fv.C(br) + here;
    row.flowVR = fv.O(br) + right;
    row.weight = w.C(br) + here;
    row.a11C = A11.C(br) + here;
    row.a22C = A22.C(br) + here;
    row.b1C = B1.C(br) + here;
    row.b2C = B2.C(br) + here;
    row.a11R = A11.O(br) + right;
    row.a22R = A22.O(br) + right;
    row.b1R = B1.O(br) + right;
    row.b2R = B2.O(br) + right;

    const int len = passLength(sw, red, r);
    const bool even = (r & 1) == 0;
    // Whether the last element lies in the last image column and so has no right neighbour. At
    // width 5 red ends on column 4 in even rows (3 and 2 differ: true) and on column 3 in odd rows
    // (false).
    bool lastOnBorder;
    if (red)
      lastOnBorder = even ? (sw.red_len_even_row != sw.red_len_odd_row)
                          : (sw.red_len_even_row == sw.red_len_odd_row);
    else
      lastOnBorder = even ? (sw.black_len_even_row == sw.black_len_odd_row)
                          : (sw.black_len_even_row != sw.black_len_odd_row);
    const int full = len - 1;  // elements that always update their neighbour
    int j = 0;
    for (; j + 4 <= full; j += 4) row.run<V4>(j, true);
    for (; j < full; ++j) row.run<float>(j, true);
    // Kept out of the vector loop because its flag can differ. At width 1 red has no element in
    // odd rows, hence the length check.
    if (len > 0) row.run<float>(len - 1, !lastOnBorder);
  }
}

VariationalRefinementImpl::ComputeSmoothnessTermVertPass_ParBody::ComputeSmoothnessTermVertPass_ParBody(
    VariationalRefinementImpl& v, int ns, int h_, RedBlackBuffer& fu, RedBlackBuffer& fv, bool red)
    : var(&v), nstripes(ns), h(h_), flowU(&fu), flowV(&fv), red_pass(red) {}

// The last row of a stripe also adds to the first row of the next, but to the other colour, which
// no row of that next stripe writes there, so stripes can run together.
void VariationalRefinementImpl::ComputeSmoothnessTermVertPass_ParBody::operator()(int start,
                                                                               int end) const {
  VariationalRefinementImpl& V = *var;
  int r0, r1;
  stripeRows(start, end, nstripes, h, &r0, &r1);
  const bool red = red_pass;
  const Colours fu{flowU, red}, fv{flowV, red}, w{&V.smooth_weight, red};
  const Colours A11{&V.a11, red}, A22{&V.a22, red}, B1{&V.b1, red}, B2{&V.b2, red};
  VertPassRow row;
  for (int r = r0; r < r1; ++r) {
    const int br = r + 1;
    row.weight = w.C(br) + 1;
    row.flowUC = fu.C(br) + 1;
    row.flowUB = fu.O(br + 1) + 1;
    row.flowVC = fv.C(br) + 1;
    row.flowVB = fv.O(br + 1) + 1;
    row.a11C = A11.C(br) + 1;
    row.a22C = A22.C(br) + 1;
    row.b1C = B1.C(br) + 1;
    row.b2C = B2.C(br) + 1;
    row.a11B = A11.O(br + 1) + 1;
    row.a22B = A22.O(br + 1) + 1;
    row.b1B = B1.O(br + 1) + 1;
    row.b2B = B2.O(br + 1) + 1;
    runRow(row, passLength(V.smooth_weight, red, r));
  }
}

VariationalRefinementImpl::RedBlackSOR_ParBody::RedBlackSOR_ParBody(VariationalRefinementImpl& v,
                                                                    int ns, int h_,
                                                                    RedBlackBuffer& du_,
                                                                    RedBlackBuffer& dv_, bool red)
    : var(&v), nstripes(ns), h(h_), du(&du_), dv(&dv_), red_pass(red) {}

// All neighbours read are of the other colour, which stays fixed during the pass, so the result
// does not depend on row or stripe order. Weights of both colours must be ready first.
void VariationalRefinementImpl::RedBlackSOR_ParBody::operator()(int start, int end) const {
  VariationalRefinementImpl& V = *var;
  int r0, r1;
  stripeRows(start, end, nstripes, h, &r0, &r1);
  const bool red = red_pass;
  const Colours U{du, red}, Vv{dv, red}, w{&V.smooth_weight, red};
  const Colours A11{&V.a11, red}, A12{&V.a12, red}, A22{&V.a22, red}, B1{&V.b1, red}, B2{&V.b2, red};
  SorRow row;
  row.omega = V.omega;
  for (int r = r0; r < r1; ++r) {
    const int br = r + 1;
    const int s = neighbourShift(red, r);
    // For s = 0 the first element reads the left border cell. Weight times increment has to be
    // zero there, or a missing neighbour would add to the sum.
    row.wL = w.O(br) + s;
    row.wH = w.C(br) + 1;
    row.wA = w.O(br - 1) + 1;
    row.duL = U.O(br) + s;
    row.duR = U.O(br) + 1 + s;
    row.duA = U.O(br - 1) + 1;
    row.duB = U.O(br + 1) + 1;
    row.dvL = Vv.O(br) + s;
    row.dvR = Vv.O(br) + 1 + s;
    row.dvA = Vv.O(br - 1) + 1;
    row.dvB = Vv.O(br + 1) + 1;
    row.a11 = A11.C(br) + 1;
    row.a12 = A12.C(br) + 1;
    row.a22 = A22.C(br) + 1;
    row.b1 = B1.C(br) + 1;
    row.b2 = B2.C(br) + 1;
    row.du = U.C(br) + 1;
    row.dv = Vv.C(br) + 1;
    runRow(row, passLength(V.smooth_weight, red, r));
  }
}

}  // namespace OptFlowDIS
