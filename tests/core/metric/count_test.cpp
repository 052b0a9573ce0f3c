// poisson-nloglik, gamma-nloglik and tweedie-nloglik.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metric/families.hpp"
#include "metric/metric_fixtures.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric {
namespace {

using ::tarnvelde::testing::kNaN;

// With one element and no weights, the weighted mean divides one term by 1. The score is then the
// term itself, and the cases below can state it as a plain formula.
double one_element(const MetricKind& kind, float p, float y) {
  const std::vector<float> predictions = {p};
  const std::vector<float> labels = {y};
  return make_count_metric(kind)->evaluate(predictions, labels, std::nullopt);
}

// The cases fix the term of each metric: p - y ln p for poisson, ln p + y / p for gamma, and -y
// p^(1-rho) / (1-rho) + p^(2-rho) / (2-rho) for tweedie. Parts that depend on the label alone are
// left out, so poisson at p 1, y 3 scores 1 - 3 ln 1 = 1 with no ln 3! added.
TEST(CountMetricTerms, Values) {
  const MetricKind poisson = MetricKind::plain(MetricId::PoissonNloglik);
  const MetricKind gamma = MetricKind::plain(MetricId::GammaNloglik);
  const MetricKind tweedie = MetricKind::tweedie(1.5);
  struct Case {
    const char* what;
    MetricKind kind;
    float p;
    float y;
    double expected;
  };
  // Zero, negative and NaN predictions enter the formulas as 1e-8, because ln p and the negative
  // powers have no finite value there. For tweedie at 1.5 with p = y = 1 the two parts are 1 / 0.5
  // and 1 / 0.5, which gives 4.
  const std::vector<Case> cases = {
      {"poisson p 1, y 3", poisson, 1.0f, 3.0f, 1.0},
      {"poisson p 0 is floored", poisson, 0.0f, 3.0f, 1e-8 - 3.0 * std::log(1e-8)},
      {"poisson negative p is floored", poisson, -5.0f, 3.0f, 1e-8 - 3.0 * std::log(1e-8)},
      {"poisson NaN p counts as 1e-8", poisson, kNaN, 3.0f, 1e-8 - 3.0 * std::log(1e-8)},
      {"gamma p = y", gamma, 2.0f, 2.0f, std::log(2.0) + 1.0},
      {"gamma NaN p counts as 1e-8", gamma, kNaN, 2.0f, std::log(1e-8) + 2.0 / 1e-8},
      {"tweedie 1.5, p 1, y 1", tweedie, 1.0f, 1.0f, 4.0},
      {"tweedie 1.5, p 4, y 0", tweedie, 4.0f, 0.0f, 2.0 / 0.5},
      {"tweedie NaN p counts as 1e-8", tweedie, kNaN, 1.0f,
       -1.0 * std::pow(1e-8, -0.5) / -0.5 + std::pow(1e-8, 0.5) / 0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(one_element(c.kind, c.p, c.y), c.expected) << c.what;
}

TEST(CountMetricTerms, WeightedMean) {
  const MetricPtr poisson = make_count_metric(MetricKind::plain(MetricId::PoissonNloglik));
  const std::vector<float> p = {1.0f, 2.0f};
  const std::vector<float> y = {3.0f, 0.0f};
  const std::vector<float> w = {1.0f, 3.0f};
  // The terms are 1 - 3 ln 1 = 1 and 2 - 0 = 2, so the score is (1*1 + 3*2) / 4 = 1.75. These
  // numbers are exact in binary, which permits an exact comparison.
  EXPECT_EQ(poisson->evaluate(p, y, std::span<const float>(w)), (1.0 + 3.0 * 2.0) / 4.0);
}

TEST(CountMetricTweedie, NameAndVariancePower) {
  EXPECT_EQ(make_count_metric(MetricKind::tweedie(1.5))->name(), "tweedie-nloglik@1.5");
  const MetricPtr precise = make_count_metric(MetricKind::tweedie(1.23456789));
  const MetricPtr rounded = make_count_metric(MetricKind::tweedie(1.23457));
  // The name keeps six significant digits, so two metrics with different variance powers can share
  // one name. A name therefore does not identify the computation.
  EXPECT_EQ(precise->name(), "tweedie-nloglik@1.23457");
  EXPECT_EQ(rounded->name(), "tweedie-nloglik@1.23457");
  // The name is rounded, the computation is not.
  const std::vector<float> p = {2.5f};
  const std::vector<float> y = {1.0f};
  const double score = precise->evaluate(p, y, std::nullopt);
  // The two powers differ by only about 2e-6. The scores would be equal if the power were read
  // back from the rounded name.
  EXPECT_NE(score, rounded->evaluate(p, y, std::nullopt));
  const double rho = 1.23456789;
  EXPECT_DOUBLE_EQ(score, -std::pow(2.5, 1 - rho) / (1 - rho) + std::pow(2.5, 2 - rho) / (2 - rho));
  // Labels check names the stored name.
  const Status missing = precise->check_labels(test::view_of(nullptr, 1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "invalid labels: missing; metric `tweedie-nloglik@1.23457` needs labels");
}

// rho = 1 divides by 1 - rho = 0 in the likelihood. It is scored by the
// limit of the prediction-dependent part, the Poisson term.
TEST(CountMetricTweedie, VariancePowerOneIsThePoissonLimit) {
  const std::vector<float> p = {0.5f, 1.0f, 3.0f, 0.0f, 7.25f};
  const std::vector<float> y = {0.0f, 1.0f, 2.0f, 4.0f, 6.0f};
  const std::vector<float> w = {1.0f, 2.0f, 0.5f, 1.0f, 3.0f};
  const MetricPtr at_one = make_count_metric(MetricKind::tweedie(1.0));
  EXPECT_EQ(at_one->name(), "tweedie-nloglik@1");
  const MetricPtr poisson = make_count_metric(MetricKind::plain(MetricId::PoissonNloglik));
  // The first pass leaves the weights unset and the second supplies them, so the limit is compared
  // on both paths.
  for (const Weights weights : {Weights{}, Weights{std::span<const float>(w)}}) {
    const double score = at_one->evaluate(p, y, weights);
    ASSERT_TRUE(std::isfinite(score)) << score;
    EXPECT_EQ(score, poisson->evaluate(p, y, weights));

    // Just above 1 the likelihood carries the prediction-free constant
    // y / (rho - 1); without it the two agree closely.
    const double rho = 1.0 + 1e-6;
    // The constant enters the score as a weighted mean, so it has to be rebuilt with the same
    // weights: 13 / 5 = 2.6 without them and 25 / 7.5 with them, each then divided by 1e-6.
    double weighted_labels = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double wi = weights ? double{w[i]} : 1.0;
      weighted_labels += wi * y[i];
      total += wi;
    }
    const double near_one = make_count_metric(MetricKind::tweedie(rho))->evaluate(p, y, weights);
    const double without_constant = near_one - weighted_labels / total / (rho - 1.0);
    // The bound is relative because the prediction of 0 with label 4 dominates: floored to 1e-8 it
    // adds about 73.7 to the sum.
    EXPECT_NEAR(without_constant, score, 1e-4 * std::abs(score));
  }
}

}  // namespace
}  // namespace tarnvelde::metric
