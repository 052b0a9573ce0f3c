#pragma once
// How the compact encoder stores one dictionary: the order of a numeric
// feature's thresholds, the narrowest numeric type and width that hold them
// exactly, and the width code of a categorical feature's category values.

#include <cstdint>
#include <span>

#include "model/compact/format.hpp"

namespace tarnvelde::model::compact::detail {

// The IEEE 754 total-order key of an f32: its bits as a signed integer, the
// bits below the sign inverted when the sign is set. Ascending keys are
// ascending values among finite numbers, -0.0 just before +0.0.
constexpr std::int32_t total_order_key(std::uint32_t bits) noexcept {
  const auto s = static_cast<std::int32_t>(bits);
  return s < 0 ? (s ^ 0x7FFFFFFF) : s;
}
// The bits of a key (the mapping is its own inverse).
constexpr std::uint32_t bits_of_key(std::int32_t key) noexcept {
  return static_cast<std::uint32_t>(key < 0 ? (key ^ 0x7FFFFFFF) : key);
}

// Truncation toward zero to i64, saturating at both ends, NaN giving 0.
std::int64_t saturating_i64(float value) noexcept;

// Whether the value is a whole number that survives the trip through i64
// bit for bit (so -0.0, NaN and the infinities are not).
bool is_integral(float value) noexcept;

// Whether the value is exactly an IEEE 754 binary16 number (zeros, normal
// halves and half subnormals; never an infinity or NaN).
bool exact_binary16(float value) noexcept;
// The binary16 bits of a value for which exact_binary16 holds.
std::uint16_t binary16_bits(float value) noexcept;
// The f32 value of binary16 bits (subnormals included).
float binary16_value(std::uint16_t bits) noexcept;

struct NumericChoice {
  NumericType type = NumericType::Float;
  std::uint32_t width_code = 5;  // value width 1 << code bits
};

// The first of Unsigned, Signed (integral thresholds only) and binary16
// Float that holds every threshold at width codes 0 to 5, else 32-bit Float.
NumericChoice choose_numeric_type(std::span<const float> thresholds) noexcept;

// The width code of a categorical feature whose largest category is `max`.
std::uint32_t category_width_code(std::uint32_t max) noexcept;

// The field of one numeric threshold of the chosen type and width.
std::uint32_t threshold_field(float value, NumericChoice choice) noexcept;

}  // namespace tarnvelde::model::compact::detail
