/*
 * Applies a chosen split to an open node through the builder, then checks the helpers that growth
 * shares: the expandability test, gradient sums, closing leaves and leaf weights. The fixture
 * keeps a one-leaf tree, its per-node tables, a cut table and a column sampler; a split is built,
 * wrapped in an open node and applied, and the tests read back the tree, the tables, the reuse
 * record and the sampler's random state. Node ids index both the tree's nodes and the tables, so
 * these must grow together. Constraint settings reach the builder through rebuild, so params have
 * to be set before it is called.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "error/internal.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/settings.hpp"
#include "tree/sampler.hpp"
#include "support/row_list_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using objective::GradientPair;
using List = std::vector<std::uint32_t>;

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kNaN64;

// A split of feature `feature` at global bin 4 with made-up sums.
NodeSplit numeric_split(std::uint32_t feature, double left_weight, double right_weight) {
  NodeSplit s;
  // The bin is global across features. With the fixture's cuts it stands for 20.0, even when a
  // test pairs it with feature 2, which has no cuts of its own.
  s.rule = SplitRule::of(NumericRule::bin_threshold(4));
  s.gain = 2.5;
  // The two sides add up to the root totals set in rebuild: -3.0 + 1.5 = -1.5 for the gradient and
  // 6.0 + 2.0 = 8.0 for the hessian.
  s.left_grad = -3.0;
  s.left_hess = 6.0;
  s.right_grad = 1.5;
  s.right_hess = 2.0;
  s.left_weight = left_weight;
  s.right_weight = right_weight;
  s.feature = feature;
  s.default_left = 0;
  return s;
}

// One root leaf and its tables; two features (0 monotone +1, 1 monotone -1,
// 2 and beyond unconstrained) with three cuts each.
class ApplySplit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero means no depth limit, so applying a split returns a pending split that the tests can
    // inspect.
    params.max_depth = 0;
    params.monotone_constraints = {config::MonotoneDirection::Increasing,
                                   config::MonotoneDirection::Decreasing,
                                   config::MonotoneDirection::None};
    rebuild();
  }

  // Returns to a lone root so that the next split gets child ids 1 and 2 again. The sampler and
  // builder.reuse are left as they are.
  void rebuild() {
    builder.constraints = SplitConstraints::from_params(params);
    tree = RegTree::single_leaf(8.0f);
    state = GrowthState{};
    // Entry 0 of each table belongs to the root; a split appends the left child's entry and then
    // the right child's.
    state.node_totals.push_back({-1.5, 8.0});
    state.node_bounds.push_back({});
  }

  // The node id stays at its default, which is the root; a test that splits a child sets node_id
  // itself before applying.
  OpenNode node_with(NodeSplit split, std::uint64_t depth = 0, double lower = -kInf64,
                     double upper = kInf64) {
    OpenNode n;
    n.rows = {0, 1, 2, 3};
    // One histogram entry per global bin, the same length as the cut table.
    n.hist.resize(cuts.size());
    n.split = std::move(split);
    n.depth = depth;
    n.lower = lower;
    n.upper = upper;
    n.tree_seed = 9;
    return n;
  }

  // The node is moved in, and a returned pending split carries it onward whole. An empty result
  // means that the tree was expanded but no pending split remains, as at the depth limit.
  std::optional<PendingSplit> apply(OpenNode node) {
    return builder.apply_split(tree, state, cuts, sampler, std::move(node));
  }

  config::TrainingParams params;
  HistTreeBuilder builder;
  RegTree tree;
  GrowthState state;
  // Bins 0 to 2 belong to feature 0 and bins 3 to 5 to feature 1.
  std::vector<float> cuts{0.5f, 1.5f, 2.5f, 10.0f, 20.0f, 30.0f};
  ColumnSampler sampler{3, std::nullopt, 1.0, 1.0, 1.0, 4};
};

// The bound between the children is the midpoint of their weights: -0.2 and 0.4 give 0.1. An
// increasing feature caps the left child there and raises the right child's floor to it; a
// decreasing one does the reverse. Only the sides that face each other change, so a parent range
// of -1 to 2 with midpoint 0 becomes -1 to 0 and 0 to 2.
TEST_F(ApplySplit, MonotoneBoundsOfTheChildren) {
  struct Case {
    const char* name;
    std::uint32_t feature;  // 0: +1, 1: -1, 2: none, 7: beyond the list
    bool flipped;
    double left_weight, right_weight;
    WeightBounds parent;
    WeightBounds left, right;
  };
  // In the huge-weight rows, 1e308 + 1e308 would overflow to infinity, while halving each weight
  // first keeps the midpoint at 1e308.
  const Case cases[] = {
      {"+1 numeric", 0, false, -0.2, 0.4, {-kInf64, kInf64}, {-kInf64, 0.1}, {0.1, kInf64}},
      {"-1 numeric", 1, false, 0.4, -0.2, {-kInf64, kInf64}, {0.1, kInf64}, {-kInf64, 0.1}},
      {"+1 flipped categorical", 0, true, 0.4, -0.2, {-kInf64, kInf64}, {0.1, kInf64}, {-kInf64, 0.1}},
      {"-1 flipped categorical", 1, true, -0.2, 0.4, {-kInf64, kInf64}, {-kInf64, 0.1}, {0.1, kInf64}},
      {"+1 inside finite parent bounds", 0, false, -0.5, 0.5, {-1.0, 2.0}, {-1.0, 0.0}, {0.0, 2.0}},
      {"no direction inherits the parent's", 2, false, 3.0, -4.0, {-1.0, 2.0}, {-1.0, 2.0},
       {-1.0, 2.0}},
      {"beyond the list inherits the parent's", 7, false, 3.0, -4.0, {-1.0, 2.0}, {-1.0, 2.0},
       {-1.0, 2.0}},
      {"huge weights halve before adding", 0, false, 1e308, 1e308, {-kInf64, kInf64}, {-kInf64, 1e308},
       {1e308, kInf64}},
      {"huge negative weights, decreasing", 1, false, -1e308, -1e308, {-kInf64, kInf64},
       {-1e308, kInf64}, {-kInf64, -1e308}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    NodeSplit s = numeric_split(c.feature, c.left_weight, c.right_weight);
    if (c.flipped) s.rule = SplitRule::category_set({2, 5});
    // The flag swaps which child gets the upper bound. With direction +1 and weights 0.4 and -0.2,
    // the left child gets 0.1 as its floor, as an unflipped -1 split would give.
    s.monotone_flipped = c.flipped ? 1 : 0;
    std::optional<PendingSplit> p = apply(node_with(s, 0, c.parent.lower, c.parent.upper));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->left_bounds, c.left);
    EXPECT_EQ(p->right_bounds, c.right);
    // The bounds are stored twice, in the pending split and in the table by node id, and both
    // copies have to agree.
    ASSERT_EQ(state.node_bounds.size(), 3u);
    EXPECT_EQ(state.node_bounds[1], c.left);
    EXPECT_EQ(state.node_bounds[2], c.right);
    // The shared helper of the look-ahead gives the same bounds.
    const auto [lb, rb] = child_bounds(s, c.parent.lower, c.parent.upper,
                                       builder.constraints.monotone_of(c.feature));
    EXPECT_EQ(lb, c.left);
    EXPECT_EQ(rb, c.right);
  }
}

TEST_F(ApplySplit, WritesTheRuleChildrenAndTables) {
  struct Case {
    const char* name;
    SplitRule rule;
    bool categorical;
    // Thresholds are compared as bits, so a difference in the last place fails too.
    std::uint32_t threshold_bits;  // numeric only
    List categories;               // categorical only, in the rule's order
  };
  const Case cases[] = {
      {"bin threshold: the bin's cut value", SplitRule::of(NumericRule::bin_threshold(4)), false,
       std::bit_cast<std::uint32_t>(20.0f), {}},
      {"missing only: lowest finite f32", SplitRule::of(NumericRule::missing_only(3)), false,
       0xff7fffffu, {}},
      {"value threshold", SplitRule::of(NumericRule::value_threshold(7.25f)), false,
       std::bit_cast<std::uint32_t>(7.25f), {}},
      {"category set", SplitRule::category_set({5, 2, 9}), true, 0, {5, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    NodeSplit s = numeric_split(2, -0.375, 0.625);
    s.rule = c.rule;
    // One third has no exact f32 form, so this tells the narrowed gain in the tree apart from the
    // f64 gain that stays in the pending split.
    s.gain = 1.0 / 3.0;
    std::optional<PendingSplit> p = apply(node_with(s));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->left_id, 1u);
    EXPECT_EQ(p->right_id, 2u);
    EXPECT_EQ(p->children_final, 0);
    EXPECT_EQ(p->node.rows, List({0, 1, 2, 3})) << "the node moves on whole";
    EXPECT_EQ(p->node.split, s);

    ASSERT_EQ(tree.nodes.size(), 3u);
    const Node& root = tree.nodes[0];
    EXPECT_EQ(root.left, 1);
    EXPECT_EQ(root.right, 2);
    EXPECT_EQ(root.split_feature, 2u);
    EXPECT_FALSE(root.default_left);
    EXPECT_EQ(root.split_gain, static_cast<float>(1.0 / 3.0));
    EXPECT_EQ(root.sum_hess, 8.0f) << "the root keeps its cover";
    EXPECT_EQ(root.is_categorical, c.categorical);
    if (c.categorical) {
      // The node holds only a begin and end position into the category array of the whole tree.
      // The rule's order 5, 2, 9 is kept here, whereas the reuse record sorts its sets.
      EXPECT_EQ(List(tree.categories.begin() + root.cat_begin,
                     tree.categories.begin() + root.cat_end),
                c.categories);
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(root.split_cond), c.threshold_bits);
    }
    EXPECT_EQ(tree.nodes[1].leaf_value, -0.375f);
    EXPECT_EQ(tree.nodes[1].sum_hess, 6.0f);
    EXPECT_EQ(tree.nodes[2].leaf_value, 0.625f);
    EXPECT_EQ(tree.nodes[2].sum_hess, 2.0f);
    ASSERT_EQ(state.node_totals.size(), 3u);
    // The table keeps the children's sums in f64, and leaf_weights takes totals of this type
    // rather than the tree's f32 covers.
    EXPECT_EQ(state.node_totals[1], (NodeTotals{-3.0, 6.0}));
    EXPECT_EQ(state.node_totals[2], (NodeTotals{1.5, 2.0}));
  }
}

TEST_F(ApplySplit, BinBeyondTheCutsIsAnInternalFailure) {
  NodeSplit s = numeric_split(2, 0.0, 0.0);
  // Valid bins run from 0 to 5, so 6 is the first one past the end.
  s.rule = SplitRule::of(NumericRule::bin_threshold(cuts.size()));
  EXPECT_THROW(apply(node_with(s)), error::InternalError);
}

TEST_F(ApplySplit, RecordsEachKindOfSplitInTheReuseRecord) {
  data::QuantileCuts qc;
  qc.feature_offsets = {0, 3, 6};
  qc.cut_values = cuts;
  qc.categorical = {0, 0};
  qc.n_features = 2;
  // An empty tree list gives a blank record, so each flag checked below comes from a split applied
  // in this test.
  std::optional<ReuseState> rs = ReuseState::from_trees(0.5, 0.25, 2, {});
  ASSERT_TRUE(rs.has_value());
  builder.reuse = std::make_unique<BinReuseState>(*rs, qc);
  BinReuseState& r = *builder.reuse;

  // The three splits grow one tree: the root first, then its children 1 and 2. The record builds
  // up across them, so their order matters to the expected values.
  NodeSplit bin = numeric_split(1, 0.0, 0.0);  // bin 4, a bin of feature 1
  ASSERT_TRUE(apply(node_with(bin)).has_value());
  EXPECT_EQ(r.used, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(r.bin_used, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(r.missing_only_used, (std::vector<std::uint8_t>{0, 0}));

  NodeSplit missing = numeric_split(0, 0.0, 0.0);
  // A missing-only split has no cut behind it: it marks the feature and its own flag but leaves
  // the bin flags alone.
  missing.rule = SplitRule::of(NumericRule::missing_only());
  OpenNode n = node_with(missing);
  n.node_id = 1;
  ASSERT_TRUE(apply(std::move(n)).has_value());
  EXPECT_EQ(r.used, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(r.missing_only_used, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(r.bin_used, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));

  NodeSplit cat = numeric_split(1, 0.0, 0.0);
  // The repeated 7 and the unsorted order check that the record stores the set sorted and without
  // duplicates, as 3, 7.
  cat.rule = SplitRule::category_set({7, 3, 7});
  n = node_with(cat);
  n.node_id = 2;
  ASSERT_TRUE(apply(std::move(n)).has_value());
  EXPECT_EQ(r.category_sets[1], (CategorySetList{{3, 7}}));
  EXPECT_TRUE(r.category_sets[0].empty());
}

// The children's feature sets are the sampler's next two draws at the
// children's depth; at the depth-wise limit without kept rows the draws are
// still taken and nothing is returned.
TEST_F(ApplySplit, DepthLimitAndFeatureDraws) {
  struct Case {
    const char* name;
    config::GrowPolicy policy;
    std::uint64_t max_depth;
    std::uint64_t node_depth;
    bool keep_rows;
    bool returns;
    std::uint8_t children_final;
  };
  // The limit is compared with the children's depth, node_depth + 1. Depth 0 under a limit of 1
  // gives 1, which reaches it; depth 1 under a limit of 3 gives 2, which does not. When rows are
  // kept, a split at the limit still comes back, with its children marked final.
  const Case cases[] = {
      {"depth-wise at the limit", config::GrowPolicy::Depthwise, 1, 0, false, false, 0},
      {"depth-wise at the limit, rows kept", config::GrowPolicy::Depthwise, 1, 0, true, true, 1},
      {"depth-wise below the limit", config::GrowPolicy::Depthwise, 3, 1, false, true, 0},
      {"depth-wise past the limit", config::GrowPolicy::Depthwise, 2, 2, false, false, 0},
      {"depth-wise without a limit", config::GrowPolicy::Depthwise, 0, 5, false, true, 0},
      {"loss-guided ignores the limit", config::GrowPolicy::Lossguide, 1, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.grow_policy = c.policy;
    params.max_depth = c.max_depth;
    rebuild();
    // Engaging the optional is what switches row keeping on; it must follow rebuild, which
    // replaces the whole state.
    if (c.keep_rows) state.leaf_rows.emplace();
    // Two samplers with equal arguments and seed give equal draws, so the reference predicts the
    // left set first and the right set second.
    ColumnSampler s(12, std::nullopt, 1.0, 1.0, 0.5, 77);
    ColumnSampler reference(12, std::nullopt, 1.0, 1.0, 0.5, 77);
    const NodeFeatures want_left = reference.node_features(c.node_depth + 1);
    const NodeFeatures want_right = reference.node_features(c.node_depth + 1);
    // If both draws were equal, a swap of the left and right sets would go unnoticed.
    ASSERT_NE(List(want_left.ids().begin(), want_left.ids().end()),
              List(want_right.ids().begin(), want_right.ids().end()))
        << "the fixture needs two different draws";

    std::optional<PendingSplit> p =
        builder.apply_split(tree, state, cuts, s,
                            node_with(numeric_split(2, 0.1, 0.2), c.node_depth));
    // Equal generator states show that the same amount of randomness was used, including in the
    // cases that return nothing, so later draws do not depend on whether the children go on.
    EXPECT_EQ(s.rng(), reference.rng()) << "two draws at the children's depth";
    EXPECT_EQ(tree.nodes.size(), 3u) << "the tree is expanded either way";
    EXPECT_EQ(state.node_totals.size(), 3u);
    ASSERT_EQ(p.has_value(), c.returns);
    if (!p) continue;
    EXPECT_EQ(p->children_final, c.children_final);
    EXPECT_EQ(List(p->left_features.ids().begin(), p->left_features.ids().end()),
              List(want_left.ids().begin(), want_left.ids().end()));
    EXPECT_EQ(List(p->right_features.ids().begin(), p->right_features.ids().end()),
              List(want_right.ids().begin(), want_right.ids().end()));
  }
}

// ---- shared pieces of growth ----

TEST(GrowShared, ExpandableTest) {
  const SplitParams params{1.0, 0.0, 0.0, 1.0};
  struct Case {
    const char* name;
    double gain, left_hess, right_hess, min_split_loss;
    bool want;
  };
  // The gain must be strictly above 1e-6 and at least min_split_loss, and each child's hessian
  // must be at least min_child_weight, here 1.0. A NaN in any of these inputs fails the test.
  const Case cases[] = {
      {"plain", 0.5, 2.0, 3.0, 0.0, true},
      {"gain at 1e-6", 1e-6, 2.0, 3.0, 0.0, false},
      {"gain just above 1e-6", std::nextafter(1e-6, 1.0), 2.0, 3.0, 0.0, true},
      {"gain equal to min_split_loss", 0.5, 2.0, 3.0, 0.5, true},
      {"gain below min_split_loss", 0.5, 2.0, 3.0, 0.75, false},
      {"NaN gain", kNaN64, 2.0, 3.0, 0.0, false},
      {"infinite gain", kInf64, 2.0, 3.0, 0.0, true},
      {"left below min_child_weight", 0.5, 0.75, 3.0, 0.0, false},
      {"right below min_child_weight", 0.5, 2.0, 0.75, 0.0, false},
      {"children at min_child_weight", 0.5, 1.0, 1.0, 0.0, true},
      {"NaN left hessian", 0.5, kNaN64, 3.0, 0.0, false},
      {"NaN right hessian", 0.5, 2.0, kNaN64, 0.0, false},
  };
  for (const Case& c : cases) {
    OpenNode n;
    n.split.gain = c.gain;
    n.split.left_hess = c.left_hess;
    n.split.right_hess = c.right_hess;
    EXPECT_EQ(is_expandable(n, params, c.min_split_loss), c.want) << c.name;
  }
  // Zero hessians fail even when min_child_weight is 0.
  const SplitParams free_params{1.0, 0.0, 0.0, 0.0};
  // With a minimum of 0, a zero hessian would pass a plain "at least" comparison, so it has to be
  // rejected separately.
  OpenNode n;
  n.split.gain = 1.0;
  n.split.left_hess = 0.0;
  n.split.right_hess = 1.0;
  EXPECT_FALSE(is_expandable(n, free_params, 0.0));
  n.split.left_hess = 1.0;
  n.split.right_hess = 0.0;
  EXPECT_FALSE(is_expandable(n, free_params, 0.0));
}

TEST(GrowShared, SumGradientsWidensAndAddsInListOrder) {
  // In f32 1e8 + 1 + 1 stays 1e8; widened to f64 the ones count.
  const std::vector<GradientPair> g{{1e8f, 0.1f}, {1.0f, 0.2f}, {1.0f, 0.3f}, {-2.5f, 4.0f}};
  const NodeTotals t = sum_gradients(g, List{0, 1, 2});
  EXPECT_EQ(t.grad, 100000002.0);
  // The brackets spell out left-to-right addition, because f64 sums can differ in the last bit
  // when grouped otherwise.
  EXPECT_EQ(t.hess, (static_cast<double>(0.1f) + static_cast<double>(0.2f)) +
                        static_cast<double>(0.3f));
  EXPECT_EQ(sum_gradients(g, List{}), (NodeTotals{0.0, 0.0}));
  EXPECT_EQ(sum_gradients(g, List{3, 3}), (NodeTotals{-5.0, 8.0})) << "repeats count twice";
  // Row 4 is one past the four pairs; the valid row 1 before it does not prevent the failure.
  EXPECT_THROW(sum_gradients(g, List{1, 4}), error::InternalError);
}

TEST(GrowShared, CloseLeafKeepsRowsOnlyWhenAsked) {
  GrowthState kept;
  kept.leaf_rows.emplace();
  OpenNode a;
  a.rows = {4, 2, 9};
  a.node_id = 5;
  // The leaf's rows and id move into leaf_rows in closing order, and the rows are not sorted.
  kept.close_leaf(std::move(a));
  OpenNode b;
  b.node_id = 6;
  // A leaf without rows still gets an entry, so the list has one for each closed leaf.
  kept.close_leaf(std::move(b));
  ASSERT_EQ(kept.leaf_rows->size(), 2u);
  EXPECT_EQ((*kept.leaf_rows)[0].rows, List({4, 2, 9}));
  EXPECT_EQ((*kept.leaf_rows)[0].node_id, 5u);
  EXPECT_TRUE((*kept.leaf_rows)[1].rows.empty());
  EXPECT_EQ((*kept.leaf_rows)[1].node_id, 6u);

  GrowthState dropped;
  OpenNode c;
  c.rows = {1};
  // With the optional empty, closing a leaf does not create the list.
  dropped.close_leaf(std::move(c));
  EXPECT_FALSE(dropped.leaf_rows.has_value());
}

TEST(GrowShared, LeafWeights) {
  struct Case {
    const char* name;
    NodeTotals totals;
    WeightBounds bounds;
    SplitParams params;  // lambda, alpha, max_delta_step, min_child_weight
    float want;
  };
  const SplitParams plain{1.0, 0.0, 0.0, 1.0};
  // The weight is -G / (H + lambda): G = -3 and H = 5 give 3 / 6 = 0.5. Alpha first pulls G
  // towards zero, so 1.2 leaves 1.8 / 6, and a G smaller than alpha gives 0. A positive
  // max_delta_step then limits the size, and the node's bounds limit the result. H at 0 gives 0
  // even though lambda would keep the division finite.
  const Case cases[] = {
      {"-G / (H + lambda)", {-3.0, 5.0}, {}, plain, 0.5f},
      {"rounded once to f32", {1.0, 2.0}, {}, plain, static_cast<float>(-1.0 / 3.0)},
      {"H at 0", {-3.0, 0.0}, {}, {1.0, 0.0, 0.0, 0.0}, 0.0f},
      {"H below min_child_weight", {-3.0, 0.5}, {}, plain, 0.0f},
      {"H at min_child_weight", {-3.0, 1.0}, {}, plain, 1.5f},
      {"alpha shrinks G", {-3.0, 5.0}, {}, {1.0, 1.2, 0.0, 1.0}, static_cast<float>(1.8 / 6.0)},
      {"alpha swallows a small G", {0.5, 5.0}, {}, {1.0, 1.2, 0.0, 1.0}, 0.0f},
      {"max_delta_step clamps", {-30.0, 5.0}, {}, {1.0, 0.0, 0.7, 1.0}, static_cast<float>(0.7)},
      {"max_delta_step clamps below", {30.0, 5.0}, {}, {1.0, 0.0, 0.7, 1.0},
       static_cast<float>(-0.7)},
      {"negative max_delta_step: no clamp", {-30.0, 5.0}, {}, {1.0, 0.0, -0.7, 1.0}, 5.0f},
      {"upper bound", {-3.0, 5.0}, {-1.0, 0.25}, plain, 0.25f},
      {"lower bound", {3.0, 5.0}, {-0.25, 1.0}, plain, -0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegTree tree = RegTree::single_leaf(1.0f);
    const NodeTotals totals[] = {c.totals};
    const WeightBounds bounds[] = {c.bounds};
    // H is read from the totals, not from the tree, whose leaf was made with a cover of 1.0.
    leaf_weights(tree, totals, bounds, c.params);
    EXPECT_EQ(tree.nodes[0].leaf_value, c.want);
  }

  // A NaN H reaches the formula and stays NaN through the clamps.
  RegTree nan_tree = RegTree::single_leaf(1.0f);
  // NaN compares false with min_child_weight, so a "below the minimum" test lets it through to the
  // formula. Turning that test into a negated "at least" would write 0 instead.
  const NodeTotals nan_totals[] = {{1.0, kNaN64}};
  const WeightBounds open[] = {{}};
  leaf_weights(nan_tree, nan_totals, open, {1.0, 0.0, 0.5, 1.0});
  EXPECT_TRUE(std::isnan(nan_tree.nodes[0].leaf_value));

  // Internal nodes keep their values; every leaf is written.
  RegTree tree = RegTree::single_leaf(1.0f);
  // The child values given here are placeholders that leaf_weights replaces: 2 / (3 + 1) = 0.5 and
  // -4 / (1 + 1) = -2.
  tree.expand_node(0, tree::SplitRule::numeric(0, 1.0f, true), 9.0f, 1.0f, 9.0f, 1.0f);
  tree.nodes[0].leaf_value = 42.0f;
  const NodeTotals totals[] = {{0.0, 0.0}, {-2.0, 3.0}, {4.0, 1.0}};
  const WeightBounds bounds[] = {{}, {}, {}};
  leaf_weights(tree, totals, bounds, plain);
  EXPECT_EQ(tree.nodes[0].leaf_value, 42.0f);
  EXPECT_EQ(tree.nodes[1].leaf_value, 0.5f);
  EXPECT_EQ(tree.nodes[2].leaf_value, -2.0f);

  // Tables shorter than the tree, and crossed or NaN bounds, are internal failures.
  EXPECT_THROW(leaf_weights(tree, std::span(totals).first(2), bounds, plain), error::InternalError);
  EXPECT_THROW(leaf_weights(tree, totals, std::span(bounds).first(2), plain), error::InternalError);
  // Only node 1, a leaf, has a lower bound above its upper one.
  const WeightBounds crossed[] = {{}, {1.0, -1.0}, {}};
  // Caught by hand rather than with EXPECT_THROW so that the message, with both bounds in it, can
  // be checked as well.
  try {
    leaf_weights(tree, totals, crossed, plain);
    ADD_FAILURE() << "crossed bounds must fail";
  } catch (const error::InternalError& e) {
    EXPECT_EQ(e.message(), "min > max, or either was NaN. min = 1, max = -1");
  }
  const WeightBounds nan_bound[] = {{}, {}, {kNaN64, 1.0}};
  EXPECT_THROW(leaf_weights(tree, totals, nan_bound, plain), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
