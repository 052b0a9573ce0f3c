/*
 * Tests the leaf kernel and the solvers that work on it. A kernel is built from trees, the leaf
 * each row reaches and an offset c, then handed to `KernelSolver::build` with a ridge rho, a
 * landmark count and a seed. One-leaf kernels give answers in closed form and reach the size
 * limits cheaply, while trained ensembles supply kernels of higher rank for comparing the exact
 * and Nyström solvers. The remaining tests require identical bytes across worker counts and when
 * an unused stop signal is polled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/kernel.hpp"
#include "inference/solver.hpp"
#include "pool/pool.hpp"
#include "support/stop_after.hpp"
#include "support/test_support.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::inference::kernel_test {
namespace {

using tarnvelde::testing::bytes_of;
using tarnvelde::testing::error_text;
using training::testing::regression_set;
using training::testing::train_with;

tree::RegTree one_leaf(float cover) { return tree::RegTree::single_leaf(cover); }

// All n rows share the root of one tree with cover n, so every kernel entry is 1 / (n + c) and the
// matrix has rank one.
LeafKernel single_leaf_kernel(std::size_t n, double c) {
  const std::vector<tree::RegTree> trees{one_leaf(static_cast<float>(n))};
  const std::vector<std::uint32_t> ids(n, 0);
  auto k = LeafKernel::build(trees, ids, n, c);
  EXPECT_TRUE(k.has_value()) << error_text(k);
  return std::move(*k);
}

// A trained ensemble's kernel over its training rows.
struct Fitted {
  model::BoostedModel model;
  data::DMatrix data;
  LeafKernel kernel;
};
// Uses depth-2 trees and an offset of 0.5, so the rows of the kernel differ from one another,
// unlike those of `single_leaf_kernel`.
Fitted fitted(std::size_t n, std::uint64_t rounds) {
  data::DMatrix d = regression_set(n, 3, 9);
  auto r = train_with({{"max_depth", json::Value(std::uint64_t{2})}}, d, rounds, 2);
  EXPECT_TRUE(r.has_value());
  auto ids = r->model.predict_leaf(d);
  auto k = LeafKernel::build(r->model.trees(), ids->ids, n, 0.5);
  EXPECT_TRUE(k.has_value()) << error_text(k);
  return {std::move(r->model), std::move(d), std::move(*k)};
}

TEST(LeafKernel, OneLeafGivesOneOverNPlusC) {
  const LeafKernel k = single_leaf_kernel(10, 2.0);
  std::vector<double> row(10, 0.0);
  k.add_row(3, row);
  for (double v : row) EXPECT_EQ(v, 1.0 / 12.0);
  std::vector<double> other(10, 0.0);
  const std::uint32_t node = 0;
  // Takes one leaf id per tree in place of a row index, so a point that reaches the same leaves
  // must get the same kernel row.
  k.add_nodes(std::span<const std::uint32_t>(&node, 1), other);
  EXPECT_EQ(other, row);
}

TEST(LeafKernel, RowsSumToOneWithoutOffsetAndTheMatrixIsSymmetric) {
  Fitted f = fitted(50, 4);
  auto ids = f.model.predict_leaf(f.data);
  // Built again with c = 0, since the fixture's 0.5 would break the sum. A leaf of m rows gives m
  // entries of 1 / m, which add to 1, while with the offset they add only to m / (m + 0.5).
  auto k0 = LeafKernel::build(f.model.trees(), ids->ids, 50, 0.0);
  ASSERT_TRUE(k0.has_value());
  std::vector<double> m(50 * 50, 0.0);
  for (std::size_t i = 0; i < 50; ++i) k0->add_row(i, std::span<double>(m.data() + i * 50, 50));
  for (std::size_t i = 0; i < 50; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < 50; ++j) {
      s += m[i * 50 + j];
      // Symmetry is exact, not approximate, so both triangles must come from the same additions.
      EXPECT_EQ(m[i * 50 + j], m[j * 50 + i]);
    }
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
}

TEST(LeafKernel, RefusesLeavesGrownOnMoreRowsThanReachThem) {
  const std::vector<tree::RegTree> trees{one_leaf(11.0f)};
  const std::vector<std::uint32_t> ids(10, 0);
  EXPECT_EQ(error_text(LeafKernel::build(trees, ids, 10, 0.0)),
            "invalid train: leaf 0 of tree 0 was grown on 11 rows but only 10 of these rows reach it: pass the rows "
            "the model was trained on (or refit on)");
  // A leaf no row reaches: refused while its cover is above 0, weight 0 at cover 0.
  tree::RegTree split = one_leaf(4.0f);
  // Node 1 gets cover 4 and node 2 cover 0.5. All four rows are sent to node 1, which leaves node
  // 2 with cover but no rows.
  split.expand_node(0, tree::SplitRule::numeric(0, 0.5f, true), 1.0f, 4.0f, 2.0f, 0.5f);
  const std::vector<std::uint32_t> left(4, 1);
  EXPECT_EQ(error_text(LeafKernel::build(std::vector<tree::RegTree>{split}, left, 4, 0.0)),
            "invalid train: leaf 2 of tree 0 was grown on 0.5 rows but only 0 of these rows reach it: pass the rows "
            "the model was trained on (or refit on)");
  split.nodes[2].sum_hess = 0.0f;
  auto k = LeafKernel::build(std::vector<tree::RegTree>{split}, left, 4, 0.0);
  ASSERT_TRUE(k.has_value());
  // Weights are indexed by leaf, not by node, so entry 1 is node 2. With c = 0 a plain 1 / (0 + 0)
  // would be infinite, hence the explicit 0.
  EXPECT_EQ(k->leaf_weights()[1], 0.0);
}

TEST(LeafKernel, CoversAbove2To24RowsCompareInF32) {
  // 16,777,219 rows: the f32 cover reads 16,777,220.
  const std::size_t n = 16'777'219;
  const std::vector<tree::RegTree> trees{one_leaf(static_cast<float>(n))};
  // Confirms that the rounded cover really exceeds the row count, without which the build below
  // would prove nothing.
  ASSERT_GT(static_cast<double>(trees[0].nodes[0].sum_hess), static_cast<double>(n));
  const std::vector<std::uint32_t> ids(n, 0);
  EXPECT_TRUE(LeafKernel::build(trees, ids, n, 0.0).has_value());
}

TEST(KernelSolver, ExactRowCap) {
  const LeafKernel big = single_leaf_kernel(kMaxExactRows + 1, 0.0);
  EXPECT_EQ(error_text(KernelSolver::build(big.n_rows(), 1.0, 0, 0, big)),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
            "`KernelSolver::Nystrom`");
}

TEST(KernelSolver, ExactAcceptsTheCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an 8192-row factorisation takes minutes under the sanitizers; the release run covers it";
#endif
  // Exactly 8192 rows must pass, so the cap is inclusive.
  const LeafKernel k = single_leaf_kernel(kMaxExactRows, 0.0);
  EXPECT_TRUE(KernelSolver::build(k.n_rows(), 1.0, 0, 0, k).has_value());
}

TEST(KernelSolver, NystromLandmarksAreBoundedBeforeAllocation) {
  // More rows than the landmark limit, so that cutting the request to the row count cannot hide
  // the refusal.
  const LeafKernel big = single_leaf_kernel(9000, 0.0);
  EXPECT_EQ(error_text(KernelSolver::build(big.n_rows(), 1.0, 8193, 0, big)),
            "invalid parameter `landmarks`: the Nyström solver keeps at most 8192 landmarks, got 8193");
  // The request is first cut to the 9000 rows and only then checked, which is why the message
  // reports 9000.
  EXPECT_EQ(error_text(KernelSolver::build(big.n_rows(), 1.0, 1'000'000'000'000, 0, big)),
            "invalid parameter `landmarks`: the Nyström solver keeps at most 8192 landmarks, got 9000");
  const LeafKernel small = single_leaf_kernel(50, 0.0);
  // Here the same huge request shrinks to 50, within the limit, and the build succeeds.
  auto s = KernelSolver::build(50, 1.0, 1'000'000'000'000, 0, small);
  ASSERT_TRUE(s.has_value()) << error_text(s);
  EXPECT_EQ(s->nystrom()->rank, 1u) << "identical kernel rows keep one pivot";
}

// The one-leaf kernel a 11^T with A = a 11^T + rho I: A^-1 (a 1) = a / (rho + a N) 1.
TEST(KernelSolver, OneLeafMomentsInClosedForm) {
  const std::size_t n = 40;
  const double c = 1.0, rho = 0.25, a = 1.0 / (n + c);
  const LeafKernel k = single_leaf_kernel(n, c);
  std::vector<double> block(n, 0.0);
  k.add_row(0, block);
  // With n = 40, c = 1 and rho = 0.25 this is 1 / (0.25 * 41 + 40) = 1 / 50.25, about 0.0199. The
  // sum of the weights is then about 0.796 and the sum of their squares about 0.0158.
  const double x = a / (rho + a * n);
  // Five landmarks are as good as the exact solver here, because a rank-one kernel needs only one
  // pivot.
  for (std::uint64_t landmarks : {0, 5}) {
    auto s = KernelSolver::build(n, rho, landmarks, 3, k);
    ASSERT_TRUE(s.has_value());
    const WeightMoments w = s->weight_moments(block, 1, rho);
    EXPECT_NEAR(w.b[0], n * x, 1e-12) << landmarks;
    EXPECT_NEAR(w.q[0], n * x * x, 1e-12) << landmarks;
  }
}

// Only for solvers built with landmarks, since it reads the Nyström factors directly.
std::string solver_bytes(const KernelSolver& s) {
  const auto* ny = s.nystrom();
  return bytes_of(ny->phi) + bytes_of(ny->factor) + bytes_of(ny->phi_sums);
}

TEST(KernelSolver, NystromOverEveryRowMatchesTheExactMoments) {
  Fitted f = fitted(120, 6);
  const double rho = 0.5;
  auto exact = KernelSolver::build(120, rho, 0, 0, f.kernel);
  ASSERT_TRUE(exact.has_value());
  auto a = KernelSolver::build(120, rho, 120, 1, f.kernel);
  // 500 is cut to the 120 rows, so this matches the build above despite another seed.
  auto b = KernelSolver::build(120, rho, 500, 77, f.kernel);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(solver_bytes(*a), solver_bytes(*b)) << "all rows as landmarks: the seed is unused";
  const std::size_t h = 5;
  std::vector<double> block(h * 120, 0.0);
  // Packs kernel rows 0, 17, 34, 51 and 68 one after the other, the layout `weight_moments` reads.
  for (std::size_t i = 0; i < h; ++i) f.kernel.add_row(i * 17, std::span<double>(block.data() + i * 120, 120));
  const WeightMoments we = exact->weight_moments(block, h, rho);
  const WeightMoments wn = a->weight_moments(block, h, rho);
  for (std::size_t i = 0; i < h; ++i) EXPECT_NEAR(wn.b[i], we.b[i], 1e-8 * std::abs(we.b[i]));
  // `q` is an h by h matrix whose off-diagonal entries can be tiny, so a small absolute tolerance
  // is added.
  for (std::size_t i = 0; i < h * h; ++i) EXPECT_NEAR(wn.q[i], we.q[i], 1e-8 * std::abs(we.q[i]) + 1e-14);
  for (const KernelSolver* s : {&*exact, &*a}) {
    const WeightMoments full = s->weight_moments(block, h, rho);
    // The diagonal variant returns h values instead of h * h. With h = 5, its entry 2 must equal
    // entry 12 of the full matrix, bit for bit.
    const WeightMoments diag = s->weight_moments_diagonal(block, h, rho);
    EXPECT_EQ(bytes_of(full.b), bytes_of(diag.b));
    for (std::size_t i = 0; i < h; ++i) EXPECT_EQ(bytes_of(std::vector<double>{full.q[i * h + i]}), bytes_of(std::vector<double>{diag.q[i]}));
  }
}

TEST(KernelSolver, LandmarkDrawsAreSeededAndWorkerIndependent) {
  Fitted f = fitted(300, 5);
  // Each call already compares 1 and 8 workers and returns the bytes, which lets the lines below
  // look at the seed alone.
  const auto run = [&](std::uint64_t seed) {
    return tarnvelde::testing::expect_same_at_1_and_8([&] {
      auto s = KernelSolver::build(300, 0.5, 40, seed, f.kernel);
      EXPECT_TRUE(s.has_value());
      return solver_bytes(*s);
    });
  };
  const std::string a = run(1);
  EXPECT_EQ(a, run(1));
  EXPECT_NE(a, run(2));
  // The exact solver has no Nyström factors to compare, so its moments stand in for them.
  tarnvelde::testing::expect_same_at_1_and_8([&] {
    auto s = KernelSolver::build(300, 0.5, 0, 0, f.kernel);
    std::vector<double> block(3 * 300, 0.0);
    for (std::size_t i = 0; i < 3; ++i) f.kernel.add_row(i, std::span<double>(block.data() + i * 300, 300));
    const WeightMoments w = s->weight_moments(block, 3, 0.5);
    return bytes_of(w.b) + bytes_of(w.q);
  });
}

// Set before the build or part way through it (kernel rows, factorisation
// steps, row chunks), the stop ends every solver's build; polled but never
// set, it changes no bit of the moments.
TEST(KernelSolver, StopEndsTheBuildAndOtherwiseChangesNothing) {
  using tarnvelde::testing::StopAfter;
  Fitted f = fitted(300, 6);
  std::vector<double> block(3 * 300, 0.0);
  for (std::size_t i = 0; i < 3; ++i) f.kernel.add_row(i * 7, std::span<double>(block.data() + i * 300, 300));
  for (const std::uint64_t landmarks : {0, 40, 300}) {
    // Returns either the error text or the bytes of the moments, so one string comparison serves
    // both the stopped and the completed builds.
    auto build = [&](const util::StopSignal& stop) -> std::string {
      auto r = pool::run_with_nthread(8, [&] { return KernelSolver::build(300, 0.5, landmarks, 3, f.kernel, stop); });
      if (!r) return "error: " + r.error().to_string();
      const WeightMoments w = r->weight_moments(block, 3, 0.5);
      return bytes_of(w.b) + bytes_of(w.q);
    };
    // 0 is a stop set before the build, while 2 and 40 let some polls pass first.
    for (const std::uint64_t k : {0, 2, 40}) {
      StopAfter stop(k);
      EXPECT_EQ(build(stop.signal()), "error: " + tarnvelde::testing::stopped_text()) << landmarks << "/" << k;
    }
    StopAfter never(tarnvelde::testing::kNeverStop);
    EXPECT_EQ(build(never.signal()), build(util::StopSignal{})) << landmarks;
    // If a build polled 40 times or fewer, the largest k above would not fall inside it.
    EXPECT_GT(never.polls(), 40u) << landmarks;
  }
}

}  // namespace
}  // namespace tarnvelde::inference::kernel_test
