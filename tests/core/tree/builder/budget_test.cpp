#include "tree/builder/budget/builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"
#include "tree/builder/budget/split_search.hpp"

namespace tarnvelde::tree::builder::budget {
namespace {

using objective::GradientPair;

data::BinnedIndex binned_of(const data::DMatrix& d, std::uint64_t max_bin = 256) {
  auto cuts = data::QuantileCuts::build(d, max_bin);
  EXPECT_TRUE(cuts.has_value());
  return data::BinnedIndex::build(d, std::move(*cuts));
}

FoldStats stats_of(std::span<const GradientPair> g) {
  FoldStats s;
  for (std::uint32_t r = 0; r < g.size(); ++r) s.add_row(fold_of(r), g[r].grad, g[r].hess);
  return s;
}

std::vector<FoldStats> histogram_of(const data::BinnedIndex& b, std::span<const GradientPair> g) {
  std::vector<std::uint32_t> rows(b.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<FoldStats> h(b.total_bins());
  build_fold_histogram(b, g, rows, h, false);
  return h;
}

BudgetNodeContext root_context(std::span<const GradientPair> g) {
  BudgetNodeContext c;
  c.stats = stats_of(g);
  c.rows = g.size();
  c.priority = set_score(c.stats);
  c.is_root = true;
  return c;
}

// ---- split search ----

TEST(BudgetSplitSearch, TiesKeepTheEarlierPositionAndMissingRightFirst) {
  // Feature 0 takes the values 0, 1, 2 (bins 0, 1, 2) or is missing; the
  // rows of value 1 and the missing rows carry zero gradients and
  // hessians, so cutting after bin 0 or after bin 1, with the missing rows
  // on either side, scores the same: the first of them is kept.
  const std::size_t n = 400;
  std::vector<float> x(n);
  std::vector<GradientPair> g(n);
  rng::Rng rng = rng::Rng::seed_from_u64(3);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t kind = (r / 5) % 4;  // every kind in every fold
    x[r] = kind == 3 ? std::nanf("") : static_cast<float>(kind);
    const float noise = 0.1f * static_cast<float>(rng.next_f64());
    if (kind == 0) g[r] = {-1.0f - noise, 1.0f};
    if (kind == 2) g[r] = {1.0f + noise, 1.0f};
    if (kind == 1 || kind == 3) g[r] = {0.0f, 0.0f};
  }
  const data::DMatrix d = testing::dense_matrix(x, 1, std::nanf(""));
  const data::BinnedIndex b = binned_of(d);
  const auto h = histogram_of(b, g);
  auto ctx = root_context(g);
  for (const bool root : {true, false}) {
    ctx.is_root = root;
    ctx.depth = root ? 0 : 1;
    auto s = budget_split_search(b, h, ctx, 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->bin, 0u);
    EXPECT_EQ(s->default_left, 0);
    EXPECT_EQ(s->left.count_total(), 100u);
    EXPECT_EQ(s->right.count_total(), 300u);
    EXPECT_GT(s->gain, 0.0);
  }
}

TEST(BudgetSplitSearch, LastCutOnlyWithMissingRowsAndThenSendsThemRight) {
  // Two values with weak gradients of opposite sign; the missing rows carry
  // a strong one, so the cut after the last bin (every present row left,
  // exactly the missing rows right) wins.
  std::vector<float> x;
  std::vector<GradientPair> g;
  for (std::size_t r = 0; r < 100; ++r) {
    const bool missing = r % 9 == 4;
    x.push_back(missing ? std::nanf("") : static_cast<float>(r % 2));
    g.push_back(missing ? GradientPair{3.0f, 1.0f} : GradientPair{r % 2 ? 0.2f : -0.2f, 1.0f});
  }
  const data::DMatrix d = testing::dense_matrix(x, 1, std::nanf(""));
  const data::BinnedIndex b = binned_of(d);
  ASSERT_EQ(b.cuts.feature_offsets[1], 2u);
  const auto h = histogram_of(b, g);
  auto s = budget_split_search(b, h, root_context(g), 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bin, 1u);
  EXPECT_EQ(s->default_left, 0);
  EXPECT_EQ(s->right.count_total(), 11u);
  EXPECT_EQ(s->left.count_total(), 89u);

  // Without missing rows there is no candidate after the last bin: the one
  // cut between the two values remains.
  std::vector<float> x2(100);
  std::vector<GradientPair> g2(100);
  for (std::size_t r = 0; r < 100; ++r) {
    x2[r] = static_cast<float>(r % 2);
    g2[r] = {r % 2 ? 1.0f : -1.0f, 1.0f};
  }
  const data::DMatrix d2 = testing::dense_matrix(x2, 1, std::nanf(""));
  const data::BinnedIndex b2 = binned_of(d2);
  auto s2 = budget_split_search(b2, histogram_of(b2, g2), root_context(g2), 0);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->bin, 0u);
  EXPECT_EQ(s2->left.count_total() + s2->right.count_total(), 100u);
}

TEST(BudgetSplitSearch, PlainFallbackOnlyAtARootOfFewerThanNineRows) {
  // Rows r and r + 5 share their value, so every fold sits on one side of
  // every cut and no fold is valid; the gradients sum to 0, so P = 0 and the
  // fold ratio is NaN: the cross-fitted scoring keeps nothing.
  const std::vector<float> gs = {2, -1, -1, 1, -1};
  auto make = [&](std::size_t n) {
    std::vector<float> x(n);
    std::vector<GradientPair> g(n);
    for (std::size_t r = 0; r < n; ++r) {
      x[r] = static_cast<float>(r % 5);
      g[r] = {gs[r % 5], 1.0f};
    }
    return std::pair{testing::dense_matrix(x, 1, std::nanf("")), g};
  };
  {
    auto [d, g] = make(5);
    const data::BinnedIndex b = binned_of(d);
    const auto h = histogram_of(b, g);
    auto ctx = root_context(g);
    auto s = budget_split_search(b, h, ctx, 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->fold_ratio, 1.0);
    EXPECT_EQ(s->score, s->gain);
    EXPECT_EQ(s->bin, 0u);  // row 0 (gradient 2) alone on the left
    for (double w : s->left_weights) EXPECT_DOUBLE_EQ(w, -2.0 / (1.0 + 1e-8));
    for (double w : s->right_weights) EXPECT_DOUBLE_EQ(w, 2.0 / (4.0 + 1e-8));
    // The same node below the root has no fallback.
    ctx.is_root = false;
    ctx.depth = 1;
    EXPECT_FALSE(budget_split_search(b, h, ctx, 0).has_value());
  }
  {
    auto [d, g] = make(10);
    const data::BinnedIndex b = binned_of(d);
    EXPECT_FALSE(budget_split_search(b, histogram_of(b, g), root_context(g), 0).has_value());
  }
}

TEST(BudgetSplitSearch, BelowTheRootEveryFoldMustBeValid) {
  // A strong cut whose left side has no row of fold 0 below the root is
  // refused; at the root it is taken.
  std::vector<float> x;
  std::vector<GradientPair> g;
  for (std::uint32_t r = 0; r < 200; ++r) {
    const bool left = r % 5 != 0 && r % 3 == 0;
    x.push_back(left ? 0.0f : 1.0f);
    g.push_back({left ? -2.0f : 1.0f, 1.0f});
  }
  const data::DMatrix d = testing::dense_matrix(x, 1, std::nanf(""));
  const data::BinnedIndex b = binned_of(d);
  const auto h = histogram_of(b, g);
  auto ctx = root_context(g);
  EXPECT_TRUE(budget_split_search(b, h, ctx, 0).has_value());
  ctx.is_root = false;
  ctx.depth = 2;
  EXPECT_FALSE(budget_split_search(b, h, ctx, 0).has_value());
}

TEST(BudgetSplitSearch, ScoringRules) {
  // A candidate without gain is never kept, whatever its folds.
  BudgetNodeContext ctx;
  ctx.is_root = true;
  FoldStats left, right;
  for (std::size_t j = 0; j < kFolds; ++j) {
    left.grad[j] = 0.0;
    left.hess[j] = 1.0;
    left.count[j] = 2;
    right.grad[j] = 0.0;
    right.hess[j] = 1.0;
    right.count[j] = 2;
  }
  ctx.stats = left + right;
  ctx.rows = 20;
  ctx.priority = set_score(ctx.stats);
  EXPECT_FALSE(score_budget_split(ctx, false, left, right, -INFINITY).has_value());

  // A clear split: the prune refuses it only once `best` reaches 1.0049 D
  // (numeric) or 1.0346 D (categorical).
  for (std::size_t j = 0; j < kFolds; ++j) {
    left.grad[j] = -2.0 - 0.1 * static_cast<double>(j);
    right.grad[j] = 2.0;
  }
  ctx.stats = left + right;
  ctx.priority = set_score(ctx.stats);
  auto s = score_budget_split(ctx, false, left, right, -INFINITY);
  ASSERT_TRUE(s.has_value());
  const double d = s->gain;
  EXPECT_DOUBLE_EQ(d, set_score(left) + set_score(right) - ctx.priority);
  EXPECT_GT(s->fold_ratio, 0.9);
  EXPECT_TRUE(score_budget_split(ctx, false, left, right, 1.0048 * d).has_value());
  EXPECT_FALSE(score_budget_split(ctx, false, left, right, 1.0049 * d).has_value());
  EXPECT_TRUE(score_budget_split(ctx, true, left, right, 1.0345 * d).has_value());
  EXPECT_FALSE(score_budget_split(ctx, true, left, right, 1.0346 * d).has_value());
  // Child weights that overflow f32 under the learning rate are refused.
  ctx.learning_rate = 3.4e38f;
  EXPECT_FALSE(score_budget_split(ctx, false, left, right, -INFINITY).has_value());
}

TEST(BudgetSplitSearch, ABoundFromAnotherFeatureNeverChangesTheNodesChoice) {
  // Noisy gradients over six features, one with missing values and one
  // categorical, at the root and below it. A feature searched
  // with another feature's best score as its bound yields nothing, or a
  // candidate no better than its own best, or its own best; so the node's
  // choice (first feature of the greatest score) is the unbounded one.
  const std::size_t n = 600, cols = 6;
  rng::Rng rng = rng::Rng::seed_from_u64(17);
  std::vector<float> x(n * cols);
  std::vector<GradientPair> g(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < cols; ++f) x[r * cols + f] = static_cast<float>(rng.next_f64());
    if (rng.next_f64() < 0.2) x[r * cols + 2] = std::nanf("");
    x[r * cols + 5] = static_cast<float>(r % 7);
    // Three features of about equal pull: their best scores lie close.
    float signal = 0.0f;
    for (const std::size_t f : {0, 1, 3}) signal += x[r * cols + f] > 0.5f ? 0.15f : -0.15f;
    g[r] = {signal + static_cast<float>(rng.next_f64()) - 0.5f, 0.25f};
  }
  const std::vector<std::uint8_t> types{0, 0, 0, 0, 0, 1};
  auto d = data::DMatrix::set_feature_types(testing::dense_matrix(x, cols, std::nanf("")), types);
  ASSERT_TRUE(d.has_value());
  const data::BinnedIndex b = binned_of(*d);
  const auto h = histogram_of(b, g);
  std::vector<std::uint64_t> all((b.total_bins() + 63) / 64, ~std::uint64_t{0});
  for (const bool root : {true, false}) {
    auto ctx = root_context(g);
    ctx.is_root = root;
    ctx.depth = root ? 0 : 2;
    std::vector<std::optional<BudgetSplit>> own(cols);
    for (std::uint32_t f = 0; f < cols; ++f) own[f] = budget_split_search(b, h, all, ctx, f);
    std::size_t with_candidate = 0;
    for (const auto& c : own) with_candidate += c.has_value();
    ASSERT_GE(with_candidate, 2u) << "root " << root;
    for (std::uint32_t f = 0; f < cols; ++f) {
      for (std::uint32_t o = 0; o < cols; ++o) {
        if (o == f || !own[o]) continue;
        const auto bounded = budget_split_search(b, h, all, ctx, f, own[o]->score);
        if (own[f] && own[f]->score > own[o]->score) {
          ASSERT_TRUE(bounded.has_value()) << f << " bounded by " << o;
          EXPECT_EQ(bounded->score, own[f]->score);
          EXPECT_EQ(bounded->bin, own[f]->bin);
          EXPECT_EQ(bounded->default_left, own[f]->default_left);
        } else if (bounded) {
          EXPECT_LE(bounded->score, own[o]->score) << f << " bounded by " << o;
        }
      }
    }
  }
}

TEST(BudgetSplitSearch, FoldRatioThreshold) {
  struct Case {
    double z;
    bool categorical;
    std::uint64_t depth, rows;
    double want;
  };
  const Case cases[] = {
      {1.0, false, 5, 4096, 1.0},                         // large nodes need J >= 1
      {1.0, true, 5, 2048, 0.99},                         // categorical: 0.99 + 0.004 (1 - Z)
      {0.5, true, 5, 5000, 0.992},
      {1.0, false, 3, 0, 0.99},                           // full slack: 0.01
      {1.0, false, 0, 0, 0.995},                          // half of it at the root's depth
      {0.2, false, 3, 0, 0.995},                          // Z counts at least 0.5
      {1.0, true, 3, 0, 0.984},                           // 0.99 - 0.006
      {1.0, false, 3, 1024, 0.995},                       // half the rows' slack
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(fold_ratio_threshold(c.z, c.categorical, c.depth, c.rows), c.want, 1e-12)
        << c.z << " " << c.categorical << " " << c.depth << " " << c.rows;
  }
}

TEST(BudgetSplitSearch, CategoricalOrderAndEmptyBins) {
  // Categories 5, 1, 9, 3 with gradient means that order them 9, 1, 5 and
  // put 3 last; category 7 has rows only in another node (an empty bin).
  std::vector<float> x;
  std::vector<GradientPair> g;
  const float cats[] = {5, 1, 9, 3, 7};
  const float grads[] = {0.0f, -1.0f, -3.0f, 2.0f, 0.0f};
  for (std::uint32_t r = 0; r < 500; ++r) {
    const std::size_t k = (r / 5) % 5;
    x.push_back(cats[k]);
    g.push_back({grads[k] + 0.01f * static_cast<float>(r % 7), 1.0f});
  }
  const std::vector<std::uint8_t> types = {1};
  auto d = data::DMatrix::set_feature_types(testing::dense_matrix(x, 1, std::nanf("")), types);
  ASSERT_TRUE(d.has_value());
  const data::BinnedIndex b = binned_of(*d);
  // The node: every row but those of category 7.
  std::vector<std::uint32_t> rows;
  std::vector<GradientPair> node_g(g.size(), GradientPair{0.0f, 0.0f});
  FoldStats node;
  for (std::uint32_t r = 0; r < 500; ++r) {
    if (x[r] == 7.0f) continue;
    rows.push_back(r);
    node.add_row(fold_of(r), g[r].grad, g[r].hess);
  }
  std::vector<FoldStats> h(b.total_bins());
  build_fold_histogram(b, g, rows, h, false);
  BudgetNodeContext ctx;
  ctx.stats = node;
  ctx.rows = rows.size();
  ctx.priority = set_score(node);
  ctx.is_root = true;
  auto s = budget_split_search(b, h, ctx, 0);
  ASSERT_TRUE(s.has_value());
  // Bins are the sorted categories 1, 3, 5, 7, 9 = 0..4; the order walked is
  // 9, 1, 5, 3 and the best cut sends {9, 1} left.
  EXPECT_EQ(s->categories, (std::vector<std::uint32_t>{4, 0}));
  EXPECT_EQ(s->left.count_total(), 200u);

  // A feature whose rows are all missing in the node has no candidate.
  std::vector<FoldStats> empty(b.total_bins());
  EXPECT_FALSE(budget_split_search(b, empty, ctx, 0).has_value());

  EXPECT_TRUE(categorical_bin_order({-1.0, 7}, {2.0, 1}));
  EXPECT_TRUE(categorical_bin_order({1.0, 1}, {1.0, 2}));
  EXPECT_TRUE(categorical_bin_order({-0.0, 9}, {0.0, 1}));
  EXPECT_TRUE(categorical_bin_order({INFINITY, 9}, {std::numeric_limits<double>::quiet_NaN(), 1}));
}

// ---- tree builder ----

BudgetTreeSettings no_target() {
  BudgetTreeSettings s;
  s.learning_rate = 1.0f;
  return s;
}

TEST(BudgetTreeBuilder, RootWithoutCandidatesIsOneLeaf) {
  const std::vector<float> x(60, 1.5f);  // one constant feature
  std::vector<GradientPair> g(60);
  for (std::size_t r = 0; r < 60; ++r) g[r] = {r % 2 ? 1.0f : -0.5f, 1.0f};
  const data::BinnedIndex b = binned_of(testing::dense_matrix(x, 1, std::nanf("")));
  BudgetTreeSettings s = no_target();
  s.learning_rate = 0.5f;
  auto t = build_budget_tree(b, g, s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tree.nodes.size(), 1u);
  EXPECT_EQ(t->stop, BudgetTreeStop::Exhausted);
  EXPECT_TRUE(t->children.empty());
  ASSERT_EQ(t->leaves.size(), 1u);
  EXPECT_EQ(t->leaves[0], (LeafRange{0, 0, 60}));
  EXPECT_EQ(t->tree.nodes[0].leaf_value, static_cast<float>(-15.0 / (60.0 + 1e-8)) * 0.5f);
  EXPECT_EQ(t->tree.nodes[0].sum_hess, 60.0f);
  EXPECT_TRUE(t->tree.nodes[0].default_left);
}

TEST(BudgetTreeBuilder, EqualPrioritiesExpandTheSmallerIdFirst) {
  // Four groups with gradients +3, +1, -1, -3: the root splits them in the
  // middle, and its two children have the same priority.
  const std::size_t n = 400;
  std::vector<float> x(n);
  std::vector<GradientPair> g(n);
  const float gv[] = {3.0f, 1.0f, -1.0f, -3.0f};
  for (std::size_t r = 0; r < n; ++r) {
    x[r] = static_cast<float>(r % 4);
    g[r] = {gv[r % 4], 1.0f};
  }
  const data::BinnedIndex b = binned_of(testing::dense_matrix(x, 1, std::nanf("")));
  auto t = build_budget_tree(b, g, no_target());
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->tree.nodes.size(), 7u);
  EXPECT_EQ(t->stop, BudgetTreeStop::Exhausted);
  EXPECT_EQ(t->tree.nodes[0].split_cond, b.cuts.cut_values[1]);
  EXPECT_EQ(t->tree.nodes[1].left, 3);
  EXPECT_EQ(t->tree.nodes[2].left, 5);
  EXPECT_EQ(t->children.size(), 6u);
  EXPECT_EQ(t->children[0].rows, 200u);
}

TEST(BudgetTreeBuilder, RootSplitBeyondTheTargetStopsAtThreeNodes) {
  const std::size_t n = 400;
  std::vector<float> x(n);
  std::vector<GradientPair> g(n);
  const float gv[] = {3.0f, 1.0f, -1.0f, -3.0f};
  for (std::size_t r = 0; r < n; ++r) {
    x[r] = static_cast<float>(r % 4);
    g[r] = {gv[r % 4], 1.0f};
  }
  const data::BinnedIndex b = binned_of(testing::dense_matrix(x, 1, std::nanf("")));
  std::vector<double> seen(n, -1.0);
  BudgetTreeSettings s;
  s.learning_rate = 0.1f;
  s.gain_target = 0.5;
  s.row_gain = [&](std::uint32_t r, float delta) {
    seen[r] = delta;
    return 1.0;  // every row gains 1: the mean realized gain is 1 > 0.5
  };
  auto t = build_budget_tree(b, g, s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tree.nodes.size(), 3u);
  EXPECT_EQ(t->stop, BudgetTreeStop::GainTarget);
  ASSERT_EQ(t->leaves.size(), 2u);
  std::vector<std::uint64_t> ids = {t->leaves[0].node, t->leaves[1].node};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  // Each row was offered its leaf's value.
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t leaf = r % 4 < 2 ? 1 : 2;
    EXPECT_EQ(seen[r], t->tree.nodes[leaf].leaf_value) << r;
  }
  // A target the realized gain never passes lets the tree grow on.
  s.gain_target = 2.0;
  auto t2 = build_budget_tree(b, g, s);
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->tree.nodes.size(), 7u);
  EXPECT_EQ(t2->stop, BudgetTreeStop::Exhausted);
}

TEST(BudgetTreeBuilder, NonFiniteRootIsRefused) {
  const std::vector<float> x = {0, 1, 2, 3, 4};
  std::vector<GradientPair> g(5, GradientPair{1.0f, 3e38f});  // H overflows f32
  const data::BinnedIndex b = binned_of(testing::dense_matrix(x, 1, std::nanf("")));
  auto t = build_budget_tree(b, g, no_target());
  EXPECT_EQ(testing::error_text(t),
            "model format error: training produced an invalid model: the root's Hessian sum or leaf value is "
            "not a finite f32 (extreme labels or sample weights)");
  // A NaN weight is not hidden by max_delta_step's clamp.
  std::vector<GradientPair> nan_g(5, GradientPair{std::nanf(""), 1.0f});
  BudgetTreeSettings s = no_target();
  s.max_delta_step = 0.7;
  EXPECT_FALSE(build_budget_tree(b, nan_g, s).has_value());
}

// A mixed matrix: numeric features with missing cells, a categorical one.
struct Mixed {
  data::DMatrix d;
  std::vector<GradientPair> g;
};

Mixed mixed_set(std::size_t n, std::uint64_t seed, bool csr) {
  rng::Rng rng = rng::Rng::seed_from_u64(seed);
  const std::size_t cols = 4;
  std::vector<float> x(n * cols);
  std::vector<GradientPair> g(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      x[r * cols + c] = rng.below(10) == 0 ? std::nanf("") : static_cast<float>(rng.next_f64());
    }
    x[r * cols + 3] = static_cast<float>(rng.below(6));
    const float x0 = std::isnan(x[r * cols]) ? 0.5f : x[r * cols];
    const float cat = x[r * cols + 3];
    const float y = 3.0f * x0 + (cat == 2.0f || cat == 4.0f ? 1.5f : 0.0f) +
                    0.3f * static_cast<float>(rng.next_f64());
    g[r] = {-y, 1.0f};
  }
  data::DMatrix m = csr ? testing::csr_matrix(x, cols) : testing::dense_matrix(x, cols, std::nanf(""));
  const std::vector<std::uint8_t> types = {0, 0, 0, 1};
  auto typed = data::DMatrix::set_feature_types(std::move(m), types);
  EXPECT_TRUE(typed.has_value());
  return {std::move(*typed), std::move(g)};
}

TEST(BudgetTreeBuilder, LeafRangesCoverEveryRowOnceAndMatchTheWalk) {
  for (const bool csr : {false, true}) {
    SCOPED_TRACE(csr ? "csr" : "dense");
    const Mixed m = mixed_set(1500, 11, csr);
    const data::BinnedIndex b = binned_of(m.d, 32);
    auto t = build_budget_tree(b, m.g, no_target());
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(t->tree.nodes.size(), 5u);
    std::vector<int> hits(m.d.n_rows(), 0);
    std::size_t leaves = 0;
    for (const LeafRange& l : t->leaves) {
      ASSERT_TRUE(t->tree.nodes[l.node].is_leaf());
      ++leaves;
      for (std::uint64_t i = l.begin; i < l.end; ++i) {
        const std::uint32_t r = t->row_order[i];
        ++hits[r];
        EXPECT_EQ(t->tree.leaf_of(m.d, r), l.node) << "row " << r;
      }
    }
    EXPECT_EQ(leaves, (t->tree.nodes.size() + 1) / 2);
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; }));
    EXPECT_EQ(t->children.size(), t->tree.nodes.size() - 1);
    // Categorical splits list their categories ascending.
    bool any_categorical = false;
    for (const Node& node : t->tree.nodes) {
      if (node.is_leaf() || !node.is_categorical) continue;
      any_categorical = true;
      EXPECT_TRUE(std::is_sorted(t->tree.categories.begin() + node.cat_begin,
                                 t->tree.categories.begin() + node.cat_end));
    }
    EXPECT_TRUE(any_categorical);
    // add_leaf_outputs equals adding every row's walked leaf value.
    std::vector<float> margins(m.d.n_rows(), 0.25f);
    t->add_leaf_outputs(margins);
    for (std::size_t r = 0; r < m.d.n_rows(); ++r)
      EXPECT_EQ(margins[r], 0.25f + t->tree.predict_row(m.d, r)) << r;
  }
}

TEST(BudgetTreeBuilder, SameTreeForAnyWorkerCount) {
  // Above 4096 rows the histogram, the split search and the realized gains
  // run in parallel.
  const Mixed m = mixed_set(9000, 5, false);
  const data::BinnedIndex b = binned_of(m.d, 64);
  ASSERT_TRUE(b.columns.has_value());
  testing::expect_same_at_1_and_8([&] {
    BudgetTreeSettings s;
    s.learning_rate = 0.3f;
    s.gain_target = 0.5;
    s.row_gain = [&](std::uint32_t r, float delta) {
      const double y = -m.g[r].grad;
      return 0.5 * y * y - 0.5 * (y - delta) * (y - delta);
    };
    auto t = build_budget_tree(b, m.g, s);
    EXPECT_TRUE(t.has_value());
    std::vector<float> bytes;
    for (const Node& node : t->tree.nodes) {
      bytes.push_back(node.split_cond);
      bytes.push_back(node.leaf_value);
      bytes.push_back(node.split_gain);
      bytes.push_back(static_cast<float>(node.split_feature));
      bytes.push_back(static_cast<float>(node.left));
    }
    for (std::uint32_t r : t->row_order) bytes.push_back(static_cast<float>(r));
    bytes.push_back(static_cast<float>(t->stop));
    return bytes;
  });
}

}  // namespace
}  // namespace tarnvelde::tree::builder::budget
