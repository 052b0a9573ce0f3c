/*
 * Exercises a dense Cholesky factorisation, a pivoted variant, a dot product and triangular solves
 * on row-major matrices held in flat vectors. spd builds the input, cholesky_in_place overwrites
 * its lower triangle with the factor L, and the solves then take that L. Numerical correctness is
 * checked within 1e-12 by multiplying the factors back, while independence from worker count,
 * vector kernel or blocking order is checked bit for bit. Random inputs come from fixed seeds, so
 * a failure can be repeated.
 */
#include "inference/linalg.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "simd/mod.hpp"
#include "support/stop_after.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::inference::linalg {
namespace {

using tarnvelde::testing::expect_same_at_1_and_8;

// A well-conditioned symmetric positive definite matrix: G G^T / n + I, with
// a marker value in every strict upper entry (never read).
std::vector<double> spd(std::size_t n, std::uint64_t seed, double upper = 12345.0) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<double> gm(n * n);
  for (double& v : gm) v = g.next_f64() - 0.5;
  // Starts with the marker everywhere; the loop below overwrites the lower triangle and the
  // diagonal, so an upper entry that changes later betrays a stray write.
  std::vector<double> a(n * n, upper);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += gm[i * n + k] * gm[j * n + k];
      // G G^T / n has no negative eigenvalue, so adding 1 on the diagonal keeps the pivots well
      // away from zero. With n = 0 the loops do not run and nothing is divided.
      a[i * n + j] = s / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
    }
  return a;
}

// Largest absolute difference between L L^T and a over the lower triangle. The inner sum stops at
// k = j because L is zero beyond its diagonal, whereas the array still holds the marker there.
double reconstruction_error(const std::vector<double>& a, const std::vector<double>& l, std::size_t n) {
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k <= j; ++k) s += l[i * n + k] * l[j * n + k];
      worst = std::max(worst, std::abs(s - a[i * n + j]));
    }
  return worst;
}

TEST(Cholesky, FactorsAcrossPanelBoundariesWorkerIndependently) {
  // Sizes sit around the panel width of 64: empty, a single entry, one full panel, one column
  // more, two full panels, and 203 = 3 * 64 + 11.
  for (std::size_t n : {0, 1, 64, 65, 128, 203}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = spd(n, 7 + n);
    const std::vector<double> l = expect_same_at_1_and_8([&] {
      // The factorisation overwrites its argument, so every run needs a new copy of a.
      std::vector<double> f = a;
      EXPECT_TRUE(cholesky_in_place(f, n));
      return f;
    });
    EXPECT_LT(reconstruction_error(a, l, n), 1e-12);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) ASSERT_EQ(l[i * n + j], 12345.0) << "upper triangle written";
  }
}

TEST(Cholesky, RefusesPivotsThatAreNotFinitePositive) {
  std::vector<double> a = {1.0, 0.0, 2.0, 1.0};  // [[1, 2], [2, 1]]: 1 - 4 = -3 at the second pivot
  EXPECT_FALSE(cholesky_in_place(a, 2));
  // The first column gives sqrt(1) = 1 and 2 / 1 = 2, the same as the input, before the second
  // pivot fails.
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(a[2], 2.0);
  // Infinity is in the list because it passes a plain "greater than zero" test; the pivot has to
  // be finite as well.
  for (double first : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::vector<double> b = {first, 0.0, 0.0, 1.0};
    EXPECT_FALSE(cholesky_in_place(b, 2)) << first;
  }
  // The smallest subnormal is still finite and positive, so it must be accepted.
  std::vector<double> sub = {std::numeric_limits<double>::denorm_min()};
  EXPECT_TRUE(cholesky_in_place(sub, 1));
}

// Both factorisations poll the stop before every panel or step.
TEST(Cholesky, StopEndsTheFactorisationsBetweenSteps) {
  using tarnvelde::testing::StopAfter;
  const std::size_t n = 203;
  const std::vector<double> a = spd(n, 11);
  // k is the number of polls that let the work go on. With k = 2 two panels are done and the third
  // poll stops, hence k + 1 polls.
  for (const std::uint64_t k : {0, 2}) {
    std::vector<double> f = a;
    StopAfter stop(k);
    EXPECT_FALSE(cholesky_in_place(f, n, stop.signal())) << k;
    EXPECT_EQ(stop.polls(), k + 1);
    StopAfter steps(k);
    // The pivoted form reports a stop through a shorter result, not a failure: the k pivots found
    // so far are kept.
    EXPECT_EQ(pivoted_cholesky(a, n, steps.signal()).pivots.size(), k);
  }
  // Passing a signal that does not fire must leave the factor unchanged. 203 columns make panels
  // of 64, 64, 64 and 11, so four polls.
  StopAfter never(tarnvelde::testing::kNeverStop);
  std::vector<double> f = a, g = a;
  ASSERT_TRUE(cholesky_in_place(f, n, never.signal()));
  ASSERT_TRUE(cholesky_in_place(g, n));
  EXPECT_EQ(f, g);
  EXPECT_EQ(never.polls(), 4u);  // panels of 64 columns
}

TEST(Cholesky, VectorKernelsGiveThePortableBits) {
  if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  // 37 and 3 are not multiples of the four doubles in an AVX2 register, so the leftover columns
  // are tested too.
  for (std::size_t w : {64, 37, 3}) {
    const std::size_t rows = 45, n = rows + 5;
    rng::Rng g = rng::Rng::seed_from_u64(w);
    std::vector<double> packed(rows * w), a(n * n);
    for (double& v : packed) v = g.next_f64() - 0.5;
    for (double& v : a) v = g.next_f64();
    std::vector<double> b = a;
    detail::trailing_update_portable(packed.data(), w, 3, rows, a.data(), n, 5);
    detail::trailing_update_avx2(packed.data(), w, 3, rows, b.data(), n, 5);
    // Comparing the whole n x n buffer also catches a kernel that writes outside the region it
    // should update.
    EXPECT_EQ(tarnvelde::testing::bytes_of(a), tarnvelde::testing::bytes_of(b)) << w;
  }
  const std::size_t n = 37, m = 7;
  std::vector<double> l = spd(n, 4);
  ASSERT_TRUE(cholesky_in_place(l, n));
  // The factor still carries spd's marker above the diagonal; clearing it gives both kernels a
  // true lower triangular matrix.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) l[i * n + j] = 0.0;
  rng::Rng g = rng::Rng::seed_from_u64(9);
  std::vector<double> x(n * m);
  for (double& v : x) v = g.next_f64();
  std::vector<double> y = x;
  // Each upper solve starts from its own kernel's lower result, so a difference in either step
  // shows in the final bytes.
  detail::solve_lower_portable(l.data(), n, x.data(), m);
  detail::solve_upper_portable(l.data(), n, x.data(), m);
  detail::solve_lower_avx2(l.data(), n, y.data(), m);
  detail::solve_upper_avx2(l.data(), n, y.data(), m);
  EXPECT_EQ(tarnvelde::testing::bytes_of(x), tarnvelde::testing::bytes_of(y));
}

TEST(Dot, FourPartialSumsThenTheTail) {
  const std::vector<double> x = {1e16, 1.0, -1e16, 1.0, 1.0, 1.0, 3.0};
  // The values make the order of addition visible. Near 1e16 doubles are 2 apart, so 1e16 + 1
  // rounds back to 1e16; the grouping below gives (1e16 + 2) - 1e16 + 3 = 5, plain left-to-right
  // addition gives 6, and the exact sum is 7.
  const std::vector<double> y(7, 1.0);
  // s0 = 1e16 + 1, s1 = 1 + 1, s2 = -1e16, s3 = 1; ((s0 + s1) + (s2 + s3)) + (0 + 3)
  const double s0 = 1e16 + 1.0, s1 = 2.0, s2 = -1e16, s3 = 1.0;
  EXPECT_EQ(dot(x.data(), y.data(), 7), ((s0 + s1) + (s2 + s3)) + 3.0);
  EXPECT_EQ(dot(x.data(), y.data(), 0), 0.0);
}

TEST(PivotedCholesky, PicksTheLargestResidualAndStopsAtTheTolerance) {
  EXPECT_TRUE(pivoted_cholesky({}, 0).pivots.empty());
  // All ones has rank one: pivot 0, the first of three equal diagonals, leaves residuals 1 - 1 * 1
  // = 0, so the factor is the single entry 1.
  const std::vector<double> ones(9, 1.0);
  const PivotedFactor f = pivoted_cholesky(ones, 3);
  EXPECT_EQ(f.pivots, std::vector<std::size_t>{0});
  EXPECT_EQ(f.factor, std::vector<double>{1.0});
  // No diagonal entry is positive, so there is no first pivot.
  const std::vector<double> nonpositive = {0.0, 0.0, 0.0, -1.0};
  EXPECT_TRUE(pivoted_cholesky(nonpositive, 2).pivots.empty());

  // Rank 5 Gram matrix of 150 points (pieces of 64 rows run in parallel).
  const std::size_t n = 150, rank = 5;
  rng::Rng g = rng::Rng::seed_from_u64(3);
  std::vector<double> v(n * rank);
  for (double& x : v) x = g.next_f64() - 0.5;
  std::vector<double> k(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t c = 0; c < rank; ++c) s += v[i * rank + c] * v[j * rank + c];
      k[i * n + j] = s;
    }
  // Changing one diagonal entry is a change of rank one, so the rank can reach 6, which the bound
  // rank + 1 below admits.
  k[4 * n + 4] = 10.0;  // the largest diagonal entry is the first pivot
  auto run = [&] {
    const PivotedFactor p = pivoted_cholesky(k, n);
    // Factor and pivots are joined in one vector so that one comparison covers both.
    std::vector<double> flat(p.factor);
    for (std::size_t q : p.pivots) flat.push_back(static_cast<double>(q));
    return flat;
  };
  expect_same_at_1_and_8(run);
  const PivotedFactor p = pivoted_cholesky(k, n);
  ASSERT_GE(p.pivots.size(), rank);
  ASSERT_LE(p.pivots.size(), rank + 1);  // rounding may leave one residual just above 1e-10 x max
  EXPECT_EQ(p.pivots[0], 4u);
  const std::size_t r = p.pivots.size();
  // Row a of the r x r factor belongs to pivots[a], so the product is compared with k at the pivot
  // rows and columns.
  for (std::size_t a = 0; a < r; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (std::size_t c = 0; c < r; ++c) s += p.factor[a * r + c] * p.factor[b * r + c];
      EXPECT_NEAR(s, k[p.pivots[a] * n + p.pivots[b]], 1e-12);
      if (b < a) EXPECT_EQ(p.factor[b * r + a], 0.0);
    }
}

TEST(TriangularSolves, SolveTheFactoredSystem) {
  const std::size_t n = 70, m = 3;
  const std::vector<double> a = spd(n, 11);
  std::vector<double> l = a;
  ASSERT_TRUE(cholesky_in_place(l, n));
  rng::Rng g = rng::Rng::seed_from_u64(5);
  std::vector<double> b(n * m);
  for (double& v : b) v = g.next_f64();
  std::vector<double> x = b;
  // A = L L^T, so L z = b has to be solved first and L^T x = z second.
  solve_lower_in_place(l, n, x, m);
  solve_upper_in_place(l, n, x, m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < m; ++c) {
      double s = 0.0;
      // a holds the marker above its diagonal; max and min redirect those reads to the mirrored
      // lower entry.
      for (std::size_t j = 0; j < n; ++j) s += a[std::max(i, j) * n + std::min(i, j)] * x[j * m + c];
      EXPECT_NEAR(s, b[i * m + c], 1e-12);
    }
  solve_lower_in_place(l, n, x, 0);  // m = 0 touches nothing
}

// The solves in their plain orders: forward row by row, backward column by column.
void plain_lower(const std::vector<double>& l, std::size_t n, std::vector<double>& b, std::size_t m) {
  // Row i subtracts the rows already solved and then divides by its diagonal. Exact zeros are
  // skipped, which matters when a solved value is infinite, since 0 * inf is NaN.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < i; ++d)
      if (l[i * n + d] != 0.0)
        for (std::size_t j = 0; j < m; ++j) b[i * m + j] = b[i * m + j] - l[i * n + d] * b[d * m + j];
    for (std::size_t j = 0; j < m; ++j) b[i * m + j] = b[i * m + j] / l[i * n + i];
  }
}
void plain_upper(const std::vector<double>& l, std::size_t n, std::vector<double>& b, std::size_t m) {
  // Solves with L^T by reading row c of L as column c of L^T. The test c-- > 0 visits n - 1 down
  // to 0 without wrapping the unsigned counter, and does nothing for n = 0.
  for (std::size_t c = n; c-- > 0;) {
    for (std::size_t j = 0; j < m; ++j) b[c * m + j] = b[c * m + j] / l[c * n + c];
    for (std::size_t h = 0; h < c; ++h)
      if (l[c * n + h] != 0.0)
        for (std::size_t j = 0; j < m; ++j) b[h * m + j] = b[h * m + j] - l[c * n + h] * b[c * m + j];
  }
}

TEST(TriangularSolves, BlockedOrderGivesThePlainBits) {
  const std::size_t n = 150;
  std::vector<double> l = spd(n, 21);
  ASSERT_TRUE(cholesky_in_place(l, n));
  // Clears the upper triangle and scatters zeros below the diagonal, for example at (2, 1) since 2
  // * 7 + 1 = 15, so the zero skip is exercised. The diagonal stays, as it is a divisor.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (j > i || (i * 7 + j) % 5 == 0 && j < i) l[i * n + j] = 0.0;
  rng::Rng g = rng::Rng::seed_from_u64(8);
  for (std::size_t m : {1, 7, 32, 128}) {
    std::vector<double> x(n * m);
    for (double& v : x) v = g.next_f64() - 0.5;
    std::vector<double> y = x;
    solve_lower_in_place(l, n, x, m);
    plain_lower(l, n, y, m);
    EXPECT_EQ(tarnvelde::testing::bytes_of(x), tarnvelde::testing::bytes_of(y)) << "lower, m = " << m;
    solve_upper_in_place(l, n, x, m);
    plain_upper(l, n, y, m);
    EXPECT_EQ(tarnvelde::testing::bytes_of(x), tarnvelde::testing::bytes_of(y)) << "upper, m = " << m;
  }
}

TEST(TriangularSolves, SkipExactZeroFactorEntries) {
  const double inf = std::numeric_limits<double>::infinity();
  // With the zero at (1, 0) skipped, b[1] = 4 / 2 = 2; multiplying it by the infinite b[0] would
  // give NaN instead. The upper solve mirrors this.
  const std::vector<double> l = {1.0, 0.0, 0.0, 2.0};
  std::vector<double> b = {inf, 4.0};
  solve_lower_in_place(l, 2, b, 1);
  EXPECT_EQ(b[1], 2.0);
  std::vector<double> c = {4.0, inf};
  solve_upper_in_place(l, 2, c, 1);
  EXPECT_EQ(c[0], 4.0);
  const std::vector<double> with_nan = {1.0, 0.0, std::nan(""), 2.0};
  std::vector<double> d = {1.0, 4.0};
  solve_lower_in_place(with_nan, 2, d, 1);
  EXPECT_TRUE(std::isnan(d[1])) << "a NaN coefficient is not skipped";
}

}  // namespace
}  // namespace tarnvelde::inference::linalg
