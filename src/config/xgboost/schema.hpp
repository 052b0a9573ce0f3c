#pragma once
// The training-parameter vocabulary: the canonical names in their fixed order,
// the aliases, the XGBoost parameters accepted with one value only, name
// resolution and the nearest-name suggestion for names that are not accepted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace tarnvelde::config::xgboost {

// The canonical parameter names. The order is the field order of the settings
// record and the order the settings reader lists them in.
inline constexpr std::array<std::string_view, 70> PARAM_NAMES = {
    "booster",
    "nthread",
    "seed",
    "device",
    "objective",
    "num_class",
    "base_score",
    "eval_metric",
    "tweedie_variance_power",
    "huber_slope",
    "lambdarank_num_pair_per_sample",
    "quantile_alpha",
    "expectile_alpha",
    "aft_loss_distribution",
    "aft_loss_distribution_scale",
    "dist_gradient",
    "dist_split_direction",
    "eta",
    "gamma",
    "max_depth",
    "max_leaves",
    "min_child_weight",
    "max_delta_step",
    "subsample",
    "colsample_bytree",
    "colsample_bylevel",
    "colsample_bynode",
    "lambda",
    "alpha",
    "scale_pos_weight",
    "tree_method",
    "grow_policy",
    "max_bin",
    "monotone_constraints",
    "interaction_constraints",
    "num_parallel_tree",
    "sampling_method",
    "pos_bagging_fraction",
    "neg_bagging_fraction",
    "bagging_by_query",
    "multi_strategy",
    "process_type",
    "refresh_leaf",
    "extra_trees",
    "extra_seed",
    "path_smooth",
    "linear_tree",
    "linear_lambda",
    "use_quantized_grad",
    "num_grad_quant_bins",
    "stochastic_rounding",
    "quant_train_renew_leaf",
    "rate_drop",
    "skip_drop",
    "one_drop",
    "toad_penalty_feature",
    "toad_penalty_threshold",
    "langevin",
    "diffusion_temperature",
    "model_shrink_rate",
    "model_shrink_mode",
    "posterior_sampling",
    "boulevard_dropout",
    "boulevard_truncation",
    "ebm_interactions",
    "ebm_outer_bags",
    "ebm_bag_fraction",
    "ebm_boulevard",
    "ebm_early_stopping_rounds",
    "ebm_early_stopping_tolerance",
};

struct ParamAlias {
  std::string_view alias;
  std::string_view canonical;
};

inline constexpr std::array<ParamAlias, 6> PARAM_ALIASES = {{
    {"learning_rate", "eta"},
    {"min_split_loss", "gamma"},
    {"reg_lambda", "lambda"},
    {"reg_alpha", "alpha"},
    {"random_state", "seed"},
    {"n_jobs", "nthread"},
}};

// An XGBoost parameter that is accepted with exactly one value and stored
// nowhere. The accepted value is either a string or an unsigned integer;
// `expected_text` is that value written as JSON text.
struct FixedValueParam {
  std::string_view name;
  std::string_view expected_text;
  bool is_string;
  std::string_view string_value;   // when is_string
  std::uint64_t integer_value;     // otherwise
};

inline constexpr std::array<FixedValueParam, 5> FIXED_VALUE_PARAMS = {{
    {"updater", "\"coord_descent\"", true, "coord_descent", 0},
    {"feature_selector", "\"cyclic\"", true, "cyclic", 0},
    {"lambdarank_pair_method", "\"topk\"", true, "topk", 0},
    {"max_cat_to_onehot", "4", false, {}, 4},
    {"max_cat_threshold", "64", false, {}, 64},
}};

// Position of a canonical name in PARAM_NAMES, or none.
std::optional<std::size_t> param_index(std::string_view name) noexcept;

// The FIXED_VALUE_PARAMS row of a name, or nullptr.
const FixedValueParam* fixed_value_param(std::string_view name) noexcept;

// The canonical name (an entry of PARAM_NAMES) of an accepted name or alias.
// "missing" (also reached through no alias) is InvalidParameter; any other
// unaccepted name is Unknown of kind "parameter" with the nearest name.
Result<std::string_view> resolve_param_name(std::string_view name);

// Levenshtein distance between the two texts as sequences of Unicode
// characters decoded from UTF-8 (a byte that starts no valid sequence counts
// as one character of its own).
std::size_t name_distance(std::string_view a, std::string_view b);

// The nearest of the 81 candidates (canonical names, aliases, fixed-value
// names) when its distance is at most max(bytes / 3, 1); ties go to the name
// smaller in byte order.
std::optional<std::string_view> suggest_param_name(std::string_view name);

}  // namespace tarnvelde::config::xgboost
