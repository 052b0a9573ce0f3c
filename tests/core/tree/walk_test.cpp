/*
 * Checks that the different ways of walking a regression tree agree: from a slice of values, from
 * a matrix row, over a list of rows, and one level per call through a position vector. Small trees
 * are grown from a single leaf with expand_node, and the expected leaves and outputs are written
 * out or recomputed by hand. Leaves hold a scalar, a linear model or a vector. The last test takes
 * leaf_of and predict_row as its reference for the bulk loops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "support/test_support.hpp"
#include "tree/linear.hpp"
#include "tree/regtree.hpp"
#include "tree/walk.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::walk_test {
namespace {

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

data::DMatrix dense(std::vector<float> values, std::size_t n_cols) {
  const std::size_t n_rows = values.size() / n_cols;
  auto m = data::DMatrix::from_dense(values, n_rows, n_cols, kNaN);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

// Node 0: feature 0 < 1.5 (missing right) -> node 1, else leaf 2 (20.0).
// Node 1: feature 1 in {3, 7} (missing left) -> leaf 3 (30.0), else leaf 4 (40.0).
RegTree two_level() {
  // Child ids follow the order of the splits: node 0 gets 1 and 2, then node 1 gets 3 and 4. The
  // leaf ids expected below depend on it.
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 1.5f, false), 0, 1, 20.0f, 1);
  t.expand_node(1, SplitRule::categorical(1, {7, 3}, true), 30.0f, 1, 40.0f, 1);
  return t;
}

TEST(TreeWalk, ValuesAndMatrixRowsReachTheSameLeaves) {
  const RegTree t = two_level();
  struct Case {
    float f0, f1;
    std::uint32_t leaf;
  };
  // 1.5 goes right because the comparison is strictly less than. 7.5 matches category 7, so the
  // fraction is dropped before the lookup, while -1 matches no category and goes right to leaf 4.
  const Case cases[] = {
      {1.4f, 3.0f, 3}, {1.4f, 7.5f, 3}, {1.4f, 4.0f, 4},  {1.4f, kNaN, 3},
      {1.5f, 3.0f, 2}, {kInf, 3.0f, 2}, {kNaN, 3.0f, 2},  {-kInf, -1.0f, 4},
  };
  std::vector<float> values;
  for (const Case& c : cases) {
    EXPECT_EQ(t.leaf_of_values(std::vector<float>{c.f0, c.f1}), c.leaf) << c.f0 << " " << c.f1;
    EXPECT_EQ(t.predict_values(std::vector<float>{c.f0, c.f1}), t.nodes[c.leaf].leaf_value);
    // Cases with an infinite feature 0 are checked by slice only. The loop below must skip the
    // same two, or r would no longer match the six matrix rows.
    if (std::isfinite(c.f0) || std::isnan(c.f0)) {
      values.push_back(c.f0);
      values.push_back(c.f1);
    }
  }
  const data::DMatrix m = dense(values, 2);
  std::vector<std::uint32_t> rows;
  std::vector<std::size_t> want;
  std::size_t r = 0;
  for (const Case& c : cases) {
    if (!(std::isfinite(c.f0) || std::isnan(c.f0))) continue;
    EXPECT_EQ(t.leaf_of(m, r), c.leaf);
    EXPECT_EQ(t.predict_row(m, r), t.nodes[c.leaf].leaf_value);
    // Inserting at the front reverses both lists together, so rows ends as 5 down to 0 and a
    // result in matrix order would fail.
    rows.insert(rows.begin(), static_cast<std::uint32_t>(r));
    want.insert(want.begin(), c.leaf);
    ++r;
  }
  // Leaf ids come back in list order.
  EXPECT_EQ(collect_leaf_indices(t, m, rows), want);
  EXPECT_EQ(collect_leaf_indices_for_linear_fit(t, m, rows),
            std::vector<std::uint32_t>(want.begin(), want.end()));
  // A row beyond the matrix, or a feature beyond its columns, is missing.
  EXPECT_EQ(t.leaf_of(m, 1000), 2u);
  const data::DMatrix narrow = dense({1.0f}, 1);
  EXPECT_EQ(t.leaf_of(narrow, 0), 3u);
  // A slice too short for the tree's features is an invariant violation.
  EXPECT_THROW(t.predict_values(std::vector<float>{1.0f}), error::InternalError);
}

TEST(TreeWalk, LinearLeaves) {
  // Root on feature 0 at 0.0: left leaf 1 has three terms, right leaf 2 none.
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(0, 0.0f, true), -5.0f, 1, 6.0f, 1);
  LinearLeaves ll;
  // The terms of node i run from offsets[i] up to offsets[i + 1]: none for the root, 0 to 3 for
  // leaf 1, 3 to 3 for leaf 2.
  ll.offsets = {0, 0, 3, 3};
  ll.intercepts = {0.0, 0.1, 0.3};
  ll.features = {1, 2, 3};
  ll.coeffs = {0.7, -1.3, 2.9};
  t.linear = ll;
  ASSERT_TRUE(t.validate(4));

  const float x1 = 1.1f, x2 = 2.3f, x3 = -0.7f;
  // Summed in double in term order and rounded to float once at the end. The comparison is exact,
  // so another order could fail in the last bit.
  double want = 0.1;
  want = want + 0.7 * static_cast<double>(x1);
  want = want + -1.3 * static_cast<double>(x2);
  want = want + 2.9 * static_cast<double>(x3);
  EXPECT_EQ(t.predict_values(std::vector<float>{-1.0f, x1, x2, x3}), static_cast<float>(want));
  // The second of three term features missing: the leaf's own value.
  EXPECT_EQ(t.predict_values(std::vector<float>{-1.0f, x1, kNaN, x3}), -5.0f);
  // No terms: the intercept rounded to f32.
  EXPECT_EQ(t.predict_values(std::vector<float>{1.0f, x1, x2, x3}), static_cast<float>(0.3));

  const data::DMatrix m = dense({-1.0f, x1, x2, x3, -1.0f, x1, kNaN, x3}, 4);
  EXPECT_EQ(t.predict_row(m, 0), static_cast<float>(want));
  EXPECT_EQ(t.predict_row(m, 1), -5.0f);
  std::vector<float> margin = {10.0f, 20.0f, 30.0f, 40.0f};
  linear_leaf_value(margin, 1, 0, 1, m, 2, t, *t.linear);
  linear_leaf_value(margin, 0, 1, 1, m, 2, t, *t.linear);
  // Row 0's linear output is added to entry 3 and row 1's fallback of -5 to entry 2, so 30 becomes
  // 25.
  EXPECT_EQ(margin[3], 40.0f + static_cast<float>(want));
  EXPECT_EQ(margin[2], 25.0f);
  EXPECT_EQ(margin[0], 10.0f);
}

TEST(TreeWalk, AddRowOutput) {
  const data::DMatrix m = dense({0.0f, 5.0f}, 1);
  RegTree v = RegTree::single_leaf(1.0f, 3);
  v.expand_node(0, SplitRule::numeric(0, 1.0f, true), 0, 1, 0, 1);
  // Three values per node, in node order. Row 0 reaches leaf 1 and adds 1 and 2 to the two slots,
  // dropping the 3; row 1 reaches leaf 2 and leaves the fourth slot alone.
  v.leaf_vectors = {9, 9, 9, 1, 2, 3, 4, 5, 6};
  std::vector<float> two = {0.5f, 0.5f};
  v.add_row_output(m, 0, two);
  EXPECT_EQ(two, (std::vector<float>{1.5f, 2.5f}));
  std::vector<float> four = {0, 0, 0, 0};
  v.add_row_output(m, 1, four);
  EXPECT_EQ(four, (std::vector<float>{4, 5, 6, 0}));

  RegTree s = RegTree::single_leaf(1.0f);
  s.expand_node(0, SplitRule::numeric(0, 1.0f, true), 2.0f, 1, 3.0f, 1);
  std::vector<float> three = {1, 1, 1};
  s.add_row_output(m, 1, three);
  EXPECT_EQ(three, (std::vector<float>{4, 1, 1}));
  std::vector<float> empty;
  s.add_row_output(m, 1, empty);
}

TEST(TreeWalk, UpdateRowPositionsMovesOneLevelPerCall) {
  const RegTree t = two_level();
  const data::DMatrix m = dense({1.0f, 3.0f, 1.0f, 4.0f, 2.0f, 3.0f, 1.0f, 3.0f}, 2);
  std::vector<std::int32_t> pos = {0, 0, 0, -1};
  // Row 2 is at leaf 2 after this call and must stay there, and the row at -1 is skipped although
  // its values would lead left.
  update_row_positions(t, m, pos);
  EXPECT_EQ(pos, (std::vector<std::int32_t>{1, 1, 2, -1}));
  update_row_positions(t, m, pos);
  EXPECT_EQ(pos, (std::vector<std::int32_t>{3, 4, 2, -1}));
  update_row_positions(t, m, pos);  // all at leaves or outside the sample
  EXPECT_EQ(pos, (std::vector<std::int32_t>{3, 4, 2, -1}));
  std::vector<std::int32_t> bad = {7};
  EXPECT_THROW(update_row_positions(t, m, bad), error::InternalError);
}

TEST(TreeWalk, ParallelLoopsIndependentOfWorkerCount) {
  const RegTree t = two_level();
  constexpr std::size_t kRows = 20000;
  std::vector<float> values(kRows * 2);
  for (std::size_t r = 0; r < kRows; ++r) {
    values[2 * r] = (r % 7 == 0) ? kNaN : static_cast<float>(r % 3);
    values[2 * r + 1] = static_cast<float>(r % 9);
  }
  const data::DMatrix m = dense(values, 2);
  std::vector<std::uint32_t> rows(kRows);
  // 7919 shares no factor with 20000, so each row appears exactly once, in scattered order.
  for (std::size_t i = 0; i < kRows; ++i) rows[i] = static_cast<std::uint32_t>((i * 7919) % kRows);

  const auto out = testing::expect_same_at_1_and_8([&] { return t.predict_rows(m); });
  ASSERT_EQ(out.size(), kRows);
  for (std::size_t r = 0; r < kRows; r += 997) EXPECT_EQ(out[r], t.predict_row(m, r));
  const auto leaves = testing::expect_same_at_1_and_8([&] { return collect_leaf_indices(t, m, rows); });
  const auto fit = testing::expect_same_at_1_and_8(
      [&] { return collect_leaf_indices_for_linear_fit(t, m, rows); });
  for (std::size_t i = 0; i < kRows; i += 991) {
    EXPECT_EQ(leaves[i], t.leaf_of(m, rows[i]));
    EXPECT_EQ(fit[i], t.leaf_of(m, rows[i]));
  }
  const auto positions = testing::expect_same_at_1_and_8([&] {
    // Built inside the lambda because the updates change it in place and each run must start at
    // the root. Two calls reach the bottom of this two-level tree.
    std::vector<std::int32_t> pos(kRows, 0);
    for (std::size_t r = 0; r < kRows; r += 5) pos[r] = -1;
    update_row_positions(t, m, pos);
    update_row_positions(t, m, pos);
    return pos;
  });
  for (std::size_t r = 0; r < kRows; ++r)
    EXPECT_EQ(positions[r], r % 5 == 0 ? -1 : static_cast<std::int32_t>(t.leaf_of(m, r)));
}

}  // namespace
}  // namespace tarnvelde::tree::walk_test
