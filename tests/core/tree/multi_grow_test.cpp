#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "support/test_support.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/multi_support.hpp"

namespace tarnvelde::tree::builder::multi {
namespace {

using objective::GradientPair;
using testing::multi::Data;
using testing::multi::describe;
using testing::multi::kNaN;

struct Grower {
  config::TrainingParams params;
  std::vector<std::int8_t> monotone;
  std::size_t batch_limit = kMaxBatch;

  MultiTreeBuilder::Output grow(const Data& d, const MultiGradients& g,
                                const std::vector<std::uint32_t>& rows,
                                MultiTreeBuilder* keep = nullptr) const {
    SplitConstraints c = SplitConstraints::from_params(params);
    if (!monotone.empty()) c.monotone = monotone;
    ColumnSampler sampler(d.index.n_features, std::nullopt, params.colsample_bytree,
                          params.colsample_bylevel, params.colsample_bynode, 17);
    if (keep != nullptr) return keep->run(rows, sampler);
    MultiTreeBuilder b(c, d.index, g, batch_limit);
    return b.run(rows, sampler);
  }
  MultiTreeBuilder::Output grow(const Data& d, const std::vector<GradientPair>& pairs,
                                std::uint64_t width) const {
    return grow(d, testing::multi::split_only(pairs, width),
                testing::multi::all_rows(d.matrix.n_rows()));
  }
};

std::size_t leaf_count(const RegTree& t) {
  return static_cast<std::size_t>(
      std::count_if(t.nodes.begin(), t.nodes.end(), [](const Node& n) { return n.is_leaf(); }));
}

// Leaf rows ascending by node id, one record per leaf, every row once, in
// the order of `rows`, each row sent to its leaf by the tree.
void expect_leaf_rows_consistent(const MultiTreeBuilder::Output& out, const Data& d,
                                 const std::vector<std::uint32_t>& rows) {
  const RegTree& t = out.first;
  const auto& leaves = out.second;
  EXPECT_EQ(leaves.size(), leaf_count(t));
  std::vector<std::size_t> position(d.matrix.n_rows(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) position[rows[i]] = i;
  std::vector<int> seen(d.matrix.n_rows(), 0);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(leaves[i - 1].node_id, leaves[i].node_id);
    }
    ASSERT_LT(leaves[i].node_id, t.nodes.size());
    EXPECT_TRUE(t.nodes[leaves[i].node_id].is_leaf());
    for (std::size_t j = 0; j < leaves[i].rows.size(); ++j) {
      const std::uint32_t r = leaves[i].rows[j];
      ++seen[r];
      EXPECT_EQ(t.leaf_of(d.matrix, r), leaves[i].node_id) << "row " << r;
      if (j > 0) {
        EXPECT_LT(position[leaves[i].rows[j - 1]], position[r]);
      }
    }
  }
  std::vector<int> want(d.matrix.n_rows(), 0);
  for (std::uint32_t r : rows) want[r] = 1;
  EXPECT_EQ(seen, want);
}

TEST(MultiGrow, RootWithoutAGoodSplitIsOneLeafHoldingTheRootWeights) {
  const Data d = testing::multi::make_data({0, 1, 2, 3}, 4, 1);
  const std::vector<GradientPair> pairs(8, GradientPair{-1.0f, 1.0f});  // nothing to separate
  Grower g;
  for (const double gamma : {0.0, 1e9}) {
    g.params.gamma = gamma;
    const auto out = g.grow(d, pairs, 2);
    ASSERT_EQ(out.first.nodes.size(), 1u);
    EXPECT_EQ(out.first.size_leaf_vector, 2u);
    EXPECT_EQ(out.first.leaf_vectors, (std::vector<float>{0.8f, 0.8f}));  // 4 / (4 + 1)
    EXPECT_EQ(out.first.nodes[0].leaf_value, 0.0f);
    EXPECT_EQ(out.first.nodes[0].sum_hess, 8.0f);
    ASSERT_EQ(out.second.size(), 1u);
  }
  // No rows at all: one leaf of zeros holding no rows.
  const auto none = g.grow(d, testing::multi::split_only(pairs, 2), {});
  ASSERT_EQ(none.first.nodes.size(), 1u);
  EXPECT_EQ(none.first.leaf_vectors, (std::vector<float>{0.0f, 0.0f}));
  ASSERT_EQ(none.second.size(), 1u);
  EXPECT_TRUE(none.second[0].rows.empty());
  // A real split that min_split_loss forbids also leaves the root alone.
  std::vector<GradientPair> split(8);
  for (int r = 0; r < 4; ++r) split[2 * r] = split[2 * r + 1] = {r < 2 ? -1.0f : 1.0f, 1.0f};
  g.params.gamma = 0.0;
  EXPECT_EQ(g.grow(d, split, 2).first.nodes.size(), 3u);
  g.params.gamma = 1e9;
  EXPECT_EQ(g.grow(d, split, 2).first.nodes.size(), 1u);
}

TEST(MultiGrow, MaxLeavesTwoAndMaxDepthOneGiveOneSplitUnderBothPolicies) {
  const Data d = testing::multi::random_data(400, 4, 0.1, 21);
  const auto pairs = testing::multi::random_pairs(400 * 3, 22);
  for (const auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    Grower g;
    g.params.grow_policy = policy;
    g.params.max_depth = 0;
    g.params.max_leaves = 2;
    EXPECT_EQ(g.grow(d, pairs, 3).first.nodes.size(), 3u);
    g.params.max_leaves = 0;
    g.params.max_depth = 1;
    EXPECT_EQ(g.grow(d, pairs, 3).first.nodes.size(), 3u);
    g.params.max_depth = 0;  // no limit at all
    EXPECT_GT(g.grow(d, pairs, 3).first.nodes.size(), 15u);
  }
}

// Root split on feature 0; the two children are mirror images (negated
// gradients), so their best splits (on feature 1) have equal gains.
MultiTreeBuilder::Output mirrored_children(bool categorical, std::uint64_t max_leaves) {
  std::vector<float> v;
  std::vector<GradientPair> p;
  for (int r = 0; r < 16; ++r) {
    const int x0 = r % 2;
    const int x1 = (r / 2) % 2;
    v.push_back(static_cast<float>(x0));
    v.push_back(static_cast<float>(x1));
    const float g = (x0 == 0 ? -1.0f : 1.0f) * (10.0f + (x1 == 0 ? -1.0f : 1.0f));
    p.push_back({g, 1.0f});
    p.push_back({g, 1.0f});
  }
  const Data d = categorical ? testing::multi::make_data(v, 16, 2, {0})
                             : testing::multi::make_data(v, 16, 2);
  Grower g;
  g.params.grow_policy = config::GrowPolicy::Lossguide;
  g.params.max_depth = 0;
  g.params.max_leaves = max_leaves;
  g.params.lambda = 0.0;  // else a node's mean outweighs its within-node split
  return g.grow(d, p, 2);
}

TEST(MultiGrow, LossguideSplitsTheSmallerOrderKeyFirstOnEqualGains) {
  // Numeric root: the first side is the left child (node 1, key 1).
  auto numeric = mirrored_children(false, 3);
  ASSERT_EQ(numeric.first.nodes.size(), 5u);
  EXPECT_FALSE(numeric.first.nodes[1].is_leaf());
  EXPECT_TRUE(numeric.first.nodes[2].is_leaf());
  const auto both = mirrored_children(false, 4);
  ASSERT_EQ(both.first.nodes.size(), 7u);
  EXPECT_EQ(both.first.nodes[1].split_gain, both.first.nodes[2].split_gain);
  // Categorical root: the first side is the right child (node 2), and it
  // carries the smaller key.
  auto cat = mirrored_children(true, 3);
  ASSERT_EQ(cat.first.nodes.size(), 5u);
  ASSERT_TRUE(cat.first.nodes[0].is_categorical);
  EXPECT_TRUE(cat.first.nodes[1].is_leaf());
  EXPECT_FALSE(cat.first.nodes[2].is_leaf());
}

TEST(MultiGrow, CategoricalSplitPutsTheSecondSideOnTheLeft) {
  // Categories 0..2 (one against the rest); category 1 stands apart.
  std::vector<float> v;
  std::vector<GradientPair> p;
  for (int r = 0; r < 30; ++r) {
    const int c = r % 3;
    v.push_back(static_cast<float>(c));
    p.push_back({c == 1 ? -4.0f : 1.0f, c == 1 ? 2.0f : 1.0f});
    p.push_back({c == 1 ? 3.0f : -0.5f, 1.0f});
  }
  const Data d = testing::multi::make_data(v, 30, 1, {0});
  Grower g;
  g.params.max_depth = 1;
  const auto out = g.grow(d, p, 2);
  const RegTree& t = out.first;
  ASSERT_EQ(t.nodes.size(), 3u);
  const Node& root = t.nodes[0];
  ASSERT_TRUE(root.is_categorical);
  ASSERT_EQ(root.cat_end - root.cat_begin, 1u);
  EXPECT_EQ(t.categories[root.cat_begin], 1u);
  // Candidate: category 1 alone on the second side with default_left 1; the
  // tree stores the opposite.
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(t.nodes[1].sum_hess, 30.0f);  // category 1: 10 rows, hessians 2 + 1
  EXPECT_EQ(t.nodes[2].sum_hess, 40.0f);
  // Left leaf: category 1's weights, -(-40)/(20+1) and -(30)/(10+1).
  EXPECT_EQ(t.leaf_vectors[2], static_cast<float>(40.0 / 21.0));
  EXPECT_EQ(t.leaf_vectors[3], static_cast<float>(-30.0 / 11.0));
  ASSERT_EQ(out.second.size(), 2u);
  for (std::uint32_t r : out.second[0].rows) EXPECT_EQ(r % 3, 1u);
  EXPECT_EQ(out.second[0].rows.size(), 10u);
  expect_leaf_rows_consistent(out, d, testing::multi::all_rows(30));
}

TEST(MultiGrow, MonotoneViolationGivesBothChildrenTheTiedWeight) {
  // Increasing on feature 0. Output 0 falls with x (weights 0.2 left, -0.4
  // right before the tie), output 1 rises and carries the gain.
  std::vector<float> v;
  std::vector<GradientPair> p;
  for (int r = 0; r < 8; ++r) {
    const bool left = r < 4;
    v.push_back(left ? 0.0f : 1.0f);
    p.push_back({left ? -0.25f : 0.5f, 1.0f});  // G -1 / H 4 -> 0.2; G 2 / H 4 -> -0.4
    p.push_back({left ? 2.0f : -2.0f, 1.0f});
  }
  const Data d = testing::multi::make_data(v, 8, 1);
  Grower g;
  g.params.max_depth = 1;
  g.monotone = {1};
  SplitConstraints c = SplitConstraints::from_params(g.params);
  c.monotone = {1};
  const MultiGradients grads = testing::multi::split_only(p, 2);
  MultiTreeBuilder b(c, d.index, grads);
  const auto out = g.grow(d, grads, testing::multi::all_rows(8), &b);
  const RegTree& t = out.first;
  ASSERT_EQ(t.nodes.size(), 3u);
  const float tied = static_cast<float>(-(1.0) / (8.0 + 2.0));  // -(G_a + G_b) / (H + 2 lambda)
  EXPECT_EQ(t.leaf_vectors[2], tied);
  EXPECT_EQ(t.leaf_vectors[4], tied);
  EXPECT_LT(t.leaf_vectors[3], t.leaf_vectors[5]);
  // The children's bounds for output 0 meet at the tied weight.
  EXPECT_EQ(b.upper_bounds[1 * 2 + 0], tied);
  EXPECT_EQ(b.lower_bounds[2 * 2 + 0], tied);
}

TEST(MultiGrow, LeafPairsGiveTheLeafVectorsAndIgnoreBounds) {
  const Data d = testing::multi::random_data(300, 3, 0.1, 41);
  const auto split = testing::multi::random_pairs(300 * 2, 42);
  const auto leaf = testing::multi::random_pairs(300 * 3, 43);
  Grower g;
  g.params.max_depth = 3;
  g.monotone = {1, -1, 1};
  const MultiGradients grads{split, 2, std::span<const GradientPair>(leaf), 3};
  const auto rows = testing::multi::all_rows(300);
  const auto out = g.grow(d, grads, rows);
  ASSERT_GT(out.first.nodes.size(), 3u);
  EXPECT_EQ(out.first.size_leaf_vector, 3u);
  for (const LeafRows& l : out.second) {
    for (int k = 0; k < 3; ++k) {
      double gs = 0.0, hs = 0.0;
      for (std::uint32_t r : l.rows) {
        gs += leaf[r * 3 + k].grad;
        hs += leaf[r * 3 + k].hess;
      }
      EXPECT_EQ(out.first.leaf_vectors[l.node_id * 3 + k], static_cast<float>(-gs / (hs + 1.0)));
    }
  }
  for (std::size_t i = 0; i < out.first.nodes.size(); ++i) {
    if (out.first.nodes[i].is_leaf()) continue;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out.first.leaf_vectors[i * 3 + k], 0.0f);
  }
  expect_leaf_rows_consistent(out, d, rows);
}

TEST(MultiGrow, LeafRowsAreSortedAndCoverEverySampledRowOnce) {
  // Numeric and categorical features with missing values; a shuffled
  // sample of the rows.
  rng::Rng gen = rng::Rng::seed_from_u64(5);
  std::vector<float> v;
  for (int r = 0; r < 600; ++r) {
    for (int f = 0; f < 4; ++f) {
      const bool miss = gen.next_f64() < 0.1;
      v.push_back(miss ? kNaN : static_cast<float>(gen.next_u64() % (f == 3 ? 9 : 40)));
    }
  }
  const Data d = testing::multi::make_data(v, 600, 4, {3});
  const auto pairs = testing::multi::random_pairs(600 * 2, 6);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 600; ++r)
    if (gen.next_f64() < 0.6) rows.push_back(r);
  gen.shuffle(std::span<std::uint32_t>(rows));
  for (const auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    Grower g;
    g.params.grow_policy = policy;
    g.params.max_depth = 5;
    g.params.min_child_weight = 0.0;
    const auto out = g.grow(d, testing::multi::split_only(pairs, 2), rows);
    EXPECT_GT(out.first.nodes.size(), 9u);
    expect_leaf_rows_consistent(out, d, rows);
  }
}

TEST(MultiGrow, TreeDoesNotDependOnTheThreadCount) {
  // Large enough for parallel histograms, searches and children jobs.
  rng::Rng gen = rng::Rng::seed_from_u64(77);
  const std::size_t n = 40000;
  std::vector<float> v;
  for (std::size_t r = 0; r < n; ++r) {
    for (int f = 0; f < 6; ++f) {
      const bool miss = f == 2 && gen.next_f64() < 0.2;
      v.push_back(miss ? kNaN : static_cast<float>(gen.next_u64() % (f == 5 ? 12 : 100)));
    }
  }
  const Data d = testing::multi::make_data(v, n, 6, {5});
  const auto pairs = testing::multi::random_pairs(n * 3, 78);
  for (const auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    Grower g;
    g.params.grow_policy = policy;
    g.params.max_depth = 6;
    g.params.max_leaves = policy == config::GrowPolicy::Lossguide ? 40 : 0;
    g.params.colsample_bynode = 0.7;
    const std::string one = testing::expect_same_at_1_and_8([&] {
      return describe(g.grow(d, testing::multi::split_only(pairs, 3), testing::multi::all_rows(n)));
    });
    EXPECT_GT(one.size(), 1000u);
  }
}

// Eleven binary features over all 2048 combinations. Depth d < 9 splits
// on feature d (its effect 1 + (9 - d) / 2 beats every later feature's),
// so level 9 holds 512 nodes of four rows in order of (bit0, ..., bit8).
// Where bit0 is 0, features 9 and then 10 split them further (gains 0.5 and
// 0.16); where bit0 is 1 their gains are 0.005 at most, below
// min_split_loss 0.01. So the first batch of level 9 takes 256 expandable
// nodes and the second finds only nodes that stay leaves, while the first
// batch's children wait in the queue. Effects stay small so that node
// scores, formed through f32 weights, are exact enough for these gains.
TEST(MultiGrow, AnEmptyBatchDoesNotEndGrowthWhileNodesAreQueued) {
  std::vector<float> v;
  std::vector<GradientPair> p;
  for (std::uint32_t r = 0; r < 2048; ++r) {
    double y = 0.0;
    std::uint32_t bits[11];
    for (int f = 0; f < 11; ++f) {
      bits[f] = (r >> (10 - f)) & 1u;  // feature 0 is the top bit
      v.push_back(static_cast<float>(bits[f]));
      if (f < 9) y += bits[f] * (1.0 + 0.5 * (9 - f));
    }
    const double scale = bits[0] == 0 ? 1.0 : 0.1;
    y += scale * (0.5 * bits[9] + 0.4 * bits[10]);
    p.push_back({static_cast<float>(-y), 1.0f});
    p.push_back({static_cast<float>(y), 1.0f});
  }
  const Data d = testing::multi::make_data(v, 2048, 11);
  Grower g;
  g.params.max_depth = 0;
  g.params.gamma = 0.01;
  g.params.lambda = 0.0;
  const auto rows = testing::multi::all_rows(2048);
  const MultiGradients grads = testing::multi::split_only(p, 2);

  // Reference: every level expanded as one batch.
  g.batch_limit = std::numeric_limits<std::size_t>::max();
  const auto whole = g.grow(d, grads, rows);
  // 511 splits down to level 9, 256 on level 9 and 512 on level 10.
  ASSERT_EQ(whole.first.nodes.size(), 1u + 2u * (511u + 256u + 512u));
  for (std::size_t i = 511; i < 1023; ++i)
    EXPECT_EQ(whole.first.nodes[i].is_leaf(), i >= 767) << "node " << i;
  for (const std::size_t limit : {kMaxBatch, std::size_t{100}, std::size_t{1}}) {
    g.batch_limit = limit;
    EXPECT_EQ(describe(g.grow(d, grads, rows)), describe(whole)) << "batch " << limit;
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::multi
