/*
 * Exercises the penalties that steer tree building towards features, thresholds and category sets
 * that earlier trees already split on. Trees are folded into a ReuseState, which is joined with
 * the quantile cuts to give a BinReuseState, where recorded thresholds become per-bin flags.
 * evaluate_split_with_reuse then subtracts the penalty from a candidate's gain and replaces the
 * best split if the result wins. An unused feature costs both penalties, a used feature with a new
 * threshold or category set costs the threshold penalty alone, and an exact repeat costs nothing.
 * Splits recorded while building update the same state that queries read, from several threads at
 * once.
 */
#include "tree/builder/reuse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "tree/builder/feature_list.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using List = std::vector<std::uint32_t>;

// As a recorded threshold this value stands for a split on missing values only: BinReuseState
// turns it into a missing_only_used flag and marks no bin.
constexpr float kLowest = std::numeric_limits<float>::lowest();  // -3.4028235e38

using ::tarnvelde::testing::bits;

// Expanding node 0 turns the single leaf into a split with leaves 1 and 2, so a stump contributes
// exactly one threshold to the state.
RegTree numeric_stump(std::uint32_t feature, float threshold) {
  RegTree t = RegTree::single_leaf(1.0f);
  // The qualifier matters: inside this namespace a plain SplitRule would name builder::SplitRule,
  // the rule type held by NodeSplit.
  t.expand_node(0, tree::SplitRule::numeric(feature, threshold, true), 0, 0, 0, 0);
  return t;
}

// The categories go into the tree in the order given, repeats included, so sorting is left to the
// code that reads the tree.
RegTree categorical_stump(std::uint32_t feature, List categories) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, tree::SplitRule::categorical(feature, std::move(categories), true), 0, 0, 0, 0);
  return t;
}

// At least one penalty must be nonzero, since from_trees returns no state for two zeros and this
// helper then throws.
ReuseState make_state(double pf, double pt, std::uint64_t n_features,
                      const std::vector<RegTree>& trees) {
  std::optional<ReuseState> s = ReuseState::from_trees(pf, pt, n_features, trees);
  // An ASSERT macro cannot be used here because it needs a function returning void; googletest
  // reports the exception as a failure of the calling test.
  if (!s) throw std::logic_error("no reuse state");
  return *std::move(s);
}

TEST(SortedFeatureList, AscendingUnsignedWithRepeatsOnce) {
  struct Case {
    List in;
    List out;
  };
  // The last row tells unsigned from signed order: compared as signed values, 0x80000001 and
  // 0xffffffff would come before 1.
  const Case cases[] = {
      {{5, 3, 5, 0}, {0, 3, 5}},
      {{}, {}},
      {{7}, {7}},
      {{0xffffffffu, 1, 0x80000001u, 1, 0x7fffffffu}, {1, 0x7fffffffu, 0x80000001u, 0xffffffffu}},
  };
  for (const Case& c : cases) {
    const List before = c.in;
    EXPECT_EQ(sorted_feature_list(c.in), c.out);
    EXPECT_EQ(c.in, before);
  }
}

TEST(ReuseStateFromTrees, NoStateOnlyWhenBothPenaltiesAreZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double pf, pt;
    bool present;
  };
  // -0.0 compares equal to 0.0 and so counts as zero, while NaN differs from zero and keeps the
  // state alive.
  const Case cases[] = {
      {0.0, 0.0, false}, {-0.0, 0.0, false}, {nan, 0.0, true},
      {0.0, nan, true},  {0.0, 0.5, true},   {0.1, 0.2, true},
  };
  for (const Case& c : cases) {
    const std::optional<ReuseState> s = ReuseState::from_trees(c.pf, c.pt, 3, {});
    ASSERT_EQ(s.has_value(), c.present) << c.pf << " " << c.pt;
    if (!s) continue;
    // Even with no trees the per-feature tables have n_features entries, so a feature index can be
    // looked up without growing them.
    EXPECT_EQ(s->used, (std::vector<std::uint8_t>(3, 0)));
    EXPECT_EQ(s->thresholds, std::vector<ThresholdSet>(3));
    EXPECT_EQ(s->category_sets, std::vector<CategorySetList>(3));
    // Stored rounded to single precision (NaN stays NaN).
    EXPECT_EQ(bits(s->penalty_feature), bits(static_cast<float>(c.pf)));
    // Bits are compared because NaN never equals itself, so a plain float comparison would fail on
    // the NaN rows.
    EXPECT_EQ(bits(s->penalty_threshold), bits(static_cast<float>(c.pt)));
  }
}

TEST(ReuseStateFromTrees, NumericThresholdsAreMatchedByBitPattern) {
  // (0, 0.5): a new threshold costs 0.5 whether or not its feature is new.
  const ReuseState s = make_state(0.0, 0.5, 4,
                                  {numeric_stump(2, 1.5f), numeric_stump(1, 0.0f),
                                   numeric_stump(2, kLowest)});
  EXPECT_EQ(s.used, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  // The set holds the float's bits, not its value, which is why 0.0 and -0.0 are different
  // thresholds below.
  EXPECT_EQ(s.thresholds[2], (ThresholdSet{bits(1.5f), bits(kLowest)}));
  EXPECT_EQ(s.thresholds[1], (ThresholdSet{bits(0.0f)}));
  EXPECT_TRUE(s.thresholds[0].empty());
  struct Case {
    std::uint32_t feature;
    float threshold;
    float penalty;
  };
  // With a feature penalty of 0, used feature 2 at 2.5 and unused feature 0 at 1.5 both cost 0.5;
  // only a recorded pair is free.
  const Case cases[] = {
      {2, 1.5f, 0.0f},  {2, 2.5f, 0.5f}, {1, 0.0f, 0.0f},
      {1, -0.0f, 0.5f},  // -0.0 is not the recorded 0.0
      {0, 1.5f, 0.5f},  {3, 0.0f, 0.5f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.threshold_penalty(c.feature, c.threshold), c.penalty)
        << c.feature << " " << c.threshold;
}

TEST(ReuseStateFromTrees, CategorySetsAreRecordedSorted) {
  // The root is node 0, so its children are nodes 1 and 2, expanded next.
  RegTree t = categorical_stump(1, {3, 1});
  // A second level: a numeric split on the same feature and a repeat of the set.
  t.expand_node(1, tree::SplitRule::numeric(1, 4.0f, true), 0, 0, 0, 0);
  t.expand_node(2, tree::SplitRule::categorical(1, {1, 3, 1}, false), 0, 0, 0, 0);
  const ReuseState s = make_state(0.25, 0.5, 3, {t, categorical_stump(2, {})});
  EXPECT_EQ(s.used, (std::vector<std::uint8_t>{0, 1, 1}));
  // {3, 1} and {1, 3, 1} both reduce to {1, 3}, so the repeat adds no second entry.
  EXPECT_EQ(s.category_sets[1], (CategorySetList{{1, 3}}));
  // An empty set is an entry of its own: {} is free on feature 2, where it was recorded, but costs
  // 0.5 on feature 1, where it was not.
  EXPECT_EQ(s.category_sets[2], (CategorySetList{{}}));
  EXPECT_EQ(s.thresholds[1], (ThresholdSet{bits(4.0f)}));
  struct Case {
    std::uint32_t feature;
    List categories;
    float penalty;
  };
  // Queries are normalised like the recorded sets, so {1, 3, 3} matches {1, 3}. A subset such as
  // {1} is no match, and unused feature 0 pays 0.25 + 0.5 = 0.75.
  const Case cases[] = {
      {1, {1, 3, 3}, 0.0f}, {1, {3, 1}, 0.0f},  {1, {1, 2}, 0.5f},
      {1, {1}, 0.5f},       {1, {}, 0.5f},      {2, {}, 0.0f},
      {0, {1, 3}, 0.75f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(categorical_reuse_penalty(s, c.feature, c.categories), c.penalty) << c.feature;
    EXPECT_EQ(category_penalty(s, c.feature, c.categories), static_cast<double>(c.penalty));
  }
}

TEST(ReuseStateFromTrees, PenaltySumIsTakenInSinglePrecision) {
  const ReuseState s = make_state(0.1, 0.2, 1, {});
  EXPECT_EQ(s.penalty_feature, 0.1f);
  // Both operands are floats, giving about 0.3000000119, while the double sum is
  // 0.30000000000000004. Adding in double and rounding later could change which split wins.
  const float sum = 0.2f + 0.1f;
  EXPECT_EQ(categorical_reuse_penalty(s, 0, List{1}), sum);
  EXPECT_EQ(s.category_penalty(0, List{1}), static_cast<double>(sum));
  EXPECT_NE(s.category_penalty(0, List{1}), 0.1 + 0.2);
  EXPECT_EQ(s.threshold_penalty(0, 1.0f), sum);
}

TEST(ReuseStateFromTrees, LeavesLeaveNoTrace) {
  // Leaf fields that would be out of range or inconsistent in a split node.
  RegTree odd_leaf = RegTree::single_leaf(1.0f);
  // Reading these fields before checking for a leaf would index feature 99 of 2 and walk a
  // category range from 5 back to 2.
  odd_leaf.nodes[0].split_feature = 99;
  odd_leaf.nodes[0].split_cond = 1.5f;
  odd_leaf.nodes[0].is_categorical = true;
  odd_leaf.nodes[0].cat_begin = 5;
  odd_leaf.nodes[0].cat_end = 2;
  const ReuseState s = make_state(0.25, 0.5, 2, {RegTree::single_leaf(3.0f), odd_leaf});
  // Whole states are compared, so a stray mark in any compared table would show.
  EXPECT_EQ(s, make_state(0.25, 0.5, 2, {}));
}

TEST(ReuseStateFromTrees, InconsistentTreesAreInternalErrors) {
  RegTree past_array = categorical_stump(0, {1, 2});
  // The tree stores two categories, so an end of 3 reaches one entry past the array.
  past_array.nodes[0].cat_end = 3;
  RegTree reversed = categorical_stump(0, {1, 2});
  reversed.nodes[0].cat_begin = 2;
  reversed.nodes[0].cat_end = 1;
  for (const RegTree& t : {numeric_stump(2, 1.0f), categorical_stump(5, {1}), past_array,
                           reversed}) {
    // Each tree is passed alone as a span of one, so one bad tree cannot hide that another was
    // accepted.
    EXPECT_THROW(ReuseState::from_trees(0.0, 1.0, 2, std::span<const RegTree>(&t, 1)),
                 error::InternalError);
  }
  const ReuseState s = make_state(0.0, 1.0, 2, {});
  // Queries check the feature index too: with two features, 2 is the first index out of range.
  EXPECT_THROW(s.threshold_penalty(2, 0.0f), error::InternalError);
  EXPECT_THROW(categorical_reuse_penalty(s, 2, List{}), error::InternalError);
}

// Feature 0 numeric, feature 1 categorical, feature 2 numeric.
data::QuantileCuts three_feature_cuts() {
  data::QuantileCuts cuts;
  // Feature f owns bins feature_offsets[f] up to but not including feature_offsets[f + 1]. Feature
  // 2 therefore has bins 6 to 8, and its cut 1.5 is bin 7.
  cuts.feature_offsets = {0, 3, 6, 9};
  cuts.cut_values = {0.5f, 1.5f, 9.0f, 1.0f, 2.0f, 3.0f, -0.0f, 1.5f, 4.0f};
  cuts.categorical = {0, 1, 0};
  cuts.n_features = 3;
  return cuts;
}

TEST(BinReuseState, TranslatesThresholdsIntoBins) {
  const ReuseState s = make_state(0.25, 0.5, 3,
                                  {numeric_stump(2, 1.5f), numeric_stump(2, 0.0f),
                                   numeric_stump(1, 2.0f), numeric_stump(1, kLowest),
                                   numeric_stump(0, kLowest), categorical_stump(1, {4, 2})});
  const BinReuseState b = BinReuseState::from_state(s, three_feature_cuts());
  EXPECT_EQ(b.used, s.used);
  // Only the 1.5 bin of feature 2: -0.0 is not 0.0, the categorical feature's
  // matching cut 2.0 stays unmarked, and 9.0 was never a threshold of feature 0.
  EXPECT_EQ(b.bin_used, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0}));
  // The missing-only flag does not depend on the feature's kind: categorical feature 1 gets it
  // from its kLowest stump, although its numeric cuts are never marked.
  EXPECT_EQ(b.missing_only_used, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(b.category_sets, s.category_sets);
  EXPECT_EQ(b.penalty_feature, 0.25f);
  EXPECT_EQ(b.penalty_threshold, 0.5f);
  // The state must be handed over unlocked; the lock taken by this check is released again at
  // once.
  EXPECT_TRUE(b.lock.try_lock());
  b.lock.unlock();
}

TEST(BinReuseState, UpdatesFollowThePenaltyTable) {
  BinReuseState b(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  // The bin number is global across features, not relative to the feature. Each add call also
  // marks its feature as used.
  b.add_bin_split(0, 1);
  b.add_missing_only_split(2);
  b.add_categorical_split(1, List{3, 1, 3});
  EXPECT_EQ(b.used, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(b.bin_used, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.missing_only_used, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(b.category_sets[1], (CategorySetList{{1, 3}}));
  // The flag says whether the threshold itself was used before: feature 0 is used by now, so true
  // costs nothing and false costs 0.5.
  EXPECT_EQ(b.threshold_penalty(0, true), 0.0f);
  EXPECT_EQ(b.threshold_penalty(0, false), 0.5f);
  EXPECT_EQ(category_penalty(b, 1, List{1, 3}), 0.0);

  BinReuseState fresh(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  // An unused feature costs both penalties whatever the threshold.
  EXPECT_EQ(fresh.threshold_penalty(0, true), 0.75f);
  EXPECT_EQ(fresh.threshold_penalty(0, false), 0.75f);
  // The cuts have 9 bins and 3 features, so bin 9 and feature 3 are each the first index past the
  // end.
  EXPECT_THROW(fresh.add_bin_split(0, 9), error::InternalError);
  EXPECT_THROW(fresh.add_missing_only_split(3), error::InternalError);
  EXPECT_THROW(fresh.threshold_penalty(3, false), error::InternalError);
  EXPECT_THROW(fresh.category_penalty(3, List{}), error::InternalError);
}

TEST(BinReuseState, StateWithoutEveryCutFeatureIsAnInternalError) {
  // The state has tables for two features but the cuts describe three, so looking up feature 2
  // would run past them.
  EXPECT_THROW(BinReuseState(make_state(0.0, 1.0, 2, {}), three_feature_cuts()),
               error::InternalError);
}

TEST(BinReuseState, ConcurrentCategoryQueriesWhileSplitsAreRecorded) {
  BinReuseState b(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  b.add_categorical_split(1, List{3, 1});
  struct Case {
    std::uint32_t feature;
    List categories;
    double penalty;
  };
  // These rows use features 1 and 2, which the recording thread never touches, so their penalties
  // must stay constant throughout.
  const Case cases[] = {
      {1, {1, 3, 3}, 0.0}, {1, {1, 2}, 0.5}, {2, {1, 3}, 0.75},
  };
  constexpr std::uint32_t kInserts = 200;
  // Worker threads only count mismatches; the assertion runs on the main thread after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // One thread records splits on feature 0 while the others query.
  threads.emplace_back([&] {
    // Inserts {0, 1}, {1, 2} up to {199, 200}. All differ, so none is merged and the list ends
    // with kInserts entries.
    for (std::uint32_t k = 0; k < kInserts; ++k) b.add_categorical_split(0, List{k, k + 1});
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        for (const Case& c : cases)
          if (category_penalty(b, c.feature, c.categories) != c.penalty) ++wrong;
        // Feature 0 is either unused or holds the list once recorded.
        const double p = b.category_penalty(0, List{1, 0});
        // The query sorts to {0, 1}, the first list recorded, so feature 0 goes straight from 0.75
        // to 0. Seeing 0.5 would mean the feature was marked used before its list was visible.
        if (p != 0.75 && p != 0.0) ++wrong;
      }
    });
  }
  // category_sets is read directly below without taking the lock, which is sound only once the
  // writer has finished.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(b.category_sets[0].size(), kInserts);
  EXPECT_EQ(b.category_penalty(0, List{kInserts, kInserts - 1}), 0.0);
  // Feature 0 is used by now but {0} alone was never recorded, so just the threshold penalty
  // applies.
  EXPECT_EQ(b.category_penalty(0, List{0}), 0.5);
}

// Under lambda 1, parent_gain 0 and no other limit these children score 6
// (weights 1 and -1).
constexpr ChildSums kSix{-4, 3, 2, 1};
// G = 1e300: the f32 weight overflows and the gain is NaN.
constexpr ChildSums kNaNGain{1e300, 1, 2, 1};

// Lambda 1 is the only regularisation and the weights are unbounded, so gains can be worked out by
// hand: kSix gives 16 / (3 + 1) + 4 / (1 + 1) - parent_gain = 6 - parent_gain.
EvaluationContext plain_context(float parent_gain = 0.0f) {
  return EvaluationContext{SplitParams{1.0, 0.0, 0.0, 0.0}, -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity(), parent_gain, 0};
}

TEST(EvaluateSplitWithReuse, ChargesThePenaltyTable) {
  // Feature 2's cut 1.5 (bin 7) and a missing-only split of feature 0 were
  // used; feature 1 was not used at all.
  const ReuseState s = make_state(0.25, 0.5, 3, {numeric_stump(2, 1.5f), numeric_stump(0, kLowest)});
  BinReuseState b(s, three_feature_cuts());
  struct Case {
    const char* what;
    std::uint32_t feature;
    NumericRule rule;
    float gain;
  };
  // Each expected gain is 6 less the penalty: 0 for an exact repeat, 0.5 for a new threshold on a
  // used feature, 0.75 for an unused feature.
  const Case cases[] = {
      {"used bin", 2, NumericRule::bin_threshold(7), 6.0f},
      {"other bin of a used feature", 2, NumericRule::bin_threshold(8), 5.5f},
      {"missing-only never made on the feature", 2, NumericRule::missing_only(), 5.5f},
      {"missing-only made on the feature", 0, NumericRule::missing_only(), 6.0f},
      {"bin of a feature only split on missing values", 0, NumericRule::bin_threshold(1), 5.5f},
      {"unused feature", 1, NumericRule::missing_only(), 5.25f},
  };
  for (const Case& c : cases) {
    // Starts afresh for each row; otherwise the 6.0 of the first row would block the lower gains
    // after it.
    NodeSplit best = NodeSplit::initial();
    evaluate_split_with_reuse(plain_context(), b, c.feature, best, c.rule, kSix, 0);
    EXPECT_EQ(best.gain, static_cast<double>(c.gain)) << c.what;
    EXPECT_EQ(best.feature, c.feature) << c.what;
  }
  // An unused feature pays both penalties even on a flagged bin.
  BinReuseState fresh(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  // Set by hand, because add_bin_split would mark the feature as used as well.
  fresh.bin_used[1] = 1;
  NodeSplit best = NodeSplit::initial();
  evaluate_split_with_reuse(plain_context(), fresh, 0, best, NumericRule::bin_threshold(1), kSix, 0);
  EXPECT_EQ(best.gain, 5.25);
  // An invalid evaluation leaves the best alone; a bin outside the cuts is
  // an internal error.
  evaluate_split_with_reuse(plain_context(), fresh, 0, best, NumericRule::bin_threshold(1),
                            ChildSums{-4, 0, 2, 1}, 0);
  // The left hessian of 0 makes the evaluation invalid. Scored anyway, it would give 16 + 2 - 0.75
  // = 17.25 and replace the best.
  EXPECT_EQ(best.gain, 5.25);
  EXPECT_THROW(evaluate_split_with_reuse(plain_context(), fresh, 0, best,
                                         NumericRule::bin_threshold(9), kSix, 0),
               error::InternalError);
}

TEST(EvaluateSplitWithReuse, ReplacementAgainstTheBestRoundedToSinglePrecision) {
  // Every candidate below scores 6 - 0.5 = 5.5 (feature 0 used, bin 0 not).
  BinReuseState b(make_state(0.0, 0.5, 3, {numeric_stump(0, 99.0f), numeric_stump(2, 99.0f)}),
                  three_feature_cuts());
  struct Case {
    const char* what;
    double best_gain;
    std::uint32_t best_feature, feature;
    bool replaced;
  };
  // Neighbouring floats near 5.5 lie about 5e-7 apart, so an offset of 1e-9 vanishes in rounding.
  // After that a greater gain wins, and a tie goes to the lower feature index.
  const Case cases[] = {
      // 5.5 - 1e-9 rounds to 5.5f: not beaten by an equal f32 gain.
      {"same feature, best just below in f64", 5.5 - 1e-9, 0, 0, false},
      // 5.5 + 1e-9 rounds to 5.5f: the lower feature wins the f32 tie.
      {"lower feature, best just above in f64", 5.5 + 1e-9, 2, 0, true},
      {"lower feature, greater best", 5.6, 2, 0, false},
      {"higher feature, smaller best", 5.4, 0, 2, true},
      {"higher feature, equal best", 5.5, 0, 2, false},
  };
  for (const Case& c : cases) {
    NodeSplit best = NodeSplit::initial();
    best.gain = c.best_gain;
    best.feature = c.best_feature;
    // The bin has to belong to the feature being tried: 0 is the first bin of feature 0 and 6 the
    // first of feature 2. Neither is marked, as 99 is not among the cuts.
    const std::uint64_t bin = c.feature == 0 ? 0 : 6;
    evaluate_split_with_reuse(plain_context(), b, c.feature, best, NumericRule::bin_threshold(bin),
                              kSix, 0);
    EXPECT_EQ(best.feature, c.replaced ? c.feature : c.best_feature) << c.what;
    // A best that survives keeps its double as it was; the rounding serves the comparison only.
    EXPECT_EQ(best.gain, c.replaced ? 5.5 : c.best_gain) << c.what;
  }
}

TEST(EvaluateSplitWithReuse, NonFinitePenalisedGainsNeverReplace) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double penalty_threshold;
    ChildSums sums;
  };
  const Case cases[] = {
      {"NaN evaluation gain", 0.5, kNaNGain},
      {"NaN penalty", nan, kSix},
      {"-inf penalised gain", inf, kSix},
      {"+inf penalised gain", -inf, kSix},
  };
  for (const Case& c : cases) {
    // Features 0 and 2 used: the penalty is penalty_threshold alone.
    BinReuseState b(make_state(0.0, c.penalty_threshold, 3,
                               {numeric_stump(0, 99.0f), numeric_stump(2, 99.0f)}),
                    three_feature_cuts());
    // The two features lie on either side of the best's feature 1, so both sides of the index tie
    // rule meet the non-finite gains.
    for (std::uint32_t feature : {0u, 2u}) {
      NodeSplit best = NodeSplit::initial();
      // Any finite gain of kSix here would beat 1.0, so an untouched best shows that the
      // non-finite result was rejected.
      best.gain = 1.0;
      best.feature = 1;
      const NodeSplit before = best;
      evaluate_split_with_reuse(plain_context(), b, feature, best, NumericRule::missing_only(),
                                c.sums, 0);
      EXPECT_EQ(best, before) << c.what << " feature " << feature;
    }
  }
}

TEST(EvaluateSplitWithReuse, WritesTheWholeSplit) {
  BinReuseState b(make_state(0.25, 0.5, 3, {numeric_stump(2, 1.5f)}), three_feature_cuts());
  NodeSplit best = NodeSplit::initial();
  // The best starts with values that differ from the expected ones, so a field left unwritten
  // would show up below.
  best.rule = builder::SplitRule::category_set({4, 5});
  best.feature = 3;
  best.monotone_flipped = 1;
  best.default_left = 0;
  // parent_gain 0.79999995f: the evaluation gives 5.2f, less 0.5.
  evaluate_split_with_reuse(plain_context(0.79999995f), b, 2, best, NumericRule::bin_threshold(8),
                            kSix, 1);
  EXPECT_EQ(best.rule, builder::SplitRule::of(NumericRule::bin_threshold(8)));
  // Capacity, not size, is checked: the old category buffer must be released, not merely emptied.
  EXPECT_EQ(best.rule.categories.capacity(), 0u);
  // The penalty is subtracted in single precision and only the result is widened; doing it in
  // double could give other bits.
  EXPECT_EQ(best.gain, static_cast<double>(5.2f - 0.5f));
  EXPECT_EQ(best.left_grad, -4.0);
  EXPECT_EQ(best.left_hess, 3.0);
  EXPECT_EQ(best.right_grad, 2.0);
  EXPECT_EQ(best.right_hess, 1.0);
  EXPECT_EQ(best.left_weight, 1.0);
  EXPECT_EQ(best.right_weight, -1.0);
  EXPECT_EQ(best.feature, 2u);
  // Comes from the last argument of the call, which was 1.
  EXPECT_EQ(best.default_left, 1);
  EXPECT_EQ(best.monotone_flipped, 0);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
