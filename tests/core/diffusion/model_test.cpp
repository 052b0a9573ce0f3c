// DiffusionParams validation and presets, DiffusionModel::check, the
// training set and the residualizer's folds and scale.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/fit_steps.hpp"
#include "diffusion/model.hpp"
#include "diffusion/training_set.hpp"
#include "model/model_fixtures.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

// Pins the refusals and numeric edges of diffusion parameters and models, and the row layout of
// the noised training set. The validation tests start from something valid, change one field and
// compare the status text, with a success turned into "<ok>" so one string comparison covers both
// outcomes. The training-set tests seed their generator and read the finished matrix back by row
// and column, asserting properties of the rows instead of recorded numbers. The last test covers
// two small helpers used in fitting, one for fold sizes and one for a scale.
std::string status_text(const Status& s) { return s ? "<ok>" : s.error().to_string(); }

TEST(DiffusionParams, PresetsValidate) {
  for (const char* name : {"default", "treeffuser", "flow_matching"}) {
    const auto p = DiffusionParams::preset(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(status_text(p->validate()), "<ok>") << name;
    EXPECT_EQ(p->n_steps, std::string(name) == "flow_matching" ? 5u : 50u);
    EXPECT_EQ(p->residualizer.has_value(), std::string(name) != "treeffuser");
    EXPECT_EQ(p->training.max_leaves, 31u);
  }
  EXPECT_EQ(DiffusionParams::preset("default")->residualizer->training.max_depth, 6u);
  // Preset names are matched with case, so a capital letter makes the name unknown.
  EXPECT_FALSE(DiffusionParams::preset("Default"));
}

TEST(DiffusionParams, ValidateRefusals) {
  DiffusionParams p = *DiffusionParams::preset("default");
  // The interval is open at both ends, so 1.0 itself is refused; the message prints it as 1.
  p.early_stopping->eval_fraction = 1.0;
  EXPECT_EQ(status_text(p.validate()), "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1");
  p.early_stopping->eval_fraction = 0x1p-1074;  // a subnormal passes
  EXPECT_EQ(status_text(p.validate()), "<ok>");
  // The params object is reused, so the fraction had to be made valid again first: the status
  // carries one error, and an earlier fault would hide this one.
  p.residualizer->folds = 1;
  EXPECT_EQ(status_text(p.validate()), "invalid parameter `residualizer.folds`: must be at least 2, got 1");
  p.residualizer->folds = 2;
  // Two folds is the lowest accepted count and clears the previous error. The scale weight stays
  // at 1, which leaves the objective as the sole fault in the nested parameters.
  p.residualizer->training.objective =
      objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::RegLogistic, 1.0);
  EXPECT_NE(status_text(p.validate()).find("`residualizer.training`"), std::string::npos);
}

// A model of 3 features and 2 outputs whose regressor has `width` features.
DiffusionModel small_model(Method method, std::uint64_t width) {
  model::BoostedModel regressor = testing::scalar_model(2, 2);
  regressor.n_features = width;
  // The second pair holds the target scales, which must be positive; the trailing 3 and 2 are the
  // feature and output counts that check compares with the regressor.
  return DiffusionModel{std::move(regressor), std::move(method), {0.5, -1.0}, {2.0, 1.0}, std::nullopt, 50, 3, 2};
}

// Builds a variance-exploding score method. The flag decides whether the regressor needs one more
// column, and a sigma_min of 0 gives a method that fails its own validation.
Method score_method(bool noise_level_feature, double sigma_min = 0.01) {
  return ScoreConfig{{SdeKind::VarianceExploding, sigma_min, 20.0}, {}, noise_level_feature, {}};
}

TEST(DiffusionModelCheck, Examples) {
  // The width is 3 features + 2 outputs of noised state + 1 time column, plus 1 more when the
  // noise level is a feature: 7 with the flag, 6 without it or for flow matching.
  EXPECT_EQ(status_text(small_model(score_method(true), 7).check()), "<ok>");
  EXPECT_EQ(status_text(small_model(score_method(false), 6).check()), "<ok>");
  EXPECT_EQ(status_text(small_model(FlowMatchingConfig{}, 6).check()), "<ok>");
  EXPECT_EQ(status_text(small_model(score_method(true), 6).check()),
            "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 7 features "
            "and 2 outputs, got `reg:squarederror` with 6 and 2");
  // The width is right here, so the check gets as far as the method's own error, which comes back
  // wrapped as a model format error.
  EXPECT_EQ(status_text(small_model(score_method(true, 0.0), 7).check()),
            "model format error: invalid parameter `sde`: must be > 0, got 0");

  // Only the second scale is spoiled, so a check that looked at the first entry alone would fail
  // here. NaN compares false with everything, so a plain test for scale <= 0 would let it through.
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    DiffusionModel m = small_model(score_method(true), 7);
    m.target_scale[1] = bad;
    EXPECT_EQ(status_text(m.check()),
              "model format error: the label standardization needs 2 finite means and positive scales");
  }
  DiffusionModel tiny = small_model(score_method(true), 7);
  // This is the smallest positive double: a scale has to be above zero, with no larger minimum.
  tiny.target_scale[1] = 0x1p-1074;
  EXPECT_EQ(status_text(tiny.check()), "<ok>");

  DiffusionModel no_features = small_model(score_method(true), 7);
  no_features.n_features = 0;
  EXPECT_EQ(status_text(no_features.check()),
            "model format error: a diffusion model needs at least one feature and one output");
  DiffusionModel huge = small_model(score_method(true), 7);
  // The value is 2^64 - 3. Adding the 2 outputs gives 2^64 - 1, which still fits in 64 bits; the
  // time column then wraps the sum to 0. Checking only the first addition would miss the overflow.
  huge.n_features = ~std::uint64_t{0} - 2;
  EXPECT_EQ(status_text(huge.check()), "model format error: the feature count overflows usize");

  DiffusionModel one_fold = small_model(score_method(true), 7);
  model::BoostedModel wrong = testing::scalar_model(1);  // would fail its own check
  // The fold count is tested before the fold models themselves, so the error names the count
  // although the model is wrong too.
  one_fold.residualizer = Residualizer{{wrong}, {0.0, 0.0}, {1.0, 1.0}};
  EXPECT_EQ(status_text(one_fold.check()), "model format error: the residualizer needs at least two fold models");
  model::BoostedModel fold = testing::scalar_model(2, 2);
  // The folds get 3 features and 2 outputs, matching the model's raw features with no state or
  // time columns. What remains wrong is the scale list, with one entry for two outputs.
  fold.n_features = 3;
  one_fold.residualizer = Residualizer{{fold, fold}, {0.0, 0.0}, {1.0}};
  EXPECT_EQ(status_text(one_fold.check()),
            "model format error: the residualizer needs 2 finite centers and positive scales");
}

TEST(DiffusionTrainingSet, LayoutAndPureNoiseRows) {
  EXPECT_EQ(pure_noise_count(10), 1u);
  EXPECT_EQ(pure_noise_count(30), 2u);
  EXPECT_EQ(pure_noise_count(50), 2u);
  // The count does not drop to zero for tiny sets: a single row still gives 1.
  EXPECT_EQ(pure_noise_count(1), 1u);

  const std::vector<float> features{1.f, NAN, 3.f, 4.f};  // 2 rows x 2 features
  const std::vector<double> targets{0.5, -1.5};           // 1 output
  const std::vector<std::uint64_t> rows{0, 1};
  for (const std::uint64_t repeats : {5u, 15u, 25u}) {  // N = 10, 30, 50
    // The generator and the cache are made anew for each size, so nothing drawn for one size
    // carries over into the next.
    rng::Rng rng = rng::Rng::seed_from_u64(7);
    CachedNormal cache;
    auto set = build_noised_training_set(FlowMatchingConfig{}, features, 2, targets, 1, {}, rows, repeats, rng, cache);
    ASSERT_TRUE(set) << set.error().to_string();
    ASSERT_EQ(set->n_rows(), 2 * repeats);
    // The columns are the state at 0, the two features at 1 and 2, and the time at 3.
    ASSERT_EQ(set->n_cols(), 4u);
    const auto values = set->dense_values();
    const auto labels = *set->labels();
    std::size_t at_one = 0;
    for (std::size_t q = 0; q < set->n_rows(); ++q) {
      const float* r = values.data() + q * 4;
      // Whole passes over the rows follow one another, so q % 2 is the source row: q = 3 comes
      // from row 1, whose first feature is features[2] = 3.
      EXPECT_EQ(r[1], features[(q % 2) * 2]);
      // The missing feature of row 0 has to stay NaN in every repeat and not turn into a number.
      if (q % 2 == 0) EXPECT_TRUE(std::isnan(r[2]));
      // An exact comparison is intended: a row drawn at random that landed on 1 would also be
      // counted and break the total below.
      if (r[3] == 1.0f) {
        ++at_one;
        // Pure noise on the linear path: state e, label e - y.
        EXPECT_FLOAT_EQ(labels[q] - r[0], static_cast<float>(-targets[q % 2]));
      }
    }
    EXPECT_EQ(at_one, pure_noise_count(2 * repeats));
  }

  // A score model never forces t = 1; the noise-level column follows the time.
  rng::Rng rng = rng::Rng::seed_from_u64(7);
  CachedNormal cache;
  const Method score = ScoreConfig{{SdeKind::VarianceExploding, 0.01, 20.0}, {}, true, {}};
  auto set = build_noised_training_set(score, features, 2, targets, 1, {}, rows, 30, rng, cache);
  ASSERT_TRUE(set);
  // The same layout as before with the noise level appended at index 4, so the time stays at index
  // 3.
  ASSERT_EQ(set->n_cols(), 5u);
  const auto values = set->dense_values();
  for (std::size_t q = 0; q < set->n_rows(); ++q) {
    const float t = values[q * 5 + 3];
    EXPECT_LT(t, 1.0f);
    EXPECT_TRUE(std::isfinite(values[q * 5 + 4]));
  }
}

TEST(DiffusionTrainingSet, OverflowRefused) {
  rng::Rng rng = rng::Rng::seed_from_u64(1);
  CachedNormal cache;
  const std::vector<float> features{1.f};
  const std::vector<double> targets{0.0};
  // Naming row 0 twice is what makes the size overflow: one row times 2^64 - 1 repeats still fits
  // in 64 bits, two rows do not.
  const std::vector<std::uint64_t> rows{0, 0};
  auto set = build_noised_training_set(FlowMatchingConfig{}, features, 1, targets, 1, {}, rows, ~std::uint64_t{0}, rng,
                                       cache);
  EXPECT_EQ(testing::error_text(set), "invalid parameter `n_repeats`: the training set size overflows usize");
}

TEST(DiffusionFitSteps, FoldsAndRobustScale) {
  // Fewer folds than requested come back when rows are scarce: five folds of 80 rows would hold 16
  // each, and the result is two of 40. With 203 rows the remainder of 3 goes one each to the first
  // folds, 3 * 41 + 2 * 40 = 203.
  EXPECT_EQ(fold_sizes(80, 5), (std::vector<std::size_t>{40, 40}));
  EXPECT_EQ(fold_sizes(203, 5), (std::vector<std::size_t>{41, 41, 41, 40, 40}));
  const std::vector<double> same(50, 0.25);
  // Constant data has no spread, and a scale of 0 could not be divided by, so the result falls
  // back to 1.
  EXPECT_EQ(robust_scale(same), 1.0);
  std::vector<double> spread(101);
  // The values run evenly from -50 to 50; the result is held to a band, not to an exact number.
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<double>(i) - 50.0;
  const double s = robust_scale(spread);
  EXPECT_GT(s, 25.0);
  EXPECT_LT(s, 30.0);
}

}  // namespace
}  // namespace tarnvelde::diffusion
