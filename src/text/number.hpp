#pragma once
// Written forms of floating-point numbers. Every form uses the fewest
// significant digits that read back to the same value in the number's own
// width (f64 or f32).
//
//   format_f64 / format_f32      message form: never an exponent; 1 for 1.0,
//                                0.0000001 for 1e-7; NaN, inf, -inf, -0
//   format_f64_float             as format_f64, but a whole number keeps ".0"
//                                (the "floating point `6.0`" descriptions)
//   format_f64_scientific        shortest scientific: 1e4, 3e-1, 0e0
//   format_f32_debug             list-entry form of model messages: 1.0,
//                                0.1, -0.0; exponent form 1e16, 1.5e-5 when
//                                the magnitude is >= 1e16 or < 1e-4 (not 0);
//                                NaN, inf, -inf
//   json_f64 / json_f32          JSON text: fixed notation for decimal
//                                exponents -5..15 (f64) / -6..12 (f32), else
//                                1e-7, 1e+16; zero is 0.0; NaN and the
//                                infinities are null

#include <string>

namespace tarnvelde::text {

std::string format_f64(double v);
std::string format_f32(float v);
std::string format_f64_float(double v);
std::string format_f64_scientific(double v);
std::string format_f32_debug(float v);

std::string json_f64(double v);
std::string json_f32(float v);
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);

}  // namespace tarnvelde::text
