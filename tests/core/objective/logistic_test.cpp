/*
 * Pins the numeric edges of the logistic and hinge objectives: clamping, hessian floors, label and
 * base score domains, and the starting margin. Expected values are worked out by hand on a few
 * rows and mostly compared with exact float equality, so a change in rounding or in the order of
 * multiplications can fail a test. The logistic gradient is also checked against the slope and
 * curvature of its own loss, and against itself under parallel execution. Each test builds its own
 * objectives and shares no state with the others.
 */
#include "objective/logistic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "objective/choice.hpp"
#include "pool/sized.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"
#include "objective/finite_difference.hpp"

namespace tarnvelde::objective {
namespace {

using ::tarnvelde::testing::view_of;

// Expected messages come from the same Error factories, so the tests pin the field and the reason
// while the surrounding wording may change in one place.
std::string domain_text() { return Error::invalid_data("labels", "outside the objective's valid domain").to_string(); }
std::string base_score_text() {
  return Error::invalid_parameter("base_score", "is outside the objective's valid output domain").to_string();
}

// Gradient and hessian against the loss's central differences.
void expect_matches_loss(const Objective& obj, const std::vector<float>& margins, const std::vector<float>& labels,
                         bool check_hessian = true) {
  // Margins and labels are paired by index and the loop runs over margins, so labels must be at
  // least as long.
  std::vector<testing::FiniteDifferenceCase> cases;
  for (std::size_t i = 0; i < margins.size(); ++i) cases.push_back({margins[i], labels[i]});
  testing::FiniteDifferenceOptions options;
  options.check_hessian = check_hessian;
  testing::expect_gradient_matches_loss(obj, cases, options);
}

TEST(ObjectiveLogistic, ConstantsAndHelpers) {
  std::vector<float> v{0.0f, -100.0f, 100.0f, std::nanf("")};
  // The input is held at -88.7 from below, so -100 gives the same tiny positive value as -88.7
  // instead of going on towards 0. At 100 the exponential vanishes beside 1 and the result is
  // exactly 1.
  sigmoid_in_place(v);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_EQ(v[1], 1.0f / (1.0f + std::exp(88.7f)));
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[3], v[1]);  // NaN takes the value for -88.7
  EXPECT_EQ(std::bit_cast<std::uint32_t>(88.7f), 0x42B16666u);

  std::vector<float> p{1.0f, 0.0f, 0.5f, std::nanf("")};
  // Inputs 1 and 0 are pulled off the ends, so their logits stay finite. The two results are not
  // mirror images: exp(-13.81551) is 1e-6, but exp(-13.74516) is about 1.07e-6, because floats
  // near 1 are too coarse to hold 1 - 1e-6 exactly.
  logit_in_place(p);
  EXPECT_NEAR(p[0], 13.74516f, 1e-5f);
  EXPECT_NEAR(p[1], -13.815510f, 1e-5f);
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_TRUE(std::isnan(p[3]));

  std::vector<float> s{1.0f, 0.0f, -2.0f, std::nanf("")};
  // The step is strict: 0 itself maps to 0, and NaN, which fails a comparison with 0, does too.
  step_in_place(s);
  EXPECT_EQ(s, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(ObjectiveLogistic, NamesKindsAndMetrics) {
  struct Case {
    ObjectiveId id;
    std::string_view name;
    metric::MetricId metric;
  };
  for (const Case& c : {Case{ObjectiveId::BinaryLogistic, "binary:logistic", metric::MetricId::Logloss},
                        Case{ObjectiveId::RegLogistic, "reg:logistic", metric::MetricId::Rmse},
                        Case{ObjectiveId::BinaryLogitraw, "binary:logitraw", metric::MetricId::Logloss}}) {
    // The regression kind shares the logistic maker but is scored by Rmse, so the default metric
    // depends on the id.
    auto obj = make_logistic(ObjectiveSpec::with_scale_pos_weight(c.id, 1.0));
    EXPECT_EQ(obj->name(), c.name);
    EXPECT_EQ(obj->default_metric().id(), c.metric);
  }
  auto hinge = make_hinge(ObjectiveSpec::plain(ObjectiveId::BinaryHinge));
  EXPECT_EQ(hinge->name(), "binary:hinge");
  EXPECT_EQ(hinge->default_metric().id(), metric::MetricId::Error);
}

TEST(ObjectiveLogistic, Intercepts) {
  const LogisticObjective logistic(1.0f, LogisticKind::BinaryLogistic);
  const LogisticObjective raw(1.0f, LogisticKind::BinaryLogitraw);
  const std::vector<float> ones(5, 1.0f), zeros(5, 0.0f);
  // Without class scaling the intercept is the logit of the mean label, so single-class data ends
  // at the same clipped values as logit_in_place.
  EXPECT_NEAR(logistic.initial_margins(view_of(ones))[0], 13.74516f, 1e-5f);
  EXPECT_NEAR(logistic.initial_margins(view_of(zeros))[0], -13.815510f, 1e-5f);
  // Weights summing to zero: mean 0.
  const std::vector<float> labels{1.0f, 0.0f}, w{1.0f, -1.0f};
  EXPECT_NEAR(logistic.initial_margins(view_of(labels, &w))[0], -13.815510f, 1e-5f);
  // For the same rows the raw kind starts at 0 itself, with no clipped logit.
  EXPECT_EQ(raw.initial_margins(view_of(labels, &w))[0], 0.0f);

  // With scale_pos_weight the Newton step from 0: labels 1, 0, 0 and spw 2
  // give G = -0.5*2 + 0.5 + 0.5 = 0, so the step is 0 (probability 0.5).
  const LogisticObjective weighted(2.0f, LogisticKind::BinaryLogistic);
  const std::vector<float> three{1.0f, 0.0f, 0.0f};
  EXPECT_NEAR(weighted.initial_margins(view_of(three))[0], 0.0f, 1e-6f);
  const LogisticObjective weighted_raw(3.0f, LogisticKind::BinaryLogitraw);
  // G = -1.5 + 1 = -0.5, H = 0.25 * 3 + 0.5 = 1.25: step 0.4.
  EXPECT_NEAR(weighted_raw.initial_margins(view_of(three))[0], 0.4f, 1e-6f);
  // Inconsistent metadata: NaN.
  InfoView bad = view_of(three);
  // The view now claims four rows but holds three labels.
  bad.n_rows = 4;
  EXPECT_TRUE(std::isnan(weighted.initial_margins(bad)[0]));
}

TEST(ObjectiveLogistic, BaseScoreAndLabels) {
  const LogisticObjective logistic(1.0f, LogisticKind::BinaryLogistic);
  const LogisticObjective raw(1.0f, LogisticKind::BinaryLogitraw);
  // The valid range is open: 0 and 1 would need infinite margins, so the ends are refused along
  // with 5 and NaN.
  for (double b : {0.0, 1.0, 5.0, std::nan("")}) {
    auto r = logistic.check_base_score(b);
    // A fatal assertion is needed here, since the next line reads the error and must not run on a
    // success.
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().to_string(), base_score_text());
  }
  EXPECT_TRUE(logistic.check_base_score(0.25).has_value());
  // For the raw kind a base score is already a margin, so 5 is accepted and passes through
  // unchanged, as do predictions.
  EXPECT_TRUE(raw.check_base_score(5.0).has_value());
  std::vector<float> m{5.0f};
  raw.base_score_to_margin(m);
  EXPECT_EQ(m[0], 5.0f);
  std::vector<float> out{2.5f};
  raw.transform(out);
  EXPECT_EQ(out[0], 2.5f);

  // The bad label stands second, so a check that looked at the first row alone would fail here.
  // Fractions inside the range, such as 0.3 below, are valid labels.
  for (float bad : {-0.1f, 1.5f, std::nanf("")}) {
    const std::vector<float> labels{0.0f, bad};
    auto r = logistic.check_labels(view_of(labels));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), domain_text());
  }
  const std::vector<float> good{0.0f, 1.0f, 0.3f};
  EXPECT_TRUE(logistic.check_labels(view_of(good)).has_value());
}

TEST(ObjectiveLogistic, GradientRowsAndWeights) {
  const LogisticObjective obj(3.0f, LogisticKind::BinaryLogistic);
  const std::vector<float> margins{0.0f, 0.0f, -100.0f, 100.0f};
  const std::vector<float> labels{1.0f, 0.999f, 0.0f, 1.0f};
  const std::vector<float> w{2.0f, 2.0f, 1.0f, 1.0f};
  std::vector<GradientPair> out(4);
  obj.gradient(margins, labels, std::span<const float>(w), out);
  // At margin 0 the probability is 0.5, so the gradient is (0.5 - 1) times row weight 2 times
  // class scale 3, which is -3, and the hessian is 0.25 * 6 = 1.5.
  EXPECT_EQ(out[0].grad, -0.5f * 6.0f);  // only a label of exactly 1 is scaled
  EXPECT_EQ(out[0].hess, 0.25f * 6.0f);
  EXPECT_EQ(out[1].grad, (0.5f - 0.999f) * 2.0f);
  EXPECT_EQ(out[1].hess, 0.25f * 2.0f);
  // Here p(1 - p) is about 3e-39, so the floor of 1e-16 takes over.
  EXPECT_EQ(out[2].hess, 1e-16f);
  EXPECT_EQ(out[3].grad, 0.0f);
  // The floor is applied before scaling: the row has weight 1 and label 1, so 1e-16 is still
  // multiplied by 3.
  EXPECT_EQ(out[3].hess, 1e-16f * 3.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(1e-16f), 0x24E69595u);
}

TEST(ObjectiveLogistic, MatchesFiniteDifferenceOfLoss) {
  const LogisticObjective obj(1.0f, LogisticKind::BinaryLogistic);
  expect_matches_loss(obj, {-3.0f, -0.5f, 0.0f, 0.75f, 4.0f}, {0.0f, 1.0f, 0.3f, 0.0f, 1.0f}, true);
  const LogisticObjective spw(2.5f, LogisticKind::BinaryLogistic);
  // Both labels are exactly 1, so the scale 2.5 applies. The loss has to carry it as well, or
  // slope and gradient would differ by that factor.
  expect_matches_loss(spw, {-1.0f, 2.0f}, {1.0f, 1.0f}, true);
}

TEST(ObjectiveLogistic, ParallelMatchesSerial) {
  const LogisticObjective obj(2.0f, LogisticKind::BinaryLogistic);
  const std::size_t n = 20000;
  std::vector<float> margins(n), labels(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Margins run from -100 to 100 in steps of 0.5, reaching both saturated ends. The cast to int
    // comes before the subtraction because an unsigned remainder below 200 would wrap. The periods
    // 401, 3 and 7 share no factor, so each combination turns up within 8421 rows.
    margins[i] = static_cast<float>(static_cast<int>(i % 401) - 200) * 0.5f;
    labels[i] = (i % 3 == 0) ? 1.0f : 0.0f;
    w[i] = 0.5f + static_cast<float>(i % 7);
  }
  ::tarnvelde::testing::expect_same_at_1_and_8([&] {
    // The buffer is created inside the lambda, so no run can see results left by another.
    std::vector<GradientPair> out(n);
    obj.gradient(margins, labels, std::span<const float>(w), out);
    return out;
  });
}

TEST(ObjectiveHinge, Gradients) {
  const HingeObjective obj;
  const std::vector<float> margins{1.0f, 0.5f, 0.0f, -2.0f};
  const std::vector<float> labels{1.0f, 1.0f, 0.5f, 0.0f};
  const std::vector<float> w{5.0f, 2.0f, 3.0f, 4.0f};
  std::vector<GradientPair> out(4);
  obj.gradient(margins, labels, std::span<const float>(w), out);
  // The label becomes y' = 2 * label - 1. Margin 1 with y' = 1 gives a product of exactly 1, which
  // already counts as flat: gradient 0 and the smallest normal float as hessian, not multiplied by
  // the weight 5.
  EXPECT_EQ(out[0].grad, 0.0f);
  EXPECT_EQ(out[0].hess, 1.17549435e-38f);
  // The product 0.5 is below 1, so the gradient is -y' times the weight and the hessian is the
  // weight.
  EXPECT_EQ(out[1].grad, -2.0f);
  EXPECT_EQ(out[1].hess, 2.0f);
  EXPECT_EQ(out[2].grad, 0.0f);  // label 0.5: y' = 0, gradient -0
  // Equality treats -0 and 0 as the same, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(out[2].grad));
  EXPECT_EQ(out[2].hess, 3.0f);
  // margin -2, label 0: y' = -1, x y' = 2 >= 1: flat.
  EXPECT_EQ(out[3].grad, 0.0f);
  EXPECT_EQ(out[3].hess, 1.17549435e-38f);
  EXPECT_TRUE(obj.check_labels(view_of(labels)).has_value());
}

TEST(ObjectiveHinge, InterceptIsStep) {
  const HingeObjective obj;
  const std::vector<float> mostly_pos{1.0f, 1.0f, 0.0f};
  const std::vector<float> mostly_neg{1.0f, 0.0f, 0.0f};
  // The start is 0 or 1, not the mean: two positives out of three give 1 where the mean is 0.667,
  // and one out of three gives 0.
  EXPECT_EQ(obj.initial_margins(view_of(mostly_pos))[0], 1.0f);
  EXPECT_EQ(obj.initial_margins(view_of(mostly_neg))[0], 0.0f);
  std::vector<float> v{0.3f, -1.0f};
  obj.transform(v);
  EXPECT_EQ(v, (std::vector<float>{1.0f, 0.0f}));
}

}  // namespace
}  // namespace tarnvelde::objective
