/*
 * Checks which rows a boosting round trains on, under uniform subsampling, class-balanced bagging
 * and bagging by query. The method is replay: a test copies the generator before the call, makes
 * the expected draws on the copy, then compares both the row lists and the final generator states.
 * Equal states prove that the code drew exactly as often as expected, which matters because later
 * lists continue on the same stream. draw_row_sample yields one list, while sample_rows_for_round
 * yields a list per parallel tree, or no value when every row is used.
 */
#include "training/row_sampling.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "config/params.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using ::tarnvelde::testing::kNaN;

// Settings not named here keep their defaults, so bagging by class or by query stays off unless a
// test sets it.
config::TrainingParams uniform(double subsample, std::uint64_t parallel_trees = 1) {
  config::TrainingParams p;
  p.subsample = subsample;
  p.num_parallel_tree = parallel_trees;
  return p;
}

RowList iota_rows(std::uint32_t n) {
  RowList r(n);
  for (std::uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// Every list, size first, in one flat vector.
std::vector<std::uint32_t> flatten(const std::optional<std::vector<RowList>>& lists) {
  std::vector<std::uint32_t> out;
  // No value and an empty set of lists look the same after this, so a caller that needs lists has
  // to check that the output is not empty.
  if (!lists) return out;
  for (const RowList& l : *lists) {
    // The size marks where a list ends. Lists {1,2},{3} become 2,1,2,1,3 while {1},{2,3} become
    // 1,1,2,2,3, so moving a row between lists shows up.
    out.push_back(static_cast<std::uint32_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

// The Bernoulli sample a stream gives: one f64 draw per row, `p(r)` the keep
// probability of row r.
template <class P>
RowList bernoulli(std::uint32_t n, rng::Rng& r, P p) {
  RowList out;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The generator comes in by reference, so the caller's copy advances by n draws. The
    // comparison is strict: a draw equal to the probability drops the row, and probability 0 keeps
    // none.
    if (r.next_f64() < p(i)) out.push_back(i);
  }
  return out;
}

TEST(RowSampling, UniformKeepsRowsWhoseDrawIsBelowTheFraction) {
  const std::uint32_t n = 1000;
  rng::Rng rng = rng::Rng::seed_from_u64(42);
  // The copy has to be taken before the sample is drawn, as both must start from the same state.
  rng::Rng ref = rng;
  const RowList rows = draw_row_sample(n, uniform(0.3), {}, 0, rng);
  // This call also moves ref forward, so the state comparison has to come after it.
  EXPECT_EQ(rows, bernoulli(n, ref, [](std::uint32_t) { return 0.3; }));
  EXPECT_TRUE(rng == ref) << "one draw per row, nothing more";
  // 300 rows are expected with a standard deviation of about 14.5, so these limits are wide and
  // catch only a sample that is far off.
  EXPECT_GT(rows.size(), 200u);
  EXPECT_LT(rows.size(), 400u);
}

TEST(RowSampling, CasesThatKeepEveryRowWithoutDrawing) {
  struct Case {
    const char* name;
    config::TrainingParams params;
  };
  // Gradient-based sampling switches the row draw off even though subsample is 0.5, and adding
  // bagging fractions does not switch it back on.
  config::TrainingParams gradient_based = uniform(0.5);
  gradient_based.sampling_method = config::SamplingMethod::GradientBased;
  config::TrainingParams gradient_balanced = gradient_based;
  gradient_balanced.balanced_bagging = config::BalancedBagging{0.5, 0.5};
  const std::vector<Case> cases = {
      {"subsample 1", uniform(1.0, 3)},
      {"subsample above 1", uniform(1.5)},
      {"gradient-based", gradient_based},
      {"gradient-based with bagging fractions", gradient_balanced},
  };
  const std::vector<float> labels(20, 1.0f);
  for (const Case& c : cases) {
    rng::Rng rng = rng::Rng::seed_from_u64(7);
    const rng::Rng start = rng;
    EXPECT_TRUE(draws_every_row(c.params)) << c.name;
    // The two functions report a full sample differently: this one lists rows 0 to 19, the next
    // returns no value. Both share one generator, so the state check below covers both calls.
    EXPECT_EQ(draw_row_sample(20, c.params, labels, 20, rng), iota_rows(20)) << c.name;
    const auto lists = sample_rows_for_round(c.params, false, RowSamplingInputs{labels, 20, {}}, 20, rng);
    EXPECT_FALSE(lists.has_value()) << c.name;
    EXPECT_TRUE(rng == start) << c.name << ": the stream moved";
  }
  // Settings that draw: the predicate says so, and the draw moves the stream.
  config::TrainingParams balanced_full = uniform(1.0);
  // The labels are all 1.0, so every row is kept with probability 1 and yet the stream moves. The
  // predicate goes by the settings, not by how many rows happen to pass.
  balanced_full.balanced_bagging = config::BalancedBagging{1.0, 0.5};
  const std::vector<Case> drawing = {{"subsample 0.5", uniform(0.5)}, {"bagging fractions", balanced_full}};
  for (const Case& c : drawing) {
    rng::Rng rng = rng::Rng::seed_from_u64(7);
    const rng::Rng start = rng;
    EXPECT_FALSE(draws_every_row(c.params)) << c.name;
    draw_row_sample(20, c.params, labels, 20, rng);
    EXPECT_FALSE(rng == start) << c.name << ": no draw";
  }
}

TEST(RowSampling, SingleRowFallbackWhenNoRowPasses) {
  const std::uint32_t n = 50;
  rng::Rng rng = rng::Rng::seed_from_u64(3);
  rng::Rng ref = rng;
  const RowList rows = draw_row_sample(n, uniform(1e-300), {}, 0, rng);
  // The 50 failed keep draws come first, and then one bounded draw picks the row. One raw 64-bit
  // output stands for one f64 draw.
  for (std::uint32_t i = 0; i < n; ++i) ref.next_u64();
  const std::uint64_t pick = ref.below(n);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], pick);
  EXPECT_TRUE(rng == ref);
  // No rows: nothing to pick, nothing drawn.
  rng::Rng empty = rng::Rng::seed_from_u64(3);
  EXPECT_TRUE(draw_row_sample(0, uniform(0.5), {}, 0, empty).empty());
  EXPECT_TRUE(empty == rng::Rng::seed_from_u64(3));
}

TEST(RowSampling, ClassBalancedBaggingUsesTheLabelOfEachRow) {
  // Only labels exactly 1.0 are positives; NaN and 2.0 take the negative fraction.
  const std::vector<float> labels = {1.0f, 0.0f, kNaN, 1.0f, 2.0f, 0.0f, 1.0f, 0.0f};
  struct Case {
    double pos, neg;
    RowList expected;  // with fractions 0 and 1 the draws do not matter
  };
  const std::vector<Case> cases = {
      {1.0, 0.0, {0, 3, 6}},
      {0.0, 1.0, {1, 2, 4, 5, 7}},
  };
  for (const Case& c : cases) {
    config::TrainingParams p;
    p.balanced_bagging = config::BalancedBagging{c.pos, c.neg};
    rng::Rng rng = rng::Rng::seed_from_u64(11);
    rng::Rng ref = rng;
    // The 3 is the number of labels equal to 1.0, at rows 0, 3 and 6.
    EXPECT_EQ(draw_row_sample(8, p, labels, 3, rng), c.expected) << c.pos;
    // Fractions 0 and 1 decide the outcome in advance, but the eight draws are still made, so the
    // stream position does not depend on the fractions.
    for (int i = 0; i < 8; ++i) ref.next_u64();
    EXPECT_TRUE(rng == ref) << "one draw per row";
  }
  // Fractional: each row's draw against its class's fraction.
  std::vector<float> many(2000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i % 3 == 0) ? 1.0f : 0.0f;
  config::TrainingParams p;
  p.balanced_bagging = config::BalancedBagging{0.9, 0.2};
  rng::Rng rng = rng::Rng::seed_from_u64(5);
  rng::Rng ref = rng;
  // Rows 0, 3, ..., 1998 are the positives, which makes 667.
  const RowList rows = draw_row_sample(2000, p, many, 667, rng);
  EXPECT_EQ(rows, bernoulli(2000, ref, [&](std::uint32_t r) { return many[r] == 1.0f ? 0.9 : 0.2; }));
  // Balanced bagging samples even with subsample left at 1.
  rng::Rng r2 = rng::Rng::seed_from_u64(5);
  const auto lists = sample_rows_for_round(p, false, RowSamplingInputs{many, 667, {}}, 2000, r2);
  ASSERT_TRUE(lists.has_value());
  // num_parallel_tree is left at its default, which gives a single list.
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0], rows);
}

TEST(RowSampling, RoundListsFollowOneAnotherOnTheStream) {
  const config::TrainingParams p = uniform(0.4, 3);
  struct Case {
    bool single;
    std::size_t lists;
  };
  // With the flag set, one list is drawn although the settings ask for three parallel trees.
  for (const Case c : {Case{false, 3}, Case{true, 1}}) {
    rng::Rng rng = rng::Rng::seed_from_u64(99);
    rng::Rng ref = rng;
    const auto lists = sample_rows_for_round(p, c.single, RowSamplingInputs{}, 300, rng);
    ASSERT_TRUE(lists.has_value());
    ASSERT_EQ(lists->size(), c.lists);
    for (std::size_t t = 0; t < c.lists; ++t) {
      // ref is not reset between lists, so list t must start where list t - 1 stopped, 300 draws
      // later.
      EXPECT_EQ((*lists)[t], draw_row_sample(300, p, {}, 0, ref)) << "list " << t;
    }
    EXPECT_TRUE(rng == ref);
    // Guards against one sample being handed out for several trees.
    if (c.lists == 3) EXPECT_NE((*lists)[0], (*lists)[1]);
  }
}

TEST(RowSampling, QueryBaggingKeepsWholeQueries) {
  // Queries: [0,3), [3,3) empty, [3,7), [7,10), [10,12).
  const std::vector<std::uint64_t> offsets = {0, 3, 3, 7, 10, 12};
  config::TrainingParams p;
  p.bagging_by_query = 0.5;
  p.num_parallel_tree = 4;
  // The inputs hold a span over offsets, which must outlive them. Six offsets describe five
  // queries.
  const RowSamplingInputs in{{}, 0, std::span<const std::uint64_t>(offsets)};
  rng::Rng rng = rng::Rng::seed_from_u64(2024);
  rng::Rng ref = rng;
  const auto lists = sample_rows_for_round(p, false, in, 12, rng);
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->size(), 4u);
  for (const RowList& list : *lists) {
    std::vector<std::size_t> kept;
    for (std::size_t q = 0; q + 1 < offsets.size(); ++q) {
      // The empty query takes a draw like the others, so a list costs five draws. Keeping queries
      // 0 and 3 gives rows 0, 1, 2, 7, 8, 9.
      if (ref.next_f64() < 0.5) kept.push_back(q);
    }
    // The fallback draw belongs to the current list and comes before the draws of the next one. It
    // can land on the empty query, and then the list has no rows.
    if (kept.empty()) kept.push_back(ref.below(offsets.size() - 1));
    RowList expected;
    for (std::size_t q : kept) {
      for (std::uint64_t r = offsets[q]; r < offsets[q + 1]; ++r) expected.push_back(std::uint32_t(r));
    }
    EXPECT_EQ(list, expected);
  }
  EXPECT_TRUE(rng == ref);

  // A fraction no query passes: one query by a bounded draw below the query count.
  p.bagging_by_query = 1e-300;
  rng::Rng tiny = rng::Rng::seed_from_u64(8);
  rng::Rng tiny_ref = tiny;
  const auto one = sample_rows_for_round(p, true, in, 12, tiny);
  // One discarded output per query, the empty one included, before the bounded pick.
  for (int q = 0; q < 5; ++q) tiny_ref.next_u64();
  const std::uint64_t pick = tiny_ref.below(5);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  RowList expected;
  for (std::uint64_t r = offsets[pick]; r < offsets[pick + 1]; ++r) expected.push_back(std::uint32_t(r));
  EXPECT_EQ((*one)[0], expected);
  EXPECT_TRUE(tiny == tiny_ref);
}

TEST(RowSampling, SameListsAtOneAndEightWorkers) {
  const std::vector<std::uint64_t> offsets = {0, 100, 250, 600, 1000};
  config::TrainingParams by_query;
  by_query.bagging_by_query = 0.5;
  by_query.num_parallel_tree = 3;
  const config::TrainingParams plain = uniform(0.25, 2);
  for (const config::TrainingParams* p : std::vector<const config::TrainingParams*>{&plain, &by_query}) {
    const auto make = [&] {
      // The generator is built inside the lambda so that repeated calls start from the same state;
      // a shared one would carry on and give other rows.
      rng::Rng rng = rng::Rng::seed_from_u64(17);
      return flatten(sample_rows_for_round(
          *p, false, RowSamplingInputs{{}, 0, std::span<const std::uint64_t>(offsets)}, 1000, rng));
    };
    const std::vector<std::uint32_t> first = testing::expect_same_at_1_and_8(make);
    EXPECT_EQ(first, make()) << "a fixed stream gives a fixed sample";
    // flatten turns a missing value into an empty vector, and two of those would compare equal
    // without testing anything.
    EXPECT_FALSE(first.empty());
  }
}

}  // namespace
}  // namespace tarnvelde::training
