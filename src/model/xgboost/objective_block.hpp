#pragma once
// The `learner.objective` block of an XGBoost model document: the parameter
// sub-objects XGBoost keeps beside an objective's name (string values), both
// ways.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "json/value.hpp"
#include "objective/choice.hpp"
#include "objective/factory.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::model::xgboost {

// The objective object written for a model of this objective and
// max_delta_step (after the writer has refused what XGBoost cannot carry).
json::Value write_xgboost_objective(const objective::ObjectiveSpec& spec, double max_delta_step);

// The stored parameters of objective `name` read from `objective` (the
// `learner.objective` value, or none).
Result<objective::StoredObjectiveParams> read_xgboost_objective(std::string_view name,
                                                                const json::Value* objective);

// objective[block][key], none when the block or the key is absent.
Result<std::optional<json::Value>> objective_param_entry(const json::Value& objective, std::string_view block,
                                                         std::string_view key);

// The objective a loaded model predicts with, none for a name that is only
// stored; `n_targets` is 1 for the quantile and expectile objectives.
Result<std::optional<objective::ObjectivePtr>> xgboost_objective_kind(const objective::ObjectiveSpec& spec,
                                                                      std::uint64_t n_targets,
                                                                      double max_delta_step);

// "invalid `{key}` {value as compact JSON}".
Error invalid_value_error(std::string_view key, const json::Value& value);

}  // namespace tarnvelde::model::xgboost
