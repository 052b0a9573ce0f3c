/*
 * Pins the exact text that the number formatters produce for float and double values. Expectations
 * are whole strings, so sign, trailing zeros and exponent style count as much as the digits. The
 * tests cover plain decimals, decimals with a forced fraction, scientific notation, JSON and a
 * debug style, and the same value may print differently in each. No state is shared between the
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/number.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::text {
namespace {

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kNaN64;

// Whole values carry no decimal point here, and minus zero keeps its sign. Comparing strings lets
// NaN and -0.0 be checked, since NaN is unequal to itself and -0.0 equals 0.0 as numbers.
TEST(NumberText, MessageFormNeverUsesAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},         {0.5, "0.5"},       {1e-7, "0.0000001"}, {-0.0, "-0"},
      {0.0, "0"},         {kNaN64, "NaN"},      {kInf64, "inf"},       {-kInf64, "-inf"},
      {12.5, "12.5"},     {1e21, "1000000000000000000000"},        {-3.25, "-3.25"},
      {0.1, "0.1"},       {123456789.0, "123456789"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f64(v), want) << v;
  EXPECT_EQ(format_f64(5e-324), "0." + std::string(323, '0') + "5");
  // This is the double next to 0.3, so it needs 17 digits; rounding to 16 would print 0.3 and lose
  // the value.
  EXPECT_EQ(format_f64(0.30000000000000004), "0.30000000000000004");
}

TEST(NumberText, F32MessageFormUsesItsOwnWidth) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1.5f), "1.5");
  EXPECT_EQ(format_f32(16777216.0f), "16777216");
  EXPECT_EQ(format_f32(-0.0f), "-0");
  // The 8 digits that identify the float are padded with zeros to 39 places, instead of printing
  // the exact binary value.
  EXPECT_EQ(format_f32(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  // Widening keeps the float's rounding error, so a float sent through the double formatter would
  // gain digits.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(NumberText, FloatFormKeepsAFraction) {
  EXPECT_EQ(format_f64_float(6.0), "6.0");
  EXPECT_EQ(format_f64_float(2.5), "2.5");
  EXPECT_EQ(format_f64_float(0.0), "0.0");
  EXPECT_EQ(format_f64_float(1e20), "100000000000000000000.0");
}

TEST(NumberText, ScientificForm) {
  EXPECT_EQ(format_f64_scientific(10000.0), "1e4");
  EXPECT_EQ(format_f64_scientific(0.3), "3e-1");
  EXPECT_EQ(format_f64_scientific(0.0), "0e0");
  EXPECT_EQ(format_f64_scientific(0.025819888974716113), "2.5819888974716113e-2");
  EXPECT_EQ(format_f64_scientific(kInf64), "inf");
  EXPECT_EQ(format_f64_scientific(kNaN64), "NaN");
  EXPECT_EQ(format_f64_scientific(-1.5), "-1.5e0");
}

// JSON has no NaN or infinity, so these become null. The switch to an exponent depends on the
// width: 0.000001 stays plain as a float but is 1e-6 as a double.
TEST(NumberText, JsonForms) {
  EXPECT_EQ(json_f32(0.1f), "0.1");
  EXPECT_EQ(json_f32(1e-7f), "1e-7");
  EXPECT_EQ(json_f32(1e13f), "1e+13");
  EXPECT_EQ(json_f32(0.000001f), "0.000001");
  EXPECT_EQ(json_f64(0.000001), "1e-6");
  EXPECT_EQ(json_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(json_f64(1e16), "1e+16");
  EXPECT_EQ(json_f32(std::numeric_limits<float>::max()), "3.4028235e+38");
  EXPECT_EQ(json_f64(0.0), "0.0");
  EXPECT_EQ(json_f64(-0.0), "-0.0");
  EXPECT_EQ(json_f64(1.0), "1.0");
  EXPECT_EQ(json_f64(1e300), "1e+300");
  EXPECT_EQ(json_f64(1.5e20), "1.5e+20");
  EXPECT_EQ(json_f64(12.5), "12.5");
  EXPECT_EQ(json_f64(kNaN64), "null");
  EXPECT_EQ(json_f32(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json_f32(3.0f), "3.0");
  EXPECT_EQ(json_f32(100.0f), "100.0");
  EXPECT_EQ(json_f32(0.001f), "0.001");
}

// Positive exponents have no plus sign, unlike the JSON form: 1e16 here, 1e+16 there.
TEST(NumberText, F32DebugFormKeepsAFractionAndSwitchesToExponents) {
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},         {0.1f, "0.1"},         {-0.0f, "-0.0"},     {0.0f, "0.0"},
      {1e16f, "1e16"},       {1.5e-5f, "1.5e-5"},   {1e-4f, "0.0001"},   {9.999999e15f, "9999999000000000.0"},
      {-2.5e20f, "-2.5e20"}, {16777216.0f, "16777216.0"},               {12.25f, "12.25"},
      {std::nanf(""), "NaN"}, {kInfF, "inf"},       {-kInfF, "-inf"},
      {1e-45f, "1e-45"},     {std::numeric_limits<float>::max(), "3.4028235e38"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f32_debug(v), want) << want;
}

}  // namespace
}  // namespace tarnvelde::text
