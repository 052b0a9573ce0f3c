/*
 * Checks how linear models are fitted in the leaves of a regression tree and how a tree's outputs
 * are scaled. Fixtures build the same cells as dense or CSR storage and derive gradient pairs from
 * a known line, so the expected coefficients follow by hand. The tests go from the parts to the
 * whole: output scaling, the features on each leaf's path, the weighted fit of one leaf, then
 * fit_linear_leaves over entire trees. Whole-tree results are compared through linear_bytes, which
 * joins the four model arrays into one string. The larger fixtures draw from a seeded generator,
 * so each run sees the same data.
 */
#include "tree/linear_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/test_support.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree {
namespace {

using objective::GradientPair;

using ::tarnvelde::testing::kNaN;

// Cells are row-major, and the row count comes from the division, so values must hold a whole
// number of rows. Cells equal to the marker count as absent.
data::DMatrix dense(const std::vector<float>& values, std::size_t n_cols, float missing = kNaN) {
  auto m = data::DMatrix::from_dense(values, values.size() / n_cols, n_cols, missing);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

// The same cells as CSR: NaN cells absent, each row's columns stored in
// descending order so lookups cannot rely on sorted columns.
data::DMatrix csr(const std::vector<float>& values, std::size_t n_cols) {
  // Row r owns the entries from indptr[r] up to indptr[r + 1], so the leading 0 leaves one more
  // offset than there are rows.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  for (std::size_t r = 0; r < values.size() / n_cols; ++r) {
    // The decrement sits inside the test because c is unsigned: the body sees n_cols - 1 down to 0
    // and the loop ends before a wrapped value is used.
    for (std::size_t c = n_cols; c-- > 0;) {
      const float v = values[r * n_cols + c];
      if (std::isnan(v)) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      stored.push_back(v);
    }
    // A row of nothing but NaN repeats the previous offset, which makes it an empty row rather
    // than dropping it and shifting the later ones.
    indptr.push_back(indices.size());
  }
  auto m =
      data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), n_cols);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

// The row list 0 to n - 1, for fits that take all rows in natural order.
std::vector<std::uint32_t> iota_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// Gradient pairs of the target y = a . x + c under hessian h: g = -y h,
// whose weighted least-squares fit is exactly (a, c).
GradientPair linear_target(float y, float h) { return GradientPair{-y * h, h}; }

// Joins the four arrays into one string so that two fitted trees compare with a single equality. A
// tree without a model gives "none", so callers that need a model must check for it separately.
std::string linear_bytes(const RegTree& t) {
  if (!t.linear) return "none";
  return testing::bytes_of(t.linear->offsets) + testing::bytes_of(t.linear->intercepts) +
         testing::bytes_of(t.linear->features) + testing::bytes_of(t.linear->coeffs);
}

// A small deterministic generator for the larger fixtures.
struct Lcg {
  std::uint64_t s;
  // Steps the state modulo 2^64, then scales its top 53 bits by 2^-53. A double holds 53 bits
  // exactly, so the result is at least 0 and strictly below 1, which lets callers turn next() * n
  // into an index below n.
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
};

// ---- scaling ----

TEST(LinearFitScale, LearningRateOverParallelTrees) {
  struct Case {
    double eta;
    std::uint64_t npt;
    // The scale is a float, so this is the float nearest to eta / npt, widened to double.
    double factor;
    double intercept;  // of the intercept 2.0
  };
  // 0.3 / 4 rounds to the float 0.07500000298023224. Intercepts are doubles multiplied by that
  // rounded factor, so 2.0 becomes 0.15000000596046448 and not 0.15.
  const Case cases[] = {{0.3, 1, 0.30000001192092896, 0.6000000238418579},
                        {0.3, 4, 0.07500000298023224, 0.15000000596046448}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.npt);
    EXPECT_EQ(static_cast<double>(tree_output_scale(c.eta, c.npt)), c.factor);

    RegTree t = RegTree::single_leaf(1.0f);
    t.expand_node(0, SplitRule::numeric(0, 0.5f, true), 1.0f, 1.0f, -2.0f, 1.0f);
    t.nodes[0].leaf_value = 7.0f;  // a split's value is not an output
    // Node i owns the terms from offsets[i] up to offsets[i + 1]: the root has none, leaf 1 has
    // the single term on feature 0, and leaf 2 has only its intercept of -1.
    t.linear = LinearLeaves{{0, 0, 1, 1}, {0.0, 2.0, -1.0}, {0}, {1.0}};
    scale_tree_output(t, c.eta, c.npt);
    EXPECT_EQ(t.nodes[0].leaf_value, 7.0f);
    EXPECT_EQ(static_cast<double>(t.nodes[1].leaf_value), c.factor);
    EXPECT_EQ(t.nodes[2].leaf_value, -2.0f * static_cast<float>(c.factor));
    EXPECT_EQ(t.linear->intercepts, (std::vector<double>{0.0, c.intercept, -c.factor}));
    EXPECT_EQ(t.linear->coeffs, (std::vector<double>{c.factor}));

    // With two outputs per node, leaf_vectors is laid out node by node: {5, 5} belongs to the
    // root, {1, 2} to leaf 1 and {-1, 4} to leaf 2. The root's pair must come through unscaled.
    RegTree v = RegTree::single_leaf(1.0f, 2);
    v.expand_node(0, SplitRule::numeric(0, 0.5f, true), 0, 1.0f, 0, 1.0f);
    v.leaf_vectors = {5, 5, 1, 2, -1, 4};
    scale_tree_output(v, c.eta, c.npt);
    const auto s = static_cast<float>(c.factor);
    EXPECT_EQ(v.leaf_vectors, (std::vector<float>{5, 5, s, 2 * s, -s, 4 * s}));
  }
}

// ---- path features ----

TEST(LinearFitPaths, NumericSplitFeaturesAlongEachPath) {
  // 0: f3 -> 1, 2;  1: categorical f5 -> 3, 4;  2: f1 -> 5, 6;
  // 3: f9 (beyond the type list) -> 7, 8;  5: f3 again -> 9, 10;
  // 6: f2, a categorical-typed feature under a numeric split -> 11, 12.
  RegTree t = RegTree::single_leaf(1.0f);
  // Each expansion appends two children, so the order of these calls fixes the node ids that the
  // expected table relies on.
  t.expand_node(0, SplitRule::numeric(3, 0.0f, true), 0, 1, 0, 1);
  t.expand_node(1, SplitRule::categorical(5, {1}, true), 0, 1, 0, 1);
  t.expand_node(2, SplitRule::numeric(1, 0.0f, true), 0, 1, 0, 1);
  t.expand_node(3, SplitRule::numeric(9, 0.0f, true), 0, 1, 0, 1);
  t.expand_node(5, SplitRule::numeric(3, 1.0f, true), 0, 1, 0, 1);
  t.expand_node(6, SplitRule::numeric(2, 0.0f, true), 0, 1, 0, 1);
  // Only feature 2 is marked categorical. Feature 9 has no entry and is treated as numeric.
  const std::vector<std::uint8_t> types = {0, 0, 1, 0, 0, 0};
  using V = std::vector<std::uint32_t>;
  // One entry per node id, with split nodes left empty. Lists are ascending without repeats: leaf
  // 9 passes f3, f1 and f3 again and gets {1, 3}. Leaf 4 gets {3} because the categorical split on
  // f5 adds nothing, and leaf 11 gets {1, 3} because f2 is categorical by type.
  const std::vector<V> want = {{}, {}, {}, {}, {3}, {}, {}, {3, 9}, {3, 9},
                               {1, 3}, {1, 3}, {1, 3}, {1, 3}};
  EXPECT_EQ(leaf_path_features(t.nodes, types), want);
}

TEST(LinearFitPaths, DeepChainWalksWithoutRecursion) {
  // Deep enough that one stack frame per level could exhaust the call stack.
  constexpr std::size_t kDepth = 200'000;
  RegTree t = RegTree::single_leaf(1.0f);
  std::size_t open = 0;
  // Growth continues from the right child each time, so the left children 1, 3, 5 and so on stay
  // leaves at increasing depth.
  for (std::size_t d = 0; d < kDepth; ++d)
    open = t.expand_node(open, SplitRule::numeric(static_cast<std::uint32_t>(d % 3), 0, true), 0,
                         1, 0, 1)
               .second;
  // With an empty type list, all three features count as numeric.
  const auto paths = leaf_path_features(t.nodes, {});
  EXPECT_EQ(paths[1], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(paths[3], (std::vector<std::uint32_t>{0, 1}));
  // The path holds 200,000 splits but just three distinct features, so the list stays at three
  // entries.
  EXPECT_EQ(paths[open], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(paths[0].empty());
}

// ---- one leaf ----

TEST(LinearFitLeaf, RecoversAnExactlyLinearTarget) {
  // y = 2 x0 - 3 x2 + 0.5 with varying hessians; column 1 is not on the path.
  const std::vector<float> x = {1, 9, 0,  2, kNaN, 1, -1, 4, 3, 0, 0, -2,
                                3, 1, 1,  -2, 5, -1, 0.5f, 2, 2};
  std::vector<GradientPair> g;
  // The target has no residual, so uneven positive weights must not move the solution. Row 1 has y
  // = 2 * 2 - 3 * 1 + 0.5 = 1.5 and h = 2, hence g = -3, and it counts although its column 1 is
  // NaN.
  const float hs[] = {1, 2, 0.5f, 1, 4, 1, 0.25f};
  for (std::size_t r = 0; r < 7; ++r)
    g.push_back(linear_target(2 * x[r * 3] - 3 * x[r * 3 + 2] + 0.5f, hs[r]));
  const data::DMatrix m = dense(x, 3);
  // These are column numbers of the matrix, not positions in the fit, so the second term must
  // report feature 2.
  const std::vector<std::uint32_t> feats = {0, 2};
  const auto fit = fit_leaf_linear_model(feats, iota_rows(7), m, g, 0.0);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->intercept, 0.5, 1e-12);
  ASSERT_EQ(fit->terms.size(), 2u);
  EXPECT_EQ(fit->terms[0].feature, 0u);
  EXPECT_NEAR(fit->terms[0].coefficient, 2.0, 1e-12);
  EXPECT_EQ(fit->terms[1].feature, 2u);
  EXPECT_NEAR(fit->terms[1].coefficient, -3.0, 1e-12);

  // The same from CSR storage, bit for bit.
  EXPECT_EQ(fit_leaf_linear_model(feats, iota_rows(7), csr(x, 3), g, 0.0), fit);
}

TEST(LinearFitLeaf, PivotingOrderDoesNotPermuteTheSolution) {
  // Small x0 and large x1: the intercept's and x1's diagonals outweigh x0's,
  // so elimination pivots away from the natural order; the solution still
  // comes back in feature order. y = 3 x0 + 0.5 x1 - 1.
  const std::vector<float> x = {-0.5f, 10, 0.25f, 12, 0.5f, 9, -0.25f, 14, 0.125f, 11, 0, 13};
  std::vector<GradientPair> g;
  for (std::size_t r = 0; r < 6; ++r)
    g.push_back(linear_target(3 * x[r * 2] + 0.5f * x[r * 2 + 1] - 1, 1));
  const auto fit =
      fit_leaf_linear_model(std::vector<std::uint32_t>{0, 1}, iota_rows(6), dense(x, 2), g, 0.0);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->intercept, -1.0, 1e-11);
  ASSERT_EQ(fit->terms.size(), 2u);
  EXPECT_EQ(fit->terms[0].feature, 0u);
  EXPECT_NEAR(fit->terms[0].coefficient, 3.0, 1e-11);
  EXPECT_EQ(fit->terms[1].feature, 1u);
  EXPECT_NEAR(fit->terms[1].coefficient, 0.5, 1e-11);
}

TEST(LinearFitLeaf, SkippedRowsTakeNoPart) {
  // Rows 0-4 are clean; rows 5 and 6 miss a path feature (NaN, or the
  // marker), row 7 misses only the off-path feature 1 and is kept.
  for (const float marker : {kNaN, -999.0f}) {
    SCOPED_TRACE(marker);
    const float gap = std::isnan(marker) ? kNaN : marker;
    const std::vector<float> x = {1, 0, 2,  -1, 0, 1, 2, 0, -1, 0, 0, 0, 3, 0, 3,
                                  gap, 0, 1, 2, 0, gap, 1, gap, -2};
    // Rows 5 and 6 carry huge gradients and a hessian of 9, so letting either into the sums would
    // change the fit visibly.
    const std::vector<GradientPair> g = {{-1, 1}, {2, 1},     {0.5f, 2},  {1, 1},
                                         {-3, 0.5f}, {1e6f, 9}, {-1e6f, 9}, {0.25f, 1}};
    const data::DMatrix m = dense(x, 3, marker);
    const std::vector<std::uint32_t> feats = {0, 2};
    // Mixes in the two skipped rows and row 1000, which lies past the eight rows of the matrix.
    // The usable rows keep the same relative order as in kept, so the sums add up in the same
    // order and exact equality can be asked for.
    const std::vector<std::uint32_t> listed = {0, 5, 1, 2, 6, 3, 4, 7, 1000};
    const std::vector<std::uint32_t> kept = {0, 1, 2, 3, 4, 7};
    const std::vector<std::uint32_t> without_7 = {0, 1, 2, 3, 4};
    const auto clean = fit_leaf_linear_model(feats, kept, m, g, 0.5);
    // Without this check, two failed fits would compare equal and the next expectation would prove
    // nothing.
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(fit_leaf_linear_model(feats, listed, m, g, 0.5), clean);
    EXPECT_NE(fit_leaf_linear_model(feats, without_7, m, g, 0.5), clean) << "row 7 must take part";
  }
}

TEST(LinearFitLeaf, RidgeWeighsOnTheCoefficientsOnly) {
  // x = +-1 with g = -2 and 1: A = diag(2, 2), rhs = (3, 1).
  const data::DMatrix m = dense({1, -1}, 1);
  const std::vector<GradientPair> g = {{-2, 1}, {1, 1}};
  const std::vector<std::uint32_t> feat = {0};
  struct Case {
    double ridge, coefficient;
  };
  // The coefficient is 3 / (2 + ridge), so a ridge of 4 gives 3 / 6 = 0.5, while the intercept
  // stays at 1 / 2 whatever the ridge.
  for (const Case c : {Case{0.0, 1.5}, Case{1.0, 1.0}, Case{4.0, 0.5}}) {
    const auto fit = fit_leaf_linear_model(feat, iota_rows(2), m, g, c.ridge);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->intercept, 0.5) << c.ridge;
    EXPECT_EQ(fit->terms, (std::vector<LinearTerm>{{0, c.coefficient}})) << c.ridge;
  }
}

TEST(LinearFitLeaf, InterceptOnlyIsMinusGradientOverHessian) {
  const data::DMatrix m = dense({kNaN, 1, kNaN}, 1);  // values are never read
  const std::vector<GradientPair> g = {{1, 0.5f}, {2, 0.25f}, {-0.5f, 1}};
  // With no path features, no cell can disqualify a row, so the NaN rows count too. The ridge of 5
  // must have no effect, as there is no coefficient for it to act on.
  const auto fit = fit_leaf_linear_model({}, iota_rows(3), m, g, 5.0);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->intercept, -(1.0 + 2.0 + -0.5) / (0.5 + 0.25 + 1.0));
  EXPECT_TRUE(fit->terms.empty());
}

TEST(LinearFitLeaf, UnderdeterminedSingularOrNonFiniteGivesNothing) {
  struct Case {
    const char* name;
    std::vector<float> x;  // 2 columns
    std::vector<std::uint32_t> features;
    std::vector<GradientPair> g;
  };
  const std::vector<GradientPair> g4 = {{1, 1}, {-2, 1}, {0.5f, 2}, {3, 1}};
  // The first cases have fewer kept rows than unknowns: two features plus the intercept need three
  // rows, but only rows 0 and 1 have both cells. Duplicate columns, and a column of fives that is
  // a multiple of the intercept's column, make the system singular. The last four spoil the sums
  // with zero or non-finite gradient pairs.
  const Case cases[] = {
      {"one feature, one kept row", {1, 0, kNaN, 0, kNaN, 0, kNaN, 0}, {0}, g4},
      {"two features, two kept rows", {1, 2, 3, 5, kNaN, 1, 4, kNaN}, {0, 1}, g4},
      {"no rows kept", {kNaN, 1, kNaN, 2, kNaN, 3, kNaN, 4}, {0}, g4},
      {"feature beyond the columns", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 2}, g4},
      {"duplicate columns", {1, 1, 2, 2, -3, -3, 0.5f, 0.5f}, {0, 1}, g4},
      {"constant feature", {5, 1, 5, 2, 5, 3, 5, 4}, {0}, g4},
      {"zero hessian sum", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"zero hessians", {1, 2, 3, 4, 5, 6, 7, 8}, {1}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"infinite gradient",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {0},
       {{1, 1}, {std::numeric_limits<float>::infinity(), 1}, {3, 1}, {4, 1}}},
      {"NaN hessian", {1, 2, 3, 4, 5, 6, 7, 8}, {0}, {{1, 1}, {2, kNaN}, {3, 1}, {4, 1}}},
  };
  // The ridge must be 0 here: a positive one would make the duplicate-column and constant-feature
  // systems solvable.
  for (const Case& c : cases) {
    EXPECT_EQ(fit_leaf_linear_model(c.features, iota_rows(4), dense(c.x, 2), c.g, 0.0),
              std::nullopt)
        << c.name;
  }
}

TEST(LinearFitLeaf, TinyCoefficientsAreDropped) {
  // x = +-1 with g = -k and +k: the coefficient is exactly k, the intercept 0.
  const data::DMatrix m = dense({1, -1}, 1);
  // Widened to double, this float equals kLinearCoefficientFloor, so the cases can sit exactly on
  // the boundary and one float step above it.
  const float floor32 = 1e-35f;
  struct Case {
    float k;
    bool kept;
  };
  // The comparison is on magnitude and strict: a coefficient equal to the floor is dropped, and
  // the next float up is kept with either sign.
  const Case cases[] = {{1e-36f, false},
                        {-1e-36f, false},
                        {floor32, false},
                        {std::nextafter(floor32, 1.0f), true},
                        {-std::nextafter(floor32, 1.0f), true}};
  EXPECT_EQ(kLinearCoefficientFloor, 1.0000000180025095e-35);
  for (const Case& c : cases) {
    const auto fit = fit_leaf_linear_model(std::vector<std::uint32_t>{0}, iota_rows(2), m,
                                           std::vector<GradientPair>{{-c.k, 1}, {c.k, 1}}, 0.0);
    // Dropping the only term still yields a fit, one with just an intercept, which differs from
    // the empty result of a failed fit.
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->intercept, 0.0);
    if (c.kept)
      EXPECT_EQ(fit->terms, (std::vector<LinearTerm>{{0, static_cast<double>(c.k)}})) << c.k;
    else
      EXPECT_TRUE(fit->terms.empty()) << c.k;
  }
}

// ---- whole trees ----

TEST(LinearFitTree, SingleLeafTreeGetsNoLinearLeaves) {
  RegTree t = RegTree::single_leaf(3.0f);
  t.nodes[0].leaf_value = 1.5f;
  const data::DMatrix m = dense({1, 2, 3}, 1);
  const std::vector<GradientPair> g = {{1, 1}, {2, 1}, {3, 1}};
  // A root that is itself a leaf gets no model even though three usable rows reach it, and its
  // leaf value stays as it was.
  fit_linear_leaves(t, {}, iota_rows(3), m, g, 0.0);
  EXPECT_FALSE(t.linear.has_value());
  EXPECT_EQ(t.nodes[0].leaf_value, 1.5f);
}

// Root: f0 < 0 (missing left) -> leaf 1 (y = 2 x + 1) | leaf 2 (y = -x + 3).
struct TwoLines {
  // Rows 0 to 4 reach leaf 1, the NaN by the default direction, and rows 5 to 9 reach leaf 2. The
  // final 0 goes right because the split is strict: 0 < 0 is false.
  std::vector<float> x = {-3, -2, -1, -0.5f, kNaN, 1, 2, 3, 4, 0};
  std::vector<GradientPair> g;
  RegTree tree = RegTree::single_leaf(1.0f);
  TwoLines() {
    // The leaf values 0.125 and 0.25 match neither line's intercept, so a leaf that fell back to
    // its value can be told from a fitted one.
    tree.expand_node(0, SplitRule::numeric(0, 0.0f, true), 0.125f, 1, 0.25f, 1);
    for (const float v : x) {
      if (std::isnan(v)) {
        g.push_back({1e6f, 3});  // reaches leaf 1 by default but takes no part
      } else {
        // For v = -3 the left line gives y = -5 with hessian 2, so g = 10.
        g.push_back(v < 0 ? linear_target(2 * v + 1, 2) : linear_target(-v + 3, 1));
      }
    }
    // A stale model the fit must replace.
    tree.linear = LinearLeaves{{0, 1, 1, 1}, {9, 9, 9}, {0}, {9}};
  }
};

TEST(LinearFitTree, EachLeafFitsItsOwnLine) {
  TwoLines w;
  const data::DMatrix m = dense(w.x, 1);
  fit_linear_leaves(w.tree, {}, iota_rows(w.x.size()), m, w.g, 0.0);
  ASSERT_TRUE(w.tree.linear.has_value());
  const LinearLeaves& ll = *w.tree.linear;
  // Leaf 1 owns term 0 and leaf 2 owns term 1, while the root's range is empty.
  EXPECT_EQ(ll.offsets, (std::vector<std::uint32_t>{0, 0, 1, 2}));
  EXPECT_EQ(ll.features, (std::vector<std::uint32_t>{0, 0}));
  ASSERT_EQ(ll.intercepts.size(), 3u);
  EXPECT_EQ(ll.intercepts[0], 0.0);
  EXPECT_NEAR(ll.intercepts[1], 1.0, 1e-12);
  EXPECT_NEAR(ll.intercepts[2], 3.0, 1e-12);
  ASSERT_EQ(ll.coeffs.size(), 2u);
  EXPECT_NEAR(ll.coeffs[0], 2.0, 1e-12);
  EXPECT_NEAR(ll.coeffs[1], -1.0, 1e-12);

  // The builder's kept rows give the same leaves as walking the sample.
  TwoLines kept;
  const std::vector<std::uint32_t> left = {0, 1, 2, 3, 4};
  const std::vector<std::uint32_t> right = {5, 6, 7, 8, 9};
  // The lists are given in descending node order and the sample is empty, so the rows can only
  // come from the lists and the result must not depend on their order. Row 4, the NaN, is listed
  // for leaf 1 and still has to be skipped by the fit.
  const std::vector<LeafRowsView> lists = {{2, right}, {1, left}};
  fit_linear_leaves(kept.tree, lists, {}, m, kept.g, 0.0);
  EXPECT_EQ(linear_bytes(kept.tree), linear_bytes(w.tree));

  // A node without a list has no rows and keeps its value.
  TwoLines partial;
  // Once lists are given, the sample is not walked to fill the gaps: leaf 2 ends with an empty
  // term range and its old value 0.25 as intercept, although sampled rows would reach it.
  const std::vector<LeafRowsView> only_left = {{1, left}};
  fit_linear_leaves(partial.tree, only_left, iota_rows(w.x.size()), m, partial.g, 0.0);
  EXPECT_EQ(partial.tree.linear->offsets, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(partial.tree.linear->intercepts[2], 0.25);
}

TEST(LinearFitTree, ConstantLeavesAndDroppedTerms) {
  // Root: categorical f1 in {1} -> leaf 1 | node 2: f0 < 2 -> leaf 3 | node 4;
  // node 4: f0 < 10 -> leaf 5 | leaf 6.
  //   leaf 1: categorical path only -> -sum G / sum H, no terms;
  //   leaf 3: one kept row (row 3 misses f0) for one path feature -> its leaf value;
  //   leaf 5: coefficient 1e-36 -> dropped (intercept -4e-36);
  //   leaf 6: no rows -> its leaf value.
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::categorical(1, {1}, false), 0.5f, 1, 0, 1);
  t.expand_node(2, SplitRule::numeric(0, 2.0f, true), -0.75f, 1, 0, 1);
  t.expand_node(4, SplitRule::numeric(0, 10.0f, false), 0, 1, 1.25f, 1);
  // Rows 0 and 1 have category 1 and go to leaf 1. Row 2 and, by default direction, row 3 go to
  // leaf 3. Rows 4 and 5, with f0 of 3 and 5, go to leaf 5, and none reaches 10 for leaf 6.
  const std::vector<float> x = {4, 1,  7, 1,  1, 0,  kNaN, 0,  3, 0,  5, 2};
  const float k = 1e-36f;
  // Leaf 1 gets -(1 - 4) / (0.5 + 1.5) = 1.5. In leaf 5 the cells lie 1 below and above their mean
  // of 4, so gradients k and -k give slope k and intercept -4k.
  const std::vector<GradientPair> g = {{1, 0.5f}, {-4, 1.5f}, {2, 1}, {8, 8}, {k, 1}, {-k, 1}};
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse);
    // The fit writes into the tree, so each storage form starts from a fresh copy.
    RegTree fitted = t;
    fit_linear_leaves(fitted, {}, iota_rows(6), sparse ? csr(x, 2) : dense(x, 2), g, 0.0);
    ASSERT_TRUE(fitted.linear.has_value());
    const LinearLeaves& ll = *fitted.linear;
    // Seven nodes need eight offsets, all 0 because no leaf keeps a term.
    EXPECT_EQ(ll.offsets, (std::vector<std::uint32_t>(8, 0)));
    EXPECT_TRUE(ll.features.empty());
    EXPECT_TRUE(ll.coeffs.empty());
    ASSERT_EQ(ll.intercepts.size(), 7u);
    EXPECT_EQ(ll.intercepts[1], -(1.0 + -4.0) / (0.5 + 1.5));
    EXPECT_EQ(ll.intercepts[3], -0.75);
    // The intercept is the one solved together with the dropped slope. It is not refitted, which
    // would have given 0.
    EXPECT_NEAR(ll.intercepts[5], -4.0 * static_cast<double>(k), 1e-48);
    EXPECT_EQ(ll.intercepts[6], 1.25);
    for (const std::size_t split : {0, 2, 4}) EXPECT_EQ(ll.intercepts[split], 0.0);
  }
}

// A depth-4 tree over 6 features of random data with missing cells, and
// gradients; enough rows that the leaf walk runs in several pieces.
struct RandomForestFixture {
  static constexpr std::size_t kCols = 6;
  std::vector<float> x;
  std::vector<GradientPair> g;
  std::vector<std::uint32_t> sample;
  RegTree tree = RegTree::single_leaf(1.0f);

  explicit RandomForestFixture(std::size_t n_rows) {
    Lcg rng{42};
    for (std::size_t i = 0; i < n_rows * kCols; ++i) {
      const bool missing = rng.next() < 0.05;
      // Drawn even when the cell will be missing, so each cell uses exactly two draws and the
      // sequence does not shift with the gaps.
      const auto v = static_cast<float>(rng.next() * 4 - 2);
      x.push_back(missing ? kNaN : v);
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float* row = x.data() + r * kCols;
      // The target is x0 - 2 x1 with missing cells taken as 0.
      const float y = (std::isnan(row[0]) ? 0 : row[0]) - 2 * (std::isnan(row[1]) ? 0 : row[1]);
      const auto h = static_cast<float>(0.5 + rng.next());
      const double noise = rng.next() - 0.5;
      g.push_back({static_cast<float>(-y * h + noise), h});
    }
    // Every third row, in a scrambled order.
    for (std::size_t r = 0; r < n_rows; r += 3) sample.push_back(static_cast<std::uint32_t>(r));
    // A shuffle from the back: the drawn position lies in 0 to i - 1 because next() stays below 1.
    for (std::size_t i = sample.size(); i > 1; --i)
      std::swap(sample[i - 1],
                sample[static_cast<std::size_t>(rng.next() * static_cast<double>(i))]);
    std::vector<std::size_t> level = {0};
    // Each round splits every node of the current level, so four rounds end with 16 leaves.
    for (int depth = 0; depth < 4; ++depth) {
      std::vector<std::size_t> next;
      for (const std::size_t node : level) {
        // Each draw has its own statement because the evaluation order of function arguments is
        // unspecified. Drawing inside the call could give a different tree on another compiler.
        const auto f = static_cast<std::uint32_t>(rng.next() * kCols);
        const auto threshold = static_cast<float>(rng.next() * 2 - 1);
        const bool default_left = rng.next() < 0.5;
        const auto left_value = static_cast<float>(rng.next());
        const auto right_value = static_cast<float>(rng.next());
        const auto [l, r] = tree.expand_node(node, SplitRule::numeric(f, threshold, default_left),
                                             left_value, 1, right_value, 1);
        next.push_back(l);
        next.push_back(r);
      }
      level = next;
    }
  }
};

TEST(LinearFitTree, ParallelFitEqualsSerial) {
  const RandomForestFixture fx(30'000);
  const data::DMatrix m = dense(fx.x, RandomForestFixture::kCols);
  const std::string bytes = testing::expect_same_at_1_and_8([&] {
    // The lambda runs more than once, so it must fit a copy and leave the shared fixture
    // untouched.
    RegTree t = fx.tree;
    fit_linear_leaves(t, {}, fx.sample, m, fx.g, 0.25);
    return linear_bytes(t);
  });
  RegTree t = fx.tree;
  fit_linear_leaves(t, {}, fx.sample, m, fx.g, 0.25);
  // Guards against a hollow pass in which the compared models hold hardly any terms. The tree has
  // 16 leaves, so this asks for an average of one term each.
  EXPECT_GE(t.linear->features.size(), 16u) << "most leaves should carry terms";
}

TEST(LinearFitTree, CsrAndDenseGiveTheSameFits) {
  const RandomForestFixture fx(3'000);
  RegTree a = fx.tree;
  RegTree b = fx.tree;
  fit_linear_leaves(a, {}, fx.sample, dense(fx.x, RandomForestFixture::kCols), fx.g, 0.0);
  fit_linear_leaves(b, {}, fx.sample, csr(fx.x, RandomForestFixture::kCols), fx.g, 0.0);
  ASSERT_TRUE(a.linear.has_value());
  // Two models without terms could match trivially, so at least one term must exist before the
  // bytes are compared.
  EXPECT_FALSE(a.linear->features.empty());
  EXPECT_EQ(linear_bytes(a), linear_bytes(b));
}

}  // namespace
}  // namespace tarnvelde::tree
