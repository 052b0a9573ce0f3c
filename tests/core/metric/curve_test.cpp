/*
 * Checks the two ranking metrics, area under the ROC curve and area under the precision-recall
 * curve, on small inputs worked by hand and on one large input. Some tests pass flat arrays to
 * evaluate; others wrap them in an InfoView, whose label columns are scored separately and then
 * averaged. The views only borrow vectors, so the vectors must stay alive until the call returns.
 * Arrays whose lengths do not fit show up as a NaN score, while empty or one-class input has a
 * fixed score per metric.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metric/curve.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric::curve_test {
namespace {

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

using Floats = std::vector<float>;

MetricPtr auc() { return make_curve_metric(MetricKind::plain(MetricId::Auc)); }
MetricPtr aucpr() { return make_curve_metric(MetricKind::plain(MetricId::Aucpr)); }

// The result points into `w`, so the optional must outlive its use. An unset optional means no
// weights, which differs from an empty span: that one is a weight array of length 0.
Weights weights_of(const std::optional<Floats>& w) {
  if (!w) return std::nullopt;
  return std::span<const float>(*w);
}

// A view borrowing `labels` and `weights` (either may be null).
InfoView view_of(const Floats* labels, std::size_t n_targets, std::size_t n_rows, const Floats* weights = nullptr) {
  // A null pointer leaves the field unset. The target count comes before the row count here, while
  // the fixture of the same name used by the element-wise tests takes rows first.
  InfoView v;
  if (labels) v.labels = std::span<const float>(*labels);
  v.n_targets = n_targets;
  v.n_rows = n_rows;
  if (weights) v.weights = std::span<const float>(*weights);
  return v;
}

// The expected values follow from ranks in ascending order: the rank sum of the positives, minus
// P(P+1)/2 for P positives, divided by positives times negatives. In the worked example the
// positives hold ranks 2 and 4, so (6 - 3) / 4 = 0.75.
TEST(CurveMetric, RocAucCases) {
  struct Case {
    const char* what;
    Floats predictions;
    Floats labels;
    double want;
  };
  // Predictions sort in a total order in which the sign of a NaN decides its end, yet -0 and +0
  // tie. Two NaNs keep separate ranks: the positive one, first in the input, gets rank 1 and
  // scores 0, where a tie would score 0.5. If either class is absent there are no pairs to
  // compare, and the score is 0.5.
  const std::vector<Case> cases{
      {"worked example", {0.1f, 0.4f, 0.35f, 0.8f}, {0, 0, 1, 1}, 0.75},
      {"every prediction equal", {0.3f, 0.3f, 0.3f, 0.3f}, {1, 0, 1, 0}, 0.5},
      {"positives strictly above", {0.9f, 0.1f, 0.8f, 0.2f}, {1, 0, 1, 0}, 1.0},
      {"order reversed", {0.1f, 0.9f, 0.2f, 0.8f}, {1, 0, 1, 0}, 0.0},
      // Sorted 0.2, 0.5, 0.5, 0.9: the tie takes the mean rank 2.5.
      {"tied pair", {0.5f, 0.5f, 0.2f, 0.9f}, {1, 0, 0, 1}, 0.875},
      {"-0 and +0 tie", {-0.0f, 0.0f}, {1, 0}, 0.5},
      {"NaNs never tie", {kNaN, kNaN}, {1, 0}, 0.0},
      {"negative NaN sorts first", {-kNaN, -kInf}, {0, 1}, 1.0},
      {"positive NaN sorts last", {kNaN, kInf}, {1, 0}, 1.0},
      {"0.5 and NaN labels are negative", {0.1f, 0.9f, 0.5f}, {0.5f, 1.0f, kNaN}, 1.0},
      {"all positive", {0.1f, 0.2f}, {1, 1}, 0.5},
      {"all negative", {0.1f, 0.2f}, {0, 0}, 0.5},
      {"no elements", {}, {}, 0.5},
  };
  const MetricPtr m = auc();
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(m->evaluate(c.predictions, c.labels, std::nullopt), c.want) << c.what;
  }
}

TEST(CurveMetric, PrAucCases) {
  struct Case {
    const char* what;
    Floats predictions;
    Floats labels;
    std::optional<Floats> weights;
    double want;
  };
  // Predictions are taken in descending order, equal ones as one group, and area is added by
  // trapezoids over recall. In the weighted case the positives weigh 1 + 3 = 4: the first gives
  // recall 0.25 at precision 1, the negative lowers precision to 0.5, and the last raises recall
  // to 1 at precision 4/5. That makes 0.25 + 0.4875 = 0.7375. One-class input and positives of
  // weight 0 score 0, unlike the 0.5 of auc.
  const std::vector<Case> cases{
      {"positives strictly first", {0.9f, 0.8f, 0.3f, 0.1f}, {1, 1, 0, 0}, std::nullopt, 1.0},
      // Points (0.5, 1), (0.5, 1/2), (1, 2/3), (1, 1/2): only recall steps add area.
      {"alternating", {0.9f, 0.8f, 0.7f, 0.6f}, {1, 0, 1, 0}, std::nullopt, 0.5 + (2.0 / 3.0 + 0.5) * 0.5 * 0.5},
      // The first group holds a positive and a negative: it starts at its own precision.
      {"tied first group", {0.5f, 0.5f, 0.1f}, {1, 0, 1}, std::nullopt, 0.25 + (2.0 / 3.0 + 0.5) * 0.5 * 0.5},
      {"weighted", {0.9f, 0.8f, 0.7f}, {1, 0, 1}, Floats{1, 1, 3}, 0.25 + (0.8 + 0.5) * 0.75 * 0.5},
      {"all positive", {0.1f, 0.2f}, {1, 1}, std::nullopt, 0.0},
      {"all negative", {0.1f, 0.2f}, {0, 0}, std::nullopt, 0.0},
      {"positive weight zero", {0.1f, 0.2f}, {1, 0}, Floats{0, 1}, 0.0},
      {"no elements", {}, {}, std::nullopt, 0.0},
  };
  const MetricPtr m = aucpr();
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(m->evaluate(c.predictions, c.labels, weights_of(c.weights)), c.want) << c.what;
  }
}

// Even a metric that does not use the weights returns NaN when their count differs from the label
// count, so a bad weight array is noticed whichever metric is chosen.
TEST(CurveMetric, AucIgnoresWeightsButChecksTheirLength) {
  const Floats p{0.9f, 0.8f, 0.7f};
  const Floats y{1, 0, 1};
  const Floats w{1, 1, 3};
  const Floats short_w{1, 1};
  EXPECT_DOUBLE_EQ(auc()->evaluate(p, y, std::span<const float>(w)), auc()->evaluate(p, y, std::nullopt));
  EXPECT_TRUE(std::isnan(auc()->evaluate(p, y, std::span<const float>(short_w))));
  EXPECT_TRUE(std::isnan(aucpr()->evaluate(p, y, std::span<const float>(short_w))));
  // aucpr does read them.
  EXPECT_NE(aucpr()->evaluate(p, y, std::span<const float>(w)), aucpr()->evaluate(p, y, std::nullopt));
}

TEST(CurveMetric, MismatchedLengthsGiveNan) {
  const Floats p{0.1f, 0.2f, 0.3f};
  const Floats y{0, 1};
  for (const MetricPtr& m : {auc(), aucpr()}) {
    EXPECT_TRUE(std::isnan(m->evaluate(p, y, std::nullopt))) << m->name();
    // The grouped entry point has to apply the same length check, even when no groups are given.
    EXPECT_TRUE(std::isnan(m->evaluate_grouped(p, y, std::nullopt, std::nullopt))) << m->name();
  }
}

TEST(CurveMetric, ColumnViewCount) {
  const Floats v(5, 0.0f);
  // The fields after the data are the start and the stride, and a last partial step still counts:
  // from 1 by 2 in five values visits 1 and 3, from 0 by 2 visits 0, 2 and 4. A start at the end
  // gives 0. The extra parentheses keep the macro from splitting its argument at the commas inside
  // the braces.
  EXPECT_EQ((ColumnView{v, 0, 1}.count()), 5u);
  EXPECT_EQ((ColumnView{v, 1, 2}.count()), 2u);
  EXPECT_EQ((ColumnView{v, 0, 2}.count()), 3u);
  EXPECT_EQ((ColumnView{v, 4, 3}.count()), 1u);
  EXPECT_EQ((ColumnView{v, 5, 1}.count()), 0u);
}

TEST(CurveMetric, InfoWithOneColumnUsesTheRowWeights) {
  const Floats p{0.9f, 0.8f, 0.7f};
  const Floats y{1, 0, 1};
  const Floats w{1, 1, 3};
  const InfoView v = view_of(&y, 1, 3, &w);
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info(p, v), aucpr()->evaluate(p, y, std::span<const float>(w)));
  EXPECT_DOUBLE_EQ(auc()->evaluate_info(p, v), 0.5);  // positives at ranks 3 and 1 of 3
  const Floats w2{1, 1};
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(p, view_of(&y, 1, 3, &w2))));
  // Two predictions cannot cover the three labels of the view.
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(Floats{0.1f, 0.2f}, v)));
}

TEST(CurveMetric, InfoWithoutLabels) {
  // No rows and no labels is valid empty input and gives the score of an empty array. With one row
  // and one prediction but no labels, the lengths disagree and the score is NaN.
  const InfoView empty = view_of(nullptr, 1, 0);
  EXPECT_DOUBLE_EQ(auc()->evaluate_info({}, empty), 0.5);
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info({}, empty), 0.0);
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(Floats{0.5f}, view_of(nullptr, 1, 1))));
}

TEST(CurveMetric, InfoAveragesTheLabelColumns) {
  // Column 0 is the worked example (0.75), column 1 is ranked perfectly (1).
  const Floats p{0.1f, 0.1f, 0.4f, 0.2f, 0.35f, 0.8f, 0.8f, 0.9f};
  // Labels and predictions are stored row by row with the two columns interleaved, so column 0
  // reads 0.1, 0.4, 0.35, 0.8 and column 1 reads 0.1, 0.2, 0.8, 0.9.
  const Floats y{0, 0, 0, 0, 1, 1, 1, 1};
  const InfoView v = view_of(&y, 2, 4);
  EXPECT_DOUBLE_EQ(auc()->evaluate_info(p, v), (0.75 + 1.0) / 2.0);
  EXPECT_EQ(auc()->expected_columns(v), std::optional<std::size_t>(2));

  // A column with another count, or weights that do not give one per row, is
  // NaN and makes the mean NaN.
  const Floats p7(p.begin(), p.end() - 1);
  EXPECT_TRUE(std::isnan(auc()->evaluate_info(p7, v)));
  const Floats w3{1, 1, 1};
  EXPECT_TRUE(std::isnan(aucpr()->evaluate_info(p, view_of(&y, 2, 4, &w3))));
  const Floats w4{1, 1, 1, 1};
  EXPECT_DOUBLE_EQ(aucpr()->evaluate_info(p, view_of(&y, 2, 4, &w4)),
                   (aucpr()->evaluate(Floats{0.1f, 0.4f, 0.35f, 0.8f}, Floats{0, 0, 1, 1}, std::nullopt) + 1.0) / 2.0);
}

TEST(CurveMetric, Operations) {
  EXPECT_EQ(auc()->name(), "auc");
  EXPECT_EQ(aucpr()->name(), "aucpr");
  for (const MetricPtr& m : {auc(), aucpr()}) {
    EXPECT_TRUE(m->higher_is_better());
    EXPECT_TRUE(m->supports_multi_target());
    // Without labels the target count of 3 is ignored and one prediction column is expected.
    EXPECT_EQ(m->expected_columns(view_of(nullptr, 3, 4)), std::optional<std::size_t>(1));
    EXPECT_TRUE(m->check_labels(view_of(nullptr, 1, 0)));
    const Floats none;
    // An unset label field and a label array of length 0 must both be reported as missing when the
    // view has rows. With no rows, as checked above, there is nothing to miss.
    for (const InfoView& v : {view_of(nullptr, 1, 2), view_of(&none, 1, 2)}) {
      const Status s = m->check_labels(v);
      ASSERT_FALSE(s) << m->name();
      const auto* e = s.error().get_if<Error::InvalidData>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->what, "labels");
      EXPECT_FALSE(e->dataset.has_value());
      EXPECT_EQ(e->detail, "missing; metric `" + std::string(m->name()) + "` needs labels");
    }
  }
}

TEST(CurveMetric, LargeInputsScoreTheSameAtAnyWorkerCount) {
  // 40,000 elements with many ties, signed zeros and a NaN, so runs and ties
  // cross the parallel sort's run boundaries.
  const std::size_t n = 40000;
  Floats p(n);
  Floats y(n);
  Floats w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The values are steps of 1/8 from -6 to 6, at most 97 distinct ones, all exact in f32.
    // Remainder 48 gives exactly +0, so the -0 written below has many values to tie with.
    p[i] = static_cast<float>((i * 7919) % 97) / 8.0f - 6.0f;
    y[i] = ((i * 31) % 7) < 3 ? 1.0f : 0.0f;
    w[i] = static_cast<float>(1 + i % 5);
  }
  p[10] = kNaN;
  p[20000] = -0.0f;
  p[30000] = 0.0f;
  // Inside this namespace `testing` finds tarnvelde::testing and not the namespace of gtest. The
  // helper also hands back the scores, which are then checked to lie strictly between 0 and 1,
  // since two equal but degenerate results would pass the comparison alone.
  const auto scores = testing::expect_same_at_1_and_8([&] {
    return std::vector<double>{auc()->evaluate(p, y, std::nullopt),
                               aucpr()->evaluate(p, y, std::span<const float>(w))};
  });
  EXPECT_GT(scores[0], 0.0);
  EXPECT_LT(scores[0], 1.0);
}

}  // namespace
}  // namespace tarnvelde::metric::curve_test
