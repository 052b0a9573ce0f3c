#pragma once
// The road from a parameter mapping to a validated TrainingParams: the
// mapping's pairs (name text, parameter value), in the order the mapping
// yields them, are resolved, reshaped, read one by one and then as a whole,
// built into a record, tested against the fixed-value names, and validated.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::config {

using ParamPair = std::pair<std::string, json::Value>;

// Runs the intake over `pairs` (consumed) in their order; the first failure
// is the result.
Result<TrainingParams> params_from_pairs(std::vector<ParamPair> pairs);

// Reshapes the value of a canonical parameter (`canonical` must be static
// text, an entry of PARAM_NAMES):
//   eval_metric: a string becomes a one-element list;
//   quantile_alpha, expectile_alpha: a number becomes a one-element list;
//   interaction_constraints: a string is parsed as JSON text;
//   monotone_constraints: XGBoost's tuple text such as "(1,-1,0)" becomes a
//     list of integers, and a list's integers -1, 0, 1 become the direction
//     names "decreasing", "none", "increasing" (strings pass unchanged).
// Every other value passes unchanged.
Result<json::Value> parse_constraints(std::string_view canonical, json::Value value);

// JSON equality as the fixed-value test uses it: number kinds never mix, so
// the integer 4 and the float 4.0 differ.
bool param_values_equal(const json::Value& a, const json::Value& b);

// `s` without Unicode White_Space at either end (UTF-8).
std::string_view trim_unicode_white_space(std::string_view s) noexcept;

}  // namespace tarnvelde::config
