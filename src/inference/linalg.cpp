// Blocked and pivoted Cholesky factorisations and triangular solves.

#include "inference/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"

namespace tarnvelde::inference::linalg {

namespace {

// Smallest pieces of the parallel steps.
constexpr std::size_t kPanelSolveRows = 16;
constexpr std::size_t kTrailingRows = 8;
constexpr std::size_t kPivotRows = 64;
constexpr double kPivotTolerance = 1e-10;

bool usable_pivot(double s) noexcept { return std::isfinite(s) && s > 0.0; }

}  // namespace

double dot(const double* x, const double* y, std::size_t len) noexcept {
  const std::size_t q = len & ~std::size_t{3};
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t k = 0; k < q; k += 4) {
    s0 = s0 + x[k] * y[k];
    s1 = s1 + x[k + 1] * y[k + 1];
    s2 = s2 + x[k + 2] * y[k + 2];
    s3 = s3 + x[k + 3] * y[k + 3];
  }
  double t = 0.0;
  for (std::size_t k = q; k < len; ++k) t = t + x[k] * y[k];
  return ((s0 + s1) + (s2 + s3)) + t;
}

bool cholesky_in_place(std::span<double> a, std::size_t n, const util::StopSignal& stop) {
  TARNVELDE_ASSERT(a.size() >= n * n, "cholesky_in_place: matrix shorter than n x n");
  if (n == 0) return true;
  double* m = a.data();
  std::vector<double> diag(kPanel * kPanel, 0.0);
  std::vector<double> packed;
  const bool avx2 = simd::cpu_has_avx2_fma();
  for (std::size_t d0 = 0; d0 < n; d0 += kPanel) {
    if (stop.requested()) return false;
    const std::size_t e0 = std::min(d0 + kPanel, n);
    const std::size_t w = e0 - d0;
    for (std::size_t d = d0; d < e0; ++d) {
      double* rd = m + d * n;
      const double s = rd[d] - dot(rd + d0, rd + d0, d - d0);
      if (!usable_pivot(s)) return false;
      const double root = std::sqrt(s);
      rd[d] = root;
      for (std::size_t j = d + 1; j < e0; ++j) {
        double* rj = m + j * n;
        rj[d] = (rj[d] - dot(rj + d0, rd + d0, d - d0)) / root;
      }
    }
    if (e0 == n) return true;
    for (std::size_t r = 0; r < w; ++r)
      std::copy(m + (d0 + r) * n + d0, m + (d0 + r) * n + d0 + w, diag.data() + r * kPanel);
    const double* buf = diag.data();
    pool::for_range(e0, n, kPanelSolveRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double* ri = m + i * n + d0;
        for (std::size_t j = 0; j < w; ++j)
          ri[j] = (ri[j] - dot(ri, buf + j * kPanel, j)) / buf[j * (kPanel + 1)];
      }
    });
    const std::size_t rows = n - e0;
    packed.resize(rows * w);
    for (std::size_t t = 0; t < rows; ++t)
      std::copy(m + (e0 + t) * n + d0, m + (e0 + t) * n + e0, packed.data() + t * w);
    const double* p = packed.data();
    pool::for_range(0, rows, kTrailingRows, [&](std::size_t lo, std::size_t hi) {
      if (avx2)
        detail::trailing_update_avx2(p, w, lo, hi, m, n, e0);
      else
        detail::trailing_update_portable(p, w, lo, hi, m, n, e0);
    });
  }
  return true;
}

PivotedFactor pivoted_cholesky(std::span<const double> k, std::size_t n, const util::StopSignal& stop) {
  TARNVELDE_ASSERT(k.size() >= n * n, "pivoted_cholesky: matrix shorter than n x n");
  PivotedFactor out;
  if (n == 0) return out;
  std::vector<double> resid(n);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    resid[i] = k[i * n + i];
    if (std::isfinite(resid[i])) largest = std::max(largest, resid[i]);
  }
  const double tau = kPivotTolerance * largest;
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::vector<double> f(n * n, 0.0);
  std::size_t u = 0;
  for (; u < n; ++u) {
    if (stop.requested()) break;
    std::size_t best = n;
    double best_value = 0.0;
    for (std::size_t p = u; p < n; ++p) {
      const double r = resid[perm[p]];
      if (!std::isfinite(r) || !(r > tau)) continue;
      if (best == n || r > best_value) {
        best = p;
        best_value = r;
      }
    }
    if (best == n) break;
    std::swap(perm[u], perm[best]);
    if (best != u) std::swap_ranges(f.data() + u * n, f.data() + u * n + u, f.data() + best * n);
    const double root = std::sqrt(best_value);
    f[u * n + u] = root;
    const double* fu = f.data() + u * n;
    const std::size_t pu = perm[u];
    pool::for_range(u + 1, n, kPivotRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t q = lo; q < hi; ++q) {
        double* fq = f.data() + q * n;
        fq[u] = (k[perm[q] * n + pu] - dot(fq, fu, u)) / root;
      }
    });
    for (std::size_t q = u + 1; q < n; ++q) {
      const double v = f[q * n + u];
      resid[perm[q]] = resid[perm[q]] - v * v;
    }
  }
  const std::size_t r = u;
  out.pivots.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(r));
  out.factor.assign(r * r, 0.0);
  for (std::size_t p = 0; p < r; ++p)
    std::copy(f.data() + p * n, f.data() + p * n + p + 1, out.factor.data() + p * r);
  return out;
}

void solve_lower_in_place(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t m) {
  TARNVELDE_ASSERT(l.size() >= n * n && b.size() >= n * m, "solve_lower_in_place: short slices");
  if (m == 0) return;
  if (simd::cpu_has_avx2_fma())
    detail::solve_lower_avx2(l.data(), n, b.data(), m);
  else
    detail::solve_lower_portable(l.data(), n, b.data(), m);
}

void solve_upper_in_place(std::span<const double> l, std::size_t n, std::span<double> b, std::size_t m) {
  TARNVELDE_ASSERT(l.size() >= n * n && b.size() >= n * m, "solve_upper_in_place: short slices");
  if (m == 0) return;
  if (simd::cpu_has_avx2_fma())
    detail::solve_upper_avx2(l.data(), n, b.data(), m);
  else
    detail::solve_upper_portable(l.data(), n, b.data(), m);
}

}  // namespace tarnvelde::inference::linalg
