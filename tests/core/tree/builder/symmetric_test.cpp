/*
 * Checks the search that picks one split rule for a whole tree level, and the grower that applies
 * such a rule level by level. The search tests build a cut table and histograms by hand, then
 * compare the candidate with evaluate_split or with a slow search over every rule. The growth
 * tests bin small matrices, grow trees through the fixture and recompute their contents from the
 * rows. In those tests params must be set before configure(), and configure() must run before
 * grow(). Many comparisons use exact equality, which works because gradients and hessians are
 * small integers, halves or quarters whose sums do not round.
 */
#include "tree/builder/symmetric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "tree/builder/feature_list.hpp"
#include "tree/builder/search.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist_support.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using hist::HistogramBin;
using objective::GradientPair;
using ::tarnvelde::testing::kNaN;

// ---- symmetric_level_split on hand-built levels ----

// An index that only carries cuts: feature f owns sizes[f] bins.
data::BinnedIndex cuts_only(const std::vector<std::uint32_t>& sizes, bool all_rows_full) {
  // The offsets hold one entry more than there are features, so feature f owns bins offsets[f] up
  // to but not including offsets[f + 1]. Sizes {1, 0, 2} give offsets 0, 1, 1, 3, and the feature
  // without bins gets an empty range.
  data::BinnedIndex b;
  b.cuts.feature_offsets.push_back(0);
  for (const std::uint32_t s : sizes) {
    for (std::uint32_t j = 0; j < s; ++j)
      b.cuts.cut_values.push_back(static_cast<float>(j + 1));
    b.cuts.feature_offsets.push_back(static_cast<std::uint32_t>(b.cuts.cut_values.size()));
    b.cuts.categorical.push_back(0);
  }
  b.cuts.n_features = sizes.size();
  b.n_features = sizes.size();
  b.all_rows_full = all_rows_full;
  return b;
}

// A level node over `bins` (the whole histogram) whose missing values add
// `missing` to the sums of its bins; unbounded.
LevelNode level_node(const SplitParams& p, std::vector<HistogramBin> bins, HistogramBin missing) {
  // The totals start from the missing sums, which no bin holds, and then take in every bin. A
  // search can therefore get the missing part back as the totals minus a feature's bins. Bins (-4,
  // 1), (0, 0), (4, 1) with missing (-4, 1) give totals (-4, 3).
  LevelNode n;
  n.totals = {missing.grad_sum, missing.hess_sum};
  for (const HistogramBin& b : bins) {
    n.totals.grad += b.grad_sum;
    n.totals.hess += b.hess_sum;
  }
  n.hist.assign(bins.begin(), bins.end());
  // Taken from the full totals, missing values included, and without bounds, as the node itself is
  // unbounded. It has to be computed after the loop above has finished the totals.
  n.parent_gain = node_gain(p, n.totals.grad, n.totals.hess, kNoLowerBound, kNoUpperBound);
  return n;
}

// Lambda 1, no L1 term, no limit on the weight and min_child_weight 1. A child with sums G and H
// then adds G * G / (H + 1) to the gain, and a child whose hessian is below 1 makes the split
// invalid.
constexpr SplitParams kParams{1.0, 0.0, 0.0, 1.0};

// The gain evaluate_split gives `node` for children (left, right).
double gain_of(const LevelNode& node, double lg, double lh, std::int8_t monotone = 0) {
  // Only the left sums are passed in, and the right side is whatever remains of the totals. The
  // caller thus decides where missing values go: leave them out of the left sums to send them
  // right, add them to send them left.
  const EvaluationContext c{kParams, node.bounds.lower, node.bounds.upper, node.parent_gain,
                            monotone};
  const SplitEvaluation e = evaluate_split(c, lg, lh, node.totals.grad - lg, node.totals.hess - lh);
  // An invalid pair would make the expected gain meaningless, so a badly chosen fixture shows up
  // here and not as a puzzling mismatch in the caller.
  EXPECT_TRUE(e.valid);
  return static_cast<double>(e.gain);
}

// In the first node, feature 0 has the single bin (-3, 2) against totals (0, 4), so the remaining
// (3, 2) counts as missing. Splitting present from missing values would gain 9/3 + 9/3 = 6, yet a
// feature with one bin must still offer nothing. Feature 1 has no bins at all.
TEST(SymmetricLevelSplit, FeaturesOfFewerThanTwoBinsHaveNoCandidate) {
  const data::BinnedIndex b = cuts_only({1, 0, 2}, false);
  std::vector<LevelNode> level;
  level.push_back(level_node(kParams, {{-3, 2}, {0, 0}, {3, 2}}, {0, 0}));
  level.push_back(level_node(kParams, {{5, 2}, {0, 0}, {-4, 3}}, {1, 1}));
  const LevelParams params{kParams, 0.0, {}};
  for (const std::uint32_t f : {0u, 1u}) {
    const LevelSplitCandidate c = symmetric_level_split(params, b, level, f);
    EXPECT_EQ(c, (LevelSplitCandidate{0, 0.0, f, kNoLevelSplit})) << "feature " << f;
  }
  // The feature with two bins (both left-heavy nodes) does split.
  EXPECT_NE(symmetric_level_split(params, b, level, 2).direction, kNoLevelSplit);
}

// Each case has two rules of equal gain, so only the order of preference decides. In the first,
// offset 0 with missing right gives children (-2, 1) and (2, 2), while offset 1 with missing left
// gives (-2, 2) and (2, 1). Both gain 4/2 + 4/3 over a parent term of 0.
TEST(SymmetricLevelSplit, TiesPreferMissingRightThenLowerForwardThenHigherBackwardOffsets) {
  struct Case {
    const char* name;
    std::vector<HistogramBin> bins;
    HistogramBin missing;
    std::uint8_t direction;
    std::uint64_t offset;
    // These sums include the missing values when the direction is kMissingLeft. The third case
    // expects bin 0 plus missing, (-4, 1) + (-4, 1) = (-8, 2), with only bin 2 on the right.
    double left_grad, left_hess;  // of the expected split
  };
  const Case cases[] = {
      // Left {bin 0} (missing right) and right {bin 1} (missing left) mirror
      // each other and give the same gain.
      {"forward and backward tie", {{-2, 1}, {2, 1}}, {0, 1}, kMissingRight, 0, -2, 1},
      // The empty middle bin makes offsets 0 and 1 the same split.
      {"forward tie keeps the lower offset", {{-4, 1}, {0, 0}, {4, 1}}, {0, 0}, kMissingRight, 0,
       -4, 1},
      // Missing values belong with bin 0; offsets 1 and 2 leave the same
      // rows on the right.
      {"backward tie takes the higher offset", {{-4, 1}, {0, 0}, {4, 1}}, {-4, 1}, kMissingLeft,
       2, -8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex b = cuts_only({static_cast<std::uint32_t>(c.bins.size())}, false);
    std::vector<LevelNode> level;
    level.push_back(level_node(kParams, c.bins, c.missing));
    const LevelSplitCandidate got =
        symmetric_level_split(LevelParams{kParams, 0.0, {}}, b, level, 0);
    EXPECT_EQ(got.direction, c.direction);
    EXPECT_EQ(got.offset, c.offset);
    EXPECT_EQ(got.gain_sum, gain_of(level[0], c.left_grad, c.left_hess));
  }
}

// The constraint works node by node: a node that breaks it adds nothing to the sum, but the rule
// stays open to the other nodes of the level. Each node here gains 9/3 + 9/3 = 6, so the level sum
// is 12 without a constraint and 6 with either direction.
TEST(SymmetricLevelSplit, MonotoneDirectionDropsNodesWhoseWeightsDisagree) {
  const data::BinnedIndex b = cuts_only({2}, false);
  std::vector<LevelNode> level;
  level.push_back(level_node(kParams, {{-3, 2}, {3, 2}}, {0, 0}));  // weights 1, -1: decreasing
  level.push_back(level_node(kParams, {{3, 2}, {-3, 2}}, {0, 0}));  // weights -1, 1: increasing
  const double decreasing = gain_of(level[0], -3, 2);
  const double increasing = gain_of(level[1], 3, 2);
  struct Case {
    std::int8_t monotone;
    double sum;
  };
  for (const Case& c : {Case{0, decreasing + increasing}, Case{1, increasing},
                        Case{-1, decreasing}}) {
    const LevelSplitCandidate got =
        symmetric_level_split(LevelParams{kParams, 0.0, {c.monotone}}, b, level, 0);
    EXPECT_EQ(got.direction, kMissingRight) << int{c.monotone};
    EXPECT_EQ(got.offset, 0u) << int{c.monotone};
    EXPECT_EQ(got.gain_sum, c.sum) << int{c.monotone};
  }
}

// Every rule of a level evaluated on its own, with sums formed directly from
// the bins (integer sums, so the order of addition does not matter).
LevelSplitCandidate exhaustive_level_split(const LevelParams& params, bool no_missing,
                                           std::span<const LevelNode> nodes, std::uint64_t n) {
  // Adds one node's share of a rule to `sum` and tells whether the node takes part. A gain equal
  // to min_split_loss takes part but adds 0, so the caller must track participation apart from the
  // sum: with a loss of 2, a gain of 2 returns true and leaves the sum as it was.
  auto counts = [&](const LevelNode& node, double lg, double lh, double& sum) {
    const EvaluationContext c{params.split, node.bounds.lower, node.bounds.upper,
                              node.parent_gain, params.monotone_of(0)};
    const SplitEvaluation e =
        evaluate_split(c, lg, lh, node.totals.grad - lg, node.totals.hess - lh);
    const double g = static_cast<double>(e.gain);
    // A node that fails any of these tests is skipped without spoiling the rule for the others.
    // Without the finite test, one infinite gain would swamp the whole level's sum.
    if (!e.valid || !std::isfinite(e.gain) || !(g > 1e-6) || !(g >= params.min_split_loss))
      return false;
    sum += g - params.min_split_loss;
    return true;
  };
  auto bin_sum = [](const LevelNode& node, std::uint64_t lo, std::uint64_t hi) {
    HistogramBin s;
    for (std::uint64_t i = lo; i < hi; ++i) {
      s.grad_sum += node.hist[i].grad_sum;
      s.hess_sum += node.hist[i].hess_sum;
    }
    return s;
  };
  // Compares the bins with the node's totals, which is reliable only because the sums are exact
  // integers. With rounded sums, a node without missing values could differ from its totals by a
  // tiny amount and open the backward scan.
  auto has_missing = [&](const LevelNode& node) {
    const HistogramBin all = bin_sum(node, 0, n);
    return all.grad_sum != node.totals.grad || all.hess_sum != node.totals.hess;
  };
  LevelSplitCandidate best{0, 0.0, 0, kNoLevelSplit};
  auto offer = [&](std::uint8_t dir, std::uint64_t off, bool any, double sum) {
    // Only a strictly greater sum replaces the best, so among equal rules the first one offered
    // stays. The order of the two loops below therefore sets the tie order: missing right before
    // missing left, low offsets first going forward and high offsets first going backward. The
    // first rule with a participating node is taken even if its sum is 0.
    if (any && (best.direction == kNoLevelSplit || sum > best.gain_sum)) best = {off, sum, 0, dir};
  };
  // The last offset, n - 1, puts every bin on the left. It is a real candidate for a node with
  // missing values, as it parts present from missing. For a node without them the right child has
  // hessian 0 and the split is invalid.
  for (std::uint64_t k = 0; k < n; ++k) {
    double sum = 0.0;
    bool any = false;
    for (const LevelNode& node : nodes) {
      const HistogramBin l = bin_sum(node, 0, k + 1);
      any |= counts(node, l.grad_sum, l.hess_sum, sum);
    }
    offer(kMissingRight, k, any, sum);
  }
  // One node with missing values is enough to open the backward scan for the level, and the nodes
  // without any still add their gains to those rules. An index whose rows are all full never gets
  // a backward rule.
  const bool backward = !no_missing && std::any_of(nodes.begin(), nodes.end(), has_missing);
  // The test reads m before lowering it, so the body sees n - 1 down to 0 and the unsigned counter
  // is never used after it wraps. At m = 0 all bins go right and only missing values go left.
  for (std::uint64_t m = n; backward && m-- > 0;) {
    double sum = 0.0;
    bool any = false;
    for (const LevelNode& node : nodes) {
      // Missing values and the bins below m go left.
      const HistogramBin r = bin_sum(node, m, n);
      // At m = 0 nothing would go left in a node without missing values, so such a node takes no
      // part in that rule.
      if (!has_missing(node) && m == 0) continue;
      any |= counts(node, node.totals.grad - r.grad_sum, node.totals.hess - r.hess_sum, sum);
    }
    offer(kMissingLeft, m, any, sum);
  }
  return best;
}

// Compares the level search with the slow reference on 400 random levels of 1 to 4 nodes and 2 to
// 6 bins. The remainders of the trial number vary the monotone direction, alpha, min_split_loss
// and the full-rows flag, so these settings meet in many combinations.
TEST(SymmetricLevelSplit, AgreesWithEveryRuleEvaluatedOnItsOwn) {
  rng::Rng g = rng::Rng::seed_from_u64(5);
  auto small = [&](std::uint64_t span) { return static_cast<double>(g.next_u64() % span); };
  int with_backward = 0, with_forward = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint64_t n = 2 + g.next_u64() % 5;
    const bool no_missing = trial % 4 == 0;
    const data::BinnedIndex b = cuts_only({static_cast<std::uint32_t>(n)}, no_missing);
    const std::int8_t monotone = static_cast<std::int8_t>(static_cast<int>(trial % 3) - 1);
    const LevelParams params{SplitParams{1.0, trial % 5 == 1 ? 0.5 : 0.0, 0.0, 1.0},
                             trial % 7 == 3 ? 2.0 : 0.0,
                             {monotone}};
    std::vector<LevelNode> level;
    const std::uint64_t n_nodes = 1 + g.next_u64() % 4;
    for (std::uint64_t j = 0; j < n_nodes; ++j) {
      std::vector<HistogramBin> bins(n);
      // Gradients run from -5 to 5 and hessians from 0 to 3, all whole numbers. Such a small range
      // makes equal gains, empty bins and children under min_child_weight common, and those are
      // the cases where the two searches could part.
      for (auto& bin : bins) bin = {small(11) - 5.0, small(4)};
      const bool missing = !no_missing && g.next_u64() % 2 == 0;
      // The missing hessian is at least 1, so the totals differ from the bins even when the
      // missing gradient happens to be 0. Otherwise the reference could not tell that the node has
      // missing values.
      level.push_back(level_node(params.split, bins,
                                 missing ? HistogramBin{small(11) - 5.0, 1.0 + small(3)}
                                         : HistogramBin{0, 0}));
    }
    const LevelSplitCandidate want = exhaustive_level_split(params, no_missing, level, n);
    const LevelSplitCandidate got = symmetric_level_split(params, b, level, 0);
    ASSERT_EQ(got, want) << "trial " << trial;
    with_backward += want.direction == kMissingLeft;
    with_forward += want.direction == kMissingRight;
  }
  // Both directions were exercised.
  EXPECT_GT(with_backward, 20);
  EXPECT_GT(with_forward, 20);
}

// Sizes 2 and 3 place feature 1 at bins 2 to 4, but the node's histogram holds only bins 0 to 2.
// The search must fail instead of reading past the end.
TEST(SymmetricLevelSplit, HistogramShorterThanTheFeatureIsAnInternalFailure) {
  const data::BinnedIndex b = cuts_only({2, 3}, false);
  std::vector<LevelNode> level;
  level.push_back(level_node(kParams, {{-3, 2}, {3, 2}, {1, 1}}, {0, 0}));
  EXPECT_ANY_THROW(symmetric_level_split(LevelParams{kParams, 0.0, {}}, b, level, 1));
}

// ---- grow_symmetric on small matrices ----

struct Dataset {
  // Row-major, with NaN for a missing value. The spans from row() point into this vector, so they
  // are valid only while the dataset lives and the vector is not resized.
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  data::BinnedIndex index;

  std::span<const float> row(std::size_t r) const {
    return std::span<const float>(values).subspan(r * cols, cols);
  }
};

Dataset dataset(std::vector<float> values, std::size_t rows, std::size_t cols,
                std::uint64_t max_bin = 256) {
  // The values move into the dataset first and the matrix is then built from d.values, because the
  // parameter no longer holds the data after the move.
  Dataset d{std::move(values), rows, cols, {}};
  auto m = data::DMatrix::from_dense(d.values, rows, cols, kNaN);
  EXPECT_TRUE(m.has_value());
  auto cuts = data::QuantileCuts::build(*m, max_bin);
  EXPECT_TRUE(cuts.has_value());
  d.index = data::BinnedIndex::build(*m, std::move(*cuts));
  return d;
}

// Integer values in [0, levels), each missing with probability `missing`.
Dataset random_dataset(std::size_t rows, std::size_t cols, double missing, std::uint32_t levels,
                       std::uint64_t max_bin, std::uint64_t seed) {
  // Each cell takes one draw for the missing test, and a second one for its value only if it is
  // present. Changing `missing` therefore shifts all later draws and gives a different matrix from
  // the same seed. With `missing` 0 no cell can be NaN, as the test is a strict less-than.
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  for (float& x : v)
    x = g.next_f64() < missing ? kNaN : static_cast<float>(g.next_u64() % levels);
  return dataset(std::move(v), rows, cols, max_bin);
}

// Gradients in quarters and hessians in halves: every sum of them is exact,
// whatever the order of addition.
std::vector<GradientPair> exact_gradients(const Dataset& d, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<GradientPair> out(d.rows);
  for (std::size_t r = 0; r < d.rows; ++r) {
    const float x0 = d.row(r)[0];
    // The gradient depends on feature 0 so that the trees have something to split on, and missing
    // values carry a signal of their own. A value of 6 gives signal 2, and the noise of -1 to 1
    // then puts the gradient between -3 and -1.
    const float signal = std::isnan(x0) ? 3.0f : static_cast<float>(static_cast<int>(x0) % 4);
    out[r].grad = static_cast<float>(static_cast<int>(g.next_u64() % 9) - 4) / 4.0f - signal;
    out[r].hess = static_cast<float>(1 + g.next_u64() % 3) / 2.0f;
  }
  return out;
}

struct Grown {
  RegTree tree;
  std::vector<LeafRows> leaves;
};

class SymmetricGrowth : public ::testing::Test {
 protected:
  void SetUp() override { configure(); }

  // The builder sees `params` only through this call, so a test that changes a parameter must call
  // it again before growing. The monotone list is set after from_params, which would otherwise
  // overwrite it, and calling without an argument clears an earlier one.
  void configure(std::vector<std::int8_t> monotone = {}) {
    builder.constraints = SplitConstraints::from_params(params);
    builder.constraints.monotone = std::move(monotone);
    builder.backend = &hist::CpuHistogramBackend::instance();
  }

  Grown grow(const Dataset& d, std::span<const GradientPair> g, std::span<const std::uint32_t> rows,
             bool keep, double colsample_bylevel = 1.0) {
    // Every call makes its own sampler from the same fixed seed, so two calls on the same input
    // can be compared node by node. A shared sampler would carry its state from one tree into the
    // next.
    ColumnSampler sampler(d.cols, std::nullopt, 1.0, colsample_bylevel, 1.0, 9);
    auto [tree, leaves] = grow_symmetric(builder, d.index, g, rows, sampler, keep);
    // Kept after growth so that a test can ask which features were drawn for each level.
    last_sampler.emplace(std::move(sampler));
    return {std::move(tree), std::move(leaves)};
  }

  config::TrainingParams params;
  HistTreeBuilder builder;
  std::optional<ColumnSampler> last_sampler;
};

// The depth of every node, and the nodes in breadth-first order.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> levels_of(const RegTree& t) {
  // `order` is both the result and the queue: the loop goes on while children are appended, and it
  // uses indices because an append may move the vector's storage. Depths are filled in when the
  // parent is visited, so a parent's depth is known before its children's.
  std::vector<std::size_t> depth(t.nodes.size(), 0), order{0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Node& n = t.nodes[order[i]];
    if (n.is_leaf()) continue;
    for (const std::int32_t c : {n.left, n.right}) {
      depth[static_cast<std::size_t>(c)] = depth[order[i]] + 1;
      order.push_back(static_cast<std::size_t>(c));
    }
  }
  return {depth, order};
}

// Rebuilds everything the tree stores from the raw rows, in three passes: the shape and the shared
// rule of each level, then the leaves and their rows, then the cover and gain of each split from
// the bottom up.
TEST_F(SymmetricGrowth, TreeIsObliviousWithLeavesFromTheirRows) {
  struct Case {
    const char* name;
    double missing;
    std::uint64_t max_depth;
    double alpha;
    double min_child_weight;
    bool sample_rows;
  };
  const Case cases[] = {
      {"missing values, depth 3", 0.2, 3, 0.0, 1.0, false},
      {"no missing value, depth 4, row sample", 0.0, 4, 0.0, 1.0, true},
      {"L1 and a large min_child_weight", 0.3, 5, 0.5, 6.0, true},
      {"depth 1", 0.1, 1, 0.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.max_depth = c.max_depth;
    params.alpha = c.alpha;
    params.min_child_weight = c.min_child_weight;
    configure();
    const Dataset d = random_dataset(300, 4, c.missing, 9, 16, 21);
    ASSERT_EQ(d.index.all_rows_full, c.missing == 0.0);
    const std::vector<GradientPair> g = exact_gradients(d, 3);
    const std::vector<std::uint32_t> rows =
        c.sample_rows ? testing::hist::random_rows(300, 0.7, 4) : testing::hist::iota_rows(0, 300);
    const Grown out = grow(d, g, rows, true);
    const RegTree& t = out.tree;
    ASSERT_GT(t.nodes.size(), 1u);
    EXPECT_LE(t.nodes.size(), (std::size_t{2} << c.max_depth) - 1);

    // One rule per level; ids handed out in level order.
    const auto [depth, order] = levels_of(t);
    ASSERT_EQ(order.size(), t.nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    for (std::size_t i = 1; i < t.nodes.size(); ++i) EXPECT_GE(depth[i], depth[i - 1]);
    // Holds the first split node found at each depth, against which the later ones of that depth
    // are compared. An empty entry is needed as the marker, since index 0 is the root and a valid
    // node.
    std::vector<std::optional<std::size_t>> rule_of_level(c.max_depth + 1);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      const Node& n = t.nodes[i];
      if (n.is_leaf()) continue;
      EXPECT_LT(depth[i], c.max_depth);
      EXPECT_GT(n.split_gain, 1e-6f);
      auto& first = rule_of_level[depth[i]];
      if (!first) {
        first = i;
        continue;
      }
      const Node& f = t.nodes[*first];
      EXPECT_EQ(n.split_feature, f.split_feature) << "node " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(n.split_cond),
                std::bit_cast<std::uint32_t>(f.split_cond))
          << "node " << i;
      EXPECT_EQ(n.default_left, f.default_left) << "node " << i;
      if (d.index.all_rows_full) EXPECT_FALSE(n.default_left) << "node " << i;
    }

    // Every row once, under the leaf it walks to; values and covers from the
    // rows.
    std::vector<int> seen(d.rows, 0);
    std::size_t n_leaves = 0;
    for (const Node& n : t.nodes) n_leaves += n.is_leaf();
    ASSERT_EQ(out.leaves.size(), n_leaves);
    for (const LeafRows& leaf : out.leaves) {
      ASSERT_LT(leaf.node_id, t.nodes.size());
      const Node& n = t.nodes[leaf.node_id];
      ASSERT_TRUE(n.is_leaf());
      double G = 0.0, H = 0.0;
      for (const std::uint32_t r : leaf.rows) {
        ++seen[r];
        // The row lists come from the binned index while this walk uses the raw values, so the
        // check fails if a stored threshold or default direction does not match the way rows were
        // partitioned.
        EXPECT_EQ(t.leaf_of_values(d.row(r)), leaf.node_id) << "row " << r;
        G += g[r].grad;
        H += g[r].hess;
      }
      // A leaf under min_child_weight gets weight 0. Others get the soft-thresholded gradient over
      // H + lambda, negated: with G = -10, H = 9, alpha 0.5 and lambda 1 that is 9.5 / 10 = 0.95.
      const double w = (H <= 0.0 || H < c.min_child_weight)
                           ? 0.0
                           : -soft_threshold(G, c.alpha) / (H + params.lambda);
      EXPECT_EQ(n.leaf_value, static_cast<float>(w)) << "leaf " << leaf.node_id;
      if (leaf.node_id != 0)
        EXPECT_EQ(n.sum_hess, static_cast<float>(H)) << "leaf " << leaf.node_id;
    }
    for (const std::uint32_t r : rows) EXPECT_EQ(seen[r], 1) << "row " << r;

    // Every split's cover and gain from the sums of the rows below it.
    std::vector<NodeTotals> sums(t.nodes.size());
    for (const LeafRows& leaf : out.leaves)
      for (const std::uint32_t r : leaf.rows) {
        sums[leaf.node_id].grad += g[r].grad;
        sums[leaf.node_id].hess += g[r].hess;
      }
    const SplitParams sp{params.lambda, c.alpha, 0.0, c.min_child_weight};
    // Runs from the highest id down because children have larger ids than their parent, which the
    // level-order check above established. Both children's sums are therefore complete when the
    // parent adds them.
    for (std::size_t i = t.nodes.size(); i-- > 0;) {
      const Node& n = t.nodes[i];
      if (n.is_leaf()) continue;
      const NodeTotals& l = sums[static_cast<std::size_t>(n.left)];
      const NodeTotals& r = sums[static_cast<std::size_t>(n.right)];
      sums[i] = {l.grad + r.grad, l.hess + r.hess};
      const EvaluationContext ctx{sp, kNoLowerBound, kNoUpperBound,
                                  node_gain(sp, sums[i].grad, sums[i].hess, kNoLowerBound,
                                            kNoUpperBound),
                                  0};
      const SplitEvaluation e = evaluate_split(ctx, l.grad, l.hess, r.grad, r.hess);
      EXPECT_TRUE(e.valid) << "node " << i;
      EXPECT_EQ(n.split_gain, e.gain) << "node " << i;
      EXPECT_EQ(n.sum_hess, static_cast<float>(sums[i].hess)) << "node " << i;
    }
    // The loop above showed that each sampled row is listed once. If the total also equals the
    // sample size, no row outside the sample can be in a leaf.
    std::size_t listed = 0;
    for (const int s : seen) listed += static_cast<std::size_t>(s);
    EXPECT_EQ(listed, rows.size());

    // Without kept rows: the same tree, no row lists.
    const Grown bare = grow(d, g, rows, false);
    EXPECT_TRUE(bare.leaves.empty());
    ASSERT_EQ(bare.tree.nodes.size(), t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      EXPECT_EQ(bare.tree.nodes[i].split_feature, t.nodes[i].split_feature);
      EXPECT_EQ(bare.tree.nodes[i].left, t.nodes[i].left);
      EXPECT_EQ(bare.tree.nodes[i].leaf_value, t.nodes[i].leaf_value);
    }
  }
}

TEST_F(SymmetricGrowth, LevelsSplitOnTheirSampledFeatures) {
  params.max_depth = 4;
  configure();
  const Dataset d = random_dataset(400, 8, 0.1, 9, 16, 31);
  const std::vector<GradientPair> g = exact_gradients(d, 5);
  const Grown out = grow(d, g, testing::hist::iota_rows(0, 400), false, 0.5);
  const auto [depth, order] = levels_of(out.tree);
  for (std::size_t i = 0; i < out.tree.nodes.size(); ++i) {
    const Node& n = out.tree.nodes[i];
    if (n.is_leaf()) continue;
    // The set is looked up by depth, since a level shares one rule and so one draw of features.
    // The binary search below needs the set in ascending order.
    const FeatureSet level = last_sampler->level_features(depth[i]);
    ASSERT_NE(level, nullptr);
    EXPECT_TRUE(std::binary_search(level->begin(), level->end(), n.split_feature)) << "node " << i;
  }
}

TEST_F(SymmetricGrowth, InteractionSetsHoldForTheWholeTree) {
  params.max_depth = 5;
  const Dataset d = random_dataset(400, 4, 0.1, 9, 16, 35);
  // Every feature matters; features 0 and 2 most.
  std::vector<GradientPair> g(d.rows);
  // Features 0 and 2 add 3 to the target when they reach 4, features 1 and 3 add 1, and a missing
  // value adds nothing. The two strong features lie in different interaction sets, so a tree
  // without constraints wants to mix the sets.
  for (std::size_t r = 0; r < d.rows; ++r) {
    int y = 0;
    for (std::size_t f = 0; f < 4; ++f) {
      const float x = d.row(r)[f];
      if (!std::isnan(x)) y += (f % 2 == 0 ? 3 : 1) * (x >= 4.0f);
    }
    g[r] = {static_cast<float>(-y), 1.0f};
  }
  const std::vector<std::uint32_t> rows = testing::hist::iota_rows(0, 400);
  auto features_of = [](const RegTree& t) {
    std::vector<std::uint32_t> f;
    for (const Node& n : t.nodes)
      if (!n.is_leaf()) f.push_back(n.split_feature);
    return sorted_feature_list(f);
  };
  configure();
  const std::vector<std::uint32_t> free = features_of(grow(d, g, rows, false).tree);
  // If the free tree used two features or fewer, it might fit in one set by chance and the
  // constrained run would prove nothing.
  ASSERT_GT(free.size(), 2u) << "the fixture needs constraining";
  params.interaction_constraints = {{0, 1}, {2, 3}};
  configure();
  const std::vector<std::uint32_t> used = features_of(grow(d, g, rows, false).tree);
  ASSERT_FALSE(used.empty());
  const bool in_one_set =
      std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f <= 1; }) ||
      std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f >= 2; });
  EXPECT_TRUE(in_one_set);
}

TEST_F(SymmetricGrowth, EqualFeaturesGoToTheEarliest) {
  params.max_depth = 3;
  configure();
  // Three copies of one column.
  const Dataset base = random_dataset(200, 1, 0.2, 7, 16, 41);
  // The values are written row by row with three equal entries each, so all three features offer
  // the same gains at every level and only the tie rule between features can decide.
  std::vector<float> v;
  for (std::size_t r = 0; r < base.rows; ++r)
    for (int k = 0; k < 3; ++k) v.push_back(base.values[r]);
  const Dataset d = dataset(std::move(v), base.rows, 3, 16);
  const std::vector<GradientPair> g = exact_gradients(d, 6);
  const Grown out = grow(d, g, testing::hist::iota_rows(0, 200), false);
  ASSERT_GT(out.tree.nodes.size(), 3u);
  for (const Node& n : out.tree.nodes)
    if (!n.is_leaf()) EXPECT_EQ(n.split_feature, 0u);
}

// Feature 0 holds 1 or 2 for rows of gradient +1 and is missing for rows of
// gradient -3; feature 1 is noise.
Dataset present_and_missing(std::vector<GradientPair>& g) {
  std::vector<float> v;
  // Ten of the 40 rows are missing with gradient sum -30, and 30 are present with sum +30. The
  // root's gradient is then 0, and parting the two groups gains 900/31 + 900/11, about 110.8.
  for (int r = 0; r < 40; ++r) {
    const bool missing = r % 4 == 3;
    v.push_back(missing ? kNaN : static_cast<float>(1 + r % 2));
    v.push_back(static_cast<float>(r % 5));
    g.push_back(GradientPair{missing ? -3.0f : 1.0f, 1.0f});
  }
  return dataset(std::move(v), 40, 2);
}

TEST_F(SymmetricGrowth, SeparatingMissingValuesPrefersMissingRightUnlessMonotoneForbidsIt) {
  params.max_depth = 1;
  std::vector<GradientPair> g;
  const Dataset d = present_and_missing(g);
  const std::vector<std::uint32_t> rows = testing::hist::iota_rows(0, 40);
  std::vector<std::uint32_t> present, missing;
  for (const std::uint32_t r : rows) (std::isnan(d.row(r)[0]) ? missing : present).push_back(r);
  // The lowest cut above every present value: all of them go left at it.
  const auto cuts0 = d.index.cuts.feature_cuts(0);
  const float separating_cut =
      *std::find_if(cuts0.begin(), cuts0.end(), [](float c) { return c > 2.0f; });

  struct Case {
    std::int8_t monotone;
    bool default_left;
    float threshold;
    const std::vector<std::uint32_t>* left_rows;
  };
  // Both directions part the rows alike and gain the same, so missing right wins when nothing
  // forbids it. The present rows then have weight -30/31 and the missing ones 30/11, which
  // increases from left to right. Under -1 the missing rows must go left instead, with a threshold
  // so low that no present value here falls below it.
  for (const Case& c : {Case{0, false, separating_cut, &present},
                        Case{-1, true, -std::numeric_limits<float>::max(), &missing}}) {
    SCOPED_TRACE(int{c.monotone});
    configure({c.monotone});
    const Grown out = grow(d, g, rows, true);
    ASSERT_EQ(out.tree.nodes.size(), 3u);
    const Node& root = out.tree.nodes[0];
    EXPECT_EQ(root.split_feature, 0u);
    EXPECT_EQ(root.default_left, c.default_left);
    EXPECT_EQ(root.split_cond, c.threshold);
    ASSERT_EQ(out.leaves.size(), 2u);
    EXPECT_EQ(out.leaves[0].node_id, 1u);
    EXPECT_TRUE(std::equal(out.leaves[0].rows.begin(), out.leaves[0].rows.end(),
                           c.left_rows->begin(), c.left_rows->end()));
  }
}

// The second-level rule sends only missing values left. Node 1 has none, so its left child would
// be empty and it stays a leaf. Node 2 parts 10 missing rows (weight 30/11) from 20 present ones
// (weight -20/21), which satisfies the decreasing constraint.
TEST_F(SymmetricGrowth, MissingOnlyRuleLeavesNodesWithoutMissingValuesAsLeaves) {
  // Feature 1 first separates rows of gradient +5 (feature 0 always
  // present) from rows where feature 0 is present with gradient +1 or
  // missing with gradient -3. Under a decreasing constraint on feature 0 the
  // second level can only send the missing values left on their own.
  params.max_depth = 2;
  configure({-1});
  std::vector<float> v;
  std::vector<GradientPair> g;
  for (int r = 0; r < 50; ++r) {
    const bool first_group = r < 20;
    const bool missing = !first_group && (r - 20) % 3 == 2;
    v.push_back(missing ? kNaN : static_cast<float>(1 + r % 2));
    v.push_back(first_group ? 0.0f : 1.0f);
    g.push_back(GradientPair{first_group ? 5.0f : (missing ? -3.0f : 1.0f), 1.0f});
  }
  const Dataset d = dataset(std::move(v), 50, 2);
  const Grown out = grow(d, g, testing::hist::iota_rows(0, 50), true);
  const RegTree& t = out.tree;
  ASSERT_EQ(t.nodes.size(), 5u);
  EXPECT_EQ(t.nodes[0].split_feature, 1u);
  EXPECT_TRUE(t.nodes[1].is_leaf());
  const Node& second = t.nodes[2];
  ASSERT_FALSE(second.is_leaf());
  EXPECT_EQ(second.split_feature, 0u);
  EXPECT_EQ(second.split_cond, -std::numeric_limits<float>::max());
  EXPECT_TRUE(second.default_left);
  // Leaves closed in order: node 1 at the second level, then 3 and 4.
  ASSERT_EQ(out.leaves.size(), 3u);
  EXPECT_EQ(out.leaves[0].node_id, 1u);
  EXPECT_EQ(out.leaves[0].rows.size(), 20u);
  EXPECT_EQ(out.leaves[1].node_id, 3u);
  EXPECT_EQ(out.leaves[1].rows.size(), 10u);
  for (const std::uint32_t r : out.leaves[1].rows) EXPECT_TRUE(std::isnan(d.row(r)[0]));
}

TEST_F(SymmetricGrowth, MonotoneFeatureGivesMonotonePredictions) {
  params.max_depth = 4;
  const Dataset d = random_dataset(500, 3, 0.0, 8, 16, 51);
  const std::vector<std::uint32_t> rows = testing::hist::iota_rows(0, 500);
  // A target that steps by 4 (times dir) where feature 0 reaches 4, and that
  // odd values of feature 1 raise by 3 below the step and lower by 3 above
  // it: below the first split on feature 0, the split on feature 1 would
  // reverse the order of the two sides unless the children's weights are
  // bounded by the split's midpoint.
  auto gradients = [&](int dir) {
    std::vector<GradientPair> g(d.rows);
    for (std::size_t r = 0; r < d.rows; ++r) {
      const int x0 = static_cast<int>(d.row(r)[0]);
      const int x1 = static_cast<int>(d.row(r)[1]);
      // With dir 1 and an odd feature 1, the target is 3 below the step and 4 - 3 = 1 above it, so
      // it falls. With an even feature 1 it rises from 0 to 4. Averaged over feature 1 the step
      // still goes up, so the first split agrees with the constraint.
      const int y = 4 * (x0 >= 4) + (x0 < 4 ? 3 : -3) * (x1 % 2);
      g[r] = {static_cast<float>(-dir * y), 1.0f};
    }
    return g;
  };
  // Steps of feature 0 against `dir` and along it, over every 7th row.
  auto steps = [&](const RegTree& t, int dir) {
    std::pair<int, int> count{0, 0};
    for (std::size_t r = 0; r < d.rows; r += 7) {
      std::vector<float> x(d.row(r).begin(), d.row(r).end());
      // Only feature 0 changes, from 0 to 7, while the row's other features stay fixed, because a
      // monotone constraint speaks of one feature with the others held still. Equal neighbouring
      // predictions count as neither kind of step.
      x[0] = 0.0f;
      float prev = t.predict_values(x);
      for (int v = 1; v < 8; ++v) {
        x[0] = static_cast<float>(v);
        const float p = t.predict_values(x);
        count.first += dir > 0 ? p < prev : p > prev;
        count.second += dir > 0 ? p > prev : p < prev;
        prev = p;
      }
    }
    return count;
  };
  for (const int dir : {1, -1}) {
    SCOPED_TRACE(dir);
    const std::vector<GradientPair> g = gradients(dir);
    configure({});
    // The unconstrained tree must have at least one step against the direction. Otherwise the zero
    // expected below could come from the data and not from the constraint.
    EXPECT_GT(steps(grow(d, g, rows, false).tree, dir).first, 0)
        << "the fixture needs constraining";
    configure({static_cast<std::int8_t>(dir)});
    const RegTree t = grow(d, g, rows, false).tree;
    bool splits_feature_0 = false;
    for (const Node& n : t.nodes) splits_feature_0 |= !n.is_leaf() && n.split_feature == 0;
    ASSERT_TRUE(splits_feature_0);
    const auto [against, along] = steps(t, dir);
    EXPECT_EQ(against, 0);
    // A constant tree would also have no step against the direction, so some step along it is
    // required too.
    EXPECT_GT(along, 0);
  }
}

TEST_F(SymmetricGrowth, MaxDepthOneSplitsOnce) {
  params.max_depth = 1;
  configure();
  const Dataset d = random_dataset(120, 3, 0.2, 6, 16, 61);
  const std::vector<GradientPair> g = exact_gradients(d, 7);
  const std::vector<std::uint32_t> rows = testing::hist::iota_rows(0, 120);
  const Grown bare = grow(d, g, rows, false);
  EXPECT_EQ(bare.tree.nodes.size(), 3u);
  EXPECT_TRUE(bare.leaves.empty());
  const Grown kept = grow(d, g, rows, true);
  ASSERT_EQ(kept.leaves.size(), 2u);
  EXPECT_EQ(kept.leaves[0].node_id, 1u);
  EXPECT_EQ(kept.leaves[1].node_id, 2u);
  EXPECT_EQ(kept.leaves[0].rows.size() + kept.leaves[1].rows.size(), rows.size());
}

TEST_F(SymmetricGrowth, NothingToSplitLeavesTheRootALeaf) {
  params.max_depth = 3;
  params.gamma = 1e6;  // no gain reaches it
  configure();
  const Dataset d = random_dataset(50, 2, 0.1, 5, 16, 71);
  const std::vector<GradientPair> g(d.rows, GradientPair{0.5f, 1.0f});
  const std::vector<std::uint32_t> rows = testing::hist::iota_rows(0, 50);
  const Grown out = grow(d, g, rows, true);
  ASSERT_EQ(out.tree.nodes.size(), 1u);
  // All 50 rows have gradient 0.5 and hessian 1, so G = 25, H = 50 and lambda 1 give -25/51.
  EXPECT_EQ(out.tree.nodes[0].leaf_value, static_cast<float>(-25.0 / 51.0));
  EXPECT_EQ(out.tree.nodes[0].sum_hess, 50.0f);
  ASSERT_EQ(out.leaves.size(), 1u);
  EXPECT_EQ(out.leaves[0].rows.size(), 50u);

  // With no rows there are no sums to form a weight from, and the tree must still consist of one
  // root leaf, with value 0.
  const Grown empty = grow(d, g, {}, true);
  ASSERT_EQ(empty.tree.nodes.size(), 1u);
  EXPECT_EQ(empty.tree.nodes[0].leaf_value, 0.0f);
}

// Everything a grown tree and its leaf lists hold, as words.
std::vector<std::uint64_t> fingerprint(const Grown& g) {
  // Floats go in by their bits, so two trees match only if they are identical to the last bit, and
  // 0 and -0 count as different. Nodes come in id order and leaves in list order, so a change of
  // either order shows as well.
  std::vector<std::uint64_t> out;
  for (const Node& n : g.tree.nodes) {
    out.push_back(n.split_feature);
    out.push_back(std::bit_cast<std::uint32_t>(n.split_cond));
    out.push_back(n.default_left);
    out.push_back(static_cast<std::uint32_t>(n.left));
    out.push_back(std::bit_cast<std::uint32_t>(n.leaf_value));
    out.push_back(std::bit_cast<std::uint32_t>(n.sum_hess));
    out.push_back(std::bit_cast<std::uint32_t>(n.split_gain));
  }
  for (const LeafRows& l : g.leaves) {
    out.push_back(l.node_id);
    out.insert(out.end(), l.rows.begin(), l.rows.end());
  }
  return out;
}

TEST_F(SymmetricGrowth, SameTreeAtOneAndEightWorkers) {
  params.max_depth = 5;
  configure();
  const data::BinnedIndex index = testing::hist::random_index(6000, 24, 256, 0.15, 81);
  // Level 1 already searches in parallel; its partitions too.
  ASSERT_GE(index.total_bins() * 2, kSymmetricParallelWork);
  const std::vector<GradientPair> g = testing::hist::random_gradients(6000, 82);
  const std::vector<std::uint32_t> rows = testing::hist::random_rows(6000, 0.9, 83);
  ASSERT_GE(rows.size(), kSymmetricParallelRows);
  const std::vector<std::uint64_t> words = testing::expect_same_at_1_and_8([&] {
    // The sampler is made inside the lambda so that every run starts from the same state. One
    // shared between runs could make the trees differ for a reason unrelated to the number of
    // workers.
    ColumnSampler sampler(24, std::nullopt, 1.0, 1.0, 1.0, 3);
    auto [tree, leaves] = grow_symmetric(builder, index, g, rows, sampler, true);
    return fingerprint(Grown{std::move(tree), std::move(leaves)});
  });
  EXPECT_GT(words.size(), 7u * 15);  // at least 15 nodes
}

}  // namespace
}  // namespace tarnvelde::tree::builder
