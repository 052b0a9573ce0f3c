#pragma once
// Dense f64 kernels of the kernel-ridge inference: a blocked Cholesky
// factorisation, a partial Cholesky factorisation with diagonal pivoting,
// and triangular solves with a Cholesky factor for blocks of right-hand
// sides.
//
// Matrices are n x n, row-major (element (i, j) at i * n + j). Every inner
// product goes through `dot`, whose summation order is fixed, and no product
// is fused with a sum: results are bit for bit the same for any number of
// workers. The parallel steps run on the pool running the call.

#include <cstddef>
#include <span>
#include <vector>

#include "util/stop.hpp"

namespace tarnvelde::inference::linalg {

// Columns per panel of the blocked factorisation.
inline constexpr std::size_t kPanel = 64;

// The inner product of x[0..len) and y[0..len): terms 4 * floor(len / 4)
// go into four partial sums by index mod 4, the rest into a tail summed in
// order; the result is ((s0 + s1) + (s2 + s3)) + tail.
double dot(const double* x, const double* y, std::size_t len) noexcept;

// Factors the symmetric matrix held in the lower triangle of `a` (the strict
// upper triangle is neither read nor written) as L * L^T, L in the lower
// triangle. False when a pivot is not a finite number above 0, or when
// `stop` (polled before every panel) was set first; `a` is then partly
// factored and must be discarded.
bool cholesky_in_place(std::span<double> a, std::size_t n, const util::StopSignal& stop = {});

struct PivotedFactor {
  std::vector<std::size_t> pivots;  // rows of the input, in the order chosen
  std::vector<double> factor;       // r x r lower factor, zeros above the diagonal
};

// Partial Cholesky factorisation of the symmetric matrix `k` (both triangles
// read) with diagonal pivoting: at each step the largest finite residual
// diagonal entry above 1e-10 x the largest finite initial diagonal entry
// (the lowest position among equals); stops when none is left. `stop` is
// polled before every step; once it is set the factor is cut short there
// and must be discarded.
PivotedFactor pivoted_cholesky(std::span<const double> k, std::size_t n, const util::StopSignal& stop = {});

// b (n x m, row-major) becomes X with L X = B.
void solve_lower_in_place(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t m);
// b (n x m, row-major) becomes X with L^T X = B.
void solve_upper_in_place(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t m);

namespace detail {

// The trailing update of one panel for trailing rows [t0, t1):
// a[e0 + t][e0 + i] -= dot(packed row t, packed row i) for i <= t, the
// packed rows w values long. A portable kernel and an AVX2 one (separate
// multiplies and adds: the same bits).
void trailing_update_portable(const double* packed, std::size_t w, std::size_t t0, std::size_t t1,
                              double* a, std::size_t n, std::size_t e0) noexcept;
void trailing_update_avx2(const double* packed, std::size_t w, std::size_t t0, std::size_t t1, double* a,
                          std::size_t n, std::size_t e0) noexcept;

// The triangular solves' loops, portable and AVX2 (each element computed
// alone, so the same bits).
void solve_lower_portable(const double* l, std::size_t n, double* b, std::size_t m) noexcept;
void solve_upper_portable(const double* l, std::size_t n, double* b, std::size_t m) noexcept;
void solve_lower_avx2(const double* l, std::size_t n, double* b, std::size_t m) noexcept;
void solve_upper_avx2(const double* l, std::size_t n, double* b, std::size_t m) noexcept;

}  // namespace detail

}  // namespace tarnvelde::inference::linalg
