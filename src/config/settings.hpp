#pragma once
// ParamSettings: the training parameters exactly as the caller gave them, one
// optional field per canonical parameter name, in the order of
// SETTINGS_FIELD_NAMES, with no defaults. The settings reader fills it from a
// resolved name map (canonical names to parameter values); it checks only the
// shape of each value (kind, sign, integer range, list structure, enumerated
// spellings). Ranges, defaults and cross-field rules are applied later, when
// the training parameter record is built from it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.hpp"
#include "config/xgboost/schema.hpp"
#include "error/error.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::config {

// The 70 canonical parameter names in field order.
inline constexpr const auto& SETTINGS_FIELD_NAMES = xgboost::PARAM_NAMES;

// Position of a canonical name in SETTINGS_FIELD_NAMES, or none.
std::optional<std::size_t> settings_field_index(std::string_view name);

// A float setting that may be given as null. Held inside an optional: the
// optional absent means "not given"; `value` empty means "given as null".
struct FloatOrNull {
  std::optional<double> value;

  bool is_null() const noexcept { return !value.has_value(); }
  friend bool operator==(const FloatOrNull&, const FloatOrNull&) = default;
};

// A float setting for which zero means "off". Held inside an optional: the
// optional absent means "not given"; `value` empty means "given as zero"
// (0, 0.0 or -0.0); otherwise the given non-zero value (NaN included).
struct FloatZeroOff {
  std::optional<double> value;

  bool is_zero() const noexcept { return !value.has_value(); }
  friend bool operator==(const FloatZeroOff&, const FloatZeroOff&) = default;
};

struct ParamSettings {
  std::optional<BoosterKind> booster;                                        // 1 enumerated
  std::optional<std::uint64_t> nthread;                                      // 2 count
  std::optional<std::uint64_t> seed;                                         // 3 seed
  std::optional<Device> device;                                              // 4 enumerated
  std::optional<std::string> objective;                                      // 5 text
  std::optional<std::uint64_t> num_class;                                    // 6 count
  std::optional<FloatOrNull> base_score;                                     // 7 float or null
  std::optional<std::vector<std::string>> eval_metric;                       // 8 text list
  std::optional<double> tweedie_variance_power;                              // 9 float
  std::optional<double> huber_slope;                                         // 10 float
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;               // 11 count
  std::optional<std::vector<double>> quantile_alpha;                         // 12 float list
  std::optional<std::vector<double>> expectile_alpha;                        // 13 float list
  std::optional<AftDistribution> aft_loss_distribution;                      // 14 enumerated
  std::optional<double> aft_loss_distribution_scale;                         // 15 float
  std::optional<DistGradient> dist_gradient;                                 // 16 enumerated
  std::optional<DistSplitDirection> dist_split_direction;                    // 17 enumerated
  std::optional<double> eta;                                                 // 18 float
  std::optional<double> gamma;                                               // 19 float
  std::optional<std::uint64_t> max_depth;                                    // 20 count
  std::optional<std::uint64_t> max_leaves;                                   // 21 count
  std::optional<double> min_child_weight;                                    // 22 float
  std::optional<FloatOrNull> max_delta_step;                                 // 23 float or null
  std::optional<double> subsample;                                           // 24 float
  std::optional<double> colsample_bytree;                                    // 25 float
  std::optional<double> colsample_bylevel;                                   // 26 float
  std::optional<double> colsample_bynode;                                    // 27 float
  std::optional<double> lambda;                                              // 28 float
  std::optional<double> alpha;                                               // 29 float
  std::optional<double> scale_pos_weight;                                    // 30 float
  std::optional<TreeMethod> tree_method;                                     // 31 enumerated
  std::optional<GrowPolicy> grow_policy;                                     // 32 enumerated
  std::optional<std::uint64_t> max_bin;                                      // 33 count
  std::optional<std::vector<MonotoneDirection>> monotone_constraints;        // 34 direction list
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_constraints;  // 35 index sets
  std::optional<std::uint64_t> num_parallel_tree;                            // 36 count
  std::optional<SamplingMethod> sampling_method;                             // 37 enumerated
  std::optional<double> pos_bagging_fraction;                                // 38 float
  std::optional<double> neg_bagging_fraction;                                // 39 float
  std::optional<bool> bagging_by_query;                                      // 40 flag
  std::optional<MultiStrategy> multi_strategy;                               // 41 enumerated
  std::optional<ProcessType> process_type;                                   // 42 enumerated
  std::optional<bool> refresh_leaf;                                          // 43 flag
  std::optional<bool> extra_trees;                                           // 44 flag
  std::optional<std::uint64_t> extra_seed;                                   // 45 seed
  std::optional<double> path_smooth;                                         // 46 float
  std::optional<bool> linear_tree;                                           // 47 flag
  std::optional<double> linear_lambda;                                       // 48 float
  std::optional<bool> use_quantized_grad;                                    // 49 flag
  std::optional<std::uint64_t> num_grad_quant_bins;                          // 50 count
  std::optional<bool> stochastic_rounding;                                   // 51 flag
  std::optional<bool> quant_train_renew_leaf;                                // 52 flag
  std::optional<double> rate_drop;                                           // 53 float
  std::optional<double> skip_drop;                                           // 54 float
  std::optional<bool> one_drop;                                              // 55 flag
  std::optional<double> toad_penalty_feature;                                // 56 float
  std::optional<double> toad_penalty_threshold;                              // 57 float
  std::optional<bool> langevin;                                              // 58 flag
  std::optional<double> diffusion_temperature;                               // 59 float
  std::optional<FloatZeroOff> model_shrink_rate;                             // 60 float, zero is off
  std::optional<ShrinkMode> model_shrink_mode;                               // 61 enumerated
  std::optional<bool> posterior_sampling;                                    // 62 flag
  std::optional<double> boulevard_dropout;                                   // 63 float
  std::optional<FloatZeroOff> boulevard_truncation;                          // 64 float, zero is off
  std::optional<std::uint64_t> ebm_interactions;                             // 65 count
  std::optional<std::uint64_t> ebm_outer_bags;                               // 66 count
  std::optional<double> ebm_bag_fraction;                                    // 67 float
  std::optional<bool> ebm_boulevard;                                         // 68 flag
  std::optional<std::uint64_t> ebm_early_stopping_rounds;                    // 69 count
  std::optional<double> ebm_early_stopping_tolerance;                        // 70 float

  // Reads `map` (consumed) and returns the record. A failure becomes
  // Error::InvalidParameter named `context` with the reader's text (and
  // " at line {} column {}" when the text carries a position). `context` must
  // be static text: a canonical name when one entry is read, "params" for the
  // whole map.
  static Result<ParamSettings> from_map(std::string_view context, json::Object map);

  // The reader itself: takes the entries out of `map` in ascending name order
  // and stops at the first failure, whose text it returns.
  static std::expected<ParamSettings, json::JsonError> deserialize(json::Object map);

  // Whether the field at `index` (position in SETTINGS_FIELD_NAMES) was given.
  bool is_given(std::size_t index) const;

  friend bool operator==(const ParamSettings&, const ParamSettings&) = default;
};

}  // namespace tarnvelde::config
