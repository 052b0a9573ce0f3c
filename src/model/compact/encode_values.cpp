/*
 * Decides how dictionary values are stored and turns them into stored bits. choose_numeric_type
 * runs each threshold through is_integral, exact_binary16 and saturating_i64, then picks a type
 * and width, and threshold_field packs a threshold under that choice. Packing does not check for
 * loss, so the choice must come from a set that contains the threshold. The functions share no
 * state.
 */
#include "model/compact/encode_values.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "error/internal.hpp"

namespace tarnvelde::model::compact::detail {

namespace {

// The unbiased exponent of a normal f32, or none for zeros, subnormals,
// infinities and NaN.
bool normal_exponent(std::uint32_t bits, int& exponent) noexcept {
  const std::uint32_t field = (bits >> 23) & 0xFFu;
  if (field == 0 || field == 0xFFu) return false;
  exponent = static_cast<int>(field) - 127;
  return true;
}

}  // namespace

std::int64_t saturating_i64(float value) noexcept {
  if (std::isnan(value)) return 0;
  // 2^63 is exact in f32; everything at or past it saturates.
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits in i64. With NaN and both ends handled
  // first, the cast below never sees a value for which it is undefined.
  if (value < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

bool is_integral(float value) noexcept {
  const float back = static_cast<float>(saturating_i64(value));
  // Comparing bits rather than values is what turns -0.0 away: it truncates to 0 and comes back as
  // +0.0. 2.5 comes back as 2.0 and fails too.
  return std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(value);
}

bool exact_binary16(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7FFFFFFFu) == 0) return true;  // either zero
  int e = 0;
  if (!normal_exponent(bits, e)) return false;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  // A normal half keeps 10 of the 23 mantissa bits, so the low 13 must be zero: 1.5 passes, 0.1f
  // does not.
  if (e >= -14 && e <= 15) return (mantissa & 0x1FFFu) == 0;
  if (e >= -24 && e <= -15) {
    // A half subnormal: a whole multiple of 2^-24, so the 24-bit significand
    // has its low -(e + 1) bits clear.
    const std::uint32_t significand = mantissa | 0x800000u;
    const unsigned low = static_cast<unsigned>(-(e + 1));
    // At e = -15 the low 14 bits must be clear; at e = -24 all 23 mantissa bits must be, leaving
    // only 2^-24 itself.
    return (significand & ((1u << low) - 1)) == 0;
  }
  return false;
}

std::uint16_t binary16_bits(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  if ((bits & 0x7FFFFFFFu) == 0) return sign;
  int e = 0;
  // The result can be ignored because exact_binary16, the precondition, admits no nonzero value
  // without a normal exponent.
  normal_exponent(bits, e);
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  // Moves the exponent from bias 127 to bias 15: 1.0 has e = 0 and becomes 15 << 10 = 0x3C00.
  if (e >= -14) return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 13));
  const std::uint32_t significand = mantissa | 0x800000u;
  // Half subnormals count units of 2^-24, so 2^-15 shifts right by 14 and gives 0x200, which is
  // 512 units.
  return static_cast<std::uint16_t>(sign | (significand >> static_cast<unsigned>(-(e + 1))));
}

float binary16_value(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    // The sign is added as a bit so that a negative zero keeps it.
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  // 112 is the bias difference 127 - 15, so 0x3C00 goes back to exponent field 127, which is 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

NumericChoice choose_numeric_type(std::span<const float> thresholds) noexcept {
  bool integers = true;
  bool halves = true;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (float t : thresholds) {
    integers = integers && is_integral(t);
    halves = halves && exact_binary16(t);
    const std::int64_t v = saturating_i64(t);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  // Widths are tried in ascending order, Unsigned before Signed: {0, 1, 3} gets Unsigned at 2 bits
  // and {-1, 0} Signed at 1 bit. An empty span leaves lo and hi at their starting extremes and
  // gets Unsigned at 1 bit.
  for (std::uint32_t c = 0; c <= kMaxWidthCode; ++c) {
    const unsigned w = 1u << c;
    if (integers && lo >= 0 && hi < (std::int64_t{1} << w)) return {NumericType::Unsigned, c};
    if (integers && lo >= -(std::int64_t{1} << (w - 1)) && hi < (std::int64_t{1} << (w - 1)))
      return {NumericType::Signed, c};
    // Tested after the 16-bit integers, so they win a tie, but before the 32-bit ones: {-40000} is
    // too low for 16-bit Signed and becomes a binary16 Float.
    if (c == 4 && halves) return {NumericType::Float, 4};
  }
  return {NumericType::Float, 5};
}

std::uint32_t category_width_code(std::uint32_t max) noexcept {
  if (max < 2) return 0;
  if (max < 4) return 1;
  if (max < 16) return 2;
  if (max < 256) return 3;
  if (max < 65536) return 4;
  return 5;
}

std::uint32_t threshold_field(float value, NumericChoice choice) noexcept {
  const unsigned w = 1u << choice.width_code;
  // Width 32 has its own case because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
  switch (choice.type) {
    case NumericType::Unsigned:
    case NumericType::Signed:
      // The low w bits of the integer's two's complement.
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(saturating_i64(value))) & mask;
    case NumericType::Float:
      if (choice.width_code == 4) return binary16_bits(value);
      return std::bit_cast<std::uint32_t>(value);
    case NumericType::Categorical: break;
  }
  error::unreachable("categorical dictionaries hold category sets, not thresholds");
}

}  // namespace tarnvelde::model::compact::detail
