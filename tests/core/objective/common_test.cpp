/*
 * Checks the helpers that objectives build on: splitting rows into chunks, validating lengths,
 * spreading weights over targets, and computing starting intercepts. Length problems surface in
 * three ways: as an error that names the first inconsistent field, as a false from the agreement
 * check, or as NaN where the helper returns plain numbers. The chunk tests compare the planned
 * layout with the ranges that run inside a worker pool. Most expected numbers can be worked out by
 * hand.
 */
#include "objective/common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "objective/objective.hpp"
#include "objective/squared.hpp"
#include "pool/sized.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;

// The chunks the driver actually runs in a pool of `workers`.
Chunks driven_chunks(std::size_t n, std::size_t workers, bool lengths_ok = true) {
  // The driver runs inside the pool so that the given worker count applies to it.
  auto r = pool::run_with_nthread(workers, [&]() -> Result<Chunks> {
    Chunks seen;
    // Chunks may run at the same time on several workers, so the list needs a lock, and its order
    // is arbitrary until it is sorted below.
    std::mutex m;
    for_each_row_chunk(n, lengths_ok, [&](std::size_t lo, std::size_t hi) {
      std::lock_guard lock(m);
      seen.emplace_back(lo, hi);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
  });
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(ObjectiveRowDriver, ChunkLayout) {
  struct Case {
    std::size_t n;
    Chunks chunks;
  };
  // There are n / 8192 chunks, rounded down but at least one, and the last takes the remainder.
  // 20000 gives 2, the second with 11808 rows; 16383 stays whole; 32767 gives 3, the last with
  // 16383 rows.
  const Case cases[] = {
      {20000, {{0, 8192}, {8192, 20000}}},
      {16384, {{0, 8192}, {8192, 16384}}},
      {16383, {{0, 16383}}},
      {24576, {{0, 8192}, {8192, 16384}, {16384, 24576}}},
      {32767, {{0, 8192}, {8192, 16384}, {16384, 32767}}},
      {1, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_chunks(c.n, true), c.chunks) << "n = " << c.n;
    EXPECT_EQ(driven_chunks(c.n, 8), c.chunks) << "n = " << c.n;
  }
  EXPECT_TRUE(row_chunks(0, true).empty());
  // With zero rows the callback is not called at all, so it never sees an empty range.
  EXPECT_TRUE(driven_chunks(0, 8).empty());
}

// Either condition alone is enough to keep 20000 rows in one range, though their number would
// allow two chunks.
TEST(ObjectiveRowDriver, SerialWithOneWorkerOrMismatchedLengths) {
  EXPECT_EQ(driven_chunks(20000, 1), (Chunks{{0, 20000}}));
  EXPECT_EQ(driven_chunks(20000, 8, false), (Chunks{{0, 20000}}));
  EXPECT_EQ(row_chunks(20000, false), (Chunks{{0, 20000}}));
}

TEST(ObjectiveRowDriver, LengthAgreement) {
  const std::vector<float> four(4, 0.0f), two(2, 0.0f), three(3, 0.0f);
  std::vector<GradientPair> out4(4), out3(3);
  EXPECT_TRUE(gradient_lengths_agree(four, four, std::nullopt, out4));
  // The last argument is the number of values per row: 4 values at 2 per row make 2 rows, which
  // need 2 weights. Three weights fail, and so do 3 values at 2 per row, which do not divide
  // evenly.
  EXPECT_TRUE(gradient_lengths_agree(four, four, std::span<const float>(two), out4, 2));
  EXPECT_FALSE(gradient_lengths_agree(four, four, std::span<const float>(three), out4, 2));
  EXPECT_FALSE(gradient_lengths_agree(four, three, std::nullopt, out4));
  EXPECT_FALSE(gradient_lengths_agree(four, four, std::nullopt, out3));
  EXPECT_FALSE(gradient_lengths_agree(three, three, std::nullopt, out3, 2));
}

std::string invalid(std::string_view what, std::string detail) {
  // Expected texts go through Error itself, so the tests fix the field and the detail but not how
  // the two are joined.
  return Error::invalid_data(what, std::move(detail)).to_string();
}

TEST(ObjectiveLabelLengths, ChecksInOrder) {
  // Views hold spans into these vectors, so the vectors must outlive the cases.
  const std::vector<float> seven(7, 0.0f), eight(8, 0.0f), three(3, 1.0f), four(4, 1.0f);
  struct Case {
    const char* what;
    data::InfoView view;
    std::string expected;  // empty: accepted
  };
  auto view = [](std::size_t rows, std::size_t targets, const std::vector<float>* labels,
                 const std::vector<float>* weights) {
    data::InfoView v;
    v.n_rows = rows;
    v.n_targets = targets;
    if (labels) v.labels = std::span<const float>(*labels);
    if (weights) v.weights = std::span<const float>(*weights);
    return v;
  };
  auto bounded = [&](const std::vector<float>& lower, const std::vector<float>& upper,
                     const std::vector<float>* weights) {
    // Labels are valid here, 8 for 4 rows of 2 targets, so a failure comes from the weights or the
    // bounds. Bounds are counted per row, not per target.
    data::InfoView v = view(4, 2, &eight, weights);
    v.label_bounds = data::LabelBoundsInfo{lower, upper};
    return v;
  };
  // Order matters where several fields are wrong: the label count case also has 3 weights, yet
  // labels are reported, and weights come before bounds. In the overflow case (2^63 - 1) * 3 does
  // not fit 64 bits, so the product has to be checked before it is compared with a label count.
  const Case cases[] = {
      {"no labels", view(5, 3, nullptr, nullptr), ""},
      {"consistent", view(4, 2, &eight, &four), ""},
      {"label count", view(4, 2, &seven, &three), invalid("labels", "7 labels for 4 rows of 2 targets")},
      {"weights before bounds", bounded(three, three, &three), invalid("weights", "3 weights for 4 rows")},
      {"lower bound", bounded(three, four, &four), invalid("label_lower_bound", "3 label_lower_bound for 4 rows")},
      {"upper bound", bounded(four, three, &four), invalid("label_upper_bound", "3 label_upper_bound for 4 rows")},
      {"overflow", view(std::numeric_limits<std::size_t>::max() / 2, 3, &eight, nullptr),
       invalid("labels", "3 targets for 9223372036854775807 rows overflow usize")},
  };
  for (const auto& c : cases) {
    auto st = check_label_lengths(c.view);
    EXPECT_EQ(st ? std::string() : st.error().to_string(), c.expected) << c.what;
  }
}

TEST(ObjectiveLabelLengths, ExpandWeightsPerTarget) {
  const std::vector<float> labels{1, 10, 3, 30};
  const std::vector<float> weights{2, 5};
  data::InfoView v;
  v.n_rows = 2;
  v.n_targets = 2;
  v.labels = std::span<const float>(labels);
  auto none = expand_weights_per_target(v);
  ASSERT_TRUE(none.has_value());
  // Two levels of result: the call succeeded, but there are no weights to expand. The caller can
  // then treat the rows as unweighted.
  EXPECT_FALSE(none->has_value());
  v.weights = std::span<const float>(weights);
  auto some = expand_weights_per_target(v);
  ASSERT_TRUE(some.has_value() && some->has_value());
  // Each row weight is repeated once per target, in the row by row order of the labels.
  EXPECT_EQ(**some, (std::vector<float>{2, 2, 5, 5}));

  data::InfoView unlabeled;
  unlabeled.n_rows = 5;
  unlabeled.n_targets = 4;
  // Missing labels are refused here, although check_label_lengths accepts them, and the message
  // counts 1 target although the view says 4.
  auto refused = expand_weights_per_target(unlabeled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), invalid("labels", "0 labels for 5 rows of 1 targets"));

  v.weights = std::span<const float>(weights).first(1);
  auto bad = expand_weights_per_target(v);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), invalid("weights", "1 weights for 2 rows"));
}

TEST(ObjectiveNewtonIntercept, Values) {
  const std::vector<GradientPair> zero_hess{{2, 0}, {2, 0}};
  // The result is -G / H per output with H held at 1e-6 or more, so G = 4 over H = 0 gives -4 /
  // 1e-6 and not infinity.
  EXPECT_EQ(newton_intercept(zero_hess, 1), (std::vector<float>{-4000000.0f}));
  // K = 2 over 5 pairs: the trailing partial row is ignored.
  const std::vector<GradientPair> five{{1, 1}, {4, 2}, {3, 1}, {2, 2}, {100, 1}};
  // Output 0 sums pairs 0 and 2, giving -4 / 2; output 1 sums pairs 1 and 3, giving -6 / 4.
  // Counting the fifth pair would change output 0 to -104 / 3.
  EXPECT_EQ(newton_intercept(five, 2), (std::vector<float>{-2.0f, -1.5f}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<GradientPair> nan_hess{{1, nan}};
  // A NaN hessian is replaced by the same 1e-6 floor, so it does not spread into the intercept.
  EXPECT_EQ(newton_intercept(nan_hess, 1), (std::vector<float>{-1000000.0f}));
  EXPECT_EQ(newton_intercept({}, 3), (std::vector<float>(3, -0.0f)));
}

TEST(ObjectiveNewtonIntercept, PatternRefusesInconsistentViews) {
  const SquaredLogErrorObjective obj;
  const std::vector<float> labels{1, 2, 3};
  data::InfoView v;
  v.n_rows = 4;
  v.labels = std::span<const float>(labels);
  // Four rows with three labels cannot be evaluated. The return type carries no error, so NaN
  // marks the failure, in a vector that still has one entry per output.
  auto r = newton_intercept_of(obj, v);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::isnan(r[0]));
  data::InfoView unlabeled;
  unlabeled.n_rows = 3;
  r = newton_intercept_of(obj, unlabeled);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::isnan(r[0]));
}

TEST(ObjectiveLabelMean, Cases) {
  const std::vector<float> y{1, 2, 6};
  const std::vector<float> w{1, 1, 0}, zero{0, 0, 0}, shorter{1, 3}, negative{-1, 0, 0};
  struct Case {
    const char* what;
    std::optional<std::span<const float>> weights;
    float mean;
  };
  // Weights pair with labels from the front, and unpaired labels drop out: 1 and 3 give (1 * 1 + 2
  // * 3) / 4 = 1.75. A total weight of 0 or less gives 0 instead of a division. No weights means
  // that each label counts once, while an empty list of weights has total 0.
  const Case cases[] = {
      {"unweighted", std::nullopt, 3.0f},
      {"weighted", std::span<const float>(w), 1.5f},
      {"zero weights", std::span<const float>(zero), 0.0f},
      {"negative total", std::span<const float>(negative), 0.0f},
      {"fewer weights", std::span<const float>(shorter), 1.75f},
      {"no weight entries", std::span<const float>(), 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(weighted_label_mean(y, c.weights), c.mean) << c.what;
  EXPECT_EQ(weighted_label_mean({}, std::nullopt), 0.0f);
}

}  // namespace
}  // namespace tarnvelde::objective
