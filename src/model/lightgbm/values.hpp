#pragma once
// Value syntax of LightGBM model text: the error wrapper every refusal of the
// reader goes through, quoting of input pieces, single values, and the
// numbers of array pieces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace tarnvelde::model::lightgbm {

// A refusal below the document level: the message that the document reader
// wraps (for example as "tree {}: {}").
template <class T>
using Checked = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Error::ModelFormat "LightGBM model: {message}".
Error lightgbm_error(std::string_view message);

// A piece of the input as refusals quote it: at most 64 bytes, cut on a
// character boundary.
std::string_view quote_cut(std::string_view piece) noexcept;

// `s` without Unicode White_Space at either end.
std::string_view trim_value(std::string_view s) noexcept;

// Pieces of numbers, read whole (no white space):
//   unsigned: optional "+", then decimal digits, no overflow of the width;
//   signed: optional "+" or "-", then decimal digits, no overflow;
//   floating point: optional sign, digits with an optional point and
//     exponent, or inf, infinity, nan in any letter case; rounded to nearest
//     in the element type (a magnitude beyond its range is an infinity).
std::optional<std::uint64_t> parse_unsigned(std::string_view piece, std::uint64_t max) noexcept;
std::optional<std::int64_t> parse_i64(std::string_view piece) noexcept;
std::optional<double> parse_f64(std::string_view piece) noexcept;
std::optional<float> parse_f32(std::string_view piece) noexcept;

// Whether `c` separates array pieces: space, tab, line feed, form feed or
// carriage return.
constexpr bool is_array_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Calls f(piece) for each non-empty piece of `value` between separators
// `is_sep`; stops early and returns false when f returns false.
template <class IsSep, class F>
bool for_each_piece(std::string_view value, IsSep is_sep, F&& f) {
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    while (i < n && is_sep(value[i])) ++i;
    if (i == n) break;
    std::size_t j = i;
    while (j < n && !is_sep(value[j])) ++j;
    if (!f(value.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// The pieces of a header list (split at single spaces, empty pieces skipped).
std::uint64_t count_list_pieces(std::string_view value) noexcept;

}  // namespace tarnvelde::model::lightgbm
