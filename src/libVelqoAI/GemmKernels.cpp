// Forward of "Gemm" and "MatMul": a row vector times a matrix, or a matrix
// times a column vector, in 4-wide single-precision vectors with every
// product rounded before it is added.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "ConvLayers.h"
#include "common/CpuInfo.h"

namespace simd {

namespace {

// Lane sums of `lanes` (4 or 8) products apart, for k < lanes*floor(K/lanes).
template <int NV>
void laneSums(const float* a, const float* b, int64_t k, float (&lanes)[4 * NV]) {
  // Each lane collects products that lie 4 * NV apart: with NV = 2, lane 1 sums the products at 1,
  // 9, 17 and so on.
  __m128 acc[NV];
  for (int q = 0; q < NV; ++q) acc[q] = _mm_setzero_ps();
  // The incomplete last group is left to the caller: for k = 10 both four and eight lanes stop at
  // 8.
  const int64_t full = k - k % (4 * NV);
  for (int64_t i = 0; i < full; i += 4 * NV) {
    for (int q = 0; q < NV; ++q) {
      acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(_mm_loadu_ps(a + i + 4 * q), _mm_loadu_ps(b + i + 4 * q)));
    }
  }
  for (int q = 0; q < NV; ++q) _mm_storeu_ps(lanes + 4 * q, acc[q]);
}

// bias + products in order.
float plainDot(const float* a, const float* b, int64_t from, int64_t k, float start) {
  float x = start;
  for (int64_t i = from; i < k; ++i) {
    const float p = a[i] * b[i];
    x = x + p;
  }
  return x;
}

// The tail is summed first, starting from bias, then joined to lane 0, and lanes 1 to 3 follow.
// With k = 10 the lanes cover 0 to 7 and the tail 8 and 9. Float addition is not associative, so
// changing this order can change the last bits.
float rowDot4(const float* row, const float* v, float bias, int64_t k) {
  if (k < 4) return plainDot(row, v, 0, k, bias);
  float lanes[4];
  laneSums<1>(row, v, k, lanes);
  const float x = plainDot(row, v, k - k % 4, k, bias);
  return (((lanes[0] + x) + lanes[1]) + lanes[2]) + lanes[3];
}

// Keeps the order of rowDot4 but with eight lanes, so the two can differ in the last bits for the
// same row.
float rowDot8(const float* row, const float* v, float bias, int64_t k) {
  if (k < 8) return plainDot(row, v, 0, k, bias);
  float lanes[8];
  laneSums<2>(row, v, k, lanes);
  float r = lanes[0] + plainDot(row, v, k - k % 8, k, bias);
  for (int l = 1; l < 8; ++l) r = r + lanes[l];
  return r;
}

// Takes S columns at a time through all k rows, keeping their sums in registers. Each column
// starts from its bias and adds its products by rising row, in the block loop and in the scalar
// tail alike, so the block width does not alter the order of additions within a column.
template <int NV>
void vecMat(const float* v, const float* b, const float* bias, int64_t k, int64_t n, float* out) {
  constexpr int64_t S = 4 * NV;
  int64_t j = 0;
  for (; j + S <= n; j += S) {
    __m128 acc[NV];
    for (int q = 0; q < NV; ++q) acc[q] = bias ? _mm_loadu_ps(bias + j + 4 * q) : _mm_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
      const __m128 x = _mm_set1_ps(v[i]);
      // The step between rows is the full n, although only S columns are read from each.
      const float* row = b + i * n + j;
      for (int q = 0; q < NV; ++q) acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(x, _mm_loadu_ps(row + 4 * q)));
    }
    for (int q = 0; q < NV; ++q) _mm_storeu_ps(out + j + 4 * q, acc[q]);
  }
  for (; j < n; ++j) {
    float s = bias ? bias[j] : 0.f;
    for (int64_t i = 0; i < k; ++i) {
      const float p = v[i] * b[i * n + j];
      s = s + p;
    }
    out[j] = s;
  }
}

// Rows and columns of a tensor's matrix view.
void matrixView(const Tensor& t, int64_t* rows, int64_t* cols) {
  // In both views the columns are the innermost dimension, so a row is contiguous in memory.
  if (t.layout == kLayoutNCHW) {
    *rows = t.h;
    *cols = t.w;
  } else {
    *rows = t.w;
    *cols = t.c;
  }
}

}  // namespace

// rows holds count rows of k values back to back. A null bias counts as 0 for every row.
void gemmRowDot4(const float* rows, const float* v, const float* bias, int64_t k, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = rowDot4(rows + i * k, v, bias ? bias[i] : 0.f, k);
}

void gemmRowDot8(const float* rows, const float* v, const float* bias, int64_t k, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = rowDot8(rows + i * k, v, bias ? bias[i] : 0.f, k);
}

void gemmVecMat8(const float* v, const float* b, const float* bias, int64_t k, int64_t n, float* out) {
  vecMat<2>(v, b, bias, k, n, out);
}

void gemmVecMat16(const float* v, const float* b, const float* bias, int64_t k, int64_t n, float* out) {
  vecMat<4>(v, b, bias, k, n, out);
}

// The choice affects only how additions are grouped; both routes run the SSE loops above.
bool Gemm::forward(core::RunEnv& env) { return !env.halfPrecision && cpuHasAvxFma() ? runAvx() : runSse(); }

bool Gemm::runAvx() { return run(true); }
bool Gemm::runSse() { return run(false); }

// Treats the operands, after any transposition, as M by K and K by N, and handles only results
// that form a single row or column. With A as 1 by 3 and B as 3 by 4, K = 3, M = 1 and N = 4, so
// four values are written.
bool Gemm::run(bool avxOrder) {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0] || !weight) return false;
  Tensor* at = inputs[0];
  Tensor* yt = outputs[0];
  if (at == yt || weight == yt) return false;
  const float* a = at->data(kLayoutNHWC);
  if (!a || at->layout != kLayoutNHWC) return false;
  int64_t aRows, aCols, bRows, bCols;
  matrixView(*at, &aRows, &aCols);
  matrixView(*weight, &bRows, &bCols);
  if (aRows < 1 || aCols < 1 || bRows < 1 || bCols < 1) return false;
  const int64_t K = transA ? aRows : aCols;
  const int64_t M = transA ? aCols : aRows;
  const int64_t N = transB ? bRows : bCols;
  const float* b = weight->floatData;
  // The weight is read directly in its stored order, without conversion, so only these two layouts
  // are accepted.
  if (!b || (weight->layout != kLayoutNHWC && weight->layout != kLayoutNCHW) || weight->layoutVariant) return false;
  if (weight->elementCount() < bRows * bCols || at->elementCount() < aRows * aCols) return false;
  // A result with both M and N above 1 gets -1 and is refused by the next test, as is a transposed
  // A with M above 1.
  const int64_t length = (N == 1 && !transA) ? M : (M == 1 ? N : -1);
  if (length < 1) return false;
  if (yt->elementCount() < length) return false;
  const float* c = nullptr;
  if (bias) {
    c = bias->data(kLayoutNHWC);
    if (!c || bias->elementCount() < length) return false;
  }
  float* y = yt->data(kLayoutNHWC);
  // y is written while a, b and c are still being read, so sharing a buffer would corrupt later
  // results.
  if (!y || y == a || y == b || y == c) return false;
  // "MatMul" has no factors; a Gemm scales the product and the bias.
  const bool matmul = type == "MatMul";
  const float fa = matmul ? 1.f : alpha;
  const float fb = matmul ? 1.f : beta;
  const bool plain = fa == 1.f && fb == 1.f;
  // With other factors the bias is held back, because fa must scale the product alone; the last
  // loop adds it.
  const float* sumBias = plain ? c : nullptr;
  if (N == 1 && !transA) {
    // Y[i] = A[i] . B + C[i]: B read as K values.
    if (bRows * bCols < K) return false;
    (avxOrder ? gemmRowDot4 : gemmRowDot8)(a, b, sumBias, K, M, y);
  } else if (transB) {
    // Y[n] = B[n] . A + C[n]: A holds K values (one row, or one column
    // when transposed, contiguous either way since M = 1).
    if (bCols != K) return false;
    (avxOrder ? gemmRowDot4 : gemmRowDot8)(b, a, sumBias, K, N, y);
  } else {
    // Y[n] = sum_k A[k] B[k][n] + C[n].
    if (bRows != K) return false;
    (avxOrder ? gemmVecMat8 : gemmVecMat16)(a, b, sumBias, K, N, y);
  }
  // With fa = 2, fb = 0.5, a product of 3 and a bias of 4, the result is 6 + 2 = 8.
  if (!plain) {
    for (int64_t i = 0; i < length; ++i) {
      const float scaled = fa * y[i];
      y[i] = c ? scaled + fb * c[i] : scaled;
    }
  }
  return true;
}

}  // namespace simd
