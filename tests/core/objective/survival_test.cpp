/*
 * Checks the Cox and AFT survival objectives against closed-form values. For Cox, a label's size
 * is the time and its sign tells event from censored; the rows are ordered by
 * argsort_survival_times, and risk-set sums over that order give the gradients. For AFT, a pair of
 * bounds per row selects the uncensored or a censored formula under one of three distributions.
 * The helpers cox and aft_one turn plain values into the spans the gradient functions take, and
 * larger inputs are run with 1 and 8 workers to show that the result stays the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "objective/survival/aft.hpp"
#include "objective/survival/cox.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::objective {
namespace {

using ::tarnvelde::testing::kInf;

// Runs cox_gradients on whole vectors and returns the pairs in input order, not in time order. A
// null weights pointer becomes nullopt, and the span views the caller's vector, which must outlive
// the call.
std::vector<GradientPair> cox(const std::vector<float>& margins, const std::vector<float>& labels,
                              const std::vector<float>* weights = nullptr) {
  std::vector<GradientPair> out(labels.size());
  std::optional<std::span<const float>> w;
  if (weights) w = std::span<const float>(*weights);
  cox_gradients(margins, labels, w, out);
  return out;
}

TEST(ObjectiveSurvival, ArgsortSurvivalTimes) {
  const std::vector<float> y{2.0f, -1.0f, 1.0f, std::nanf(""), kInf, -2.0f, 0.0f};
  // The key is the absolute value and ties keep input order: 0 (row 6), then |-1| and 1 (rows 1,
  // 2), then 2 and |-2| (rows 0, 5). Infinity comes after the finite times and NaN last.
  EXPECT_EQ(argsort_survival_times(y), (std::vector<std::size_t>{6, 1, 2, 0, 5, 4, 3}));
}

TEST(ObjectiveSurvival, LargeSurvivalArgsortIsStable) {
  std::vector<float> y(50000);
  for (std::size_t i = 0; i < y.size(); ++i) {
    // 97 distinct times over 50000 rows make ties of about 515 rows with mixed signs, so an
    // unstable sort or one that looks at the sign would show up below.
    const float t = static_cast<float>((i * 31) % 97);
    y[i] = (i % 2) ? t : -t;
  }
  const auto got = testing::expect_same_at_1_and_8([&] { return argsort_survival_times(y); });
  for (std::size_t p = 1; p < got.size(); ++p) {
    const float a = std::fabs(y[got[p - 1]]), b = std::fabs(y[got[p]]);
    // Strictly increasing (time, index) pairs leave just one valid order and rule out a repeated
    // row.
    ASSERT_TRUE(a < b || (a == b && got[p - 1] < got[p])) << p;
  }
}

TEST(ObjectiveSurvival, CoxWorkedExamples) {
  struct Row {
    double grad, hess;
  };
  struct Case {
    std::vector<float> margins, labels;
    std::vector<Row> want;
  };
  // Running sums over events of 1/S and 1/S^2, where S adds exp(margin) over the rows still at
  // risk. For three equal margins S is 3, 2, 1, so r is 1/3, 5/6, 11/6 and s is 1/9, 13/36, 49/36.
  // A row's gradient is exp(margin) * r, less 1 for an event; its hessian is exp(margin) * r -
  // exp(margin)^2 * s. The last row thus gets 5/6 and 17/36.
  const double r1 = 1.0 / 3, r2 = r1 + 0.5, r3 = r2 + 1.0;
  const double s1 = 1.0 / 9, s2 = s1 + 0.25, s3 = s2 + 1.0;
  // exp(40) relative to the others; S of the first risk set.
  const double e40 = std::exp(40.0), S40 = e40 + 2.0;
  // Just the differences between margins count: divided by exp(800), the margins (800, 790, 790)
  // become 1, a and a, with the sum Sa.
  const double a = std::exp(-10.0), Sa = 1.0 + 2.0 * a;
  const std::vector<Case> cases{
      {{0, 0, 0}, {1, 2, 3}, {{r1 - 1, r1 - s1}, {r2 - 1, r2 - s2}, {r3 - 1, r3 - s3}}},
      // Same time, the first censored: one risk set of 2, only the event adds.
      {{0, 0}, {-2, 2}, {{0, 0}, {-0.5, 0.25}}},
      // The row with time 1 comes first; a label of 0 is censored.
      {{0, 0}, {2, 1}, {{0.5, 0.25}, {-0.5, 0.25}}},
      {{0, 0}, {0, 1}, {{0, 0}, {0.0, 0.0}}},
      // Wide margins: the first risk set dwarfs the later ones, which must
      // still be 2 and 1 exactly.
      {{40, 0, 0},
       {1, 2, 3},
       {{e40 / S40 - 1, e40 / S40 - e40 * e40 / (S40 * S40)},
        {1 / S40 + 0.5 - 1, 1 / S40 + 0.5 - (1 / (S40 * S40) + 0.25)},
        {1 / S40 + 1.5 - 1, 1 / S40 + 1.5 - (1 / (S40 * S40) + 1.25)}}},
      // Margins whose exponentials overflow f32 and f64.
      {{800, 790, 790},
       {1, 2, 3},
       {{1 / Sa - 1, 1 / Sa - 1 / (Sa * Sa)},
        {a / Sa + 0.5 - 1, a / Sa + 0.5 - (a * a / (Sa * Sa) + 0.25)},
        {a / Sa + 1.5 - 1, a / Sa + 1.5 - (a * a / (Sa * Sa) + 1.25)}}},
  };
  for (const auto& c : cases) {
    const auto g = cox(c.margins, c.labels);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(g[i].grad, c.want[i].grad, 1e-6) << "row " << i << " margin0 " << c.margins[0];
      EXPECT_NEAR(g[i].hess, c.want[i].hess, 1e-6) << "row " << i << " margin0 " << c.margins[0];
    }
  }
  // Weights scale each row.
  const std::vector<float> w{2, 3, 4};
  const auto g = cox({0, 0, 0}, {1, 2, 3}, &w);
  // The weight scales the finished pair and does not enter the risk-set sums: r2 and s3 are the
  // unweighted values, giving 3 * (5/6 - 1) = -0.5 and 4 * 17/36 = 17/9.
  EXPECT_NEAR(g[1].grad, 3 * (r2 - 1), 1e-6);
  EXPECT_NEAR(g[2].hess, 4 * (r3 - s3), 1e-6);
}

TEST(ObjectiveSurvival, CoxWideMarginsStayFinite) {
  // Many late rows behind one dominant row: every later risk set is positive
  // and every gradient finite with the expected sign.
  std::vector<float> margins{30.0f};
  std::vector<float> labels{1.0f};
  for (int i = 0; i < 50; ++i) {
    margins.push_back(static_cast<float>(i % 5) * 0.1f - 3.0f);
    labels.push_back(static_cast<float>(i + 2));
  }
  const auto g = cox(margins, labels);
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_TRUE(std::isfinite(g[i].grad) && std::isfinite(g[i].hess)) << i;
    // A row subtracts 1 for its own event and otherwise adds non-negative shares, so -1 is the
    // lower limit. The 1e-6 leaves room for rounding.
    EXPECT_GE(g[i].grad, -1.0f - 1e-6f) << i;
    EXPECT_GE(g[i].hess, -1e-6f) << i;
  }
  EXPECT_GT(g.back().grad, 0.0f);  // the last event has the largest r
}

TEST(ObjectiveSurvival, CoxInterface) {
  const auto obj = make_cox(ObjectiveSpec::plain(ObjectiveId::SurvivalCox));
  EXPECT_EQ(obj->name(), "survival:cox");
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::plain(metric::MetricId::CoxNloglik));
  EXPECT_TRUE(obj->needs_labels());
  std::vector<float> v{0.0f, 1.0f};
  obj->eval_transform(v);
  EXPECT_FLOAT_EQ(v[1], std::exp(1.0f));
  // The output is exp(margin), which is positive for finite margins, so a base score of 0 is
  // refused while 0.5 is accepted.
  EXPECT_EQ(testing::error_text(obj->check_base_score(0.0)),
            "invalid parameter `base_score`: is outside the objective's valid output domain");
  EXPECT_TRUE(obj->check_base_score(0.5).has_value());
  // Intercept: the Newton step -G / H of the gradients at margins 0.
  const std::vector<float> labels{1, -2, 3};
  data::InfoView view;
  view.labels = std::span<const float>(labels);
  view.n_rows = 3;
  const auto g = cox({0, 0, 0}, labels);
  const double G = double(g[0].grad) + g[1].grad + g[2].grad;
  const double H = double(g[0].hess) + g[1].hess + g[2].hess;
  const auto init = obj->initial_margins(view);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NEAR(init[0], -G / H, 1e-6);
  // Three labels for four rows: the mismatch is reported as a NaN intercept.
  view.n_rows = 4;
  EXPECT_TRUE(std::isnan(obj->initial_margins(view)[0]));
}

// Despite its name, aft_erfc returns the standard normal distribution function: 0.5 at 0 and about
// 0.975 at 1.96. At -40 the true value lies below the smallest double, so exactly 0 is expected.
TEST(ObjectiveSurvival, AftErfcValues) {
  EXPECT_EQ(aft_erfc(0.0), 0.5);
  EXPECT_EQ(aft_erfc(-40.0), 0.0);
  EXPECT_NEAR(aft_erfc(1.96), 0.9750021048517795, 1e-15);
  EXPECT_NEAR(aft_erfc(-1.0), 0.15865525393145707, 1e-15);
  EXPECT_EQ(aft_erfc(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(aft_erfc(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isnan(aft_erfc(std::nan(""))));
}

// Computes the pair of a single row. lo and hi are survival times, not logarithms; equal bounds
// mean an uncensored row and hi = infinity a right-censored one.
GradientPair aft_one(float sigma, AftDistribution d, float lo, float hi, float margin, float weight = 1.0f) {
  std::vector<GradientPair> out(1);
  const std::vector<float> m{margin}, l{lo}, u{hi}, w{weight};
  aft_gradients(static_cast<double>(sigma), d, m, l, u, std::span<const float>(w), out);
  return out[0];
}

TEST(ObjectiveSurvival, AftWorkedExamples) {
  const float e10 = static_cast<float>(std::exp(10.0));
  const float e20 = static_cast<float>(std::exp(20.0));
  const float e50 = static_cast<float>(std::exp(50.0));
  struct Case {
    AftDistribution d;
    float sigma, lo, hi, margin;
    // tol applies to the hessian alone. A negative value skips that comparison, leaving the range
    // check.
    double grad, hess, tol;
  };
  const auto N = AftDistribution::Normal;
  const auto L = AftDistribution::Logistic;
  const auto E = AftDistribution::Extreme;
  // With z = (ln y - margin) / sigma, y = e^10 and sigma 2 give a gradient of -10 / 4 = -2.5 and a
  // hessian of 1/4. For y = e^20 the raw gradient -20 is cut to -15.
  const std::vector<Case> cases{
      // Uncensored normal: gradient -(ln y - p) / sigma^2, hessian 1 / sigma^2.
      {N, 1.0f, e10, e10, 0.0f, -10.0, 1.0, 1e-4},
      {N, 2.0f, e10, e10, 0.0f, -2.5, 0.25, 1e-4},
      {N, 1.0f, e20, e20, 0.0f, -15.0, 1.0, 1e-4},  // clamped
      {N, 1.0f, e50, e50, 0.0f, -15.0, 1.0, 0.0},   // density underflows: the limit
      // (0, +inf): left-censored with F_u = 1: gradient 0, hessian the floor.
      {N, 1.0f, 0.0f, kInf, 0.0f, 0.0, 1e-16, 1e-20},
      {L, 1.0f, 0.0f, kInf, 0.0f, 0.0, 1e-16, 1e-20},
      // Right-censored at the median of the margin: -f(0) / (1 - F(0)).
      {N, 1.0f, 1.0f, kInf, 0.0f, -0.3989422804014327 / 0.5, 0.0, -1},
      {L, 1.0f, 1.0f, kInf, 0.0f, -0.25 / 0.5, 0.0, -1},
      // Uncensored logistic at z = 0: f' = 0, so gradient 0; hessian 0.5.
      {L, 1.0f, 1.0f, 1.0f, 0.0f, 0.0, 0.5, 1e-12},
      // Uncensored extreme at z = 0 (w = 1): f' = 0, hessian -(f''f)/f^2 = 1.
      {E, 1.0f, 1.0f, 1.0f, 0.0f, 0.0, 1.0, 1e-12},
  };
  for (const auto& c : cases) {
    const GradientPair g = aft_one(c.sigma, c.d, c.lo, c.hi, c.margin);
    EXPECT_NEAR(g.grad, c.grad, 1e-5) << "lo " << c.lo << " hi " << c.hi;
    if (c.tol >= 0) {
      EXPECT_NEAR(g.hess, c.hess, c.tol) << "lo " << c.lo << " hi " << c.hi;
    }
    // With weight 1 the hessian stays within [1e-16, 15], whatever the distribution or censoring.
    EXPECT_GE(g.hess, 1e-16f);
    EXPECT_LE(g.hess, 15.0f);
  }
  // The weight multiplies the pair.
  const GradientPair w = aft_one(1.0f, N, e10, e10, 0.0f, 3.0f);
  EXPECT_NEAR(w.grad, -30.0, 3e-4);
  EXPECT_NEAR(w.hess, 3.0, 3e-4);
}

TEST(ObjectiveSurvival, AftGradientIndependentOfWorkerCount) {
  const std::size_t n = 20000;
  std::vector<float> margins(n), lo(n), hi(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    margins[i] = static_cast<float>(i % 13) * 0.3f - 2.0f;
    lo[i] = static_cast<float>(i % 7);
    // Mixes the row kinds: row 3 has equal bounds [3, 3], row 1 the interval [1, 2], row 5 is open
    // to the right, and row 21 has both bounds 0, where the logarithm is minus infinity.
    hi[i] = (i % 5 == 0) ? kInf : lo[i] + static_cast<float>(i % 3);
    w[i] = 1.0f + static_cast<float>(i % 2);
  }
  for (auto d : {AftDistribution::Normal, AftDistribution::Logistic, AftDistribution::Extreme}) {
    const auto out = testing::expect_same_at_1_and_8([&] {
      std::vector<GradientPair> o(n);
      aft_gradients(1.5, d, margins, lo, hi, std::span<const float>(w), o);
      return o;
    });
    for (const auto& p : out) {
      ASSERT_TRUE(std::isfinite(p.grad) && std::isfinite(p.hess));
      // The gradient limit of 15 times the largest weight, 2.
      ASSERT_LE(std::fabs(p.grad), 30.0f);
    }
  }
}

TEST(ObjectiveSurvival, AftLabelBoundChecks) {
  struct Case {
    std::vector<float> lo, hi;
    std::string want;
  };
  // The sign check comes before the order check: [1, -2] breaks both rules and is reported as
  // negative. NaN fails the sign check too, and the message names the offending row.
  const std::vector<Case> cases{
      {{2, 2, 0, 0}, {2, kInf, 3, kInf}, "<ok>"},
      {{1, -1}, {2, 3}, "invalid label_bounds: row 1 has bounds [-1, 3]; survival times must be at least 0"},
      {{-kInf}, {3}, "invalid label_bounds: row 0 has bounds [-inf, 3]; survival times must be at least 0"},
      {{1}, {-2}, "invalid label_bounds: row 0 has bounds [1, -2]; survival times must be at least 0"},
      {{1}, {-kInf}, "invalid label_bounds: row 0 has bounds [1, -inf]; survival times must be at least 0"},
      {{std::nanf("")}, {1}, "invalid label_bounds: row 0 has bounds [NaN, 1]; survival times must be at least 0"},
      {{0, 4}, {1, 3}, "invalid label_bounds: row 1 has lower bound 4 above upper bound 3"},
  };
  const auto obj = make_aft(ObjectiveSpec::aft(1.0, AftDistribution::Normal));
  for (const auto& c : cases) {
    data::InfoView v;
    v.n_rows = c.lo.size();
    v.label_bounds = data::LabelBoundsInfo{c.lo, c.hi};
    EXPECT_EQ(testing::error_text(obj->check_labels(v)), c.want);
  }
  data::InfoView none;
  none.n_rows = 1;
  EXPECT_EQ(testing::error_text(obj->check_labels(none)),
            "invalid label_bounds: missing; survival:aft needs `label_lower_bound` and `label_upper_bound` "
            "(DMatrix::with_label_bounds)");
}

TEST(ObjectiveSurvival, AftInterface) {
  const auto obj = make_aft(ObjectiveSpec::aft(2.0, AftDistribution::Logistic));
  const auto& aft = dynamic_cast<const AftObjective&>(*obj);
  EXPECT_EQ(aft.scale(), 2.0f);
  EXPECT_EQ(aft.distribution(), AftDistribution::Logistic);
  EXPECT_EQ(obj->name(), "survival:aft");
  EXPECT_FALSE(obj->needs_labels());
  // The metric takes over the distribution but has scale 1.0, although the objective's scale is
  // 2.0.
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::aft(1.0, AftDistribution::Logistic));
  data::InfoView empty;
  // Compared by bit pattern, so the intercept has to match exactly; it is available even for a
  // view with no rows.
  EXPECT_EQ(obj->initial_margins(empty), std::vector<float>{std::bit_cast<float>(0xBF317218u)});
  std::vector<float> v{1.0f};
  // Unlike Cox, evaluation keeps the margin as it is, and just transform applies exp.
  obj->eval_transform(v);
  EXPECT_EQ(v[0], 1.0f);
  obj->transform(v);
  EXPECT_FLOAT_EQ(v[0], std::exp(1.0f));
  // gradient_info without bounds reads the labels as both bounds.
  const std::vector<float> labels{2.0f, 5.0f};
  const std::vector<float> margins{0.1f, 0.2f};
  data::InfoView view;
  view.labels = std::span<const float>(labels);
  view.n_rows = 2;
  std::vector<GradientPair> a(2), b(2);
  obj->gradient_info(margins, view, a);
  obj->gradient(margins, labels, std::nullopt, b);
  EXPECT_EQ(testing::bytes_of(a), testing::bytes_of(b));
}

}  // namespace
}  // namespace tarnvelde::objective
