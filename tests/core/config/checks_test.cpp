/*
 * Pins down the exact text that the parameter checks return at and around the edges of their
 * ranges. Each case passes plain values to a check and compares either "<ok>" or the whole
 * message, so a changed bound, word or number format fails here. Where a group of settings breaks
 * more than one rule, the expected message also fixes which rule is tested first. The tests share
 * only constant strings and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/checks.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::config {
namespace {

using testing::error_text;

using ::tarnvelde::testing::kNaN64;
using ::tarnvelde::testing::kInf64;

// Gives success a text of its own, so passing and failing cases fit in one table of strings.
std::string status_text(const Status& s) { return s ? std::string("<ok>") : s.error().to_string(); }

// 1e-46 in plain decimal digits.
const std::string kTiny = "0." + std::string(45, '0') + "1";
// 1e39 written out in 40 digits, above the largest finite f32 of about 3.4e38.
const std::string kHuge = "1" + std::string(39, '0');

// Negative zero passes because -0.0 >= 0 holds, while infinity is refused even though the message
// speaks only of >= 0. Numbers are expected without an exponent however long they get: -1e-300
// needs 299 zeros after the point before its 1.
TEST(ConfigChecks, RangeBuildersPrintTheValueInPlainDigits) {
  struct Case {
    Status got;
    std::string want;
  };
  // The largest finite f32 is 2^128 - 2^104, and this value lies halfway between it and 2^128.
  // Ties round to even, which here means up to infinity, so this is the first double that no
  // longer fits. The next double below it rounds down to the largest f32 and passes.
  const double f32_inf_start = 3.4028235677973366e38;  // 2^128 - 2^103
  // Half of the smallest positive f32, 2^-149. The tie rounds to even, here to zero, so a value
  // that must stay positive is lost, while the next double above it rounds up to 2^-149 and
  // survives.
  const double f32_zero_top = 7.006492321624085e-46;   // 2^-150
  const std::vector<Case> cases = {
      {check_non_negative("eta", -0.0), "<ok>"},
      {check_non_negative("eta", 0.0), "<ok>"},
      {check_non_negative("eta", kNaN64), "invalid parameter `eta`: must be >= 0, got NaN"},
      {check_non_negative("eta", -1e-300), "invalid parameter `eta`: must be >= 0, got -" + std::string("0.") +
                                               std::string(299, '0') + "1"},
      {check_non_negative("eta", kInf64), "invalid parameter `eta`: must be >= 0, got inf"},
      {check_unit_interval("subsample", -0.0), "<ok>"},
      {check_unit_interval("subsample", 1.0), "<ok>"},
      {check_unit_interval("subsample", 1.5), "invalid parameter `subsample`: must be in [0, 1], got 1.5"},
      {check_unit_interval("subsample", kNaN64), "invalid parameter `subsample`: must be in [0, 1], got NaN"},
      {check_unit_interval("subsample", -kInf64), "invalid parameter `subsample`: must be in [0, 1], got -inf"},
      {check_f32_range("x", 1e-46, true), "invalid parameter `x`: must stay positive and finite in f32, got " + kTiny},
      {check_f32_range("x", 1e39, true), "invalid parameter `x`: must stay positive and finite in f32, got " + kHuge},
      {check_f32_range("x", 1e-46, false), "<ok>"},
      {check_f32_range("x", 1e39, false), "invalid parameter `x`: must stay finite in f32, got " + kHuge},
      {check_f32_range("x", -1e39, false), "invalid parameter `x`: must stay finite in f32, got -" + kHuge},
      {check_f32_range("x", kNaN64, false), "invalid parameter `x`: must stay finite in f32, got NaN"},
      {check_f32_range("x", -2.0, true), "invalid parameter `x`: must stay positive and finite in f32, got -2"},
      {check_f32_range("x", 0.0, false), "<ok>"},
      // The exact edges of the f32 conversion.
      {check_f32_range("x", f32_inf_start, false),
       "invalid parameter `x`: must stay finite in f32, got 340282356779733660000000000000000000000"},
      {check_f32_range("x", std::nextafter(f32_inf_start, 0.0), false), "<ok>"},
      {check_f32_range("x", std::nextafter(f32_zero_top, 1.0), true), "<ok>"},
  };
  // The index printed on failure is the position in the table, since the cases carry no names.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(status_text(cases[i].got), cases[i].want) << i;
  // The tie itself, which the table leaves out: becoming zero is a failure only when the value
  // must stay positive.
  EXPECT_FALSE(fits_f32(f32_zero_top, true));
  EXPECT_TRUE(fits_f32(f32_zero_top, false));
}

// Each group is checked as a whole and reports one parameter, so the cases with two bad values
// show the order of the checks inside it.
TEST(ConfigChecks, DartBoulevardAndBaggingGroups) {
  // Both ends of the closed range [0, 1] are accepted, 1 for the first rate and 0 for the second.
  EXPECT_EQ(error_text(check_dart_rates({1.0, 0.0, true})), "<ok>");
  EXPECT_EQ(error_text(check_dart_rates({1.5, 0.0, false})), "invalid parameter `rate_drop`: must be in [0, 1], got 1.5");
  EXPECT_EQ(error_text(check_dart_rates({0.5, -0.25, false})),
            "invalid parameter `skip_drop`: must be in [0, 1], got -0.25");
  // Both rates are NaN and only `rate_drop` is named, so it is checked before `skip_drop`.
  EXPECT_EQ(error_text(check_dart_rates({kNaN64, kNaN64, false})), "invalid parameter `rate_drop`: must be in [0, 1], got NaN");

  const char* truncation = "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for none), got ";
  EXPECT_EQ(error_text(check_boulevard_settings({std::nullopt, 0.0})), "<ok>");
  EXPECT_EQ(error_text(check_boulevard_settings({std::nullopt, -0.0})), "<ok>");
  // The dropout range is half open: 0.99 passes, while 1 is refused below.
  EXPECT_EQ(error_text(check_boulevard_settings({2.5, 0.99})), "<ok>");
  EXPECT_EQ(error_text(check_boulevard_settings({std::nullopt, 1.0})),
            "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1");
  // The truncation of -1 is invalid too, yet the dropout is reported: it is checked first although
  // it comes second in the braces.
  EXPECT_EQ(error_text(check_boulevard_settings({-1.0, 1.0})),
            "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1");
  EXPECT_EQ(error_text(check_boulevard_settings({-1.0, 0.5})), std::string(truncation) + "-1");
  // Infinity is not a way to ask for no truncation; that is what the unset value is for.
  EXPECT_EQ(error_text(check_boulevard_settings({kInf64, 0.5})), std::string(truncation) + "inf");
  EXPECT_EQ(error_text(check_boulevard_settings({kNaN64, 0.5})), std::string(truncation) + "NaN");

  // This check returns the accepted pair instead of a bare status, so the test also makes sure
  // that both fractions come back unchanged.
  auto kept = check_balanced_fractions({1.0, 0.5});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (BalancedBagging{1.0, 0.5}));
  // The range is open at zero, unlike that of the dart rates, and closed at 1, as the accepted
  // pair above shows.
  EXPECT_EQ(error_text(check_balanced_fractions({0.0, 0.5})),
            "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 0");
  EXPECT_EQ(error_text(check_balanced_fractions({0.5, 1.5})),
            "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got 1.5");
  EXPECT_EQ(error_text(check_balanced_fractions({0.5, kNaN64})),
            "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got NaN");
}

// The upper limit depends on the mode: a rate of 1 is fine when constant but refused when
// decreasing.
TEST(ConfigChecks, ModelShrinkage) {
  EXPECT_EQ(error_text(check_model_shrinkage({1.0, ShrinkMode::Constant})), "<ok>");
  EXPECT_EQ(error_text(check_model_shrinkage({0.5, ShrinkMode::Decreasing})), "<ok>");
  EXPECT_EQ(error_text(check_model_shrinkage({1.0, ShrinkMode::Decreasing})),
            "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1");
  const std::string positive = "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for none), got ";
  EXPECT_EQ(error_text(check_model_shrinkage({-0.5, ShrinkMode::Constant})), positive + "-0.5");
  EXPECT_EQ(error_text(check_model_shrinkage({kInf64, ShrinkMode::Constant})), positive + "inf");
  // The NaN comes with the decreasing mode but gets the general message, so the rate is tested for
  // being positive and finite before the mode's own range.
  EXPECT_EQ(error_text(check_model_shrinkage({kNaN64, ShrinkMode::Decreasing})), positive + "NaN");
}

// The single-value ranges are covered first, then the rules that tie stopping, bagging and
// Boulevard together.
TEST(ConfigChecks, EbmSettingsRunTheirRowsInOrder) {
  const char* boulevard_stop =
      "invalid parameter `ebm_early_stopping_rounds`: a Boulevard EBM averages every round, so it cannot stop at a "
      "best round";
  // With a fraction of 1 a bag leaves no rows out, so there is nothing to stop on. Eight such bags
  // are refused, and the same eight at 0.5 pass.
  const char* full_bag =
      "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not train on; set "
      "`ebm_bag_fraction < 1`";
  // Expected for two bags of every row as well as for one bag of half the rows. Both are named as
  // `ebm_outer_bags`, even where the fraction is what breaks the rule.
  const char* bagged_boulevard =
      "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its inference covers; use "
      "one bag of every row";
  const EbmEarlyStopping stop{5, 1e-5};
  // In the rows below, the second value is the number of bags, the third the bag fraction, the
  // fourth the optional early stopping and the last the Boulevard flag.
  struct Case {
    EbmSettings settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "<ok>"},
      {{0, 1024, 1.0, std::nullopt, false}, "<ok>"},
      {{0, 1025, 1.0, std::nullopt, false}, "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {{0, 0, 1.0, std::nullopt, false}, "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 0"},
      {{0, 1, 0.0, std::nullopt, false}, "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got 0"},
      {{0, 1, kNaN64, std::nullopt, false}, "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got NaN"},
      // A Boulevard EBM that stops early is refused before its bagging is looked at.
      {{0, 3, 0.5, stop, true}, boulevard_stop},
      {{0, 1, 1.0, stop, true}, boulevard_stop},
      {{0, 8, 1.0, stop, false}, full_bag},
      {{0, 8, 0.5, stop, false}, "<ok>"},
      {{0, 2, 1.0, std::nullopt, true}, bagged_boulevard},
      {{0, 1, 0.5, std::nullopt, true}, bagged_boulevard},
      {{0, 1, 1.0, std::nullopt, true}, "<ok>"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_text(check_ebm_settings(cases[i].settings)), cases[i].want) << i;
}

}  // namespace
}  // namespace tarnvelde::config
