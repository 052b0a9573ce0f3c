#pragma once
// The range-message builders shared by every range test of the training
// parameters, and the checks of one setting group each. Every failure is one
// Error::InvalidParameter naming one parameter (a static text); numbers print
// in the never-exponent message form.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/enums.hpp"
#include "error/error.hpp"

namespace tarnvelde::config {

// Finite and >= 0 (negative zero passes); else "must be >= 0, got {}".
Status check_non_negative(std::string_view name, double value);

// 0 <= value <= 1 (negative zero passes, NaN and infinities fail); else
// "must be in [0, 1], got {}".
Status check_unit_interval(std::string_view name, double value);

// The value as the nearest f32 is finite and, with `positive`, above 2^-150
// (it would convert to zero). Else "must stay {}finite in f32, got {}", the
// first placeholder "positive and " with `positive`.
Status check_f32_range(std::string_view name, double value, bool positive);

// True when `value` converts to a finite f32 (and, with `positive`, to a
// nonzero one when it is positive): the test of check_f32_range.
bool fits_f32(double value, bool positive) noexcept;

// Settings of booster dart.
struct DartSettings {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;
  friend bool operator==(const DartSettings&, const DartSettings&) = default;
};

// Settings of booster boulevard. `boulevard_truncation` is present only when
// given as a non-zero number.
struct BoulevardSettings {
  std::optional<double> boulevard_truncation;
  double boulevard_dropout = 0.0;
  friend bool operator==(const BoulevardSettings&, const BoulevardSettings&) = default;
};

// Class-balanced bagging fractions.
struct BalancedBagging {
  double pos_bagging_fraction = 1.0;
  double neg_bagging_fraction = 1.0;
  friend bool operator==(const BalancedBagging&, const BalancedBagging&) = default;
};

// Model shrinkage: a rate with its mode.
struct ModelShrink {
  double rate = 0.0;
  ShrinkMode mode = ShrinkMode::Constant;
  friend bool operator==(const ModelShrink&, const ModelShrink&) = default;
};

// EBM early stopping: present only when `ebm_early_stopping_rounds` > 0.
struct EbmEarlyStopping {
  std::uint64_t rounds = 0;
  double tolerance = 1e-5;
  friend bool operator==(const EbmEarlyStopping&, const EbmEarlyStopping&) = default;
};

// Settings of booster ebm.
struct EbmSettings {
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::optional<EbmEarlyStopping> ebm_early_stopping;
  bool ebm_boulevard = false;
  friend bool operator==(const EbmSettings&, const EbmSettings&) = default;
};

// The largest accepted `ebm_outer_bags`.
inline constexpr std::uint64_t EBM_MAX_OUTER_BAGS = 1024;

// `rate_drop` and `skip_drop` in [0, 1]; `one_drop` passes untested.
Result<DartSettings> check_dart_rates(DartSettings settings);

// `boulevard_dropout` in [0, 1); a given `boulevard_truncation` finite and > 0.
Result<BoulevardSettings> check_boulevard_settings(BoulevardSettings settings);

// Both fractions in (0, 1].
Result<BalancedBagging> check_balanced_fractions(BalancedBagging fractions);

// The rate finite and > 0, and below 1 in the decreasing mode.
Result<ModelShrink> check_model_shrinkage(ModelShrink shrink);

// `ebm_outer_bags` in [1, 1024], `ebm_bag_fraction` in (0, 1], and the early
// stopping and Boulevard combinations.
Result<EbmSettings> check_ebm_settings(EbmSettings settings);

}  // namespace tarnvelde::config
