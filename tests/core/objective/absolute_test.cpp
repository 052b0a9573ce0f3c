/*
 * Checks the absolute error, quantile and expectile objectives on small inputs with hand-derived
 * results. Margins are stored row by row with one value per output, and gradient fills one pair
 * per margin. The absolute and quantile gradients depend on a residual scale taken over the rows
 * first, so one row's pair changes with the other rows. Expectile margins instead pass through a
 * softplus chain that keeps the outputs ordered, and its gradient is compared with a numerical
 * derivative of the loss.
 */
#include "objective/absolute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objective/quantile.hpp"
#include "objective/choice.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using ::tarnvelde::testing::view_of;

TEST(ObjectiveAbsolute, OutputsLabelChecksAndMetric) {
  const AbsoluteErrorObjective obj(3);
  EXPECT_EQ(obj.n_outputs(), 3u);
  // A request for 0 outputs is raised to 1, so there is a margin column even without targets.
  EXPECT_EQ(AbsoluteErrorObjective(0).n_outputs(), 1u);
  const std::vector<float> two_cols(4);
  auto r = obj.check_labels(view_of(two_cols, 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            Error::invalid_data("labels", "2 label columns but the objective models 3").to_string());
  EXPECT_EQ(obj.default_metric().id(), metric::MetricId::Mae);

  const QuantileObjective q({0.5});
  auto rq = q.check_labels(view_of(two_cols, 2));
  ASSERT_FALSE(rq.has_value());
  EXPECT_EQ(rq.error().to_string(),
            Error::invalid_data("labels", "2 label columns but the objective models 1").to_string());
  // Without labels there is no column count to compare, so 2 targets pass although the objective
  // has one output.
  InfoView none;
  none.n_rows = 3;
  none.n_targets = 2;
  EXPECT_TRUE(q.check_labels(none).has_value());
}

// Residuals are margin minus label: 1, -4 and 0. Each gradient is r / hypot(c, r) and each hessian
// 1 / hypot(c, r), which bounds the gradient by 1 in size; row 1 gives -4 / sqrt(17), about -0.97.
TEST(ObjectiveAbsolute, ResidualScaleAndGradients) {
  const AbsoluteErrorObjective obj(1);
  const std::vector<float> margins{1.0f, 3.0f, 2.0f};
  const std::vector<float> labels{0.0f, 7.0f, 2.0f};
  // S = sqrt(1) + sqrt(4) + 0 = 3, W = 3: c = 1.
  const std::vector<float> c = residual_scale(margins, labels, std::nullopt, 1, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], 1.0f);
  std::vector<GradientPair> out(3);
  obj.gradient(margins, labels, std::nullopt, out);
  const float d0 = std::hypot(1.0f, 1.0f), d1 = std::hypot(1.0f, -4.0f);
  // Exact equality holds because the expected value multiplies by the reciprocal; r / d in one
  // division could round differently.
  EXPECT_EQ(out[0].grad, 1.0f * (1.0f / d0));
  EXPECT_EQ(out[0].hess, 1.0f / d0);
  EXPECT_EQ(out[1].grad, -4.0f * (1.0f / d1));
  EXPECT_EQ(out[2].grad, 0.0f);
  EXPECT_EQ(out[2].hess, 1.0f);

  // Weight 0 gives (0, 0); every residual 0 gives zero gradients, hessian w.
  const std::vector<float> w{0.0f, 2.0f, 1.0f};
  obj.gradient(margins, labels, std::span<const float>(w), out);
  EXPECT_EQ(out[0], (GradientPair{0.0f, 0.0f}));
  // Passing the labels as margins makes the scale 0, where 1 / hypot(0, 0) would be infinite, so
  // the hessian has to come from the weight instead.
  obj.gradient(labels, labels, std::span<const float>(w), out);
  EXPECT_EQ(out[1], (GradientPair{0.0f, 2.0f}));
  EXPECT_EQ(out[2], (GradientPair{0.0f, 1.0f}));
}

TEST(ObjectiveAbsolute, InterceptMovesTowardsMedian) {
  const AbsoluteErrorObjective obj(2);
  // Column 0: 1, 2, 3 (mean 2, symmetric: step 0); column 1: 0, 0, 9.
  const std::vector<float> labels{1.0f, 0.0f, 2.0f, 0.0f, 3.0f, 9.0f};
  const std::vector<float> m = obj.initial_margins(view_of(labels, 2));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NEAR(m[0], 2.0f, 1e-6f);
  EXPECT_LT(m[1], 3.0f);  // the mean 3 moves towards the median 0
  // The weights sum to 0, which leaves no mean to start from, and both margins fall back to 0.
  const std::vector<float> zero_w{1.0f, -1.0f, 0.0f};
  EXPECT_EQ(obj.initial_margins(view_of(labels, 2, &zero_w)), (std::vector<float>{0.0f, 0.0f}));
}

TEST(ObjectiveQuantile, Intercepts) {
  const QuantileObjective obj({0.1, 0.5, 0.9});
  const std::vector<float> labels{3.0f, 1.0f, 4.0f, 2.0f};
  // The outer quantiles settle on the smallest and largest label. Linear interpolation over the
  // three gaps would give 1.3 and 3.7 instead.
  EXPECT_EQ(obj.initial_margins(view_of(labels)), (std::vector<float>{1.0f, 2.5f, 4.0f}));
  const QuantileObjective median({0.5});
  const std::vector<float> l3{2.0f, 1.0f, 3.0f}, w3{1.0f, 1.0f, 2.0f};
  // In label order the weights are 1, 1, 2 with total 4. The running sum reaches half of it, 2, at
  // label 2, which is the result without averaging with 3.
  EXPECT_EQ(median.initial_margins(view_of(l3, 1, &w3)), (std::vector<float>{2.0f}));
  const std::vector<float> empty;
  // No labels give NaN, not a margin of 0.
  EXPECT_TRUE(std::isnan(median.initial_margins(view_of(empty))[0]));
  EXPECT_EQ(obj.n_outputs(), 3u);
  EXPECT_EQ(obj.default_metric().id(), metric::MetricId::Quantile);
}

TEST(ObjectiveQuantile, GradientsAndSort) {
  const QuantileObjective obj({0.25, 0.75});
  // Row 0 at its label (r = 0), row 1 far above, row 2 far below.
  const std::vector<float> margins{1.0f, 1.0f, 9.0f, 9.0f, -7.0f, -7.0f};
  const std::vector<float> labels{1.0f, 0.0f, 0.0f};
  std::vector<GradientPair> out(6);
  // The pair for row i and output k is at 2 * i + k: out[2] is row 1 with alpha 0.25, and out[5]
  // is row 2 with alpha 0.75.
  obj.gradient(margins, labels, std::nullopt, out);
  const std::vector<float> c = residual_scale(margins, labels, std::nullopt, 2, 1);
  EXPECT_EQ(out[0].hess, 12.5f);
  // At the label the gradient is halfway between its two far values, c (1 - alpha) and -c alpha.
  // For alpha 0.25 that is (0.75 c - 0.25 c) / 2 = 0.25 c.
  EXPECT_EQ(out[0].grad, (1.0f - 2.0f * 0.25f) * (c[0] * 0.5f));
  EXPECT_NEAR(out[2].grad, c[0] * 0.75f, 1e-5f);  // over-prediction: c (1 - alpha)
  EXPECT_NEAR(out[5].grad, -c[1] * 0.75f, 1e-5f);  // under-prediction: -c alpha
  // The curvature far from the label keeps a floor of 0.0003 * 12.5 = 0.00375 instead of fading to
  // 0.
  EXPECT_GE(out[5].hess, 0.0003f * 12.5f);
  const std::vector<float> w{0.0f, 1.0f, 1.0f};
  obj.gradient(margins, labels, std::span<const float>(w), out);
  EXPECT_EQ(out[0], (GradientPair{0.0f, 0.0f}));
  EXPECT_EQ(out[1], (GradientPair{0.0f, 0.0f}));
  // All residuals 0: scale 0, pairs (0, 0).
  const std::vector<float> same{1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Absolute error keeps the weight as hessian in this case; here the hessian is 0 as well.
  obj.gradient(same, labels, std::nullopt, out);
  for (const GradientPair& p : out) EXPECT_EQ(p, (GradientPair{0.0f, 0.0f}));

  std::vector<float> rows{3.0f, 1.0f, 2.0f, 0.0f, -1.0f, 5.0f, 7.0f};
  // With width 3 the seven values hold two full rows, each sorted on its own, and a leftover 7
  // that stays last.
  sort_rows_in_place(rows, 3);
  EXPECT_EQ(rows, (std::vector<float>{1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 5.0f, 7.0f}));
}

TEST(ObjectiveQuantile, ParallelMatchesSerial) {
  const QuantileObjective obj({0.2, 0.8});
  // Enough rows to be split, as row_chunks does from 16384 on. The scale sums over rows, so its
  // rounding must not depend on the worker count.
  const std::size_t n = 20000;
  std::vector<float> margins(2 * n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    labels[i] = static_cast<float>(i % 17);
    margins[2 * i] = static_cast<float>(i % 13);
    margins[2 * i + 1] = static_cast<float>(i % 11) + 3.0f;
  }
  ::tarnvelde::testing::expect_same_at_1_and_8([&] {
    std::vector<GradientPair> out(2 * n);
    obj.gradient(margins, labels, std::nullopt, out);
    return out;
  });
}

TEST(ObjectiveExpectile, ChainAndInverse) {
  const ExpectileObjective obj({0.1, 0.5, 0.9});
  std::vector<float> m{2.0f, 0.0f, 0.0f};
  obj.base_score_to_margin(m);
  // Inverse softplus of a gap g is ln(1 - exp(-g)) + g, about -13.8 for 1e-6; expm1 keeps the
  // digits that 1 - exp would lose in float. The gaps 0 - 2 and 0 - 0 are not positive, and both
  // margins take this value.
  const float step = std::log(-std::expm1(-1e-6f)) + 1e-6f;
  EXPECT_EQ(m, (std::vector<float>{2.0f, step, step}));
  std::vector<float> out = m;
  obj.transform(out);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_GE(out[1], 2.0f);
  // Outputs never decrease, whatever the margins.
  std::vector<float> rows{5.0f, -30.0f, -1.0f, 0.0f, 40.0f, -80.0f};
  softplus_chain_in_place(rows, 3);
  EXPECT_LE(rows[0], rows[1]);
  EXPECT_LE(rows[1], rows[2]);
  // Softplus is positive in theory, but softplus(-80) vanishes when added to 40, so neighbours may
  // be equal. Only the step from 0 by softplus(40) is surely visible.
  EXPECT_LT(rows[3], rows[4]);
  EXPECT_LE(rows[4], rows[5]);
  // The inverse reproduces a chain of well-separated outputs.
  std::vector<float> q{1.0f, 2.0f, 4.0f};
  // The gaps 1 and 2 become margins ln(e - 1), about 0.54, and ln(e^2 - 1), about 1.85; the
  // forward chain adds them back up.
  inverse_softplus_chain(q);
  softplus_chain_in_place(q, 3);
  EXPECT_NEAR(q[1], 2.0f, 1e-5f);
  EXPECT_NEAR(q[2], 4.0f, 1e-5f);
  EXPECT_EQ(obj.default_metric().id(), metric::MetricId::Expectile);
}

TEST(ObjectiveExpectile, GradientMatchesFiniteDifference) {
  // Loss of one row: sum over m of 0.5 * o_m * (q_m - y)^2 with the chain q(x).
  const std::vector<double> alphas{0.2, 0.5, 0.7};
  const ExpectileObjective obj(alphas);
  const std::vector<float> x{0.5f, -0.25f, 1.0f};
  const float y = 1.2f;
  // Takes its margins by value because the chain overwrites them. For x the outputs are about 0.5,
  // 1.08 and 2.39, so with y = 1.2 both side weights are used. Raising one margin lifts its own
  // output and the later ones, which the gradient must sum over.
  auto loss = [&](std::vector<float> m) {
    softplus_chain_in_place(m, 3);
    double total = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double d = static_cast<double>(m[k]) - y;
      const double o = d >= 0 ? 1.0 - static_cast<float>(alphas[k]) : static_cast<float>(alphas[k]);
      total += 0.5 * o * d * d;
    }
    return total;
  };
  std::vector<GradientPair> out(3);
  const std::vector<float> labels{y};
  obj.gradient(x, labels, std::nullopt, out);
  // A power of two, so x + h and x - h are exact in float and the divisor 2h matches the real
  // distance. It is also too small to push an output across the label, where the weight jumps.
  const float h = 1.0f / 512.0f;
  for (std::size_t j = 0; j < 3; ++j) {
    std::vector<float> up = x, down = x;
    up[j] += h;
    down[j] -= h;
    EXPECT_NEAR(out[j].grad, (loss(up) - loss(down)) / (2.0 * h), 2e-3) << j;
  }
}

TEST(ObjectiveExpectile, InterceptIsOrdered) {
  const ExpectileObjective obj({0.1, 0.5, 0.9});
  const std::vector<float> labels{0.0f, 1.0f, 2.0f, 10.0f};
  std::vector<float> m = obj.initial_margins(view_of(labels));
  ASSERT_EQ(m.size(), 3u);
  // Margins after the first encode gaps, so order can be judged only on the transformed outputs.
  obj.transform(m);
  EXPECT_LT(m[0], m[1]);
  EXPECT_LT(m[1], m[2]);
  EXPECT_NEAR(m[1], 3.25f, 1e-4f);  // the 0.5-expectile is the mean
}

}  // namespace
}  // namespace tarnvelde::objective
