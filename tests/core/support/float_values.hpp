#pragma once

// NaN and infinity as the tests feed them in and expect them, and the bit
// pattern of a float, shared so that every test file names them alike.

#include <bit>
#include <cstdint>
#include <limits>

namespace tarnvelde::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf64 = std::numeric_limits<double>::infinity();

// For comparing floats bit for bit (NaN payloads and signed zeros included).
constexpr std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace tarnvelde::testing
