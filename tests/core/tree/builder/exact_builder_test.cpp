/*
 * Grows small regression trees with the exact split search and checks their structure, leaf values
 * and leaf rows. Most tests build a dense matrix and gradient pairs, then call Grower::grow, which
 * sorts the columns, makes a column sampler and runs ExactTreeBuilder::grow. Others call the child
 * bounds, the scan of one feature or the column sort directly. Trees and sorted columns are
 * flattened to lists of words, so that runs at 1 and 8 workers can be compared bit for bit. Random
 * data comes from fixed seeds, so adding, removing or reordering a draw changes the data that
 * follows.
 */
#include "tree/builder/exact_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "tree/builder/search.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using objective::GradientPair;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf64;

using ::tarnvelde::testing::bits;

// Values are in row order and NaN marks a missing entry. The types hold one code per column, 1 for
// categorical and 0 for numeric; with none given the matrix is returned untyped.
data::DMatrix matrix(const std::vector<float>& values, std::size_t n_cols,
                     std::vector<std::uint8_t> types = {}) {
  auto m = data::DMatrix::from_dense(values, values.size() / n_cols, n_cols, kNaN);
  EXPECT_TRUE(m.has_value());
  if (types.empty()) return std::move(*m);
  auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(typed.has_value());
  return std::move(*typed);
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

// The parameters and constraints of one tree; not copyable (the
// constraints point at the parameters).
struct Grower {
  config::TrainingParams params;
  SplitConstraints constraints;
  std::optional<ReuseState> reuse;
  double colsample_bylevel = 1.0;

  explicit Grower(std::uint64_t max_depth, double min_child_weight = 0.0, double gamma = 0.0) {
    params.max_depth = max_depth;
    params.gamma = gamma;
    constraints.params = &params;
    // The L2 term is 1, which gives the leaf weight -G / (H + 1) that the tests expect. The split
    // parameters are set here directly, without from_params, so min_child_weight is not rounded to
    // single precision.
    constraints.split_params = SplitParams{1.0, 0.0, 0.0, min_child_weight};
  }
  Grower(const Grower&) = delete;

  std::pair<RegTree, std::vector<LeafRows>> grow(const data::DMatrix& m,
                                                 const std::vector<GradientPair>& grads,
                                                 const std::vector<std::uint32_t>& rows) const {
    const SortedColumns columns = SortedColumns::from_index(m.column_index());
    // A new sampler with the same arguments for each call, so that growing again draws the same
    // columns. One kept between calls would carry its state over and could make equal runs differ.
    ColumnSampler sampler(m.n_cols(), std::nullopt, 1.0, colsample_bylevel, 1.0, 5);
    return ExactTreeBuilder::grow(ExactSettings{constraints, reuse}, columns, m, grads, rows,
                                  sampler, true);
  }
};

// Everything a grown tree and its leaf rows hold, as one list of words.
std::vector<std::uint32_t> words(const std::pair<RegTree, std::vector<LeafRows>>& grown) {
  std::vector<std::uint32_t> w;
  for (const Node& n : grown.first.nodes) {
    // Eleven words per node. Floats go in as bit patterns, so a difference in the last place or in
    // the sign of a zero shows up.
    w.insert(w.end(), {n.split_feature, bits(n.split_cond), n.default_left ? 1u : 0u,
                       static_cast<std::uint32_t>(n.left), static_cast<std::uint32_t>(n.right),
                       bits(n.leaf_value), bits(n.sum_hess), bits(n.split_gain),
                       n.is_categorical ? 1u : 0u, n.cat_begin, n.cat_end});
  }
  w.insert(w.end(), grown.first.categories.begin(), grown.first.categories.end());
  for (const LeafRows& l : grown.second) {
    w.push_back(static_cast<std::uint32_t>(l.node_id));
    // The count goes before the rows, so that two leaves cannot trade rows at their border and
    // still give the same list.
    w.push_back(static_cast<std::uint32_t>(l.rows.size()));
    w.insert(w.end(), l.rows.begin(), l.rows.end());
  }
  return w;
}

TEST(ExactBuilder, RootWithoutGainStaysALeaf) {
  struct Case {
    const char* name;
    std::vector<float> values;  // one feature
    std::vector<GradientPair> grads;
    double gamma;
  };
  const Case cases[] = {
      // Equal gradients: every split loses to the L2 term.
      {"uniform", {1, 2, 3, 4}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0.0},
      {"min_split_loss", {1, 2, 3, 4}, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}}, 1e9},
      {"equal_values", {7, 7, 7, 7}, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}}, 0.0},
  };
  for (const Case& c : cases) {
    Grower g(3, 0.0, c.gamma);
    const data::DMatrix m = matrix(c.values, 1);
    const auto [tree, leaves] = g.grow(m, c.grads, all_rows(c.values.size()));
    ASSERT_EQ(tree.nodes.size(), 1u) << c.name;
    double gs = 0.0, hs = 0.0;
    for (const GradientPair& p : c.grads) {
      gs += p.grad;
      hs += p.hess;
    }
    // The expected weight is computed in double and rounded once at the end; the uniform case
    // gives -4/5 = -0.8.
    EXPECT_EQ(tree.nodes[0].leaf_value, static_cast<float>(-gs / (hs + 1.0))) << c.name;
    EXPECT_EQ(tree.nodes[0].sum_hess, static_cast<float>(hs)) << c.name;
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].rows.size(), c.values.size());
  }
}

// Values one unit in the last place apart, rows of the lower value pulling
// down and of the upper value up; the missing rows decide the direction.
TEST(ExactBuilder, DefaultDirectionAndAdjacentValues) {
  const float a = 1.0f;
  // The next float above 1.0, so no float lies strictly between a and b.
  const float b = std::nextafter(a, 2.0f);
  struct Case {
    const char* name;
    std::optional<GradientPair> missing;  // none: no missing rows
    // With no missing rows the flag comes out true, but two missing rows of zero weight are enough
    // to make it false.
    bool default_left;
  };
  const Case cases[] = {
      {"no_missing", std::nullopt, true},
      {"missing_like_lower", GradientPair{-1, 1}, true},
      {"missing_like_upper", GradientPair{1, 1}, false},
      {"missing_weightless", GradientPair{0, 0}, false},  // equal gain: the ascending pass wins
  };
  for (const Case& c : cases) {
    std::vector<float> values{a, b, a, b, a, b};
    std::vector<GradientPair> grads{{-1, 1}, {1, 1}, {-1, 1}, {1, 1}, {-1, 1}, {1, 1}};
    if (c.missing) {
      values.insert(values.end(), {kNaN, kNaN});
      grads.insert(grads.end(), {*c.missing, *c.missing});
    }
    Grower g(1);
    const data::DMatrix m = matrix(values, 1);
    const auto [tree, leaves] = g.grow(m, grads, all_rows(values.size()));
    ASSERT_EQ(tree.nodes.size(), 3u) << c.name;
    // The threshold must be b itself: a value goes left when it is below the threshold, so a
    // midpoint rounded down to a would send both values right.
    EXPECT_EQ(bits(tree.nodes[0].split_cond), bits(b)) << c.name;
    EXPECT_EQ(tree.nodes[0].default_left, c.default_left) << c.name;
    // The lower value goes left, the upper value right.
    ASSERT_EQ(leaves.size(), 2u);
    // Row 0 holds a and goes left, so the left child, node 1, comes first in the leaf list.
    EXPECT_EQ(leaves[0].node_id, 1u);
    EXPECT_EQ(leaves[0].rows[0], 0u);
    // Three rows hold a; the two missing rows join them when the default is left, which makes
    // five.
    EXPECT_EQ(leaves[0].rows.size(), c.missing && c.default_left ? 5u : 3u) << c.name;
  }
}

// 4,096 rows of three features: a constant one and two identical copies.
// The lower copy wins every tie, serially and across parallel chunks.
TEST(ExactBuilder, TiesGoToTheLowerFeature) {
  constexpr std::size_t kRows = 4096;
  rng::Rng r = rng::Rng::seed_from_u64(3);
  std::vector<float> values;
  std::vector<GradientPair> grads;
  for (std::size_t i = 0; i < kRows; ++i) {
    const float v = static_cast<float>(r.below(64));
    // The constant column offers no cut, so feature 1 is the lowest that can split, and feature 2
    // always matches its gain.
    values.insert(values.end(), {1.0f, v, v});
    grads.push_back({static_cast<float>(std::sin(v * 0.3) + r.next_f64() * 0.2), 1.0f});
  }
  const data::DMatrix m = matrix(values, 3);
  const auto grown = testing::expect_same_at_1_and_8([&] {
    Grower g(3);
    return words(g.grow(m, grads, all_rows(kRows)));
  });
  Grower g(3);
  const auto [tree, leaves] = g.grow(m, grads, all_rows(kRows));
  EXPECT_EQ(words({tree, leaves}), grown);
  // More than three nodes means at least two splits, so the tie rule is also checked below the
  // root.
  ASSERT_GT(tree.nodes.size(), 3u);
  for (const Node& n : tree.nodes)
    if (!n.is_leaf()) {
      EXPECT_EQ(n.split_feature, 1u);
    }
}

// A mixed random matrix (missing values, a categorical column, sampled
// rows) grown under several settings: the same tree at 1 and 8 workers.
TEST(ExactBuilder, SameTreeAtAnyWorkerCount) {
  constexpr std::size_t kRows = 5000;
  constexpr std::size_t kCols = 6;
  rng::Rng r = rng::Rng::seed_from_u64(11);
  std::vector<float> values(kRows * kCols);
  for (std::size_t i = 0; i < kRows; ++i) {
    for (std::size_t c = 0; c < kCols; ++c) {
      // Half steps, with more distinct values in later columns: 20 in column 0, 60 in column 1,
      // 180 in column 4. Column 5 is replaced by seven category codes, but this draw is still used
      // up.
      float v = static_cast<float>(r.below(20 + 40 * c)) * 0.5f;
      if (c == 5) v = static_cast<float>(r.below(7));
      if (r.next_f64() < 0.1) v = kNaN;
      values[i * kCols + c] = v;
    }
  }
  std::vector<GradientPair> grads(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const float x = values[i * kCols + 0];
    const float y = values[i * kCols + 5];
    // A missing x adds nothing. A missing y compares unequal to 3, so it counts like the other
    // categories.
    const double t = (std::isnan(x) ? 0.0 : std::sin(x * 0.2)) + (y == 3.0f ? 1.0 : 0.0);
    // The initialisers in a braced list are evaluated left to right, so the gradient takes its
    // draw before the hessian. The offset of 0.5 keeps hessians well above zero.
    grads[i] = {static_cast<float>(t + r.next_f64() - 0.5), static_cast<float>(0.5 + r.next_f64())};
  }
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < kRows; ++i)
    if (r.next_f64() < 0.8) rows.push_back(i);
  const data::DMatrix m = matrix(values, kCols, {0, 0, 0, 0, 0, 1});

  // Setting 0 is plain, setting 1 turns on monotone and interaction constraints, reuse penalties
  // and column sampling together, and setting 2 passes a max_depth of 0.
  for (int config = 0; config < 3; ++config) {
    auto grow = [&] {
      // Built inside the lambda, so each run starts with fresh constraints and reuse state.
      Grower g(config == 2 ? 0 : 5, 1.0);
      if (config == 1) {
        // Three codes for six columns; columns 3 to 5 stay unconstrained.
        g.constraints.monotone = {1, 0, -1};
        g.constraints.interaction_sets =
            std::vector<std::vector<std::uint32_t>>{{0, 1, 5}, {2, 3, 4}};
        ReuseState reuse;
        reuse.used = {0, 1, 0, 0, 0, 1};
        reuse.thresholds.resize(kCols);
        // Thresholds are stored as float bit patterns. 10.25 lies midway between 10.0 and 10.5,
        // neighbouring values on the half-step grid of column 1, so it is a cut the search can
        // really meet.
        reuse.thresholds[1].insert(bits(10.25f));
        reuse.category_sets.resize(kCols);
        reuse.penalty_feature = 0.5f;
        reuse.penalty_threshold = 0.25f;
        g.reuse = std::move(reuse);
        g.colsample_bylevel = 0.8;
      }
      return words(g.grow(m, grads, rows));
    };
    const std::vector<std::uint32_t> w = testing::expect_same_at_1_and_8(grow);
    EXPECT_GT(w.size(), 11u * 7) << "config " << config;
  }
}

// The child weights 0.5 and 1.5 meet at 1.0, which divides the parent's range [-1, 3]. An
// increasing numeric split gives the left child the lower part; a category set gives it the upper
// part. Direction 0 passes the parent's range to both children.
TEST(ExactBuilder, ChildBoundsTable) {
  const WeightBounds parent{-1.0, 3.0};
  NodeSplit numeric = NodeSplit::initial();
  numeric.left_weight = 0.5;
  numeric.right_weight = 1.5;
  NodeSplit categorical = numeric;
  categorical.rule = SplitRule::category_set({2});
  const WeightBounds below{-1.0, 1.0};
  const WeightBounds above{1.0, 3.0};
  struct Case {
    const NodeSplit* split;
    std::int8_t direction;
    WeightBounds left, right;
  };
  const Case cases[] = {
      {&numeric, 0, parent, parent},       {&categorical, 0, parent, parent},
      {&numeric, 1, below, above},         {&numeric, -1, above, below},
      {&categorical, 1, above, below},     {&categorical, -1, below, above},
  };
  for (const Case& c : cases) {
    const auto [l, r] = exact_child_bounds(parent, *c.split, c.direction);
    EXPECT_EQ(l, c.left) << int(c.direction) << c.split->rule.categorical;
    EXPECT_EQ(r, c.right) << int(c.direction) << c.split->rule.categorical;
  }
  // Weights too large to add: halves added instead.
  NodeSplit huge = numeric;
  // The sum 2e308 is beyond the largest double, about 1.8e308, and would make the midpoint
  // infinite. Halving first gives 5e307 + 5e307 = 1e308.
  huge.left_weight = 1e308;
  huge.right_weight = 1e308;
  const auto [l, r] = exact_child_bounds({-kInf64, kInf64}, huge, 1);
  EXPECT_EQ(l.upper, 1e308);
  EXPECT_EQ(r.lower, 1e308);
}

// A feature whose effect rises and falls, grown with an increasing or a
// decreasing constraint: the outputs follow the direction whatever the
// other features, and the root's midpoint separates its subtrees' leaves.
TEST(ExactBuilder, MonotoneOutputsAndMidpointBounds) {
  constexpr std::size_t kRows = 2000;
  rng::Rng r = rng::Rng::seed_from_u64(29);
  std::vector<float> values(kRows * 3);
  std::vector<GradientPair> grads(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const float x = static_cast<float>(r.below(100)) * 0.1f;
    values[i * 3] = x;
    values[i * 3 + 1] = static_cast<float>(r.below(10));
    values[i * 3 + 2] = r.next_f64() < 0.2 ? kNaN : static_cast<float>(r.below(5));
    const double t = std::sin(x) * 2.0 + 0.3 * x + (values[i * 3 + 1] > 4.0f ? 1.0 : -1.0);
    // The gradient is the negated target plus noise and the hessian is 1, so leaf weights follow
    // t.
    grads[i] = {static_cast<float>(-t + r.next_f64() - 0.5), 1.0f};
  }
  const data::DMatrix m = matrix(values, 3);
  for (const std::int8_t d : {std::int8_t{1}, std::int8_t{-1}}) {
    Grower g(5, 1.0);
    // Only feature 0 is constrained; the other two may push the output either way.
    g.constraints.monotone = {d};
    const auto [tree, leaves] = g.grow(m, grads, all_rows(kRows));
    ASSERT_GT(tree.nodes.size(), 7u);
    for (std::size_t probe = 0; probe < 40; ++probe) {
      // The first 40 rows serve as backgrounds. Feature 0 is overwritten, while the other two keep
      // their values, including a missing one.
      std::vector<float> row(values.begin() + probe * 3, values.begin() + probe * 3 + 3);
      row[0] = -0.05f;
      float previous = tree.predict_values(row);
      for (int step = 1; step <= 100; ++step) {
        // Below, between and above the values 0, 0.1, ..., 9.9.
        row[0] = static_cast<float>(step) * 0.1f - 0.05f;
        const float out = tree.predict_values(row);
        EXPECT_TRUE(d > 0 ? out >= previous : out <= previous)
            << "probe " << probe << " step " << step << ": " << previous << " then " << out;
        previous = out;
      }
    }
    // The root's midpoint bounds its subtrees only if the root splits on the constrained feature.
    if (tree.nodes[0].split_feature != 0) continue;
    // Split nodes also hold their own weight in leaf_value, so this works when nodes 1 and 2 are
    // split further.
    const double mid = (static_cast<double>(tree.nodes[1].leaf_value) +
                        static_cast<double>(tree.nodes[2].leaf_value)) * 0.5;
    for (const int side : {1, 2}) {
      std::vector<int> stack{side};
      while (!stack.empty()) {
        const Node& n = tree.nodes[stack.back()];
        stack.pop_back();
        // Walks down to the leaves of one side. The low side is the left one for an increasing
        // constraint and the right one for a decreasing constraint.
        if (!n.is_leaf()) {
          stack.insert(stack.end(), {n.left, n.right});
        } else if ((side == 1) == (d > 0)) {
          // The midpoint is rounded like the stored leaf value. A leaf held exactly at the bound
          // could otherwise land just past the double midpoint through its own rounding.
          EXPECT_LE(n.leaf_value, static_cast<float>(mid));
        } else {
          EXPECT_GE(n.leaf_value, static_cast<float>(mid));
        }
      }
    }
  }
}

// Category values the matrix itself refuses still convert with saturation
// when a column is read as categorical: the level's feature types say so.
TEST(ExactBuilder, CategoriesSaturate) {
  struct Case {
    float odd;  // the value whose rows pull the other way
    std::uint32_t category;
  };
  // Negative values become 0, values beyond 32 bits become the largest code, and fractions are cut
  // off, so 7.9 is category 7.
  const Case cases[] = {{-3.5f, 0u}, {5e9f, 4294967295u}, {7.9f, 7u}};
  const float column[] = {-3.5f, 5e9f, 7.9f};
  for (const Case& c : cases) {
    std::vector<float> values;
    std::vector<GradientPair> grads;
    for (int i = 0; i < 9; ++i) {
      const float v = column[i % 3];
      values.push_back(v);
      // The three odd rows sum to -6 and the six others to +6. The node totals given below,
      // gradient 0 and hessian 9, must agree with this.
      grads.push_back({v == c.odd ? -2.0f : 1.0f, 1.0f});
    }
    // No types are passed, since the matrix would refuse these values as categories. The types
    // handed to the level below make the scan treat the column as categorical.
    const data::DMatrix m = matrix(values, 1);
    const SortedColumns columns = SortedColumns::from_index(m.column_index());
    Grower g(1);
    const std::vector<std::uint8_t> types{1};
    // All rows sit in slot 0, the only open node, so each per-node list below has one entry.
    const std::vector<std::int32_t> slots(values.size(), 0);
    const std::vector<std::optional<InteractionState>> interaction(1);
    const std::vector<NodeTotals> sums{{0.0, 9.0}};
    const std::vector<WeightBounds> bounds(1);
    const std::vector<float> scores{node_gain(g.constraints.split_params, 0.0, 9.0, -kInf64, kInf64)};
    const std::vector<std::uint32_t> open{0};
    const ExactLevel level{&g.constraints, &columns, types,  grads, slots, interaction, sums,
                           bounds,         scores,   open,   values.size(), nullptr};
    std::vector<NodeSplit> best{NodeSplit::initial()};
    ExactScratch scratch;
    // Scans the feature without going through grow; the best split found is written to best[0].
    ExactTreeBuilder::scan_feature(level, 0, best, scratch);
    ASSERT_TRUE(best[0].rule.categorical) << c.odd;
    EXPECT_EQ(best[0].rule.categories, std::vector<std::uint32_t>{c.category}) << c.odd;
    // The left sums are those of the chosen category: three rows of gradient -2 and hessian 1.
    EXPECT_EQ(best[0].left_grad, -6.0) << c.odd;
    EXPECT_EQ(best[0].left_hess, 3.0) << c.odd;
  }
}

TEST(ExactBuilder, LeafRowsInOrderOfFirstRow) {
  // Values 1 pull down, 5 and 9 up: one split at 3.
  const std::vector<float> values{9, 1, 1, 9, 5, 1};
  const std::vector<GradientPair> grads{{1, 1}, {-1, 1}, {-1, 1}, {1, 1}, {1, 1}, {-1, 1}};
  const data::DMatrix m = matrix(values, 1);
  Grower g(2);
  // Row 2 is not sampled; the sample is not in row order.
  const auto [tree, leaves] = g.grow(m, grads, {5, 0, 1, 3, 4});
  // A depth of 2 is allowed, but cutting the right child between 5 and 9 gains nothing: its score
  // is 9/4 = 2.25 against 1/2 + 4/3 = 1.83 after the cut.
  ASSERT_EQ(tree.nodes.size(), 3u);
  // Midway between the neighbouring values 1 and 5.
  EXPECT_EQ(tree.nodes[0].split_cond, 3.0f);
  // Five sampled rows of hessian 1; row 2 does not count.
  EXPECT_EQ(tree.nodes[0].sum_hess, 5.0f);
  ASSERT_EQ(leaves.size(), 2u);
  // Leaves are ordered by their smallest row, not by node id: node 2 holds row 0, while node 1
  // starts at row 1. Rows within a leaf ascend although the sample began with row 5.
  EXPECT_EQ(leaves[0].node_id, 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(leaves[0].rows.begin(), leaves[0].rows.end()),
            (std::vector<std::uint32_t>{0, 3, 4}));
  EXPECT_EQ(leaves[1].node_id, 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(leaves[1].rows.begin(), leaves[1].rows.end()),
            (std::vector<std::uint32_t>{1, 5}));
}

std::vector<std::uint32_t> column_words(const SortedColumns& s) {
  std::vector<std::uint32_t> w;
  for (const std::uint64_t o : s.offsets) w.push_back(static_cast<std::uint32_t>(o));
  w.insert(w.end(), s.rows.begin(), s.rows.end());
  // Bit patterns keep -0.0 and +0.0 apart, which float equality would not.
  for (const float v : s.values) w.push_back(bits(v));
  w.push_back(static_cast<std::uint32_t>(s.n_rows));
  return w;
}

// Sorted columns against (value, row) order, just at and just above the
// entry count from which columns sort in parallel, and on a small matrix
// with missing values (short runs and long ones).
TEST(ExactBuilder, SortedColumnsSeriallyAndInParallel) {
  struct Case {
    std::size_t rows, cols;
    double missing;
  };
  // The first two cases hold 65,535 and 65,536 entries, one on each side of 2^16.
  const Case cases[] = {{13107, 5, 0.0}, {16384, 4, 0.0}, {40, 3, 0.3}};
  for (const Case& c : cases) {
    rng::Rng r = rng::Rng::seed_from_u64(c.rows);
    std::vector<float> values(c.rows * c.cols);
    for (float& v : values) {
      // Only 50 distinct values, so the large cases have long runs of ties that must be put in row
      // order.
      v = static_cast<float>(r.below(50)) - 25.0f;
      if (v == 0.0f && r.below(2) == 0) v = -0.0f;  // equal to +0: row order decides
      // With a missing share of 0.0 no value is replaced, but the draw is still made.
      if (r.next_f64() < c.missing) v = kNaN;
    }
    const data::DMatrix m = matrix(values, c.cols);
    const data::ColumnIndex index = m.column_index();
    const std::vector<std::uint32_t> w = testing::expect_same_at_1_and_8(
        [&] { return column_words(SortedColumns::from_index(index)); });
    const SortedColumns s = SortedColumns::from_index(index);
    EXPECT_EQ(column_words(s), w);
    ASSERT_EQ(s.n_cols(), c.cols);
    EXPECT_EQ(s.n_rows, c.rows);
    for (std::size_t col = 0; col < c.cols; ++col) {
      std::vector<std::pair<float, std::uint32_t>> expect;
      for (std::uint32_t row = 0; row < c.rows; ++row) {
        const float v = values[row * c.cols + col];
        // Missing entries are absent from the sorted columns. A NaN would also break the ordering
        // that std::sort relies on.
        if (!std::isnan(v)) expect.push_back({v, row});
      }
      // Pairs compare by value, then by row. Neither -0.0 nor +0.0 is less than the other, so
      // mixed zeros end up in row order.
      std::sort(expect.begin(), expect.end());
      ASSERT_EQ(s.column_rows(col).size(), expect.size());
      for (std::size_t i = 0; i < expect.size(); ++i) {
        // Comparing bits shows whether each zero kept its own sign next to its own row.
        EXPECT_EQ(bits(s.column_values(col)[i]), bits(expect[i].first)) << col << " " << i;
        EXPECT_EQ(s.column_rows(col)[i], expect[i].second) << col << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder
