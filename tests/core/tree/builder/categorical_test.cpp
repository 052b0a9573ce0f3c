#include "tree/builder/categorical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "tree/builder/reuse.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::categorical_test {
namespace {

using List = std::vector<std::uint32_t>;
using Entries = std::vector<CategoryEntry>;

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kNaN;

SplitParams params(double min_child_weight = 0.0) {
  return SplitParams{1.0, 0.0, 0.0, min_child_weight};
}

// The node's context as the node split search forms it: parent_gain is the
// negated child term of the node's own bounded weight.
EvaluationContext context_for(double node_grad, double node_hess, SplitParams p = params(),
                              std::int8_t monotone = 0, double lower = -kInf64, double upper = kInf64) {
  float w = static_cast<float>(raw_weight(p, node_grad, node_hess));
  if (w < static_cast<float>(lower)) {
    w = static_cast<float>(lower);
  } else if (w > static_cast<float>(upper)) {
    w = static_cast<float>(upper);
  }
  const float parent_gain = node_hess > 0.0 ? -child_term(p, node_grad, node_hess, w) : 0.0f;
  return EvaluationContext{p, lower, upper, parent_gain, monotone};
}

struct Node {
  double grad = 0.0;
  double hess = 0.0;
};

// The entries' sums plus the missing values' share.
Node node_of(const Entries& entries, double missing_grad = 0.0, double missing_hess = 0.0) {
  Node n;
  for (const CategoryEntry& e : entries) {
    n.grad += e.grad;
    n.hess += e.hess;
  }
  n.grad += missing_grad;
  n.hess += missing_hess;
  return n;
}

NodeSplit search(const Entries& entries, Node node, const EvaluationContext& context,
                 std::uint32_t feature = 1, const CategoryPenalty* penalty = nullptr,
                 NodeSplit start = NodeSplit::initial()) {
  categorical_split(start, entries, node.grad, node.hess, context, feature, penalty);
  return start;
}

// The committed split's shape, common to every commit.
void expect_committed(const NodeSplit& s, std::uint32_t feature, const List& categories,
                      std::uint8_t default_left) {
  ASSERT_TRUE(s.rule.categorical);
  EXPECT_EQ(s.rule.categories, categories);
  EXPECT_TRUE(std::is_sorted(s.rule.categories.begin(), s.rule.categories.end()));
  EXPECT_EQ(s.feature, feature);
  EXPECT_EQ(s.default_left, default_left);
  EXPECT_EQ(s.monotone_flipped, 1);
}

// Weights under lambda 1: 10 -> 1, 20 -> -0.5, 30 -> -1.
const Entries kThree{{10, -3, 2}, {20, 1, 1}, {30, 2, 1}};
// The same with 40 (weight -0): ordered 30, 20, 40, 10.
const Entries kFour{{10, -3, 2}, {20, 1, 1}, {30, 2, 1}, {40, 0, 1}};

TEST(CategoricalSplit, ThreeCategoriesGoOneVsRest) {
  // {10} alone scores 6; the prefix set {20, 30} would tie it.
  const Node node = node_of(kThree);
  const NodeSplit s = search(kThree, node, context_for(node.grad, node.hess));
  expect_committed(s, 1, {10}, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 6.0f);
  EXPECT_EQ(s.left_grad, -3.0);
  EXPECT_EQ(s.left_hess, 2.0);
  EXPECT_EQ(s.right_grad, 3.0);
  EXPECT_EQ(s.right_hess, 2.0);
  EXPECT_EQ(s.left_weight, 1.0);
  EXPECT_EQ(s.right_weight, -1.0);
}

TEST(CategoricalSplit, FourCategoriesGoToThePrefixSearch) {
  // One-vs-rest would give {10} (5.25). Pass 1: {30} 2.8, {30, 20} 5.25,
  // {30, 20, 40} 5.25 (the earlier stays). Pass 2 (no missing values) only
  // ties 5.25 and loses to pass 1's commit.
  const Node node = node_of(kFour);
  const NodeSplit s = search(kFour, node, context_for(node.grad, node.hess));
  expect_committed(s, 1, {20, 30}, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 5.25f);
  EXPECT_EQ(s.left_grad, 3.0);
  EXPECT_EQ(s.left_hess, 2.0);
  EXPECT_EQ(s.right_grad, -3.0);
  EXPECT_EQ(s.right_hess, 3.0);
  EXPECT_EQ(s.left_weight, -1.0);
  EXPECT_EQ(s.right_weight, 0.75);
}

TEST(CategoricalSplit, PrefixSidesAreClampedToTheNodeBounds) {
  // Bounds [-0.5, 0.5]: {30, 20} (raw -1) and the rest (raw 0.75) score
  // with -0.5 and 0.5, 4.25 in all; {30, 20, 40} ties it.
  const Node node = node_of(kFour);
  const NodeSplit s =
      search(kFour, node, context_for(node.grad, node.hess, params(), 0, -0.5, 0.5));
  expect_committed(s, 1, {20, 30}, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 4.25f);
  EXPECT_EQ(s.left_weight, -0.5);
  EXPECT_EQ(s.right_weight, 0.5);
}

TEST(CategoricalSplit, MissingValuesGoWithTheSetWhenThatWins) {
  {
    // One-vs-rest: {10} with the missing values (-2, 1) on its side scores
    // 9.25 - parent; {20} with them on the rest's side ties and comes later.
    const Entries two{{10, -3, 2}, {20, 3, 2}};
    const Node node = node_of(two, -2, 1);
    const EvaluationContext ctx = context_for(node.grad, node.hess);
    const NodeSplit s = search(two, node, ctx);
    expect_committed(s, 1, {10}, 1);
    EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 9.25f - ctx.parent_gain);
    EXPECT_EQ(s.left_grad, -5.0);
    EXPECT_EQ(s.left_hess, 3.0);
    EXPECT_EQ(s.right_grad, 3.0);
    EXPECT_EQ(s.right_hess, 2.0);
    EXPECT_EQ(s.left_weight, 1.25);
    EXPECT_EQ(s.right_weight, -1.0);
  }
  {
    // Prefix search with missing values (4, 2), parent_gain 2: pass 1's best
    // ({30, 20}, missing values right) scores 1.17; pass 2's {30, 20} with
    // the missing values scores 12.05 - 2.
    const Node node = node_of(kFour, 4, 2);
    const EvaluationContext ctx = context_for(node.grad, node.hess);
    EXPECT_EQ(ctx.parent_gain, 2.0f);
    const NodeSplit s = search(kFour, node, ctx);
    expect_committed(s, 1, {20, 30}, 1);
    EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 10.05f);
    EXPECT_EQ(s.left_grad, 7.0);
    EXPECT_EQ(s.left_hess, 4.0);
    EXPECT_EQ(s.right_grad, -3.0);
    EXPECT_EQ(s.right_hess, 3.0);
    EXPECT_EQ(s.left_weight, static_cast<double>(static_cast<float>(-1.4)));
    EXPECT_EQ(s.right_weight, 0.75);
  }
}

// 100 categories of unit hessian; `lows` of them with G = +1 (weight -0.5),
// the others with G = `high_grad`, interleaved in the list. Category values
// are a permutation of 0..99 unrelated to the list order.
Entries hundred(std::size_t lows, double high_grad, List* low_categories) {
  Entries entries;
  low_categories->clear();
  for (std::uint32_t i = 0; i < 100; ++i) {
    const std::uint32_t category = (i * 37 + 11) % 100;
    const bool low = (i * 7) % 100 < lows;
    entries.push_back({category, low ? 1.0 : high_grad, 1.0});
    if (low) low_categories->push_back(category);
  }
  std::sort(low_categories->begin(), low_categories->end());
  return entries;
}

TEST(CategoricalSplit, PassesStopAtSixtyThreeCategories) {
  List lows;
  {
    // The best set is the 64 lows. Pass 1 tries at most 63 of them; pass 2
    // reaches it by leaving out the 36 highs. Had pass 1 tried 64 it would
    // have committed first and kept the tie.
    const Entries entries = hundred(64, -1.0, &lows);
    ASSERT_EQ(lows.size(), 64u);
    const Node node = node_of(entries);
    const NodeSplit s = search(entries, node, context_for(node.grad, node.hess, params(1)));
    expect_committed(s, 1, lows, 1);
    EXPECT_EQ(s.left_hess, 64.0);
  }
  {
    // The best set is the 36 lows with the missing values (1, 1), which pass
    // 2 would need to leave out 64 categories for. It leaves out at most 63,
    // so pass 1's 36 lows without the missing values stand.
    const Entries entries = hundred(36, -10.0, &lows);
    ASSERT_EQ(lows.size(), 36u);
    const Node node = node_of(entries, 1, 1);
    const NodeSplit s = search(entries, node, context_for(node.grad, node.hess, params(1)));
    expect_committed(s, 1, lows, 0);
    EXPECT_EQ(s.left_hess, 36.0);
  }
}

TEST(CategoricalSplit, EmptyAndSingleEntryLists) {
  NodeSplit start = NodeSplit::initial();
  start.rule = SplitRule::category_set({7});
  start.gain = 0.5;
  start.feature = 3;
  EXPECT_EQ(search({}, Node{-1, 3}, context_for(-1, 3), 1, nullptr, start), start);

  // One category (-2, 2) with missing values (1, 1): only "the category
  // against the missing values" is valid.
  const Entries one{{5, -2, 2}};
  const Node node = node_of(one, 1, 1);
  const EvaluationContext ctx = context_for(node.grad, node.hess);
  const NodeSplit s = search(one, node, ctx);
  expect_committed(s, 1, {5}, 0);
  EXPECT_EQ(s.left_grad, -2.0);
  EXPECT_EQ(s.left_hess, 2.0);
  EXPECT_EQ(s.right_grad, 1.0);
  EXPECT_EQ(s.right_hess, 1.0);
  EXPECT_EQ(s.left_weight, static_cast<double>(static_cast<float>(2.0 / 3.0)));
  EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 1.5f + 1.0f / 3.0f - ctx.parent_gain);
  // Without missing values nothing is valid.
  EXPECT_EQ(search(one, node_of(one), context_for(-2, 2)), NodeSplit::initial());
}

TEST(CategoricalSplit, LightCategoriesKeepListOrder) {
  // Every hessian 0.5 is below min_child_weight 1: all weights are 0 and the
  // sets are prefixes of the list. {40, 10} (G -4) scores 14.4; by their
  // real weights the first two would be 30 and 20.
  const Entries entries{{40, -2, 0.5}, {10, -2, 0.5}, {30, 2, 0.5}, {20, 2, 0.5}, {50, 0, 0.5}};
  const Node node = node_of(entries);
  const NodeSplit s = search(entries, node, context_for(node.grad, node.hess, params(1)));
  expect_committed(s, 1, {10, 40}, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(s.gain), 14.4f);
  EXPECT_EQ(s.left_grad, -4.0);
}

TEST(CategoricalWeightOrder, AscendingStableAndNaNHoldsItsPlace) {
  struct Case {
    std::vector<float> weights;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{0.0f, -0.0f, 0.0f}, {0, 1, 2}},
      {{3, 1, 2, 1}, {1, 3, 2, 0}},
      {{3, 1, kNaN, 2, 0, -0.0f, 0}, {1, 0, 2, 4, 5, 6, 3}},
      {{kNaN, 2, 1, kNaN}, {0, 2, 1, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(categorical_weight_order(c.weights), c.order);

  // Against inserting one by one with `<`, on long lists with NaN weights
  // and many ties.
  rng::Rng g = rng::Rng::seed_from_u64(17);
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 1 + static_cast<std::size_t>(g.below(300));
    std::vector<float> w(n);
    for (float& x : w)
      x = g.below(40) == 0 ? kNaN : static_cast<float>(g.below(9)) - 4.0f;
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < n; ++i) {
      expected.push_back(i);
      for (std::size_t j = expected.size() - 1; j > 0 && w[expected[j]] < w[expected[j - 1]]; --j)
        std::swap(expected[j], expected[j - 1]);
    }
    ASSERT_EQ(categorical_weight_order(w), expected) << "round " << round;
  }
}

TEST(CategoricalSplit, MonotoneDirections) {
  {
    // One-vs-rest: unconstrained, {10} (weight -1 against the rest's 1)
    // wins with 6; increasing needs the set at or above the rest: {30}, 3.
    const Entries three{{10, 3, 2}, {20, -1, 1}, {30, -2, 1}};
    const Node node = node_of(three);
    expect_committed(search(three, node, context_for(node.grad, node.hess)), 1, {10}, 0);
    const NodeSplit up = search(three, node, context_for(node.grad, node.hess, params(), 1));
    expect_committed(up, 1, {30}, 0);
    EXPECT_FLOAT_EQ(static_cast<float>(up.gain), 3.0f);
    EXPECT_EQ(up.left_weight, 1.0);
    EXPECT_EQ(up.right_weight, -0.5);
  }
  {
    // The prefix sets hold the lowest weights: none passes increasing here,
    // all may pass decreasing.
    const Node node = node_of(kFour, 4, 2);
    EXPECT_EQ(search(kFour, node, context_for(node.grad, node.hess, params(), 1)),
              NodeSplit::initial());
    EXPECT_EQ(search(kFour, node, context_for(node.grad, node.hess, params(), -1)),
              search(kFour, node, context_for(node.grad, node.hess)));
  }
  // Whatever the entries, a committed split has the set's (left) weight on
  // the side the direction asks for.
  rng::Rng g = rng::Rng::seed_from_u64(5);
  int committed[2] = {0, 0};
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + static_cast<std::size_t>(g.below(12));
    Entries entries;
    for (std::uint32_t i = 0; i < n; ++i)
      entries.push_back({i, g.next_f64() * 4.0 - 2.0, 0.25 + g.next_f64() * 2.0});
    const Node node = node_of(entries, g.next_f64() * 2.0 - 1.0, g.next_f64());
    const bool bounded = round % 3 == 0;
    for (std::int8_t monotone : {std::int8_t{1}, std::int8_t{-1}}) {
      const EvaluationContext ctx = context_for(node.grad, node.hess, params(0.5), monotone,
                                                bounded ? -0.3 : -kInf64, bounded ? 0.4 : kInf64);
      const NodeSplit s = search(entries, node, ctx);
      if (s == NodeSplit::initial()) continue;
      ++committed[monotone > 0 ? 0 : 1];
      if (monotone > 0) {
        EXPECT_GE(s.left_weight, s.right_weight) << "round " << round;
      } else {
        EXPECT_LE(s.left_weight, s.right_weight) << "round " << round;
      }
    }
  }
  EXPECT_GT(committed[0], 20);
  EXPECT_GT(committed[1], 20);
}

TEST(CategoricalSplit, ReusePenaltiesLowerGains) {
  const Node node = node_of(kFour);
  const EvaluationContext ctx = context_for(node.grad, node.hess);
  auto state_with = [](std::optional<List> used_set) {
    std::optional<ReuseState> s = ReuseState::from_trees(0.25, 0.5, 3, {});
    if (used_set) s->add_categorical_split(1, *used_set);
    return *std::move(s);
  };
  struct Case {
    const char* what;
    std::optional<List> used_set;
    List categories;
    float gain;
  };
  const Case cases[] = {
      {"unused feature: both penalties", std::nullopt, {20, 30}, 5.25f - 0.75f},
      {"the best set was used", List{30, 20}, {20, 30}, 5.25f},
      // {30, 20, 40} ties {30, 20} without penalties; charged nothing, it wins.
      {"a tied set was used", List{40, 30, 20}, {20, 30, 40}, 5.25f},
      {"another set was used", List{10}, {20, 30}, 5.25f - 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReuseState state = state_with(c.used_set);
    const CategoryPenalty penalty(state);
    const NodeSplit s = search(kFour, node, ctx, 1, &penalty);
    expect_committed(s, 1, c.categories, 0);
    EXPECT_FLOAT_EQ(static_cast<float>(s.gain), c.gain);
  }
  // One-vs-rest through the histogram builder's record, penalty 0.1 in f32.
  std::optional<ReuseState> s = ReuseState::from_trees(0.0, 0.1, 3, {});
  s->add_categorical_split(1, List{20});
  data::QuantileCuts cuts;
  cuts.feature_offsets = {0, 1, 4, 5};
  cuts.cut_values = {0.5f, 0.0f, 1.0f, 2.0f, 0.5f};
  cuts.categorical = {0, 1, 0};
  cuts.n_features = 3;
  const BinReuseState bins(*s, cuts);
  const CategoryPenalty penalty(bins);
  const Node three = node_of(kThree);
  const EvaluationContext ctx3 = context_for(three.grad, three.hess);
  const NodeSplit plain = search(kThree, three, ctx3);
  const NodeSplit charged = search(kThree, three, ctx3, 1, &penalty);
  expect_committed(charged, 1, {10}, 0);
  EXPECT_EQ(charged.gain, static_cast<double>(static_cast<float>(plain.gain) - 0.1f));
}

TEST(CategoricalSplit, InfiniteGainsAreNeverCommitted) {
  for (const Entries* entries : {&kThree, &kFour}) {
    const Node node = node_of(*entries, 4, 2);
    for (float parent_gain : {-std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::infinity(), kNaN}) {
      EvaluationContext ctx = context_for(node.grad, node.hess);
      ctx.parent_gain = parent_gain;
      EXPECT_EQ(search(*entries, node, ctx, 0), NodeSplit::initial())
          << entries->size() << " " << parent_gain;
    }
  }
  // A penalty of -inf on every set but one makes the others' gains +inf:
  // they are dropped, not kept in the running record in place of the finite one.
  struct Case {
    const Entries* entries;
    List used_set;
    List categories;
  };
  const Case cases[] = {{&kThree, {30}, {30}}, {&kFour, {30, 20}, {20, 30}}};
  for (const Case& k : cases) {
    std::optional<ReuseState> state =
        ReuseState::from_trees(0.0, -std::numeric_limits<double>::infinity(), 3, {});
    state->add_categorical_split(1, k.used_set);
    const CategoryPenalty penalty(*state);
    const Node node = node_of(*k.entries);
    const NodeSplit s = search(*k.entries, node, context_for(node.grad, node.hess), 1, &penalty);
    expect_committed(s, 1, k.categories, 0);
    EXPECT_TRUE(std::isfinite(s.gain));
  }
  // A record holding an infinite gain is not written.
  CategoricalCandidate c;
  c.missing = CategoricalMissing::Right;
  c.gain = std::numeric_limits<float>::infinity();
  NodeSplit best = NodeSplit::initial();
  commit_categorical_split(0, best, c, {1});
  EXPECT_EQ(best, NodeSplit::initial());
}

TEST(CommitCategoricalSplit, ReplacementRuleAndFields) {
  CategoricalCandidate c;
  c.missing = CategoricalMissing::Left;
  c.gain = 5.25f;
  c.set_grad = 1;
  c.set_hess = 2;
  c.rest_grad = 3;
  c.rest_hess = 4;
  c.set_weight = -0.5f;
  c.rest_weight = 0.25f;
  NodeSplit numeric = NodeSplit::initial();
  numeric.rule = SplitRule::of(NumericRule::bin_threshold(4));
  numeric.gain = 5.25;
  numeric.feature = 5;
  struct Case {
    std::uint32_t feature;
    double best_gain;
    bool replaced;
  };
  const Case cases[] = {
      {3, 5.25, true},          // lower feature wins the tie
      {7, 5.25, false},         // higher feature needs a greater gain
      {7, 5.25 - 1e-9, false},  // compared with the best rounded to f32
      {3, 5.25 + 1e-9, true},
      {7, 5.0, true},
      {3, 5.5, false},
  };
  for (const Case& k : cases) {
    NodeSplit best = numeric;
    best.gain = k.best_gain;
    commit_categorical_split(k.feature, best, c, {9, 2, 7, 2});
    if (!k.replaced) {
      EXPECT_EQ(best.feature, 5u) << k.feature << " " << k.best_gain;
      continue;
    }
    expect_committed(best, k.feature, {2, 2, 7, 9}, 1);
    EXPECT_EQ(best.gain, 5.25);
    EXPECT_EQ(best.left_grad, 1.0);
    EXPECT_EQ(best.left_hess, 2.0);
    EXPECT_EQ(best.right_grad, 3.0);
    EXPECT_EQ(best.right_hess, 4.0);
    EXPECT_EQ(best.left_weight, -0.5);
    EXPECT_EQ(best.right_weight, 0.25);
  }
  // No accepted candidate: nothing happens.
  NodeSplit best = numeric;
  commit_categorical_split(0, best, CategoricalCandidate{}, {1});
  EXPECT_EQ(best, numeric);
}

TEST(CategoricalOneVsRestGain, KeepsOnlyStrictlyBetterFiniteCandidates) {
  const EvaluationContext ctx = context_for(0, 4);
  CategoricalCandidate c;
  // Set (right) (-3, 2), rest (3, 2): gain 6.
  EXPECT_TRUE(categorical_one_vs_rest_gain(ctx, nullptr, 1, c, {3, 2, -3, 2},
                                           CategoricalMissing::Right, 10));
  EXPECT_EQ(c.missing, CategoricalMissing::Right);
  EXPECT_FLOAT_EQ(c.gain, 6.0f);
  EXPECT_EQ(c.set_grad, -3.0);
  EXPECT_EQ(c.rest_grad, 3.0);
  EXPECT_EQ(c.set_weight, 1.0f);
  EXPECT_EQ(c.rest_weight, -1.0f);
  EXPECT_EQ(c.category, 10u);
  const CategoricalCandidate kept = c;
  // An equal gain, an invalid pair and a NaN gain are not kept.
  EXPECT_FALSE(categorical_one_vs_rest_gain(ctx, nullptr, 1, c, {-3, 2, 3, 2},
                                            CategoricalMissing::Left, 20));
  EXPECT_FALSE(categorical_one_vs_rest_gain(ctx, nullptr, 1, c, {3, 0, -3, 2},
                                            CategoricalMissing::Left, 20));
  EXPECT_FALSE(categorical_one_vs_rest_gain(ctx, nullptr, 1, c, {1e300, 1, -3, 2},
                                            CategoricalMissing::Left, 20));
  EXPECT_EQ(c.category, kept.category);
  EXPECT_EQ(c.missing, kept.missing);
  // Gain 0 is not above an empty record's 0.
  CategoricalCandidate empty;
  EXPECT_FALSE(categorical_one_vs_rest_gain(context_for(0, 2), nullptr, 1, empty, {0, 1, 0, 1},
                                            CategoricalMissing::Right, 1));
  EXPECT_FALSE(empty.accepted());
}

}  // namespace
}  // namespace tarnvelde::tree::builder::categorical_test
