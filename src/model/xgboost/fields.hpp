#pragma once
// Counts, numbers and arrays taken out of an XGBoost model document. The
// documents come from several writers, so a number may arrive as a JSON
// integer, a JSON float, a boolean or decimal text; these readers accept all
// of them by one set of rules. Every failure is Error::ModelFormat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::model::xgboost {

// Decimal text as f64: an optional sign ("+" or "-"), digits with an optional
// fraction and exponent, or inf, infinity or nan in any letter case. The
// whole text must be the number (no white space, no NaN payload).
std::optional<double> parse_decimal_f64(std::string_view text) noexcept;
// The same rounded once to f32 (a value beyond the f32 range is an infinity).
std::optional<float> parse_decimal_f32(std::string_view text) noexcept;

// `v` rounded to the nearest f32, ties to even; beyond the f32 range an
// infinity (a plain cast of such a value is undefined).
float f64_to_f32(double v) noexcept;

// A non-negative whole number: a JSON unsigned integer; a JSON float that is
// whole, not negative and at most 2^53; true as 1, false as 0; text of
// decimal digits with an optional leading "+" that fits 64 bits, or else
// text of a float that is whole, not negative and at most 2^53.
std::optional<std::uint64_t> value_as_count(const json::Value& v) noexcept;

// true 1, false 0, any JSON number, or text that parse_decimal_f64 reads.
std::optional<double> value_as_number(const json::Value& v) noexcept;

// object[key] as a count; `fallback` when `object` is no object or lacks the
// key; "invalid `{key}` {value}" when the value is no count.
Result<std::uint64_t> read_count_or(const json::Value& object, std::string_view key, std::uint64_t fallback);

// object[key] as an array of counts: empty when `object` is no object or lacks
// the key; "`{key}` is not an array"; "`{key}` contains a non-numeric entry";
// "`{key}` contains an invalid integer {number}" for an entry that is not
// finite, negative, fractional or not below 2^64.
Result<std::vector<std::uint64_t>> read_count_array(const json::Value& object, std::string_view key);

// The elements of the array object[key]: "missing `{key}`" (also when
// `object` is no object), "`{key}` is not an array", and with an expected
// length "`{key}` has {actual} entries, not {expected}".
Result<std::span<const json::Value>> read_required_array(const json::Value& object, std::string_view key,
                                                         std::optional<std::size_t> expected);

// The tree's tree_param.size_leaf_vector: 0 when absent; else 0, 1 or
// `outputs` ("`size_leaf_vector` {value} is neither 0, 1, nor the model's
// {outputs} outputs" for anything else).
Result<std::uint64_t> read_size_leaf_vector(const json::Value& tree, std::uint64_t outputs);

// Whether every element is a boolean, a JSON number or numeric text.
bool all_numeric(std::span<const json::Value> array) noexcept;

}  // namespace tarnvelde::model::xgboost
