// logloss and error over binary probabilities; mlogloss and merror over rows
// of class probabilities.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metric/families.hpp"
#include "metric/metric_fixtures.hpp"
#include "support/float_values.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::metric {
namespace {

using test::view_of;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kNaN64;

// NaN compares unequal to everything, itself included, so a NaN expectation needs its own branch.
// A tolerance of exactly 0 asks for equality rather than closeness, and since that is a value
// comparison, -0.0 passes for 0.0.
void expect_score(double score, double expected, double tolerance, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(score)) << what << " gave " << score;
  } else if (tolerance == 0.0) {
    EXPECT_EQ(score, expected) << what;
  } else {
    EXPECT_NEAR(score, expected, tolerance) << what;
  }
}

TEST(ClassificationMetricBinary, PerElementTerms) {
  // The literal is a float widened to double before the logarithm. Writing 1e-16 as a double would
  // give a slightly different cost, and the floored cases below compare with tolerance 0.
  const double floor_cost = -std::log(double{1e-16f});  // about 36.84
  struct Case {
    const char* what;
    MetricId id;
    float p;
    float y;
    double expected;
    double tolerance;
  };
  // Labels need not be 0 or 1 for logloss: with p 0.5 and y 2 the second factor is 1 - 2 = -1, so
  // the expected value is -2 log 0.5 + log 0.5, about 0.693. The soft label case needs 1e-6
  // because 0.6f and 0.3f differ from the double literals in the formula. For error, both
  // prediction and label count as class 1 when strictly above 0.5, which a NaN is not.
  const std::vector<Case> cases = {
      {"logloss p 0, y 1: floored", MetricId::Logloss, 0.0f, 1.0f, floor_cost, 0},
      {"logloss p 1, y 1", MetricId::Logloss, 1.0f, 1.0f, 0.0, 0},
      {"logloss p 0, y 0", MetricId::Logloss, 0.0f, 0.0f, 0.0, 0},
      {"logloss p above 1, y 0: floor on 1 - p", MetricId::Logloss, 1.5f, 0.0f, floor_cost, 0},
      {"logloss soft label", MetricId::Logloss, 0.6f, 0.3f,
       -0.3 * std::log(0.6) - 0.7 * std::log(0.4), 1e-6},
      {"logloss label outside [0, 1]", MetricId::Logloss, 0.5f, 2.0f, -2.0 * std::log(0.5) + std::log(0.5), 1e-12},
      {"logloss NaN prediction", MetricId::Logloss, kNaN, 1.0f, kNaN64, 0},
      {"logloss NaN prediction, y 0", MetricId::Logloss, kNaN, 0.0f, kNaN64, 0},
      {"error p 0.5 is class 0", MetricId::Error, 0.5f, 1.0f, 1.0, 0},
      {"error y 0.5 is class 0", MetricId::Error, 0.5f, 0.5f, 0.0, 0},
      {"error p above 0.5, y 0.5", MetricId::Error, 0.6f, 0.5f, 1.0, 0},
      {"error right", MetricId::Error, 0.9f, 1.0f, 0.0, 0},
      {"error NaN prediction is class 0", MetricId::Error, kNaN, 0.0f, 0.0, 0},
      {"error NaN prediction, y 1", MetricId::Error, kNaN, 1.0f, 1.0, 0},
  };
  for (const Case& c : cases) {
    // One element without weights makes the mean equal to that element's term, so each case checks
    // the formula on its own.
    const MetricPtr metric = make_classification_metric(MetricKind::plain(c.id), 1);
    const std::vector<float> p = {c.p};
    const std::vector<float> y = {c.y};
    expect_score(metric->evaluate(p, y, std::nullopt), c.expected, c.tolerance, c.what);
  }
}

TEST(ClassificationMetricBinary, WeightedMeans) {
  const MetricPtr error = make_classification_metric(MetricKind::plain(MetricId::Error), 1);
  const std::vector<float> p = {0.9f, 0.2f, 0.7f};
  const std::vector<float> y = {1.0f, 1.0f, 0.0f};  // right, wrong, wrong
  EXPECT_EQ(error->evaluate(p, y, std::nullopt), 2.0 / 3.0);
  // The two wrong rows weigh 1 and 0.5, giving 1.5 out of a total of 5.5. These weights and their
  // sums are exact in binary, which permits the exact comparison.
  const std::vector<float> w = {4.0f, 1.0f, 0.5f};
  EXPECT_EQ(error->evaluate(p, y, std::span<const float>(w)), 1.5 / 5.5);

  const MetricPtr logloss = make_classification_metric(MetricKind::plain(MetricId::Logloss), 1);
  const double t0 = -std::log(double{0.9f});
  const double t1 = -std::log(double{0.2f});
  // The vectors are temporaries that live until the end of the full expression, so the span over
  // the weights stays valid while evaluate runs. The expected value is (3 * 0.105 + 1.609) / 4,
  // about 0.481.
  EXPECT_NEAR(logloss->evaluate(std::vector<float>{0.9f, 0.2f}, std::vector<float>{1, 1},
                                std::span<const float>(std::vector<float>{3, 1})),
              (3 * t0 + t1) / 4, 1e-12);
}

// The logloss of element-order sums over the per-element formula: each part
// whose label factor is nonzero, with the floors, times the row weight.
double reference_logloss(const std::vector<float>& p, const std::vector<float>& y, const std::vector<float>* w,
                         std::size_t stride) {
  constexpr float eps = 1e-16f;
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double label = static_cast<double>(y[i]);
    double t = 0.0;
    // A label of 0 skips this part and a label of 1 skips the next, so a hard label takes one
    // logarithm and a soft one takes both. A NaN prediction fails the comparison with eps, is not
    // floored, and carries through to the sum.
    if (y[i] != 0.0f) t += -label * std::log(static_cast<double>(p[i] < eps ? eps : p[i]));
    if (1.0 - label != 0.0) {
      // The subtraction is done in double and floored afterwards: p = 1 gives 0 and p = 1.5 gives
      // -0.5, and both become eps.
      const double c = 1.0 - static_cast<double>(p[i]);
      t += -(1.0 - label) * std::log(c < static_cast<double>(eps) ? static_cast<double>(eps) : c);
    }
    // With stride 2, elements 4 and 5 both read weight 2. The total grows once per element, so a
    // shared row weight enters the denominator twice as well.
    const double weight = w ? static_cast<double>((*w)[i / stride]) : 1.0;
    sum += t * weight;
    total += weight;
  }
  // An empty input or weights that are all 0 leave the total at 0. The score is then 0.0 instead
  // of the NaN that 0 / 0 would give.
  return total > 0.0 ? sum / total : 0.0;
}

// The logloss terms are computed a register at a time where the processor
// has AVX2 or AVX-512 (on the pool for long inputs), with a vector logarithm:
// every length, floor, NaN, soft label and weight layout must give the
// per-element formula's score bit for bit, at one worker and at eight.
TEST(ClassificationMetricBinary, BatchedTermsGiveThePerElementScoreBitForBit) {
  // The values sit on and around the floors: 1e-20f is below eps, 1e-16f equals it and is kept as
  // it is, and 1.5f and -0.25f lie outside the probability range.
  const float specials[] = {0.0f, -0.0f, 1e-20f, 1e-16f, 1.0f, 1.5f, -0.25f, 0.999999f, kNaN, 0.5f};
  const MetricPtr logloss = make_classification_metric(MetricKind::plain(MetricId::Logloss), 1);
  // A fixed seed makes every run draw the same data, so a failing case can be reproduced.
  std::uint32_t state = 12345u;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo a power of two repeat quickly, and the lowest one simply
    // alternates here. Dropping eight bits matters because the callers use the low bits of the
    // result.
    return state >> 8;
  };
  struct Case {
    const char* what;
    std::size_t n;
    int soft;  // 1: one soft label in the middle; 2: and a NaN label
  };
  const Case cases[] = {{"one", 1, 0},
                        {"a short vector tail", 13, 0},
                        {"one batch and a bit", 257, 0},
                        {"several batches", 5000, 0},
                        {"a soft label", 5000, 1},
                        {"pooled", 70001, 0},
                        {"pooled, a soft label", 70001, 1},
                        {"a NaN label", 5000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> p(c.n);
    std::vector<float> y(c.n);
    std::vector<float> w(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::uint32_t u = next();
      // About one value in sixteen is a special. The index uses u >> 4 because u is a multiple of
      // 16 in this branch: u % 10 would be even each time and half the specials would not be
      // reached.
      p[i] = u % 16 == 0 ? specials[(u >> 4) % 10] : static_cast<float>(u % 1000003) / 1000003.0f;
      y[i] = (next() & 1) ? 1.0f : 0.0f;
      // Weights are multiples of 0.375 from 0 to 2.25, exact in float, and include zeros.
      w[i] = static_cast<float>(next() % 7) * 0.375f;
    }
    if (c.soft >= 1) y[c.n / 2] = 0.3f;
    if (c.soft == 2) y[c.n / 2 + 3] = kNaN;
    // Scores with a NaN prediction are NaN; compare the rest bit for bit.
    auto same = [](double got, double want) {
      // Comparing bit patterns tells 0.0 from -0.0, which == would not. NaN payloads are left out
      // of the comparison.
      return std::isnan(want) ? std::isnan(got) : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
    };
    // A single NaN prediction turns the whole score into NaN and hides differences in the other
    // elements. The second pass replaces NaN by 0.5 so that the sums themselves are compared.
    std::vector<float> clean = p;
    for (float& v : clean) v = std::isnan(v) ? 0.5f : v;
    for (const std::vector<float>* pv : {&p, &clean}) {
      // The lambda builds its output afresh and changes none of the captured data, so it can be
      // run repeatedly with the same inputs.
      const auto scores = testing::expect_same_at_1_and_8([&] {
        std::vector<double> out;
        out.push_back(logloss->evaluate(*pv, y, std::nullopt));
        out.push_back(logloss->evaluate(*pv, y, std::span<const float>(w)));
        // Two label columns per row share the row's weight (stride 2).
        const std::size_t rows = c.n / 2;
        // Integer division drops the last element of an odd length: 13 elements give 6 rows and 12
        // labels. Length 1 gives no rows, which checks the empty view.
        const std::vector<float> half_w(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(rows));
        const std::vector<float> labels(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(2 * rows));
        out.push_back(logloss->evaluate_info(std::span<const float>(pv->data(), 2 * rows),
                                             view_of(&labels, rows, 2, &half_w)));
        return out;
      });
      EXPECT_TRUE(same(scores[0], reference_logloss(*pv, y, nullptr, 1))) << scores[0];
      EXPECT_TRUE(same(scores[1], reference_logloss(*pv, y, &w, 1))) << scores[1];
      const std::size_t rows = c.n / 2;
      // The reference loops over the size of p, so predictions and labels are cut to the same 2 *
      // rows elements. The weights can stay whole, because i / 2 stays below rows.
      const std::vector<float> pp(pv->begin(), pv->begin() + static_cast<std::ptrdiff_t>(2 * rows));
      const std::vector<float> yy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(2 * rows));
      EXPECT_TRUE(same(scores[2], reference_logloss(pp, yy, &w, 2))) << scores[2];
      // The comparison above accepts NaN against NaN, so this confirms that the clean pass
      // compared a number. The NaN label case is left out, since its score is NaN whatever the
      // predictions are.
      if (pv == &clean && c.soft < 2) {
        EXPECT_FALSE(std::isnan(scores[1]));
      }
    }
  }
}

MetricPtr multiclass(MetricId id, std::uint64_t k) { return make_classification_metric(MetricKind::plain(id), k); }

TEST(ClassificationMetricMulticlass, Values) {
  struct Case {
    const char* what;
    MetricId id;
    std::vector<float> predictions;  // rows of 3
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    double expected;
  };
  // The multiclass floor is the double 1e-15, about 34.54 as a cost, and differs from the float
  // floor of the binary logloss.
  const double floor_cost = -std::log(1e-15);
  // In the first mlogloss case, label 1 picks 0.7 from row 0 and label 0 picks 0.5 from row 1, so
  // the mean is (0.357 + 0.693) / 2, about 0.525. For merror a later column wins if it is strictly
  // greater: a tie keeps the earlier one, and a NaN in first place is not beaten. In the weighted
  // merror case just the middle row is wrong, giving 2 of 8.
  const std::vector<Case> cases = {
      {"mlogloss", MetricId::Mlogloss, {0.2f, 0.7f, 0.1f, 0.5f, 0.25f, 0.25f}, {1, 0}, std::nullopt,
       (-std::log(double{0.7f}) - std::log(0.5)) / 2},
      {"mlogloss weighted", MetricId::Mlogloss, {0.2f, 0.7f, 0.1f, 0.5f, 0.25f, 0.25f}, {1, 0},
       std::vector<float>{1, 3}, (-std::log(double{0.7f}) - 3 * std::log(0.5)) / 4},
      {"mlogloss probability 0 is floored", MetricId::Mlogloss, {0, 1, 0}, {0}, std::nullopt, floor_cost},
      {"mlogloss probability above 1 is capped", MetricId::Mlogloss, {2, 0, 0}, {0}, std::nullopt, 0.0},
      {"mlogloss NaN probability", MetricId::Mlogloss, {kNaN, 0, 0}, {0}, std::nullopt, kNaN64},
      {"mlogloss all weights 0", MetricId::Mlogloss, {0.2f, 0.7f, 0.1f}, {1}, std::vector<float>{0}, 0.0},
      {"merror tie keeps the first column", MetricId::Merror, {0.4f, 0.4f, 0.2f, 0.4f, 0.4f, 0.2f}, {0, 1},
       std::nullopt, 0.5},
      {"merror NaN first value predicts class 0", MetricId::Merror, {kNaN, 0.9f, 0.1f}, {0}, std::nullopt, 0.0},
      {"merror NaN later value is skipped", MetricId::Merror, {0.1f, kNaN, 0.5f}, {2}, std::nullopt, 0.0},
      {"merror weighted", MetricId::Merror, {0.1f, 0.8f, 0.1f, 0.6f, 0.3f, 0.1f, 0.2f, 0.2f, 0.6f}, {1, 1, 2},
       std::vector<float>{1, 2, 5}, 2.0 / 8.0},
      {"no rows", MetricId::Mlogloss, {}, {}, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    const double score = multiclass(c.id, 3)->evaluate(c.predictions, c.labels, test::weights_of(c.weights));
    expect_score(score, c.expected, 0, c.what);
  }
}

TEST(ClassificationMetricMulticlass, UnfitInputsGiveNaN) {
  struct Case {
    const char* what;
    std::size_t n_predictions;
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
  };
  // Two labels and three classes need six predictions, so five do not fit. NaN, infinity and 1e30f
  // have no defined conversion to a 64-bit integer in C++, so such labels have to be rejected by
  // value before a cast.
  const std::vector<Case> cases = {
      {"predictions not labels x classes", 5, {0, 1}, std::nullopt},
      {"weights not one per row", 6, {0, 1}, std::vector<float>{1, 1, 1}},
      {"label 2.5", 6, {0, 2.5f}, std::nullopt},
      {"label -1", 6, {-1, 0}, std::nullopt},
      {"label 3 of 3 classes", 6, {3, 0}, std::nullopt},
      {"label NaN", 6, {kNaN, 0}, std::nullopt},
      {"label beyond u64", 6, {1e30f, 0}, std::nullopt},
      {"label infinite", 6, {std::numeric_limits<float>::infinity(), 0}, std::nullopt},
  };
  for (MetricId id : {MetricId::Mlogloss, MetricId::Merror}) {
    for (const Case& c : cases) {
      // The predictions are ordinary probabilities, so a NaN score has to come from the sizes,
      // labels or weights of the case.
      const std::vector<float> predictions(c.n_predictions, 1.0f / 3.0f);
      const double score = multiclass(id, 3)->evaluate(predictions, c.labels, test::weights_of(c.weights));
      EXPECT_TRUE(std::isnan(score)) << c.what << " gave " << score;
    }
  }
}

TEST(ClassificationMetricMulticlass, ClassIndexLabelsCheck) {
  struct Case {
    std::vector<float> labels;
    const char* detail;  // nullptr: passes
  };
  // The upper end of 0..3 is exclusive, as three classes have the indices 0, 1 and 2. The message
  // quotes the first failing label in row order, hence 5 and not -1 in the fourth case.
  const std::vector<Case> cases = {
      {{0, 1, 2}, nullptr},
      {{0, 2.5f, 1}, "reads labels as class indices in 0..3, got 2.5"},
      {{0, -1, 1}, "reads labels as class indices in 0..3, got -1"},
      {{0, 5, -1}, "reads labels as class indices in 0..3, got 5"},  // the first failing label
      {{kNaN}, "reads labels as class indices in 0..3, got NaN"},
  };
  for (MetricId id : {MetricId::Mlogloss, MetricId::Merror}) {
    const MetricPtr metric = multiclass(id, 3);
    const std::string prefix = std::string("metric `") + std::string(metric->name()) + "` ";
    for (const Case& c : cases) {
      const Status st = metric->check_labels(view_of(&c.labels, c.labels.size()));
      if (c.detail == nullptr) {
        // The message is streamed when the check fails, so error() is not read on a passing
        // status.
        EXPECT_TRUE(st.has_value()) << st.error().to_string();
        continue;
      }
      // ASSERT leaves the test at once, which keeps the error() call below from running on a
      // status that holds none. The null check on e protects the dereferences in the same way.
      ASSERT_FALSE(st.has_value()) << c.detail;
      const auto* e = st.error().get_if<Error::InvalidData>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->what, "labels");
      EXPECT_EQ(e->detail, prefix + c.detail);
    }
    const Status missing = metric->check_labels(view_of(nullptr, 2));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              std::string("invalid labels: missing; metric `") + std::string(metric->name()) + "` needs labels");
    // Absent labels are an error when there are rows to score, as with 2 above, but pass for a
    // view of zero rows.
    EXPECT_TRUE(metric->check_labels(view_of(nullptr, 0)).has_value());
  }
}

TEST(ClassificationMetricMulticlass, Operations) {
  const MetricPtr metric = multiclass(MetricId::Merror, 4);
  EXPECT_EQ(metric->name(), "merror");
  EXPECT_FALSE(metric->higher_is_better());
  EXPECT_FALSE(metric->supports_multi_target());
  const std::vector<float> labels = {0, 1};
  EXPECT_EQ(metric->expected_columns(view_of(&labels, 2)), 4u);
  // The column count comes from the class count given at construction, so a view without labels or
  // rows yields the same 4.
  EXPECT_EQ(metric->expected_columns(view_of(nullptr, 0)), 4u);
}

TEST(ClassificationMetricMulticlass, InfoView) {
  const MetricPtr metric = multiclass(MetricId::Mlogloss, 2);
  const std::vector<float> labels = {1, 0};
  const std::vector<float> predictions = {0.25f, 0.75f, 0.5f, 0.5f};
  const std::vector<float> weights = {3, 1};
  // Row 0 picks 0.75 at weight 3 and row 1 picks 0.5 at weight 1, about 0.389. These probabilities
  // are exact in float, so the double literals can be compared exactly.
  EXPECT_EQ(metric->evaluate_info(predictions, view_of(&labels, 2, 1, &weights)),
            (-3 * std::log(0.75) - std::log(0.5)) / 4);
  // Inconsistent lengths in the view.
  const std::vector<float> three_weights = {1, 1, 1};
  EXPECT_TRUE(std::isnan(metric->evaluate_info(predictions, view_of(&labels, 2, 1, &three_weights))));
  // The view claims three rows while there are two labels and four predictions.
  EXPECT_TRUE(std::isnan(metric->evaluate_info(predictions, view_of(&labels, 3, 1))));

  // Two label columns: each row weight serves both labels of its row.
  const std::vector<float> two_columns = {1, 0, 0, 0};
  // Each label has its own block of two class probabilities, ordered by row and then by label
  // column. The labels 1, 0, 0, 0 pick 0.75, 0.5, 0.5 and 1.0.
  const std::vector<float> rows_of_two = {0.25f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f};
  const std::vector<float> spelled = {3, 3, 1, 1};
  const double info = metric->evaluate_info(rows_of_two, view_of(&two_columns, 2, 2, &weights));
  // Spelling the row weights 3 and 1 out per label as 3, 3, 1, 1 must give the same score, so the
  // divisor is 8 and not 4.
  EXPECT_EQ(info, metric->evaluate(rows_of_two, two_columns, std::span<const float>(spelled)));
  EXPECT_EQ(info, (-3 * std::log(0.75) - 3 * std::log(0.5) - std::log(0.5) - 0.0) / 8);
}

}  // namespace
}  // namespace tarnvelde::metric
