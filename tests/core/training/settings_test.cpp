/*
 * Checks how training parameters and a matrix's row count become the settings of one run.
 * derive_run_settings returns either an error or a pair of optional parts, gradient noise (sglb)
 * and model shrinkage (shrink), and a part stays empty when no parameter asks for it. The last
 * test covers count_positive_labels, which depends on balanced bagging as well as on the labels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "config/params.hpp"
#include "training/context.hpp"
#include "training/sglb.hpp"
#include "training/training_stub.hpp"

namespace tarnvelde::training {
namespace {

using testing::labelled_matrix;
using testing::plain_matrix;

TEST(TrainingSettingsDerive, PosteriorSamplingFromRows) {
  config::TrainingParams p;
  p.posterior_sampling = true;
  p.eta = 0.3;
  const auto s = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_TRUE(s.has_value()) << testing::error_text(s);
  ASSERT_TRUE(s->sglb.has_value());
  // Posterior sampling uses the row count as the temperature, so 4 rows give from_params a 4.0.
  EXPECT_EQ(*s->sglb, SglbSettings::from_params(p, 4.0));
  EXPECT_EQ(s->sglb->noise_scale, std::sqrt(2.0 / (4.0 * 0.3)));
  ASSERT_TRUE(s->shrink.has_value());
  // The rate is 1 / (2 * rows), here 1 / 8 = 0.125.
  EXPECT_EQ(*s->shrink, (ModelShrinkSettings{0.125, 0.3, config::ShrinkMode::Constant}));
}

TEST(TrainingSettingsDerive, PosteriorSamplingIgnoresLangevinAndShrinkParameters) {
  config::TrainingParams p;
  p.posterior_sampling = true;
  // Both parameters conflict with what posterior sampling derives. With 8 rows the temperature is
  // 8 rather than 50, and the rate is 1 / 16 with constant mode rather than 0.5 with decreasing
  // mode.
  p.langevin = config::Langevin{50.0};
  p.model_shrink = config::ModelShrink{0.5, config::ShrinkMode::Decreasing};
  const auto s = derive_run_settings(p, labelled_matrix(8, 2));
  ASSERT_TRUE(s.has_value()) << testing::error_text(s);
  EXPECT_EQ(*s->sglb, SglbSettings::from_params(p, 8.0));
  EXPECT_EQ(*s->shrink, (ModelShrinkSettings{0.0625, p.eta, config::ShrinkMode::Constant}));
}

TEST(TrainingSettingsDerive, ShrinkCoefficientMustStayPositive) {
  config::TrainingParams p;
  p.posterior_sampling = true;
  p.eta = 8.0;  // 8 / (2 * 4) is exactly 1
  const auto equal = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_FALSE(equal.has_value());
  EXPECT_EQ(equal.error().to_string(),
            "invalid parameter `posterior_sampling`: the shrink coefficient 1 - eta / (2 * rows) must stay "
            "positive, got eta 8 for 4 rows");
  p.eta = 9.5;
  EXPECT_FALSE(derive_run_settings(p, labelled_matrix(4, 2)).has_value());
  // 1 - 7.75 / 8 leaves 0.03125, just above zero. The stored rate is still 0.125 because eta is
  // kept beside it, not multiplied in.
  p.eta = 7.75;
  const auto below = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_TRUE(below.has_value()) << testing::error_text(below);
  EXPECT_EQ(below->shrink->rate, 0.125);
}

TEST(TrainingSettingsDerive, LangevinTemperature) {
  config::TrainingParams p;
  p.eta = 0.1;
  p.langevin = config::Langevin{};
  const auto by_default = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_TRUE(by_default.has_value());
  ASSERT_TRUE(by_default->sglb.has_value());
  // A Langevin without a value has temperature 10000, and having no shrink mode leaves shrink
  // empty.
  EXPECT_EQ(by_default->sglb->noise_scale, std::sqrt(2.0 / (10000.0 * 0.1)));
  EXPECT_FALSE(by_default->shrink.has_value());

  p.langevin = config::Langevin{250.0};
  const auto given = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given->sglb, SglbSettings::from_params(p, 250.0));
}

TEST(TrainingSettingsDerive, ShrinkModeAlone) {
  config::TrainingParams p;
  p.model_shrink = config::ModelShrink{0.01, config::ShrinkMode::Decreasing};
  const auto s = derive_run_settings(p, labelled_matrix(4, 2));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->sglb.has_value());
  EXPECT_EQ(*s->shrink, (ModelShrinkSettings{0.01, p.eta, config::ShrinkMode::Decreasing}));

  const auto none = derive_run_settings(config::TrainingParams{}, labelled_matrix(4, 2));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->sglb.has_value());
  EXPECT_FALSE(none->shrink.has_value());
}

TEST(TrainingSettingsPositiveLabels, CountedOnlyWithBalancedBagging) {
  const data::DMatrix m = testing::with_labels(plain_matrix(5, 1), {1.0f, 0.0f, 1.0f, 1.0f, 0.0f});
  config::TrainingParams p;
  EXPECT_EQ(count_positive_labels(p, m), 0u);
  p.balanced_bagging = config::BalancedBagging{0.5, 1.0};
  EXPECT_EQ(count_positive_labels(p, m), 3u);
  // A matrix without labels counts as zero positives, even with balanced bagging on.
  EXPECT_EQ(count_positive_labels(p, plain_matrix(5, 1)), 0u);
}

}  // namespace
}  // namespace tarnvelde::training
