#include "inference/solver.hpp"

#include <algorithm>
#include <numeric>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "inference/linalg.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"

namespace tarnvelde::inference {

namespace {

constexpr std::size_t kNormalChunk = 1024;
// Vectors a Nyström block solve takes through one pass over P.
constexpr std::size_t kSolveGroup = 32;

Error not_positive_definite() {
  return Error::invalid_parameter("solver", "the kernel ridge system is not numerically positive definite");
}

// The failure of a factorisation: the stop when it was requested.
Error factor_failure(const util::StopSignal& stop) {
  return stop.requested() ? util::stopped_error() : not_positive_definite();
}

Result<KernelSolver::Exact> build_exact(std::size_t n, double ridge, const KernelRows& rows,
                                        const util::StopSignal& stop) {
  if (n > kMaxExactRows) {
    return fail(Error::invalid_parameter(
        "solver", text::cat("the exact solver factors at most ", kMaxExactRows, " rows, got ", n,
                            "; use `KernelSolver::Nystrom`")));
  }
  KernelSolver::Exact e;
  e.n = n;
  e.factor = data::detail::alloc_vector<double>(data::detail::alloc_product(n, n), 0.0);
  double* a = e.factor.data();
  pool::for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi && !stop.requested(); ++i) rows.add_row(i, std::span<double>(a + i * n, n));
  });
  if (stop.requested()) return fail(util::stopped_error());
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += ridge;
  if (!linalg::cholesky_in_place(e.factor, n, stop)) return fail(factor_failure(stop));
  return e;
}

// Rows of G = P^T P handled by one task of the normal equations.
constexpr std::size_t kNormalRows = 64;

// The lower triangle of P^T P and the vector P^T 1. Each 1024-row chunk's
// partial sums start from zero and are added to the total in chunk order;
// every element is computed by one task, so the bits do not depend on the
// workers. Tasks own blocks of G's rows and keep their chunk partials for
// those rows only.
// `stop` is polled before every chunk; once it is set the sums are partial.
void normal_equations(const std::vector<double>& phi, std::size_t n, std::size_t r, std::vector<double>& total,
                      std::vector<double>& sums, const util::StopSignal& stop) {
  total.assign(r * r, 0.0);
  sums.assign(r, 0.0);
  pool::for_each_chunk(0, r, kNormalRows, [&](std::size_t lo, std::size_t hi) {
    const std::size_t rows = hi - lo;
    std::vector<double> g(rows * hi), s(rows);
    for (std::size_t c0 = 0; c0 < n; c0 += kNormalChunk) {
      if (stop.requested()) return;
      const std::size_t c1 = std::min(n, c0 + kNormalChunk);
      std::fill(g.begin(), g.end(), 0.0);
      std::fill(s.begin(), s.end(), 0.0);
      for (std::size_t j = c0; j < c1; ++j) {
        const double* p = phi.data() + j * r;
        for (std::size_t i = lo; i < hi; ++i) {
          s[i - lo] += p[i];
          if (p[i] != 0.0) {
            double* gi = g.data() + (i - lo) * hi;
            for (std::size_t u = 0; u <= i; ++u) gi[u] += p[u] * p[i];
          }
        }
      }
      for (std::size_t i = lo; i < hi; ++i) {
        const double* gi = g.data() + (i - lo) * hi;
        double* ti = total.data() + i * r;
        for (std::size_t u = 0; u <= i; ++u) ti[u] += gi[u];
        sums[i] += s[i - lo];
      }
    }
  });
}

Result<KernelSolver::Nystrom> build_nystrom(std::size_t n, double ridge, std::uint64_t landmarks,
                                            std::uint64_t seed, const KernelRows& rows,
                                            const util::StopSignal& stop) {
  const std::size_t m = landmarks >= n ? n : static_cast<std::size_t>(landmarks);
  // W and the pivoting's working factor are m x m each: bounded like the
  // exact system, and refused before either exists.
  if (m > kMaxExactRows) {
    return fail(Error::invalid_parameter(
        "landmarks", text::cat("the Nyström solver keeps at most ", kMaxExactRows, " landmarks, got ", m)));
  }
  std::vector<std::uint64_t> all(n);
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  if (m < n) {
    rng::Rng g = rng::Rng::seed_from_u64(seed ^ kNystromStream);
    g.shuffle(std::span<std::uint64_t>(all));
    all.resize(m);
    std::sort(all.begin(), all.end());
  }
  const std::vector<std::uint64_t>& lm = all;

  std::vector<double> w = data::detail::alloc_vector<double>(data::detail::alloc_product(m, m), 0.0);
  pool::for_range(0, m, 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> scratch(n);
    for (std::size_t a = lo; a < hi && !stop.requested(); ++a) {
      std::fill(scratch.begin(), scratch.end(), 0.0);
      rows.add_row(static_cast<std::size_t>(lm[a]), scratch);
      for (std::size_t b = 0; b < m; ++b) w[a * m + b] = scratch[static_cast<std::size_t>(lm[b])];
    }
  });
  if (stop.requested()) return fail(util::stopped_error());
  linalg::PivotedFactor piv = linalg::pivoted_cholesky(w, m, stop);
  if (stop.requested()) return fail(util::stopped_error());
  std::vector<double>().swap(w);
  const std::size_t r = piv.pivots.size();

  KernelSolver::Nystrom ny;
  ny.n = n;
  ny.rank = r;
  ny.phi = data::detail::alloc_vector<double>(data::detail::alloc_product(n, r), 0.0);
  {
    std::vector<double> scratch(n);
    for (std::size_t k = 0; k < r; ++k) {
      if (stop.requested()) return fail(util::stopped_error());
      std::fill(scratch.begin(), scratch.end(), 0.0);
      rows.add_row(static_cast<std::size_t>(lm[piv.pivots[k]]), scratch);
      for (std::size_t j = 0; j < n; ++j) ny.phi[j * r + k] = scratch[j];
    }
  }
  pool::for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi && !stop.requested(); ++j)
      linalg::solve_lower_in_place(piv.factor, r, std::span<double>(ny.phi.data() + j * r, r), 1);
  });
  if (stop.requested()) return fail(util::stopped_error());

  std::vector<double> total;
  normal_equations(ny.phi, n, r, total, ny.phi_sums, stop);
  if (stop.requested()) return fail(util::stopped_error());
  for (std::size_t i = 0; i < r; ++i) total[i * r + i] += ridge;
  if (!linalg::cholesky_in_place(total, r, stop)) return fail(factor_failure(stop));
  ny.factor = std::move(total);
  return ny;
}

}  // namespace

Result<KernelSolver> KernelSolver::build(std::size_t n, double ridge, std::uint64_t landmarks, std::uint64_t seed,
                                         const KernelRows& rows, const util::StopSignal& stop) {
  if (landmarks == 0) {
    auto e = build_exact(n, ridge, rows, stop);
    if (!e) return fail(std::move(e.error()));
    return KernelSolver(std::move(*e));
  }
  auto ny = build_nystrom(n, ridge, landmarks, seed, rows, stop);
  if (!ny) return fail(std::move(ny.error()));
  return KernelSolver(std::move(*ny));
}

void KernelSolver::solve_block(std::span<double> values, std::size_t k, double ridge) const {
  if (const Exact* e = std::get_if<Exact>(&v_)) {
    const std::size_t n = e->n;
    const std::size_t whole = n == 0 ? 0 : std::min(k, values.size() / n);
    if (whole == 0) return;
    std::vector<double> block(n * whole);
    for (std::size_t j = 0; j < whole; ++j)
      for (std::size_t i = 0; i < n; ++i) block[i * whole + j] = values[j * n + i];
    linalg::solve_lower_in_place(e->factor, n, block, whole);
    linalg::solve_upper_in_place(e->factor, n, block, whole);
    for (std::size_t j = 0; j < whole; ++j)
      for (std::size_t i = 0; i < n; ++i) values[j * n + i] = block[i * whole + j];
    return;
  }
  // Woodbury per vector, up to kSolveGroup vectors per pass over P: each
  // vector's sums run over the rows in order as they would alone, so the
  // grouping reads P once per group without changing a bit.
  const Nystrom& ny = std::get<Nystrom>(v_);
  const std::size_t n = ny.n, r = ny.rank;
  const std::size_t whole = n == 0 ? 0 : std::min(k, values.size() / n);
  std::vector<double> z(std::min(whole, kSolveGroup) * r);
  for (std::size_t j0 = 0; j0 < whole; j0 += kSolveGroup) {
    const std::size_t g = std::min(kSolveGroup, whole - j0);
    double* v = values.data() + j0 * n;
    std::fill(z.begin(), z.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = ny.phi.data() + i * r;
      for (std::size_t j = 0; j < g; ++j) {
        const double vi = v[j * n + i];
        if (vi == 0.0) continue;
        double* zj = z.data() + j * r;
        for (std::size_t u = 0; u < r; ++u) zj[u] += vi * p[u];
      }
    }
    if (r != 0) {
      for (std::size_t j = 0; j < g; ++j) {
        const std::span<double> zj(z.data() + j * r, r);
        linalg::solve_lower_in_place(ny.factor, r, zj, 1);
        linalg::solve_upper_in_place(ny.factor, r, zj, 1);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = ny.phi.data() + i * r;
      for (std::size_t j = 0; j < g; ++j) {
        double& vi = v[j * n + i];
        vi = (vi - linalg::dot(p, z.data() + j * r, r)) / ridge;
      }
    }
  }
}

std::size_t KernelSolver::n() const noexcept {
  return std::visit([](const auto& v) { return v.n; }, v_);
}

WeightMoments KernelSolver::weight_moments(std::span<const double> block, std::size_t h, double ridge) const {
  return moments(block, h, ridge, true);
}

WeightMoments KernelSolver::weight_moments_diagonal(std::span<const double> block, std::size_t h,
                                                    double ridge) const {
  return moments(block, h, ridge, false);
}

WeightMoments KernelSolver::moments(std::span<const double> block, std::size_t h, double ridge, bool full) const {
  const std::size_t n = this->n();
  TARNVELDE_ASSERT(block.size() >= h * n, "weight_moments: block shorter than h x N");
  WeightMoments out;
  out.b.assign(h, 0.0);
  out.q.assign(full ? h * h : h, 0.0);
  if (const Exact* e = std::get_if<Exact>(&v_)) {
    std::vector<double> bm(n * h);
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = 0; j < n; ++j) bm[j * h + i] = block[i * n + j];
    linalg::solve_lower_in_place(e->factor, n, bm, h);
    linalg::solve_upper_in_place(e->factor, n, bm, h);
    for (std::size_t j = 0; j < n; ++j) {
      const double* row = bm.data() + j * h;
      for (std::size_t i = 0; i < h; ++i) {
        out.b[i] += row[i];
        if (full) {
          for (std::size_t u = 0; u <= i; ++u) out.q[i * h + u] += row[u] * row[i];
        } else {
          out.q[i] += row[i] * row[i];
        }
      }
    }
  } else {
    const Nystrom& ny = std::get<Nystrom>(v_);
    const std::size_t r = ny.rank;
    std::vector<double> z(h * r, 0.0);
    for (std::size_t i = 0; i < h; ++i) {
      const double* k = block.data() + i * n;
      double* zi = z.data() + i * r;
      for (std::size_t j = 0; j < n; ++j) {
        if (k[j] == 0.0) continue;
        const double* p = ny.phi.data() + j * r;
        for (std::size_t c = 0; c < r; ++c) zi[c] += k[j] * p[c];
      }
    }
    std::vector<double> ym(r * h);
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t c = 0; c < r; ++c) ym[c * h + i] = z[i * r + c];
    linalg::solve_lower_in_place(ny.factor, r, ym, h);
    linalg::solve_upper_in_place(ny.factor, r, ym, h);
    std::vector<double> y(h * r);
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t c = 0; c < r; ++c) y[i * r + c] = ym[c * h + i];
    for (std::size_t i = 0; i < h; ++i) {
      const double* k = block.data() + i * n;
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += k[j];
      out.b[i] = (s - linalg::dot(y.data() + i * r, ny.phi_sums.data(), r)) / ridge;
      for (std::size_t u = full ? 0 : i; u <= i; ++u) {
        const double kk = linalg::dot(k, block.data() + u * n, n);
        const double zy = linalg::dot(z.data() + i * r, y.data() + u * r, r);
        const double yy = linalg::dot(y.data() + i * r, y.data() + u * r, r);
        out.q[full ? i * h + u : i] = ((kk - zy) - ridge * yy) / (ridge * ridge);
      }
    }
  }
  if (full)
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t u = 0; u < i; ++u) out.q[u * h + i] = out.q[i * h + u];
  return out;
}

}  // namespace tarnvelde::inference
