/*
 * Tests training settings against their accepted ranges and turns a miss into an invalid-parameter
 * error that carries the setting's name and the offending value. Checks of a single number return
 * a bare status. Checks of a setting group take the group by value, stop at the first failing
 * test, and hand the group back unchanged when none fails. Range conditions are written so that
 * NaN is refused: it makes every ordered comparison false, so an accepted range has to be proved,
 * not merely left unviolated.
 */
#include "config/checks.hpp"

#include <cmath>

#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::config {

namespace {

Error refuse(std::string_view name, std::string_view message, double value) {
  return Error::invalid_parameter(name, text::cat(message, text::format_f64(value)));
}

}  // namespace

Status check_non_negative(std::string_view name, double value) {
  if (std::isfinite(value) && value >= 0.0) return {};
  return fail(refuse(name, "must be >= 0, got ", value));
}

Status check_unit_interval(std::string_view name, double value) {
  if (value >= 0.0 && value <= 1.0) return {};
  return fail(refuse(name, "must be in [0, 1], got ", value));
}

bool fits_f32(double value, bool positive) noexcept {
  // Round to nearest, ties to even: from 2^128 - 2^103 up the result is
  // infinite, at or below 2^-150 it is zero.
  const float f = static_cast<float>(value);
  // NaN and infinities stop here, and so does a finite double beyond the f32 range: 1e39 converts
  // to infinity.
  if (!std::isfinite(f)) return false;
  // The converted value is tested, not the double: with `positive`, 1e-46 rounds to zero and
  // fails, as do zero and negatives. Without it, 1e-46 passes.
  return !positive || f > 0.0f;
}

Status check_f32_range(std::string_view name, double value, bool positive) {
  if (fits_f32(value, positive)) return {};
  return fail(refuse(name, positive ? "must stay positive and finite in f32, got " : "must stay finite in f32, got ",
                     value));
}

Result<DartSettings> check_dart_rates(DartSettings settings) {
  if (auto s = check_unit_interval("rate_drop", settings.rate_drop); !s) return fail(std::move(s.error()));
  if (auto s = check_unit_interval("skip_drop", settings.skip_drop); !s) return fail(std::move(s.error()));
  return settings;
}

Result<BoulevardSettings> check_boulevard_settings(BoulevardSettings settings) {
  const double d = settings.boulevard_dropout;
  if (!(d >= 0.0 && d < 1.0)) return fail(refuse("boulevard_dropout", "must be in [0, 1), got ", d));
  // An absent truncation is accepted untested, while a present zero is refused.
  if (settings.boulevard_truncation) {
    const double t = *settings.boulevard_truncation;
    if (!(std::isfinite(t) && t > 0.0))
      return fail(refuse("boulevard_truncation", "must be finite and > 0 (leave it unset for none), got ", t));
  }
  return settings;
}

Result<BalancedBagging> check_balanced_fractions(BalancedBagging fractions) {
  if (const double f = fractions.pos_bagging_fraction; !(f > 0.0 && f <= 1.0))
    return fail(refuse("pos_bagging_fraction", "must be in (0, 1], got ", f));
  if (const double f = fractions.neg_bagging_fraction; !(f > 0.0 && f <= 1.0))
    return fail(refuse("neg_bagging_fraction", "must be in (0, 1], got ", f));
  return fractions;
}

Result<ModelShrink> check_model_shrinkage(ModelShrink shrink) {
  const double r = shrink.rate;
  if (!(std::isfinite(r) && r > 0.0))
    return fail(refuse("model_shrink_rate", "must be > 0 (leave model shrinkage unset for none), got ", r));
  // The rate is already known to be finite and positive, so only the upper bound is left: 1.0
  // passes in the constant mode and fails in the decreasing one.
  if (shrink.mode == ShrinkMode::Decreasing && !(r < 1.0))
    return fail(refuse("model_shrink_rate", "must be in (0, 1) in the decreasing mode, got ", r));
  return shrink;
}

Result<EbmSettings> check_ebm_settings(EbmSettings settings) {
  const std::uint64_t bags = settings.ebm_outer_bags;
  if (bags < 1 || bags > EBM_MAX_OUTER_BAGS)
    return fail(Error::invalid_parameter("ebm_outer_bags",
                                         text::cat("must be in [1, ", EBM_MAX_OUTER_BAGS, "], got ", bags)));
  const double fraction = settings.ebm_bag_fraction;
  if (!(fraction > 0.0 && fraction <= 1.0)) return fail(refuse("ebm_bag_fraction", "must be in (0, 1], got ", fraction));
  // A present record with zero rounds counts as no early stopping, so the two tests that follow
  // let it through.
  const bool stops = settings.ebm_early_stopping && settings.ebm_early_stopping->rounds > 0;
  if (stops && settings.ebm_boulevard)
    return fail(Error::invalid_parameter("ebm_early_stopping_rounds",
                                         "a Boulevard EBM averages every round, so it cannot stop at a best round"));
  // The fraction is at most 1 by now, and at exactly 1 a bag holds out no rows to judge the stop
  // on.
  if (stops && fraction == 1.0)
    return fail(Error::invalid_parameter(
        "ebm_early_stopping_rounds", "each bag stops on the rows it does not train on; set `ebm_bag_fraction < 1`"));
  // Boulevard passes only with one bag and a fraction of 1. Two bags at 1.0 and one bag at 0.5 are
  // both refused, and both under the name `ebm_outer_bags`.
  if (!stops && settings.ebm_boulevard && (fraction != 1.0 || bags != 1))
    return fail(Error::invalid_parameter(
        "ebm_outer_bags",
        "a bagged Boulevard EBM has no kernel ridge limit its inference covers; use one bag of every row"));
  return settings;
}

}  // namespace tarnvelde::config
