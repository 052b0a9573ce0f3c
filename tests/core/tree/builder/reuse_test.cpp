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

namespace tarnvelde::tree::builder {
namespace {

using List = std::vector<std::uint32_t>;

constexpr float kLowest = std::numeric_limits<float>::lowest();  // -3.4028235e38

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

RegTree numeric_stump(std::uint32_t feature, float threshold) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(feature, threshold, true), 0, 0, 0, 0);
  return t;
}

RegTree categorical_stump(std::uint32_t feature, List categories) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::categorical(feature, std::move(categories), true), 0, 0, 0, 0);
  return t;
}

ReuseState make_state(double pf, double pt, std::uint64_t n_features,
                      const std::vector<RegTree>& trees) {
  std::optional<ReuseState> s = ReuseState::from_trees(pf, pt, n_features, trees);
  if (!s) throw std::logic_error("no reuse state");
  return *std::move(s);
}

TEST(SortedFeatureList, AscendingUnsignedWithRepeatsOnce) {
  struct Case {
    List in;
    List out;
  };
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
  const Case cases[] = {
      {0.0, 0.0, false}, {-0.0, 0.0, false}, {nan, 0.0, true},
      {0.0, nan, true},  {0.0, 0.5, true},   {0.1, 0.2, true},
  };
  for (const Case& c : cases) {
    const std::optional<ReuseState> s = ReuseState::from_trees(c.pf, c.pt, 3, {});
    ASSERT_EQ(s.has_value(), c.present) << c.pf << " " << c.pt;
    if (!s) continue;
    EXPECT_EQ(s->used, (std::vector<std::uint8_t>(3, 0)));
    EXPECT_EQ(s->thresholds, std::vector<ThresholdSet>(3));
    EXPECT_EQ(s->category_sets, std::vector<CategorySetList>(3));
    // Stored rounded to single precision (NaN stays NaN).
    EXPECT_EQ(bits(s->penalty_feature), bits(static_cast<float>(c.pf)));
    EXPECT_EQ(bits(s->penalty_threshold), bits(static_cast<float>(c.pt)));
  }
}

TEST(ReuseStateFromTrees, NumericThresholdsAreMatchedByBitPattern) {
  // (0, 0.5): a new threshold costs 0.5 whether or not its feature is new.
  const ReuseState s = make_state(0.0, 0.5, 4,
                                  {numeric_stump(2, 1.5f), numeric_stump(1, 0.0f),
                                   numeric_stump(2, kLowest)});
  EXPECT_EQ(s.used, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(s.thresholds[2], (ThresholdSet{bits(1.5f), bits(kLowest)}));
  EXPECT_EQ(s.thresholds[1], (ThresholdSet{bits(0.0f)}));
  EXPECT_TRUE(s.thresholds[0].empty());
  struct Case {
    std::uint32_t feature;
    float threshold;
    float penalty;
  };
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
  RegTree t = categorical_stump(1, {3, 1});
  // A second level: a numeric split on the same feature and a repeat of the set.
  t.expand_node(1, SplitRule::numeric(1, 4.0f, true), 0, 0, 0, 0);
  t.expand_node(2, SplitRule::categorical(1, {1, 3, 1}, false), 0, 0, 0, 0);
  const ReuseState s = make_state(0.25, 0.5, 3, {t, categorical_stump(2, {})});
  EXPECT_EQ(s.used, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(s.category_sets[1], (CategorySetList{{1, 3}}));
  EXPECT_EQ(s.category_sets[2], (CategorySetList{{}}));
  EXPECT_EQ(s.thresholds[1], (ThresholdSet{bits(4.0f)}));
  struct Case {
    std::uint32_t feature;
    List categories;
    float penalty;
  };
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
  const float sum = 0.2f + 0.1f;
  EXPECT_EQ(categorical_reuse_penalty(s, 0, List{1}), sum);
  EXPECT_EQ(s.category_penalty(0, List{1}), static_cast<double>(sum));
  EXPECT_NE(s.category_penalty(0, List{1}), 0.1 + 0.2);
  EXPECT_EQ(s.threshold_penalty(0, 1.0f), sum);
}

TEST(ReuseStateFromTrees, LeavesLeaveNoTrace) {
  // Leaf fields that would be out of range or inconsistent in a split node.
  RegTree odd_leaf = RegTree::single_leaf(1.0f);
  odd_leaf.nodes[0].split_feature = 99;
  odd_leaf.nodes[0].split_cond = 1.5f;
  odd_leaf.nodes[0].is_categorical = true;
  odd_leaf.nodes[0].cat_begin = 5;
  odd_leaf.nodes[0].cat_end = 2;
  const ReuseState s = make_state(0.25, 0.5, 2, {RegTree::single_leaf(3.0f), odd_leaf});
  EXPECT_EQ(s, make_state(0.25, 0.5, 2, {}));
}

TEST(ReuseStateFromTrees, InconsistentTreesAreInternalErrors) {
  RegTree past_array = categorical_stump(0, {1, 2});
  past_array.nodes[0].cat_end = 3;
  RegTree reversed = categorical_stump(0, {1, 2});
  reversed.nodes[0].cat_begin = 2;
  reversed.nodes[0].cat_end = 1;
  for (const RegTree& t : {numeric_stump(2, 1.0f), categorical_stump(5, {1}), past_array,
                           reversed}) {
    EXPECT_THROW(ReuseState::from_trees(0.0, 1.0, 2, std::span<const RegTree>(&t, 1)),
                 error::InternalError);
  }
  const ReuseState s = make_state(0.0, 1.0, 2, {});
  EXPECT_THROW(s.threshold_penalty(2, 0.0f), error::InternalError);
  EXPECT_THROW(categorical_reuse_penalty(s, 2, List{}), error::InternalError);
}

// Feature 0 numeric, feature 1 categorical, feature 2 numeric.
data::QuantileCuts three_feature_cuts() {
  data::QuantileCuts cuts;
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
  EXPECT_EQ(b.missing_only_used, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(b.category_sets, s.category_sets);
  EXPECT_EQ(b.penalty_feature, 0.25f);
  EXPECT_EQ(b.penalty_threshold, 0.5f);
  EXPECT_TRUE(b.lock.try_lock());
  b.lock.unlock();
}

TEST(BinReuseState, UpdatesFollowThePenaltyTable) {
  BinReuseState b(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  b.add_bin_split(0, 1);
  b.add_missing_only_split(2);
  b.add_categorical_split(1, List{3, 1, 3});
  EXPECT_EQ(b.used, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(b.bin_used, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.missing_only_used, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(b.category_sets[1], (CategorySetList{{1, 3}}));
  EXPECT_EQ(b.threshold_penalty(0, true), 0.0f);
  EXPECT_EQ(b.threshold_penalty(0, false), 0.5f);
  EXPECT_EQ(category_penalty(b, 1, List{1, 3}), 0.0);

  BinReuseState fresh(make_state(0.25, 0.5, 3, {}), three_feature_cuts());
  // An unused feature costs both penalties whatever the threshold.
  EXPECT_EQ(fresh.threshold_penalty(0, true), 0.75f);
  EXPECT_EQ(fresh.threshold_penalty(0, false), 0.75f);
  EXPECT_THROW(fresh.add_bin_split(0, 9), error::InternalError);
  EXPECT_THROW(fresh.add_missing_only_split(3), error::InternalError);
  EXPECT_THROW(fresh.threshold_penalty(3, false), error::InternalError);
  EXPECT_THROW(fresh.category_penalty(3, List{}), error::InternalError);
}

TEST(BinReuseState, StateWithoutEveryCutFeatureIsAnInternalError) {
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
  const Case cases[] = {
      {1, {1, 3, 3}, 0.0}, {1, {1, 2}, 0.5}, {2, {1, 3}, 0.75},
  };
  constexpr std::uint32_t kInserts = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // One thread records splits on feature 0 while the others query.
  threads.emplace_back([&] {
    for (std::uint32_t k = 0; k < kInserts; ++k) b.add_categorical_split(0, List{k, k + 1});
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        for (const Case& c : cases)
          if (category_penalty(b, c.feature, c.categories) != c.penalty) ++wrong;
        // Feature 0 is either unused or holds the list once recorded.
        const double p = b.category_penalty(0, List{1, 0});
        if (p != 0.75 && p != 0.0) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(b.category_sets[0].size(), kInserts);
  EXPECT_EQ(b.category_penalty(0, List{kInserts, kInserts - 1}), 0.0);
  EXPECT_EQ(b.category_penalty(0, List{0}), 0.5);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
