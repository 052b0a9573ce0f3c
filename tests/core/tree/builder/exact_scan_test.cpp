#include "tree/builder/exact_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "rng/rng.hpp"
#include "tree/builder/search.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using objective::GradientPair;

using ::tarnvelde::testing::bits;
float up(float v) { return std::nextafter(v, std::numeric_limits<float>::infinity()); }

// One node, one feature: rows listed in `values` order (ascending values)
// are present; rows beyond them belong to the node without a value.
struct OneNode {
  std::vector<float> values;
  std::vector<GradientPair> grads;  // per row; rows >= values.size() are missing
  SplitParams params{1.0, 0.0, 0.0, 0.0};

  NodeSplit scan(std::initializer_list<std::int8_t> directions) const {
    std::vector<std::uint32_t> rows(values.size());
    std::iota(rows.begin(), rows.end(), 0u);
    const std::vector<std::int32_t> positions(grads.size(), 0);
    ScanAccumulator acc;
    for (const GradientPair& g : grads) {
      acc.total_grad += g.grad;
      acc.total_hess += g.hess;
    }
    acc.active = 1;
    const float score = node_gain(params, acc.total_grad, acc.total_hess,
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity());
    std::vector<EvaluationContext> contexts{
        EvaluationContext{params, -INFINITY, INFINITY, score, 0}};
    std::vector<NodeSplit> best{NodeSplit::initial()};
    const ExactScanInputs in{positions, params.min_child_weight, grads, rows, values, contexts,
                             best, 0, nullptr};
    for (const std::int8_t d : directions) exact_scan_with_reuse(in, d, std::span(&acc, 1));
    return best[0];
  }
};

// A present value splits the two groups apart when rows below the boundary
// pull one way and rows above it the other.
TEST(ExactScan, MidpointRuleInBothDirections) {
  struct Case {
    float low, high, threshold;
  };
  const float one_up = up(1.0f);
  const Case cases[] = {
      {1.0f, 2.0f, 1.5f},
      {-2.0f, -1.0f, -1.5f},
      {1.0f, one_up, one_up},              // midpoint rounds (to even) onto the lower value
      {one_up, up(one_up), up(one_up)},    // midpoint rounds (to even) onto the upper value
      {0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
      {-3.4028235e38f, 3.4028235e38f, 0.0f},
      {1e30f, 3e38f, static_cast<float>((static_cast<double>(1e30f) + static_cast<double>(3e38f)) * 0.5)},
  };
  for (const Case& c : cases) {
    for (const std::int8_t d : {kScanAscending, kScanDescending}) {
      OneNode node{{c.low, c.high}, {{-1.0f, 1.0f}, {1.0f, 1.0f}}};
      const NodeSplit s = node.scan({d});
      ASSERT_EQ(s.rule.numeric.kind, NumericKind::ValueThreshold) << c.low << " " << int(d);
      EXPECT_EQ(bits(s.rule.numeric.value), bits(c.threshold)) << c.low << " " << int(d);
      EXPECT_EQ(s.default_left, d == kScanAscending ? 0 : 1);
      EXPECT_EQ(s.left_grad, -1.0);
      EXPECT_EQ(s.right_grad, 1.0);
      EXPECT_GT(s.gain, 0.0);
    }
  }
}

TEST(ExactScan, EqualValuesNeverSplit) {
  // All values equal, no missing rows: nothing to separate in either pass.
  OneNode all_equal{{5.0f, 5.0f, 5.0f, 5.0f}, {{-1, 1}, {1, 1}, {-1, 1}, {1, 1}}};
  EXPECT_EQ(all_equal.scan({kScanAscending, kScanDescending}), NodeSplit::initial());

  // The best boundary would lie between the two 1.0 entries; only the one
  // between 1.0 and 2.0 is admissible.
  OneNode ties{{1.0f, 1.0f, 2.0f}, {{-4, 1}, {4, 1}, {1, 1}}};
  const NodeSplit s = ties.scan({kScanDescending});
  EXPECT_EQ(s.rule.numeric.value, 1.5f);
  EXPECT_EQ(s.left_grad, 0.0);
  EXPECT_EQ(s.left_hess, 2.0);
  EXPECT_EQ(s.right_grad, 1.0);
}

// All present values equal, a missing row pulling the other way: only the
// missing-value pass can split, with a threshold just beyond the values.
TEST(ExactScan, MissingValueThresholds) {
  struct Case {
    float value;
    std::int8_t direction;
    std::optional<float> threshold;  // none: no candidate
  };
  const Case cases[] = {
      {0.0f, kScanAscending, 1e-6f},
      {0.0f, kScanDescending, -1e-6f},
      {2.0f, kScanAscending, 2.0f + (2.0f + 1e-6f)},
      {-2.0f, kScanDescending, -2.0f - (2.0f + 1e-6f)},
      {2e38f, kScanAscending, 3.4028235e38f},        // overflow falls back to the largest f32
      {-2e38f, kScanDescending, -3.4028235e38f},
      {3.4028235e38f, kScanAscending, std::nullopt},  // no room above the largest f32
      {3.4028235e38f, kScanDescending, 0.0f},
  };
  for (const Case& c : cases) {
    OneNode node{{c.value, c.value}, {{-1, 1}, {-1, 1}, {2, 1}}};
    const NodeSplit s = node.scan({c.direction});
    if (!c.threshold) {
      EXPECT_EQ(s, NodeSplit::initial()) << c.value;
      continue;
    }
    ASSERT_EQ(s.rule.numeric.kind, NumericKind::ValueThreshold) << c.value;
    EXPECT_EQ(bits(s.rule.numeric.value), bits(*c.threshold)) << c.value << " " << int(c.direction);
    const bool ascending = c.direction == kScanAscending;
    EXPECT_EQ(s.default_left, ascending ? 0 : 1);
    // The present rows are on the threshold's lower side exactly when the
    // missing rows go right.
    EXPECT_EQ(c.value < s.rule.numeric.value, ascending) << c.value;
    EXPECT_EQ(ascending ? s.left_grad : s.right_grad, -2.0);
  }
}

TEST(ExactScan, TieBetweenDirectionsKeepsTheFirstPass) {
  // The missing row has no weight: both passes find the same gain.
  OneNode node{{1.0f, 2.0f}, {{-1, 1}, {1, 1}, {0, 0}}};
  EXPECT_EQ(node.scan({kScanAscending, kScanDescending}).default_left, 0);
  EXPECT_EQ(node.scan({kScanDescending, kScanAscending}).default_left, 1);
}

TEST(ExactScan, BoundSkipsOnlyLosingCandidates) {
  ScanAccumulator acc;
  acc.pruning = true;
  acc.lambda = 1.0;
  acc.total_grad = 0.0;
  acc.total_hess = 4.0;
  acc.parent_score = 0.0;
  NodeSplit best = NodeSplit::initial();
  // Children score of (-2, 2 | 2, 2): 4/3 + 4/3.
  best.gain = 8.0 / 3.0;
  acc.refresh_bound(best, 3);
  ASSERT_TRUE(acc.bound_valid);
  EXPECT_FALSE(acc.pruned(-2.0, 2.0, 2.0, 2.0));  // as good as the best
  EXPECT_FALSE(acc.pruned(-2.0, 2.0, 2.0000001, 2.0));
  EXPECT_TRUE(acc.pruned(-1.0, 2.0, 1.0, 2.0));
  // A best held by a higher feature keeps no bound; nor does a node
  // without pruning.
  best.feature = 4;
  acc.refresh_bound(best, 3);
  EXPECT_FALSE(acc.bound_valid);
  EXPECT_FALSE(acc.pruned(-1.0, 2.0, 1.0, 2.0));
  best.feature = 0;
  acc.pruning = false;
  acc.refresh_bound(best, 3);
  EXPECT_FALSE(acc.bound_valid);
}

// Several nodes and features on random data with many ties, some rows
// missing and some outside every node: the pruned scan finds exactly the
// splits of the unpruned one.
TEST(ExactScan, PruningGivesTheSameSplits) {
  constexpr std::size_t kRows = 3000;
  constexpr std::size_t kNodes = 5;
  constexpr std::uint32_t kFeatures = 12;
  rng::Rng g = rng::Rng::seed_from_u64(17);
  std::vector<GradientPair> grads(kRows);
  for (auto& p : grads) {
    p.grad = static_cast<float>(g.next_f64() * 2.0 - 1.0);
    p.hess = static_cast<float>(g.next_f64() * 0.5 + 0.05);
  }
  std::vector<std::int32_t> positions(kRows);
  for (auto& p : positions) p = static_cast<std::int32_t>(g.below(kNodes + 1)) - 1;
  // Features 0-5 random; 6-11 copies of feature 0 with a few values moved,
  // so that their best splits improve on each other by tiny margins.
  std::vector<std::vector<float>> raw(kFeatures, std::vector<float>(kRows));
  for (std::uint32_t f = 0; f < kFeatures; ++f) {
    for (std::uint32_t r = 0; r < kRows; ++r) {
      if (f < 6) {
        raw[f][r] = g.next_f64() < 0.9 ? static_cast<float>(g.below(40 + 30 * f)) * 0.25f : NAN;
      } else {
        raw[f][r] = raw[0][r];
        if (g.next_f64() < 0.002) raw[f][r] = static_cast<float>(g.below(40)) * 0.25f;
      }
    }
  }
  // Per feature: the present rows in ascending value order.
  std::vector<std::vector<std::uint32_t>> rows(kFeatures);
  std::vector<std::vector<float>> values(kFeatures);
  for (std::uint32_t f = 0; f < kFeatures; ++f) {
    std::vector<std::pair<float, std::uint32_t>> e;
    for (std::uint32_t r = 0; r < kRows; ++r)
      if (!std::isnan(raw[f][r])) e.push_back({raw[f][r], r});
    std::stable_sort(e.begin(), e.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [v, r] : e) {
      values[f].push_back(v);
      rows[f].push_back(r);
    }
  }
  for (const double lambda : {1.0, 0.0, 10.0}) {
    const SplitParams params{lambda, 0.0, 0.0, 0.5};
    std::vector<double> tg(kNodes), th(kNodes);
    for (std::size_t r = 0; r < kRows; ++r) {
      if (positions[r] < 0) continue;
      tg[positions[r]] += grads[r].grad;
      th[positions[r]] += grads[r].hess;
    }
    std::vector<EvaluationContext> contexts;
    for (std::size_t k = 0; k < kNodes; ++k)
      contexts.push_back({params, -INFINITY, INFINITY,
                          node_gain(params, tg[k], th[k], -INFINITY, INFINITY), 0});
    auto run = [&](bool pruning) {
      std::vector<NodeSplit> best(kNodes, NodeSplit::initial());
      bool bounded = false;
      // Features out of order, so that a best of a higher feature turns the
      // bound off.
      for (const std::uint32_t f : {3u, 1u, 4u, 0u, 5u, 2u, 6u, 7u, 11u, 8u, 9u, 10u}) {
        std::vector<ScanAccumulator> accs(kNodes);
        for (std::size_t k = 0; k < kNodes; ++k) {
          accs[k].pruning = pruning;
          accs[k].lambda = lambda;
          accs[k].parent_score = contexts[k].parent_gain;
          accs[k].total_grad = tg[k];
          accs[k].total_hess = th[k];
          accs[k].active = (k + f) % 4 != 0;
          accs[k].refresh_bound(best[k], f);
        }
        const ExactScanInputs in{positions, params.min_child_weight, grads, rows[f], values[f],
                                 contexts, best, f, nullptr};
        exact_scan_with_reuse(in, kScanAscending, accs);
        exact_scan_with_reuse(in, kScanDescending, accs);
        for (const auto& a : accs) bounded = bounded || a.bound_valid;
      }
      EXPECT_EQ(bounded, pruning);
      return best;
    };
    const std::vector<NodeSplit> plain = run(false);
    const std::vector<NodeSplit> pruned = run(true);
    for (std::size_t k = 0; k < kNodes; ++k) {
      EXPECT_EQ(pruned[k], plain[k]) << "node " << k << " lambda " << lambda;
      EXPECT_GT(plain[k].gain, 0.0);
    }
  }
}

TEST(ExactScan, ReusePenaltyByThreshold) {
  // Two boundaries: 1.5 (gain larger) and 2.5. The first is unused and
  // penalised, the second was used before and is free.
  OneNode node{{1.0f, 2.0f, 3.0f}, {{-3, 1}, {1, 1}, {2, 1}}};
  const NodeSplit plain = node.scan({kScanDescending});
  ASSERT_EQ(plain.rule.numeric.value, 1.5f);

  ReuseState reuse;
  reuse.used = {1};
  reuse.thresholds = {ThresholdSet{bits(2.5f)}};
  reuse.category_sets.resize(1);
  reuse.penalty_threshold = 100.0f;
  std::vector<std::uint32_t> rows{0, 1, 2};
  const std::vector<std::int32_t> positions(3, 0);
  ScanAccumulator acc;
  acc.total_grad = 0.0;
  acc.total_hess = 3.0;
  acc.active = 1;
  std::vector<EvaluationContext> contexts{{node.params, -INFINITY, INFINITY,
                                           node_gain(node.params, 0.0, 3.0, -INFINITY, INFINITY),
                                           0}};
  std::vector<NodeSplit> best{NodeSplit::initial()};
  const ExactScanInputs in{positions, 0.0, node.grads, rows, node.values, contexts, best, 0,
                           &reuse};
  exact_scan_with_reuse(in, kScanDescending, std::span(&acc, 1));
  EXPECT_EQ(best[0].rule.numeric.value, 2.5f);
  EXPECT_LT(best[0].gain, plain.gain);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
