/*
 * Checks the three survival metrics: the Cox partial likelihood, the AFT likelihood under three
 * distributions and the interval hit rate. Small hand-worked inputs go in through plain labels or
 * through views carrying lower and upper label bounds, and expect_score compares the result with a
 * tolerance or expects NaN. Cox reads predictions as hazards and the sign of a label as its
 * censoring mark, while the other two read predictions as margins on the log scale of time.
 * Further tests cover length checks, label checks and equal scores at different worker counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/enums.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric {
namespace {

using config::AftDistribution;

using ::tarnvelde::testing::kInf;
using ::tarnvelde::testing::kNaN;
// -ln(1e-12): the loss of a row whose likelihood is at (or below) the floor.
const double kFloorLoss = -std::log(1e-12);
// The normal density at 0 is 1 / kSqrt2Pi, so an exact row at z = 0 with sigma 1 and time 1 has
// the loss ln(kSqrt2Pi), about 0.919.
const double kSqrt2Pi = 2.5066282746310002;

MetricPtr cox() { return make_survival_metric(MetricKind::plain(MetricId::CoxNloglik)); }
MetricPtr aft(AftDistribution d, double scale = 1.0) { return make_survival_metric(MetricKind::aft(scale, d)); }
MetricPtr interval() { return make_survival_metric(MetricKind::plain(MetricId::IntervalRegressionAccuracy)); }

// A null pointer means no weights, while a non-null one gives a span over the caller's vector,
// which must stay alive as long as the view that holds it.
Weights weights_of(const std::vector<float>* w) {
  if (!w) return std::nullopt;
  return std::span<const float>(*w);
}

// The row count comes from the lower bounds alone, so passing an upper vector of another length
// produces a view whose bounds disagree. The labels stay unset, so the score can come only from
// the bounds.
InfoView bounds_view(const std::vector<float>& lower, const std::vector<float>& upper,
                     const std::vector<float>* weights = nullptr) {
  InfoView v;
  v.n_rows = lower.size();
  v.label_bounds = data::LabelBoundsInfo{lower, upper};
  v.weights = weights_of(weights);
  return v;
}

void expect_score(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": got " << got;
  } else {
    // The tolerance is absolute up to a magnitude of 1 and relative beyond it: for the floor loss
    // of about 27.6 it is about 2.8e-11.
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
  }
}

TEST(SurvivalMetric, Operations) {
  struct Case {
    MetricPtr m;
    std::string_view name;
    bool higher;
  };
  Case cases[] = {{cox(), "cox-nloglik", false},
                  {aft(AftDistribution::Logistic, 2.0), "aft-nloglik", false},
                  {interval(), "interval-regression-accuracy", true}};
  // Six labels for 3 rows of 2 targets, so the labelled view is consistent.
  const std::vector<float> labels(6, 1.0f);
  InfoView with_labels;
  with_labels.labels = std::span<const float>(labels);
  with_labels.n_rows = 3;
  with_labels.n_targets = 2;
  InfoView without_labels;
  without_labels.n_rows = 3;
  without_labels.n_targets = 2;
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->name(), c.name);
    EXPECT_EQ(c.m->higher_is_better(), c.higher) << c.name;
    EXPECT_FALSE(c.m->supports_multi_target()) << c.name;
    // The expected width follows the target count only when labels are present; otherwise it is 1,
    // although both views set 2 targets.
    EXPECT_EQ(c.m->expected_columns(with_labels), std::optional<std::size_t>(2)) << c.name;
    EXPECT_EQ(c.m->expected_columns(without_labels), std::optional<std::size_t>(1)) << c.name;
  }
}

TEST(SurvivalMetricCox, WorkedExamples) {
  const double ln2 = std::log(2.0);
  // ln p is taken in f32.
  const auto lnf = [](float p) { return static_cast<double>(std::log(p)); };
  struct Case {
    std::string what;
    std::vector<float> predictions, labels;
    double want;
  };
  // Each event adds ln(risk sum) - ln(its hazard), where the risk sum covers the rows whose time
  // is not earlier, and the total is divided by the number of events, not rows. In the case
  // "censored between" the event at time 1 sees 2 + 1 + 1 = 4, the event at time 3 adds ln 1 - ln
  // 1 = 0, and the divisor is 2. A label of 0 or below marks a censored row, whose time is the
  // absolute value. With no events there is nothing to divide by and the score is NaN.
  const std::vector<Case> cases{
      // Risk sums 2, then 1.
      {"two events", {1, 1}, {1, 2}, ln2 / 2},
      // A tie of two events: both use the risk sum 2.
      {"tied events", {1, 1}, {1, 1}, ln2},
      // A censored row tied with an event stays in the event's risk set.
      {"censored tie", {1, 1}, {-1, 1}, ln2},
      // Rows are taken in time order, not input order: the event at time 1
      // (hazard 3) sees the risk sum 4.
      {"unsorted", {1, 3}, {2, 1}, (std::log(4.0) - lnf(3)) / 2},
      // A censored row between events leaves the risk set without adding loss.
      {"censored between", {2, 1, 1}, {1, -2, 3}, (std::log(4.0) - lnf(2)) / 2},
      {"label 0 is censored", {1, 1}, {0, 2}, 0.0},
      {"only censored rows", {1, 2}, {-1, 0}, std::nan("")},
      {"no rows", {}, {}, std::nan("")},
      {"more predictions than labels", {1, 1, 1}, {1, 2}, std::nan("")},
  };
  const auto m = cox();
  for (const auto& c : cases) expect_score(m->evaluate(c.predictions, c.labels, std::nullopt), c.want, c.what);
}

TEST(SurvivalMetricCox, WeightsOnlyChecked) {
  const auto m = cox();
  const std::vector<float> p{1, 1}, y{1, 2};
  // Had the weights been applied, 5 and 0.25 would give 5 ln 2 / 5.25 instead of ln 2 / 2, so the
  // first check would notice.
  const std::vector<float> w{5, 0.25f}, short_w{1};
  expect_score(m->evaluate(p, y, std::span<const float>(w)), std::log(2.0) / 2, "weights ignored");
  expect_score(m->evaluate(p, y, std::span<const float>(short_w)), std::nan(""), "one weight for two rows");
  expect_score(m->evaluate_grouped(p, y, std::nullopt, std::nullopt), std::log(2.0) / 2, "grouped");
}

TEST(SurvivalMetricCox, EvaluateInfoChecksLengths) {
  const auto m = cox();
  const std::vector<float> p{1, 1}, y{1, 2};
  InfoView v;
  v.labels = std::span<const float>(y);
  v.n_rows = 2;
  expect_score(m->evaluate_info(p, v), std::log(2.0) / 2, "consistent view");
  // The predictions and labels still match each other; only the declared row count disagrees with
  // them.
  v.n_rows = 3;  // two labels for three rows
  expect_score(m->evaluate_info(p, v), std::nan(""), "labels shorter than the rows");
  InfoView none;
  // No rows means no events, so Cox gives NaN here, where the AFT metric gives 0 for an empty
  // view.
  expect_score(m->evaluate_info({}, none), std::nan(""), "no labels, no rows");
}

// Each case has one row, so the mean is the loss of that row, -ln(likelihood). The distribution is
// taken at z = (ln t - margin) / sigma. Equal bounds use the density divided by sigma x t; other
// bounds use the difference of the distribution function at the two ends.
TEST(SurvivalMetricAft, RowLikelihoods) {
  using D = AftDistribution;
  const double ln2 = std::log(2.0);
  struct Case {
    std::string what;
    D dist;
    double scale;
    float lower, upper, margin;
    double want;
  };
  // For sigma 2 and time 4 with margin ln 4, z is 0 and the density is divided by 2 x 4 = 8, so
  // the loss is ln(8 kSqrt2Pi), about 3.0. At z = 0 the logistic density is 1/4, giving ln 4, and
  // the extreme one is e^-1, giving 1. A row bounded by nothing has probability 1 and loss 0
  // whatever its margin. For the overflow rows z is about 69 + 1000, beyond the 709 or so where a
  // double e^z becomes infinite. NaN inputs end at the floor loss and do not spread into the mean.
  const std::vector<Case> cases{
      // Exact times at e^mu: the densities at z = 0.
      {"exact normal", D::Normal, 1.0, 1, 1, 0, std::log(kSqrt2Pi)},
      {"exact normal, sigma 2, l 4", D::Normal, 2.0, 4, 4, std::log(4.0f),
       -std::log(std::exp(-0.0) / kSqrt2Pi / (2.0 * 4.0))},
      {"exact logistic", D::Logistic, 1.0, 1, 1, 0, std::log(4.0)},
      {"exact extreme", D::Extreme, 1.0, 1, 1, 0, 1.0},
      // Exact normal one sigma away: z = -1.
      {"exact normal z=-1", D::Normal, 1.0, 1, 1, 1, 0.5 + std::log(kSqrt2Pi)},
      // Densities that vanish when e^z overflows reach the floor.
      {"exact logistic overflow", D::Logistic, 1.0, 1e30f, 1e30f, -1000, kFloorLoss},
      {"exact extreme overflow", D::Extreme, 1.0, 1e30f, 1e30f, -1000, kFloorLoss},
      // Censoring.
      {"l <= 0, u = +inf", D::Normal, 1.0, 0, kInf, 3, 0.0},
      {"negative l, u = +inf", D::Extreme, 1.0, -5, kInf, 3, 0.0},
      {"right-censored at e^mu, normal", D::Normal, 1.0, 1, kInf, 0, ln2},
      {"right-censored at e^mu, logistic", D::Logistic, 1.0, 1, kInf, 0, ln2},
      {"right-censored at e^mu, extreme", D::Extreme, 1.0, 1, kInf, 0, 1.0},
      {"left-censored at e^mu, normal", D::Normal, 1.0, 0, 1, 0, ln2},
      {"left-censored at e^mu, extreme", D::Extreme, 1.0, 0, 1, 0, -std::log(1.0 - std::exp(-1.0))},
      // An upper bound of -inf is impossible: its probability is 0, not 1.
      {"u = -inf, l <= 0", D::Normal, 1.0, 0, -kInf, 0, kFloorLoss},
      {"u = -inf, l > 0", D::Logistic, 1.0, 1, -kInf, 0, kFloorLoss},
      {"NaN bound", D::Normal, 1.0, kNaN, 2, 0, kFloorLoss},
      {"NaN margin", D::Logistic, 1.0, 1, 1, kNaN, kFloorLoss},
  };
  for (const auto& c : cases) {
    const std::vector<float> lo{c.lower}, hi{c.upper}, p{c.margin};
    expect_score(aft(c.dist, c.scale)->evaluate_info(p, bounds_view(lo, hi)), c.want, c.what);
  }
}

TEST(SurvivalMetricAft, MeansAndChecks) {
  const auto m = aft(AftDistribution::Normal);
  const double ln2 = std::log(2.0);
  const double exact = std::log(kSqrt2Pi);
  // Rows: exact at e^mu, right-censored at e^mu, certain.
  const std::vector<float> lo{1, 1, 0}, hi{1, kInf, kInf}, p{0, 0, 0};
  const std::vector<float> w{1, 3, 4}, zero_sum{1, -1, 0}, short_w{1, 1};
  // The third row, from 0 to infinity, is certain and adds no loss, but it still counts in the
  // divisor of 3.
  expect_score(m->evaluate_info(p, bounds_view(lo, hi)), (exact + ln2) / 3, "unweighted");
  // The weights 1, 3, 4 give exact + 3 ln 2 + 4 x 0 over 8, so the certain row again acts only on
  // the divisor.
  expect_score(m->evaluate_info(p, bounds_view(lo, hi, &w)), (exact + 3 * ln2) / 8, "weighted");
  // A zero weight sum leaves the numerator as the score.
  expect_score(m->evaluate_info(p, bounds_view(lo, hi, &zero_sum)), exact - ln2, "zero weight sum");
  expect_score(m->evaluate_info(p, bounds_view(lo, hi, &short_w)), std::nan(""), "short weights");
  const std::vector<float> p2{0, 0};
  expect_score(m->evaluate_info(p2, bounds_view(lo, hi)), std::nan(""), "fewer predictions than bounds");
  const std::vector<float> hi2{1, kInf};
  expect_score(m->evaluate_info(p, bounds_view(lo, hi2)), std::nan(""), "bound lengths differ");
  // An empty but present pair of bounds scores 0, while a view with neither bounds nor labels,
  // checked last in this test, gives NaN.
  expect_score(m->evaluate_info({}, bounds_view({}, {})), 0.0, "no rows");

  // Without bounds the labels are exact times, in evaluate_info and evaluate.
  const std::vector<float> labels{1, 1};
  const std::vector<float> p3{0, 1};
  InfoView v;
  v.labels = std::span<const float>(labels);
  v.n_rows = 2;
  // Both times are 1, so ln t is 0: margin 0 gives z = 0 and margin 1 gives z = -1, which adds z^2
  // / 2 = 0.5 to the exact loss.
  const double want = (exact + (0.5 + exact)) / 2;
  expect_score(m->evaluate_info(p3, v), want, "labels as bounds");
  expect_score(m->evaluate(p3, labels, std::nullopt), want, "evaluate");
  expect_score(m->evaluate_grouped(p3, labels, std::nullopt, std::nullopt), want, "grouped");
  // A span of one weight for two rows, to show that the plain form checks the weight count as
  // well.
  expect_score(m->evaluate(p3, labels, std::span<const float>(short_w.data(), 1)), std::nan(""), "evaluate weights");
  InfoView empty;
  expect_score(m->evaluate_info(p3, empty), std::nan(""), "neither bounds nor labels");
}

TEST(SurvivalMetricInterval, Hits) {
  const auto m = interval();
  // Taken in f32 like the predictions, so e^mu lands close to 2 but need not equal it.
  const float ln2 = std::log(2.0f);
  // [1, 3] holds 2; [3, 4] does not; [0, inf] holds everything; NaN misses.
  const std::vector<float> lo{1, 3, 0, kNaN, 1}, hi{3, 4, kInf, 5, 3}, p{ln2, ln2, 50, 0, kNaN};
  const std::vector<float> w{3, 1, 2, 1, 1};
  // Rows 0 and 2 hit. The NaN bound and the NaN margin count as misses and stay in the divisor of
  // 5.
  expect_score(m->evaluate_info(p, bounds_view(lo, hi)), 2.0 / 5, "unweighted");
  // The hits carry 3 + 2 = 5 of the total weight 3 + 1 + 2 + 1 + 1 = 8.
  expect_score(m->evaluate_info(p, bounds_view(lo, hi, &w)), 5.0 / 8, "weighted");
  // Without bounds a hit needs e^mu to equal the label exactly: e^0 is 1,
  // but e^(ln 2 rounded to f32) is not 2.
  const std::vector<float> labels{1, 2}, p2{0, ln2};
  expect_score(m->evaluate(p2, labels, std::nullopt), 0.5, "labels as exact times");
  const std::vector<float> p3{0};
  expect_score(m->evaluate(p3, labels, std::nullopt), std::nan(""), "count mismatch");
}

TEST(SurvivalMetric, LabelChecks) {
  const std::vector<float> labels{1, 2}, empty;
  InfoView no_labels;
  no_labels.n_rows = 2;
  // Labels that are present but empty while the view declares two rows must be reported as
  // missing, just like absent ones.
  InfoView empty_labels = no_labels;
  empty_labels.labels = std::span<const float>(empty);
  InfoView with_labels = no_labels;
  with_labels.labels = std::span<const float>(labels);
  InfoView with_bounds = no_labels;
  // Bounds without labels satisfy the AFT and interval metrics but not Cox, which reads only
  // labels.
  with_bounds.label_bounds = data::LabelBoundsInfo{labels, labels};
  // With zero rows the check passes for Cox and interval alike, although neither labels nor bounds
  // are set.
  InfoView zero_rows;

  struct Case {
    MetricPtr m;
    // Points at the views above, so several cases can share one view without copying it.
    const InfoView* view;
    std::string want;  // "" when the check passes
  };
  Case cases[] = {
      {cox(), &no_labels, "invalid labels: missing; metric `cox-nloglik` needs labels"},
      {cox(), &empty_labels, "invalid labels: missing; metric `cox-nloglik` needs labels"},
      {cox(), &with_bounds, "invalid labels: missing; metric `cox-nloglik` needs labels"},
      {cox(), &with_labels, ""},
      {cox(), &zero_rows, ""},
      {aft(AftDistribution::Normal), &no_labels,
       "invalid label_bounds: missing; metric `aft-nloglik` needs label bounds or labels"},
      {aft(AftDistribution::Normal), &empty_labels,
       "invalid label_bounds: missing; metric `aft-nloglik` needs label bounds or labels"},
      {interval(), &no_labels,
       "invalid label_bounds: missing; metric `interval-regression-accuracy` needs label bounds or labels"},
      {aft(AftDistribution::Extreme), &with_labels, ""},
      {aft(AftDistribution::Extreme), &with_bounds, ""},
      {interval(), &with_bounds, ""},
      {interval(), &zero_rows, ""},
  };
  for (const auto& c : cases) {
    const Status s = c.m->check_labels(*c.view);
    // A passing check maps to the empty string, so one comparison covers both outcomes and the
    // full message text.
    EXPECT_EQ(s ? std::string() : s.error().to_string(), c.want) << c.m->name();
    if (!s) {
      EXPECT_EQ(s.error().kind(), Error::Kind::InvalidData);
    }
  }
}

TEST(SurvivalMetric, SameScoreAtOneAndEightWorkers) {
  // Above 16,384 rows the AFT and interval rows are scored on the pool, and
  // the Cox sort runs in parallel.
  const std::size_t n = 50000;
  std::vector<float> lo(n), hi(n), p(n), w(n), cox_labels(n), hazards(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Times run from 0.5 to 10.5 in 101 distinct steps, so with 50,000 rows each time is shared by
    // many. They stay above 0, which keeps ln t finite and lets the sign below mark censoring.
    const float t = 0.5f + static_cast<float>((i * 37) % 101) / 10.0f;
    // Mixes the four kinds of row evenly, so a slice of consecutive rows contains each of them.
    switch (i % 4) {
      case 0: lo[i] = t; hi[i] = t; break;              // exact
      case 1: lo[i] = t; hi[i] = kInf; break;           // right-censored
      case 2: lo[i] = 0.0f; hi[i] = t; break;           // left-censored
      default: lo[i] = t; hi[i] = t * 1.5f; break;      // interval
    }
    p[i] = static_cast<float>((i * 13) % 29) / 10.0f - 1.0f;
    w[i] = 0.25f + static_cast<float>(i % 7);
    // Every third row is censored by a negative sign. Its time still equals that of other rows, so
    // the risk sets depend on how ties are handled.
    cox_labels[i] = (i % 3 == 0) ? -t : t;
    // Cox expects hazards where the other metrics expect margins, hence the exponential.
    hazards[i] = std::exp(p[i]);
  }
  // The scores for both worker counts are compared inside the helper, and the returned vector is
  // kept for the finiteness check below. Weighted and unweighted paths are covered for each
  // distribution.
  const auto scores = testing::expect_same_at_1_and_8([&] {
    std::vector<double> out;
    for (const auto d : {AftDistribution::Normal, AftDistribution::Logistic, AftDistribution::Extreme}) {
      out.push_back(aft(d, 1.5)->evaluate_info(p, bounds_view(lo, hi, &w)));
      out.push_back(aft(d)->evaluate_info(p, bounds_view(lo, hi)));
    }
    out.push_back(interval()->evaluate_info(p, bounds_view(lo, hi, &w)));
    out.push_back(cox()->evaluate(hazards, cox_labels, std::span<const float>(w)));
    return out;
  });
  // Agreement between worker counts says nothing about the value itself, so a score that is NaN or
  // infinite at both is caught here.
  for (const double s : scores) EXPECT_TRUE(std::isfinite(s)) << s;

  // The parallel walk gives the serial sum: the same rows scored in slices
  // below the threshold and added up in row order.
  const auto m = aft(AftDistribution::Logistic);
  // Adds one-row scores in row order. With a single unweighted row the mean divides by 1, so each
  // call returns the loss of that row unchanged.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float> l1{lo[i]}, h1{hi[i]}, p1{p[i]};
    sum += m->evaluate_info(p1, bounds_view(l1, h1));
  }
  // Runs the whole evaluation with 8 workers; the result arrives wrapped, so it is checked before
  // it is read.
  const auto parallel =
      pool::run_with_nthread(8, [&]() -> Result<double> { return m->evaluate_info(p, bounds_view(lo, hi)); });
  ASSERT_TRUE(parallel.has_value());
  // Exact equality is intended. Floating-point addition depends on order, so adding up partial
  // sums per worker could change the last bits and fail here.
  EXPECT_EQ(*parallel, sum / static_cast<double>(n));
}

}  // namespace
}  // namespace tarnvelde::metric
