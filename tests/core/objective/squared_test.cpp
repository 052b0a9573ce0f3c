/*
 * Checks the squared-error, squared-log and pseudo-Huber objectives against values worked out by
 * hand: gradient pairs, intercepts, label and base-score checks, default metrics and pointwise
 * losses. Single rows go through one_pair, which calls gradient on vectors of length one; the last
 * test uses it again as the reference for picked rows of a 40000-row parallel run. Squared error
 * and pseudo-Huber, which have a pointwise loss, also have their gradients compared with that
 * loss.
 */
#include "objective/squared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "objective/factory.hpp"
#include "objective/finite_difference.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using testing::FiniteDifferenceCase;

using ::tarnvelde::testing::view_of;

// Wraps one row in vectors of length 1 and returns the pair that gradient writes. With w empty, ws
// stays nullopt, so the objective sees no weights at all rather than a weight of 1.
GradientPair one_pair(const Objective& obj, float x, float y, std::optional<float> w) {
  const std::vector<float> m{x}, l{y};
  std::vector<float> wv;
  std::optional<std::span<const float>> ws;
  if (w) {
    wv.push_back(*w);
    // The span is made after push_back, which may move the storage, and wv is declared outside the
    // if so that the view is still valid during the gradient call.
    ws = std::span<const float>(wv);
  }
  std::vector<GradientPair> out(1);
  obj.gradient(m, l, ws, out);
  return out[0];
}

TEST(ObjectiveSquared, GradientValues) {
  const SquaredErrorObjective se2(2.0f);
  const SquaredLogErrorObjective sle;
  const PseudoHuberObjective ph(1.0);
  struct Case {
    const char* what;
    const Objective* obj;
    float x, y;
    std::optional<float> w;
    float grad, hess;
    // Relative to the expected value, so 0 demands exact equality.
    float tol;
  };
  const float sqrt10 = std::sqrt(10.0f);
  // With a positive weight of 2, label 1 at margin 2 and row weight 3 gives (2 - 1) * 3 * 2 = 6
  // and 3 * 2 = 6, while label 0.5 is not boosted: 1.5 * 3 = 4.5 and 3. Squared log at margin -5
  // is evaluated at -0.999999. Pseudo-Huber with residual 3 has the root sqrt(1 + 9), so about
  // 0.949 and 0.0316.
  const Case cases[] = {
      {"squared, positive label", &se2, 2, 1, 3.0f, 6, 6, 0},
      {"squared, other label", &se2, 2, 0.5f, 3.0f, 4.5f, 3, 0},
      {"squared, unweighted", &se2, 2, 1, std::nullopt, 2, 2, 0},
      {"squared log at zero", &sle, 0, 0, std::nullopt, 0, 1, 0},
      {"squared log clamps the margin", &sle, -5, 0, std::nullopt,
       std::log1p(-0.999999f) / (1.0f - 0.999999f),
       static_cast<float>((1.0 - std::log1p(static_cast<double>(-0.999999f))) /
                          (static_cast<double>(1.0f - 0.999999f) * static_cast<double>(1.0f - 0.999999f))),
       1e-3f},
      {"pseudo-Huber", &ph, 3, 0, std::nullopt, 3.0f / sqrt10, 1.0f / (10.0f * sqrt10), 1e-6f},
      {"pseudo-Huber weighted", &ph, 3, 0, 2.0f, 6.0f / sqrt10, 2.0f / (10.0f * sqrt10), 1e-6f},
  };
  for (const auto& c : cases) {
    const GradientPair p = one_pair(*c.obj, c.x, c.y, c.w);
    EXPECT_NEAR(p.grad, c.grad, c.tol * std::fabs(c.grad)) << c.what;
    EXPECT_NEAR(p.hess, c.hess, c.tol * std::fabs(c.hess)) << c.what;
  }
  // A NaN margin is treated as the bound as well.
  const GradientPair clamped = one_pair(sle, -5, 0, std::nullopt);
  const GradientPair nan = one_pair(sle, std::numeric_limits<float>::quiet_NaN(), 0, std::nullopt);
  EXPECT_EQ(clamped, nan);
}

TEST(ObjectiveSquared, Intercepts) {
  const SquaredErrorObjective se1(1.0f), se2(2.0f);
  // The plain mean is 9 / 3 = 3; weight 0 drops the 6 and leaves 3 / 2 = 1.5; a weight sum of 0
  // gives 0, not NaN. For se2 the label 1 counts twice: (2 * 1 + 3) / (2 + 1) = 5/3.
  const std::vector<float> y{1, 2, 6}, w{1, 1, 0}, zero{0, 0, 0}, y2{1, 3};
  EXPECT_EQ(se1.initial_margins(view_of(y)), (std::vector<float>{3.0f}));
  EXPECT_EQ(se1.initial_margins(view_of(y, &w)), (std::vector<float>{1.5f}));
  EXPECT_EQ(se1.initial_margins(view_of(y, &zero)), (std::vector<float>{0.0f}));
  EXPECT_EQ(se2.initial_margins(view_of(y2)), (std::vector<float>{static_cast<float>(5.0 / 3.0)}));
  // Inconsistent lengths give NaN with scale_pos_weight != 1.
  InfoView bad = view_of(y2);
  bad.n_rows = 3;
  auto r = se2.initial_margins(bad);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::isnan(r[0]));

  // Squared log and pseudo-Huber: one Newton step from 0.
  const SquaredLogErrorObjective sle;
  const std::vector<float> ly{0.5f, 2.0f};
  // At margin 0 a row's gradient is -log1p(y) and its hessian log1p(y) + 1, floored at 1e-6, so g
  // already holds -G. Here 1.504 / 3.504 is about 0.429.
  double g = 0, h = 0;
  for (float v : ly) {
    const float lv = std::log1p(v);
    g += lv;
    h += std::max(static_cast<float>(static_cast<double>(lv + 1.0f)), 1e-6f);
  }
  EXPECT_NEAR(sle.initial_margins(view_of(ly))[0], static_cast<float>(g / h), 1e-6);
  const PseudoHuberObjective ph(1.0);
  const std::vector<float> py{3.0f};
  // -G/H = (3/sqrt 10) / (1 / (10 sqrt 10)) = 30.
  EXPECT_NEAR(ph.initial_margins(view_of(py))[0], 30.0f, 1e-4);
}

TEST(ObjectiveSquared, LabelCheckAndBaseScore) {
  const SquaredLogErrorObjective sle;
  const std::string refused = Error::invalid_data("labels", "outside the objective's valid domain").to_string();
  // log1p is infinite at -1, so that label is refused, while -0.5 and NaN pass. A view without
  // labels passes too.
  const std::vector<float> minus_one{0.0f, -1.0f}, ok{-0.5f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  auto st = sle.check_labels(view_of(minus_one));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), refused);
  EXPECT_TRUE(sle.check_labels(view_of(ok)).has_value());
  EXPECT_TRUE(sle.check_labels(InfoView{}).has_value());

  const SquaredErrorObjective se(1.0f);
  EXPECT_TRUE(se.check_labels(view_of(minus_one)).has_value());
  EXPECT_TRUE(se.check_base_score(-3.0).has_value());
  std::vector<float> base{-3.0f};
  se.base_score_to_margin(base);
  EXPECT_EQ(base, (std::vector<float>{-3.0f}));
  EXPECT_TRUE(se.constant_hessian());
  EXPECT_FALSE(sle.constant_hessian());
}

TEST(ObjectiveSquared, MetricsAndLosses) {
  const SquaredErrorObjective se2(2.0f);
  const SquaredLogErrorObjective sle;
  const PseudoHuberObjective ph(1.5);
  EXPECT_EQ(se2.default_metric(), metric::MetricKind::plain(metric::MetricId::Rmse));
  EXPECT_EQ(sle.default_metric(), metric::MetricKind::plain(metric::MetricId::Rmsle));
  EXPECT_EQ(ph.default_metric(), metric::MetricKind::mphe(1.5));
  EXPECT_FALSE(sle.pointwise_loss().has_value());

  auto sq = se2.pointwise_loss();
  ASSERT_TRUE(sq.has_value());
  // The positive weight scales the loss as well: 2 * (3 - 1)^2 / 2 = 4, but for label 1.5 just
  // 1.5^2 / 2 = 1.125.
  EXPECT_DOUBLE_EQ((*sq)(3.0f, 1.0f), 4.0);
  EXPECT_DOUBLE_EQ((*sq)(3.0f, 1.5f), 1.125);
  auto hub = PseudoHuberObjective(1.0).pointwise_loss();
  ASSERT_TRUE(hub.has_value());
  EXPECT_NEAR((*hub)(3.0f, 0.0f), std::sqrt(10.0) - 1.0, 1e-12);
  // No cancellation for tiny residuals: r^2 / 2 to leading order.
  EXPECT_NEAR((*hub)(1e-4f, 0.0f) / (0.5 * 1e-4 * 1e-4), 1.0, 1e-6);
}

TEST(ObjectiveSquared, GradientsAreLossDerivatives) {
  // Label 1 appears here so that the weighted branch is differentiated too. Squared log takes no
  // part, since its pointwise_loss is empty.
  const FiniteDifferenceCase squared_cases[] = {{2, 1}, {-1.5f, 0.25f}, {0, 1}, {4, -3}};
  const FiniteDifferenceCase huber_cases[] = {{3, 0}, {-0.5f, 0.75f}, {10, 1}, {0.125f, 0}};
  expect_gradient_matches_loss(SquaredErrorObjective(2.0f), squared_cases);
  expect_gradient_matches_loss(SquaredErrorObjective(1.0f), squared_cases);
  expect_gradient_matches_loss(PseudoHuberObjective(1.0), huber_cases);
  expect_gradient_matches_loss(PseudoHuberObjective(2.5), huber_cases);
}

TEST(ObjectiveSquared, SameResultAtAnyWorkerCount) {
  const std::size_t n = 40000;
  std::vector<float> margins(n), labels(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Margins run from -3 to about 4.38, so squared log also meets rows it has to clamp.
    margins[i] = static_cast<float>(i % 97) / 13.0f - 3.0f;
    labels[i] = (i % 5 == 0) ? 1.0f : static_cast<float>(i % 11) / 7.0f;
    weights[i] = static_cast<float>(1 + i % 3);
  }
  const SquaredErrorObjective se(2.0f);
  const SquaredLogErrorObjective sle;
  const PseudoHuberObjective ph(1.25);
  for (const Objective* obj : {static_cast<const Objective*>(&se), static_cast<const Objective*>(&sle),
                               static_cast<const Objective*>(&ph)}) {
    auto parallel = tarnvelde::testing::expect_same_at_1_and_8([&] {
      std::vector<GradientPair> out(n);
      obj->gradient(margins, labels, std::span<const float>(weights), out);
      return out;
    });
    // Spot-check against the one-row formula.
    for (std::size_t i : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, n - 1}) {
      // Compared exactly: a row's pair must not depend on its position or on its neighbours.
      EXPECT_EQ(parallel[i], one_pair(*obj, margins[i], labels[i], weights[i])) << obj->name() << " row " << i;
    }
  }
}

}  // namespace
}  // namespace tarnvelde::objective
