/*
 * Checks the Poisson, gamma and Tweedie objectives, which all model the log of the mean: a margin
 * m stands for the mean e^m. Gradients are compared with hand-worked values and with finite
 * differences of each objective's own pointwise loss, so a loss and its derivatives have to change
 * together. Further tests fix which labels and base scores are accepted and how the starting
 * margin follows from the labels.
 */
#include "objective/poisson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objective/choice.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"
#include "objective/finite_difference.hpp"

namespace tarnvelde::objective::poisson_test {
namespace {

using ::tarnvelde::testing::view_of;

// Gradient and hessian against the loss's central differences.
void expect_matches_loss(const Objective& obj, const std::vector<float>& margins, const std::vector<float>& labels) {
  std::vector<testing::FiniteDifferenceCase> cases;
  // Margin i is paired with label i, so `labels` needs at least as many entries as `margins`.
  for (std::size_t i = 0; i < margins.size(); ++i) cases.push_back({margins[i], labels[i]});
  testing::expect_gradient_matches_loss(obj, cases);
}

TEST(ObjectivePoisson, GradientsWithMaxDeltaStep) {
  auto obj = make_poisson(ObjectiveSpec::plain(ObjectiveId::CountPoisson), 0.7);
  const std::vector<float> margins{0.0f, 0.0f};
  const std::vector<float> labels{3.0f, 0.0f};
  const std::vector<float> w{2.0f, 1.0f};
  std::vector<GradientPair> out(2);
  obj->gradient(margins, labels, std::span<const float>(w), out);
  // At margin 0 the mean is 1. The step 0.7 enters only the hessian, as e^(0 + 0.7) = 2.0138,
  // doubled by the weight to 4.0275; the gradient stays (1 - 3) * 2 = -4.
  EXPECT_EQ(out[0].grad, (1.0f - 3.0f) * 2.0f);
  EXPECT_EQ(out[0].hess, std::exp(0.7f) * 2.0f);
  EXPECT_NEAR(out[1].hess, 2.0137527f, 1e-6f);
  // With max_delta_step 0 the hessian is the plain one: the loss agrees.
  expect_matches_loss(PoissonObjective(0.0f), {-1.0f, 0.0f, 1.5f}, {0.0f, 2.0f, 5.0f});
}

TEST(ObjectivePoisson, LossesMatchFiniteDifferences) {
  expect_matches_loss(GammaObjective(1.0f), {-1.0f, 0.0f, 2.0f}, {0.5f, 1.0f, 4.0f});
  // Both labels are 1 because the weight 2 acts on label 1 but not, for example, on label 3, as
  // the Intercepts test shows.
  expect_matches_loss(GammaObjective(2.0f), {-1.0f, 0.5f}, {1.0f, 1.0f});
  expect_matches_loss(TweedieObjective(1.5), {-1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 3.0f});
  expect_matches_loss(TweedieObjective(1.2), {-0.5f, 0.5f}, {2.0f, 0.3f});
  // Loss 0 where the mean equals a positive label.
  EXPECT_NEAR((*PoissonObjective(0.7f).pointwise_loss())(std::log(2.0f), 2.0f), 0.0, 1e-6);
}

TEST(ObjectivePoisson, TweedieAtPowerOneIsPoisson) {
  const TweedieObjective obj(1.0);
  const std::vector<float> margins{0.5f, -1.0f}, labels{2.0f, 0.0f};
  std::vector<GradientPair> out(2);
  obj.gradient(margins, labels, std::nullopt, out);
  EXPECT_EQ(out[0].grad, std::exp(0.5f) - 2.0f);
  EXPECT_EQ(out[0].hess, std::exp(0.5f));
  auto loss = *obj.pointwise_loss();
  auto poisson = *PoissonObjective(0.7f).pointwise_loss();
  EXPECT_EQ(loss(0.5f, 2.0f), poisson(0.5f, 2.0f));
  // 1.2 has no exact float form, so a trip through float would break this equality, while 1.5
  // would survive it.
  EXPECT_EQ(TweedieObjective(1.2).default_metric().rho(), 1.2);
  EXPECT_EQ(TweedieObjective(1.5).default_metric().rho(), 1.5);
}

TEST(ObjectivePoisson, LabelDomainsAndBaseScores) {
  const std::string domain = Error::invalid_data("labels", "outside the objective's valid domain").to_string();
  const std::string base = Error::invalid_parameter("base_score", "is outside the objective's valid output domain").to_string();
  const PoissonObjective poisson(0.7f);
  const GammaObjective gamma(1.0f);
  const TweedieObjective tweedie(1.5);
  const std::vector<float> with_zero{1.0f, 0.0f}, negative{1.0f, -0.5f};
  EXPECT_TRUE(poisson.check_labels(view_of(with_zero)).has_value());
  EXPECT_TRUE(tweedie.check_labels(view_of(with_zero)).has_value());
  for (const Objective* o : {static_cast<const Objective*>(&poisson), static_cast<const Objective*>(&tweedie)}) {
    auto r = o->check_labels(view_of(negative));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), domain);
  }
  auto rg = gamma.check_labels(view_of(with_zero));
  ASSERT_FALSE(rg.has_value());
  EXPECT_EQ(rg.error().to_string(), domain);
  for (const Objective* o : {static_cast<const Objective*>(&poisson), static_cast<const Objective*>(&gamma),
                             static_cast<const Objective*>(&tweedie)}) {
    // The margin is the log of the base score, and neither log(0) nor log(-1) is finite.
    for (double b : {0.0, -1.0}) {
      auto r = o->check_base_score(b);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), base);
    }
    std::vector<float> m{2.0f};
    o->base_score_to_margin(m);
    EXPECT_EQ(m[0], std::log(2.0f));
  }
  // e^88.8 is just above the largest float, whose log is about 88.72, so the transform has to
  // overflow to infinity and not clamp.
  std::vector<float> t{0.0f, 88.8f};
  poisson.transform(t);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_TRUE(std::isinf(t[1]));
}

TEST(ObjectivePoisson, Intercepts) {
  const PoissonObjective poisson(0.7f);
  const std::vector<float> zeros{0.0f, 0.0f}, l003{0.0f, 0.0f, 3.0f};
  // A mean of 0 gives log(0), and the infinite margin is returned as it is; labels 0, 0, 3 have
  // mean 1 and give log(1) = 0.
  EXPECT_EQ(poisson.initial_margins(view_of(zeros))[0], -INFINITY);
  EXPECT_EQ(poisson.initial_margins(view_of(l003))[0], 0.0f);
  // Gamma with scale_pos_weight 2: labels 1, 3 at margin 0 give
  // G = (1-1)*2 + (1-3) = -2, H = 2 + 3 = 5, step 0.4.
  const GammaObjective gamma(2.0f);
  const std::vector<float> l13{1.0f, 3.0f};
  EXPECT_NEAR(gamma.initial_margins(view_of(l13))[0], 0.4f, 1e-6f);
  // With weight 1 the intercept is the log of the label mean, (1 + 3) / 2 = 2. The weighted case
  // above takes a single step from margin 0 and does not use log(5 / 3) = 0.511, the log of the
  // weighted mean.
  EXPECT_NEAR(GammaObjective(1.0f).initial_margins(view_of(l13))[0], std::log(2.0f), 1e-7f);
  std::vector<GradientPair> out(2);
  gamma.gradient(std::vector<float>{0.5f, 0.5f}, l13, std::nullopt, out);
  GradientPair plain[2];
  GammaObjective(1.0f).gradient(std::vector<float>{0.5f, 0.5f}, l13, std::nullopt, std::span<GradientPair>(plain));
  EXPECT_EQ(out[0].grad, plain[0].grad * 2.0f);
  EXPECT_EQ(out[0].hess, plain[0].hess * 2.0f);
  EXPECT_EQ(out[1], plain[1]);
}

}  // namespace
}  // namespace tarnvelde::objective::poisson_test
